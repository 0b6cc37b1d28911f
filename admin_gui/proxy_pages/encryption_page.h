// The reverse proxy's "SSL/TLS Encryption" page: the site's HTTPS (SNI) domains, each with its
// certificate, key and CA files, accepted hosts and protocol switches. "*" is the default
// domain and cannot be renamed or removed. Certificates and signing requests are made through
// the console's certificate dialog (page_support.h, RunCertificateDialog), paths picked with
// its remote file browser (PickRemoteFile).
//
// GUI thread only; every request goes through AdminClient::SendRequest.
#pragma once

#include <QObject>

#include <functional>
#include <string>

class QCheckBox;
class QLineEdit;
class QListWidget;

namespace zv {

class ProxyFrame;

class TEncryptionPage : public QObject {
  Q_OBJECT
 public:
  // `restartHTTPS`: the frame's HTTPS restart step with its question, run after a saved domain
  // (a refused one is told, and nothing is restarted).
  TEncryptionPage(ProxyFrame& frame, QWidget* sheet, std::function<void()> restartHTTPS);

  void TabSheetEncryptionHTTPShow();
  void SNIListBoxClick();
  void SNIAddDomainBitBtnClick();
  void SNIEditDomainBitBtnClick();
  void SNIRemoveDomainBitBtnClick();
  void ApplyAndSaveEncryptionBitBtnClick();
  void GenerateCertificateBitBtnClick();
  void GenerateCSRBitBtnClick();

  QListWidget* SNIListBox;
  QLineEdit* CertFileLabeledEdit;
  QLineEdit* PrivateKeyLabeledEdit;
  QLineEdit* CAFileLabeledEdit;
  QLineEdit* AcceptedHostsLabeledEdit;
  QCheckBox* UseSSLv2CheckBox;
  QCheckBox* UseSSLv3CheckBox;
  QCheckBox* UseTLSv1CheckBox;

 private:
  std::string SelectedDomain() const;
  void Certificate(bool csr);
  void Browse(QLineEdit* edit);

  ProxyFrame& FFrame;
  std::function<void()> FRestartHTTPS;
  bool FFillingList = false;
};

}  // namespace zv
