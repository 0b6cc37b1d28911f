// Built-in answers: "503 Server Unavailable" after the fail-over to the request's other servers
// has run out (or the site's stale cached copy instead, cache_serving.cpp), "403 Blocked", "501 Not Implemented", redirects to a redirection server, and the
// framing refusals (the 401 answers are in authentication.cpp).
// Every value from the request that a page shows is HTML-escaped.
//
// Place on the road: instead of the back-end exchange, or after it failed.
// In: dispatch, the back-end request's failure, the time-out check.
// Out: the answer on the client socket; BuiltInAnswerSent ends the response like a relay.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string_view>

#include "engine/core/path_utils.h"
#include "engine/core/system_utils.h"
#include "engine/mtserver/http_util.h"
#include "engine/proxy/connection/header_rewriting.h"
#include "engine/reverse_proxy/connection/report_limiter.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "platform/net/http_methods.h"
#include "platform/net/winsock_errors.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

constexpr const char* ProductLink = "https://zvproxy.example/";

// Largest page file (login form, custom error pages) the proxy sends.
constexpr std::streamoff MaxPageFileBytes = 4 << 20;

// The engine's repeated reports on standard error: each said once a minute, since a server that
// is down or a page file that is missing would otherwise add a line per request. Keyed only by
// what the operator set up (a page file; a site and one of its pool entries), and bounded.
ReportLimiter& Reports() {
  static ReportLimiter reports(std::chrono::minutes(1), 4096);
  return reports;
}

// Reports an unreadable page file on standard error, once per interval and path.
void ReportUnreadablePage(const std::string& path, const std::string& why) {
  if (!Reports().Due("page\n" + path)) return;
  ShowErrorBox("The page file \"" + path + "\" cannot be sent (" + why +
                   "); the built-in page is sent instead.",
               false);
}

// Built-in pages are prefixed with blanks until they are longer than 1024 characters: some
// browsers show their own page instead of a shorter error page.
std::string BlankFilled(std::string page) {
  if (page.size() <= 1024) page.insert(0, 1025 - page.size(), ' ');
  return page;
}

}  // namespace

std::optional<std::string> ReadPageFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ReportUnreadablePage(path, std::strerror(errno));
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || size > MaxPageFileBytes) {
    ReportUnreadablePage(path, size < 0 ? "not a file" : "larger than 4 MiB");
    return std::nullopt;
  }
  in.seekg(0);
  std::string body(static_cast<size_t>(size), '\0');
  if (size > 0 && !in.read(body.data(), size)) {
    ReportUnreadablePage(path, "read error");
    return std::nullopt;
  }
  return body;
}

std::string ReverseProxyClientClass::ServerHeaderLine() const {
  return FServerString.empty() ? std::string() : "Server: " + FServerString + "\r\n";
}

std::string ReverseProxyClientClass::ServerPagePart() const {
  if (FServerString.empty()) return std::string();
  return "<I><B>" + HtmlEscape(FServerString.str()) + "</B><BR><A HREF=\"" + ProductLink + "\">" +
         ProductLink + "</A></I><HR>";
}

std::string ReverseProxyClientClass::AdminMailLink() const {
  const std::string mail = HtmlEscape(FSite.AdminEmailAddress);
  return "<A HREF=\"mailto:" + mail + "\">" + mail;
}

void ReverseProxyClientClass::SendBuiltInAnswer(const std::string& status, const std::string& body,
                                                const std::string& extraHeader,
                                                const std::string& contentType) {
  std::string out;
  out.reserve(256 + body.size());
  out += FVersion + " " + status + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) out += "Content-Type: " + contentType + "\r\n";
  out += std::string("Connection: ") + (FKeepAlive ? "keep-alive" : "close") + "\r\n";
  out += "Cache-Control: private\r\nPragma: no-cache\r\n";
  out += ServerHeaderLine();
  out += extraHeader;
  out += "\r\n";
  SendAnswer(status, std::move(out), body);
}

bool ReverseProxyClientClass::SendCustomPage(const std::string& status, const std::string& path) {
  std::optional<std::string> page = ReadPageFile(path);
  if (!page) return false;
  SendBuiltInAnswer(status, *page, std::string(), DocumentToContentType(path));
  return true;
}

void ReverseProxyClientClass::SendAnswer(const std::string& status, std::string out,
                                         const std::string& body) {
  if (ContinuingCopy()) {
    CutContinuedAnswer();  // the client has part of an answer already: no page can follow
    return;
  }
  if (FBackendClient != nullptr && !FAnswer->BuiltIn) {
    // Whatever the back end still sends for this request is not wanted any more.
    platform::DetachHttpClientEvents(FBackendClient);
    FBackend.SendError = FBackend.SendError != 0 ? FBackend.SendError : -2;
  }
  FAnswer->Status = status.substr(0, 3);
  FAnswer->CompressionLevel = 0;
  FPhase = PhaseAnswering;
  SendBuiltInBlock(out, body, FRequest->MethodKind != 1);
}

void ReverseProxyClientClass::BuiltInAnswerSent(uint16_t error) {
  if (BuiltInAnswerDrained(error, false)) EndResponse();
}

namespace {

// Whether a back-end fault of this kind, site and server is to be said now: once a minute per
// pool server (`server` is then its entry, its record's address), and once a minute per site for
// the targets requests chose (the web-proxy form's), whichever it is: the key never holds a text
// a request chose, so clients cannot grow the table.
bool DueForReport(const char* kind, const std::string& site, const std::string& server,
                  bool fromPool) {
  return Reports().Due(std::string(kind) + "\n" + site + "\n" + (fromPool ? server : ""));
}

// Whether a back-end request's error says that no connection to the server was made: its name
// did not resolve (the server's own, from the pool), or its address refused the connection,
// was unreachable or did not answer the connect (directly or as the SOCKS server reports it).
bool ServerNotReached(int error) {
  switch (error) {
    case platform::WSAECONNREFUSED:
    case platform::WSAETIMEDOUT:
    case platform::WSAENETDOWN:
    case platform::WSAENETUNREACH:
    case platform::WSAEHOSTDOWN:
    case platform::WSAEHOSTUNREACH:
    case platform::WSAHOST_NOT_FOUND:
    case platform::WSATRY_AGAIN:
    case platform::WSANO_RECOVERY:
    case platform::WSANO_DATA:
      return true;
    default:
      return false;
  }
}

// Says a failing back-end server on standard error (the journal), once a minute per pool
// server (`fromPool`), or per site for the targets requests chose.
void ReportBackendFailure(const std::string& site, const std::string& server, bool fromPool,
                          const std::string& why) {
  if (!DueForReport("failed", site, server, fromPool)) return;
  ShowErrorBox("Site " + site + ": the back-end server " + server + " failed (" + why +
                   "); another server takes the request, or the client gets the 503 page",
               false);
}

}  // namespace

std::string ReverseProxyClientClass::BackendServerText() const {
  if (FBackendRequest->FromPool && FBackend.Record) return FBackend.Record->Address;
  std::string text = std::string(FBackend.Scheme == "https" ? "ssl" : "http") + "://";
  text += platform::LowerCase(FBackend.Host);
  return JoinURLPath(text + ":" + FBackend.Port, FBackend.Path);
}

void ReverseProxyClientClass::ReportRefusedHandshake() {
  const std::string server = BackendServerText();
  if (!DueForReport("handshake", FSite.SiteName, server, FBackendRequest->FromPool)) return;
  std::string fault = FBackendClient != nullptr ? FBackendClient->TlsFailureText() : std::string();
  if (fault.empty()) fault = "the handshake did not complete";
  // The name the certificate was checked against: the request's Host where the rule keeps it,
  // else the server's own host.
  std::string name = FBackendClient != nullptr ? FBackendClient->SslServerName.str() : std::string();
  if (name.empty()) name = FBackend.Host;
  ShowErrorBox("Site " + FSite.SiteName + ": the back-end server " + server + " failed (" + fault +
                   ") in the TLS handshake of a request for the name \"" + name +
                   "\": the client gets the 503 page, and the server is not counted as failing "
                   "(its latency probe checks its certificate)",
               false);
}

void ReverseProxyClientClass::Answer404() {
  if (ContinuingCopy()) {
    // No back end gave the rest: neither another server (the request would start anew) nor a
    // page can follow the part the client has.
    CutContinuedAnswer();
    return;
  }
  FLogStatus = "503";
  if (FSocketError != 0 || FBodyError > 0) {
    OnSocketError();
    return;
  }
  // Fail-over: another server is tried only while nothing of the request body has been taken
  // from the client or sent on, so the request can be sent again as it was; and a request that
  // is not idempotent only while no server has been sent it (the connection was refused or not
  // made): one that took it may have acted on it, and its failed answer says nothing about that.
  const bool reachedBackend = FBackendClient != nullptr && FBackendClient->RequestHeaderSent();
  if (!FAnswer->AnswerUnavailable && !FBackend.Host.empty() && FRequest->BodyReceived == 0 &&
      FRequest->BodySent == 0 && (!reachedBackend || platform::IsIdempotentMethod(FMethod))) {
    FAnswer->AnswerUnavailable = true;
    // Only a server this request could not reach counts as failing. What a server does with a
    // request it got (a 5xx, a close, garbage) may be its answer to what the client chose, its
    // Host or path: counted, any client could take the server out of use for everyone.
    if (FSiteSettings != nullptr && !reachedBackend && ServerNotReached(FBackend.SendError)) {
      FSiteSettings->RecordServerFailure(FBackend.Host, FBackend.Port, FBackend.Path,
                                         FRuleSnapshot.IsFilePath);
    }
    std::string tried = BackendServerText();
    std::string why = "no usable answer";
    if (FBackend.SendError > 0) {
      why = platform::WSocketErrorDesc(FBackend.SendError);
    } else if (FAnswer->Status.size() == 3 && FAnswer->Status[0] == '5') {
      why = "it answered " + FAnswer->Status;
    }
    ReportBackendFailure(FSite.SiteName, tried, FBackendRequest->FromPool, why);
    FBackendRequest->TriedServers.push_back(tried);
    ReleaseCacheObjects();
    ProcessRequest();
    return;
  }
  if (ServeStaleCopy()) return;
  if (FRuleSnapshot.DDoSEnabled) FListenerThread.Record404Answer(ClientIP());
  if (FRequest->BodyExpected > FRequest->BodyReceived) {
    FKeepAlive = false;  // the rest of the body cannot be told from a next request
    FAnswer->CloseAfter = true;
  }
  if (FSiteSettings != nullptr &&
      SendCustomPage("503 Server Unavailable", FSiteSettings->GetError404Page())) {
    return;
  }
  std::string url = std::string(FSite.Secure == 1 ? "https://" : "http://") +
                    JoinURLPath(FRequest->HostPort, FPath);
  if (!FParams.empty()) url += "?" + FParams;
  const std::string page =
      "<HTML><HEAD><TITLE>503 Server Unavailable</TITLE></HEAD>"
      "<BODY><FONT FACE=\"Tahoma\"><H1>Target Server Unavailable</H1>The server(s) responsible "
      "for the requested URL \"" +
      HtmlEscape(url) +
      "\" was not available. This could be because no servers were assigned for the URL or "
      "servers are down or unhealthy. You may want to contact the server administrator here: " +
      AdminMailLink() + "</A>.<BR><HR>" + ServerPagePart() + "</FONT></BODY></HTML>\r\n";
  SendBuiltInAnswer("503 Server Unavailable", BlankFilled(page), std::string());
}

void ReverseProxyClientClass::Answer403() {
  FLogStatus = "4032";
  if (FRuleSnapshot.DDoSEnabled) FListenerThread.Record4xxAnswer(ClientIP());
  ReleaseCacheObjects();
  if (FSocketError != 0 || FBodyError > 0) {
    OnSocketError();
    return;
  }
  if (FSiteSettings != nullptr && SendCustomPage("403 Blocked", FSiteSettings->GetError403Page())) {
    return;
  }
  const std::string page =
      "<HTML><HEAD><TITLE>403 Content Blocked</TITLE></HEAD>"
      "<BODY><FONT FACE=\"Tahoma\"><H1>Blocked/Forbidden</H1>The requested URL \"" +
      HtmlEscape(JoinURLPath(FRequest->HostPort, FPath)) +
      "\" was not available. This could be because either maximum number of client connections "
      "from this IP (" +
      HtmlEscape(ClientIP()) +
      ") has been reached or you may have reached this site with a hot-link and anti "
      "hot-linking is enabled. You may want to contact the server administrator here: " +
      AdminMailLink() + "</A>.<HR>" + ServerPagePart() + "</FONT></BODY></HTML>\r\n";
  SendBuiltInAnswer("403 Blocked", BlankFilled(page), std::string());
}

void ReverseProxyClientClass::Answer501() {
  FLogStatus = "501";
  ReleaseCacheObjects();
  if (FSocketError != 0 || FBodyError > 0) {
    OnSocketError();
    return;
  }
  if (FRequest->BodyExpected > 0) {
    FKeepAlive = false;  // the body of an unknown method is not read
    FAnswer->CloseAfter = true;
  }
  if (FSiteSettings != nullptr &&
      SendCustomPage("501 Not Implemented", FSiteSettings->GetError501Page())) {
    return;
  }
  const std::string page =
      "<HTML><HEAD><TITLE>501 Not Implemented</TITLE></HEAD>"
      "<BODY><FONT FACE=\"Tahoma\"><H1>Not Implemented</H1>The request does not conform to "
      "HTTP 1.1 protocol standart.<BR><HR>" +
      ServerPagePart() + "</FONT></BODY></HTML>\r\n";
  SendBuiltInAnswer("501 Not Implemented", BlankFilled(page), std::string());
}

void ReverseProxyClientClass::CountAnswerForDDoS(const std::string& status) {
  if (FRuleSnapshot.DDoSEnabled) {
    FListenerThread.RecordAnswer(ClientIP(), FRequest->DDoSURL, status);
  }
}

void ReverseProxyClientClass::AnswerRedirect() {
  if (FSocketError != 0 || FBodyError > 0) {
    OnSocketError();
    return;
  }
  Touch();
  FLogStatus = FBackendRequest->RedirectCode;
  CountAnswerForDDoS(FBackendRequest->RedirectCode);
  const std::string& code = FBackendRequest->RedirectCode;
  const std::string reason = code == "301" ? "Moved" : code == "302" ? "Found" : "Temporary";
  const std::string scheme = platform::LowerCase(FBackend.Scheme);
  const bool keepPort = !((FBackend.Port == "80" && scheme == "rdhttp") ||
                          (FBackend.Port == "443" && scheme == "rdssl"));
  std::string target = FBackend.Scheme == "rdhttp" ? "http://" : "https://";
  target += FBackend.Host;
  if (keepPort) target += ":" + FBackend.Port;
  target += FBackend.RedirectKeepPath ? BuildBackendPath() : FBackend.Path;
  if (FBackend.RedirectKeepPath && !FParams.empty()) target += "?" + FParams;
  SendBuiltInAnswer(code + " " + reason, std::string(), "Location: " + target + "\r\n");
}

}  // namespace zv
