// The dialogs of a reverse-proxy site's servers: TServerIPEditForm (one back-end server with
// its connection options), TServerRedirectURLForm (one redirection server) and
// TServerIPAddForm (which servers of both pools a URL rule uses). Each lives for one modal run;
// the opener reads the values back after OK and sends them.
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

#include "admin_gui/client/site_entries.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace zv {

// Seam for the remote file browser: picks a file on the engine's computer, starting from the
// edit's text; returns the chosen path, or the text unchanged. Until it is set the "..."
// buttons leave their edits as they are.
extern std::function<std::string(QWidget* owner, const std::string& current)> BrowseEngineFile;

class TServerIPEditForm : public QDialog {
  Q_OBJECT
 public:
  // `server` (host, port, path, capacity, maximum connections, ping URL) and `options` are
  // written back when OK succeeds; an empty port becomes the scheme's default at once.
  TServerIPEditForm(QWidget* owner, RouteServer& server, ConnectionOptions& options);
  ~TServerIPEditForm() override;

  void OkBitBtnClick();
  void CopyBitBtnClick();
  void HelpBitBtnClick();
  void SocksEnabledCheckBoxClick();
  void ProxyEnabledCheckBoxClick();

  QLineEdit* URLEdit;
  QLineEdit* CapacityLabeledEdit;
  QLineEdit* MaxConnectionsLabeledEdit;
  QLineEdit* CertFileEdit;
  QLineEdit* PrivateKeyFileEdit;
  QCheckBox* VerifyPeerCheckBox;
  QLineEdit* CAFileEdit;
  QCheckBox* SocksEnabledCheckBox;
  QLineEdit* SocksIPEdit;
  QLineEdit* SocksPortEdit;
  QComboBox* SocksLevelComboBox;
  QCheckBox* ProxyEnabledCheckBox;
  QLineEdit* ProxyIPEdit;
  QLineEdit* ProxyPortEdit;
  QLineEdit* PingEdit;
  QPushButton* OkBitBtn;
  QPushButton* CancelBitBtn;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  RouteServer& FServer;
  ConnectionOptions& FOptions;
};

class TServerRedirectURLForm : public QDialog {
  Q_OBJECT
 public:
  TServerRedirectURLForm(QWidget* owner, RedirServer& server);
  ~TServerRedirectURLForm() override;

  void OkBitBtnClick();
  void CopyBitBtnClick();

  QLineEdit* URLLabeledEdit;
  QLineEdit* CapacityLabeledEdit;
  QRadioButton* AbsoluteRedirectionRadioButton;
  QRadioButton* RelativeRedirectionRadioButton;
  QRadioButton* RadioButton301;
  QRadioButton* RadioButton302;
  QRadioButton* RadioButton307;
  QLineEdit* PingURLLabeledEdit;
  QPushButton* OkBitBtn;
  QPushButton* CancelBitBtn;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  RedirServer& FServer;
};

// The open server dialogs (the timer does not refresh the server lists while one is set).
extern TServerIPEditForm* ServerIPEditForm;
extern TServerRedirectURLForm* ServerRedirectURLForm;

class TServerIPAddForm : public QDialog {
  Q_OBJECT
 public:
  // Loads both pools of the listener and ticks the names of `assigned` (exact text).
  TServerIPAddForm(QWidget* owner, const std::string& ruleName,
                   const std::vector<std::string>& assigned, const std::string& listenerName);

  void OkBitBtnClick();
  // The ticked names in list order, after OK.
  const std::vector<std::string>& Result() const { return FResult; }

  QListWidget* URLCheckBoxList;
  QPushButton* OkBitBtn;
  QPushButton* CancelBitBtn;

 private:
  std::vector<std::string> FResult;
};

}  // namespace zv
