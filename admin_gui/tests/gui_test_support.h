// What the console's tests share: a dialog seam that records boxes and answers questions, a
// settings folder of their own, the engine with a published site, and small probes.
#pragma once

#include <QObject>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <unistd.h>

#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "admin_gui/core/dialogs.h"
#include "tests/e2e/child_lifetime.h"
#include "tests/e2e/engine_runner.h"

class QObject;

// Qt's QTRY_VERIFY and QTRY_COMPARE give up after five seconds, which a login (several
// exchanges with an engine under the sanitizers) overruns on a loaded machine: here they wait
// up to zv::test::kWaitMs, and still end as soon as their condition holds.
#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, zv::test::kWaitMs)
#define QTRY_VERIFY2(expr, messageExpression) \
  QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, zv::test::kWaitMs)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, zv::test::kWaitMs)

namespace zv {
class TLoginForm;
}

namespace zv::test {

// How long a test waits for what the engine or the console does before it fails: a bound that
// only matters when something is broken, so wide enough for a loaded machine running the
// engine under the sanitizers.
constexpr int kWaitMs = 60000;

// Runs the test classes as the console starts (frames registered, the main window's timer left
// to the tests), offscreen unless QT_QPA_PLATFORM says otherwise, with settings and runtime
// folders of this run's own (removed at the end); ZV_GUI_TEST_CLASS picks one class while
// working on it. 0 when all passed.
int RunConsoleTests(int argc, char** argv, std::initializer_list<QObject*> tests);

// The process's next start makes a child that ends with the test, however the test ends (see
// e2e::EndWithTest); call it from the thread that starts the process.
inline void EndWithTest(QProcess& process) {
  const pid_t parent = getpid();
  process.setChildProcessModifier([parent] { e2e::EndWithTest(parent); });
}

// Restart checks in these tests end in a fraction of a second; an exchange with the engine may
// take up to `exchangeMs` (by default the tests' bounded wait: a test whose subject is the
// exchange's own limit sets a shorter one where it checks it).
void ShortWaits(int exchangeMs = kWaitMs);
// Types into the login window and presses "Co&nnect".
void LogIn(TLoginForm& login, const std::string& host, int port, const std::string& password,
           bool ssl = false, int sslPort = 0);

// Runs `act` on the first modal window that `match` accepts (checked every 10 ms, so once the
// window's loop runs). When none comes within kWaitMs the test fails naming `what`, and the
// modal window up then, if any, is closed so that the call that opened it returns.
void AnswerModal(const QString& what, std::function<bool(QWidget*)> match,
                 std::function<void(QWidget*)> act);
// AnswerModal for the next modal window of class T.
template <typename T>
void AnswerModal(const QString& what, std::function<void(T*)> act) {
  AnswerModal(
      what, [](QWidget* w) { return qobject_cast<T*>(w) != nullptr && w->isVisible(); },
      [act](QWidget* w) { act(qobject_cast<T*>(w)); });
}
// False (after a warning naming each) when some answer was still waiting when the tests ended.
bool NoAnswerLeft();

// Records every box and link; answers questions from a queue (No when it is empty).
class RecordingSeam : public DialogSeam {
 public:
  RecordingSeam() { SetDialogSeam(this); }
  ~RecordingSeam() override { SetDialogSeam(nullptr); }

  void Warning(const QString& caption, const QString& text) override;
  void Information(const QString& caption, const QString& text) override;
  bool AskYesNo(QWidget* owner, const QString& caption, const QString& text) override;
  bool OpenUrl(const QUrl& url) override;
  bool TrayAvailable() override { return Tray; }
  // Windows the console opens after login are recorded by name, not run.
  void RunStartupWindow(QDialog* window) override;
  // File dialogs are recorded and answered from FileAnswers ("" cancels; cancelled when empty).
  QString ChooseLocalFile(QWidget* owner, const LocalFileQuestion& question) override;

  struct Box {
    std::string Kind;  // "warning", "information", "question"
    std::string Caption;
    std::string Text;
  };
  std::vector<Box> Boxes;
  std::deque<bool> Answers;
  std::vector<std::string> Opened;
  bool Tray = false;
  bool MessageBoxFlagSeen = false;  // MessageBoxOpen was raised while a box was open
  // A session on a scripted engine answers at once: an exchange that runs out its limit there
  // ends the test at the box that reports it (naming the command it waited for), before the
  // console ends the session and deletes the pages the test still holds.
  bool LostEngineFails = false;
  std::vector<std::string> StartupWindows;
  std::vector<LocalFileQuestion> FileQuestions;
  std::deque<QString> FileAnswers;
};

// A settings folder of its own: XDG_CONFIG_HOME points into a new temporary folder until the
// object goes (then back to the run's folder). It starts with the first-run guides seen ("FirstRunOfv440" and "FirstRunOfv730"
// 0), so no modal guide blocks a test; RemoveIni makes it a fresh profile.
class ScratchConfig {
 public:
  ScratchConfig();
  ~ScratchConfig();
  std::string IniPath() const { return FFolder + "/zvproxy/ZvGUI.ini"; }
  void WriteIni(const std::string& text) const;
  // No settings file nor folder at all.
  void RemoveIni() const;
  std::string ReadIni() const;

 private:
  std::string FRunFolder;
  std::string FFolder;
};

// A real zvengine with the reverse-proxy site "Shop" on a free loopback port (running unless
// told otherwise) and, with a certificate, its administration HTTPS listener.
class ShopEngine {
 public:
  explicit ShopEngine(bool shopRunning = true, const std::string& extraSite = "");
  bool Start() { return Engine.Start(); }
  // An administration command sent with curl and the empty password.
  std::string Command(const std::string& type, const std::string& data = "");

  e2e::EngineRunner Engine;
  int SitePort = 0;
  int SiteSecurePort = 0;
  std::string CertFile, KeyFile;
};

// The HTTP status curl gets from 127.0.0.1:port ("000" when nothing answers).
std::string SiteStatus(int port);
// The text of a reply field in a reply document.
std::string Field(const std::string& reply, const std::string& name);
std::string ReadFile(const std::string& path);

}  // namespace zv::test
