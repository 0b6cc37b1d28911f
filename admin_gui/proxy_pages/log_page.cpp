/*
 * Shows and saves a listener's log settings and follows its screen log. One page class serves both
 * proxy kinds: the reverse proxy adds a rule list, error log settings and a choice between the
 * general and the error view, and its requests carry the chosen rule. Showing the page leads from
 * the rule to its settings, from there to the format's dependent controls and then to the log
 * text; the timer repeats only the last step. Two time stamps, one per view, remember how far the
 * text was read, and must go back to 0 whenever the shared text box is emptied for another rule or
 * view. The excluded addresses have a small dialog of their own at the end.
 */
#include "admin_gui/proxy_pages/log_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QTextCursor>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/remote_browser.h"
#include "admin_gui/proxy_pages/log_fields_form.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// The values are the row numbers of the format combo box and also the logFormat numbers in the
// settings requests, so the combo texts and these constants must keep the same order.
enum LogFormat { kNoLogging = 0, kQuorbel = 1, kW3C = 2 };

// The length limit of 2 also cuts text set from a reply, so the largest number the field can hold
// is 99.
QLineEdit* RotationEdit(const char* name) {
  QLineEdit* edit = NamedEdit(name);
  edit->setAlignment(Qt::AlignRight);
  edit->setMaxLength(2);
  edit->setText("0");
  edit->setMaximumWidth(40);
  return edit;
}

}  // namespace

// The rule list, the view choice and the error controls are created only when this is true. Code
// that touches them has to test it first or be reachable only from the reverse proxy's controls.
bool TLogPage::Reverse() const { return Frame().Kind() == ListenerKind::ReverseProxy; }

// The content proxy has no view choice; the null test makes it count as the general view, so
// shared code can ask without checking the kind.
bool TLogPage::ErrorView() const {
  return LogDisplayModeComboBox != nullptr && LogDisplayModeComboBox->currentIndex() == 1;
}

// Callers name both request types and the frame's kind picks one. The rule is read from the frame
// at the moment of the call, so LogRule must be set before a request for a new rule is built.
std::unique_ptr<QBData> TLogPage::LogRequest(std::string_view reverseType, std::string_view contentType) const {
  std::unique_ptr<QBData> request = Request(Reverse() ? reverseType : contentType);
  if (Reverse()) request->SetValue(qbw::domainName, Frame().LogRule);
  return request;
}

// Builds one path group and hands its three edits back through the reference parameters, which
// lets the general and the error log use the same layout with different members.
QGroupBox* TLogPage::FileGroup(const char* name, const char* caption, QLineEdit*& path, const char* pathName,
                               const char* pathHint, const char* browseName, const char* browseHint,
                               QLineEdit*& day, const char* dayName, QLineEdit*& hour, const char* hourName) {
  auto* group = new QGroupBox(caption);
  group->setObjectName(name);
  auto* grid = new QGridLayout(group);
  path = NamedEdit(pathName);
  path->setToolTip(pathHint);
  QPushButton* browse = NamedButton(browseName, "...", browseHint);
  grid->addWidget(path, 0, 0, 1, 5);
  grid->addWidget(browse, 0, 5);
  day = RotationEdit(dayName);
  hour = RotationEdit(hourName);
  grid->addWidget(new QLabel("Rotate every"), 1, 0);
  grid->addWidget(day, 1, 1);
  grid->addWidget(new QLabel("days"), 1, 2);
  grid->addWidget(hour, 1, 3);
  grid->addWidget(new QLabel("hours"), 1, 4);
  // The handler keeps a copy of the pointer, since it runs long after the reference parameter has
  // ended.
  QLineEdit* target = path;
  connect(browse, &QPushButton::clicked, this, [this, target] { BrowseRemotePathInto(window(), target, true, true); });
  // Starts disabled to agree with its unticked file logging box; later the box's toggled signal
  // switches the whole group, browse button included.
  group->setEnabled(false);
  return group;
}

TLogPage::TLogPage(ProxyFrameCommon& frame) : FramePage(frame) {
  const bool reverse = Reverse();
  // The two kinds use different object names for the same control: the first name is the reverse
  // proxy's, the second the content proxy's.
  const auto pick = [reverse](const char* rproxyName, const char* cproxyName) { return reverse ? rproxyName : cproxyName; };
  LogFormatCombobox = NamedComboBox(pick("LogFormatCombobox", "logFormat"), {"No Logging", "Quorbel v5", "W3C Extended"});
  LogFormatCombobox->setToolTip("Enable/disable logging and select log format");
  EnableFileLogsCheckBox = NamedCheckBox(pick("EnableFileLogsCheckBox", "EnableFileLogs"), "File Logging");
  EnableFileLogsCheckBox->setToolTip("Enables or disables file logging");
  EnableScreenLogsCheckBox = NamedCheckBox(pick("EnableScreenLogsCheckBox", "EnableScreenLogs"), "Screen Logging");
  EnableScreenLogsCheckBox->setToolTip("Enables or disables screen logging");
  // Both boxes stay disabled until LogFormatComboboxChange has received a reply for a format other
  // than No Logging.
  EnableFileLogsCheckBox->setEnabled(false);
  EnableScreenLogsCheckBox->setEnabled(false);
  LogFileGroupBox = FileGroup("LogFileGroupBox", "Log File Path", LogFileEdit, "LogFileEdit", "Enter log file path",
                              "BrowseLogFileBitBtn", "Browse for log file path", LogFileRotationDateDayEdit,
                              pick("LogFileRotationDateDayEdit", "logFileRotationDateDay"), LogFileRotationDateHourEdit,
                              pick("LogFileRotationDateHourEdit", "logFileRotationDateHour"));
  W3CLogFieldsBitButton = NamedButton(pick("W3CLogFieldsBitButton", "LogFieldsBitButton"), "Set W3C Log Fields",
                                      "Define log fields for W3C logging");
  LogSettingsApplySaveBitBtn = NamedButton(pick("LogSettingsApplySaveBitBtn", "HTTPRawLogsApplySaveBitBtn"),
                                           "Save && Restart", "Saves the settings and requires a server restart");
  ClearLogViewBitBtn = NamedButton(pick("ClearLogViewBitBtn", "HTTPClearRawLogsBitBtn"), "Clear Screen",
                                   "Clears the screen log display");
  CopyLogViewToClipboardBitBtn = NamedButton(pick("CopyLogViewToClipboardBitBtn", "HTTPCopyToClipboardBitBtn"),
                                             reverse ? "Copy to Clipboard" : "Clipboard",
                                             "Copies the displayed logs to Windows clipboard");
  HTTPServerRichEdit = new QTextEdit;
  HTTPServerRichEdit->setObjectName("HTTPServerRichEdit");
  HTTPServerRichEdit->setReadOnly(true);
  HTTPServerRichEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  // Beside the reverse proxy's rule list the page is narrow: the general and error controls share
  // their cells (one set is shown at a time) and the view choice has a row of its own.
  auto* settings = new QGridLayout;
  settings->addWidget(LogFormatCombobox, 1, 0);
  settings->addWidget(EnableFileLogsCheckBox, 1, 1);
  settings->addWidget(EnableScreenLogsCheckBox, 1, 2);
  settings->addWidget(LogFileGroupBox, 2, 0, 1, 3);
  settings->setColumnStretch(3, 1);
  if (reverse) {
    LogDisplayModeComboBox = NamedComboBox("LogDisplayModeComboBox", {"View General Logs", "View Error Logs"});
    LogDisplayModeComboBox->setToolTip("Select general or error log settings to display");
    LogDisplayModeComboBox->setEnabled(false);
    EnableErrorFileLogsCheckBox = NamedCheckBox("EnableErrorFileLogsCheckBox", "Error File Logging");
    EnableErrorFileLogsCheckBox->setToolTip("Enables or disables error file logging");
    EnableErrorScreenLogsCheckBox = NamedCheckBox("EnableErrorScreenLogsCheckBox", "Error Screen Logging");
    EnableErrorScreenLogsCheckBox->setToolTip("Enables or disables screen error logging");
    EnableErrorFileLogsCheckBox->setEnabled(false);
    EnableErrorScreenLogsCheckBox->setEnabled(false);
    ErrorLogFileGroupBox = FileGroup("ErrorLogFileGroupBox", "Error Log File Path", ErrorLogFileEdit, "ErrorLogFileEdit",
                                     "Enter error log file path", "BrowseErrorLogFileBitBtn",
                                     "Browse for error log file path", ErrorLogFileRotationDateDayEdit,
                                     "ErrorLogFileRotationDateDayEdit", ErrorLogFileRotationDateHourEdit,
                                     "ErrorLogFileRotationDateHourEdit");
    LoggingExceptedIPsBitBtn = NamedButton("LoggingExceptedIPsBitBtn", "Excluded IPs");
    LoggingExceptedIPsBitBtn->setEnabled(false);
    settings->addWidget(LogDisplayModeComboBox, 0, 0);
    settings->addWidget(EnableErrorFileLogsCheckBox, 1, 1);
    settings->addWidget(EnableErrorScreenLogsCheckBox, 1, 2);
    settings->addWidget(ErrorLogFileGroupBox, 2, 0, 1, 3);
    // The view choice starts on the general logs, so the error controls in the shared cells begin
    // hidden. LogDisplayModeComboBoxChange later swaps the two sets.
    ErrorLogFileGroupBox->hide();
    EnableErrorFileLogsCheckBox->hide();
    EnableErrorScreenLogsCheckBox->hide();
  }
  // The settings' buttons on one row, the screen log's on the next.
  auto* buttons = new QHBoxLayout;
  if (reverse) buttons->addWidget(LoggingExceptedIPsBitBtn);
  for (QPushButton* button : {W3CLogFieldsBitButton, LogSettingsApplySaveBitBtn}) buttons->addWidget(button);
  buttons->addStretch();
  auto* viewButtons = new QHBoxLayout;
  for (QPushButton* button : {ClearLogViewBitBtn, CopyLogViewToClipboardBitBtn}) viewButtons->addWidget(button);
  viewButtons->addStretch();
  auto* right = new QWidget;
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->addLayout(settings);
  rightLayout->addLayout(buttons);
  rightLayout->addLayout(viewButtons);
  rightLayout->addWidget(HTTPServerRichEdit, 1);
  auto* layout = new QVBoxLayout(this);
  if (reverse) {
    auto* left = new QWidget;
    auto* leftLayout = new QVBoxLayout(left);
    CurrentDomainPanel = new QLabel("URL Rules");
    CurrentDomainPanel->setObjectName("CurrentDomainPanel");
    DomainsListView = new QTreeWidget;
    DomainsListView->setObjectName("DomainsListView");
    DomainsListView->setColumnCount(1);
    DomainsListView->setHeaderLabels({"URL Rule"});
    DomainsListView->setHeaderHidden(true);
    DomainsListView->setRootIsDecorated(false);
    DomainsListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    DomainsListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DomainsListView->header()->setStretchLastSection(false);
    leftLayout->addWidget(CurrentDomainPanel);
    leftLayout->addWidget(DomainsListView);
    LogSplitter = new QSplitter;
    LogSplitter->setObjectName("LogSplitter");
    LogSplitter->addWidget(left);
    LogSplitter->addWidget(right);
    LogSplitter->setChildrenCollapsible(false);
    left->setMinimumWidth(200);  // a narrower rule list is refused
    layout->addWidget(LogSplitter);
    connect(LogSplitter, &QSplitter::splitterMoved, this, &TLogPage::LogSplitterMoved);
    connect(DomainsListView, &QTreeWidget::currentItemChanged, this, &TLogPage::DomainsListViewChange);
    connect(LogDisplayModeComboBox, &QComboBox::currentIndexChanged, this, &TLogPage::LogDisplayModeComboBoxChange);
    // toggled fires only when the tick changes. Box and group start out unticked and disabled, so
    // they stay in step, also when a load sets the tick by code.
    connect(EnableErrorFileLogsCheckBox, &QCheckBox::toggled, ErrorLogFileGroupBox, &QWidget::setEnabled);
    connect(LoggingExceptedIPsBitBtn, &QPushButton::clicked, this, &TLogPage::LoggingExceptedIPsBitBtnClick);
  } else {
    layout->addWidget(right);
  }
  connect(EnableFileLogsCheckBox, &QCheckBox::toggled, LogFileGroupBox, &QWidget::setEnabled);
  // Connected after the combo box got its entries, because the handler sends a request and
  // building the page should not.
  connect(LogFormatCombobox, &QComboBox::currentIndexChanged, this, &TLogPage::LogFormatComboboxChange);
  connect(LogSettingsApplySaveBitBtn, &QPushButton::clicked, this, &TLogPage::LogSettingsApplySaveBitBtnClick);
  connect(ClearLogViewBitBtn, &QPushButton::clicked, this, &TLogPage::ClearLogViewBitBtnClick);
  connect(CopyLogViewToClipboardBitBtn, &QPushButton::clicked, this, &TLogPage::CopyLogViewToClipboardBitBtnClick);
  connect(W3CLogFieldsBitButton, &QPushButton::clicked, this, &TLogPage::W3CLogFieldsBitButtonClick);
}

// The timer fetches log text only. Reloading the settings here would overwrite values the user is
// still editing.
void TLogPage::RefreshPage(bool includeServerLists) {
  (void)includeServerLists;
  RefreshScreenLog();
}

// The content proxy has no rules and loads its settings at once. For the reverse proxy the rule
// list comes first, because the settings and text requests need a chosen rule. If the list can't
// be fetched, the page keeps what it showed.
void TLogPage::TabSheetLogHTTPShow() {
  if (Frame().closing) return;
  if (!Reverse()) {
    LoadLogSettings();
    return;
  }
  std::unique_ptr<QBData> reply;
  if (!Send(*Request(qbw::GET_RPROXY_DOMAIN_LIST), reply) || Frame().closing) return;
  const std::vector<std::string> rules = platform::ParseCommaText(reply->GetValue(qbw::domainList));
  {
    // While this is set, DomainsListViewChange ignores changes of the current item, so LogRule
    // survives the refill and can be looked up in the new list.
    FFilling = true;
    DomainsListView->clear();
    // Constructing an item with the list as its parent adds it and gives the list ownership;
    // clear() above has deleted the previous items.
    for (const std::string& rule : rules) new QTreeWidgetItem(DomainsListView, QStringList{Q(rule)});
    FFilling = false;
  }
  // The rule shown before, while it exists; else the last one (the engine lists its default
  // rule last).
  QList<QTreeWidgetItem*> same = DomainsListView->findItems(Q(Frame().LogRule), Qt::MatchExactly);
  // With three rules and the second one shown before, row is 1. If that rule is gone, row is 3 - 1
  // = 2. An empty list gives -1, and nothing is selected.
  const int row = !same.isEmpty() ? DomainsListView->indexOfTopLevelItem(same.first())
                                  : DomainsListView->topLevelItemCount() - 1;
  if (row >= 0) {
    if (same.isEmpty()) Frame().LogRule.clear();  // a removed rule is chosen anew
    // For a newly chosen rule the signal from this line already loads it, and the direct call
    // below finds LogRule equal and returns. For the rule shown before, both return at once: the
    // settings on the page stay, and only the text is fetched again by
    // LogDisplayModeComboBoxChange at the end.
    DomainsListView->setCurrentItem(DomainsListView->topLevelItem(row));
    DomainsListViewChange();
  }
  DomainsListView->setFocus();
  LogSplitterMoved();
  LogDisplayModeComboBoxChange();
}

// Also called when the page is shown, as splitterMoved comes only from moving the handle and the
// column would otherwise keep its old width.
void TLogPage::LogSplitterMoved() {
  // The only column stays a little narrower than the list, clear of its scroll bar.
  DomainsListView->setColumnWidth(0, DomainsListView->width() - 30);
}

// Switches the page to the current rule. The comparison with LogRule makes repeated calls for the
// same rule harmless, and FFilling, held until the load is over, blocks a second switch from
// starting inside the first.
void TLogPage::DomainsListViewChange() {
  QTreeWidgetItem* item = DomainsListView->currentItem();
  if (FFilling || item == nullptr || S(item->text(0)) == Frame().LogRule) return;
  FFilling = true;
  Frame().LogRule = S(item->text(0));
  CurrentDomainPanel->setText(Q("Rule: " + ShortenText(Frame().LogRule, 20, true)));
  // The stamps describe the text in the box. Once it is emptied they must be 0, or the next
  // request would still carry the read time of the previous rule.
  FGeneralStamp = FErrorStamp = 0;
  HTTPServerRichEdit->clear();
  LoadLogSettings();
  FFilling = false;
}

// Fills the controls from one reply, then lets LogFormatComboboxChange set what depends on the
// format and RefreshScreenLog fetch the text. A failed request leaves the controls as they were.
void TLogPage::LoadLogSettings() {
  if (Frame().closing) return;
  std::unique_ptr<QBData> reply;
  if (!Send(*LogRequest(qbw::GET_RPROXY_LOG_SETTINGS, qbw::GET_CPROXY_LOG_SETTINGS), reply)) return;
  {
    // Without the blocker, a changed index would run LogFormatComboboxChange here, before the
    // other controls are filled, and again through the explicit call below.
    QSignalBlocker quiet(LogFormatCombobox);
    // The clamp keeps the index on an existing row: 7 becomes 2 and -1 becomes 0, where Qt would
    // otherwise show no selection.
    LogFormatCombobox->setCurrentIndex(std::clamp(IntOr(reply->GetValue(qbw::logFormat), 0), 0, 2));
  }
  EnableScreenLogsCheckBox->setChecked(IsTrue(reply->GetValue(qbw::screenLogsEnabled)));
  EnableFileLogsCheckBox->setChecked(IsTrue(reply->GetValue(qbw::fileLogsEnabled)));
  LogFileEdit->setText(Q(reply->GetValue(qbw::logFile)));
  LogFileRotationDateDayEdit->setText(Q(reply->GetValue(qbw::logRotationDay)));
  LogFileRotationDateHourEdit->setText(Q(reply->GetValue(qbw::logRotationHour)));
  if (Reverse()) {
    EnableErrorScreenLogsCheckBox->setChecked(IsTrue(reply->GetValue(qbw::errorScreenLogsEnabled)));
    EnableErrorFileLogsCheckBox->setChecked(IsTrue(reply->GetValue(qbw::errorFileLogsEnabled)));
    ErrorLogFileEdit->setText(Q(reply->GetValue(qbw::errorLogFile)));
    ErrorLogFileRotationDateDayEdit->setText(Q(reply->GetValue(qbw::errorLogRotationDay)));
    ErrorLogFileRotationDateHourEdit->setText(Q(reply->GetValue(qbw::errorLogRotationHour)));
  }
  // Has to follow the filling above: for No Logging it removes the two ticks just set, and its own
  // reply replaces the path in LogFileEdit.
  LogFormatComboboxChange();
  RefreshScreenLog();
}

// Runs when the user picks a format and at the end of each successful settings load. It asks the
// engine for the log file location that goes with the format, and enables the logging controls
// only after that reply. When the request fails, their enabled state stays as it was.
void TLogPage::LogFormatComboboxChange() {
  const int format = LogFormatCombobox->currentIndex();
  if (format == kNoLogging) {
    LogFileEdit->clear();
    // Unticking file logging also disables the path group through the toggled signal.
    EnableFileLogsCheckBox->setChecked(false);
    EnableScreenLogsCheckBox->setChecked(false);
  }
  W3CLogFieldsBitButton->setEnabled(format == kW3C);
  std::unique_ptr<QBData> request = LogRequest(qbw::GET_RPROXY_LOG_FILE_LOC, qbw::GET_CPROXY_LOG_FILE_LOC);
  // In this request logFormat is a boolean, not the 0 to 2 of the settings requests: true for
  // Quorbel, false for W3C, and left out for No Logging.
  if (format == kQuorbel) request->SetValue(qbw::logFormat, qbw::True);
  if (format == kW3C) request->SetValue(qbw::logFormat, qbw::False);
  std::unique_ptr<QBData> reply;
  if (!Send(*request, reply)) return;
  LogFileEdit->setText(Q(reply->GetValue(qbw::logFile)));
  const bool on = format != kNoLogging;
  EnableFileLogsCheckBox->setEnabled(on);
  EnableScreenLogsCheckBox->setEnabled(on);
  if (Reverse()) {
    // The list is typed as QWidget pointers because it mixes a combo box, a button and check
    // boxes, for which no common type would be deduced.
    for (QWidget* control : std::initializer_list<QWidget*>{LogDisplayModeComboBox, LoggingExceptedIPsBitBtn,
                                                            EnableErrorFileLogsCheckBox, EnableErrorScreenLogsCheckBox}) {
      control->setEnabled(on);
    }
  }
}

// Reached only on the reverse proxy, by its combo box or its show handler. The two sets of
// controls lie in the same grid cells, so each setVisible pair must stay opposite.
void TLogPage::LogDisplayModeComboBoxChange() {
  const bool error = ErrorView();
  LogFileGroupBox->setVisible(!error);
  EnableFileLogsCheckBox->setVisible(!error);
  EnableScreenLogsCheckBox->setVisible(!error);
  ErrorLogFileGroupBox->setVisible(error);
  EnableErrorFileLogsCheckBox->setVisible(error);
  EnableErrorScreenLogsCheckBox->setVisible(error);
  // Both views write into the same text box, so neither stamp fits its contents after the switch;
  // with 0 the new view is requested from the start.
  FGeneralStamp = FErrorStamp = 0;
  HTTPServerRichEdit->clear();
  RefreshScreenLog();
}

// Continues the screen log from where the current view stopped. The stamp goes out as
// lastReadTime, and the reply brings new lines with a newer stamp: after sending 0 and receiving
// 500, the next call sends 500. Called by the timer, after a settings load and after a view
// switch.
void TLogPage::RefreshScreenLog() {
  if (Frame().closing) return;
  const bool error = ErrorView();
  // A reference, so the assignment after the reply updates the stamp of the view that was asked
  // for.
  int64_t& stamp = error ? FErrorStamp : FGeneralStamp;
  std::unique_ptr<QBData> request = LogRequest(qbw::GET_RPROXY_LOG_TEXT, qbw::GET_CPROXY_LOG_TEXT);
  request->SetValue(qbw::lastReadTime, std::to_string(stamp));
  if (Reverse()) request->SetValue(qbw::screenLogMode, error ? "error" : "general");
  std::unique_ptr<QBData> reply;
  if (!Send(*request, reply) || Frame().closing) return;
  // Parsed into a local first: a reply without a valid number leaves both the stamp and the text
  // unchanged, and the next refresh asks from the same time again.
  int64_t newest = 0;
  if (!platform::TryStrToInt64(reply->GetValue(qbw::lastReadTime), newest)) return;
  stamp = newest;
  AppendLogLines(reply->GetValue(qbw::logLines), HTTPServerRichEdit);
}

// Sends the settings of both views, whichever is visible, since hidden controls keep their values.
// A restart of the listeners follows, unless the engine refused the save.
void TLogPage::LogSettingsApplySaveBitBtnClick() {
  const int format = LogFormatCombobox->currentIndex();
  // A path such as logs\a?.log is rejected before anything is sent. Colon and slashes are not in
  // the set because full paths need them. With No Logging the path is not checked.
  if (format != kNoLogging && LogFileEdit->text().contains(QRegularExpression("[*<>\"|?]"))) {
    ShowInformationMessage(kBadLogNameText);
    return;
  }
  const bool reverse = Reverse();
  std::unique_ptr<QBData> request = LogRequest(qbw::SET_RPROXY_LOG_SETTINGS, qbw::SET_CPROXY_LOG_SETTINGS);
  request->SetValue(qbw::logFormat, std::to_string(format));
  request->SetValue(qbw::screenLogsEnabled, BoolText(EnableScreenLogsCheckBox->isChecked()));
  request->SetValue(qbw::fileLogsEnabled, BoolText(EnableFileLogsCheckBox->isChecked()));
  request->SetValue(qbw::logFile, S(LogFileEdit->text()));
  request->SetValue(qbw::logRotationDay, S(LogFileRotationDateDayEdit->text()));
  request->SetValue(qbw::logRotationHour, S(LogFileRotationDateHourEdit->text()));
  if (reverse) {
    request->SetValue(qbw::errorScreenLogsEnabled, BoolText(EnableErrorScreenLogsCheckBox->isChecked()));
    request->SetValue(qbw::errorFileLogsEnabled, BoolText(EnableErrorFileLogsCheckBox->isChecked()));
    request->SetValue(qbw::errorLogFile, S(ErrorLogFileEdit->text()));
    request->SetValue(qbw::errorLogRotationDay, S(ErrorLogFileRotationDateDayEdit->text()));
    request->SetValue(qbw::errorLogRotationHour, S(ErrorLogFileRotationDateHourEdit->text()));
  }
  std::unique_ptr<QBData> reply;
  // The reply may be looked at only when the exchange succeeded, hence the test of sent before
  // ShowRefusal reads it.
  const bool sent = Send(*request, reply);
  // A refused save changed nothing: nothing to restart.
  if (sent && ShowRefusal(*reply)) return;
  if (reverse) {
    // The argument means quiet: the HTTP listener restarts without a question, while the HTTPS
    // listener asks first.
    Frame().StartOrRestartHTTPListener(true);
    Frame().StartOrRestartHTTPSListener(false);
  } else if (sent) {
    Frame().StartOrRestartHTTPListener(true);
  }
}

// The engine's screen log is cleared along with the box. The stamps are left alone, so the next
// refresh carries on from the last read time and does not start at 0.
void TLogPage::ClearLogViewBitBtnClick() {
  const bool sent = Send(*LogRequest(qbw::CLEAR_RPROXY_SCREEN_LOGS, qbw::CLEAR_CPROXY_SCREEN_LOGS));
  if (sent || Reverse()) HTTPServerRichEdit->clear();
}

// copy() takes only selected text, so everything is selected first, which drops a selection the
// user had made. An empty log has nothing to select and leaves the clipboard unchanged.
void TLogPage::CopyLogViewToClipboardBitBtnClick() {
  HTTPServerRichEdit->selectAll();
  HTTPServerRichEdit->copy();
  // textCursor() returns a copy; clearing its selection shows in the box only after it is set
  // back.
  QTextCursor cursor = HTTPServerRichEdit->textCursor();
  cursor.clearSelection();
  HTTPServerRichEdit->setTextCursor(cursor);
}

// Loads the ticks, runs the chooser and sends the string back only if it was applied. The fields
// go through requests of their own, apart from the page's save button, and no restart step is run
// here.
void TLogPage::W3CLogFieldsBitButtonClick() {
  TLogFieldsForm chooser(window());
  std::unique_ptr<QBData> reply;
  if (!Send(*LogRequest(qbw::GET_RPROXY_LOG_FIELDS, qbw::GET_CPROXY_LOG_FIELDS), reply)) return;
  chooser.SetLogFieldsString(reply->GetValue(qbw::logFieldsString));
  chooser.exec();
  if (!chooser.Applied()) return;
  std::unique_ptr<QBData> request = LogRequest(qbw::SET_RPROXY_LOG_FIELDS, qbw::SET_CPROXY_LOG_FIELDS);
  request->SetValue(qbw::logFieldsString, chooser.GetLogFieldsString());
  SendChange(*request);
}

// The dialog gets the listener's name and not the rule, so its list applies to the listener as a
// whole.
void TLogPage::LoggingExceptedIPsBitBtnClick() {
  TImportExportLogExceptionsForm form(window(), Frame().ListenerName());
  form.exec();
}

// Only builds the controls; the list of addresses is requested in showEvent, so creating the
// dialog sends nothing.
TImportExportLogExceptionsForm::TImportExportLogExceptionsForm(QWidget* owner, const std::string& listenerName)
    : QDialog(owner), FListenerName(listenerName) {
  setObjectName("ImportExportLogExceptionsForm");
  setWindowTitle("Logging Excepted IPs");
  setWindowFlag(Qt::Tool);
  Memo = new QPlainTextEdit;
  Memo->setObjectName("Memo");
  QPushButton* apply = NamedButton("ApplySaveUsersBitBtn", "&Apply && Save", "Apply the users");
  QPushButton* cancel = NamedButton("CancelBitBtn", "&Cancel");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(apply);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("From this form you can add/remove client IPs whose requests to be NOT logged."));
  layout->addWidget(Memo);
  layout->addLayout(buttons);
  connect(apply, &QPushButton::clicked, this, &TImportExportLogExceptionsForm::ApplySaveUsersBitBtnClick);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Loads the list each time the dialog is shown, one address per memo line, replacing the memo's
// text. After a failed request the memo stays as it is.
void TImportExportLogExceptionsForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  std::unique_ptr<QBData> reply;
  if (!SendPageRequest(*ListenerRequest(FListenerName, qbw::GET_RPROXY_LOG_EXCEPTIONS), reply)) return;
  SetMemoLines(Memo, platform::ParseCommaText(reply->GetValue(qbw::IPList)));
  Memo->setFocus();
}

// Sends the complete memo as one comma text, a word per line, which is the form showEvent splits
// again. Only a result of "true" closes the dialog; after a refusal or a failed exchange it stays
// open with the typed text, so the user can correct it and try again.
void TImportExportLogExceptionsForm::ApplySaveUsersBitBtnClick() {
  std::unique_ptr<QBData> request = ListenerRequest(FListenerName, qbw::SET_RPROXY_LOG_EXCEPTIONS);
  request->SetValue(qbw::IPList, platform::CommaTextOf(MemoLines(Memo)));
  std::unique_ptr<QBData> reply;
  if (!SendPageRequest(*request, reply)) return;
  if (IsTrue(reply->GetValue(qbw::result))) {
    ShowInformationMessage("Logging excepted IP addresses successfully imported!");
    accept();
    return;
  }
  ShowWarningMessage(RefusalText(*reply));
}

}  // namespace zv
