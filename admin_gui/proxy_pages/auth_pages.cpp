/*
 * Edits how clients log in to a listener: the method, the login form and the local user database.
 * The reverse proxy's controls send a method as soon as it is chosen, while the content proxy's
 * page waits for its button. Both open the user dialog, which opens the bulk dialog; a
 * UserListOwner passed along tells them which listener they edit and whether requests carry a URL.
 * The frame's shared loading flag is raised while controls are filled or a setting is sent, and
 * handlers that check it then return without sending.
 */
#include "admin_gui/proxy_pages/auth_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <fstream>
#include <sstream>

#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/main_form.h"
#include "admin_gui/core/proxy_frame.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "platform/vcl/string_list.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// The position of a text is the authMode number exchanged with the engine, and
// AuthMethodComboBoxChange tests these positions, so entries must not be reordered or inserted in
// between.
const QStringList kReverseMethods = {"No authentication",
                                     "Basic authentication",
                                     "Digest authentication",
                                     "Basic or digest authentication",
                                     "Windows NTLM authentication",
                                     "HTML authentication",
                                     "HTML to NTLM authentication"};
// These five take the same numbers as the first five reverse proxy methods; the two HTML methods,
// 5 and 6, have no entry here.
const QStringList kContentMethods = {"No authentication (permit all)", "Basic authentication",
                                     "Digest authentication", "Basic or digest authentication",
                                     "Windows NTLM authentication"};

// The user-name box lets letters, digits, "_", "-", "%" and "~" through.
const NameFilter kUserNameFilter = [] {
  NameFilter filter;
  filter.Restrict = true;
  filter.Minus = filter.Percent = filter.Tilde = true;
  return filter;
}();

// The password for a user; empty when the box was cancelled or left empty.
std::string AskPassword(const std::string& name) {
  // Callers treat an empty result as a cancel, so an empty password cannot be set through this
  // prompt.
  return ShowNameForm("Enter password for " + name, "", true, NameFilter{});
}

// The chosen file of a user-data file dialog, "" when cancelled.
std::string RunFileDialog(QWidget* owner, bool save, const QString& suggested) {
  return S(AskLocalFile(owner, TextFileQuestion(save ? "Enter file name to export user data:"
                                                     : "Enter file name to import user data:",
                                                save, suggested)));
}

}  // namespace

bool WriteUserFile(const std::string& path, const std::vector<std::string>& lines) {
  // The file holds passwords, so it is created readable and writable by its owner alone. The mode
  // given to open applies only to a file it creates, which is why fchmod follows for one that
  // already existed.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  fchmod(fd, 0600);  // an existing file keeps no wider mode
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  // Writing fewer bytes than asked counts as a failure, so the caller does not take a cut-off file
  // for a complete export.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the condition so that the descriptor is released even when the write
  // failed; an error reported by close also makes the result false.
  return close(fd) == 0 && written;
}

bool ReadUserFile(const std::string& path, std::vector<std::string>& lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Cleared only once the file is open, so a file that cannot be opened leaves the caller's lines
  // as they were. An empty file succeeds with no lines.
  lines.clear();
  std::string line;
  while (std::getline(in, line)) {
    // The file is read in binary mode, so the "\r" of the line ends WriteUserFile produces is
    // still there. Dropping it makes "\r\n" and "\n" files read alike.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return true;
}

// ---- Reverse proxy: the login controls of a URL rule --------------------------------------

TReverseProxyAuthControls::TReverseProxyAuthControls(ProxyFrame& frame, QWidget* parent)
    : QWidget(parent), FFrame(frame) {
  setObjectName("ReverseProxyAuthControls");
  AuthMethodComboBox = NamedComboBox("AuthMethodComboBox", kReverseMethods);
  AuthSettingsGroupBox = new QGroupBox("Authentication Settings");
  AuthSettingsGroupBox->setObjectName("AuthSettingsGroupBox");
  AuthUsersBitBtn = NamedButton("AuthUsersBitBtn", "Edit Local &User Database",
                                "Set username/passwords for Basic/Digest/HTML authentication schemes");
  AuthSettingsPanel = new QWidget;
  AuthSettingsPanel->setObjectName("AuthSettingsPanel");
  AuthHTMLFormLabeledEdit = NamedEdit("AuthHTMLFormLabeledEdit");
  AuthHTMLFormBrowseBitBtn = NamedButton("AuthHTMLFormBrowseBitBtn", "...",
                                         "Browse the engine computer file system for HTML form");
  ApplyAuthHTMLFormBitBtn = NamedButton("ApplyAuthHTMLFormBitBtn", "Apply",
                                        "Applies the authentication HTML Form Path for the URL rule");
  auto* panel = new QHBoxLayout(AuthSettingsPanel);
  panel->setContentsMargins(0, 0, 0, 0);
  panel->addWidget(new QLabel("HTML Form"));
  panel->addWidget(AuthHTMLFormLabeledEdit, 1);
  panel->addWidget(AuthHTMLFormBrowseBitBtn);
  panel->addWidget(ApplyAuthHTMLFormBitBtn);
  auto* group = new QVBoxLayout(AuthSettingsGroupBox);
  group->addWidget(AuthUsersBitBtn, 0, Qt::AlignLeft);
  group->addWidget(AuthSettingsPanel);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new QLabel("Authentication Method"));
  layout->addWidget(AuthMethodComboBox);
  layout->addWidget(AuthSettingsGroupBox);

  connect(AuthMethodComboBox, &QComboBox::currentIndexChanged, this,
          &TReverseProxyAuthControls::AuthMethodComboBoxChange);
  connect(AuthUsersBitBtn, &QPushButton::clicked, this, &TReverseProxyAuthControls::AuthUsersBitBtnClick);
  connect(AuthHTMLFormBrowseBitBtn, &QPushButton::clicked, this,
          &TReverseProxyAuthControls::AuthHTMLFormBrowseBitBtnClick);
  connect(ApplyAuthHTMLFormBitBtn, &QPushButton::clicked, this,
          &TReverseProxyAuthControls::ApplyAuthHTMLFormBitBtnClick);
  // No signal has come from the box since it was connected, so the handler is called by hand to
  // match the enabled controls to the method shown at first.
  AuthMethodComboBoxChange();
}

void TReverseProxyAuthControls::ShowRule(int authMode, const std::string& authHTMLForm) {
  // The previous value is put back at the end instead of false, because the caller may itself be
  // in the middle of loading the frame.
  const bool wasLoading = FFrame.loading;
  FFrame.loading = true;
  // Changing the index runs the handler at once, and the raised flag keeps it from sending the
  // rule's own mode back. Modes outside 0 to 6 show the first method.
  AuthMethodComboBox->setCurrentIndex(authMode >= 0 && authMode < AuthMethodComboBox->count() ? authMode : 0);
  // Setting the index the box already has emits no signal, so the enabled state is refreshed
  // explicitly.
  AuthMethodComboBoxChange();
  AuthHTMLFormLabeledEdit->setText(Q(authHTMLForm));
  FFrame.loading = wasLoading;
}

void TReverseProxyAuthControls::AuthMethodComboBoxChange() {
  const int item = AuthMethodComboBox->currentIndex();
  // The group is enabled when either part of it is needed. Methods 1 to 3 need users, 5 needs
  // users and a form, 6 needs the form alone, and 0 and 4 need neither.
  const bool group = (item >= 1 && item <= 3) || item == 5 || item == 6;
  const bool users = (item >= 1 && item <= 3) || item == 5;
  const bool form = item == 5 || item == 6;
  AuthSettingsGroupBox->setEnabled(group);
  AuthUsersBitBtn->setEnabled(users);
  for (QWidget* w : {AuthSettingsPanel, static_cast<QWidget*>(AuthHTMLFormLabeledEdit),
                     static_cast<QWidget*>(AuthHTMLFormBrowseBitBtn),
                     static_cast<QWidget*>(ApplyAuthHTMLFormBitBtn)}) {
    w->setEnabled(form);
  }
  // The controls above are updated in every case, but a request is made only for a choice of the
  // user on a known rule; while loading, or with an empty URL, the handler stops here.
  if (FFrame.loading || FURL.empty()) return;
  FFrame.loading = true;
  std::unique_ptr<QBData> request = FrameRequest(FFrame, qbw::SET_AUTH_MODE);
  request->SetValue(qbw::URL, FURL);
  request->SetValue(qbw::authMode, std::to_string(item));
  SendChange(*request);
  FFrame.loading = false;
}

void TReverseProxyAuthControls::AuthUsersBitBtnClick() {
  if (FFrame.loading || FURL.empty()) return;
  // The false marks a reverse proxy list, so the dialog's requests carry this rule's URL.
  TAssignUsersForm form(MainFormInstance, {FFrame.ListenerName(), FURL, false});
  form.exec();
}

void TReverseProxyAuthControls::AuthHTMLFormBrowseBitBtnClick() {
  if (FURL.empty()) return;
  const std::string path = PickRemoteFile(this, "/");
  // Results of up to two characters, such as an empty text or "/", are ignored and the field keeps
  // its path. A picked path is just filled in; sending it takes the Apply button.
  if (path.size() > 2) AuthHTMLFormLabeledEdit->setText(Q(path));
}

void TReverseProxyAuthControls::ApplyAuthHTMLFormBitBtnClick() {
  if (FFrame.loading || FURL.empty()) return;
  FFrame.loading = true;
  std::unique_ptr<QBData> request = FrameRequest(FFrame, qbw::AUTH_HTML_FORM);
  request->SetValue(qbw::URL, FURL);
  // The path goes out as typed, an empty one included.
  request->SetValue(qbw::authHTMLForm, S(AuthHTMLFormLabeledEdit->text()));
  SendChange(*request);
  FFrame.loading = false;
}

// ---- Content proxy: the Authentication page ------------------------------------------------

TContentProxyAuthPage::TContentProxyAuthPage(ProxyFrame& frame, QWidget* sheet)
    : QObject(sheet), FFrame(frame) {
  AuthMethodComboBox = NamedComboBox("AuthMethodComboBox", kContentMethods);
  AuthSettingsGroupBox = new QGroupBox;
  AuthSettingsGroupBox->setObjectName("AuthSettingsGroupBox");
  AuthUsersBitBtn = NamedButton("AuthUsersBitBtn", "Edit Local User Database",
                                "Assign usernames with passwords for Basic/Digest authentication engine");
  AuthSettingsPanel = new QWidget;
  AuthSettingsPanel->setObjectName("AuthSettingsPanel");
  auto* group = new QVBoxLayout(AuthSettingsGroupBox);
  group->addWidget(AuthUsersBitBtn, 0, Qt::AlignLeft);
  group->addWidget(AuthSettingsPanel);
  // Hidden to match the first method, which needs no users; AuthMethodComboBoxChange shows the
  // group for methods 1 to 3.
  AuthSettingsGroupBox->hide();
  ApplyAuthHTMLFormBitBtn = NamedButton("ApplyAuthHTMLFormBitBtn", "Save && Apply",
                                        "Applies the authentication HTML Form Path for the URL rule");
  auto* layout = new QVBoxLayout(sheet);
  layout->addWidget(AuthMethodComboBox);
  layout->addWidget(AuthSettingsGroupBox);
  layout->addWidget(ApplyAuthHTMLFormBitBtn, 0, Qt::AlignLeft);
  layout->addStretch();

  // Unlike in the reverse proxy's controls, this handler changes visibility only. The chosen
  // method reaches the engine through ApplyAuthHTMLFormBitBtnClick.
  connect(AuthMethodComboBox, &QComboBox::currentIndexChanged, this,
          &TContentProxyAuthPage::AuthMethodComboBoxChange);
  connect(ApplyAuthHTMLFormBitBtn, &QPushButton::clicked, this,
          &TContentProxyAuthPage::ApplyAuthHTMLFormBitBtnClick);
  connect(AuthUsersBitBtn, &QPushButton::clicked, this, &TContentProxyAuthPage::AuthUsersBitBtnClick);
}

void TContentProxyAuthPage::TabSheetAuthHTTPShow() {
  if (FFrame.loading) return;
  FFrame.loading = true;
  std::unique_ptr<QBData> reply;
  // When the request fails, the method shown before stays in the box.
  if (SendPageRequest(*FrameRequest(FFrame, qbw::GET_CPROXY_AUTH_DATA), reply)) {
    const int mode = IntOr(reply->GetValue(qbw::authMode), 0);
    // A method this page does not offer selects nothing.
    AuthMethodComboBox->setCurrentIndex(mode >= 0 && mode < AuthMethodComboBox->count() ? mode : -1);
    // Called directly because an unchanged index emits no signal. With five methods, a loaded mode
    // 5 gives index -1, for which the handler returns and leaves the group as it was.
    AuthMethodComboBoxChange();
  }
  FFrame.loading = false;
}

void TContentProxyAuthPage::AuthMethodComboBoxChange() {
  const int item = AuthMethodComboBox->currentIndex();
  if (item < 0) return;
  // No authentication and NTLM do not use the local user database, so the whole group goes away
  // for them.
  if (item == 0 || item == 4) {
    AuthSettingsGroupBox->hide();
    return;
  }
  AuthSettingsGroupBox->show();
  AuthUsersBitBtn->show();
  AuthSettingsPanel->hide();
}

void TContentProxyAuthPage::ApplyAuthHTMLFormBitBtnClick() {
  // With no method shown (an unknown one was loaded) there is nothing to send.
  if (FFrame.loading || AuthMethodComboBox->currentIndex() < 0) return;
  // Raised for the length of the request, so that the page's other handlers that check the flag do
  // nothing meanwhile.
  FFrame.loading = true;
  std::unique_ptr<QBData> request = FrameRequest(FFrame, qbw::SET_CPROXY_AUTH_DATA);
  request->SetValue(qbw::authMode, std::to_string(AuthMethodComboBox->currentIndex()));
  SendChange(*request);
  FFrame.loading = false;
}

void TContentProxyAuthPage::AuthUsersBitBtnClick() {
  if (FFrame.loading) return;
  // The URL stays empty because a content proxy has one user list per listener, and the dialogs
  // leave the URL out of its requests.
  TAssignUsersForm form(MainFormInstance, {FFrame.ListenerName(), "", true});
  form.exec();
}

// ---- User database dialog ------------------------------------------------------------------

TAssignUsersForm::TAssignUsersForm(QWidget* owner, UserListOwner owner_)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowMaximizeButtonHint),
      FOwner(std::move(owner_)) {
  // The argument was moved into FOwner above, so the body must read the member and not owner_.
  setObjectName(FOwner.ContentProxy ? "AssignCProxyUsersForm" : "AssignUsersForm");
  setWindowTitle(FOwner.ContentProxy ? "Local Users DB for Basic/Digest Authentication"
                                     : "Local Users DB for Basic/Digest/HTML Authentication");
  AssignedUsersListBox = new QListWidget;
  AssignedUsersListBox->setObjectName("AssignedUsersListBox");
  // With sorting on, a name added later takes its alphabetical place by itself, and a row number
  // says nothing about the order of adding.
  AssignedUsersListBox->setSortingEnabled(true);
  QPushButton* add = NamedButton("AddAssignedUserBitBtn", "Add", "Add an assignment server to the specified URL");
  QPushButton* remove = NamedButton("RemoveAssignedUserBitBtn", "Remove", "Removes the selected assignment");
  QPushButton* password = NamedButton("SetAssignedUserPasswordBitBtn", "Set Password",
                                      "Set password for the selected user");
  QPushButton* bulk = NamedButton("ImportExportUsersBitBtn", "Import/Export Users",
                                  "Import/EXport Bulk usernames, space delimited");
  QPushButton* close = NamedButton("BitBtn1", "&Close");
  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {add, remove, password, bulk}) buttons->addWidget(b);
  buttons->addStretch();
  buttons->addWidget(close);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(AssignedUsersListBox, 1);
  layout->addLayout(buttons);
  connect(add, &QPushButton::clicked, this, &TAssignUsersForm::AddAssignedUserBitBtnClick);
  connect(remove, &QPushButton::clicked, this, &TAssignUsersForm::RemoveAssignedUserBitBtnClick);
  connect(password, &QPushButton::clicked, this, &TAssignUsersForm::SetAssignedUserPasswordBitBtnClick);
  connect(bulk, &QPushButton::clicked, this, &TAssignUsersForm::ImportExportUsersBitBtnClick);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  // The list is requested while the dialog is being built, before exec shows it. If that fails,
  // the dialog opens with an empty list.
  LoadUsers();
}

std::unique_ptr<QBData> TAssignUsersForm::Request(std::string_view reverseType,
                                                  std::string_view contentType) const {
  // Callers pass both request types and the owner picks one. LoadUsers, for instance, sends
  // GET_AUTH_USER_LIST with the rule's URL for a reverse proxy and GET_CPROXY_AUTH_USER_LIST
  // without one for a content proxy.
  std::unique_ptr<QBData> request =
      ListenerRequest(FOwner.ListenerName, FOwner.ContentProxy ? contentType : reverseType);
  if (!FOwner.ContentProxy) request->SetValue(qbw::URL, FOwner.URL);
  return request;
}

std::string TAssignUsersForm::SelectedName() const {
  const QListWidgetItem* item = AssignedUsersListBox->currentItem();
  // A list can keep a current item that is no longer selected; that counts as no choice and gives
  // an empty name, which the callers answer with a warning.
  return item != nullptr && item->isSelected() ? S(item->text()) : std::string();
}

void TAssignUsersForm::LoadUsers() {
  std::unique_ptr<QBData> reply;
  if (!SendPageRequest(*Request(qbw::GET_AUTH_USER_LIST, qbw::GET_CPROXY_AUTH_USER_LIST), reply)) {
    return;
  }
  // Cleared after the reply has arrived, so a failed reload keeps the names already shown.
  AssignedUsersListBox->clear();
  for (const std::string& name : platform::ParseCommaText(reply->GetValue(qbw::authUsernameList))) {
    AssignedUsersListBox->addItem(Q(name));
  }
}

void TAssignUsersForm::AddAssignedUserBitBtnClick() {
  const std::string name = ShowNameForm("Enter new user name", "", false, kUserNameFilter);
  // Leaving either prompt empty ends the action before anything is sent.
  if (name.empty()) return;
  const std::string password = AskPassword(name);
  if (password.empty()) return;
  std::unique_ptr<QBData> request = Request(qbw::ADD_AUTH_USER, qbw::ADD_CPROXY_AUTH_USER);
  request->SetValue(qbw::authUsername, name);
  request->SetValue(qbw::authUserPassword, password);
  std::unique_ptr<QBData> reply;
  // The request must go through and its result must also be true before the name is shown, so a
  // refused user does not appear in the list.
  if (SendChange(*request, reply) && IsTrueText(reply->GetValue(qbw::result))) {
    AssignedUsersListBox->addItem(Q(name));
  }
}

void TAssignUsersForm::RemoveAssignedUserBitBtnClick() {
  const std::string name = SelectedName();
  if (name.empty()) {
    ShowWarningMessage("Please first select a user!");
    return;
  }
  std::unique_ptr<QBData> request = Request(qbw::REMOVE_AUTH_USER, qbw::REMOVE_CPROXY_AUTH_USER);
  request->SetValue(qbw::authUsername, name);
  std::unique_ptr<QBData> reply;
  if (SendChange(*request, reply) && IsTrueText(reply->GetValue(qbw::result))) {
    // takeItem detaches the item without freeing it, so it is deleted here.
    delete AssignedUsersListBox->takeItem(AssignedUsersListBox->currentRow());
  }
}

void TAssignUsersForm::SetAssignedUserPasswordBitBtnClick() {
  const std::string name = SelectedName();
  if (name.empty()) {
    ShowWarningMessage("Please first select a user!");
    return;
  }
  const std::string password = AskPassword(name);
  if (password.empty()) return;
  std::unique_ptr<QBData> request = Request(qbw::SET_AUTH_USER_PASSWORD, qbw::SET_CPROXY_AUTH_USER_PASSWORD);
  request->SetValue(qbw::authUsername, name);
  request->SetValue(qbw::authUserPassword, password);
  std::unique_ptr<QBData> reply;
  // A false result in a reply that arrived gets this warning. A failed request skips it, and a
  // successful change shows nothing, since the list holds names and not passwords.
  if (SendPageRequest(*request, reply) && !IsTrueText(reply->GetValue(qbw::result))) {
    ShowWarningMessage("There was an unexpected problem with your password change!");
  }
}

void TAssignUsersForm::ImportExportUsersBitBtnClick() {
  {
    // The inner block destroys the bulk dialog before the list is loaded again. The reload happens
    // however the dialog was closed, as its result is not looked at.
    TImportExportUsersForm bulk(MainFormInstance, FOwner);
    bulk.exec();
  }
  LoadUsers();
}

// ---- Bulk dialog ---------------------------------------------------------------------------

TImportExportUsersForm::TImportExportUsersForm(QWidget* owner, UserListOwner owner_)
    : QDialog(owner, Qt::Tool), FOwner(std::move(owner_)) {
  // As in the user dialog, owner_ has been moved from by now and FOwner holds the values.
  const bool content = FOwner.ContentProxy;
  setObjectName(content ? "ImportExportCProxyUsersForm" : "ImportExportUsersForm");
  setWindowTitle("Import/Export Users");
  auto* top = new QLabel(
      content ? "This screen enables you to enter users' names and passwords in a bulk way.\n"
                "Make sure you enter one username and password per line, separated with a space."
              : "This screen enables you to enter users' names and passwords in a bulk way,\n"
                "for the selected URL rule.\n"
                "Make sure you enter one username and password per line, separated with a space.");
  top->setAlignment(Qt::AlignCenter);
  Memo = new QPlainTextEdit;
  Memo->setObjectName("Memo");
  QPushButton* load = NamedButton("LoadFromFileBitBtn", "Load from File", "Load users/passwords from a local file");
  QPushButton* save = NamedButton("SaveToFileBitBtn", "Save to File", "Save users/passwords to a local file");
  QPushButton* apply = NamedButton("ApplySaveUsersBitBtn", content ? "&Apply && Save" : "Apply && Save",
                                   "Apply the users");
  QPushButton* cancel = NamedButton("CancelBitBtn", content ? "&Cancel" : "Cancel");
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {load, save, apply, cancel}) buttons->addWidget(b);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(top);
  layout->addWidget(Memo, 1);
  layout->addLayout(buttons);
  connect(load, &QPushButton::clicked, this, &TImportExportUsersForm::LoadFromFileBitBtnClick);
  connect(save, &QPushButton::clicked, this, &TImportExportUsersForm::SaveToFileBitBtnClick);
  connect(apply, &QPushButton::clicked, this, &TImportExportUsersForm::ApplySaveUsersBitBtnClick);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TImportExportUsersForm::showEvent(QShowEvent* event) {
  // The base class handles the event first; then FormShow fills the memo, so the constructor
  // itself sends no request.
  QDialog::showEvent(event);
  FormShow();
}

void TImportExportUsersForm::FormShow() {
  std::unique_ptr<QBData> request =
      ListenerRequest(FOwner.ListenerName, FOwner.ContentProxy ? qbw::EXPORT_CPROXY_USER_DATA : qbw::EXPORT_USER_DATA);
  if (!FOwner.ContentProxy) request->SetValue(qbw::URL, FOwner.URL);
  std::unique_ptr<QBData> reply;
  // Without a reply the memo keeps its text and does not take the focus.
  if (!SendPageRequest(*request, reply)) return;
  SetMemoLines(Memo, platform::ParseCommaText(reply->GetValue(qbw::userDataList)));
  Memo->setFocus();
}

void TImportExportUsersForm::LoadFromFileBitBtnClick() {
  const std::string path = RunFileDialog(this, false, {});
  std::vector<std::string> lines;
  // A cancelled dialog or an unreadable file leaves the memo alone. Loaded lines replace its whole
  // text but reach the engine only through "Apply && Save".
  if (!path.empty() && ReadUserFile(path, lines)) SetMemoLines(Memo, lines);
}

void TImportExportUsersForm::SaveToFileBitBtnClick() {
  const std::string path = RunFileDialog(
      this, true, FOwner.ContentProxy ? "ExportedZVRPUsers.txt" : "ExportedZVContentProxyUsers.txt");
  // What is written is the memo's present text, including edits not yet applied. A cancelled
  // dialog gives an empty path and no warning.
  if (!path.empty() && !WriteUserFile(path, MemoLines(Memo))) {
    ShowWarningMessage("Could not write " + path);
  }
}

void TImportExportUsersForm::ApplySaveUsersBitBtnClick() {
  std::unique_ptr<QBData> request =
      ListenerRequest(FOwner.ListenerName, FOwner.ContentProxy ? qbw::IMPORT_CPROXY_USER_DATA : qbw::IMPORT_USER_DATA);
  if (!FOwner.ContentProxy) request->SetValue(qbw::URL, FOwner.URL);
  // Every memo line becomes one entry of the comma text, the same form FormShow splits into lines
  // when it loads the users.
  request->SetValue(qbw::userDataList, platform::CommaTextOf(MemoLines(Memo)));
  std::unique_ptr<QBData> reply;
  // The dialog closes only when the engine confirms the import. After a failed request or a
  // refusal it stays open with the text intact, so the user can correct it and apply again.
  if (!SendPageRequest(*request, reply)) return;
  if (IsTrueText(reply->GetValue(qbw::result))) {
    ShowInformationMessage("Users/passwords successfully imported!");
    accept();
    return;
  }
  ShowWarningMessage(RefusalText(*reply));
}

}  // namespace zv
