// The newer-version check: UpgradeWebClient fetches the version file from the address the build
// names (none: no check is made), compares the newest version with the engine's and the
// console's own, and offers the installer address in TUpgraderForm. "Upgrade now!" opens an
// https address in the browser; nothing downloaded is ever run.
//
// Single-threaded; the fetch is asynchronous on the GUI thread's loop.
#pragma once

#include <QDialog>
#include <QObject>

#include <string>
#include <string_view>

class QNetworkAccessManager;
class QNetworkReply;
class QTextEdit;

namespace zv {

class ConsoleWindow;

// The console's own version.
inline constexpr std::string_view kGuiVersion = "7.4.6R";
// The version file's address; from the build, empty by default (tests set it).
extern std::string VersionCheckAddress;

// 0 skip for now, 1 upgrade now, 2 never for this version.
enum UpgraderChoice { SkipForNow = 0, UpgradeNow = 1, NeverForThisVersion = 2 };

class TUpgraderForm : public QDialog {
  Q_OBJECT
 public:
  TUpgraderForm(QWidget* owner, int& choice, const std::string& newestVersion,
                const std::string& notice);
  void UpgradeBitBtnClick();
  void CancelBitBtnClick();
  void NotForThisVersionBitBtnClick();

 private:
  int& FChoice;
  QTextEdit* Memo;
};

class UpgradeWebClient : public QObject {
  Q_OBJECT
 public:
  explicit UpgradeWebClient(ConsoleWindow* owner);
  ~UpgradeWebClient() override;

  // Starts the check; `manual` shows its information messages. A manual check without an
  // address says so; an automatic one does nothing then.
  void StartCheck(const std::string& address, bool manual);
  bool Running() const { return FReply != nullptr; }
  void EvaluateVersionFile(const std::string& text);
  void ShowUpgrader(const std::string& notice, const std::string& address,
                    const std::string& newestVersion);

  bool manualCheck = false;

 private:
  void RequestDone();

  ConsoleWindow* FOwner;
  QNetworkAccessManager* FNetwork;
  QNetworkReply* FReply = nullptr;
  std::string FAddress;
  qint64 FStartTime = 0;
};

}  // namespace zv
