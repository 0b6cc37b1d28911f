// Logins and users of a listener: the reverse proxy's login controls for one URL rule (a
// widget the URL Rules page embeds), the content proxy's Authentication page, the local user
// database dialogs (one user at a time) and the bulk dialogs (memo lines "name password", to
// and from a local text file).
//
// GUI thread only; every request goes through AdminClient::SendRequest. A cancelled or empty
// password box adds no user and changes no password: an account with an empty password would
// be open to anyone.
#pragma once

#include <QDialog>
#include <QWidget>

#include <string>
#include <vector>

#include "protocol/qb_type_list.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace zv {

class ProxyFrame;

// Where a user list lives: a URL rule of a reverse-proxy site, or a content proxy (URL empty).
struct UserListOwner {
  std::string ListenerName;
  std::string URL;
  bool ContentProxy = false;
};

// The bulk list's memo lines to and from a local text file: one user per line, CR LF line
// ends. The file is written mode 0600 (it holds passwords). False when it cannot be written or
// read.
bool WriteUserFile(const std::string& path, const std::vector<std::string>& lines);
bool ReadUserFile(const std::string& path, std::vector<std::string>& lines);

// The login controls of the reverse proxy's URL Rules page, acting on its selected rule.
// Embedding: add the widget to the page, call SetSelectedRule whenever the rule list's
// selection changes (empty: none), and ShowRule with the rule's `authMode` and `authHTMLForm`
// from GET_URL_DATA after selecting it.
class TReverseProxyAuthControls : public QWidget {
  Q_OBJECT
 public:
  explicit TReverseProxyAuthControls(ProxyFrame& frame, QWidget* parent = nullptr);

  void SetSelectedRule(const std::string& url) { FURL = url; }
  const std::string& SelectedRule() const { return FURL; }
  // Fills the controls with the frame's loading flag raised, so nothing is sent.
  void ShowRule(int authMode, const std::string& authHTMLForm);

  void AuthMethodComboBoxChange();
  void AuthUsersBitBtnClick();
  void AuthHTMLFormBrowseBitBtnClick();
  void ApplyAuthHTMLFormBitBtnClick();

  QComboBox* AuthMethodComboBox;
  QGroupBox* AuthSettingsGroupBox;
  QPushButton* AuthUsersBitBtn;
  QWidget* AuthSettingsPanel;
  QLineEdit* AuthHTMLFormLabeledEdit;
  QPushButton* AuthHTMLFormBrowseBitBtn;
  QPushButton* ApplyAuthHTMLFormBitBtn;

 private:
  ProxyFrame& FFrame;
  std::string FURL;
};

// The content proxy's Authentication page.
class TContentProxyAuthPage : public QObject {
  Q_OBJECT
 public:
  TContentProxyAuthPage(ProxyFrame& frame, QWidget* sheet);

  void TabSheetAuthHTTPShow();
  void AuthMethodComboBoxChange();
  void ApplyAuthHTMLFormBitBtnClick();
  void AuthUsersBitBtnClick();

  QComboBox* AuthMethodComboBox;
  QGroupBox* AuthSettingsGroupBox;
  QPushButton* AuthUsersBitBtn;
  QWidget* AuthSettingsPanel;
  QPushButton* ApplyAuthHTMLFormBitBtn;

 private:
  ProxyFrame& FFrame;
};

// The local user database of a URL rule (TAssignUsersForm) or of a content proxy
// (TAssignCProxyUsersForm): names, one user added, removed or given a password at a time.
class TAssignUsersForm : public QDialog {
  Q_OBJECT
 public:
  TAssignUsersForm(QWidget* owner, UserListOwner owner_);

  void LoadUsers();
  void AddAssignedUserBitBtnClick();
  void RemoveAssignedUserBitBtnClick();
  void SetAssignedUserPasswordBitBtnClick();
  void ImportExportUsersBitBtnClick();

  QListWidget* AssignedUsersListBox;

 private:
  std::unique_ptr<QBData> Request(std::string_view reverseType, std::string_view contentType) const;
  std::string SelectedName() const;

  UserListOwner FOwner;
};

// Users and passwords in bulk, one "name password" per memo line.
class TImportExportUsersForm : public QDialog {
  Q_OBJECT
 public:
  TImportExportUsersForm(QWidget* owner, UserListOwner owner_);

  void FormShow();
  void LoadFromFileBitBtnClick();
  void SaveToFileBitBtnClick();
  void ApplySaveUsersBitBtnClick();

  QPlainTextEdit* Memo;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  UserListOwner FOwner;
};

}  // namespace zv
