// TManagerPage: the "Manager" tab's contents. Adds reverse-proxy and content-proxy listeners,
// moves the engine's administration server to another address or ports (the console follows
// it and rolls back when the new address cannot be reached), loads and creates the
// administration server's certificate, and changes the administration password.
//
// Single-threaded. Its handlers send through AdminClient::SendRequest (nested loop); the roll
// back rebuilds the main window's tabs, never this page.
#pragma once

#include <QWidget>

#include <string>

class QLineEdit;
class QPushButton;
class QTabWidget;

namespace zv {

class ConsoleWindow;
struct LoginData;

class TManagerPage : public QWidget {
  Q_OBJECT
 public:
  // How long the console waits for the engine to move its listeners before checking them.
  static int AdminMoveWaitMs;

  TManagerPage(ConsoleWindow* mainForm, QWidget* sheet);

  // The three address fields, as INITIALIZE reports them.
  void SetAdminAddress(const std::string& ip, const std::string& port, const std::string& sslPort);

  // Handlers (public so tests drive them as the desktop would).
  void ButtonAddNewHTTPServerClick();
  void ButtonAddContentProxyListenerBitBtnClick();
  void AdminServerSubmitBitBtnClick();
  void TabSheetSuperAdminSettingsShow();
  void TabSheetCurrentUserShow();
  void ApplyCurrentUserSettingsBitBtnClick();
  void GenerateCertificateBitBtnClick();
  void CertFileBrowseBitBtnClick();
  void PrivateKeyBrowseBitBtnClick();

  QTabWidget* AdminSettingsPageControl;
  QLineEdit* AdminServerIPLabeledEdit;
  QLineEdit* AdminServerPortLabeledEdit;
  QLineEdit* AdminServerSecurePortLabeledEdit;
  QLineEdit* CertFileLabeledEdit;
  QLineEdit* PrivateKeyLabeledEdit;
  QLineEdit* AcceptedHostsLabeledEdit;
  QLineEdit* CurrentUserSettingsLabeledEdit;
  QLineEdit* CurrentUserSettingsLabeledEdit2;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void AddListener(bool reverse);
  void RollBack(const LoginData& kept);
  // CHECK_CONNECTION on the client's present address; `anyEngineReply` counts the engine's
  // wrong-password answer as reachable (a check sent without the password).
  bool Reachable(bool anyEngineReply);
  void ShowManagerTab();

  ConsoleWindow* FMainForm;
  QWidget* TabSheetSuperAdminSettings = nullptr;
  QWidget* TabSheetCurrentUser;
};

}  // namespace zv
