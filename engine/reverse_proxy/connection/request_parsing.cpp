// Request parsing and routing: the request line and header lines of each request on the
// connection, read strictly (request_head.cpp), and at the empty line the end-of-header
// pipeline: host, URL rule (cached per connection for 1000 ms), the rule's settings, URL
// rewriting, keep-alive, gzip, cache key and DDoS URL, the proxy's own query items, then
// ProcessRequest.
//
// Place on the road: first phase of every request.
// In: the client socket's data-available events (one line each in line mode; body bytes in the
// posted-data state go to request_bodies.cpp).
// Out: ProcessRequest (dispatch.cpp), or a framing refusal (431/411/400) and close.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/core/header_utils.h"
#include "engine/core/path_utils.h"
#include "engine/core/request_path.h"
#include "engine/mtserver/http_util.h"
#include "engine/core/zv_string.h"
#include "engine/proxy/connection/request_head.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/proxy/settings/proxy_logs.h"
#include "platform/vcl/ascii.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// The mark a URL rule other than the default one gives the keys of its requests (";r" and
// 16 hex digits of its name's FNV-1a hash): which rule serves a URL also depends on the client's
// country, and a rule's rewriting can make its requests' paths those of another rule, so a copy
// one rule fetched must never answer a request another rule serves.
std::string RuleKeyMark(std::string_view ruleName) {
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : ruleName) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static constexpr char Digits[] = "0123456789abcdef";
  std::string mark = ";r";
  for (int shift = 60; shift >= 0; shift -= 4) mark += Digits[(hash >> shift) & 0xF];
  return mark;
}

// Whether the first and the last sizeof(Word) bytes at `a` and at `b` are the same (n is at
// least sizeof(Word); the two words may overlap).
template <class Word>
[[gnu::always_inline]] inline bool SameEnds(const char* a, const char* b, size_t n) {
  constexpr size_t w = sizeof(Word);
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, w);
  std::memcpy(&b0, b, w);
  std::memcpy(&a1, a + n - w, w);
  std::memcpy(&b1, b + n - w, w);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether the `n` bytes at `a` and at `b` are the same. The texts compared here are mostly
// short (paths, hosts, extensions): up to 16 bytes they are compared a word at each end rather
// than by a call.
[[gnu::always_inline]] inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  if (n < 8) return SameEnds<uint32_t>(a, b, n);
  if (n <= 16) return SameEnds<uint64_t>(a, b, n);
  return std::memcmp(a, b, n) == 0;
}

// Writes `from` into `to` unless `to` holds it already: a kept-alive client's next request
// mostly names the same path, host and rule, and a compare costs less than a copy.
[[gnu::always_inline]] inline void AssignChanged(std::string& to, std::string_view from) {
  if (to.size() == from.size() && SameBytes(to.data(), from.data(), from.size())) return;
  to.assign(from.data(), from.size());
}

// `host` ":" `port` into `out`, written only when `out` holds another text.
void AssignHostPort(std::string& out, std::string_view host, std::string_view port) {
  if (out.size() == host.size() + 1 + port.size() &&
      SameBytes(out.data(), host.data(), host.size()) && out[host.size()] == ':' &&
      SameBytes(out.data() + host.size() + 1, port.data(), port.size())) {
    return;
  }
  out.assign(host.data(), host.size()).append(":", 1).append(port.data(), port.size());
}

// "base" "/" "tail" as JoinURLPath joins them, written into `out` (its block kept).
void AssignURLPath(std::string& out, std::string_view prefix, std::string_view base,
                   std::string_view tail) {
  out.assign(prefix);
  out.append(base);
  if (out.empty() || out.back() != '/') out += '/';
  if (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  out.append(tail);
}

// Takes every cookie called `name` out of a Cookie value ("a=1; b=2") and writes the rest back
// joined by "; "; separators left over by earlier removals go too, so an emptied value stays
// empty and no line is forwarded for it.
void RemoveCookie(std::string& cookies, std::string_view name) {
  if (cookies.empty()) return;  // nothing to take out (the usual request has no cookie)
  std::string kept;
  size_t start = 0;
  while (start <= cookies.size()) {
    size_t end = cookies.find(';', start);
    if (end == std::string::npos) end = cookies.size();
    const std::string item = platform::Trim(cookies.substr(start, end - start));
    const size_t equals = item.find('=');
    const std::string_view itemName = std::string_view(item).substr(0, equals);
    if (!item.empty() && platform::Trim(std::string(itemName)) != name) {
      if (!kept.empty()) kept += "; ";
      kept += item;
    }
    start = end + 1;
  }
  cookies = std::move(kept);
}

// A host as it may reach routing and the back end's Host line: name, IPv4, [IPv6].
bool IsAcceptableHost(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7F && c != '/' && c != '\\' && c != '"' && c != '<' && c != '>' &&
           c != '?' && c != '#' && c != ',' && c != ';';
  });
}

// Removes the item "name=value" (name lower-case) and its "&" from a query; returns the value
// ("" when absent) and whether it was found. The rest of the query keeps its case.
bool TakeQueryItem(std::string& query, std::string_view name, std::string& value) {
  if (query.size() < name.size()) return false;  // too short to hold the item (often empty)
  const std::string lower = platform::LowerCase(query);
  size_t p = 0;
  while ((p = lower.find(name, p)) != std::string::npos) {
    if (p == 0 || lower[p - 1] == '&') break;
    ++p;
  }
  if (p == std::string::npos) return false;
  size_t end = query.find('&', p);
  value = query.substr(p + name.size(), end == std::string::npos ? std::string::npos
                                                                 : end - p - name.size());
  if (end == std::string::npos) {
    query.erase(p > 0 ? p - 1 : 0);  // with the "&" before it
  } else {
    query.erase(p, end - p + 1);
  }
  return true;
}

}  // namespace

void ReverseProxyClientClass::ConnectionDataAvailable(platform::TWSocket*, uint16_t) {
  if (IsClosing()) return;
  Touch();
  if (DropAfterRefusal()) return;
  if (FState == hcPostedData) {
    if (FRequest->BodyRelaying) {
      RelayRequestBody();
      if (FRequest->BodyReceived >= FRequest->BodyExpected) CloseIfClientLeft();
    } else if (FRequest->BodyDropping) {
      ReceiveDiscardedRequestBody();
    } else if (FAuth->LoginBody) {
      ReceiveLoginFormBody();
    } else {
      CloseIfClientLeft();
    }
    return;
  }
  ReadRequestLines();
}

void ReverseProxyClientClass::ReadRequestLines() {
  // On the stack: the reader keeps what it needs, an idle connection keeps no read buffer.
  char buffer[RequestHeadReader::MaxLineLength + 2];
  const int n = Receive(buffer, static_cast<int>(sizeof buffer));
  if (n <= 0) return;
  if (!FReader.Started()) {
    if (FIdle) {
      // The first byte of a new request: the request-total-time check starts. A connection the
      // full listener took back while it was idle serves nothing more.
      if (!HeadStarted()) {
        AbortConnection();
        return;
      }
      FIdle = false;
      FAnyRequest = true;
      FLimits.AwaitingRequest = true;
      FLimits.RequestStartTick = Now();
    }
  }
  FRequest->HeaderBytes += static_cast<uint64_t>(n);
  const HeadStep step =
      FReader.Feed(std::string_view(buffer, static_cast<size_t>(n)), LineOverflow());
  if (step == HeadStep::Refused) {
    // The head was not read: it is logged as the first request of a connection would be (the
    // connection's first method and the default rule), naming no host, path or back end of the
    // request before.
    FMethod = "GET";
    FRequestHost.clear();
    FPath.clear();
    FParams.clear();
    FBackend.Host.clear();
    FBackend.Port.clear();
    FRuleSnapshot.Rule = FDefaultRule;
    RefuseFraming(FReader.Status());
  } else if (step == HeadStep::Complete) {
    HandleEndOfHeader();
  } else if (!FReader.Started()) {
    FIdle = true;  // only empty lines so far
    HeadAwaited();
  }
}

void ReverseProxyClientClass::RefuseFraming(const char* status) {
  FKeepAlive = false;
  FAnswer->CloseAfter = true;
  FRequest->BodyReceived = 0;
  FVersion = "HTTP/1.1";
  FLogStatus = std::string(status).substr(0, 3);
  FState = hcRequest;
  const std::string body = std::string("<HTML><BODY>") + status + "</BODY></HTML>\r\n";
  SendBuiltInAnswer(status, body, std::string());
}

void ReverseProxyClientClass::HandleEndOfHeader() {
  // From here the request is served: no longer reclaimable (unless the listener took the
  // connection while its head was still arriving).
  if (!HeadCompleted()) {
    AbortConnection();
    return;
  }
  RequestHead& head = FReader.Head();
  // Pipelined requests wait in the socket's buffer until this one is finished: in binary mode a
  // data-available handler that reads nothing leaves the bytes there. (A pause would also hold
  // the data-sent events the answer needs.)
  SetLineMode(false);
  FState = hcPostedData;
  NoteRequestHeadRead();
  FIdle = false;
  FLimits.AwaitingRequest = false;
  FPhase = PhaseProcessing;
  FMethod = head.Method;
  FVersion = head.Version;
  AssignChanged(FPath, head.Path);
  AssignChanged(FParams, head.Query);

  // Per-request state.
  const bool secure = FSite.Secure == 1;
  // Each group reset in place (every text keeps its block for this request's text; a buffered
  // body, which may have been large, gives its block back).
  FRequest->RecycleForHead();  // the texts this function writes stay until written
  FAuth.Return();      // lent again only by a request that checks credentials
  FWebProxy.Return();  // ... or takes the web-proxy form
  FRequest->HeaderBytes = FReader.HeadBytes();
  FAnswer->Recycle();  // one header buffer per connection
  FBackendRequest->Header.clear();
  FBackend.SendError = 0;
  FBackend.AnswerStarted = false;
  FBackend.Redirect = false;
  FBackend.Host.clear();
  FBackend.Port.clear();
  FBackend.Path.SetShared(kCommonBackendPaths[0]);  // "/"
  FBackend.Scheme.SetShared(kBackendSchemes[0]);  // "http"
  FBackendRequest->ServerId.clear();
  FBodyError = 0;
  FLogStatus.SetShared(kCommonLogStatuses[1]);  // "500"

  // Host: user information ("user:pass@") is never a credential and is dropped; so is the port.
  std::string_view host = head.Host;
  const size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(0, close + 1);
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) host = host.substr(0, colon);
  }
  // One path and one host name for every rule, key and back end (engine/core/request_path.h).
  // The thread's texts for the normalised forms keep their blocks from one request to the next;
  // a path that needs no normalising (most do not) is taken as it is. A host written as the
  // connection's last host was normalised to (a client asking again) is that form already:
  // it was acceptable, and normalising a normalised name gives it back. (Only this function
  // writes FRequestHost here; the framework empties it at most.)
  thread_local std::string hostName;
  thread_local NormalisedRequestPath normalised;
  const bool sameHost = host == FRequestHost;
  const bool normalPath = IsNormalRequestPath(FPath);
  if ((!sameHost && (!IsAcceptableHost(host) || !NormaliseRequestHost(host, hostName))) ||
      (!normalPath && !NormaliseRequestPath(FPath, normalised))) {
    FRequestHost.clear();  // the last request's: this one's host was refused or not taken
    FRequest->ClearHeadTexts();
    RefuseFraming("400 Bad Request");
    return;
  }
  if (!normalPath) FPath = normalised.Path;
  const std::string_view match =
      normalPath ? std::string_view(FPath) : std::string_view(normalised.Match);
  if (!sameHost) FRequestHost.swap(hostName);
  AssignChanged(FRequest->Host, FRequestHost.empty() ? std::string_view("*://*")
                                                     : std::string_view(FRequestHost));
  const std::string_view extension = FileExtensionOf(FPath);
  AssignChanged(FRequest->FileExtension, extension.empty() ? std::string_view("folder") : extension);
  AssignURLPath(FRequest->RouteURL, secure ? "ssl://" : "http://", FRequest->Host, match);

  RefreshRule(FSite.KeepAliveEnabled && head.KeepAlive);

  // URL parts and the rule's rewriting.
  if (FRequestHost.empty()) {
    AssignChanged(FRequest->PublicHost, LocalAddress());
  } else {
    AssignChanged(FRequest->PublicHost, FRequestHost);
  }
  AssignHostPort(FRequest->HostPort, FRequest->PublicHost, FSite.LocalPort);
  if (FRuleSnapshot.HasRewriteRules && FRuleSnapshot.Rule) {
    std::string query = FParams;
    std::string outPath, outHost;
    if (FRuleSnapshot.Rule->ApplyRewriteRules(FRequest->PublicHost, FPath, query, outPath, outHost)) {
      if (!outPath.empty()) FPath = outPath;
      FParams = query;
      if (!outHost.empty()) FRequest->Host = outHost;
    }
  }
  FLimits.BandwidthRule = FRuleSnapshot.Rule && FRuleSnapshot.Rule->GetBandwidthLimit() != 0
                              ? FRuleSnapshot.Rule.get()
                              : nullptr;

  // Keep-alive: the client's wish ("Connection: close" honoured) and the site's switch.
  const bool multiRange = head.Range.find(',') != std::string::npos;
  FKeepAlive = !multiRange && FSite.KeepAliveEnabled && head.KeepAlive;
  FRequest->ClientCloses = !head.KeepAlive;
  if (FKeepAlive) {
    ++FRequestCount;
    // The last request the site's limit allows is answered "Connection: close": the client
    // then sends no further request on a connection that ends after this answer.
    const int maxRequests = FSite.KeepAliveMaxRequests;
    if (maxRequests != 0 && FRequestCount >= maxRequests) FKeepAlive = false;
  }
  FRequestConnection.SetShared(kCommonConnectionTexts[FKeepAlive ? 0 : 1]);
  // A kept-alive client's answer leaves after the pass's back-end requests (their peers are
  // woken once per pass); a closing one's goes in event order, as its connection ends with it.
  DeferLate = FKeepAlive;

  // A client that gives gzip the weight 0 refuses it: it gets (and the back end is asked for)
  // the body as it is.
  FRequest->ClientAcceptsGzip = AcceptsGzip(head.AcceptEncoding);
  FAnswer->CompressionLevel = FRequest->ClientAcceptsGzip ? -1 : 0;

  // Range: "bytes=a-b", "bytes=a-", and the suffix form "bytes=-n" (the last n bytes).
  if (!head.Range.empty()) {
    std::string range = head.Range;
    if (range.size() >= 6 && platform::LowerCase(range.substr(0, 6)) == "bytes=") range.erase(0, 6);
    FRequest->RangeText = range;
    FRequest->MultiRange = multiRange;
    ParseFirstRange(range, FRequest->RangeStart, FRequest->RangeEnd);
  }

  // Cookies: the sticky "ZVDomain" cookie and the login session's "ZVRPAuthLogin" cookie are
  // the proxy's own and are not forwarded (the back end must never see a session token).
  if (!head.Cookie.empty() || !FRequest->Cookie.empty()) FRequest->Cookie = head.Cookie;
  if (FSite.PersistentCookies && !FRequest->Cookie.empty()) {
    FRequest->StickyServer = GetCookieValue(FRequest->Cookie, "ZVDomain", true);
    FRequest->HasStickyServer = !FRequest->StickyServer.empty();
  }
  // Taken out by the reader the credential check uses ("," separates cookies there too), so
  // the token that was read is never the one passed on; then any empty ones.
  if (!FRequest->Cookie.empty()) {
    while (!GetCookieValue(FRequest->Cookie, LoginCookieName, true).empty()) {
    }
    RemoveCookie(FRequest->Cookie, LoginCookieName);
  }
  FRequest->NoCache = !FSite.IgnoreRequestNoCache &&
                     (platform::AsciiContainsNoCase(head.CacheControl, "no-cache") ||
                      platform::AsciiContainsNoCase(head.Pragma, "no-cache"));

  // Rule paths.
  const std::string_view ruleURL = FRuleSnapshot.RuleURL.str();
  const size_t slash = ruleURL.find('/');
  AssignChanged(FRequest->RulePath,
                slash == std::string_view::npos ? std::string_view("/") : ruleURL.substr(slash));
  // The path starts with its "/" either way: the cookie path is the same text.
  AssignChanged(FRequest->RuleCookiePath, FRequest->RulePath);

  // The proxy's own query items: "zvrptarget=" and "zvrpfailover=" are removed and the rest of
  // the query keeps its case; "nozvpcache=1" marks the answer not cacheable.
  std::string value;
  if (!FRuleSnapshot.WebProxyEnabled && TakeQueryItem(FParams, "zvrptarget=", value)) {
    std::string scheme, user, password, thost, port, path;
    ParseURL(UrlDecode(value), scheme, user, password, thost, port, path);
    FBackend.Scheme = platform::LowerCase(scheme) == "https" ? "ssl" : platform::LowerCase(scheme);
    FBackend.Host = thost;
    FBackend.Port = port;
    FBackend.Path = path.empty() ? "/" : path;
    FRequest->ExplicitTarget = true;
    if (TakeQueryItem(FParams, "zvrpfailover=", value)) FRequest->NoFailover = platform::LowerCase(value) == "false";
  }
  if (!FSite.IgnoreRequestNoCache && TakeQueryItem(FParams, "nozvpcache=", value)) {
    FRequest->NotCacheable = value == "1";
  }
  // The key names the request for the cache, the DDoS guard and the web-proxy form; with all
  // three off nothing reads it.
  const bool cacheOn = FCache != nullptr && (FSite.RAMCacheEnabled || FSite.DiskCacheEnabled);
  if (cacheOn || FRuleSnapshot.DDoSEnabled || FRuleSnapshot.WebProxyEnabled) {
    std::string keyQuery = FParams;
    if (FSite.GoogleAdwordsMode) TakeQueryItem(keyQuery, "gclid=", value);
    std::string ruleMark;
    if (FRuleSnapshot.Rule && FRuleSnapshot.Rule != FDefaultRule) {
      const std::string ruleName = FRuleSnapshot.Rule->GetRuleName();
      if (!IsDefaultRuleName(ruleName)) ruleMark = RuleKeyMark(ruleName);
    }
    FRequest->CacheKey = "<RProxy:" + FSite.SiteName + ">" + (secure ? "https://" : "http://") +
                        FRequest->UserName + ruleMark + "@" +
                        JoinURLPath(FRequest->HostPort, FPath) +
                        (keyQuery.empty() ? "" : "?" + keyQuery);
  }
  if (FRuleSnapshot.DDoSEnabled) {
    FRequest->DDoSURL = StripQuery(FRuleSnapshot.DDoSIgnoreURLQueryString, FRequest->CacheKey);
  }
  if (FRequest->MultiRange) FRequest->NotCacheable = true;
  if (FRuleSnapshot.WebProxyEnabled) TakeWebProxyRequest();

  if (FSiteSettings != nullptr && !head.Referer.empty()) {
    std::string scheme, user, password, rhost, port, path;
    ParseURL(head.Referer, scheme, user, password, rhost, port, path);
    FRequest->HotLinkBlocked =
        FSiteSettings->IsHotLinkBlocked(rhost, FRequest->FileExtension, FRequest->PublicHost);
  }
  if (FRuleSnapshot.RewriteRequestHeaders && FSiteSettings != nullptr) {
    std::vector<std::string> lines(head.Lines.begin(), head.Lines.begin() + static_cast<long>(head.LineCount));
    FSiteSettings->RewriteHeaders(true, lines);
    head.LineCount = 0;
    for (auto& line : lines) {
      if (head.LineCount < head.Lines.size()) head.Lines[head.LineCount] = std::move(line);
      else head.Lines.push_back(std::move(line));
      ++head.LineCount;
    }
  }
  FBackendRequest->TriedServers.clear();
  FRequest->BodyExpected = head.ContentLength;
  FRequest->MethodKind = MethodKindOf(FMethod, FRequest->NotPlainGet);
  // A GET-group or HEAD request with a body: its Content-Length must never reach a back end
  // without its bytes, and relaying them is not what these methods mean.
  if ((FRequest->MethodKind == 0 || FRequest->MethodKind == 1) && FRequest->BodyExpected > 0) {
    RefuseFraming("400 Bad Request");
    return;
  }
  ProcessRequest();
}

void ReverseProxyClientClass::RefreshRule(bool keepRoute) {
  const uint64_t now = Now();
  auto& snap = FRuleSnapshot;
  const bool stale = now - snap.LastRouteTick > 1000;
  // The same URL as the last request's is most often the same text: compared byte for byte
  // first, case-insensitively only when that differs.
  const std::string_view last = snap.LastRoutedURL.str();
  if (stale || FClientCountry != snap.LastRouteCountry ||
      (FRequest->RouteURL != last && !platform::SameText(FRequest->RouteURL, last))) {
    URLRulePtr rule;
    std::string matched;
    // A rule limited to some countries needs the client's country: without it every country
    // list would be compared with "-".
    if (FSiteSettings != nullptr && FClientCountry == "-" &&
        FSiteSettings->IsAnyURLRuleCountryRestricted()) {
      std::string country;
      FSiteSettings->LookupAndStoreClientCountryName(ClientIP(), country);
      FClientCountry = country;
    }
    if (FSiteSettings != nullptr) rule = FSiteSettings->MatchURLRule(FRequest->RouteURL, FClientCountry, matched);
    if (!rule) {
      rule = FDefaultRule;
      matched.clear();
    }
    const size_t scheme = matched.find("://");
    snap.RuleURL = scheme == std::string::npos ? matched : matched.substr(scheme + 3);
    snap.Rule = rule;
    // Only a next request on this connection compares the URL: a closing one keeps no block.
    if (keepRoute) {
      snap.LastRoutedURL = FRequest->RouteURL;
    } else {
      snap.LastRoutedURL.clear();
    }
    snap.LastRouteCountry = FClientCountry;
  }
  if (snap.Rule.get() != snap.LastRule || stale) TakeRuleSnapshot();
}

void ReverseProxyClientClass::TakeRuleSnapshot() {
  auto& snap = FRuleSnapshot;
  snap.LastRouteTick = Now();
  snap.LastRule = snap.Rule.get();
  ReverseProxyURLPermissions* rule = snap.Rule.get();
  // Each part is read again only when its stamp changed since it was taken (by this client or
  // an earlier one of this object); the stamp is read before the values.
  if (rule != nullptr) {
    const uint64_t stamp = rule->RequestSettingsStamp();
    if (stamp != snap.RuleStamp) {
      const ReverseProxyURLPermissions::RequestSettings taken = rule->GetRequestSettings();
      snap.RuleStamp = stamp;
      snap.LimitConnectionsPerIP = taken.ConnectionsPerIP != 0;
      snap.PreservePath = taken.PreservePath;
      snap.PreserveTargetPath = taken.PreserveTargetPath;
      snap.PreserveRequestHost = taken.PreserveRequestHost;
      snap.IsFilePath = taken.IsFilePath;
      snap.HasRewriteRules = taken.HasRewriteRules;
      snap.AuthType = taken.AuthType;
      snap.WebProxyEnabled = taken.WebProxyEnabled;
      snap.UploadLimit = taken.ULBWLimit * 1024;
      snap.DownloadLimit = taken.DLBWLimit * 1024;
    }
    FLimits.UploadLimit = snap.UploadLimit;
    FLimits.DownloadLimit = snap.DownloadLimit;
  }
  FLimits.UploadBytes = FLimits.DownloadBytes = 0;
  if (FSiteSettings != nullptr) {
    const uint64_t ddosStamp = FSiteSettings->DDoSSettingsStamp();
    if (ddosStamp != snap.DDoSStamp) {
      const DDoSFirewallSettings ddos = FSiteSettings->GetDDoSFirewallSettings();
      snap.DDoSStamp = ddosStamp;
      snap.DDoSEnabled = ddos.Enabled;
      snap.DDoSMaxURLHits = ddos.ValidURLTimes;
      snap.DDoSMaxValidAnswers = ddos.AllValidURLTimes;
      snap.DDoSMax4xxAnswers = ddos.FourXXTimes;
      snap.DDoSMax404Answers = ddos.FourOFourTimes;
      snap.DDoSIgnoreURLQueryString = ddos.IgnoreURLQueryString;
    }
    const uint64_t headerStamp = FSiteSettings->HeaderRulesStamp();
    if (headerStamp != snap.HeaderRulesStamp) {
      snap.HeaderRulesStamp = headerStamp;
      FSiteSettings->HasHeaderRewriteRules(snap.RewriteRequestHeaders, snap.RewriteResponseHeaders);
    }
  }
}

}  // namespace zv
