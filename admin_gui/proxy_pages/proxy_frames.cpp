#include "admin_gui/proxy_pages/proxy_frames.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/main_form.h"
#include "admin_gui/proxy_pages/actions_page.h"
#include "admin_gui/proxy_pages/cache_options_page.h"
#include "admin_gui/proxy_pages/compression_page.h"
#include "admin_gui/proxy_pages/error_pages_page.h"
#include "admin_gui/proxy_pages/frame_page.h"
#include "admin_gui/proxy_pages/log_page.h"
#include "admin_gui/proxy_pages/monitor_page.h"
#include "admin_gui/proxy_pages/options_page.h"
#include "admin_gui/proxy_pages/protect_pages.h"
#include "admin_gui/proxy_pages/rewrite_pages.h"
#include "admin_gui/proxy_pages/servers_page.h"
#include "admin_gui/proxy_pages/url_rules_page.h"
#include "admin_gui/proxy_pages/wizard.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"
#include "protocol/shared_utils.h"

namespace zv {

int ProxyFrameCommon::RestartCheckDelayMs = ProxyFrameCommon::kDefaultRestartCheckDelayMs;

namespace {

constexpr int kNodeWidgetRole = Qt::UserRole + 1;

// The page for a sheet name, or nullptr where the sheet is still an empty page. The frame builds
// its pages, so the page base (frame_page.h) knows no page class.
FramePage* CreateFramePage(ProxyFrameCommon& frame, std::string_view sheetName) {
  const bool reverse = frame.Kind() == ListenerKind::ReverseProxy;
  if (sheetName == "TabSheetOptionsHTTP") return new TOptionsPage(frame);
  if (reverse && sheetName == "TabSheetServersHTTP") return new TServersPage(frame);
  if (reverse && sheetName == "TabSheetURLsHTTP") return new TURLRulesPage(frame);
  if (sheetName == "TabSheetCompressionHTTP") return new TCompressionPage(frame);
  if (sheetName == "TabSheetStatsHTTP") return new TMonitorPage(frame);
  if (sheetName == "TabSheetActions") return new TActionsPage(frame);
  if (sheetName == "TabSheetLogHTTP") return new TLogPage(frame);
  if (sheetName == "TabSheetErrorPagesHTTP") return new TErrorPagesPage(frame);
  if (sheetName == "TabSheetCacheOptions") return new TCacheOptionsPage(frame);
  if (reverse && sheetName == "TabSheetURLRewrite") return new TURLRewritePage(frame);
  if (reverse && sheetName == "TabSheetHeaderRewrite") return new THeaderRewritePage(frame);
  if (reverse && sheetName == "TabSheetAntiHotLink") return new TAntiHotLinkPage(frame);
  return nullptr;
}

const std::vector<ProxyFrameCommon::PageSpec> kReversePages = {
    {"Status", "TabSheetStatusHTTP", "Status"},
    {"Web Servers", "TabSheetServersHTTP", "Web Servers"},
    {"URL Rules", "TabSheetURLsHTTP", "URL Rules"},
    {"Options", "TabSheetOptionsHTTP", "Options"},
    {"Cache Options", "TabSheetCacheOptions", "Cache Options"},
    {"Firewall", "TabSheetFirewallHTTP", "Firewall"},
    {"Log", "TabSheetLogHTTP", "Log"},
    {"Encryption", "TabSheetEncryptionHTTP", "SSL/TLS Encryption"},
    {"Compression", "TabSheetCompressionHTTP", "Compression"},
    {"URL Rewrite", "TabSheetURLRewrite", "URL Rewrite"},
    {"Header Rewrite", "TabSheetHeaderRewrite", "Header Rewrite"},
    {"Anti-Hotlink", "TabSheetAntiHotLink", "Anti-Hotlink"},
    {"Error Pages", "TabSheetErrorPagesHTTP", "Error Pages"},
    {"Monitor", "TabSheetStatsHTTP", "Monitor"},
    {"Actions", "TabSheetActions", "Actions"},
};

const std::vector<ProxyFrameCommon::PageSpec> kContentPages = {
    {"Status", "TabSheetStatusHTTP", "Status"},
    {"Authentication", "TabSheetAuthHTTP", "Authentication"},
    {"Options", "TabSheetOptionsHTTP", "Options"},
    {"Cache Options", "TabSheetCacheOptions", "Cache Options"},
    {"Filter", "TabSheetFilterHTTP", "Filter"},
    {"Firewall", "TabSheetFirewallHTTP", "Firewall"},
    {"Log", "TabSheetLogHTTP", "Log"},
    {"Compression", "TabSheetCompressionHTTP", "Compression"},
    {"Error Pages", "TabSheetErrorPagesHTTP", "Error Pages"},
    {"Monitor", "TabSheetStatsHTTP", "Monitor"},
    {"Actions", "TabSheetActions", "Actions"},
};

constexpr const char* kRestartHttpCaption = "Really restart HTTP port?";
constexpr const char* kRestartHttpText =
    "Do you want to restart HTTP listener? This would disconnect the connected users.";

const ListenerCommands kReverseHttp = {
    qbw::RPROXY_SERVER_ACTIVE, qbw::RESTART_RPROXY_SERVER, qbw::STOP_RPROXY_SERVER, "unsecure",
    qbw::serverRunning, kRestartHttpCaption, kRestartHttpText, "Really start HTTP port?",
    "Do you want to start the currently not running HTTP port?",
    "ZvProxy could not listen on HTTP port. If you just need the HTTPS port just disregard this "
    "error message.\r\n\r\nPossible cause: The listening port is allocated by another server. "
    "Please select another port from options or move the other application occupying the port "
    "to another port."};

const ListenerCommands kReverseHttps = {
    qbw::RPROXY_SERVER_ACTIVE, qbw::RESTART_RPROXY_SERVER, qbw::STOP_RPROXY_SERVER, "secure",
    qbw::secureServerRunning, "Really restart SSL port?",
    "Do you want to restart HTTPS listener? This would disconnect the connected users.",
    "Really start SSL port?", "Do you want to start the currently not running HTTPS port?",
    "ZvProxy could not listen on HTTPS port. If you just need the HTTP port just disregard this "
    "error message.\r\n\r\nPossible cause: The secure listening port is allocated by another "
    "server or the certificate(s) is/are corrupt. You may try to select another port from "
    "Options and/or replace the cert/private key files from SSL tabsheet."};

const ListenerCommands kContent = {
    qbw::CPROXY_SERVER_ACTIVE, qbw::RESTART_CPROXY_SERVER, qbw::STOP_CPROXY_SERVER, "",
    qbw::serverRunning, kRestartHttpCaption, kRestartHttpText, "Really start HTTP port?",
    "Do you want to start the currently not running HTTP listener?",
    "Proxy server could not listen on the port.\r\n\r\nPossible cause: The listening port is "
    "allocated by another server. Please select another port from options or move the other "
    "application occupying the port to another port."};

int64_t ToInt64(const std::string& text) {
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    return used == text.size() ? value : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

bool SendRequest(const QBData& request, std::unique_ptr<QBData>& reply) {
  return AdminClientInstance != nullptr && AdminClientInstance->SendRequest(request, reply);
}

}  // namespace

bool ShowRefusal(const QBData& reply, const std::string& ownText) {
  if (!platform::SameText(reply.GetValue(qbw::result), qbw::False)) return false;
  std::string text = ownText;
  if (text.empty()) text = reply.GetValue(qbw::errorMessage);
  if (text.empty() || text == "notFound") text = "The engine refused the change.";
  ShowWarningMessage(text);
  return true;
}

ProxyFrameCommon::ProxyFrameCommon(QWidget* tabSheet, ListenerKind kind, const std::string& name,
                                   const std::vector<PageSpec>& pages, PageFactory createPage)
    : ProxyFrame(tabSheet, kind, name) {
  const bool reverse = kind == ListenerKind::ReverseProxy;
  setObjectName(reverse ? "TReverseProxyFrame" : "TContentProxyFrame");
  PageControlHTTP = new QTabWidget(this);
  PageControlHTTP->setObjectName("PageControlHTTP");
  (new QVBoxLayout(this))->addWidget(PageControlHTTP);

  QTreeWidget* tree = MainFormInstance != nullptr ? MainFormInstance->Tree() : nullptr;
  if (tree != nullptr) {
    rootNode = new QTreeWidgetItem(tree, QStringList{Q((reverse ? "RProxy: " : "CProxy: ") + name)});
  }
  StatusPage = new TStatusPage(reverse);
  for (const PageSpec& spec : pages) {
    QWidget* sheet = FPageNodes.empty() ? static_cast<QWidget*>(StatusPage)
                                        : createPage(*this, spec.Name);
    if (sheet == nullptr) sheet = new QWidget;
    sheet->setObjectName(spec.Name);
    PageControlHTTP->addTab(sheet, spec.Caption);
    if (std::string_view(spec.Name) == "TabSheetFirewallHTTP") {
      auto* firewall = new QTabWidget(sheet);
      firewall->setObjectName("FirewallPageControl");
      for (const char* sub : {"DDoS", "SYN Flood", "IP", "Domain", "Country"}) {
        firewall->addTab(new QWidget, sub);
      }
      (new QVBoxLayout(sheet))->addWidget(firewall);
    }
    QTreeWidgetItem* node = nullptr;
    if (rootNode != nullptr) {
      node = new QTreeWidgetItem(rootNode, QStringList{spec.Node});
      node->setData(0, kNodeWidgetRole, QVariant::fromValue<QObject*>(sheet));
    }
    FPageNodes.push_back(node);
  }
  if (rootNode != nullptr) rootNode->setExpanded(true);
  PageControlHTTP->setCurrentIndex(0);

  connect(PageControlHTTP, &QTabWidget::currentChanged, this, &ProxyFrameCommon::OnPageChanged);
  connect(StatusPage->DeleteServerButton, &QPushButton::clicked, this,
          &ProxyFrameCommon::DeleteServerButtonClick);
}

ProxyFrameCommon::~ProxyFrameCommon() {
  PrepareForRemoval();
  delete rootNode;
  rootNode = nullptr;
}

bool ProxyFrameCommon::PageControlHTTPChanging() const {
  return AdminClientInstance == nullptr || !AdminClientInstance->IsBusy();
}

void ProxyFrameCommon::OnPageChanged(int index) {
  if (index < 0) return;
  if (!PageControlHTTPChanging()) {
    // The page whose request is in flight stays.
    QSignalBlocker block(PageControlHTTP);
    PageControlHTTP->setCurrentIndex(FPreviousPage);
    return;
  }
  FPreviousPage = index;
  PageControlHTTPChange();
  // The page's own show handler.
  if (PageControlHTTP->widget(index) == StatusPage) RefreshStatusBitBtnClick();
  emit PageShown(PageControlHTTP->widget(index));
  if (auto* page = qobject_cast<FramePage*>(PageControlHTTP->widget(index))) page->PageShow();
}

void ProxyFrameCommon::PageControlHTTPChange() {
  TMainForm* main = MainFormInstance;
  if (rootNode == nullptr || main == nullptr || main->syncingTree || main->changingTabs ||
      !PageControlHTTPChanging()) {
    return;
  }
  const int index = PageControlHTTP->currentIndex();
  if (index < 0 || index >= static_cast<int>(FPageNodes.size())) return;
  main->syncingTree = true;
  main->Tree()->setCurrentItem(FPageNodes[static_cast<size_t>(index)]);
  main->syncingTree = false;
}

void ProxyFrameCommon::ShowPageOfNode(QTreeWidgetItem* node) {
  auto* page = qobject_cast<QWidget*>(node->data(0, kNodeWidgetRole).value<QObject*>());
  if (page == nullptr) return;
  if (PageControlHTTP->currentWidget() == page) {
    OnPageChanged(PageControlHTTP->currentIndex());
  } else {
    PageControlHTTP->setCurrentWidget(page);
  }
}

void ProxyFrameCommon::ScrollPages() {
  for (int i = 0; i < PageControlHTTP->count(); ++i) {
    QWidget* page = PageControlHTTP->widget(i);
    QLayout* layout = page->layout();
    if (layout == nullptr) continue;
    auto* contents = new QWidget;
    contents->setObjectName(page->objectName() + "Contents");
    // The layout moves with the widgets it holds; the page keeps its own handlers and name.
    contents->setLayout(layout);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(contents);
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->addWidget(scroll);
  }
}

void ProxyFrameCommon::RefreshActiveTab(bool includeServerLists) {
  // The Status page is the one page the timer reloads so far; Log, Monitor, Actions and Web
  // Servers join it with their pages.
  if (PageControlHTTP->currentWidget() == StatusPage) RefreshStatusBitBtnClick();
  if (auto* page = qobject_cast<FramePage*>(PageControlHTTP->currentWidget())) {
    page->RefreshPage(includeServerLists);
  }
}

void ProxyFrameCommon::PrepareForRemoval() {
  closing = true;
  loading = true;
  QSignalBlocker block(PageControlHTTP);
  PageControlHTTP->setCurrentIndex(-1);
}

std::unique_ptr<QBData> ProxyFrameCommon::ListenerRequest(std::string_view type) const {
  auto request = std::make_unique<QBData>(type, true);
  request->SetValue(qbw::serverName, ListenerName());
  return request;
}

void ProxyFrameCommon::RefreshStatusBitBtnClick() {
  if (MainFormInstance == nullptr || MainFormInstance->startingUp || closing) return;
  const bool reverse = Kind() == ListenerKind::ReverseProxy;
  std::unique_ptr<QBData> reply;
  if (!SendRequest(*ListenerRequest(reverse ? qbw::GET_RPROXY_STATUS : qbw::GET_CPROXY_STATUS),
                   reply)) {
    return;
  }
  if (closing) return;
  const int64_t clients = ToInt64(reply->GetValue(qbw::clientCount));
  StatusPage->ClientCountLabel->setText(clients != 0 ? QString::number(clients) : "No user");
  const std::string down = FormatByteSize(false, ToInt64(reply->GetValue(qbw::downloadBytes)));
  const std::string up = FormatByteSize(false, ToInt64(reply->GetValue(qbw::uploadBytes)));
  StatusPage->TransferredHTTPKBDisplayLabel->setText(Q(up + " UL, " + down + " DL"));
  StatusPage->Http.ElapsedLabel->setText(Q("Elapsed: " + reply->GetValue(qbw::serverStartTime)));
  ShowStatus(*reply);
}

void ProxyFrameCommon::StartOrRestart(const ListenerCommands& commands, ListenerControls& controls,
                                      bool quiet) {
  std::unique_ptr<QBData> reply;
  if (closing || !SendRequest(*ListenerRequest(commands.ActiveType), reply)) return;
  const bool running = reply->GetValue(commands.RunningField) == qbw::True;
  if (!quiet &&
      !AskYesNoQuestion(MainFormInstance, running ? commands.RestartText : commands.StartText,
                        running ? commands.RestartCaption : commands.StartCaption)) {
    return;
  }
  controls.DisableAll();
  std::unique_ptr<QBData> restart = ListenerRequest(commands.RestartType);
  if (!commands.ServerType.empty()) restart->SetValue(qbw::serverType, commands.ServerType);
  SendRequest(*restart, reply);  // the check that follows tells whether it listens
  VerifyStarted(commands, controls);
}

void ProxyFrameCommon::VerifyStarted(const ListenerCommands& commands, ListenerControls& controls) {
  {
    NestedWaitHold hold;
    QApplication::setOverrideCursor(Qt::BusyCursor);
    QEventLoop wait;
    QTimer::singleShot(RestartCheckDelayMs, &wait, &QEventLoop::quit);
    wait.exec();
    QApplication::restoreOverrideCursor();
  }
  std::unique_ptr<QBData> reply;
  if (closing || !SendRequest(*ListenerRequest(commands.ActiveType), reply)) return;
  const std::string running = reply->GetValue(commands.RunningField);
  if (running.empty() || running == qbw::True) {
    controls.ShowRunning();
    return;
  }
  controls.ShowStopped();
  ShowInformationMessage(commands.PortMessage);
}

void ProxyFrameCommon::StopListener(const ListenerCommands& commands, ListenerControls& controls) {
  if (closing) return;
  controls.Stop->setEnabled(false);
  controls.Restart->setEnabled(false);
  std::unique_ptr<QBData> request = ListenerRequest(commands.StopType);
  if (!commands.ServerType.empty()) request->SetValue(qbw::serverType, commands.ServerType);
  std::unique_ptr<QBData> reply;
  if (!SendRequest(*request, reply) || ShowRefusal(*reply)) {
    // The listener may still run: ask instead of showing it stopped.
    controls.Stop->setEnabled(true);
    controls.Restart->setEnabled(true);
    RefreshStatusBitBtnClick();
    return;
  }
  controls.ShowStopped();
}

void ProxyFrameCommon::DeleteServerButtonClick() {
  if (closing) return;
  if (!AskYesNoQuestion(MainFormInstance,
                        "Do you really want to remove the proxy listener \"" + ListenerName() +
                            "\" ?",
                        "Really remove the proxy server?")) {
    return;
  }
  const bool reverse = Kind() == ListenerKind::ReverseProxy;
  std::unique_ptr<QBData> reply;
  if (!SendRequest(
          *ListenerRequest(reverse ? qbw::DELETE_RPROXY_SERVER : qbw::DELETE_CPROXY_SERVER), reply) ||
      ShowRefusal(*reply)) {
    return;
  }
  if (MainFormInstance != nullptr) MainFormInstance->PostRemoveListener(Kind(), ListenerName());
}

TReverseProxyFrame::TReverseProxyFrame(QWidget* tabSheet, const std::string& name)
    : ProxyFrameCommon(tabSheet, ListenerKind::ReverseProxy, name, kReversePages, CreateFramePage) {
  const auto connectButton = [this](QPushButton* button, auto handler) {
    connect(button, &QPushButton::clicked, this, handler);
  };
  connectButton(StatusPage->Http.Start, [this] { StartOrRestartHTTPListener(true); });
  connectButton(StatusPage->Http.Restart, [this] { StartOrRestartHTTPListener(true); });
  connectButton(StatusPage->Http.Stop, [this] { StopHTTPListener(); });
  connectButton(StatusPage->Https.Start, [this] { StartOrRestartHTTPSListener(true); });
  connectButton(StatusPage->Https.Restart, [this] { StartOrRestartHTTPSListener(true); });
  connectButton(StatusPage->Https.Stop, [this] { StopHTTPSListener(); });
  InstallProtectPages(*this);
  ScrollPages();
  connectButton(StatusPage->WizardBitBtn, [this] { WizardBitBtnClick(); });
}

void TReverseProxyFrame::WizardBitBtnClick() {
  if (closing) return;
  bool finished = false;
  {
    TWebSitePublishingWizardForm wizard(window(), ListenerName());
    wizard.exec();
    finished = wizard.Finished();
  }
  if (!finished) return;
  StartOrRestartHTTPListener(true);
  StartOrRestartHTTPSListener(true);
}

void TReverseProxyFrame::StartOrRestartHTTPListener(bool quiet) {
  StartOrRestart(kReverseHttp, StatusPage->Http, quiet);
}

void TReverseProxyFrame::StartOrRestartHTTPSListener(bool quiet) {
  StartOrRestart(kReverseHttps, StatusPage->Https, quiet);
}

void TReverseProxyFrame::StopHTTPListener() { StopListener(kReverseHttp, StatusPage->Http); }

void TReverseProxyFrame::StopHTTPSListener() { StopListener(kReverseHttps, StatusPage->Https); }

void TReverseProxyFrame::ShowStatus(const QBData& reply) {
  const auto look = [&reply](std::string_view field, ListenerControls& controls) {
    if (reply.GetValue(field) == qbw::True) {
      controls.ShowRunning();
    } else {
      controls.ShowStopped();
    }
  };
  look(qbw::serverRunning, StatusPage->Http);
  look(qbw::secureServerRunning, StatusPage->Https);
  StatusPage->Https.ElapsedLabel->setText(Q("Elapsed: " + reply.GetValue(qbw::secureServerStartTime)));
  StatusPage->HTTPRequestsLabel->setText(Q(reply.GetValue(qbw::httpHitsCount)));
  StatusPage->SSLRequestsLabel->setText(Q(reply.GetValue(qbw::sslHitsCount)));
}

TContentProxyFrame::TContentProxyFrame(QWidget* tabSheet, const std::string& name)
    : ProxyFrameCommon(tabSheet, ListenerKind::ContentProxy, name, kContentPages, CreateFramePage) {
  connect(StatusPage->Http.Start, &QPushButton::clicked, this, [this] { StartOrRestartHTTPListener(true); });
  connect(StatusPage->Http.Restart, &QPushButton::clicked, this, [this] { StartOrRestartHTTPListener(true); });
  connect(StatusPage->Http.Stop, &QPushButton::clicked, this, [this] { StopListener(); });
  InstallProtectPages(*this);
  ScrollPages();
}

void TContentProxyFrame::StartOrRestartHTTPListener(bool quiet) {
  StartOrRestart(kContent, StatusPage->Http, quiet);
}

void TContentProxyFrame::StopListener() { ProxyFrameCommon::StopListener(kContent, StatusPage->Http); }

void TContentProxyFrame::ShowStatus(const QBData& reply) {
  if (reply.GetValue(qbw::serverRunning) == qbw::True) {
    StatusPage->Http.ShowRunning();
  } else {
    StatusPage->Http.ShowStopped();
  }
  StatusPage->TotalRequestsLabel->setText(Q(reply.GetValue(qbw::httpHitsCount)));
}

void RegisterProxyFrames() {
  SetProxyFrameFactory([](QWidget* tabSheet, ListenerKind kind, const std::string& name) -> ProxyFrame* {
    if (kind == ListenerKind::ReverseProxy) return new TReverseProxyFrame(tabSheet, name);
    return new TContentProxyFrame(tabSheet, name);
  });
  SetUrlRuleSyntaxHelp(TURLRulesPage::kUpgradeHelpText);
}

}  // namespace zv
