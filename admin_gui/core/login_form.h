// TLoginForm: the first window. It owns the connection data and the administration client,
// lets the administrator pick or type an engine host (ten remembered with their settings in
// "ZvGUI.ini"), and on "Co&nnect" hides itself and runs the main window for the connection.
// When the main window has closed it records the host and the history and closes, which ends
// the program.
#pragma once

#include <QDialog>
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

#include "admin_gui/client/admin_client.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;

namespace zv {

class TMainForm;

class TLoginForm : public QWidget, private AdminClientHost {
  Q_OBJECT
 public:
  TLoginForm();
  ~TLoginForm() override;

  void ConnectBitBtnClick();
  void CancelBitBtnClick();
  void IPComboBoxSelect(int index);
  void LoadLoginSettings();
  void SaveLoginHistory();

  AdminClient& Client() { return *FClient; }
  TMainForm* MainForm() const { return FMainForm; }

 signals:
  // The login window closed: the program ends.
  void Finished();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // AdminClientHost
  void ShowErrorAnswer(const std::string& text) override;
  void SetBusyCursor(bool busy) override;
  bool AcceptCertificate(const std::string& host, const std::string& fingerprint,
                         const std::string& pinned) override;
  std::string PinnedCertificate(const std::string& host) override;
  void PinCertificate(const std::string& host, const std::string& fingerprint) override;

  void MainFormClosed();
  // Deletes the closed main windows once no request waits in a nested loop and no dialog of
  // theirs still runs its loop: a handler of one of their frames may be on the stack below such
  // a wait, and would carry on in a deleted frame when its answer came (a deferred delete is run
  // by the wait's own loop too); a dialog on that stack would be freed twice.
  void DeleteClosedForms();
  void SaveHostSettings(const std::string& host);
  std::vector<std::string> ListedHosts() const;

  LoginData FLoginData;
  std::unique_ptr<AdminClient> FClient;
  TMainForm* FMainForm = nullptr;
  std::vector<QPointer<TMainForm>> FClosedForms;
  // The event loop level the main windows are opened at (QThread::loopLevel).
  int FMainFormLoopLevel = 0;
  bool FFinished = false;

  QGroupBox* AdminServerInfoGroupBox;
  QComboBox* IPComboBox;
  QLineEdit* PortLabeledEdit;
  QLineEdit* SecurePortLabeledEdit;
  QLineEdit* PasswordLabeledEdit;
  QCheckBox* RememberPasswordCheckBox;
  QCheckBox* SecureConnectionCheckBox;
  QPushButton* ConnectBitBtn;
  QPushButton* CancelBitBtn;
};

}  // namespace zv
