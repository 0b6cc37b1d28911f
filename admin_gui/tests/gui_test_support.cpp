/*
 * Support for running the console's tests in one process: RunConsoleTests prepares private folders
 * and the application, runs the test classes, and finally asks NoAnswerLeft whether an expected
 * window failed to appear. AnswerModal polls with a timer, because the call that opens a modal
 * window blocks the test until that window closes. Its pending entries live in a file-wide map
 * shared with NoAnswerLeft. RecordingSeam stands in for message boxes and file dialogs,
 * ScratchConfig redirects the settings folder, and ShopEngine writes the configuration of a real
 * engine before it is started. The remaining helpers read replies and files or drive the login
 * window.
 */
#include "admin_gui/tests/gui_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/core/login_form.h"
#include "admin_gui/core/main_form.h"
#include "admin_gui/proxy_pages/proxy_frames.h"
#include "platform/vcl/mem_ini_file.h"

namespace zv::test {

using namespace std::chrono_literals;

namespace {

// The answers armed and not yet given, by their timers, with the test function that armed each.
std::map<QTimer*, std::pair<QString, QByteArray>> FPendingAnswers;
// An answer gave up outside any test function.
bool FAnswerLostOutsideTests = false;

// Takes the answer off the pending list and stops its polling. Deletion is deferred because the
// callers run inside this timer's own timeout signal.
void EndAnswer(QTimer* timer) {
  FPendingAnswers.erase(timer);
  timer->stop();
  timer->deleteLater();
}

// Fails the running test function with `message`; outside one, warns and fails the run.
void FailAnswer(const QByteArray& message) {
  if (QTest::currentTestFunction() == nullptr) {
    std::fprintf(stderr, "FAIL: %s\n", message.constData());
    // There is no test function to mark as failed here, so the flag carries the failure to
    // NoAnswerLeft.
    FAnswerLostOutsideTests = true;
    return;
  }
  QTest::qFail(message.constData(), __FILE__, __LINE__);
}

}  // namespace

// Arm this before the call that opens the window: that call does not return while the window is
// up, and the timer fires from the window's own event loop. Each timer serves one answer and ends
// by acting, by giving up, or by finding that another test function is running.
void AnswerModal(const QString& what, std::function<bool(QWidget*)> match,
                 std::function<void(QWidget*)> act) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  // Kept as a copy of the name, to be compared on each tick with the function running then.
  const QByteArray function = QTest::currentTestFunction();
  FPendingAnswers[timer] = {what, function};
  QElapsedTimer armed;
  armed.start();
  QObject::connect(timer, &QTimer::timeout, [timer, what, match, act, armed, function] {
    // An answer its own test function never needed must not answer the next function's window.
    if (function != QTest::currentTestFunction()) {
      EndAnswer(timer);
      FailAnswer(("no " + what + " was shown in " + QString::fromLatin1(function) +
                  ", which waited to answer it").toUtf8());
      return;
    }
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && match(modal)) {
      // Ended before acting, since `act` may open another window whose event loop would let this
      // timer fire again.
      EndAnswer(timer);
      act(modal);
      return;
    }
    // A window that does not match is left alone until the limit, as the expected one may still
    // follow it.
    if (armed.elapsed() < kWaitMs) return;
    EndAnswer(timer);
    QString message = "gave up waiting for " + what + " after " + QString::number(kWaitMs / 1000) + " s";
    if (modal != nullptr) {
      message += QString(" (%1 \"%2\" was up instead; closed)")
                     .arg(modal->metaObject()->className(), modal->windowTitle());
    }
    // The failure is recorded before the window closes, because closing lets the blocked test code
    // go on.
    FailAnswer(message.toUtf8());
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->reject();
    } else if (modal != nullptr) {
      modal->close();
    }
  });
  timer->start();
}

bool NoAnswerLeft() {
  // Entries still here belong to answers whose timers neither matched nor gave up, for example one
  // armed by the last test function, after which no later tick came.
  for (const auto& [timer, answer] : FPendingAnswers) {
    std::fprintf(stderr, "FAIL: no %s was shown in %s, which waited to answer it\n",
                 answer.first.toUtf8().constData(), answer.second.constData());
  }
  return FPendingAnswers.empty() && !FAnswerLostOutsideTests;
}

void RecordingSeam::Warning(const QString& caption, const QString& text) {
  if (LostEngineFails && text.contains("Connection timed out!")) {
    // qFatal ends the whole process, so no later test runs. Line breaks in the text become spaces
    // to keep the message on one line.
    qFatal("the scripted engine's answer did not come within the exchange limit (%d ms): %s",
           AdminClient::ExchangeTimeoutMs, qPrintable(QString(text).replace("\r\n", " ")));
  }
  // The flag latches: once a box has seen MessageBoxOpen raised, later boxes cannot clear it.
  MessageBoxFlagSeen = MessageBoxFlagSeen || MessageBoxOpen;
  Boxes.push_back({"warning", caption.toStdString(), text.toStdString()});
}

void RecordingSeam::Information(const QString& caption, const QString& text) {
  MessageBoxFlagSeen = MessageBoxFlagSeen || MessageBoxOpen;
  Boxes.push_back({"information", caption.toStdString(), text.toStdString()});
}

bool RecordingSeam::AskYesNo(QWidget*, const QString& caption, const QString& text) {
  MessageBoxFlagSeen = MessageBoxFlagSeen || MessageBoxOpen;
  Boxes.push_back({"question", caption.toStdString(), text.toStdString()});
  // The question is already recorded at this point. With Answers holding true and false, three
  // questions get yes, no and no.
  if (Answers.empty()) return false;
  const bool answer = Answers.front();
  Answers.pop_front();
  return answer;
}

bool RecordingSeam::OpenUrl(const QUrl& url) {
  Opened.push_back(url.toString().toStdString());
  return true;
}

void RecordingSeam::RunStartupWindow(QDialog* window) {
  StartupWindows.push_back(window->objectName().toStdString());
}

QString RecordingSeam::ChooseLocalFile(QWidget*, const LocalFileQuestion& question) {
  FileQuestions.push_back(question);
  if (FileAnswers.empty()) return {};
  const QString answer = FileAnswers.front();
  FileAnswers.pop_front();
  return answer;
}

// The folder in force is saved before the variable is changed, so the destructor can put it back.
// Objects that overlap must therefore end in reverse order of creation.
ScratchConfig::ScratchConfig() : FRunFolder(qgetenv("XDG_CONFIG_HOME").toStdString()) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/zv_gui_config_XXXXXX";
  if (mkdtemp(pattern) != nullptr) FFolder = pattern;
  setenv("XDG_CONFIG_HOME", FFolder.c_str(), 1);
  // The first-run guides (a modal wizard or notice) are off; tests of them remove the file.
  WriteIni("[MainWindow]\nFirstRunOfv440=0\nFirstRunOfv730=0\n");
}

ScratchConfig::~ScratchConfig() {
  setenv("XDG_CONFIG_HOME", FRunFolder.c_str(), 1);
  if (!FFolder.empty()) std::system(("rm -rf '" + FFolder + "'").c_str());
}

void ScratchConfig::WriteIni(const std::string& text) const {
  // The folder is made each time, since RemoveIni deletes it along with the file.
  std::system(("mkdir -p -m 700 '" + FFolder + "/zvproxy'").c_str());
  // The whole file is replaced, not merged. The temporary stream closes at the end of the
  // statement, so the text is written out before the caller goes on.
  std::ofstream(IniPath(), std::ios::binary) << text;
}

void ScratchConfig::RemoveIni() const { std::system(("rm -rf '" + FFolder + "/zvproxy'").c_str()); }

std::string ScratchConfig::ReadIni() const { return ReadFile(IniPath()); }

// Writes the certificate and the ini files but starts nothing; call Start() afterwards, so the
// engine finds them when it launches.
ShopEngine::ShopEngine(bool shopRunning, const std::string& extraSite)
    : Engine(ZVENGINE_PATH) {
  const std::vector<int> ports = e2e::FreePortList(2);
  SitePort = ports[0];
  SiteSecurePort = ports[1];
  const std::string home = Engine.Home();
  CertFile = home + "/admin.pem";
  KeyFile = home + "/admin.key";
  // The key is written without a passphrase (-nodes), and the certificate is self-signed for
  // localhost and valid for one day.
  e2e::RunClient({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days",
                  "1", "-subj", "/CN=localhost", "-keyout", KeyFile, "-out", CertFile},
                 60s);
  platform::TMemIniFile ini(home + "/ZV.ini");
  // With extraSite "Blog" the list reads Count=2, 0=Shop, 1=Blog, and the settings of the second
  // site go to "ZV - Blog.ini". Count and entries must agree.
  std::string listeners = "[Web Listeners]\nCount=" + std::string(extraSite.empty() ? "1" : "2") +
                          "\n0=Shop\n";
  if (!extraSite.empty()) listeners += "1=" + extraSite + "\n";
  ini.SetText("[AdminServer]\nIP=127.0.0.1\nPort=" + std::to_string(Engine.AdminPort) +
              "\nSecurePort=" + std::to_string(Engine.SecurePort) + "\nCertFile=" + CertFile +
              "\nPrivateKey=" + KeyFile + "\n" + listeners +
              "[Content Web Listeners]\nCount=0\n[ServerData]\nRunWebServerNextTime=0\n");
  ini.UpdateFile();
  platform::TMemIniFile shop(home + "/ZV - Shop.ini");
  shop.SetText("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" +
               std::to_string(SitePort) + "\nSecureWebServerPort=" +
               std::to_string(SiteSecurePort) + "\nRunWebServerNextTime=" +
               (shopRunning ? "1" : "0") + "\nRunSecureWebServerNextTime=0\n");
  shop.UpdateFile();
  if (!extraSite.empty()) {
    platform::TMemIniFile extra(home + "/ZV - " + extraSite + ".ini");
    // The extra site gets its own pair of ports, which are not kept in a member, and both its
    // listeners start switched off.
    const std::vector<int> more = e2e::FreePortList(2);
    extra.SetText("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" +
                  std::to_string(more[0]) + "\nSecureWebServerPort=" + std::to_string(more[1]) +
                  "\nRunWebServerNextTime=0\nRunSecureWebServerNextTime=0\n");
    extra.UpdateFile();
  }
}

// `type` and `data` are pasted in unescaped, so `data` must already be well-formed XML. Curl's own
// limit of 20 s comes before the 25 s given to the child process, so curl normally gives up first.
std::string ShopEngine::Command(const std::string& type, const std::string& data) {
  const std::string body =
      "<message><type>request</type><adminlogindata><username></username><password>"
      "</password></adminlogindata><requestType>" + type + "</requestType><data>" + data +
      "</data></message>";
  return e2e::RunClient({"curl", "-s", "--max-time", "20", "--data-binary", body,
                         "http://127.0.0.1:" + std::to_string(Engine.AdminPort) + "/"},
                        25s)
      .Output;
}

std::string SiteStatus(int port) {
  return e2e::RunClient({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                         "http://127.0.0.1:" + std::to_string(port) + "/"},
                        15s)
      .Output;
}

// Takes the first match as raw text, without decoding entities, and gives "" when the opening tag
// is absent. For "port" in "<a><port>80</port></a>", start is 3, the tag is 6 long and end is 11,
// so 2 characters from position 9 are returned: "80".
std::string Field(const std::string& reply, const std::string& name) {
  const std::string open = "<" + name + ">";
  const size_t start = reply.find(open);
  if (start == std::string::npos) return "";
  const size_t end = reply.find("</" + name + ">", start);
  return reply.substr(start + open.size(), end - start - open.size());
}

// Binary mode keeps line endings as stored. A file that cannot be opened reads as "", just like an
// empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int RunConsoleTests(int argc, char** argv, std::initializer_list<QObject*> tests) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Settings and runtime folders of this run alone (never the developer's, nor those of another
  // run from the same build tree), set before Qt reads them.
  QTemporaryDir folders(QDir::tempPath() + "/zv_gui_test_XXXXXX");
  if (!folders.isValid() || !QDir(folders.path()).mkdir("config") ||
      !QDir(folders.path()).mkdir("runtime")) {
    std::fprintf(stderr, "FAIL: cannot make the run's settings folders under %s\n",
                 qPrintable(QDir::tempPath()));
    return 1;
  }
  qputenv("XDG_CONFIG_HOME", folders.filePath("config").toUtf8());
  qputenv("XDG_RUNTIME_DIR", folders.filePath("runtime").toUtf8());
  // The runtime folder must be open to its owner alone, as the XDG rules ask and Qt checks.
  chmod(folders.filePath("runtime").toUtf8().constData(), 0700);
  int failed = 0;
  {
    // The inner block destroys the application before the temporary folders are removed.
    QApplication app(argc, argv);
    // Otherwise closing a test's last window would ask the application to quit in mid-run.
    QApplication::setQuitOnLastWindowClosed(false);
    RegisterProxyFrames();
    TMainForm::StartTimerOnCreate = false;
    const QByteArray only = qgetenv("ZV_GUI_TEST_CLASS");
    for (QObject* test : tests) {
      // className() includes the namespace, so the variable must hold the qualified name. qExec
      // returns the number of failures in the class.
      if (only.isEmpty() || only == test->metaObject()->className()) failed += QTest::qExec(test, argc, argv);
    }
    if (!NoAnswerLeft()) ++failed;
  }
  // Reduced to 0 or 1 because an exit status keeps only eight bits, and 256 failures would read as
  // success.
  return failed == 0 ? 0 : 1;
}

// Both values are process-wide and are not restored, so a test that shortens the exchange limit
// must call this again for those after it.
void ShortWaits(int exchangeMs) {
  AdminClient::ExchangeTimeoutMs = exchangeMs;
  ProxyFrameCommon::RestartCheckDelayMs = 300;
}

// Widgets are looked up by object name, so renaming one in the form breaks this helper. Text is
// typed as key events, so the form reacts as it would to a user.
void LogIn(TLoginForm& login, const std::string& host, int port, const std::string& password,
           bool ssl, int sslPort) {
  auto* hostBox = login.findChild<QComboBox*>("IPComboBox");
  hostBox->setEditText("");
  QTest::keyClicks(hostBox->lineEdit(), QString::fromStdString(host));
  // Only the port field of the chosen mode is filled: with `ssl` set, `port` is ignored and
  // `sslPort` must be given.
  auto* portEdit = login.findChild<QLineEdit*>(ssl ? "SecurePortLabeledEdit" : "PortLabeledEdit");
  portEdit->selectAll();
  QTest::keyClicks(portEdit, QString::number(ssl ? sslPort : port));
  auto* passwordEdit = login.findChild<QLineEdit*>("PasswordLabeledEdit");
  passwordEdit->clear();
  QTest::keyClicks(passwordEdit, QString::fromStdString(password));
  login.findChild<QCheckBox*>("SecureConnectionCheckBox")->setChecked(ssl);
  QTest::mouseClick(login.findChild<QPushButton*>("ConnectBitBtn"), Qt::LeftButton);
}

}  // namespace zv::test
