// Web-proxy mode: a URL rule whose "WebProxyThroughURLRuleEnabled" switch is on turns its pages
// into a browse-through form. A request without "url=" gets the browse form; a request with
// "?url=<address>" fetches that address (never the engine itself, never a link-local address)
// and its HTML and CSS pages are rewritten so that every link leads back through the form. The
// four options (remove scripts, cookies, user agent, referer) come from the query, or on the
// form page from the settings cookie "WebProxyThrough" that every relayed answer carries.
//
// Place on the road: end of header (TakeWebProxyRequest), dispatch (the form, the target as
// the back end), the back-end request (the target's address check, the options' header lines),
// the response header (settings cookie, Location) and the page hand-off (the page rewriter).
// In: HandleEndOfHeader, ProcessGet, SelectTargetServer, SendBackendRequest,
// BuildBackendRequestHeader, HandleBackendHeaderEnd, SendRelayedHeader, RewriteBufferedPage.
// Out: the browse form (a built-in answer), 403 for a refused target, 503 for a target that
// cannot be resolved or reached; otherwise the ordinary road from the back-end request on.
#include <algorithm>
#include <ctime>

#include "engine/core/address_utils.h"
#include "engine/core/header_utils.h"
#include "engine/mtserver/http_util.h"
#include "engine/mtserver/listening_ports.h"
#include "engine/proxy/connection/header_rewriting.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/connection/web_proxy_request.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/rewrite/page.h"
#include "engine/rewrite/web_proxy_target.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// The settings cookie lives five minutes past the last answer.
constexpr std::time_t SettingsCookieLifetime = 5 * 60;

// The authorities an HTTPS site browsed through the form must be certified by (Debian's bundle).
constexpr const char* SystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

void ReverseProxyClientClass::TakeWebProxyRequest() {
  FWebProxy->Mode = true;
  // The proxy's own settings cookie never reaches a browsed site.
  const std::string optionsCookie = GetCookieValue(FRequest->Cookie, "WebProxyThrough", true);
  FRequest->DDoSURL = FRequest->CacheKey;
  std::string value;
  WebProxyOptions options;
  const bool hasTarget = FindWebProxyURLItem(FParams, value);
  if (hasTarget) {
    options = WebProxyOptionsFromQuery(FParams);
  } else {
    FWebProxy->ShowBrowseForm = true;
    options = WebProxyOptionsFromCookieValue(optionsCookie);
  }
  FWebProxy->RemoveScripts = options.RemoveScripts;
  FWebProxy->RemoveCookies = options.RemoveCookies;
  FWebProxy->RemoveUserAgent = options.RemoveUserAgent;
  FWebProxy->RemoveReferer = options.RemoveReferer;
  if (FWebProxy->RemoveCookies) FRequest->Cookie.clear();
  if (!hasTarget) return;
  // A malformed target leaves TargetURL empty: no server is found and the 503 page says so.
  const std::optional<WebProxyTarget> target = ParseWebProxyTarget(UrlDecode(value, true));
  FParams = target ? target->Query : std::string();
  if (!target) return;
  FWebProxy->TargetURL = target->Address;
  FWebProxy->TargetHostPort = target->HostPort;
}

bool ReverseProxyClientClass::SelectWebProxyTarget() {
  // One try per request: a target that failed is not another server's to take over.
  if (FWebProxy->TargetURL.empty() || !FBackendRequest->TriedServers.empty()) return false;
  const std::optional<WebProxyTarget> target = ParseWebProxyTarget(FWebProxy->TargetURL);
  if (!target) return false;
  FBackend.Scheme = target->Scheme;
  FBackend.Host = target->Host;
  FBackend.Port = target->Port;
  FBackend.Path = target->Path;
  FBackendRequest->ServerId.clear();
  // Nobody sees the browsed site's certificate but the proxy: it is checked against the
  // system's trusted authorities and the name browsed to.
  static const ConnectionOptionsPtr browsedTls = [] {
    auto options = std::make_shared<HTTPClientConnectionOptions>();
    options->VerifyPeer = true;
    options->CAFile = SystemCABundle;
    return options;
  }();
  if (target->Scheme == "https") {
    FBackendRequest->Options = browsedTls;
  } else {
    FBackendRequest->Options.reset();  // the defaults
  }
  FBackend.HostIsIP = IsDottedIPAddress(target->Host);
  FBackend.Redirect = false;
  FBackendRequest->RedirectCode.clear();
  FBackend.RedirectKeepPath = false;
  return true;
}

void ReverseProxyClientClass::CheckWebProxyTarget() {
  try {
    if (!FDnsSocket) FDnsSocket = std::make_unique<platform::TWSocket>();
    FDnsSocket->OnDnsLookupDone = [this](platform::TWSocket*, uint16_t error) {
      WebProxyTargetResolved(error);
    };
    FWebProxy->Resolving = true;
    FDnsSocket->DnsLookup(FBackend.Host);
  } catch (const std::exception&) {
    Answer404();
  }
}

void ReverseProxyClientClass::WebProxyTargetResolved(uint16_t error) {
  // A lookup outlived by its request (answered meanwhile, e.g. by the time-out's 503, or
  // followed by the next request) decides nothing.
  if (IsClosing() || !FWebProxy->Resolving || FAnswer->BuiltIn) return;
  FWebProxy->Resolving = false;
  if (error != 0 || FDnsSocket->DnsResult().empty()) {
    Answer404();
    return;
  }
  const std::string address = FDnsSocket->DnsResult();
  const auto port = static_cast<uint16_t>(platform::StrToIntDef(FBackend.Port, 0));
  const std::vector<uint16_t> enginePorts = EngineListeningPorts();
  std::vector<std::string> ownAddresses;
  if (std::find(enginePorts.begin(), enginePorts.end(), port) != enginePorts.end()) {
    const std::unique_ptr<platform::TStringList> own = GetLocalIPAddresses();
    for (int i = 0; i < own->Count(); ++i) ownAddresses.push_back(own->Strings(i));
  }
  if (IsRefusedWebProxyTarget(address, port, enginePorts, ownAddresses)) {
    if (FRequest->BodyExpected > FRequest->BodyReceived) {
      FKeepAlive = false;  // the unread body cannot be told from a next request
      FAnswer->CloseAfter = true;
    }
    Answer403();
    return;
  }
  FWebProxy->ConnectAddress = address;
  FWebProxy->TargetChecked = true;
  SendBackendRequest();
}

void ReverseProxyClientClass::AnswerBrowseForm() {
  FLogStatus = "200";
  CountAnswerForDDoS("200");
  const std::string toolbarHTML =
      FRuleSnapshot.Rule ? FRuleSnapshot.Rule->GetWebProxyThroughURLRuleHTML() : std::string();
  std::string page =
      "<html>\r\n<head>\r\n<title>Browse the "
      "Web</title>\r\n</head>\r\n<body>\r\n</body>\r\n</html>";
  Page::InsertBrowseToolbar(page, FWebProxy->RemoveScripts, FWebProxy->RemoveCookies,
                            FWebProxy->RemoveUserAgent, FWebProxy->RemoveReferer, toolbarHTML,
                            FWebProxy->TargetURL);
  SendBuiltInAnswer("200 OK", page, std::string());
}

void ReverseProxyClientClass::ApplyWebProxyRequestOptions(std::vector<std::string>& lines) const {
  const auto removed = [this](const std::string& line) {
    const std::string_view name = HeaderName(line);
    return (FWebProxy->RemoveUserAgent && platform::SameText(name, "user-agent")) ||
           (FWebProxy->RemoveReferer && platform::SameText(name, "referer")) ||
           (FWebProxy->RemoveCookies && platform::SameText(name, "cookie"));
  };
  if (lines.size() > 1)
    lines.erase(std::remove_if(lines.begin() + 1, lines.end(), removed), lines.end());
}

std::string ReverseProxyClientClass::WebProxySettingsCookie() const {
  WebProxyOptions options;
  options.RemoveScripts = FWebProxy->RemoveScripts;
  options.RemoveCookies = FWebProxy->RemoveCookies;
  options.RemoveUserAgent = FWebProxy->RemoveUserAgent;
  options.RemoveReferer = FWebProxy->RemoveReferer;
  return "Set-Cookie: WebProxyThrough=" + WebProxyOptionsCookieValue(options) +
         "; PATH=" + FRequest->RuleCookiePath +
         "; EXPIRES=" + RFC1123_Date(std::time(nullptr) + SettingsCookieLifetime) + ";\r\n";
}

namespace {

WebProxyPageSettings MakeWebProxyPageSettings(const std::string& backEndAddress,
                                              const std::string& publicAddress,
                                              const std::string& scheme,
                                              const std::string& targetURL, bool https) {
  WebProxyPageSettings settings;
  settings.backEndAddress = backEndAddress;
  settings.publicAddress = publicAddress;
  settings.browsedScheme = scheme;
  settings.folder = BrowsedPageFolder(targetURL);
  settings.clientUsesHTTPS = https;
  return settings;
}

}  // namespace

void ReverseProxyClientClass::RewriteWebProxyLocation() {
  std::string& block = FAnswer->Header;
  const std::string location = GetHeaderFieldValue(block, "Location");
  if (location.empty() || FWebProxy->TargetURL.empty()) return;
  std::string empty;
  const Page page(
      empty, MakeWebProxyPageSettings(FWebProxy->TargetHostPort, PublicSiteAddress() + FPath,
                                      FBackend.Scheme, FWebProxy->TargetURL, FSite.Secure == 1));
  std::string link = location;
  if (page.TranslateLink(link, location)) SetHeaderField("Location", link, true, block, false);
}

void ReverseProxyClientClass::RunWebProxyPageRewriter() {
  WebProxyPageSettings settings =
      MakeWebProxyPageSettings(FWebProxy->TargetHostPort, PublicSiteAddress() + FPath,
                               FBackend.Scheme, FWebProxy->TargetURL, FSite.Secure == 1);
  if (FRuleSnapshot.Rule)
    settings.toolbarHTML = FRuleSnapshot.Rule->GetWebProxyThroughURLRuleHTML();
  settings.RemoveScripts = FWebProxy->RemoveScripts;
  settings.RemoveCookies = FWebProxy->RemoveCookies;
  settings.RemoveUserAgent = FWebProxy->RemoveUserAgent;
  settings.RemoveReferer = FWebProxy->RemoveReferer;
  settings.isCSS = FWebProxy->PageIsCSS;
  // The rewriter keeps the page's bytes, except that a body with a byte-order mark comes out as
  // UTF-8 without one: only then does the page's charset change.
  const std::string_view body = FAnswer->Buffer;
  const bool recoded = body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFF\xFE") ||
                       body.starts_with("\xFE\xFF");
  { const Page page(FAnswer->Buffer, settings); }
  if (recoded) {
    SetHeaderField("Content-Type",
                   std::string(FWebProxy->PageIsCSS ? "text/css" : "text/html") + "; charset=utf-8",
                   true, FAnswer->Header, true);
  }
}

}  // namespace zv
