/*
 * Builds the listener options form of either proxy from tables, loads it from the engine and sends
 * it back. The constructor walks the tables, skips entries of the other frame and records each
 * control with its protocol field in FEdits, FChecks or FCombos; loading and saving then just run
 * through these three lists. The connection limit is the exception, as a slider and a text box
 * show the same number and FTyping stops the slider from overwriting the box during typing. A save
 * that succeeds is followed by the restart step.
 */
#include "admin_gui/proxy_pages/options_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

#include "admin_gui/client/site_entries.h"
#include "admin_gui/core/dialogs.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// Both the end of the slider's range and the cap on a typed number, so the two controls can agree.
constexpr int kMaxConnections = 4800;

// Which frame a table entry belongs to, as tested by Applies.
enum Only { Both, ReverseOnly, ContentOnly };

// The page's groups, in the order they fill the two columns; a title of nullptr leaves the
// group out of that frame, an empty title draws a group without one.
enum Group {
  // These values index kGroups and the constructor's `rows`, so a new group needs its kGroups
  // entry at the same position and must stand before GroupCount.
  ListeningIP, HTTPPort, SSLPort, MaximumConnections, KeepAlive, ThreadingModel, FailureDetection,
  BandwidthLimits, ConnectionsPerIP, RequestLimits, TransferTimeouts, BufferSizes, Transparent,
  GroupCount
};

struct GroupSpec {
  const char* ReverseTitle;
  const char* ContentTitle;
  bool RightColumn;
};

// One entry per Group value, in the same order. A group without a title gets no form layout in
// that frame, so its boxes in kEdits must be kept out of that frame too: SSLPort has no content
// title, and its box is ReverseOnly.
const GroupSpec kGroups[GroupCount] = {
    {"Listening IP", "Listening IP", false},
    {"HTTP Port", "Listening Port", false},
    {"SSL Port", nullptr, false},
    {"Maximum Connections", "Maximum Connections", false},
    {"", "", false},
    {"Threading Model", "Threading Model", false},
    {"Server Failure Detection", nullptr, false},
    {nullptr, "Bandwidth Limits", false},
    {nullptr, "Connections per IP", false},
    {"Request Limits", "Request Limits", true},
    {"Transfer Timeouts", "Transfer Timeout", true},
    {"Buffer Sizes", "Buffer Sizes", true},
    {nullptr, "Transparent Proxy Redirection Settings", true},
};

// One box of the page: its field, control name, group, row label (in the reverse proxy and, when
// it differs, in the content proxy; nullptr: the box joins the row above after "/"), the unit
// after it, its key filter length in the reverse proxy and in the content proxy (0: address
// characters) and its own length limit (0: none).
struct EditSpec {
  // The key of the value in both the options reply and the save request.
  std::string_view Field;
  const char* Name;
  Group In;
  const char* Label;
  const char* ContentLabel;
  const char* Unit;
  // The filter lengths can differ by frame: the request timeout takes 3 digits in the reverse
  // proxy and 2 in the content proxy.
  int ReverseDigits, ContentDigits, MaxChars;
  Only Where;
};

// Table order is row order within a group. An entry with a nullptr label must come right after the
// box it joins, as DLBWLimitEdit follows ULBWLimitLabeledEdit to form the single row "UL / DL per
// Connection".
const EditSpec kEdits[] = {
    {qbw::ip, "HTTPIPEdit", ListeningIP, "", nullptr, "", 0, 0, 0, Both},
    {qbw::listeningPort, "ListeningPortWebLinkEdit", HTTPPort, "", nullptr, "", 5, 5, 5, Both},
    {qbw::secureServerPort, "ListeningSecurePortWebLinkEdit", SSLPort, "", nullptr, "", 5, 5, 5, ReverseOnly},
    {qbw::connectionLimit, "MaximumConnectionsEdit", MaximumConnections, "", nullptr, "", 4, 5, 0, Both},
    {qbw::keepAliveTimeout, "KeepAliveTimeoutLabeledEdit", KeepAlive, "Timeout", nullptr, "s", 3, 3, 0, Both},
    {qbw::keepAliveMaxRequests, "KeepAliveMaxRequestsEdit", KeepAlive, "Max Requests", nullptr, "", 4, 4, 0, Both},
    {qbw::clientsPerThread, "ClientsPerThreadsLabeledEdit", ThreadingModel, "Clients per Thread:", nullptr, "", 4, 4, 0, Both},
    {qbw::maxThreadsPooled, "MaxThreadsPooledLabeledEdit", ThreadingModel, "Max Threads Pooled:", nullptr, "", 4, 4, 0, Both},
    {qbw::requestTimeout, "RequestTimeoutEdit", RequestLimits, "Timeout", nullptr, "s", 3, 2, 0, Both},
    {qbw::requestSizeLimit, "RequestSizeLimitEdit", RequestLimits, "Header Size", nullptr, "Bytes", 6, 6, 0, Both},
    {qbw::requestTotalTime, "RequestTotalTimeEdit", RequestLimits, "Total Time", nullptr, "s", 3, 2, 0, Both},
    {qbw::clientTransferTimeout, "ClientTransferTimeoutEdit", TransferTimeouts, "Client:", "Client", "s", 3, 3, 0, Both},
    {qbw::serverTransferTimeout, "ServerTransferTimeoutEdit", TransferTimeouts, "Web Server:", "Server", "s", 3, 3, 0, Both},
    {qbw::TCPWindowSize, "TCPWindowSizeEdit", BufferSizes, "TCP Window", nullptr, "Bytes", 6, 6, 0, Both},
    {qbw::receiveBufferSize, "ReceiveBufferSizeEdit", BufferSizes, "Receive", nullptr, "Bytes", 6, 6, 0, Both},
    {qbw::sendBufferSize, "SendBufferSizeEdit", BufferSizes, "Send", nullptr, "Bytes", 6, 6, 0, Both},
    {qbw::sendBulkSize, "SendBulkSizeEdit", BufferSizes, "Send Bulk", nullptr, "Bytes", 6, 6, 0, Both},
    {qbw::maxFailTimes, "MaxFailTimesEdit", FailureDetection, "Max Fail Times:", nullptr, "", 4, 4, 0, ReverseOnly},
    {qbw::maxPreferredPingLimit, "MaxPreferredPingEdit", FailureDetection, "Preferred HTTP(S) Ping (msecs):", nullptr, "", 5, 5, 0, ReverseOnly},
    {qbw::failureResetPeriod, "FailResetPeriodEdit", FailureDetection, "Fail Times Reset Period (secs):", nullptr, "", 5, 5, 0, ReverseOnly},
    {qbw::bandwidthLimit, "BandwidthLimitLabeledEdit", BandwidthLimits, "Server-wide", nullptr, "KBps", 5, 5, 0, ContentOnly},
    {qbw::ulbwLimit, "ULBWLimitLabeledEdit", BandwidthLimits, "UL / DL per Connection", nullptr, "", 5, 5, 6, ContentOnly},
    {qbw::dlbwLimit, "DLBWLimitEdit", BandwidthLimits, nullptr, nullptr, "KBps", 5, 5, 0, ContentOnly},
    {qbw::connectionsPerIP, "ConnectionsPerIPLimitLabeledEdit", ConnectionsPerIP, "", nullptr, "No limit: 0", 5, 5, 6, ContentOnly},
    {qbw::transparentRedirectionPort, "TransparentRedirectionPortEdit", Transparent, "Port to Redirect:", nullptr, "", 5, 5, 0, ContentOnly},
    {qbw::transparentNetworkIP, "TransparentNetworkIPEdit", Transparent, "IP:", nullptr, "", 0, 0, 0, ContentOnly},
    {qbw::transparentNetworkMask, "TransparentNetworkMaskEdit", Transparent, "Mask:", nullptr, "", 0, 0, 0, ContentOnly},
};

struct CheckSpec {
  std::string_view Field;
  const char* Name;
  const char* Caption;
  Only Where;
};

const CheckSpec kChecks[] = {
    {qbw::keepAliveEnabled, "KeepAliveEnabledCheckBox", "Keep-Alive", Both},
    {qbw::persistentCookie, "PersistentCookiesCheckBox", "Persistent Web Server Match", ReverseOnly},
    {qbw::URLTranslate, "URLTranslationCheckBox", "Link Translation (Default Value)", ReverseOnly},
    {qbw::translateContent, "TranslateContentCheckBox", "Content Translation (Default Value)", ReverseOnly},
    {qbw::accept500AsError, "Accept500ResponseAsErrorCheckBox", "Accept 500 Responses as Server Error", ReverseOnly},
};

struct ComboSpec {
  std::string_view Field;
  const char* Name;
  const char* Label;
  // An item's position is the number loaded and sent, so reordering the items changes what a
  // stored number means.
  std::vector<const char*> Items;
  // The item shown until a reply has been loaded.
  int Initial;
  Only Where;
};

// serverStringMode stands here twice under different control names. The last column leaves one of
// them per frame, so the field is loaded into and saved from a single list.
const ComboSpec kCombos[] = {
    {qbw::serverStringMode, "ServerStringModeComboBox", "\"Server\" Response Header:",
     {"ZvProxy + version", "ZvProxy", "Remove"}, 0, ReverseOnly},
    {qbw::serverStringMode, "ViaModeComboBox", "\"Via\" Response Header",
     {"ZvProxy + version", "ZvProxy", "Remove"}, 0, ContentOnly},
    {qbw::XClientCountryMode, "XClientCountryComboBox", "\"X-Client-Country\" Request Header:",
     {"Don't Add to Request", "Add Short Country Name", "Add Full Country Name"}, 1, ReverseOnly},
    {qbw::proxyMode, "ModeComboBox", "Proxy Mode:", {"Forward", "Transparent"}, 0, ContentOnly},
};

// For an entry of one frame both sides must agree: ContentOnly makes the left side false, so it
// applies when `reverse` is false.
bool Applies(Only where, bool reverse) {
  return where == Both || (where == ReverseOnly) == reverse;
}

}  // namespace

// Signals are connected at the very end, so the values set while building, such as the slider's
// range, run none of the handlers.
TOptionsPage::TOptionsPage(ProxyFrameCommon& frame) : FramePage(frame) {
  const bool reverse = Reverse();
  // Two columns of groups; the switches and drop-down lists below the right column.
  auto* page = new QVBoxLayout(this);
  auto* columns = new QHBoxLayout;
  auto* leftColumn = new QVBoxLayout;
  auto* rightColumn = new QVBoxLayout;
  columns->addLayout(leftColumn, 1);
  columns->addLayout(rightColumn, 1);
  page->addLayout(columns);
  // Stays null for a group this frame leaves out.
  QFormLayout* rows[GroupCount] = {};
  for (int g = 0; g < GroupCount; ++g) {
    const char* title = reverse ? kGroups[g].ReverseTitle : kGroups[g].ContentTitle;
    if (title == nullptr) continue;
    auto* group = new QGroupBox(title);
    rows[g] = new QFormLayout(group);
    rows[g]->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    (kGroups[g].RightColumn ? rightColumn : leftColumn)->addWidget(group);
  }
  // The row of a box: the box and what follows it (its unit, a default button).
  QHBoxLayout* lastRow = nullptr;
  // Puts a box in its group and starts a new row unless the label is nullptr. `lastRow` lives
  // outside the lambda, which lets the next box join the same row. The row is returned so that a
  // default button can be added behind the unit.
  const auto addRow = [&](Group g, const char* label, QLineEdit* edit, const char* unit) {
    if (label == nullptr && lastRow != nullptr) {
      lastRow->addWidget(new QLabel("/"));
    } else {
      lastRow = new QHBoxLayout;
      // Without a label the row spans both columns of the form.
      if (*label == '\0') {
        rows[g]->addRow(lastRow);
      } else {
        rows[g]->addRow(label, lastRow);
      }
    }
    lastRow->addWidget(edit, 1);
    if (*unit != '\0') lastRow->addWidget(new QLabel(unit));
    return lastRow;
  };
  // The button only fills in the text; the engine learns of it when the page is saved.
  const auto defaultButton = [this](QHBoxLayout* row, const char* name, const char* caption,
                                    QLineEdit* box, const char* text) {
    auto* button = new QPushButton(caption);
    button->setObjectName(name);
    row->addWidget(button);
    connect(button, &QPushButton::clicked, this, [box, text] { box->setText(text); });
  };
  // Made before the table loop so that it becomes the first row of its group, above the timeout
  // and the request count.
  KeepAliveEnabledCheckBox = new QCheckBox("Keep-Alive");
  KeepAliveEnabledCheckBox->setObjectName("KeepAliveEnabledCheckBox");
  rows[KeepAlive]->addRow(KeepAliveEnabledCheckBox);
  FChecks.push_back({qbw::keepAliveEnabled, KeepAliveEnabledCheckBox});
  for (const EditSpec& spec : kEdits) {
    if (!Applies(spec.Where, reverse)) continue;
    auto* edit = new QLineEdit;
    edit->setObjectName(spec.Name);
    if (spec.MaxChars > 0) edit->setMaxLength(spec.MaxChars);
    const int digits = reverse ? spec.ReverseDigits : spec.ContentDigits;
    // The box is tied to the slider, so its keys go through eventFilter, which checks the digits
    // and also tracks typing.
    if (spec.Field == qbw::connectionLimit) {
      edit->installEventFilter(this);  // its own key handlers
      FitEditToDigits(edit, digits);
    } else {
      LimitToDigits(edit, digits);
    }
    // The content proxy's own label wins where there is one: "Server" there, "Web Server:" in the
    // reverse proxy.
    const char* label = !reverse && spec.ContentLabel != nullptr ? spec.ContentLabel : spec.Label;
    QHBoxLayout* row = nullptr;
    // Slider and box share a row built by hand, so the label and unit of this entry go unused and
    // `lastRow` keeps its value.
    if (spec.Field == qbw::connectionLimit) {
      HTTPMaxConnectionsTrackBar = new QSlider(Qt::Horizontal);
      HTTPMaxConnectionsTrackBar->setObjectName("HTTPMaxConnectionsTrackBar");
      HTTPMaxConnectionsTrackBar->setRange(1, kMaxConnections);
      HTTPMaxConnectionsTrackBar->setTickPosition(QSlider::NoTicks);
      row = new QHBoxLayout;
      row->addWidget(HTTPMaxConnectionsTrackBar, 3);
      row->addWidget(edit, 1);
      rows[spec.In]->addRow(row);
    } else {
      row = addRow(spec.In, label, edit, spec.Unit);
    }
    if (spec.Field == qbw::ip) defaultButton(row, "HTTPIPButton", "All Unassigned", edit, "0.0.0.0");
    if (spec.Field == qbw::listeningPort) defaultButton(row, "HTTPDefaultPortButton", "Default", edit, "80");
    if (spec.Field == qbw::secureServerPort) {
      defaultButton(row, "HTTPSDefaultPortButton", "Default", edit, "443");
    }
    FEdits.push_back({spec.Field, edit});
  }
  auto* switches = new QFormLayout;
  rightColumn->addLayout(switches);
  for (const CheckSpec& spec : kChecks) {
    // The Keep-Alive box was made and recorded above; another one would put its field in FChecks
    // twice.
    if (!Applies(spec.Where, reverse) || spec.Field == qbw::keepAliveEnabled) continue;
    auto* box = new QCheckBox(spec.Caption);
    box->setObjectName(spec.Name);
    switches->addRow(box);
    FChecks.push_back({spec.Field, box});
  }
  for (const ComboSpec& spec : kCombos) {
    if (!Applies(spec.Where, reverse)) continue;
    auto* combo = new QComboBox;
    combo->setObjectName(spec.Name);
    for (const char* item : spec.Items) combo->addItem(item);
    combo->setCurrentIndex(spec.Initial);
    // The label above its list: beside it the longest label leaves the list too little room.
    switches->addRow(new QLabel(spec.Label));
    switches->addRow(combo);
    FCombos.push_back({spec.Field, combo});
  }
  leftColumn->addStretch();
  rightColumn->addStretch();
  // The doubled ampersand is drawn as one; a single one would mark a shortcut key.
  ApplyAndSaveServerSettingsButton = new QPushButton("Save && Restart");
  ApplyAndSaveServerSettingsButton->setObjectName("ApplyAndSaveServerSettingsButton");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ApplyAndSaveServerSettingsButton);
  page->addLayout(buttons);
  page->addStretch();

  // The names must match those in the tables, since findChild gives null for a name it does not
  // find. The controls can be found by now because the layouts have made them descendants of the
  // page.
  HTTPIPEdit = static_cast<QLineEdit*>(Find("HTTPIPEdit"));
  ListeningPortWebLinkEdit = static_cast<QLineEdit*>(Find("ListeningPortWebLinkEdit"));
  MaximumConnectionsEdit = static_cast<QLineEdit*>(Find("MaximumConnectionsEdit"));
  KeepAliveEnabledCheckBox = static_cast<QCheckBox*>(Find("KeepAliveEnabledCheckBox"));
  if (reverse) {
    ListeningSecurePortWebLinkEdit = static_cast<QLineEdit*>(Find("ListeningSecurePortWebLinkEdit"));
    URLTranslationCheckBox = static_cast<QCheckBox*>(Find("URLTranslationCheckBox"));
    TranslateContentCheckBox = static_cast<QCheckBox*>(Find("TranslateContentCheckBox"));
    connect(URLTranslationCheckBox, &QCheckBox::clicked, this,
            &TOptionsPage::URLTranslationCheckBoxClick);
  }
  // clicked is emitted for the user's clicks but not for setChecked, so loading the page has to
  // call these handlers itself.
  connect(KeepAliveEnabledCheckBox, &QCheckBox::clicked, this,
          &TOptionsPage::KeepAliveEnabledCheckBoxClick);
  // valueChanged is emitted for setValue as well, which is why its handler looks at FTyping.
  connect(HTTPMaxConnectionsTrackBar, &QSlider::valueChanged, this,
          &TOptionsPage::HTTPMaxConnectionsTrackBarChange);
  connect(ApplyAndSaveServerSettingsButton, &QPushButton::clicked, this,
          &TOptionsPage::ApplyAndSaveServerSettingsButtonClick);
}

bool TOptionsPage::Reverse() const { return Frame().Kind() == ListenerKind::ReverseProxy; }

QWidget* TOptionsPage::Find(const char* name) const { return findChild<QWidget*>(name); }

// Overwrites all recorded controls with the engine's values, so edits not yet saved are lost when
// the page is shown again.
void TOptionsPage::TabSheetOptionsHTTPShow() {
  if (Frame().closing) return;
  const bool reverse = Reverse();
  std::unique_ptr<QBData> request = Request(reverse ? qbw::GET_RPROXY_OPTIONS : qbw::GET_CPROXY_OPTIONS);
  // The Log page's chosen rule joins the request with that page.
  if (reverse) request->SetValue(qbw::domainName, "");
  std::unique_ptr<QBData> reply;
  // Without a reply the controls keep what they showed.
  if (!Send(*request, reply) || Frame().closing) return;
  for (const Bound& b : FEdits) {
    static_cast<QLineEdit*>(b.Control)->setText(Q(reply->GetValue(b.Field)));
  }
  for (const Bound& b : FChecks) {
    // Ticked only for the exact protocol word for true; an empty or different value clears the
    // box.
    static_cast<QCheckBox*>(b.Control)->setChecked(reply->GetValue(b.Field) == qbw::True);
  }
  for (const Bound& b : FCombos) {
    auto* combo = static_cast<QComboBox*>(b.Control);
    const int index = ToIntDef(reply->GetValue(b.Field), 0);
    // A number outside the list falls back to the first item: 7 in a list of three selects index
    // 0.
    combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : 0);
  }
  // Cleared first so that the slider may write to the box again.
  FTyping = false;
  HTTPMaxConnectionsTrackBar->setValue(ToIntDef(reply->GetValue(qbw::connectionLimit), 0));
  // The slider clamps to 1 through 4800 and emits nothing if its value stays the same. Copying it
  // back makes the box agree in both cases: a reply of 6000 first put "6000" in the box, and it
  // now reads 4800.
  MaximumConnectionsEdit->setText(QString::number(HTTPMaxConnectionsTrackBar->value()));
  KeepAliveEnabledCheckBoxClick();
  if (reverse) URLTranslationCheckBoxClick();
}

// Sends the complete set of options, not just the changed ones. Disabled controls are included, so
// a greyed-out timeout keeps its value in the request.
void TOptionsPage::ApplyAndSaveServerSettingsButtonClick() {
  const bool reverse = Reverse();
  std::unique_ptr<QBData> request =
      Request(reverse ? qbw::SET_RPROXY_SERVER_OPTIONS : qbw::SET_CPROXY_SERVER_OPTIONS);
  for (const Bound& b : FEdits) request->SetValue(b.Field, S(static_cast<QLineEdit*>(b.Control)->text()));
  for (const Bound& b : FChecks) {
    request->SetValue(b.Field, TrueFalse(static_cast<QCheckBox*>(b.Control)->isChecked()));
  }
  for (const Bound& b : FCombos) {
    request->SetValue(b.Field, std::to_string(static_cast<QComboBox*>(b.Control)->currentIndex()));
  }
  // The Cache Options page sends these two with its own command.
  request->SetValue(qbw::cacheExceptionsExtensions, "");
  request->SetValue(qbw::serveStaleCache, "");
  std::unique_ptr<QBData> reply;
  // If the change does not go through, the restart step is skipped and the form stays as it is.
  if (!SendChange(*request, reply)) return;
  RestartAskingEach();
}

// Runs on a click and at the end of loading, so the boxes match the switch in both cases.
void TOptionsPage::KeepAliveEnabledCheckBoxClick() {
  const bool on = KeepAliveEnabledCheckBox->isChecked();
  Find("KeepAliveTimeoutLabeledEdit")->setEnabled(on);
  // The content proxy keeps the request count editable.
  if (Reverse()) Find("KeepAliveMaxRequestsEdit")->setEnabled(on);
}

// Connected and called in the reverse proxy only, where both boxes exist. Disabling the second box
// leaves its tick alone, and saving still sends it.
void TOptionsPage::URLTranslationCheckBoxClick() {
  TranslateContentCheckBox->setEnabled(URLTranslationCheckBox->isChecked());
}

void TOptionsPage::HTTPMaxConnectionsTrackBarChange() {
  // While a key is being handled the box must keep what was typed. An emptied box reads as 0,
  // which the slider raises to 1; without the check a "1" would appear in the box the user just
  // cleared.
  if (!FTyping) MaximumConnectionsEdit->setText(QString::number(HTTPMaxConnectionsTrackBar->value()));
}

// Carries the typed number to the slider once the key is released and the text has changed. Text
// that is no number counts as 0.
void TOptionsPage::MaximumConnectionsEditKeyUp() {
  int value = ToIntDef(MaximumConnectionsEdit->text().trimmed().toStdString(), 0);
  // Four digits can exceed the limit: 4999 becomes 4800 in the box as well as on the slider.
  if (value > kMaxConnections) {
    MaximumConnectionsEdit->setText(QString::number(kMaxConnections));
    value = kMaxConnections;
  }
  // Must come before FTyping is cleared, since it can emit valueChanged at once and the handler
  // would then rewrite the box.
  HTTPMaxConnectionsTrackBar->setValue(value);
  FTyping = false;
}

// Sees the box's events before the box does; returning true keeps an event from it. Other watched
// objects are left to the base class.
bool TOptionsPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched != MaximumConnectionsEdit) return FramePage::eventFilter(watched, event);
  if (event->type() == QEvent::KeyPress) {
    // The lengths 4 and 5 repeat the digit columns of the connectionLimit entry in kEdits and have
    // to change together with them.
    const bool refused =
        !FilterNumericKey(MaximumConnectionsEdit, static_cast<QKeyEvent*>(event), Reverse() ? 4 : 5);
    // Set for a refused key too; the release that follows clears it.
    FTyping = true;
    return refused;
  }
  // The release itself is still passed on to the box.
  if (event->type() == QEvent::KeyRelease) MaximumConnectionsEditKeyUp();
  return false;
}

}  // namespace zv
