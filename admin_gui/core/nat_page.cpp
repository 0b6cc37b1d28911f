/*
 * Edits the engine's NAT switch, its port forwarding rules and its NAT log settings on three tabs
 * that one GET_NPAT_SETTINGS request fills. The rows of the rule list are the page's only store of
 * the rules: five text columns plus a hidden port count, turned back into PATRule values whenever
 * a rule is compared, edited, moved or sent. The rule dialog works on a copy and writes to it only
 * after its checks pass. Rule edits stay on the page until the whole list is sent, and a
 * successful send of rules or log settings reloads the page from the engine.
 */
#include "admin_gui/core/nat_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <vector>

#include "admin_gui/core/console_window.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/page_widgets.h"
#include "admin_gui/core/remote_browser.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

using pagewidgets::Button;
using pagewidgets::Command;

namespace {

// Item data role for a rule's port count, kept on column 0 because no column shows it.
constexpr int kCountRole = Qt::UserRole + 1;
constexpr int kMaxPortTextLength = 10;  // a digit is typed only into a shorter text
constexpr const char* kRuleExists = "PAT rule already exists!";
constexpr const char* kNoRuleSelected = "No PAT rule selected!";

// Dotted IPv4: four decimal parts of one to three digits, each at most 255.
bool IsDottedIPv4(const QString& text) {
  const QStringList parts = text.split('.');
  if (parts.size() != 4) return false;
  for (const QString& part : parts) {
    // Doubled or outer dots leave empty parts, as in "10..0.1", and are refused here. The length
    // limit also keeps the number small enough for toInt below.
    if (part.isEmpty() || part.size() > 3) return false;
    for (QChar c : part) {
      // Compared with the ASCII digits, since QChar::isDigit would let digits of other scripts
      // through.
      if (c < '0' || c > '9') return false;
    }
    if (part.toInt() > 255) return false;
  }
  return true;
}

// A port, or a range "first-last", of ports 1 to 65535.
bool IsPortText(const std::string& text) {
  const size_t dash = text.find('-');
  // "80-90" is tested as "80" and "90"; a text without a dash is simply tested twice. "80-" leaves
  // an empty second part and "1-2-3" leaves "2-3", and both are refused.
  for (const std::string& part : {text.substr(0, dash), dash == std::string::npos ? text : text.substr(dash + 1)}) {
    const int port = platform::StrToIntDef(part, 0);
    // The character test stands on its own, so signs and blanks are refused whatever StrToIntDef
    // makes of them.
    if (part.empty() || port < 1 || port > 65535 || part.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
  }
  return true;
}

QLineEdit* RightEdit(QWidget* parent, const char* name, const char* hint = "") {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setToolTip(hint);
  edit->setAlignment(Qt::AlignRight);
  return edit;
}

}  // namespace

// The numbers are also the positions in the dialog's protocol box. Values other than 0 and 1 read
// as "BOTH".
const char* PATRule::ProtocolName(int protocol) {
  return protocol == 0 ? "TCP" : (protocol == 1 ? "UDP" : "BOTH");
}

std::string PATRule::Text() const {
  return ListenIP + "*" + ListenPorts + "*" + InternalIP + "*" + InternalPorts + "*" +
         ProtocolName(Protocol) + "*" + std::to_string(Count);
}

PATRule PATRule::Parse(const std::string& text) {
  // The calls share this text and must keep the order in which Text writes the fields; what is
  // left at the end is read as the count.
  std::string rest = text;
  PATRule rule;
  rule.ListenIP = pagewidgets::TakeStarField(rest);
  rule.ListenPorts = pagewidgets::TakeStarField(rest);
  rule.InternalIP = pagewidgets::TakeStarField(rest);
  rule.InternalPorts = pagewidgets::TakeStarField(rest);
  const std::string protocol = pagewidgets::TakeStarField(rest);
  // Text other than "TCP" and "UDP", an empty one included, counts as both protocols.
  rule.Protocol = protocol == "TCP" ? 0 : (protocol == "UDP" ? 1 : 2);
  rule.Count = platform::StrToIntDef(rest, 1);
  return rule;
}

// Count is left out: two rules that differ only there look alike in the list and are treated as
// duplicates.
bool PATRule::SameShown(const PATRule& other) const {
  return ListenIP == other.ListenIP && ListenPorts == other.ListenPorts && InternalIP == other.InternalIP &&
         InternalPorts == other.InternalPorts && Protocol == other.Protocol;
}

// ---- the rule dialog ----

TPATRulePropertiesForm::TPATRulePropertiesForm(QWidget* owner, PATRule& rule, bool& accepted)
    : QDialog(owner, Qt::Dialog | Qt::WindowCloseButtonHint), FRule(rule), FAccepted(accepted) {
  // FRule and FAccepted refer to the caller's variables, which must outlive the dialog. They are
  // how the result gets back, as the dialog's result code is not used.
  setObjectName("PATRulePropertiesForm");
  setWindowTitle("PAT Rule Properties");
  // Cleared at the start so that Cancel, Escape and the title bar's close button all leave it
  // false without code of their own.
  FAccepted = false;
  auto* form = new QFormLayout;
  InboundIPEdit = RightEdit(this, "InboundIPEdit");
  InboundPortEdit = RightEdit(this, "InboundPortEdit");
  InternalIPEdit = RightEdit(this, "InternalIPEdit");
  InternalPortEdit = RightEdit(this, "InternalPortEdit");
  ProtocolComboBox = new QComboBox(this);
  ProtocolComboBox->setObjectName("ProtocolComboBox");
  ProtocolComboBox->addItems({"TCP", "UDP", "Both"});
  form->addRow("Listening IP:", InboundIPEdit);
  form->addRow("Listening Port(s):", InboundPortEdit);
  form->addRow("Internal (Server) IP:", InternalIPEdit);
  form->addRow("Internal (Server) Port(s):", InternalPortEdit);
  form->addRow("Protocol:", ProtocolComboBox);
  SetBitBtn = Button(this, "SetBitBtn", "&Set");
  CancelBitBtn = Button(this, "CancelBitBtn", "&Cancel");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(SetBitBtn);
  buttons->addWidget(CancelBitBtn);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);

  InboundIPEdit->setText(Q(rule.ListenIP));
  InboundPortEdit->setText(Q(rule.ListenPorts));
  InternalIPEdit->setText(Q(rule.InternalIP));
  InternalPortEdit->setText(Q(rule.InternalPorts));
  // A protocol outside 0 to 2 is shown as TCP, so the box always has a valid selection to read
  // back.
  ProtocolComboBox->setCurrentIndex(rule.Protocol >= 0 && rule.Protocol <= 2 ? rule.Protocol : 0);
  for (QLineEdit* edit : {InboundIPEdit, InboundPortEdit, InternalIPEdit, InternalPortEdit}) {
    edit->installEventFilter(this);
  }
  connect(SetBitBtn, &QPushButton::clicked, this, &TPATRulePropertiesForm::SetBitBtnClick);
  connect(CancelBitBtn, &QPushButton::clicked, this, &TPATRulePropertiesForm::CancelBitBtnClick);
}

bool TPATRulePropertiesForm::eventFilter(QObject* watched, QEvent* event) {
  auto* edit = qobject_cast<QLineEdit*>(watched);
  if (edit == nullptr || event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
    // Enter runs the same checks as the Set button. The key is then swallowed, so the dialog does
    // not act on it a second time.
    SetBitBtnClick();
    return true;
  }
  if (edit == InboundIPEdit || edit == InternalIPEdit) return !pagewidgets::AddressKeyAllowed(key);
  const QString text = key->text();
  // Keys without text, such as the arrows, go through, and so does a dash at any place; whether
  // the whole text is a port or a range is decided on Set.
  if (key->key() == Qt::Key_Backspace || text.isEmpty() || text == "-") return false;
  if (text.size() == 1 && text[0].isDigit()) {
    // A text of up to 10 characters still takes a digit, so it can grow to 11, the length of
    // "65535-65535". With a selection the digit replaces text, so the length does not matter.
    return !(edit->hasSelectedText() || edit->text().size() <= kMaxPortTextLength);
  }
  return true;
}

// The number of ports a rule covers, or nothing when the two ranges differ in length.
// "10000-12000" with "20000-22000" spans 2000 on both sides and gives 2001; "80-82" with the
// single port "8080" gives nothing.
std::optional<int> TPATRulePropertiesForm::PortCount(const std::string& listenPorts,
                                                     const std::string& internalPorts) {
  const size_t dash = listenPorts.find('-');
  // A single listening port counts as 1 without a look at the internal ports.
  if (dash == std::string::npos) return 1;
  const auto range = [](const std::string& text, int& first, int& last) {
    const size_t at = text.find('-');
    if (at == std::string::npos) {
      first = platform::StrToIntDef(text, 0);
      // A last port of -1 means that the text has no range end, which the comparison below
      // refuses.
      last = -1;
      return;
    }
    first = platform::StrToIntDef(text.substr(0, at), 0);
    // A text that stops at its dash, such as "80-", also gets -1.
    last = at + 1 < text.size() ? platform::StrToIntDef(text.substr(at + 1), 0) : -1;
  };
  int listenFirst = 0, listenLast = 0, internalFirst = 0, internalLast = 0;
  range(listenPorts, listenFirst, listenLast);
  range(internalPorts, internalFirst, internalLast);
  if (listenLast < 0 || internalLast < 0 || listenLast - listenFirst != internalLast - internalFirst) {
    return std::nullopt;
  }
  // Both ends belong to the range, hence the added 1: 8080-8082 gives 8082 - 8080 + 1 = 3.
  return internalLast - internalFirst + 1;
}

void TPATRulePropertiesForm::SetBitBtnClick() {
  const std::string listenPorts = S(InboundPortEdit->text());
  const std::string internalPorts = S(InternalPortEdit->text());
  const std::optional<int> count = PortCount(listenPorts, internalPorts);
  // The lengths are compared before the single fields, so a mismatch is the message shown even
  // when a field is faulty too.
  if (!count) {
    ShowWarningMessage("Port range lengths must match!");
    return;
  }
  // Each field is checked so that no rule reaches the engine that it cannot install.
  const struct {
    QLineEdit* Edit;
    bool Address;
    const char* Message;
  } checks[] = {
      {InboundIPEdit, true, "Listening IP must be an IPv4 address such as 192.168.0.10!"},
      {InboundPortEdit, false, "Listening Port(s) must be a port or a range of ports between 1 and 65535!"},
      {InternalIPEdit, true, "Internal (Server) IP must be an IPv4 address such as 10.0.0.5!"},
      {InternalPortEdit, false, "Internal (Server) Port(s) must be a port or a range of ports between 1 and 65535!"},
  };
  // Stops at the first field that fails and puts the focus there. The dialog stays open with the
  // typed text, and the caller's rule is still untouched.
  for (const auto& check : checks) {
    if (check.Address ? IsDottedIPv4(check.Edit->text()) : IsPortText(S(check.Edit->text()))) continue;
    ShowWarningMessage(check.Message);
    check.Edit->setFocus();
    return;
  }
  // Written only once every check has passed, so the caller never sees a half-changed rule.
  FRule.ListenIP = S(InboundIPEdit->text());
  FRule.ListenPorts = listenPorts;
  FRule.InternalIP = S(InternalIPEdit->text());
  FRule.InternalPorts = internalPorts;
  FRule.Protocol = ProtocolComboBox->currentIndex();
  FRule.Count = *count;
  // RunRuleDialog reports this flag to the page, so without it a valid rule would be dropped as if
  // cancelled.
  FAccepted = true;
  accept();
}

void TPATRulePropertiesForm::CancelBitBtnClick() { reject(); }

// ---- the page ----

TNPATPage::TNPATPage(ConsoleWindow* mainForm, QWidget* sheet)
    : QWidget(sheet), FMainForm(mainForm) {
  // Builds the three tabs without asking the engine for anything; LoadNPATPage brings the values.
  setObjectName("NPATPage");
  PlaceOnSheet(this, sheet);
  auto* layout = new QVBoxLayout(this);
  DriverStatusLabel = new QLabel("Driver Status: Loaded", this);
  DriverStatusLabel->setObjectName("DriverStatusLabel");
  layout->addWidget(DriverStatusLabel);
  PageControlNPAT = new QTabWidget(this);
  PageControlNPAT->setObjectName("PageControlNPAT");
  layout->addWidget(PageControlNPAT, 1);

  // "Settings"
  auto* settings = new QWidget;
  auto* settingsLayout = new QVBoxLayout(settings);
  EnableNPATCheckBox = new QCheckBox("Enable NAT / PAT", settings);
  EnableNPATCheckBox->setObjectName("EnableNPATCheckBox");
  settingsLayout->addWidget(EnableNPATCheckBox);
  auto* lists = new QHBoxLayout;
  auto* adapterGroup = new QGroupBox("LAN Adapter ", settings);
  LANAdaptersListBox = new QListWidget(adapterGroup);
  LANAdaptersListBox->setObjectName("LANAdaptersListBox");
  (new QVBoxLayout(adapterGroup))->addWidget(LANAdaptersListBox);
  auto* ipGroup = new QGroupBox("LAN IPs ", settings);
  LANIPCheckBoxList = new QListWidget(ipGroup);
  LANIPCheckBoxList->setObjectName("LANIPCheckBoxList");
  LANIPCheckBoxList->setSortingEnabled(true);
  (new QVBoxLayout(ipGroup))->addWidget(LANIPCheckBoxList);
  lists->addWidget(adapterGroup);
  lists->addWidget(ipGroup);
  settingsLayout->addLayout(lists, 1);
  auto* dnsRow = new QHBoxLayout;
  dnsRow->addWidget(new QLabel("DNS Server Relay IP (optional):", settings));
  NATDNSIPEdit = new QLineEdit(settings);
  NATDNSIPEdit->setObjectName("NATDNSIPEdit");
  NATDNSIPEdit->installEventFilter(this);
  FitEditToText(NATDNSIPEdit, kLongestAddressText);
  dnsRow->addWidget(NATDNSIPEdit);
  settingsLayout->addLayout(dnsRow);
  auto* dnsNote = new QPlainTextEdit(settings);
  dnsNote->setReadOnly(true);
  dnsNote->setMaximumHeight(48);
  dnsNote->setPlainText(
      "Unless you specify DNS Relay IP, DNS queries will be routed to the default DNS in\n"
      "the system's resolver settings.");
  settingsLayout->addWidget(dnsNote);
  SaveAndRestartNATBitBtn = Button(settings, "SaveAndRestartNATBitBtn", "&Save && Restart",
                                   "Save & apply your NAT settings");
  settingsLayout->addWidget(SaveAndRestartNATBitBtn, 0, Qt::AlignRight);
  PageControlNPAT->addTab(settings, "Settings");

  // "Port Forwarding"
  auto* forwarding = new QWidget;
  auto* forwardingLayout = new QVBoxLayout(forwarding);
  auto* listRow = new QHBoxLayout;
  ListViewPAT = new QTreeWidget(forwarding);
  ListViewPAT->setObjectName("ListViewPAT");
  ListViewPAT->setRootIsDecorated(false);
  ListViewPAT->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListViewPAT->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListViewPAT->setHeaderLabels({"Listening IP", "Listening Port(s)", "Internal IP", "Internal Port(s)", "Protocol"});
  // The order of the rows is data: the rules are sent as they stand, and the arrow buttons change
  // that order. The list must therefore not be sorted.
  ListViewPAT->header()->setSectionsClickable(false);
  listRow->addWidget(ListViewPAT, 1);
  auto* arrows = new QVBoxLayout;
  PATUpSpeedButton = Button(forwarding, "PATUpSpeedButton", "");
  PATUpSpeedButton->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
  PATDownSpeedButton = Button(forwarding, "PATDownSpeedButton", "");
  PATDownSpeedButton->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
  arrows->addWidget(PATUpSpeedButton);
  arrows->addWidget(PATDownSpeedButton);
  arrows->addStretch();
  listRow->addLayout(arrows);
  forwardingLayout->addLayout(listRow, 1);
  auto* commands = new QHBoxLayout;
  commands->addWidget(new QLabel("PAT Commands", forwarding));
  AddPATRuleBitBtn = Button(forwarding, "AddPATRuleBitBtn", "&Add", "Adds a PAT rule at the end of the list");
  EditPATRuleBitBtn = Button(forwarding, "EditPATRuleBitBtn", "&Edit", "Edits the selected PAT rule");
  RemovePATRuleBitBtn = Button(forwarding, "RemovePATRuleBitBtn", "&Remove", "Removes the selected PAT rule");
  for (QPushButton* b : {AddPATRuleBitBtn, EditPATRuleBitBtn, RemovePATRuleBitBtn}) commands->addWidget(b);
  commands->addStretch();
  commands->addWidget(new QLabel("Port ranges can also be defined (i.e. 10000-12000).", forwarding));
  SaveAndRestartPATBitBtn = Button(forwarding, "SaveAndRestartPATBitBtn", "&Save && Restart",
                                   "Save & apply your PAT settings");
  commands->addWidget(SaveAndRestartPATBitBtn);
  forwardingLayout->addLayout(commands);
  PageControlNPAT->addTab(forwarding, "Port Forwarding");

  // "Log"
  auto* log = new QWidget;
  auto* logLayout = new QVBoxLayout(log);
  EnableFileLogsCheckBox = new QCheckBox("File Logging", log);
  EnableFileLogsCheckBox->setObjectName("EnableFileLogsCheckBox");
  EnableFileLogsCheckBox->setToolTip("Enable or disable file logging for NPAT server");
  logLayout->addWidget(EnableFileLogsCheckBox);
  LogFileGroupBox = new QGroupBox("Log File Path", log);
  LogFileGroupBox->setObjectName("LogFileGroupBox");
  auto* groupLayout = new QVBoxLayout(LogFileGroupBox);
  auto* pathRow = new QHBoxLayout;
  LogFileEdit = new QLineEdit(LogFileGroupBox);
  LogFileEdit->setObjectName("LogFileEdit");
  LogFileEdit->setToolTip("NPAT log file path and name");
  BrowseLogFileBitBtn = Button(LogFileGroupBox, "BrowseLogFileBitBtn", "...", "Browse for log file path");
  pathRow->addWidget(LogFileEdit, 1);
  pathRow->addWidget(BrowseLogFileBitBtn);
  groupLayout->addLayout(pathRow);
  auto* rotateRow = new QHBoxLayout;
  RotateEveryLabel = new QLabel("Rotate every", LogFileGroupBox);
  LogFileRotationDateDayEdit = RightEdit(LogFileGroupBox, "LogFileRotationDateDayEdit");
  DaysLabel = new QLabel("days", LogFileGroupBox);
  LogFileRotationDateHourEdit = RightEdit(LogFileGroupBox, "LogFileRotationDateHourEdit");
  HoursLabel = new QLabel("hours", LogFileGroupBox);
  for (QLineEdit* edit : {LogFileRotationDateDayEdit, LogFileRotationDateHourEdit}) {
    // At most two characters, for typed and loaded text alike.
    edit->setMaxLength(2);
    edit->setText("0");
    edit->setMaximumWidth(40);
  }
  for (QWidget* w : std::initializer_list<QWidget*>{RotateEveryLabel, LogFileRotationDateDayEdit, DaysLabel,
                                                    LogFileRotationDateHourEdit, HoursLabel}) {
    rotateRow->addWidget(w);
  }
  rotateRow->addStretch();
  groupLayout->addLayout(rotateRow);
  logLayout->addWidget(LogFileGroupBox);
  LogSettingsApplySaveBitBtn = Button(log, "LogSettingsApplySaveBitBtn", "Save && Apply",
                                      "Apply and save without the need for server restart");
  logLayout->addWidget(LogSettingsApplySaveBitBtn, 0, Qt::AlignRight);
  logLayout->addStretch();
  PageControlNPAT->addTab(log, "Log");
  // Brings the log fields in line with the box, which starts unticked. It has to run after all of
  // these widgets exist.
  EnableFileLogsCheckBoxClick();

  // A click by the user empties the address list first, since the addresses shown belong to the
  // adapter chosen before.
  connect(LANAdaptersListBox, &QListWidget::itemClicked, this, [this] { LANAdaptersListBoxClick(true); });
  // clicked is sent for the user's clicks but not for setChecked, so code that sets these boxes
  // calls the handlers itself.
  connect(EnableNPATCheckBox, &QCheckBox::clicked, this, &TNPATPage::EnableNPATCheckBoxClick);
  connect(SaveAndRestartNATBitBtn, &QPushButton::clicked, this, &TNPATPage::SaveAndRestartNATBitBtnClick);
  connect(AddPATRuleBitBtn, &QPushButton::clicked, this, &TNPATPage::AddPATRuleBitBtnClick);
  connect(EditPATRuleBitBtn, &QPushButton::clicked, this, &TNPATPage::EditPATRuleBitBtnClick);
  connect(ListViewPAT, &QTreeWidget::itemDoubleClicked, this, &TNPATPage::ListViewPATDblClick);
  connect(RemovePATRuleBitBtn, &QPushButton::clicked, this, &TNPATPage::RemovePATRuleBitBtnClick);
  connect(PATUpSpeedButton, &QPushButton::clicked, this, &TNPATPage::PATUpSpeedButtonClick);
  connect(PATDownSpeedButton, &QPushButton::clicked, this, &TNPATPage::PATDownSpeedButtonClick);
  connect(SaveAndRestartPATBitBtn, &QPushButton::clicked, this, &TNPATPage::SaveAndRestartPATBitBtnClick);
  connect(EnableFileLogsCheckBox, &QCheckBox::clicked, this, &TNPATPage::EnableFileLogsCheckBoxClick);
  connect(BrowseLogFileBitBtn, &QPushButton::clicked, this, &TNPATPage::BrowseLogFileBitBtnClick);
  connect(LogSettingsApplySaveBitBtn, &QPushButton::clicked, this, &TNPATPage::LogSettingsApplySaveBitBtnClick);
}

// Only the DNS field has this filter installed; a key that may not appear in an address is
// swallowed.
bool TNPATPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched != NATDNSIPEdit || event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  return !pagewidgets::AddressKeyAllowed(static_cast<QKeyEvent*>(event));
}

void TNPATPage::LoadNPATPage() {
  // Emptied before the request, so no adapter stays listed when no reply comes. The rules and the
  // other fields keep their contents in that case.
  LANAdaptersListBox->clear();
  std::unique_ptr<QBData> reply = Command(QBData(qbw::GET_NPAT_SETTINGS, true));
  if (reply == nullptr) return;
  const std::string adapterText = reply->GetValue(qbw::adapterList);
  // The text "notFound" is taken as no adapters; parsed as a list it would show up as an adapter
  // of that name.
  const std::vector<std::string> adapters =
      adapterText == "notFound" ? std::vector<std::string>{} : platform::ParseCommaText(adapterText);
  // Without an adapter the tabs are hidden, leaving the status label, and the rest of the reply is
  // not read.
  PageControlNPAT->setVisible(!adapters.empty());
  if (adapters.empty()) {
    DriverStatusLabel->setText("Driver Status: NOT loaded");
    return;
  }
  for (const std::string& adapter : adapters) LANAdaptersListBox->addItem(Q(adapter));
  NATDNSIPEdit->setText(Q(reply->GetValue(qbw::defaultDNS)));
  const QList<QListWidgetItem*> lan =
      LANAdaptersListBox->findItems(Q(reply->GetValue(qbw::LANAdapter)), Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (!lan.isEmpty()) {
    LANAdaptersListBox->setCurrentItem(lan.front());
    // The addresses must be in the list before the ticks are set below, because the ticks are set
    // row by row.
    LANAdaptersListBoxClick(false);
    const std::vector<std::string> blocked = platform::ParseCommaText(reply->GetValue(qbw::blockedNATIPList));
    for (int i = 0; i < LANIPCheckBoxList->count(); ++i) {
      QListWidgetItem* item = LANIPCheckBoxList->item(i);
      const bool isBlocked = std::find(blocked.begin(), blocked.end(), S(item->text())) != blocked.end();
      item->setCheckState(isBlocked ? Qt::Unchecked : Qt::Checked);
    }
  }
  // The old rules go only now that a reply is at hand; the rows are then added in the order the
  // engine sent them.
  ListViewPAT->clear();
  for (const std::string& entry : platform::ParseCommaText(reply->GetValue(qbw::PATRules))) {
    AddRuleRow(PATRule::Parse(entry));
  }
  EnableNPATCheckBox->setChecked(IsTrueText(reply->GetValue(qbw::NPATEnabled)));
  EnableFileLogsCheckBox->setChecked(IsTrueText(reply->GetValue(qbw::fileLogsEnabled)));
  LogFileEdit->setText(Q(reply->GetValue(qbw::logFile)));
  LogFileRotationDateHourEdit->setText(Q(reply->GetValue(qbw::logRotationHour)));
  LogFileRotationDateDayEdit->setText(Q(reply->GetValue(qbw::logRotationDay)));
  // The boxes were set by code, which sends no clicked signal, so the fields that depend on them
  // are switched here.
  EnableNPATCheckBoxClick();
  EnableFileLogsCheckBoxClick();
  // This fetch adds only addresses that are not listed yet, so the ticks set above stay as they
  // are.
  LANAdaptersListBoxClick(false);
}

// Adds the chosen adapter's addresses to the list. With emptyFirst the old rows go first, even if
// no adapter is chosen or no reply comes; without it the existing rows and their ticks are kept.
void TNPATPage::LANAdaptersListBoxClick(bool emptyFirst) {
  if (emptyFirst) LANIPCheckBoxList->clear();
  QListWidgetItem* adapter = LANAdaptersListBox->currentItem();
  if (adapter == nullptr) return;
  QBData request(qbw::GET_NPAT_IP_LIST_PER_ADAPTER, true);
  request.SetValue(qbw::LANAdapter, S(adapter->text()));
  std::unique_ptr<QBData> reply = Command(request);
  if (reply == nullptr) return;
  for (const std::string& address : platform::ParseCommaText(reply->GetValue(qbw::IPList))) {
    // An address already listed is skipped, which keeps its tick and prevents a double row.
    if (!LANIPCheckBoxList->findItems(Q(address), Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty()) continue;
    // Given the list as its parent, the item adds itself to it and belongs to it.
    auto* item = new QListWidgetItem(Q(address), LANIPCheckBoxList);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // A new address starts as allowed. The state must be set in any case, because a list item
    // shows no check box until it has one.
    item->setCheckState(Qt::Checked);
  }
}

// Only enables or disables the fields; their contents stay and are back in use when the box is
// ticked again.
void TNPATPage::EnableNPATCheckBoxClick() {
  const bool on = EnableNPATCheckBox->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{LANAdaptersListBox, LANIPCheckBoxList, NATDNSIPEdit}) {
    w->setEnabled(on);
  }
}

void TNPATPage::EnableFileLogsCheckBoxClick() {
  const bool on = EnableFileLogsCheckBox->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{LogFileEdit, LogFileGroupBox, BrowseLogFileBitBtn,
                                                    LogFileRotationDateDayEdit, LogFileRotationDateHourEdit,
                                                    RotateEveryLabel, DaysLabel, HoursLabel}) {
    w->setEnabled(on);
  }
}

void TNPATPage::SaveAndRestartNATBitBtnClick() {
  const bool enabled = EnableNPATCheckBox->isChecked();
  QListWidgetItem* adapter = LANAdaptersListBox->currentItem();
  std::vector<std::string> blocked;
  std::string dns;
  // The checks apply only to switching NAT on. Switching it off needs no adapter, and the request
  // then carries an empty blocked list and an empty DNS address.
  if (enabled) {
    if (adapter == nullptr) {
      ShowWarningMessage("Please select a LAN (listening) network adapter for NAT first!");
      return;
    }
    int ticked = 0;
    for (int i = 0; i < LANIPCheckBoxList->count(); ++i) {
      QListWidgetItem* item = LANIPCheckBoxList->item(i);
      if (item->checkState() == Qt::Checked) {
        ++ticked;
      } else {
        // The unticked addresses are what is sent: of three rows with two ticked, the request
        // names one.
        blocked.push_back(S(item->text()));
      }
    }
    // An adapter without any listed address ends here too, since nothing can be ticked.
    if (ticked == 0) {
      ShowWarningMessage("You must select at least one LAN IP from the selected listening adapter!");
      return;
    }
    dns = S(NATDNSIPEdit->text());
  }
  QBData request(qbw::SET_NPAT_SETTINGS, true);
  request.SetValue(qbw::NPATEnabled, enabled ? qbw::True : qbw::False);
  request.SetValue(qbw::LANAdapter, adapter != nullptr ? S(adapter->text()) : "");
  request.SetValue(qbw::blockedNATIPList, platform::CommaTextOf(blocked));
  request.SetValue(qbw::defaultDNS, dns);
  std::unique_ptr<QBData> reply = Command(request);
  // Without a reply the page stays as the user left it.
  if (reply == nullptr) return;
  // The engine answers "true" even when NAT could not be switched and says why in
  // errorMessage ("ZVNDIS driver not loaded!"), so a text there is a failure too.
  const std::string why = reply->GetValue(qbw::errorMessage);
  const bool failedWithText = !why.empty() && why != "notFound";
  // Success needs both a true result and no error text; either one alone is not enough.
  if (IsTrueText(reply->GetValue(qbw::result)) && !failedWithText) return;
  EnableNPATCheckBox->setChecked(!enabled);
  // Called by hand because setChecked sends no clicked signal; otherwise the fields would not
  // follow the box.
  EnableNPATCheckBoxClick();
  ShowWarningMessage(RefusalText(*reply));
}

// The reverse of ShowRule, column for column. As the rows are the only store, a field missing from
// either one would be lost at the next move, edit or save.
PATRule TNPATPage::RuleOfRow(const QTreeWidgetItem* item) {
  PATRule rule;
  rule.ListenIP = S(item->text(0));
  rule.ListenPorts = S(item->text(1));
  rule.InternalIP = S(item->text(2));
  rule.InternalPorts = S(item->text(3));
  // Compares with the names ProtocolName gives, so a change of those names must be made here as
  // well.
  rule.Protocol = item->text(4) == "TCP" ? 0 : (item->text(4) == "UDP" ? 1 : 2);
  rule.Count = item->data(0, kCountRole).toInt();
  return rule;
}

// Writes a whole row, for new and edited rules alike. The column order must match RuleOfRow and
// the header labels.
void TNPATPage::ShowRule(QTreeWidgetItem* item, const PATRule& rule) {
  item->setText(0, Q(rule.ListenIP));
  item->setText(1, Q(rule.ListenPorts));
  item->setText(2, Q(rule.InternalIP));
  item->setText(3, Q(rule.InternalPorts));
  item->setText(4, PATRule::ProtocolName(rule.Protocol));
  item->setData(0, kCountRole, rule.Count);
}

void TNPATPage::AddRuleRow(const PATRule& rule, int at) {
  auto* item = new QTreeWidgetItem;
  ShowRule(item, rule);
  // A negative position appends the row; other values insert it at that index. The list owns the
  // item from then on.
  if (at < 0) {
    ListViewPAT->addTopLevelItem(item);
  } else {
    ListViewPAT->insertTopLevelItem(at, item);
  }
}

// Reads the rules from top to bottom, so the order on the screen is the order in which they are
// sent.
std::vector<PATRule> TNPATPage::Rules() const {
  std::vector<PATRule> rules;
  for (int i = 0; i < ListViewPAT->topLevelItemCount(); ++i) rules.push_back(RuleOfRow(ListViewPAT->topLevelItem(i)));
  return rules;
}

// Returns true only if the user set a valid rule; otherwise the rule is unchanged. The form refers
// to both variables, which outlive it because exec() returns before they go.
bool TNPATPage::RunRuleDialog(PATRule& rule) {
  bool accepted = false;
  TPATRulePropertiesForm form(FMainForm->Window(), rule, accepted);
  form.exec();
  return accepted;
}

// Finds another row that shows the same rule. An edit passes its own row as the exception, or
// setting a rule without changing it would be reported as a duplicate; a new rule passes null and
// is compared with every row.
QTreeWidgetItem* TNPATPage::SameRule(const PATRule& rule, const QTreeWidgetItem* except) const {
  for (int i = 0; i < ListViewPAT->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = ListViewPAT->topLevelItem(i);
    if (item != except && RuleOfRow(item).SameShown(rule)) return item;
  }
  return nullptr;
}

void TNPATPage::AddPATRuleBitBtnClick() {
  if (ListViewPAT->topLevelItemCount() > kMaxPATRules) {
    ShowWarningMessage("Too many PAT rules exist!");
    return;
  }
  PATRule rule;
  if (!RunRuleDialog(rule)) return;
  // The dialog has closed by now, so a duplicate is dropped with what was typed and the list stays
  // as it was.
  if (SameRule(rule, nullptr) != nullptr) {
    ShowWarningMessage(kRuleExists);
    return;
  }
  AddRuleRow(rule);
}

void TNPATPage::EditPATRuleBitBtnClick() {
  QTreeWidgetItem* item = ListViewPAT->currentItem();
  // A row can be current without being selected, so both are tested before a rule is edited.
  if (item == nullptr || !item->isSelected()) {
    ShowWarningMessage(kNoRuleSelected);
    return;
  }
  PATRule rule = RuleOfRow(item);
  // The row's count is not carried into the dialog, which works out a new one from the port texts
  // on Set. This is a copy, so a cancelled edit leaves the row's own count alone.
  rule.Count = 0;
  if (!RunRuleDialog(rule)) return;
  if (SameRule(rule, item) != nullptr) {
    ShowWarningMessage(kRuleExists);
    return;
  }
  ShowRule(item, rule);
}

// With a rule selected a double click edits it; otherwise it starts a new one.
void TNPATPage::ListViewPATDblClick() {
  QTreeWidgetItem* item = ListViewPAT->currentItem();
  if (item != nullptr && item->isSelected()) {
    EditPATRuleBitBtnClick();
  } else {
    AddPATRuleBitBtnClick();
  }
}

void TNPATPage::RemovePATRuleBitBtnClick() {
  QTreeWidgetItem* item = ListViewPAT->currentItem();
  if (item == nullptr || !item->isSelected()) {
    ShowWarningMessage(kNoRuleSelected);
    return;
  }
  // Deleting the item also takes it out of the list. The engine learns of it only when the list is
  // saved.
  delete item;
}

// Moves the selected rule by one row, up for -1 and down for 1; at either end of the list nothing
// happens.
void TNPATPage::MoveSelected(int step) {
  QTreeWidgetItem* item = ListViewPAT->currentItem();
  if (item == nullptr || !item->isSelected()) return;
  const int index = ListViewPAT->indexOfTopLevelItem(item);
  const int target = index + step;
  if (target < 0 || target >= ListViewPAT->topLevelItemCount()) return;
  // Copied first, because the next line deletes the item that holds the rule's only data.
  const PATRule rule = RuleOfRow(item);
  delete ListViewPAT->takeTopLevelItem(index);
  // The target index holds for both directions although the row is already out. Moving row 1 down
  // takes it out, old row 2 becomes row 1, and inserting at 2 puts the rule behind it.
  AddRuleRow(rule, target);
  // Selects the new row, so that repeated clicks on an arrow keep moving the same rule.
  ListViewPAT->setCurrentItem(ListViewPAT->topLevelItem(target));
}

void TNPATPage::PATUpSpeedButtonClick() { MoveSelected(-1); }
void TNPATPage::PATDownSpeedButtonClick() { MoveSelected(1); }

void TNPATPage::SaveAndRestartPATBitBtnClick() {
  std::vector<std::string> texts;
  // The whole list is sent each time, not the single changes; a list without rows sends an empty
  // one.
  for (const PATRule& rule : Rules()) texts.push_back(rule.Text());
  QBData request(qbw::SET_PAT_RULES, true);
  request.SetValue(qbw::PATRules, platform::CommaTextOf(texts));
  // The engine answers without a verdict but a refusal (which keeps the typed rules): what it
  // kept is shown.
  if (SendChange(request)) LoadNPATPage();
}

void TNPATPage::BrowseLogFileBitBtnClick() {
  BrowseRemotePathInto(FMainForm->Window(), LogFileEdit, true, true);
}

void TNPATPage::LogSettingsApplySaveBitBtnClick() {
  QBData request(qbw::SET_NPAT_LOG_SETTINGS, true);
  // The path and the rotation values go along even when logging is off, since disabled fields
  // still hold their text.
  request.SetValue(qbw::fileLogsEnabled, EnableFileLogsCheckBox->isChecked() ? qbw::True : qbw::False);
  request.SetValue(qbw::logFile, S(LogFileEdit->text()));
  request.SetValue(qbw::logRotationDay, S(LogFileRotationDateDayEdit->text()));
  request.SetValue(qbw::logRotationHour, S(LogFileRotationDateHourEdit->text()));
  // A successful change reloads the whole page, not just this tab, so rule edits that have not
  // been saved are replaced by the engine's rules.
  if (SendChange(request)) LoadNPATPage();
}

}  // namespace zv
