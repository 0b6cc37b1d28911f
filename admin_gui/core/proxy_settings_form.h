// TProxySettingsForm: the proxy the engine's own outgoing requests use (WAN-address getter,
// dynamic-DNS updater). The dialog edits its caller's five values by reference; the caller
// reads them from the engine and sends them back whichever button closed it.
#pragma once

#include <QDialog>

#include <string>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace zv {

class TProxySettingsForm : public QDialog {
  Q_OBJECT
 public:
  TProxySettingsForm(QWidget* owner, bool& enabled, std::string& ip, std::string& port,
                     std::string& userName, std::string& password);

  void UseProxyCheckBoxClick();
  void SaveAndRestartBitBtnClick();
  void CancelBitBtnClick();

  QCheckBox* UseProxyCheckBox;
  QLineEdit* IPLabeledEdit;
  QLineEdit* PortLabeledEdit;
  QLineEdit* UsernameLabeledEdit;
  QLineEdit* PasswordLabeledEdit;

 private:
  bool& FEnabled;
  std::string& FIP;
  std::string& FPort;
  std::string& FUserName;
  std::string& FPassword;
};

// The menu command "Set HTTP Client Proxy Settings": GET_HTTP_CLIENT_PROXY_DATA, the dialog,
// then SET_HTTP_CLIENT_PROXY_DATA with what it left; a refusal of the engine is shown.
void SetWANIPDDNSHTTPProxySettings1Click(QWidget* owner);

}  // namespace zv
