/*
 * Three modal-style dialogs that edit which web servers a proxy works with. Two of them hold
 * references to records owned by their caller: the constructor fills the fields from the record,
 * and the OK handler parses the typed URL and writes the fields back before it accepts. The third
 * asks the engine for the known servers while it is being constructed, ticks the assigned names,
 * and on OK gathers the ticked ones into a result list. Small helpers shared by the first two turn
 * a record into URL text, pick the ping URL and place the caret.
 */
#include "admin_gui/proxy_pages/server_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/proxy_pages/frame_page.h"
#include "platform/vcl/string_list.h"
#include "protocol/protocol_words.h"

namespace zv {

// A hook to be assigned from outside this code. While it is empty, the "..." buttons beside the
// file fields do nothing.
std::function<std::string(QWidget*, const std::string&)> BrowseEngineFile;
// Each pointer refers to the dialog of its kind that was constructed last, and is null once that
// dialog is destroyed. The dialogs set and clear them themselves; they don't own anything.
TServerIPEditForm* ServerIPEditForm = nullptr;
TServerRedirectURLForm* ServerRedirectURLForm = nullptr;

namespace {

// The edit is created without a parent; it gets one, and with it an owner, when its layout is
// placed in a dialog or group box. The object name makes the widget findable through Qt's
// findChild.
QLineEdit* NamedEdit(const char* name, const std::string& text = "") {
  auto* edit = new QLineEdit(Q(text));
  edit->setObjectName(name);
  return edit;
}

QPushButton* NamedButton(const char* name, const char* caption) {
  auto* button = new QPushButton(caption);
  button->setObjectName(name);
  return button;
}

// "scheme://host/path" without the scheme's default port, else with the port.
std::string ServerURL(const std::string& host, const std::string& port, const std::string& path,
                      bool ssl) {
  // A record without a host is a new server, so the field starts with the bare scheme for the user
  // to type after. CaretAfterBareScheme and ChosenPingURL test for exactly this text, so the three
  // must change together.
  if (host.empty()) return "http://";
  const std::string scheme = ssl ? "https://" : "http://";
  // With ssl on, port "443" is left out and "8443" is shown; with ssl off, "80" is left out, while
  // "443" is shown because it isn't the default there.
  if (port == (ssl ? "443" : "80")) return scheme + JoinURLPath(host, path);
  return scheme + host + ":" + JoinURLPath(port, path);
}

// The ping URL after OK: the field unless it is the bare "http://"; empty takes the URL.
std::string ChosenPingURL(const QString& ping, const QString& url) {
  const QString chosen = ping == "http://" || ping.isEmpty() ? url : ping;
  return S(chosen);
}

void CaretAfterBareScheme(QLineEdit* edit) {
  edit->setFocus();
  if (edit->text() == "http://") {
    edit->deselect();
    edit->setCursorPosition(7);
  }
}

// The caret goes to the end with nothing selected, so the user can extend the copied URL, for
// example with a path, without overwriting it.
void CopyInto(QLineEdit* from, QLineEdit* to) {
  to->setText(from->text());
  to->setFocus();
  to->deselect();
  to->setCursorPosition(static_cast<int>(to->text().size()));
}

}  // namespace

// Both records are kept by reference, so they must outlive the dialog. OkBitBtnClick writes to the
// same two objects that the fields are filled from here.
TServerIPEditForm::TServerIPEditForm(QWidget* owner, RouteServer& server, ConnectionOptions& options)
    : QDialog(owner), FServer(server), FOptions(options) {
  setObjectName("ServerIPEditForm");
  setWindowTitle("Server Information");
  // The port must be filled before ServerURL runs below: an empty port differs from the default
  // one and would put a bare colon after the host.
  if (FServer.Port.empty()) FServer.Port = FOptions.UseSsl ? "443" : "80";
  auto* layout = new QVBoxLayout(this);
  auto* top = new QFormLayout;
  URLEdit = NamedEdit("URLEdit", ServerURL(FServer.Host, FServer.Port, FServer.Path, FOptions.UseSsl));
  CapacityLabeledEdit = NamedEdit("CapacityLabeledEdit", std::to_string(FServer.Capacity));
  MaxConnectionsLabeledEdit = NamedEdit("MaxConnectionsLabeledEdit", std::to_string(FServer.MaxConnections));
  CapacityLabeledEdit->setAlignment(Qt::AlignRight);
  MaxConnectionsLabeledEdit->setAlignment(Qt::AlignRight);
  LimitToDigits(CapacityLabeledEdit, 3);
  LimitToDigits(MaxConnectionsLabeledEdit, 1 << 20);
  top->addRow("URL:", URLEdit);
  top->addRow("Capacity (0 -100):", CapacityLabeledEdit);
  top->addRow("Max. Connections:", MaxConnectionsLabeledEdit);
  layout->addLayout(top);

  auto* ssl = new QGroupBox("SSL Options");
  ssl->setObjectName("GroupBox1");
  auto* sslForm = new QFormLayout(ssl);
  // Builds one row of file field and browse button and returns the field for the caller to store
  // in its member. The click handler copies the field pointer, because the locals of this lambda
  // are gone by the time the button is clicked.
  const auto fileRow = [&](const char* edit, const char* button, const char* label,
                           const std::string& text, const char* hint) {
    QLineEdit* field = NamedEdit(edit, text);
    field->setToolTip(hint);
    QPushButton* browse = NamedButton(button, "...");
    connect(browse, &QPushButton::clicked, this, [this, field] {
      if (!BrowseEngineFile) return;
      const std::string chosen = BrowseEngineFile(this, S(field->text()));
      // A result of two characters or fewer counts as no choice, and the field keeps its text.
      if (chosen.size() > 2) field->setText(Q(chosen));
    });
    auto* row = new QHBoxLayout;
    row->addWidget(field);
    row->addWidget(browse);
    sslForm->addRow(label, row);
    return field;
  };
  CertFileEdit = fileRow("CertFileEdit", "BrowseCertFileBitBtn", "Client Certificate (optional)",
                         FOptions.CertFile, "Enter the certificate file name. PEM file format.");
  PrivateKeyFileEdit = fileRow(
      "PrivateKeyFileEdit", "BrowsePrivateKeyFileBitBtn", "Private Key (optional):",
      FOptions.PrivateKeyFile,
      "Enter the private file name. Could be the same as CertFile if this file contains both "
      "certificate and private key.  PEM file format.");
  VerifyPeerCheckBox = new QCheckBox("Verify Peer");
  VerifyPeerCheckBox->setObjectName("VerifyPeerCheckBox");
  VerifyPeerCheckBox->setChecked(FOptions.VerifyPeer);
  sslForm->addRow("", VerifyPeerCheckBox);
  CAFileEdit = fileRow("CAFileEdit", "BrowseCAFileBitBtn", "CA File:", FOptions.CAFile,
                       "Enter the CA certificate file name.  PEM file format.");
  layout->addWidget(ssl);

  // The check box is passed as a reference to the member pointer, so the member is set here. The
  // returned form already has the check box as its first row, and the caller adds the fields below
  // it.
  const auto chainGroup = [&](const char* group, QCheckBox*& box, const char* boxName,
                              const char* caption, bool on) {
    auto* frame = new QGroupBox;
    frame->setObjectName(group);
    box = new QCheckBox(caption);
    box->setObjectName(boxName);
    box->setChecked(on);
    auto* form = new QFormLayout(frame);
    form->addRow(box);
    layout->addWidget(frame);
    return form;
  };
  QFormLayout* socks = chainGroup("GroupBox3", SocksEnabledCheckBox, "SocksEnabledCheckBox",
                                  "Client Connection SOCKS", FOptions.SocksEnabled);
  SocksIPEdit = NamedEdit("SocksIPEdit", FOptions.SocksServer);
  SocksPortEdit = NamedEdit("SocksPortEdit", FOptions.SocksPort);
  LimitToDigits(SocksPortEdit, 5);
  SocksLevelComboBox = new QComboBox;
  SocksLevelComboBox->setObjectName("SocksLevelComboBox");
  // The stored SocksLevel is the index in this list, not the version: 0 is "5", 1 is "4A" and 2 is
  // "4". Reordering the items would change the meaning of stored settings.
  SocksLevelComboBox->addItems({"5", "4A", "4"});
  // An index outside 0 to 2 shows the first item, so a later OK stores 0.
  SocksLevelComboBox->setCurrentIndex(FOptions.SocksLevel >= 0 && FOptions.SocksLevel <= 2 ? FOptions.SocksLevel : 0);
  socks->addRow("IP:", SocksIPEdit);
  socks->addRow("Port:", SocksPortEdit);
  socks->addRow("Level:", SocksLevelComboBox);
  QFormLayout* proxy = chainGroup("GroupBox2", ProxyEnabledCheckBox, "ProxyEnabledCheckBox",
                                  "Client Connection Proxy", FOptions.ProxyEnabled);
  ProxyIPEdit = NamedEdit("ProxyIPEdit", FOptions.ProxyServer);
  ProxyPortEdit = NamedEdit("ProxyPortEdit", FOptions.ProxyPort);
  LimitToDigits(ProxyPortEdit, 5);
  proxy->addRow("IP:", ProxyIPEdit);
  proxy->addRow("Port:", ProxyPortEdit);

  auto* ping = new QHBoxLayout;
  // For a new server the bare scheme stands for "not chosen", and ChosenPingURL replaces it with
  // the server URL on OK.
  PingEdit = NamedEdit("PingEdit", FServer.Host.empty() ? "http://" : FServer.PingURL);
  QPushButton* copy = NamedButton("CopyBitBtn", "&Copy URL");
  ping->addWidget(new QLabel("Ping URL:"));
  ping->addWidget(PingEdit);
  ping->addWidget(copy);
  layout->addLayout(ping);
  auto* memo = new QLabel("Use the SSL tabsheet in Reverse Proxy for configuring the listening HTTPS port.");
  memo->setObjectName("Memo");
  memo->setAlignment(Qt::AlignCenter);
  layout->addWidget(memo);
  auto* buttons = new QHBoxLayout;
  QPushButton* help = NamedButton("HelpBitBtn", "&Help");
  OkBitBtn = NamedButton("OkBitBtn", "OK");
  OkBitBtn->setToolTip("Apply the settings");
  OkBitBtn->setDefault(true);
  CancelBitBtn = NamedButton("CancelBitBtn", "Cancel");
  buttons->addWidget(help);
  buttons->addStretch();
  buttons->addWidget(OkBitBtn);
  buttons->addWidget(CancelBitBtn);
  layout->addLayout(buttons);

  connect(SocksEnabledCheckBox, &QCheckBox::toggled, this, &TServerIPEditForm::SocksEnabledCheckBoxClick);
  connect(ProxyEnabledCheckBox, &QCheckBox::toggled, this, &TServerIPEditForm::ProxyEnabledCheckBoxClick);
  connect(copy, &QPushButton::clicked, this, &TServerIPEditForm::CopyBitBtnClick);
  connect(help, &QPushButton::clicked, this, &TServerIPEditForm::HelpBitBtnClick);
  connect(OkBitBtn, &QPushButton::clicked, this, &TServerIPEditForm::OkBitBtnClick);
  connect(CancelBitBtn, &QPushButton::clicked, this, &QDialog::reject);
  // The boxes got their initial state before the toggled signals were connected, so the handlers
  // are called once by hand. Without this the fields of an unticked group would start enabled.
  SocksEnabledCheckBoxClick();
  ProxyEnabledCheckBoxClick();
  ServerIPEditForm = this;
}

// The pointer is cleared only if it still refers to this dialog. If a second one was constructed
// meanwhile, its pointer must survive the end of the first.
TServerIPEditForm::~TServerIPEditForm() {
  if (ServerIPEditForm == this) ServerIPEditForm = nullptr;
}

// Runs on show rather than in the constructor, so that the caret is placed after the base class
// has handled the event.
void TServerIPEditForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  CaretAfterBareScheme(URLEdit);
}

// Reads the state from the box instead of taking it from the signal, which lets the constructor
// call it too. Disabled fields keep their text, and OK still saves it.
void TServerIPEditForm::SocksEnabledCheckBoxClick() {
  const bool on = SocksEnabledCheckBox->isChecked();
  // The list type is spelled out because the pointers have different widget types, from which no
  // common element type could be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{SocksIPEdit, SocksPortEdit, SocksLevelComboBox}) {
    w->setEnabled(on);
  }
}

void TServerIPEditForm::ProxyEnabledCheckBoxClick() {
  const bool on = ProxyEnabledCheckBox->isChecked();
  ProxyIPEdit->setEnabled(on);
  ProxyPortEdit->setEnabled(on);
}

void TServerIPEditForm::CopyBitBtnClick() { CopyInto(URLEdit, PingEdit); }

void TServerIPEditForm::HelpBitBtnClick() {
  ShowInformationMessage(
      "If you enable \"verify peer\", then CA (Certificate Authority) File is required. SOCKS "
      "and content proxy settings are completely optional--they are here for proxy chaining.");
}

// An empty URL shows a warning and returns before anything is written, so the dialog stays open
// with the records as they were. Otherwise all fields are copied, and accept comes last so that
// the caller finds the records complete.
void TServerIPEditForm::OkBitBtnClick() {
  if (URLEdit->text().isEmpty()) {
    ShowWarningMessage("You must enter a valid IP address!");
    return;
  }
  const SplitURL url = ParseURL(S(URLEdit->text()));
  const bool https = url.Scheme == "https";
  FServer.Host = url.Host;
  FServer.Port = url.Port.empty() ? (https ? "443" : "80") : url.Port;
  FServer.Path = url.Path;
  FServer.Capacity = ToIntDef(S(CapacityLabeledEdit->text()), 50);
  // A value over 100 falls back to the default instead of being cut to the limit: 100 stays 100,
  // but 250 becomes 50.
  if (FServer.Capacity > 100) FServer.Capacity = 50;
  FServer.MaxConnections = ToIntDef(S(MaxConnectionsLabeledEdit->text()), 256);
  // A fallback to the server URL uses the text as typed, not the host, port and path parsed from
  // it.
  FServer.PingURL = ChosenPingURL(PingEdit->text(), URLEdit->text());
  // The typed scheme is the dialog's only switch for TLS. It is stored in both records, and the
  // constructor reads the one in the options to rebuild the URL.
  FServer.Ssl = https;
  FOptions.UseSsl = https;
  FOptions.CertFile = S(CertFileEdit->text());
  FOptions.PrivateKeyFile = S(PrivateKeyFileEdit->text());
  FOptions.VerifyPeer = VerifyPeerCheckBox->isChecked();
  FOptions.CAFile = S(CAFileEdit->text());
  FOptions.SocksEnabled = SocksEnabledCheckBox->isChecked();
  FOptions.SocksServer = S(SocksIPEdit->text());
  FOptions.SocksPort = S(SocksPortEdit->text());
  FOptions.SocksLevel = SocksLevelComboBox->currentIndex();
  FOptions.ProxyEnabled = ProxyEnabledCheckBox->isChecked();
  // The dialog has no field for this, so each OK writes the same fixed value.
  FOptions.ProxyHttpVersion = "HTTP/1.1";
  FOptions.ProxyServer = S(ProxyIPEdit->text());
  FOptions.ProxyPort = S(ProxyPortEdit->text());
  accept();
}

// Here one record holds everything, including the TLS flag that the other dialog reads from its
// options. It is kept by reference and must outlive the dialog.
TServerRedirectURLForm::TServerRedirectURLForm(QWidget* owner, RedirServer& server)
    : QDialog(owner), FServer(server) {
  setObjectName("ServerRedirectURLForm");
  setWindowTitle("Redirect Server URL");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  URLLabeledEdit = NamedEdit("URLLabeledEdit", ServerURL(FServer.Host, FServer.Port, FServer.Path, FServer.Ssl));
  CapacityLabeledEdit = NamedEdit("CapacityLabeledEdit", std::to_string(FServer.Capacity));
  LimitToDigits(CapacityLabeledEdit, 3);
  form->addRow("URL", URLLabeledEdit);
  form->addRow("Capacity (0-100)", CapacityLabeledEdit);
  layout->addLayout(form);
  const auto radio = [](const char* name, const char* caption) {
    auto* button = new QRadioButton(caption);
    button->setObjectName(name);
    return button;
  };
  // Radio buttons exclude each other within one parent widget. The mode buttons and the code
  // buttons therefore need separate group boxes; in a shared one, choosing a code would clear the
  // mode.
  auto* mode = new QGroupBox;
  auto* modeLayout = new QVBoxLayout(mode);
  AbsoluteRedirectionRadioButton =
      radio("AbsoluteRedirectionRadioButton", "All the paths are redirected to this absolute URL");
  RelativeRedirectionRadioButton =
      radio("RelativeRedirectionRadioButton", "Paths are redirected relative to this URL");
  modeLayout->addWidget(AbsoluteRedirectionRadioButton);
  modeLayout->addWidget(RelativeRedirectionRadioButton);
  (FServer.PathRelative ? RelativeRedirectionRadioButton : AbsoluteRedirectionRadioButton)->setChecked(true);
  layout->addWidget(mode);
  auto* codes = new QGroupBox("Redirection Type");
  codes->setObjectName("GroupBox1");
  auto* codesLayout = new QHBoxLayout(codes);
  // "301" and "302" select their own buttons, and a record with any other code, an empty one
  // included, shows 307. One button is thus checked from the start, which OkBitBtnClick relies on.
  RadioButton301 = radio("RadioButton301", "301 Found");
  RadioButton302 = radio("RadioButton302", "302 Moved");
  RadioButton307 = radio("RadioButton307", "307 Temporary");
  for (QRadioButton* b : {RadioButton301, RadioButton302, RadioButton307}) codesLayout->addWidget(b);
  (FServer.Code == "301"   ? RadioButton301
   : FServer.Code == "302" ? RadioButton302
                           : RadioButton307)
      ->setChecked(true);
  layout->addWidget(codes);
  auto* ping = new QHBoxLayout;
  // A new server starts with an empty ping field, which ChosenPingURL treats like the bare scheme.
  PingURLLabeledEdit = NamedEdit("PingURLLabeledEdit", FServer.Host.empty() ? "" : FServer.PingURL);
  QPushButton* copy = NamedButton("CopyBitBtn", "&Copy URL");
  ping->addWidget(new QLabel("Ping URL"));
  ping->addWidget(PingURLLabeledEdit);
  ping->addWidget(copy);
  layout->addLayout(ping);
  auto* buttons = new QHBoxLayout;
  OkBitBtn = NamedButton("OkBitBtn", "&OK");
  OkBitBtn->setToolTip("Apply the settings");
  OkBitBtn->setDefault(true);
  CancelBitBtn = NamedButton("CancelBitBtn", "&Cancel");
  buttons->addStretch();
  buttons->addWidget(OkBitBtn);
  buttons->addWidget(CancelBitBtn);
  layout->addLayout(buttons);
  connect(copy, &QPushButton::clicked, this, &TServerRedirectURLForm::CopyBitBtnClick);
  connect(OkBitBtn, &QPushButton::clicked, this, &TServerRedirectURLForm::OkBitBtnClick);
  connect(CancelBitBtn, &QPushButton::clicked, this, &QDialog::reject);
  ServerRedirectURLForm = this;
}

TServerRedirectURLForm::~TServerRedirectURLForm() {
  if (ServerRedirectURLForm == this) ServerRedirectURLForm = nullptr;
}

void TServerRedirectURLForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  CaretAfterBareScheme(URLLabeledEdit);
}

void TServerRedirectURLForm::CopyBitBtnClick() { CopyInto(URLLabeledEdit, PingURLLabeledEdit); }

// Works like the OK handler of the server dialog: an empty URL leaves the record untouched and the
// dialog open, and accept follows the last write.
void TServerRedirectURLForm::OkBitBtnClick() {
  if (URLLabeledEdit->text().isEmpty()) {
    ShowWarningMessage("You must enter a valid URL!");
    return;
  }
  const SplitURL url = ParseURL(S(URLLabeledEdit->text()));
  FServer.Host = url.Host;
  FServer.Port = url.Port.empty() ? (url.Scheme == "https" ? "443" : "80") : url.Port;
  FServer.Path = url.Path;
  FServer.Ssl = url.Scheme == "https";
  FServer.PathRelative = RelativeRedirectionRadioButton->isChecked();
  // With neither 301 nor 302 checked, the third button must be the one chosen, so "307" needs no
  // test of its own.
  FServer.Code = RadioButton301->isChecked() ? "301" : RadioButton302->isChecked() ? "302" : "307";
  FServer.Capacity = ToIntDef(S(CapacityLabeledEdit->text()), 50);
  FServer.PingURL = ChosenPingURL(PingURLLabeledEdit->text(), URLLabeledEdit->text());
  accept();
}

// The lists are fetched inside the constructor, so the dialog is already filled, or known to have
// failed, when it is first shown. The assigned names only decide which rows start ticked.
TServerIPAddForm::TServerIPAddForm(QWidget* owner, const std::string& ruleName,
                                   const std::vector<std::string>& assigned,
                                   const std::string& listenerName)
    : QDialog(owner) {
  setObjectName("ServerIPAddForm");
  setWindowTitle(Q("Select Web Servers to be Assigned to URL Rule " + ruleName));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Hint: Server IPs should be added from the \"Web Servers\" tabsheet first"));
  URLCheckBoxList = new QListWidget;
  URLCheckBoxList->setObjectName("URLCheckBoxList");
  // Rows are kept in text order, not in the order they were loaded, so the code below finds a row
  // by its text and not by a remembered index.
  URLCheckBoxList->setSortingEnabled(true);
  layout->addWidget(URLCheckBoxList);
  auto* buttons = new QHBoxLayout;
  OkBitBtn = NamedButton("OkBitBtn", "&OK");
  CancelBitBtn = NamedButton("CancelBitBtn", "&Cancel");
  buttons->addStretch();
  buttons->addWidget(OkBitBtn);
  buttons->addWidget(CancelBitBtn);
  layout->addLayout(buttons);
  // Both buttons stay off until loading is over. OK is enabled only at the very end, when the
  // ticks already show the assigned servers.
  OkBitBtn->setEnabled(false);
  CancelBitBtn->setEnabled(false);
  connect(OkBitBtn, &QPushButton::clicked, this, &TServerIPAddForm::OkBitBtnClick);
  connect(CancelBitBtn, &QPushButton::clicked, this, &QDialog::reject);

  // Sends one request for the named listener and splits the chosen reply field into entries. With
  // no client or a failed request it returns false and leaves the entries untouched, so the loops
  // below simply have nothing to add.
  const auto load = [&listenerName](std::string_view type, std::string_view field,
                                    std::vector<std::string>& entries) {
    QBData request(type, true);
    request.SetValue(qbw::serverName, listenerName);
    std::unique_ptr<QBData> reply;
    if (AdminClientInstance == nullptr || !AdminClientInstance->SendRequest(request, reply)) return false;
    entries = platform::ParseCommaText(reply->GetValue(field));
    return true;
  };
  std::vector<std::string> routed, redirected;
  const auto add = [this](const std::string& name) {
    auto* item = new QListWidgetItem(Q(name));
    // Qt draws a check box only for an item that also has a check state, so both the flag and the
    // state are set.
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
    URLCheckBoxList->addItem(item);
  };
  bool loaded = load(qbw::GET_SERVERS_DATA, qbw::serversData, routed);
  for (const std::string& entry : routed) add(RouteServerName(ParseRouteServerEntry(entry)));
  // The second request is skipped if the first failed. If only the second fails, the routed
  // servers are listed but OK stays off.
  loaded = loaded && load(qbw::GET_REDIRECT_SERVERS_DATA, qbw::redirectServersData, redirected);
  for (const std::string& entry : redirected) add(RedirServerName(ParseRedirServerEntry(entry)));
  // After a failed load only Cancel is offered: the rule keeps its servers.
  CancelBitBtn->setEnabled(true);
  if (!loaded) return;
  for (const std::string& name : assigned) {
    for (int i = 0; i < URLCheckBoxList->count(); ++i) {
      // Names are compared as whole strings, so the assigned names must have the form that
      // RouteServerName and RedirServerName produce. A name without a matching row ticks nothing.
      if (S(URLCheckBoxList->item(i)->text()) == name) URLCheckBoxList->item(i)->setCheckState(Qt::Checked);
    }
  }
  OkBitBtn->setEnabled(true);
}

void TServerIPAddForm::OkBitBtnClick() {
  // Cleared first so that the result holds just the current ticks. The names come out in the
  // list's sorted order, and with nothing ticked the result is empty.
  FResult.clear();
  for (int i = 0; i < URLCheckBoxList->count(); ++i) {
    if (URLCheckBoxList->item(i)->checkState() == Qt::Checked) {
      FResult.push_back(S(URLCheckBoxList->item(i)->text()));
    }
  }
  accept();
}

}  // namespace zv
