// Built-in answers of the content proxy: "404 Server Not Found" (the target cannot be reached
// or did not answer in time), "403 Blocked" (a refused client request or target), "501 Not
// Implemented" (a method outside the method table) and "407 Proxy Authorization Required"; the
// framing refusals (400, 411, 431) use the same sender. A custom page named in the settings
// replaces the built-in 403, 404 and 407 pages; a page file that cannot be read gives the
// built-in one. Every value from the request that a page shows is HTML-escaped.
//
// Place on the road: instead of the upstream exchange, or after it failed.
// In: dispatch, the upstream request's failure, the time-out check, the intake's refusals.
// Out: the answer on the client socket; BuiltInAnswerSent ends the request like a relay.
#include <fstream>
#include <sstream>

#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/core/path_utils.h"
#include "engine/mtserver/http_util.h"
#include "engine/proxy/connection/header_rewriting.h"

namespace zv {

namespace {

constexpr const char* ProductLink = "https://zvproxy.example/";

// Built-in pages of 1024 characters or fewer get blanks in front up to 1025: some browsers
// show their own page instead of a shorter error page.
std::string BlankFilled(std::string page) {
  if (page.size() <= 1024) page.insert(0, 1025 - page.size(), ' ');
  return page;
}

// The whole file, or nothing when it cannot be read.
bool ReadPageFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  content = text.str();
  return true;
}

}  // namespace

std::string ContentProxyClientClass::PageFooter() const {
  if (FServerString.empty()) return std::string();
  return "<I><B>" + HtmlEscape(FServerString.str()) + "</B><BR><A HREF=\"" + ProductLink + "\">" +
         ProductLink + "</A></I><HR>";
}

std::string ContentProxyClientClass::AdminMailLink() const {
  const std::string mail = HtmlEscape(FSettings.AdminEmailAddress);
  return "<A HREF=\"mailto:" + mail + "\">" + mail + "</A>";
}

std::string ContentProxyClientClass::TargetURLText(bool withSchemeAndQuery) const {
  if (!withSchemeAndQuery) return JoinURLPath(FRequest.TargetHostPort, FPath);
  std::string url = JoinURLPath(FRequest.TargetScheme + "://" + FRequest.TargetHostPort, FPath);
  if (!FParams.empty()) url += "?" + FParams;
  return url;
}

void ContentProxyClientClass::SendBuiltInAnswer(const std::string& status, const std::string& body,
                                                const std::string& extraHeader,
                                                const std::string& customPage) {
  if (FRequest.Continuation.From >= 0) {
    CutAnswer();  // the client has part of an answer already: no page can follow
    return;
  }
  std::string page;
  std::string contentType = "text/html";
  if (customPage.empty() || !ReadPageFile(customPage, page)) {
    page = body;
  } else {
    contentType = DocumentToContentType(customPage);
  }
  if (FUpstreamClient != nullptr && !FAnswer.BuiltIn) {
    // Whatever the target still sends for this request is not wanted any more.
    platform::DetachHttpClientEvents(FUpstreamClient);
    if (FUpstream.SendError == 0) FUpstream.SendError = -2;
  }
  FRequest.Resolving = false;
  const char* connection = FKeepAlive ? "keep-alive" : "close";
  std::string out;
  out.reserve(256 + page.size());
  out += FVersion + " " + status + "\r\n";
  out += extraHeader;
  out += "Content-Length: " + std::to_string(page.size()) + "\r\n";
  out += "Content-Type: " + contentType + "\r\n";
  out += std::string("Proxy-Connection: ") + connection + "\r\nConnection: " + connection + "\r\n";
  out += "Cache-Control: private\r\nPragma: no-cache\r\n";
  if (!FServerString.empty()) out += "Server: " + FServerString + "\r\n";
  out += "\r\n";
  FPhase = CProxyPhase::Answering;
  // HEAD: the length of the page a GET would get, and no body.
  SendBuiltInBlock(out, page, FRequest.MethodClass != 1);
}

void ContentProxyClientClass::BuiltInAnswerSent(uint16_t error) {
  if (BuiltInAnswerDrained(error, true)) EndAnswer();
}

void ContentProxyClientClass::Answer404() {
  FLogStatus = "404";
  if (FSocketError != 0) {
    OnSocketError();
    return;
  }
  // The target's exchange ended without an answer: a stored copy may stand in for it.
  if (FUpstream.SendError != 0 && ServeStaleInsteadOfUpstream()) return;
  FListenerThread.Record404Answer(ClientIP());
  if (FRequest.BodyExpected > FRequest.BodyReceived) {
    FKeepAlive = false;  // the rest of the body cannot be told from a next request
    FAnswer.CloseAfter = true;
  }
  const std::string page =
      "<HTML><HEAD><TITLE>404 Web Server Unreachable</TITLE></HEAD>"
      "<BODY><FONT FACE=\"Tahoma\"><H1>Web Server Unreachable</H1>The server(s) responsible for "
      "the requested URL \"" +
      HtmlEscape(TargetURLText(true)) +
      "\" was not available. This could be because the proxy has no TCP/IP connection to the "
      "site or the server is down. You may want to contact the proxy server administrator here: " +
      AdminMailLink() + ".<BR><HR>" + PageFooter() + "</FONT></BODY></HTML>\r\n";
  SendBuiltInAnswer("404 Server Not Found", BlankFilled(page), std::string(),
                    FPermissions.GetErrorPages().Page404);
}

void ContentProxyClientClass::Answer403() {
  FLogStatus = "4032";
  FListenerThread.Record4xxAnswer(ClientIP());
  if (FSocketError != 0) {
    OnSocketError();
    return;
  }
  const std::string page =
      "<HTML><HEAD><TITLE>403 Client/Site/Content Blocked</TITLE></HEAD>"
      "<BODY><FONT FACE=\"Tahoma\"><H1>Client/Site/Content Blocked</H1>The requested URL \"" +
      HtmlEscape(TargetURLText(false)) +
      "\" was forbidden. Either maximum number of client connections from this IP (" +
      HtmlEscape(ClientIP()) +
      ") has been reached or the target site itself is blocked. This could be either the site, "
      "the country it resides in or the content itself is forbidden. You may want to contact "
      "the proxy server administrator here: " +
      AdminMailLink() + ".<P><BR><HR>" + PageFooter() + "</FONT></BODY></HTML>\r\n";
  SendBuiltInAnswer("403 Blocked", BlankFilled(page), std::string(),
                    FPermissions.GetErrorPages().Page403);
}

void ContentProxyClientClass::Answer501() {
  FLogStatus = "501";
  if (FSocketError != 0) {
    OnSocketError();
    return;
  }
  const std::string page =
      "<HTML><HEAD><TITLE>501 Not Implemented</TITLE></HEAD>"
      "<BODY><FONT FACE=\"Tahoma\"><H1>Not Implemented</H1>The request does not conform to "
      "HTTP 1.1 protocol standart.<BR><HR>" +
      PageFooter() + "</FONT></BODY></HTML>\r\n";
  SendBuiltInAnswer("501 Not Implemented", BlankFilled(page), std::string(), std::string());
}

std::string ContentProxyClientClass::BuildStatusLine() const {
  std::string line =
      !FClientHostName.empty() && FClientHostName != "-" ? FClientHostName : ClientIP();
  line += "*" + FClientCountry + "*";
  line += FRequest.TargetHost.empty() ? std::string("Proxy Cached")
                                      : FRequest.TargetHost + ":" + FRequest.TargetPort;
  line += "*-*" + FMethod + " " + FPath + "*";
  line += std::to_string(FAnswer.BytesSent) + "/" +
          (FAnswer.ContentLength < 0 ? std::string("???") : std::to_string(FAnswer.ContentLength));
  return line;
}

}  // namespace zv
