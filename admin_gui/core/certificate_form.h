// TCertificateForm: asks the engine to create a self-signed certificate with its private key,
// or a certificate signing request with its key, written on the engine's own computer. Three
// uses, chosen at construction: the administration server's certificate (empty listener
// name), one SNI domain's certificate, one SNI domain's request (CSR mode). The dialog only
// sends the request and reports the answer; its caller re-reads its page when it closes.
#pragma once

#include <QDialog>

#include <string>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace zv {

class TCertificateForm : public QDialog {
  Q_OBJECT
 public:
  TCertificateForm(QWidget* owner, bool csrMode, const std::string& sniDomain,
                   const std::string& serverName);

  // Handlers (public so tests drive them as the desktop would).
  void CreateBitBtnClick();
  void BrowseCertFileBitBtnClick();
  void BrowsePrivateKeyFileBitBtnClick();

 private:
  std::string KeySize() const;

  bool FCSRMode;
  std::string FSNIDomain;
  std::string FServerName;
  QRadioButton* RadioButton1024;
  QRadioButton* RadioButton2048;
  QRadioButton* RadioButton4096;
  QLineEdit* CountryCodeEdit;
  QLineEdit* StateEdit;
  QLineEdit* CityEdit;
  QLineEdit* EmailEdit;
  QLineEdit* OrganizationEdit;
  QLineEdit* OrganizationUnitEdit;
  QLineEdit* CommonNameEdit;
  QLineEdit* CertFileEdit;
  QLineEdit* PrivateKeyFileEdit;
  QPushButton* BrowseCertFileBitBtn;
  QPushButton* BrowsePrivateKeyFileBitBtn;
  QCheckBox* AssignCertToServerCheckBox;
  QPushButton* CreateBitBtn;
  QPushButton* CreateCSRBitBtn;
  QPushButton* CancelBitBtn;
};

}  // namespace zv
