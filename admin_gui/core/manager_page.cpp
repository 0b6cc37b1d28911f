/*
 * Builds the console's administration page and turns its buttons into requests to the engine. An
 * action packs the edits into a QBData, sends it through the shared AdminClientInstance and reads
 * the reply's result before touching tabs or session data. Changing the administration address
 * goes further: the client is pointed at the new address, waits, probes it, and on failure goes
 * back to a saved copy of the login. Requests and waits run nested event loops, so the page can be
 * destroyed during them. The certificate edits are loaded from the engine when their sheet is
 * shown, the password edits from the client's own login record.
 */
#include "admin_gui/core/manager_page.h"

#include <QApplication>
#include <QEventLoop>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/client/qt_text.h"
#include "admin_gui/core/certificate_form.h"
#include "admin_gui/core/console_window.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/remote_browser.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

// Milliseconds between the engine's acceptance of a new address and the first probe of it. Not a
// constant, so it can be set to another value at run time.
int TManagerPage::AdminMoveWaitMs = 2000;

namespace {

// The engine's answer to a request whose password it does not accept.
constexpr std::string_view kWrongPasswordText = "Authentication Error: wrong password!";
// Enough digits for 65535, the highest TCP port.
constexpr int kMaxPortLength = 5;

std::string S(const QLineEdit* edit) { return edit->text().toUtf8().toStdString(); }

// Success means that the result value reads True, compared without regard to letter case; any
// other text there counts as a refusal.
bool IsTrue(const QBData& reply) { return platform::SameText(reply.GetValue(qbw::result), qbw::True); }

// The object name lets findChild reach the edit. addRow also makes the label the edit's buddy and
// places both in the form.
QLineEdit* LabeledEdit(QWidget* parent, QFormLayout* form, const char* name, const char* label,
                       const char* hint = "") {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setToolTip(hint);
  form->addRow(label, edit);
  return edit;
}

// The parent may be nullptr, as for the browse buttons; WithBrowse then adopts the button, so such
// a button has to be passed on to it.
QPushButton* Button(QWidget* parent, const char* name, const char* caption, const char* hint = "") {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  button->setToolTip(hint);
  return button;
}

// An edit with its "..." browse button on one row.
QWidget* WithBrowse(QLineEdit* edit, QPushButton* button) {
  // Created without a parent: the form's addRow, called with the returned widget, takes it over,
  // and the edit and button go with it.
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  // Without this the default margins would indent the edit against the plain edits in the rows
  // above and below.
  layout->setContentsMargins(0, 0, 0, 0);
  edit->setParent(row);
  layout->addWidget(edit, 1);
  button->setParent(row);
  button->setFixedWidth(32);
  layout->addWidget(button);
  return row;
}

}  // namespace

TManagerPage::TManagerPage(ConsoleWindow* mainForm, QWidget* sheet)
    : QWidget(sheet), FMainForm(mainForm) {
  setObjectName("ManagerPage");
  PlaceOnSheet(this, sheet);
  AdminSettingsPageControl = new QTabWidget(this);
  AdminSettingsPageControl->setObjectName("AdminSettingsPageControl");
  (new QVBoxLayout(this))->addWidget(AdminSettingsPageControl);

  // The sheet starts without a parent; addTab hands it to the tab control, which then owns it and
  // all that is laid out on it.
  TabSheetSuperAdminSettings = new QWidget;
  TabSheetSuperAdminSettings->setObjectName("TabSheetSuperAdminSettings");
  AdminSettingsPageControl->addTab(TabSheetSuperAdminSettings, "Admin Server Settings");
  auto* adminLayout = new QVBoxLayout(TabSheetSuperAdminSettings);
  // Captures by reference, so it may be called only while the constructor runs.
  const auto addRow = [&](QPushButton* button, const char* line1, const char* line2) {
    auto* row = new QHBoxLayout;
    row->addWidget(button);
    row->addWidget(new QLabel(QString(line1) + "\n" + line2, TabSheetSuperAdminSettings), 1);
    adminLayout->addLayout(row);
  };
  QPushButton* addReverse =
      Button(TabSheetSuperAdminSettings, "ButtonAddNewHTTPServer", "Add Reverse Proxy Listener",
             "Adds new reverse web proxy server listening on a separate TCP port");
  addRow(addReverse, "Add a new reverse proxy on a TCP IP/port.",
         "Traffic on that port will be routed/redirected.");
  QPushButton* addContent = Button(
      TabSheetSuperAdminSettings, "ButtonAddContentProxyListenerBitBtn", "Add Content Proxy Listener",
      "Adds new content/forward web proxy server listening on a separate TCP port");
  addRow(addContent, "Add a new content/forward proxy on a TCP ",
         "IP/port. Traffic on that port will be routed.");

  auto* group = new QGroupBox("Admin Server Settings", TabSheetSuperAdminSettings);
  auto* form = new QFormLayout(group);
  AdminServerIPLabeledEdit = LabeledEdit(group, form, "AdminServerIPLabeledEdit", "Listening IP",
                                         "IP of the adapter that listens for the admin (controller) server");
  AdminServerPortLabeledEdit = LabeledEdit(group, form, "AdminServerPortLabeledEdit", "Port",
                                           "HTTP port of the adapter that listens for the admin (controller) server");
  AdminServerSecurePortLabeledEdit =
      LabeledEdit(group, form, "AdminServerSecurePortLabeledEdit", "SSL Port",
                  "HTTPS port of the adapter that listens for the admin (controller) server");
  AdminServerSecurePortLabeledEdit->setAlignment(Qt::AlignRight);
  // Made by hand and not through LabeledEdit, because the form's row has to hold the pair of edit
  // and browse button instead of the edit alone.
  CertFileLabeledEdit = new QLineEdit;
  CertFileLabeledEdit->setObjectName("CertFileLabeledEdit");
  QPushButton* certBrowse = Button(nullptr, "CertFileBrowseBitBtn", "...");
  form->addRow("Certificate File", WithBrowse(CertFileLabeledEdit, certBrowse));
  PrivateKeyLabeledEdit = new QLineEdit;
  PrivateKeyLabeledEdit->setObjectName("PrivateKeyLabeledEdit");
  QPushButton* keyBrowse = Button(nullptr, "PrivateKeyBrowseBitBtn", "...");
  form->addRow("Private Key File", WithBrowse(PrivateKeyLabeledEdit, keyBrowse));
  AcceptedHostsLabeledEdit = LabeledEdit(group, form, "AcceptedHostsLabeledEdit", "Accepted Hosts");
  form->addRow(new QLabel(
      "Note: Certificate files must be in Apache .pem format. There must be an assigned certificate\n"
      "to have SSL working. Separate accepted hosts with semicolon.  Admin client does not verify \n"
      "server certificate against a trusted CA certificate list so a self-signed certificate is sufficient.",
      group));
  QPushButton* generate = Button(group, "GenerateCertificateBitBtn", "Self Sign Certificate");
  // The doubled ampersand shows as one; a single one would mark a keyboard shortcut.
  QPushButton* submit = Button(group, "AdminServerSubmitBitBtn", "Apply && Save",
                               "Apply the admin server IP/port changes");
  auto* groupButtons = new QHBoxLayout;
  groupButtons->addWidget(generate);
  groupButtons->addStretch();
  groupButtons->addWidget(submit);
  form->addRow(groupButtons);
  adminLayout->addWidget(group);
  adminLayout->addStretch();

  TabSheetCurrentUser = new QWidget;
  TabSheetCurrentUser->setObjectName("TabSheetCurrentUser");
  AdminSettingsPageControl->addTab(TabSheetCurrentUser, "Admin User Settings");
  auto* userForm = new QFormLayout(TabSheetCurrentUser);
  CurrentUserSettingsLabeledEdit =
      LabeledEdit(TabSheetCurrentUser, userForm, "CurrentUserSettingsLabeledEdit", "Password");
  CurrentUserSettingsLabeledEdit->setEchoMode(QLineEdit::Password);
  CurrentUserSettingsLabeledEdit2 = LabeledEdit(TabSheetCurrentUser, userForm,
                                                "CurrentUserSettingsLabeledEdit2", "Confirm Password");
  CurrentUserSettingsLabeledEdit2->setEchoMode(QLineEdit::Password);
  QPushButton* applyUser = Button(TabSheetCurrentUser, "ApplyCurrentUserSettingsBitBtn", "Save && Apply");
  userForm->addRow(applyUser);

  // These edits send their key presses through eventFilter, which drops characters that don't
  // belong in an address or a port.
  for (QLineEdit* edit : {AdminServerIPLabeledEdit, AdminServerPortLabeledEdit,
                          AdminServerSecurePortLabeledEdit}) {
    edit->installEventFilter(this);
  }
  FitEditToText(AdminServerIPLabeledEdit, kLongestAddressText);
  FitEditToDigits(AdminServerPortLabeledEdit, kMaxPortLength);
  FitEditToDigits(AdminServerSecurePortLabeledEdit, kMaxPortLength);
  // Here the same filter is used for Show events: the sheets are plain QWidgets, with no showEvent
  // of their own to override.
  TabSheetSuperAdminSettings->installEventFilter(this);
  TabSheetCurrentUser->installEventFilter(this);
  connect(addReverse, &QPushButton::clicked, this, &TManagerPage::ButtonAddNewHTTPServerClick);
  connect(addContent, &QPushButton::clicked, this, &TManagerPage::ButtonAddContentProxyListenerBitBtnClick);
  connect(submit, &QPushButton::clicked, this, &TManagerPage::AdminServerSubmitBitBtnClick);
  connect(generate, &QPushButton::clicked, this, &TManagerPage::GenerateCertificateBitBtnClick);
  connect(certBrowse, &QPushButton::clicked, this, &TManagerPage::CertFileBrowseBitBtnClick);
  connect(keyBrowse, &QPushButton::clicked, this, &TManagerPage::PrivateKeyBrowseBitBtnClick);
  connect(applyUser, &QPushButton::clicked, this, &TManagerPage::ApplyCurrentUserSettingsBitBtnClick);
  // Connected last on purpose: the first addTab makes its sheet current and emits currentChanged,
  // and the handler would then use password edits that don't exist yet. The signal comes for a
  // switch in either direction, so leaving the user sheet also resets its edits.
  connect(AdminSettingsPageControl, &QTabWidget::currentChanged, this,
          [this] { TabSheetCurrentUserShow(); });
}

// Fills the edits only; the client's connection stays as it is until the submit button is clicked.
void TManagerPage::SetAdminAddress(const std::string& ip, const std::string& port,
                                   const std::string& sslPort) {
  AdminServerIPLabeledEdit->setText(Q(ip));
  AdminServerPortLabeledEdit->setText(Q(port));
  AdminServerSecurePortLabeledEdit->setText(Q(sslPort));
}

// Returning true swallows the event, false lets the watched widget handle it. Show events are
// observed and passed on, key presses are tested, and other event types go to the base class.
bool TManagerPage::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show) {
    // Loaded once the page is on screen, never inside the show itself.
    if (watched == TabSheetSuperAdminSettings) {
      // Queued because the load sends a request, whose nested event loop would otherwise run in
      // the middle of the show. If the page is destroyed first, Qt drops the call.
      QMetaObject::invokeMethod(this, &TManagerPage::TabSheetSuperAdminSettingsShow,
                                Qt::QueuedConnection);
    } else if (watched == TabSheetCurrentUser) {
      // Can run directly, as it copies local login data and sends nothing.
      TabSheetCurrentUserShow();
    }
    return false;
  }
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  auto* edit = qobject_cast<QLineEdit*>(watched);
  if (edit == AdminServerIPLabeledEdit) {
    // Keys that produce no text, such as the arrows, must pass or the cursor could not be moved.
    if (key->key() == Qt::Key_Backspace || key->text().isEmpty()) return false;
    const QChar c = key->text().at(0);
    // QChar::isDigit also accepts digits of other scripts, hence the ASCII bound. "7" and "."
    // pass; "a" and an Arabic-Indic digit are swallowed.
    return !(c.isDigit() && c.unicode() < 128) && c != '.';
  }
  if (edit == AdminServerPortLabeledEdit || edit == AdminServerSecurePortLabeledEdit) {
    // Negated because the helper tells whether the key may pass, while the filter's true means
    // that it is dropped.
    return !FilterNumericKey(edit, key, kMaxPortLength);
  }
  return false;
}

// ---- Listeners ---------------------------------------------------------------------------------

void TManagerPage::ButtonAddNewHTTPServerClick() { AddListener(true); }

void TManagerPage::ButtonAddContentProxyListenerBitBtnClick() { AddListener(false); }

// Shared by both add buttons; the flag picks the prompt, the request type and the kind of tab. The
// tab is added only after the engine has confirmed the listener, so a refused name leaves the
// window unchanged.
void TManagerPage::AddListener(bool reverse) {
  NameFilter filter;
  filter.Restrict = true;
  const std::string name = ShowNameForm(
      reverse ? "Enter Reverse Proxy Server Name" : "Enter Content Proxy Server Name", "", false,
      filter);
  // An empty name ends the action before anything is sent.
  if (name.empty() || AdminClientInstance == nullptr) return;
  QBData request(reverse ? qbw::ADD_NEW_RPROXY_SERVER : qbw::ADD_NEW_CPROXY_SERVER, true);
  request.SetValue(qbw::serverName, name);
  std::unique_ptr<QBData> reply;
  if (!AdminClientInstance->SendRequest(request, reply)) return;
  if (!IsTrue(*reply)) {
    // The engine refuses a name a listener of the same kind has (in any letter case).
    ShowWarningMessage("The engine did not add the listener " + name +
                       ". A listener of that name may exist already.");
    return;
  }
  if (reverse) {
    FMainForm->AddReverseProxyTab(name);
  } else {
    FMainForm->AddContentProxyTab(name);
  }
  // Relies on the new tab being appended at the end. With five fixed tabs and two listeners, a
  // third listener makes TabCount() 8 and index 7 is shown.
  FMainForm->ShowTab(FMainForm->TabCount() - 1);
}

// ---- Administration address --------------------------------------------------------------------

bool TManagerPage::Reachable(bool anyEngineReply) {
  std::unique_ptr<QBData> reply;
  // The return value is ignored because the record itself decides. This depends on SendRequest
  // leaving a record in reply when it fails as well.
  AdminClientInstance->SendRequest(QBData(qbw::CHECK_CONNECTION, true), reply);
  if (platform::SameText(reply->type()->name, qbw::CHECK_CONNECTION)) return IsTrue(*reply);
  // The console's own error records never carry the engine's text alone.
  return anyEngineReply && platform::SameText(reply->type()->name, qbw::ERROR) &&
         reply->GetValue(qbw::errorMessage) == kWrongPasswordText;
}

// Asks the engine to move its administration listeners, then follows it there. Order matters: save
// the old login, point the client at the new address, wait, probe HTTP, and probe HTTPS if the
// session uses it. A refusal or a failed probe ends in RollBack with the saved login.
void TManagerPage::AdminServerSubmitBitBtnClick() {
  AdminClient* client = AdminClientInstance;
  if (client == nullptr || client->Login() == nullptr) return;
  QBData request(qbw::CHANGE_ADMIN_SETTINGS, true);
  request.SetValue(qbw::ip, S(AdminServerIPLabeledEdit));
  request.SetValue(qbw::listeningPort, S(AdminServerPortLabeledEdit));
  request.SetValue(qbw::secureServerPort, S(AdminServerSecurePortLabeledEdit));
  request.SetValue(qbw::certFile, S(CertFileLabeledEdit));
  request.SetValue(qbw::privateKey, S(PrivateKeyLabeledEdit));
  request.SetValue(qbw::acceptedHosts, S(AcceptedHostsLabeledEdit));
  std::unique_ptr<QBData> reply;
  // The session may end while a request or the wait runs (the window and this page go).
  const QPointer<TManagerPage> alive(this);
  if (!client->SendRequest(request, reply) || alive == nullptr) return;
  // A copy by value, taken before the first SetConnection, which replaces the client's login data.
  // It is what RollBack restores and where the unchanged user, password and SSL choice come from.
  const LoginData kept = *client->Login();
  if (!IsTrue(*reply)) {
    FMainForm->ShowWarning("Unable to change admin server settings!");
    RollBack(kept);
    return;
  }
  // Held in locals because the client may still have to be set to this address after the page and
  // its edits are gone.
  const std::string ip = S(AdminServerIPLabeledEdit);
  const std::string port = S(AdminServerPortLabeledEdit);
  const std::string sslPort = S(AdminServerSecurePortLabeledEdit);
  client->SetConnection(ip, port, sslPort, kept.useSSL, kept.userName, kept.password);

  // The engine moves its listeners once its reply has gone.
  QApplication::setOverrideCursor(Qt::BusyCursor);
  {
    // The hold lives exactly as long as this block, so it is released before the probes start. The
    // event loop keeps the window painting, which a plain sleep would not.
    NestedWaitHold hold;
    QEventLoop wait;
    QTimer::singleShot(AdminMoveWaitMs, &wait, &QEventLoop::quit);
    wait.exec();
  }
  // Comes before the test of alive, so that the busy cursor is taken off even if the page went
  // during the wait.
  QApplication::restoreOverrideCursor();
  if (alive == nullptr) return;

  // A session over HTTPS never sends its password over plain HTTP: the HTTP port is checked
  // without it, and any answer of the engine counts.
  client->SetConnection(ip, port, sslPort, false, kept.userName, kept.useSSL ? "" : kept.password);
  const bool httpReachable = Reachable(kept.useSSL);
  if (alive == nullptr) {
    // The session ended during the check: the password it was sent without stays the session's.
    client->SetConnection(ip, port, sslPort, kept.useSSL, kept.userName, kept.password);
    return;
  }
  if (!httpReachable) {
    FMainForm->ShowWarning("Unable to connect to the new HTTP port! Rolling back to the old settings...");
    RollBack(kept);
    return;
  }
  if (kept.useSSL) {
    // Back on SSL the real password goes along again, so this probe is strict: a wrong-password
    // answer counts as failure here.
    client->SetConnection(ip, port, sslPort, true, kept.userName, kept.password);
    const bool httpsReachable = Reachable(false);
    if (alive == nullptr) return;
    if (!httpsReachable) {
      FMainForm->ShowWarning(
          "Unable to connect to the new HTTPS port! Rolling back to the old settings...\r\n"
          "This might have been caused by bad or mission certificate.");
      RollBack(kept);
      return;
    }
  }
  client->SetConnection(ip, port, sslPort, kept.useSSL, kept.userName, kept.password);
}

// Puts the old address back into the edits and the client, then starts the session afresh. kept
// must be a copy and not a reference to the client's own login, which SetConnection overwrites.
// The connection is set before InitializeSession so that its request goes to the old address.
void TManagerPage::RollBack(const LoginData& kept) {
  AdminServerIPLabeledEdit->setText(Q(FMainForm->LoginHost()));
  AdminServerPortLabeledEdit->setText(Q(kept.port));
  AdminServerSecurePortLabeledEdit->setText(Q(kept.sslPort));
  AdminClientInstance->SetConnection(kept.ip, kept.port, kept.sslPort, kept.useSSL, kept.userName,
                                     kept.password);
  // False means that the window has been closed, so no tab may be shown after it.
  if (!FMainForm->InitializeSession()) return;
  ShowManagerTab();
}

void TManagerPage::ShowManagerTab() {
  // The fixed tabs come before the listener tabs, so index 0 holds however many listeners there
  // are.
  FMainForm->ShowTab(0);
}

// ---- Certificate -------------------------------------------------------------------------------

void TManagerPage::TabSheetSuperAdminSettingsShow() {
  AdminClient* client = AdminClientInstance;
  // Only the window of the login window's session talks to an engine.
  if (client == nullptr || client->errorShown || CurrentConsoleWindow() != FMainForm) return;
  std::unique_ptr<QBData> reply;
  if (!client->SendRequest(QBData(qbw::GET_ADMIN_ENCRYPTION_SETTINGS, true), reply)) return;
  CertFileLabeledEdit->setText(Q(reply->GetValue(qbw::certFile)));
  PrivateKeyLabeledEdit->setText(Q(reply->GetValue(qbw::privateKey)));
  AcceptedHostsLabeledEdit->setText(Q(reply->GetValue(qbw::acceptedHosts)));
}

void TManagerPage::GenerateCertificateBitBtnClick() {
  {
    TCertificateForm form(FMainForm->Window(), false, "", "");
    form.exec();
  }
  // Runs however the dialog was closed, since the result of exec is not looked at. The block above
  // destroys the dialog before this request is sent.
  TabSheetSuperAdminSettingsShow();
}

void TManagerPage::CertFileBrowseBitBtnClick() {
  BrowseRemotePathInto(FMainForm->Window(), CertFileLabeledEdit, true, false);
}

void TManagerPage::PrivateKeyBrowseBitBtnClick() {
  BrowseRemotePathInto(FMainForm->Window(), PrivateKeyLabeledEdit, true, false);
}

// ---- Password ----------------------------------------------------------------------------------

void TManagerPage::TabSheetCurrentUserShow() {
  const LoginData* login = AdminClientInstance != nullptr ? AdminClientInstance->Login() : nullptr;
  const QString password = login != nullptr ? Q(login->password) : QString();
  CurrentUserSettingsLabeledEdit->setText(password);
  CurrentUserSettingsLabeledEdit2->setText(password);
}

void TManagerPage::ApplyCurrentUserSettingsBitBtnClick() {
  AdminClient* client = AdminClientInstance;
  if (client == nullptr || client->Login() == nullptr) return;
  if (CurrentUserSettingsLabeledEdit->text() != CurrentUserSettingsLabeledEdit2->text()) {
    FMainForm->ShowWarning("Passwords do not match!");
    return;
  }
  // Read once, before the request: a tab switch during its nested event loop can refill the edits,
  // and the password stored below must be the one that was sent.
  const std::string password = S(CurrentUserSettingsLabeledEdit);
  QBData request(qbw::CHANGE_ADMIN_PASSWORD, true);
  request.SetValue(qbw::adminPassword, password);
  std::unique_ptr<QBData> reply;
  if (!client->SendRequest(request, reply)) return;
  // Only a password the engine took becomes the session's (it refuses an empty one).
  if (!IsTrue(*reply)) {
    FMainForm->ShowWarning("Unable to change the admin password!");
    return;
  }
  // Copied so that the arguments don't refer to the record SetConnection replaces. Only the
  // password differs; the change request itself still went out under the old one.
  const LoginData login = *client->Login();
  client->SetConnection(login.ip, login.port, login.sslPort, login.useSSL, login.userName, password);
}

}  // namespace zv
