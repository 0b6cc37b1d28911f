// The back end's response header, rewritten for the client: the status line in the client's
// HTTP version, hop-by-hop lines removed, the sticky cookie, Set-Cookie and Location toward the
// public site, "Server", "Keep-Alive", the site's response header rules; then the choice of how
// the body travels (relayed as it comes, re-framed in chunks, de-chunked and closed, or
// buffered to be compressed) and the framing lines that go with it.
//
// Place on the road: between the back-end request and the body relay.
// In: the back-end client's header-end event.
// Out: the header on the client socket (SendRelayedHeader), or, for a buffered body, later;
// a refused 5xx goes to Answer404 (fail-over or the 503 page).
#include <algorithm>
#include <charconv>
#include <optional>

#include "engine/core/header_utils.h"
#include "engine/proxy/connection/cache_tier_calls.h"
#include "engine/proxy/connection/header_rewriting.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "platform/vcl/ascii.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

using namespace std::string_view_literals;

void ReverseProxyClientClass::HandleBackendHeaderEnd() {
  if (IsClosing() || FBackendClient == nullptr) return;
  if (State() != platform::wsConnected) {
    OnSocketError();
    return;
  }
  Touch();
  if (ContinuingCopy()) {
    TakeBackendRest();  // cache_storing.cpp: the client has its header already
    return;
  }
  rproxyClient& cli = *FBackendClient;
  const platform::HttpHeaderLines& rcvd = cli.RcvdHeader();
  const int status = cli.StatusCode();
  char digits[12];  // the status's digits, without a text of their own
  const std::string_view statusText(
      digits,
      static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, status).ptr - digits));
  FLogStatus = statusText;
  FAnswer->Status.assign(statusText);
  CountAnswerForDDoS(FAnswer->Status);
  // A failing answer: a 5xx (500 and 501 too while the site's Accept500AsError is on) leads to
  // the fail-over or the 503 page, and never counts as a failure of the server (Answer404).
  if (status >= 500 && (FSite.Accept500AsError || (status != 500 && status != 501))) {
    FAnswer->AnswerUnavailable = false;
    Answer404();
    return;
  }

  // Each line's name and kind, taken once in the walk that copies the lines and reads the facts
  // (the views point into the client's lines, which stay as they are until this handler
  // returns; the thread's vector and texts keep their blocks). The facts are read before the
  // header is sent, so no other connection's answer on this thread comes between.
  thread_local std::vector<ClassedHeaderLine> named;
  thread_local OutgoingHeaderFacts facts;

  // Status line in the client's version; a 206 for a client that asked no range is a 200. The
  // back end's line goes with the lines after it when it is the one written here (the usual
  // case: the client's version, one blank each, no cookie of the proxy's before the lines).
  std::string& block = FAnswer->Header;
  block.clear();
  const bool rangeAsked = status != 206 || !FRequest->RangeText.empty();
  const bool persistentCookie = FSite.PersistentCookies && !FBackendRequest->ServerId.empty();
  const bool statusLineAsCame =
      rangeAsked && !persistentCookie && !rcvd.empty() &&
      IsStatusLineAsWritten(rcvd.front(), FVersion.str(), status, cli.ReasonPhrase());
  if (statusLineAsCame) {
    // Written with the first run of lines.
  } else if (!rangeAsked) {
    block += FVersion;
    block += " 200 OK\r\n"sv;
  } else {
    block += FVersion;
    block += ' ';
    block += statusText;
    if (!cli.ReasonPhrase().empty()) {
      block += ' ';
      block += cli.ReasonPhrase();
    }
    block += "\r\n"sv;
  }
  if (persistentCookie) {
    block += "Set-Cookie: ZVDomain=" + FBackendRequest->ServerId + "; PATH=" + FRequest->RulePath +
             "; EXPIRES=" + Rfc822DateTime(std::time(nullptr) + 7 * 86400) + ";\r\n";
  }
  // The cookie rewrite's input, made at the first "Set-Cookie" (most answers have none).
  std::optional<CookieRewriteInput> cookieInput;
  ClassAndAppendAnswerLines(rcvd, named, facts, statusLineAsCame, block, [&](std::string& line) {
    if (!cookieInput) {
      CookieRewriteInput& cookieIn = cookieInput.emplace();
      cookieIn.PreservePath = FRuleSnapshot.PreservePath;
      cookieIn.RuleCookiePath = FRequest->RuleCookiePath;
      // The back end's base path is made here, for the answers that set a cookie.
      FBackendRequest->RewritePath = GetBackendBasePath();
      cookieIn.BackendRewritePath = FBackendRequest->RewritePath;
      cookieIn.DomainTarget =
          !FRuleSnapshot.RuleURL.empty()
              ? FRuleSnapshot.RuleURL.str()
              : (FRuleSnapshot.PreserveRequestHost ? FRequest->Host : FBackend.Host.str());
      cookieIn.BackendHost = FBackend.Host;
      cookieIn.PublicHost = FRequest->PublicHost;
      cookieIn.Secure = FSite.Secure == 1;
    }
    RewriteSetCookie(line, *cookieInput);
    FRequest->NotCacheable = true;
  });
  const std::string& contentType = facts.ContentType;
  const std::string& contentEncoding = facts.ContentEncoding;
  const bool chunked = facts.Chunked;
  const bool head = FRequest->MethodKind == 1;
  const bool noBody = head || status == 204 || status == 304 || (status >= 100 && status < 200) ||
                      cli.ContentLength() == 0;
  const int64_t contentLength = cli.ContentLength();
  FAnswer->BackendGzip = !contentEncoding.empty();
  // The media type and charset, and whether the type is one a rule translates, taken once for
  // the thread's answers of the same Content-Type (most of a site's answers have one of a few).
  thread_local std::string splitType;
  thread_local std::string mediaType = "text/html";
  thread_local std::string charset;
  thread_local bool translatedType = false;
  if (contentType != splitType) {
    splitType = contentType;
    charset.clear();
    mediaType = SplitContentType(contentType, &charset);
    if (mediaType.empty()) mediaType = "text/html";
    translatedType = ReverseProxyURLPermissions::IsTranslatedContentType(contentType);
  }
  bool contentTranslation = false;
  bool linkTranslation = false;
  if (FRuleSnapshot.Rule) {
    linkTranslation =
        FRuleSnapshot.Rule->GetTranslationOptionsFor(translatedType, contentTranslation);
  }
  if (charset.empty()) {
    FAnswer->Charset.clear();
  } else {
    FAnswer->Charset = charset;
  }
  const bool gzipBody =
      platform::SameText(contentEncoding, "gzip") || platform::SameText(contentEncoding, "x-gzip");
  if (!FServerString.empty()) {
    // The line is built once for the thread's connections (they share one or two strings).
    thread_local std::string serverLine;
    const std::string& server = FServerString.str();
    if (serverLine.size() != server.size() + 10 ||
        serverLine.compare(8, server.size(), server) != 0) {
      serverLine.assign("Server: "sv).append(server).append("\r\n"sv);
    }
    block += serverLine;
  }
  if (FWebProxy->Mode) {
    RewriteWebProxyLocation();
  } else if ((status == 301 || status == 302 || status == 307) && linkTranslation) {
    const std::string location = GetHeaderFieldValue(block, "Location");
    if (!location.empty()) {
      LocationRewriteInput in;
      in.PreservePath = FRuleSnapshot.PreservePath;
      in.IsFilePath = FRuleSnapshot.IsFilePath;
      in.RequestPath = FPath;
      in.RuleCookiePath = FRequest->RuleCookiePath;
      in.BackendPath = FBackend.Path;
      in.RequestHost = FRequestHost;
      in.BackendHost = FBackend.Host;
      in.PublicHost = FRequest->PublicHost;
      in.PublicPort = FSite.Secure == 1 ? FSite.HTTPSPortText : FSite.HTTPPortText;
      in.Secure = FSite.Secure == 1;
      const std::string rewritten = RewriteLocation(location, in);
      if (rewritten != location) SetHeaderField("Location", rewritten, true, block, false);
    }
  }
  if (FRuleSnapshot.RewriteResponseHeaders && FSiteSettings != nullptr) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = block.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.emplace_back(block, start, end - start);
    }
    FSiteSettings->RewriteHeaders(false, lines);
    block.clear();
    for (const auto& l : lines) {
      block += l;
      block += "\r\n";
    }
  }

  // How the body travels.
  FPhase = PhaseAnswering;
  FBackend.AnswerStarted = true;
  FAnswer->BackendComplete = noBody;
  if (noBody) {
    FAnswer->Mode = RelayMode::None;
  } else {
    // The page hand-off: a whole HTML or CSS page of a rule that asks for link translation is
    // buffered and rewritten; a gzip page is inflated first (and compressed again when the
    // client takes gzip). Another coding, a range or a page over the buffer limit goes out as
    // the back end sent it.
    // In web-proxy mode every HTML and CSS page is rewritten, whatever the rule's translation.
    FWebProxy->PageIsCSS = mediaType == "text/css";
    const bool translate = FWebProxy->Mode ? mediaType == "text/html" || FWebProxy->PageIsCSS
                                          : linkTranslation && contentTranslation;
    FAnswer->RewritePage = translate && (!FAnswer->BackendGzip || (gzipBody && !FWebProxy->Mode)) &&
                          FRequest->RangeText.empty() && status == 200 &&
                          (contentLength < 0 || contentLength <= MaxBufferedBody);
    FAnswer->InflatePage = FAnswer->RewritePage && FAnswer->BackendGzip;
    // An inflated page's own length decides its compression at its end.
    DecideCompressionLevel(mediaType, FAnswer->InflatePage ? -1 : contentLength);
    // A whole gzip body for the cache is buffered (within the buffer limit) so that the copy
    // keeps it inflated at its end.
    FAnswer->StoreGzip = !translate && FRequest->MethodKind == 0 && FRequest->RangeText.empty() &&
                        status == 200 && (contentLength < 0 || contentLength <= MaxBufferedBody) &&
                        (platform::SameText(contentEncoding, "gzip") ||
                         platform::SameText(contentEncoding, "x-gzip")) &&
                        (IsCheckingStatus(FCacheUse->Ram.Status) || IsCheckingStatus(FCacheUse->Disk.Status));
    if (FAnswer->CompressionLevel > 0 || FAnswer->RewritePage || FAnswer->StoreGzip) {
      FAnswer->Mode = RelayMode::Buffered;
    } else {
      ChooseStreamMode(false, contentLength, chunked);
    }
  }
  FAnswer->ContentLength = contentLength;
  // The cache's part: the body may be stored on its way.
  DecideCacheStore(contentLength);
  if (FAnswer->StoreGzip && FCacheUse->Ram.Status != CacheTierStatus::Fill &&
      FCacheUse->Disk.Status != CacheTierStatus::Fill) {
    // No copy is filled: the gzip body streams as the back end sends it.
    FAnswer->StoreGzip = false;
    if (FAnswer->Mode == RelayMode::Buffered) FAnswer->Mode = RelayMode::Plain;
  }
  FSentHandler = SentHandler::Relay;
  if (FAnswer->Mode == RelayMode::Buffered) {
    // The header waits for the body: its length is known only after compression.
    FAnswer->Buffer.clear();
  } else {
    SendRelayedHeader();
  }
  Resume();
  cli.ResumeReceiving();
}

void ReverseProxyClientClass::DecideCompressionLevel(const std::string& mediaType,
                                                     int64_t contentLength) {
  FAnswer->CompressionLevel = 0;
  if (!FRequest->ClientAcceptsGzip || (FAnswer->BackendGzip && !FAnswer->InflatePage) ||
      FRequest->MultiRange ||
      !FRequest->RangeText.empty() || FBackendClient->StatusCode() != 200 || FSiteSettings == nullptr) {
    return;
  }
  const int level = CompressionLevelForType(mediaType);
  if (level <= 0) return;
  if (contentLength >= 0 &&
      (contentLength < FSite.CompressMinSize || contentLength > FSite.CompressMaxSize)) {
    return;
  }
  FAnswer->CompressionLevel = level;
}

int ReverseProxyClientClass::CompressionLevelForType(const std::string& mediaType) {
  if (FSiteSettings == nullptr) return 0;
  if (mediaType != FAnswer->LevelMemoType) {
    FAnswer->LevelMemoType = mediaType;
    FAnswer->LevelMemoText = FSiteSettings->GetCompressionLevelForType(mediaType);
  }
  int level = 0;
  for (char c : FAnswer->LevelMemoText) {
    if (c < '0' || c > '9') return 0;
    level = std::min(level * 10 + (c - '0'), 9);
  }
  return level;
}

void ReverseProxyClientClass::AppendConnectionLines(std::string& block) const {
  // The header's end follows the last line in the same append.
  if (FKeepAlive) {
    // Built once for the thread's sites of the same limits (most have one).
    thread_local std::string lines;
    thread_local int64_t timeout = -1;
    thread_local int64_t maxRequests = -1;
    if (timeout != FSite.KeepAliveTimeout || maxRequests != FSite.KeepAliveMaxRequests ||
        lines.empty()) {
      timeout = FSite.KeepAliveTimeout;
      maxRequests = FSite.KeepAliveMaxRequests;
      lines.assign("Connection: keep-alive\r\nKeep-Alive: timeout="sv);
      AppendDecimal(lines, timeout);
      if (maxRequests != 0) {
        lines += ", max="sv;
        AppendDecimal(lines, maxRequests);
      }
      lines += "\r\n\r\n"sv;
    }
    block += lines;
  } else {
    block += "Connection: close\r\n\r\n"sv;
  }
}

void ReverseProxyClientClass::SendRelayedHeader() {
  std::string& block = FAnswer->Header;
  const bool head = FRequest->MethodKind == 1;
  if (FAnswer->Mode == RelayMode::None && !head && FBackendClient->StatusCode() != 204 &&
      FBackendClient->StatusCode() != 304) {
    block += "Content-Length: 0\r\n"sv;  // an empty body of a status that has one
  } else {
    AppendFramingLines(block, head);
  }
  if (FWebProxy->Mode) block += WebProxySettingsCookie();
  AppendConnectionLines(block);
  // A small answer of known length leaves whole at the end of the worker's pass, with the
  // answers of the other connections served in it (the client woken once per burst, and the
  // back end read on without waiting for this send); a larger one is relayed as it comes.
  constexpr int64_t kWholeAnswerBytes = 16 * 1024;  // what the socket holds back at most
  CoalesceSends = FAnswer->ContentLength >= 0 &&
                  FAnswer->ContentLength + static_cast<int64_t>(block.size()) <= kWholeAnswerBytes;
  SendHeaderBlock();
}

}  // namespace zv
