#include "admin_gui/proxy_pages/options_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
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

constexpr int kMaxConnections = 4800;

enum Only { Both, ReverseOnly, ContentOnly };

// One box of the page: its field, control name, label, key filter length in the reverse proxy
// and in the content proxy (0: address characters), its own length limit (0: none).
struct EditSpec {
  std::string_view Field;
  const char* Name;
  const char* Label;
  int ReverseDigits, ContentDigits, MaxChars;
  Only Where;
};

const EditSpec kEdits[] = {
    {qbw::ip, "HTTPIPEdit", "Listening IP:", 0, 0, 0, Both},
    {qbw::listeningPort, "ListeningPortWebLinkEdit", "HTTP Port:", 5, 5, 5, Both},
    {qbw::secureServerPort, "ListeningSecurePortWebLinkEdit", "SSL Port:", 5, 5, 5, ReverseOnly},
    {qbw::connectionLimit, "MaximumConnectionsEdit", "Maximum Connections:", 4, 5, 0, Both},
    {qbw::keepAliveTimeout, "KeepAliveTimeoutLabeledEdit", "Keep-Alive Timeout (s):", 3, 3, 0, Both},
    {qbw::keepAliveMaxRequests, "KeepAliveMaxRequestsEdit", "Max Requests:", 4, 4, 0, Both},
    {qbw::clientsPerThread, "ClientsPerThreadsLabeledEdit", "Clients per Thread:", 4, 4, 0, Both},
    {qbw::maxThreadsPooled, "MaxThreadsPooledLabeledEdit", "Max Threads Pooled:", 4, 4, 0, Both},
    {qbw::requestTimeout, "RequestTimeoutEdit", "Request Timeout (s):", 3, 2, 0, Both},
    {qbw::requestSizeLimit, "RequestSizeLimitEdit", "Header Size (Bytes):", 6, 6, 0, Both},
    {qbw::requestTotalTime, "RequestTotalTimeEdit", "Total Time (s):", 3, 2, 0, Both},
    {qbw::clientTransferTimeout, "ClientTransferTimeoutEdit", "Client Transfer Timeout (s):", 3, 3, 0, Both},
    {qbw::serverTransferTimeout, "ServerTransferTimeoutEdit", "Web Server Transfer Timeout (s):", 3, 3, 0, Both},
    {qbw::TCPWindowSize, "TCPWindowSizeEdit", "TCP Window (Bytes):", 6, 6, 0, Both},
    {qbw::receiveBufferSize, "ReceiveBufferSizeEdit", "Receive Buffer (Bytes):", 6, 6, 0, Both},
    {qbw::sendBufferSize, "SendBufferSizeEdit", "Send Buffer (Bytes):", 6, 6, 0, Both},
    {qbw::sendBulkSize, "SendBulkSizeEdit", "Send Bulk (Bytes):", 6, 6, 0, Both},
    {qbw::maxFailTimes, "MaxFailTimesEdit", "Max Fail Times:", 4, 4, 0, ReverseOnly},
    {qbw::maxPreferredPingLimit, "MaxPreferredPingEdit", "Preferred HTTP(S) Ping (msecs):", 5, 5, 0, ReverseOnly},
    {qbw::failureResetPeriod, "FailResetPeriodEdit", "Fail Times Reset Period (secs):", 5, 5, 0, ReverseOnly},
    {qbw::bandwidthLimit, "BandwidthLimitLabeledEdit", "Server-wide Bandwidth (KBps):", 5, 5, 0, ContentOnly},
    {qbw::ulbwLimit, "ULBWLimitLabeledEdit", "UL per Connection (KBps):", 5, 5, 6, ContentOnly},
    {qbw::dlbwLimit, "DLBWLimitEdit", "DL per Connection (KBps):", 5, 5, 0, ContentOnly},
    {qbw::connectionsPerIP, "ConnectionsPerIPLimitLabeledEdit", "Connections per IP (No limit: 0):", 5, 5, 6, ContentOnly},
    {qbw::transparentRedirectionPort, "TransparentRedirectionPortEdit", "Port to Redirect:", 5, 5, 0, ContentOnly},
    {qbw::transparentNetworkIP, "TransparentNetworkIPEdit", "IP:", 0, 0, 0, ContentOnly},
    {qbw::transparentNetworkMask, "TransparentNetworkMaskEdit", "Mask:", 0, 0, 0, ContentOnly},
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
  std::vector<const char*> Items;
  int Initial;
  Only Where;
};

const ComboSpec kCombos[] = {
    {qbw::serverStringMode, "ServerStringModeComboBox", "\"Server\" Response Header:",
     {"ZvProxy + version", "ZvProxy", "Remove"}, 0, ReverseOnly},
    {qbw::serverStringMode, "ViaModeComboBox", "\"Via\" Response Header",
     {"ZvProxy + version", "ZvProxy", "Remove"}, 0, ContentOnly},
    {qbw::XClientCountryMode, "XClientCountryComboBox", "\"X-Client-Country\" Request Header:",
     {"Don't Add to Request", "Add Short Country Name", "Add Full Country Name"}, 1, ReverseOnly},
    {qbw::proxyMode, "ModeComboBox", "Proxy Mode:", {"Forward", "Transparent"}, 0, ContentOnly},
};

bool Applies(Only where, bool reverse) {
  return where == Both || (where == ReverseOnly) == reverse;
}

}  // namespace

TOptionsPage::TOptionsPage(ProxyFrameCommon& frame) : FramePage(frame) {
  const bool reverse = Reverse();
  auto* grid = new QGridLayout(this);
  auto* left = new QFormLayout;
  auto* right = new QFormLayout;
  grid->addLayout(left, 0, 0);
  grid->addLayout(right, 0, 1);
  int row = 0;
  const auto place = [&](const QString& label, QWidget* control) {
    (row++ % 2 == 0 ? left : right)->addRow(label, control);
  };
  for (const EditSpec& spec : kEdits) {
    if (!Applies(spec.Where, reverse)) continue;
    auto* edit = new QLineEdit;
    edit->setObjectName(spec.Name);
    if (spec.MaxChars > 0) edit->setMaxLength(spec.MaxChars);
    if (spec.Field == qbw::connectionLimit) {
      edit->installEventFilter(this);  // its own key handlers
    } else {
      LimitToDigits(edit, reverse ? spec.ReverseDigits : spec.ContentDigits);
    }
    const bool listeningPort = spec.Field == qbw::listeningPort;
    place(listeningPort && !reverse ? "Listening Port:" : spec.Label, edit);
    FEdits.push_back({spec.Field, edit});
    if (spec.Field == qbw::connectionLimit) {
      HTTPMaxConnectionsTrackBar = new QSlider(Qt::Horizontal);
      HTTPMaxConnectionsTrackBar->setObjectName("HTTPMaxConnectionsTrackBar");
      HTTPMaxConnectionsTrackBar->setRange(1, kMaxConnections);
      HTTPMaxConnectionsTrackBar->setTickPosition(QSlider::NoTicks);
      place("", HTTPMaxConnectionsTrackBar);
    }
  }
  for (const CheckSpec& spec : kChecks) {
    if (!Applies(spec.Where, reverse)) continue;
    auto* box = new QCheckBox(spec.Caption);
    box->setObjectName(spec.Name);
    place("", box);
    FChecks.push_back({spec.Field, box});
  }
  for (const ComboSpec& spec : kCombos) {
    if (!Applies(spec.Where, reverse)) continue;
    auto* combo = new QComboBox;
    combo->setObjectName(spec.Name);
    for (const char* item : spec.Items) combo->addItem(item);
    combo->setCurrentIndex(spec.Initial);
    place(spec.Label, combo);
    FCombos.push_back({spec.Field, combo});
  }
  auto* buttons = new QHBoxLayout;
  const auto defaultButton = [&](const char* name, const char* caption, const char* box,
                                 const char* text) {
    auto* button = new QPushButton(caption);
    button->setObjectName(name);
    buttons->addWidget(button);
    connect(button, &QPushButton::clicked, this, [this, box, text] {
      static_cast<QLineEdit*>(Find(box))->setText(text);
    });
  };
  defaultButton("HTTPIPButton", "All Unassigned", "HTTPIPEdit", "0.0.0.0");
  defaultButton("HTTPDefaultPortButton", "Default", "ListeningPortWebLinkEdit", "80");
  if (reverse) {
    defaultButton("HTTPSDefaultPortButton", "Default", "ListeningSecurePortWebLinkEdit", "443");
  }
  ApplyAndSaveServerSettingsButton = new QPushButton("Save && Restart");
  ApplyAndSaveServerSettingsButton->setObjectName("ApplyAndSaveServerSettingsButton");
  buttons->addStretch();
  buttons->addWidget(ApplyAndSaveServerSettingsButton);
  grid->addLayout(buttons, 1, 0, 1, 2);
  grid->setRowStretch(2, 1);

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
  connect(KeepAliveEnabledCheckBox, &QCheckBox::clicked, this,
          &TOptionsPage::KeepAliveEnabledCheckBoxClick);
  connect(HTTPMaxConnectionsTrackBar, &QSlider::valueChanged, this,
          &TOptionsPage::HTTPMaxConnectionsTrackBarChange);
  connect(ApplyAndSaveServerSettingsButton, &QPushButton::clicked, this,
          &TOptionsPage::ApplyAndSaveServerSettingsButtonClick);
}

bool TOptionsPage::Reverse() const { return Frame().Kind() == ListenerKind::ReverseProxy; }

QWidget* TOptionsPage::Find(const char* name) const { return findChild<QWidget*>(name); }

void TOptionsPage::TabSheetOptionsHTTPShow() {
  if (Frame().closing) return;
  const bool reverse = Reverse();
  std::unique_ptr<QBData> request = Request(reverse ? qbw::GET_RPROXY_OPTIONS : qbw::GET_CPROXY_OPTIONS);
  // The Log page's chosen rule joins the request with that page.
  if (reverse) request->SetValue(qbw::domainName, "");
  std::unique_ptr<QBData> reply;
  if (!Send(*request, reply) || Frame().closing) return;
  for (const Bound& b : FEdits) {
    static_cast<QLineEdit*>(b.Control)->setText(Q(reply->GetValue(b.Field)));
  }
  for (const Bound& b : FChecks) {
    static_cast<QCheckBox*>(b.Control)->setChecked(reply->GetValue(b.Field) == qbw::True);
  }
  for (const Bound& b : FCombos) {
    auto* combo = static_cast<QComboBox*>(b.Control);
    const int index = ToIntDef(reply->GetValue(b.Field), 0);
    combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : 0);
  }
  FTyping = false;
  HTTPMaxConnectionsTrackBar->setValue(ToIntDef(reply->GetValue(qbw::connectionLimit), 0));
  MaximumConnectionsEdit->setText(QString::number(HTTPMaxConnectionsTrackBar->value()));
  KeepAliveEnabledCheckBoxClick();
  if (reverse) URLTranslationCheckBoxClick();
}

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
  if (!Send(*request, reply) || ShowRefusal(*reply)) return;
  RestartAskingEach();
}

void TOptionsPage::KeepAliveEnabledCheckBoxClick() {
  const bool on = KeepAliveEnabledCheckBox->isChecked();
  Find("KeepAliveTimeoutLabeledEdit")->setEnabled(on);
  // The content proxy keeps the request count editable.
  if (Reverse()) Find("KeepAliveMaxRequestsEdit")->setEnabled(on);
}

void TOptionsPage::URLTranslationCheckBoxClick() {
  TranslateContentCheckBox->setEnabled(URLTranslationCheckBox->isChecked());
}

void TOptionsPage::HTTPMaxConnectionsTrackBarChange() {
  if (!FTyping) MaximumConnectionsEdit->setText(QString::number(HTTPMaxConnectionsTrackBar->value()));
}

void TOptionsPage::MaximumConnectionsEditKeyUp() {
  int value = ToIntDef(MaximumConnectionsEdit->text().trimmed().toStdString(), 0);
  if (value > kMaxConnections) {
    MaximumConnectionsEdit->setText(QString::number(kMaxConnections));
    value = kMaxConnections;
  }
  HTTPMaxConnectionsTrackBar->setValue(value);
  FTyping = false;
}

bool TOptionsPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched != MaximumConnectionsEdit) return FramePage::eventFilter(watched, event);
  if (event->type() == QEvent::KeyPress) {
    const bool refused =
        !FilterNumericKey(MaximumConnectionsEdit, static_cast<QKeyEvent*>(event), Reverse() ? 4 : 5);
    FTyping = true;
    return refused;
  }
  if (event->type() == QEvent::KeyRelease) MaximumConnectionsEditKeyUp();
  return false;
}

}  // namespace zv
