/*
 * Defines the reverse-proxy and content-proxy frames on top of the common frame. Each constructor
 * hands the base a page table and the function that creates a page from a sheet name, then wires
 * the Status buttons and adds the protect pages. A click runs a start or stop method, which passes
 * a constant command set and the matching group of Status controls to the common frame's code.
 * Replies come back through ShowStatus, which paints the running state and the counters.
 * RegisterProxyFrames makes both classes available through a factory.
 */
#include "admin_gui/proxy_pages/proxy_frames.h"

#include <QLabel>
#include <QPushButton>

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
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// The page for a sheet name, or nullptr where the sheet is still an empty page. The frames build
// their pages, so the common frame and the page base (frame_page.h) know no page class.
FramePage* CreateFramePage(ProxyFrameCommon& frame, std::string_view sheetName) {
  // The pages that exist for a site only are tested together with this flag, so a content proxy
  // gets nullptr for those names even if its table listed them.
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
  // Reached for the Status sheet and for the Firewall, Encryption, Authentication and Filter
  // sheets, the last four of which InstallProtectPages fills later.
  return nullptr;
}

// The middle string of each entry is the sheet's object name. It must stay equal to the name
// compared in CreateFramePage or looked up by InstallProtectPages, or the page is not put into its
// sheet. The outer two strings can differ, as for "Encryption" and "SSL/TLS Encryption".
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

// Shares sheet names with the reverse proxy's table where the page class is shared, so one branch
// of CreateFramePage serves both frames. Authentication and Filter appear only here.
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

// The initializers are positional, and many of them are plain texts, so a swapped pair would still
// compile and show up only as a wrong prompt or a wrong request. Keep the order the same in all
// three command sets.
const ListenerCommands kReverseHttp = {
    qbw::RPROXY_SERVER_ACTIVE, qbw::RESTART_RPROXY_SERVER, qbw::STOP_RPROXY_SERVER, "unsecure",
    qbw::serverRunning, kRestartHttpCaption, kRestartHttpText, "Really start HTTP port?",
    "Do you want to start the currently not running HTTP port?",
    "ZvProxy could not listen on HTTP port. If you just need the HTTPS port just disregard this "
    "error message.\r\n\r\nPossible cause: The listening port is allocated by another server. "
    "Please select another port from options or move the other application occupying the port "
    "to another port."};

// Uses the same three message words as the HTTP set. What tells the two ports of a site apart is
// "secure" against "unsecure" and the reply field that holds the running state.
const ListenerCommands kReverseHttps = {
    qbw::RPROXY_SERVER_ACTIVE, qbw::RESTART_RPROXY_SERVER, qbw::STOP_RPROXY_SERVER, "secure",
    qbw::secureServerRunning, "Really restart SSL port?",
    "Do you want to restart HTTPS listener? This would disconnect the connected users.",
    "Really start SSL port?", "Do you want to start the currently not running HTTPS port?",
    "ZvProxy could not listen on HTTPS port. If you just need the HTTP port just disregard this "
    "error message.\r\n\r\nPossible cause: The secure listening port is allocated by another "
    "server or the certificate(s) is/are corrupt. You may try to select another port from "
    "Options and/or replace the cert/private key files from SSL tabsheet."};

// A content proxy has one port, so the word that selects a port is empty here, and the message
// words are the content proxy's own.
const ListenerCommands kContent = {
    qbw::CPROXY_SERVER_ACTIVE, qbw::RESTART_CPROXY_SERVER, qbw::STOP_CPROXY_SERVER, "",
    qbw::serverRunning, kRestartHttpCaption, kRestartHttpText, "Really start HTTP port?",
    "Do you want to start the currently not running HTTP listener?",
    "Proxy server could not listen on the port.\r\n\r\nPossible cause: The listening port is "
    "allocated by another server. Please select another port from options or move the other "
    "application occupying the port to another port."};

}  // namespace

// The base constructor has to finish first: it provides the StatusPage whose buttons are wired
// here and the sheets InstallProtectPages searches for.
TReverseProxyFrame::TReverseProxyFrame(QWidget* tabSheet, const std::string& name)
    : ProxyFrameCommon(tabSheet, ListenerKind::ReverseProxy, name, kReversePages, CreateFramePage) {
  const auto connectButton = [this](QPushButton* button, auto handler) {
    connect(button, &QPushButton::clicked, this, handler);
  };
  // Start and Restart run the same method. The command set carries the wording for both cases, so
  // the choice between them is left to the common StartOrRestart.
  connectButton(StatusPage->Http.Start, [this] { StartOrRestartHTTPListener(true); });
  connectButton(StatusPage->Http.Restart, [this] { StartOrRestartHTTPListener(true); });
  connectButton(StatusPage->Http.Stop, [this] { StopHTTPListener(); });
  connectButton(StatusPage->Https.Start, [this] { StartOrRestartHTTPSListener(true); });
  connectButton(StatusPage->Https.Restart, [this] { StartOrRestartHTTPSListener(true); });
  connectButton(StatusPage->Https.Stop, [this] { StopHTTPSListener(); });
  InstallProtectPages(*this);
  // Comes after InstallProtectPages so that the protect pages are already in their sheets when the
  // pages are made scrollable.
  ScrollPages();
  connectButton(StatusPage->WizardBitBtn, [this] { WizardBitBtnClick(); });
}

void TReverseProxyFrame::WizardBitBtnClick() {
  // A click that arrives while the frame is being closed must not open a modal dialog on it.
  if (closing) return;
  bool finished = false;
  {
    // The inner block destroys the wizard before the listeners are restarted. Its result is
    // therefore copied to `finished`, which outlives the block.
    TWebSitePublishingWizardForm wizard(window(), ListenerName());
    wizard.exec();
    finished = wizard.Finished();
  }
  // A wizard that was left without finishing leaves both listeners as they are.
  if (!finished) return;
  // Each port has its own command, so both are started or restarted, HTTP first, and the wizard's
  // changes do not depend on which port the site uses.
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

// Each port is judged by its own field, so one can show as running while the other shows as
// stopped. Any value other than True counts as stopped.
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
  // Only the HTTPS elapsed time is written here; the HTTP group's elapsed label is not touched by
  // this method.
  StatusPage->Https.ElapsedLabel->setText(Q("Elapsed: " + reply.GetValue(qbw::secureServerStartTime)));
  StatusPage->HTTPRequestsLabel->setText(Q(reply.GetValue(qbw::httpHitsCount)));
  StatusPage->SSLRequestsLabel->setText(Q(reply.GetValue(qbw::sslHitsCount)));
}

// Follows the same order as the reverse-proxy frame, but wires only the Http group of the Status
// page, and has no wizard button to connect.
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

// The base class name is required: this method hides the base's StopListener, so an unqualified
// call with two arguments would not compile.
void TContentProxyFrame::StopListener() { ProxyFrameCommon::StopListener(kContent, StatusPage->Http); }

void TContentProxyFrame::ShowStatus(const QBData& reply) {
  if (reply.GetValue(qbw::serverRunning) == qbw::True) {
    StatusPage->Http.ShowRunning();
  } else {
    StatusPage->Http.ShowStopped();
  }
  // All requests are shown under one total, taken from the HTTP hit count, where a site shows
  // separate HTTP and SSL counts.
  StatusPage->TotalRequestsLabel->setText(Q(reply.GetValue(qbw::httpHitsCount)));
}

void RegisterProxyFrames() {
  SetProxyFrameFactory([](QWidget* tabSheet, ListenerKind kind, const std::string& name) -> ProxyFrame* {
    // Any kind other than ReverseProxy gets a content-proxy frame, so a new listener kind needs
    // its own branch here.
    if (kind == ListenerKind::ReverseProxy) return new TReverseProxyFrame(tabSheet, name);
    return new TContentProxyFrame(tabSheet, name);
  });
  // Hands over the text alone, so the code that shows the syntax help need not know the URL rules
  // page class.
  SetUrlRuleSyntaxHelp(TURLRulesPage::kUpgradeHelpText);
}

}  // namespace zv
