// ReverseProxyClientClass: one client connection of a reverse-proxy site, from the accepted
// socket to the relayed answer, over any number of kept-alive (and pipelined) requests.
//
// The road of one request, with the source file of each phase:
//   admission.cpp          connect-time host-name step, refusal, overload answer
//   request_parsing.cpp    request line and header lines, end-of-header pipeline (routing)
//   dispatch.cpp           method table, ProcessGet/Head/Post, back-end server choice
//   backend_request.cpp    the back-end request header, connection options, start
//   request_bodies.cpp     a request body relayed to the back end, or read and dropped
//   response_headers.cpp   the back end's header rewritten for the client
//   relay.cpp              the body streamed (re-framed, compressed), end of the exchange
//   page_rewriting.cpp     a buffered HTML/CSS page's links rewritten (published site)
//   web_proxy_mode.cpp     the web-proxy form: browse form, "?url=" target, its page rewriting
//   request_end.cpp        finishing a request, keep-alive, back-end reuse, hand-back
//   builtin_answers.cpp    404/503 with fail-over, 403, 501, redirects
//   cache_serving.cpp      the cache lookup, answers from a cached copy (304, 206, 416, gzip)
//   cache_storing.cpp      the store decision, the relayed body written into the cache tiers
//   authentication.cpp     the credential check, 401 answers, login form and its post
//   access_logs.cpp        access-log lines and the connection-status line
//   connection_object.cpp  construction, pool preparation and release, messages, time-outs
//   proxy_connection.h     the base shared with the content proxy's connection: pool life,
//                          messages, outgoing-client reuse and abort, request bodies, body
//                          modes and framing, keep-alive and pipelining at a request's end
//
// Threads: between PrepareForConnection and the hand-back (PostConnectionFinished) every
// event of the object and of its back-end client runs on its worker thread; in the pool the
// object is touched only by its listener thread. The object takes no lock itself; the site
// store and the rules lock themselves.
//
// Lifecycle (owner: the listener's pool):
//   constructed (pool) -> PrepareForConnection (worker) -> serving -> RequestRelease ->
//   ReleaseConnection -> [back-end abort] -> ReleaseToPool + PostConnectionFinished -> pool
//
// Flow control: the client socket is paused while a request is processed (pipelined requests
// wait in its receive buffer, so they are answered in order); the back-end client is paused
// while the client socket has relayed bytes queued, and resumed when that queue drains;
// a request body is read from the client only while the back-end socket has nothing queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/cache/proxy_cache.h"
#include "engine/core/stored_entries.h"
#include "engine/mtserver/http_server.h"
#include "engine/proxy/connection/lent_state.h"
#include "engine/proxy/connection/proxy_cache_road.h"
#include "engine/proxy/connection/proxy_connection.h"
#include "engine/proxy/connection/request_head.h"
#include "engine/reverse_proxy/connection/reverse_proxy_site_link.h"
#include "engine/reverse_proxy/connection/rproxy_client.h"
#include "engine/reverse_proxy/rules/server_records.h"
#include "engine/reverse_proxy/rules/url_rule_list.h"

namespace zv {

struct BackendHeaderInput;  // header_rewriting.h

// The whole file of a page the site serves (login form, custom 401/403/503/501 pages), or
// nothing when the path is empty, the file cannot be read or is too large to be a page. A file
// that is set but cannot be read is reported on standard error (once a minute per path).
std::optional<std::string> ReadPageFile(const std::string& path);

class ReverseProxyPermissions;
class ReverseProxyURLPermissions;
class NtlmServerSession;
struct AccessLogRecord;
struct AuthAnswerContext;

// Phase of the connection; selects the time-out the worker's tick applies.
//   Idle -> Processing -> (ReceivingBody) -> Answering -> (BackendDone) -> ExchangeFinished -> Idle
enum ConnectionPhase : int {
  PhaseIdle = 0,              // between requests
  PhaseProcessing = 1,        // request received; back-end request in flight
  PhaseReceivingBody = 2,     // a request body is being relayed or dropped
  PhaseAnswering = 3,         // an answer is being sent to the client
  PhaseBackendComplete = 4,   // the back end's answer is complete; the client still drains it
  PhaseBackendDone = 5,       // the back-end request is done
  PhaseExchangeFinished = 6,  // the back-end exchange is finished
};

// The back-end schemes a connection keeps (platform::CommonText: no block for any of them).
inline const std::string kBackendSchemes[] = {"http", "https", "rdhttp", "rdssl"};
// The catch-all pattern most sites route by, without its scheme.
inline const std::string kCommonRulePatterns[] = {"*"};
// The back-end path of most servers (none given: the root).
inline const std::string kCommonBackendPaths[] = {"/"};

class ReverseProxyClientClass
    : public ProxyConnection<ReverseProxyClientClass, rproxyClient, ReverseProxyWorkerLink> {
  friend class ProxyConnection<ReverseProxyClientClass, rproxyClient, ReverseProxyWorkerLink>;
  friend struct ProxyCacheRoad;

 public:
  // The pool constructs each object with the listener that creates it; the snapshot is copied.
  explicit ReverseProxyClientClass(ReverseProxyListenerLink& listener);
  ~ReverseProxyClientClass() override;

  // ---- Pool protocol (the site's contract: see README.md) ---------------------------------
  // Worker thread, before AfterClientCreated (the listener has set FWorkerThread and
  // FBackendClient): attaches the socket and the back-end client to the calling thread, links
  // them both ways and resets every per-connection value.
  void PrepareForConnection();
  // Worker thread: detaches both from the worker and empties the object for its pool. Called by
  // the connection itself just before PostConnectionFinished; the listener only re-attaches.
  void ReleaseToPool();
  // RequestRelease, IsLive and AbortConnection: the connection base's.

  // ---- Admission (listener thread's connect handler, then worker) ---------------------------
  // "-" no lookup wanted, "localhost", a cached name, or "-1": an asynchronous lookup started
  // (the connection is paused until ClientHostNameResolved decides).
  std::string ResolveClientHostName();
  // A client the admission refuses: no answer, log status "4032", and an orderly close (what
  // it sent is read and dropped until it closes, so it reads the end, not a reset).
  void RefuseClient();
  // Data-sent handler of the worker's overload answer (the worker sets it and sends the text).
  void OverloadAnswerSent(platform::TWSocket* sender, uint16_t error);

  // ---- Worker's periodic calls --------------------------------------------------------------
  // Once a second: re-arms throttling (WM_SECOND_TICK); the seconds count is not used.
  void OnSecondTick(uint64_t seconds);
  // Once a second: the time-outs of the connection.
  void CheckTimeouts();
  // Each worker tick (200 ms): a request that waits for another connection's copy of the same
  // object looks it up again (cache_serving.cpp); a kept-alive connection idle for
  // IdleMemoryHoldMs gives back the blocks its last request left (proxy_connection.h).
  void RunTickStep();
  static constexpr bool ReleasesIdleMemoryAtTick = true;
  static constexpr uint64_t IdleMemoryHoldMs = 200;
  // One line of the site's connection-status list (client, request, back end, phase),
  // appended to `line`.
  void AppendConnectionStatusLine(std::string& line) const;
  std::string BuildConnectionStatusLine() const {
    std::string line;
    AppendConnectionStatusLine(line);
    return line;
  }
  // The back-end address of the current request, for the listener's connection statistics.
  const std::string& BackendHost() const { return FBackend.Host; }
  const std::string& BackendPort() const { return FBackend.Port; }
  const std::string& BackendPath() const { return FBackend.Path; }
  bool RuleIsFilePath() const { return FRuleSnapshot.IsFilePath; }
  // No request is being read or served.
  bool WaitsForRequest() const { return FIdle; }
  // Holds a request's head or one of its lent groups: its own, the HTTP framework's (or its
  // document setup) or its back-end client's, a block for the last routed URL, or a URL or
  // setting text of the back-end client's own (an idle connection to a plain back end holds
  // none once its blocks went back).
  bool HoldsRequestState() const {
    return FReader.HoldsHead() || FRuleSnapshot.LastRoutedURL.Owned() || FRequest.Held() ||
           FBackendRequest.Held() || FAnswer.Held() || FAuth.Held() || FWebProxy.Held() ||
           FCacheUse.Held() || FRequestFields.Held() || HoldsSetup() || FAuthRealm.Owned() ||
           FAuthDigestServerNonce.Owned() || FAuthDigestServerOpaque.Owned() ||
           (FBackendClient != nullptr &&
            (FBackendClient->HoldsExchange() || FBackendClient->HoldsSettingTexts()));
  }

  // One of the texts a waiting connection keeps (the last request's method, version and
  // Connection text, the client's country and host name, the log status, the last routed URL
  // and its country, the back end's scheme and path, the socket's address and port) holds a
  // block of its own: after requests with the usual values none does. (The matched rule's
  // pattern is the site's own: a block unless "*".)
  bool HoldsTextsOfItsOwn() const {
    return FMethod.Owned() || FVersion.Owned() || FRequestConnection.Owned() ||
           FClientCountry.Owned() || FClientHostName.Owned() || FLogStatus.Owned() ||
           FRuleSnapshot.LastRoutedURL.Owned() || FRuleSnapshot.LastRouteCountry.Owned() ||
           FBackend.Scheme.Owned() || FBackend.Path.Owned() || Addr.Owned() || Port.Owned();
  }

  // Called by the listener's document events (and by the connection's own dispatch).
  bool SelectTargetServer();

  // ---- Links and marks the site side reads and writes -----------------------------------------
  rproxyClient* FBackendClient = nullptr;           // set by the listener; cleared by ReleaseToPool

  // ---- Client identity (written by the listener's connect handler) ---------------------------
  // The address the client connected to, asked of the socket the first time a request without
  // a host needs it (most never do): empty until then.
  const std::string& LocalAddress();
  platform::SettingText FLocalAddress;

  // ---- Steps of the HTTP framework, replaced ---------------------------------------------------
  void ConnectionDataAvailable(platform::TWSocket* sender, uint16_t errCode) override;
  void ConnectionDataSent(platform::TWSocket* sender, uint16_t errCode) override;
  void ProcessRequest() override;
  void ProcessGet() override;
  void ProcessHead() override;
  void ProcessPost() override;
  void Answer404() override;
  void Answer403() override;
  void Answer401() override;
  void Answer501() override;
  void SendDocument(THttpSendType sendType) override;

  void WndProc(platform::Message& msg) override;

 private:
  // ---- Field groups --------------------------------------------------------------------------
  // The request being read or served; reset at every request line.
  struct RequestState : ProxyRequestBody {
    std::string Host;                  // request host without port and user part; "*://*" none
    std::string HostPort;              // host (or local address) ":" local port
    std::string PublicHost;            // host (or local address)
    std::string RouteURL;              // "http://" or "ssl://" + host + path, for the rule lookup
    std::string Query;                 // query forwarded to the back end (control items removed)
    std::string CacheKey;
    std::string DDoSURL;
    std::string FileExtension;
    std::string UserName = "guest";
    std::string Cookie;                // the client's cookies less the proxy's own
    std::string StickyServer;          // value of the "ZVDomain" cookie
    std::string RulePath;              // the path part of the rule's pattern ("/" none)
    std::string RuleCookiePath;        // RulePath with a leading "/"
    bool HasStickyServer = false;
    bool ExplicitTarget = false;       // "zvrptarget=" named the back end
    bool NoFailover = false;           // "zvrpfailover=false"
    bool NoCache = false;
    bool NotCacheable = false;
    bool ClientAcceptsGzip = false;
    int MethodKind = -1;               // 0 GET group, 1 HEAD, 2 POST group, -1 other
    bool NotPlainGet = false;
    int64_t RangeStart = 0, RangeEnd = -1;
    bool MultiRange = false;
    std::string RangeText;
    int PostFlags = 3;                 // the post event's answer
    bool HotLinkBlocked = false;
    bool Counted = false;              // counted once per client request (fail-over re-dispatch)
    // The rest of an answer begun from a partial copy, asked of the back end (From >= 0).
    CopyContinuation Continuation;

    // Back to the defaults for the pool's next borrower, each text keeping its block (no blank
    // group built, moved over and destroyed per request).
    void Recycle();
    // As Recycle, but the texts every end of header writes (ClearHeadTexts) keep the last
    // request's values until it does: it writes only what differs, and a kept-alive client
    // naming the same host and rule again copies none of them.
    void RecycleForHead();
    // Empties Host, HostPort, PublicHost, FileExtension, RulePath and RuleCookiePath.
    void ClearHeadTexts();
  };

  // The URL rule of the request and the switches taken from it (refreshed at most every 1000 ms
  // or when the URL or the client's country changes).
  // The route (the rule, the URL and country it was matched for, the pattern) is matched anew
  // for every client (ForgetRoute); the switches stay from one client to the next, also in a
  // pooled object, with the stamps of the rule's and the site's settings they were taken with:
  // TakeRuleSnapshot reads a part again only when its stamp differs. A stamp names one state of
  // one object (NextSettingsStamp), so keeping it keeps no rule alive and cannot match a rule
  // made later at the same address.
  struct RuleSnapshot {
    URLRulePtr Rule;
    ReverseProxyURLPermissions* LastRule = nullptr;
    uint64_t LastRouteTick = 0;
    platform::SettingText LastRoutedURL;  // no block once the connection waits idle
    platform::CommonText<kCommonClientCountries> LastRouteCountry;
    platform::CommonText<kCommonRulePatterns> RuleURL;  // the matched pattern without scheme
    // The stamps the switches below were taken with (0: not taken).
    uint64_t RuleStamp = 0, DDoSStamp = 0, HeaderRulesStamp = 0;
    int64_t UploadLimit = 0, DownloadLimit = 0;  // the rule's, in bytes per second
    int AuthType = 0;
    int DDoSMaxURLHits = 0, DDoSMaxValidAnswers = 0, DDoSMax404Answers = 0,
        DDoSMax4xxAnswers = 0;
    bool PreservePath = false, PreserveTargetPath = false, PreserveRequestHost = true;
    bool IsFilePath = false, HasRewriteRules = false, LimitConnectionsPerIP = false;
    bool DDoSEnabled = false;
    bool DDoSIgnoreURLQueryString = true;
    bool WebProxyEnabled = false;      // "WebProxyThroughURLRuleEnabled": web-proxy mode
    // The site's header rules, taken here rather than when the listener started, so a rule
    // saved by the administrator reaches the next request.
    bool RewriteRequestHeaders = false, RewriteResponseHeaders = false;

    // A new client: no route, the default rule held.
    void ForgetRoute(const URLRulePtr& defaultRule) {
      Rule = defaultRule;
      LastRule = nullptr;
      LastRouteTick = 0;
      LastRoutedURL.clear();
      LastRouteCountry.clear();
      RuleURL.clear();
    }
  };

  // The web-proxy form of a rule whose web-proxy switch is on; reset at every end of header.
  struct WebProxyState {
    bool Mode = false;                 // the request's rule has the switch on
    bool ShowBrowseForm = false;       // no "url=": the browse form is the answer
    std::string TargetURL;             // the browsed address ("" none or malformed)
    std::string TargetHostPort;        // its host and port as its links name them
    bool RemoveScripts = false, RemoveCookies = false, RemoveUserAgent = false,
         RemoveReferer = false;
    bool TargetChecked = false;        // the target's address was resolved and allowed
    bool Resolving = false;            // this request's lookup of the target is under way
    std::string ConnectAddress;        // the numeric address the fetch connects to
    bool PageIsCSS = false;            // the buffered page is "text/css"
  };

  // The chosen back-end server and the exchange with it.
  // Kept between requests: the exchange's marks, where the connection's back end is (the
  // site's per-server connection counts include idle kept-alive clients) and the TLS context
  // the back-end client uses.
  struct BackendState : OutgoingExchangeState {
    platform::CommonText<kBackendSchemes> Scheme;  // "http"/"https"; "rdhttp"/"rdssl" redirect
    // The chosen target's texts are its pool record's (never changed: server_records.h), shared
    // while Record holds it; any other target's (a redirection server, a requested or browsed
    // target) are copies of their own.
    platform::SettingText Host, Port;
    platform::CommonText<kCommonBackendPaths> Path;
    // The last target chosen from the pool; replaced only where a choice re-points the texts
    // (and the request's server id), so a text never outlives the record it shows.
    RouteDataPtr Record;
    bool HostIsIP = false;
    bool Redirect = false;
    bool RedirectKeepPath = false;
    // The TLS context built from Options for "https" and which Options built it: one block,
    // made by the first "https" request (a plain back end has none).
    struct TlsContext {
      std::shared_ptr<platform::TSslContext> Context;  // shared by connections of the same files
      std::string Key;
    };
    std::unique_ptr<TlsContext> Tls;
  };
  // The rest, only while a request is in flight (lent).
  struct BackendRequestState {
    platform::SettingText ServerId;  // the chosen server's (shared with BackendState::Record)
    std::string RedirectCode;
    ConnectionOptionsPtr Options;  // the chosen server's (shared, unchanged); null: defaults
    // The servers that failed for this request: a pool server by its record's Address, so that
    // it is tried once whatever the request named; a browsed target by its own address.
    std::vector<std::string> TriedServers;
    bool FromPool = false;  // the server is BackendState::Record, a target of the site's pool
    std::string URLPath;      // the path sent to the back end when written as one text
    std::string RewritePath;  // the back end's base path (made by a cookie rewrite)
    std::vector<std::string> Header;        // the back end's header lines (status line first)

    // As RequestState::Recycle.
    void Recycle();
  };

  // The answer going to the client.
  struct AnswerState : ProxyAnswerFraming {
    std::string Status;                // status code text
    std::string LevelMemoType, LevelMemoText;  // last compression-level lookup
    bool BackendGzip = false;          // the back end's body is already encoded
    bool StoreGzip = false;            // a gzip body buffered for the cache to keep inflated
    int CompressionLevel = -1;         // -1 undecided, 0 none
    std::string Buffer;                // buffered body (compression), at most MaxBufferedBody
    bool RewritePage = false;          // the buffered HTML/CSS body gets its links rewritten
    bool InflatePage = false;          // ... after its gzip coding is undone
    std::string Charset;               // the charset of the back end's Content-Type
    bool BackendComplete = false;      // the back end's answer has fully arrived
    bool Overload = false;             // the overload answer is being sent
    bool AnswerUnavailable = true;     // Answer404 answers at once (no other server to try)

    // As RequestState::Recycle, except that a buffered body's block goes (it may have been
    // large).
    void Recycle();
  };

  // The request's credentials and the login form's post.
  struct AuthState {
    bool Checked = false;              // the verdict below is this request's
    bool Passed = false;
    std::string UserName;              // the user the credentials named
    bool LoginBody = false;            // the body belongs to the login form
    std::string PostedBody;            // the login form's body, at most MaxRequestSize bytes
    bool AccountCheckPending = false;  // a type-6 login waits for the account check
  };

  // The request's part in the proxy cache (ProxyCacheState, proxy_cache_road.h); reset per
  // request (cache_serving.cpp, cache_storing.cpp).
  using CacheState = ProxyCacheState;

  // Throttling and time-outs.
  struct LimitState : ProxyLimits {
    ReverseProxyURLPermissions* BandwidthRule = nullptr;
    uint64_t RuleCheckTick = 0;
    int64_t UploadLimit = 0, DownloadLimit = 0;      // bytes per second
    bool RuleLimitReached = false;
    bool DeferredFinish = false;
  };

  // ---- Connection object (connection_object.cpp) ---------------------------------------------
  // The connection base's view of this class (see proxy_connection.h).
  rproxyClient*& Outgoing() { return FBackendClient; }
  OutgoingExchangeState& Exchange() { return FBackend; }
  const OutgoingExchangeState& Exchange() const { return FBackend; }
  bool RequestIdle() const { return FIdle; }
  void StartOutgoingRequest() { StartBackendRequest(); }
  void OutgoingReadyForBody() { OnBackendReadyForBody(); }
  void CountBodyBytes(int64_t count, bool) { AccountTransferredBytes(count); }
  int64_t BodyShare() const { return INT64_MAX; }  // a site's bodies are not throttled
  void BuildOutgoingRequestHeader(std::string& method, std::vector<std::string>& lines) {
    BuildBackendRequestHeader(method, lines);
  }
  void WriteOutgoingRequestHead(platform::THttpCli& cli, std::string& text, bool& saysClose) {
    WriteBackendRequestHead(cli, text, saysClose);
  }
  void OutgoingHeaderEnd() { HandleBackendHeaderEnd(); }
  void OutgoingDocData(const char* data, int length) { OnBackendDocData(data, length); }
  void OutgoingDocEnd() { OnBackendDocEnd(); }
  void OutgoingRequestDone(uint16_t error) { OnBackendRequestDone(error); }
  void HandBackConnection(rproxyClient* backend);
  // The request's lent groups go back to the worker's pool (the connection waits idle or goes
  // to its pool), and so does the last routed URL's block: the route is matched again after a
  // second anyway, and a block left per idle connection would keep the pages of the returned
  // groups from going back to the system.
  void ReturnLentState() {
    FRuleSnapshot.LastRoutedURL.clear();
    FAuthRealm.clear();  // the texts of a challenge, written for its answer only
    FAuthDigestServerNonce.clear();
    FAuthDigestServerOpaque.clear();
    FRequest.Return();
    FBackendRequest.Return();
    FAnswer.Return();
    FAuth.Return();
    FWebProxy.Return();
    FCacheUse.Return();
  }
  void RearmThrottling();
  void AccountTransferredBytes(int64_t count);
  // Some limit counts the answer's bytes (the rule's bandwidth or its download limit).
  bool DownloadLimited() const { return FLimits.BandwidthRule != nullptr || FLimits.DownloadLimit > 0; }
  // The answer's bytes are held back until the next second re-arms the limits.
  bool DownloadHeld() const {
    return FLimits.RuleLimitReached ||
           (FLimits.DownloadLimit > 0 && FLimits.DownloadBytes > FLimits.DownloadLimit);
  }

  // ---- Admission (admission.cpp) --------------------------------------------------------------
  void ClientHostNameResolved(uint16_t error);

  // ---- Request parsing (request_parsing.cpp) ----------------------------------------------------
  void ReadRequestLines();
  void HandleEndOfHeader();
  void RefuseFraming(const char* status);
  // `keepRoute`: the URL is kept for the connection's next request (a client that asked to keep
  // it); otherwise none is kept and a next request matches again.
  void RefreshRule(bool keepRoute);
  void TakeRuleSnapshot();
  void PrepareRequest();

  // ---- Dispatch (dispatch.cpp) -------------------------------------------------------------------
  // The method table: 0 GET group, 1 HEAD, 2 POST group (and the search group), -1 other.
  static int MethodKindOf(const std::string& method, bool& notPlainGet);
  bool AuthenticateRequest();  // authentication.cpp
  void DispatchByMethod();

  // ---- Cache serving (cache_serving.cpp) ------------------------------------------------------
  // The lookup of a GET or HEAD; true when the request is answered from a cached copy or waits
  // for another connection's copy (the tick step looks up again).
  bool LookUpCache();
  bool CacheTakesPart() const;
  ProxyCacheSettings MakeCacheSettings() const;
  // Whether the request's Cookie or Authorization line goes to the back end (the proxy's own
  // login cookie and the credentials it checks itself do not: their copies are kept per user).
  bool ForwardsCredentials() const;
  // The steps both proxies share (proxy_cache_road.h).
  template <class T> bool ServeFromCache(CacheTierSlot<T>& slot) {
    return ProxyCacheRoad::ServeFromCache(*this, slot);
  }
  // No back end answers: with the site's stale-copy switch on, a complete copy the lookup held
  // for revalidation answers instead (RAM first). True when it answered.
  bool ServeStaleCopy() { return ProxyCacheRoad::ServeStaleCopy(*this); }
  void OnCacheDataSent(uint16_t error) { ProxyCacheRoad::CacheDataSent(*this, error); }
  // WM_CONTINUE_TRANSFER: a cached body held by the bandwidth limits goes on once they allow.
  void ResumeCachedAnswer() { ProxyCacheRoad::ResumeCachedAnswer(*this); }
  // Ends the request's use of both tiers (reads ended, stores ended or discarded, registrations
  // dropped). Called at the end of every answer and when the connection goes; idempotent.
  void ReleaseCacheObjects();
  // The cache road's view of this class (proxy_cache_road.h).
  // Built from the site's snapshot when asked (the cache steps only): no copy per connection.
  ProxyCacheSettings CacheSettings() const { return MakeCacheSettings(); }
  void CountCacheHit(bool ram) {
    if (FWorkerThread == nullptr) return;
    if (ram) {
      FWorkerThread->CountRAMHit();
    } else {
      FWorkerThread->CountDiskHit();
    }
  }
  void CacheAnswerStarting() {
    FPhase = PhaseAnswering;
    FAnswer->BackendComplete = true;
  }
  void EndCachedAnswer() { EndResponse(); }
  // A page the rule rewrites is rewritten whole: an answer for all of it is never sent in two
  // parts (a range is never rewritten).
  bool PageGoesOutWhole(const std::string& contentType) const;
  // The part of the answer a partial copy held has left: the rest (FCacheUse's Continuation) is
  // asked of a back end of the rule and relayed on the same answer, without a header of its
  // own (the tiers that hold the copy take the rest).
  void ContinueFromServer();
  bool ContinuingCopy() const { return FRequest.View().Continuation.From >= 0; }
  // The back end's header for a continuation: a 206 of exactly the rest, of the copy's version,
  // goes on; anything else cuts the answer (and drops the copy).
  void TakeBackendRest();
  // The continued answer cannot be completed: the client sees the connection end, never a
  // short body nor a second answer.
  void CutContinuedAnswer();

  // ---- Cache storing (cache_storing.cpp) ------------------------------------------------------
  // At the back end's header end: whether and how the response enters the tiers. The back
  // end's answer always goes to the client; a storable one replaces the stored copy, any other
  // drops it. Also runs InvalidateAfterUnsafeMethod.
  void DecideCacheStore(int64_t contentLength);
  // A successful answer to a method other than GET, HEAD, OPTIONS, TRACE, PROPFIND or SEARCH:
  // every stored copy of the target URL, and of its "Location" and "Content-Location" on this
  // site, leaves the cache (any user part, plain and compressed, both listeners).
  void InvalidateAfterUnsafeMethod();
  // Writes body bytes as the client receives them into the tiers being filled (never the
  // back end's encoded bytes). No cache state lent: no tier is being filled.
  void StoreBodyBytes(const char* data, size_t length) {
    if (!FAnswer->BackendGzip && FCacheUse.Held()) {
      ProxyCacheRoad::StoreBodyBytes(*this, data, length);
    }
  }
  // The whole gzip body buffered, inflated into the tiers being filled; a body that does not
  // inflate or fit discards the tier's store.
  void StoreBufferedGzipBody();

  // ---- Back-end request (backend_request.cpp) -----------------------------------------------------
  void SendBackendRequest();
  void StartBackendRequest();
  void BuildBackendRequestHeader(std::string& method, std::vector<std::string>& lines);
  // The back-end request's head written as sent (the client's OnWriteRequestHead); the same
  // bytes as BuildBackendRequestHeader's lines joined.
  void WriteBackendRequestHead(platform::THttpCli& cli, std::string& text, bool& saysClose);
  // The input of both; `hostValue` and `country` hold texts it points to.
  void FillBackendHeaderInput(BackendHeaderInput& in, std::string& hostValue, std::string& country);
  bool ApplyConnectionOptions();
  // The path sent to the back end, and the back end's base path the cookie rewrite removes.
  std::string BuildBackendPath() const;
  void AssignBackendPath(std::string& path) const;  // BuildBackendPath into `path` (block kept)
  // The back-end path as two pieces of texts the connection holds (`head` then `rest`); false
  // when it is `head` "/" `rest`.
  bool BackendPathPieces(std::string_view& head, std::string_view& rest) const;
  std::string GetBackendBasePath() const;

  // ---- Request bodies (request_bodies.cpp) ------------------------------------------------------
  void ReceiveDiscardedRequestBody();
  void OnBackendReadyForBody();

  // ---- Response headers (response_headers.cpp) ------------------------------------------------
  void HandleBackendHeaderEnd();
  void DecideCompressionLevel(const std::string& mediaType, int64_t contentLength);
  // The site's gzip level for a media type (0 none), remembered for the last type asked.
  int CompressionLevelForType(const std::string& mediaType);
  void SendRelayedHeader();
  // "Connection" (and "Keep-Alive") lines and the empty line that end an answer's header.
  void AppendConnectionLines(std::string& block) const;

  // ---- Relay (relay.cpp) -------------------------------------------------------------------------
  void OnBackendDocData(const char* data, int length);
  void OnBackendDocEnd();
  void OnBackendRequestDone(uint16_t error);
  void OnRelayDataSent(uint16_t error);
  // Undoes the gzip coding of a buffered page (at most MaxBufferedBody inflated); false leaves
  // the buffer as it was.
  bool InflateBufferedPage();
  void CompressRelayedBody();
  // Rewrites the buffered page's back-end links to the public site (page_rewriting.cpp).
  void RewriteBufferedPage();
  // "host[:port]" under which the client reached the site (no port when it is the default).
  std::string PublicSiteAddress() const;
  void FlushBufferedBody();
  void FinishOutgoingExchange(bool finishNow = false);

  // ---- End of a request (request_end.cpp) ----------------------------------------------------------
  void EndResponse(bool finishNow = false);
  void FinishRequest();
  void ReleaseConnection();

  // ---- Authentication (authentication.cpp) ---------------------------------------------------
  // The rule's credential check, once per request (a fail-over re-dispatch keeps the verdict).
  bool CheckCredentials(ReverseProxyURLPermissions& rule);
  AuthAnswerContext MakeAuthAnswerContext();
  // A post to the login form's action: its body is collected (at most MaxRequestSize bytes).
  void BeginLoginPost();
  void ReceiveLoginFormBody();
  void HandleLoginPost();
  void OnAccountChecked(uint64_t tag, bool passed);
  // The 302 back to the page the form came from, with the login cookie of token (none: empty).
  void SendLoginRedirect(const std::string& token);

  // ---- Web-proxy mode (web_proxy_mode.cpp) ---------------------------------------------------
  // End of header of a web-proxy request: the "url=" target and the options, or the form.
  void TakeWebProxyRequest();
  bool SelectWebProxyTarget();
  // Resolves the target and refuses the engine's own ports and link-local addresses (403);
  // SendBackendRequest runs again once the address is allowed.
  void CheckWebProxyTarget();
  void WebProxyTargetResolved(uint16_t error);
  void AnswerBrowseForm();
  // The header lines the options remove from the request to the browsed site.
  void ApplyWebProxyRequestOptions(std::vector<std::string>& lines) const;
  // A redirect of the browsed site leads through the form too.
  void RewriteWebProxyLocation();
  std::string WebProxySettingsCookie() const;
  void RunWebProxyPageRewriter();

  // ---- Access logs (access_logs.cpp) -----------------------------------------------------------
  void FillAccessLogRecord(AccessLogRecord& record) const;
  // The byte counts and sizes of a record or of the status line's fields (the same names).
  template <class Fields>
  void FillTransferCounts(Fields& fields) const;
  // The request's line in its rule's access log (at the end of every request, and when a
  // connection ends without one).
  void WriteRequestLogLines();

  // ---- Built-in answers (builtin_answers.cpp) ---------------------------------------------------
  void AnswerRedirect();
  // Counts an answer with this status for the client's DDoS record (while the site's DDoS
  // firewall is on for the connection).
  void CountAnswerForDDoS(const std::string& status);
  void SendBuiltInAnswer(const std::string& status, const std::string& body,
                         const std::string& extraHeader,
                         const std::string& contentType = "text/html");
  // The site's own page for a built-in answer (its path from the site's settings): sent with
  // the content type of its extension; false when none is set or the file cannot be read (the
  // built-in page goes out then, and an unreadable file is reported).
  bool SendCustomPage(const std::string& status, const std::string& path);
  // Sends a complete header block (ending with the empty line) and, unless HEAD, the body.
  void SendAnswer(const std::string& status, std::string header, const std::string& body);
  void BuiltInAnswerSent(uint16_t error);
  // The chosen back-end server as the fail-over remembers it and the log names it
  // ("ssl://host:port/path" or "http://..."): a server of the site's pool by its record's
  // address, whatever the request named, a browsed target by its own.
  std::string BackendServerText() const;
  // Says in the log, once a minute per server, that a request's TLS handshake with the back end
  // was refused: the server, the name the certificate was checked against, and the fault.
  void ReportRefusedHandshake();
  std::string ServerHeaderLine() const;
  std::string ServerPagePart() const;
  std::string AdminMailLink() const;

  // ---- Fields ----------------------------------------------------------------------------------
  // Which step the client socket's data-sent event belongs to.
  enum class SentHandler : uint8_t { None, Relay, BuiltIn, Overload, Continue, Cache };

  ReverseProxyListenerLink& FListenerThread;   // not owned; fixed
  // The listener's snapshot, read in place (it is filled before the listener builds any
  // connection object and stays unchanged while they live).
  const ReverseProxySiteSnapshot& FSite;
  ReverseProxyPermissions* FSiteSettings = nullptr;
  URLRulePtr FDefaultRule;

  // The groups that live only while a request is in flight are lent by the worker's pool (see
  // lent_state.h): an idle kept-alive connection holds none of them.
  LentState<RequestState> FRequest;
  RuleSnapshot FRuleSnapshot;
  BackendState FBackend;
  LentState<BackendRequestState> FBackendRequest;
  LentState<AnswerState> FAnswer;
  LimitState FLimits;
  LentState<AuthState> FAuth;
  LentState<WebProxyState> FWebProxy;
  LentState<CacheState> FCacheUse;
  ProxyCache* FCache = nullptr;    // the engine's (the listener link's), fixed; null: none
  std::unique_ptr<NtlmServerSession> FNtlmSession;  // connection-bound; created on first use
  uint64_t FAccountCheckTag = 0;   // the pending account check's tag (stale answers ignored)

  // The small fields side by side (no padding between them).
  int FPhase = PhaseIdle;
  bool FIdle = true;
  SentHandler FSentHandler = SentHandler::None;

  // The site's own messages, after the base's four. Private numbers lie in the application's
  // range (below 0x10000), so each is kept in 16 bits beside the flags above.
  std::uint16_t WM_SECOND_TICK = 0, WM_CONTINUE_TRANSFER = 0;
  // The account check's answer (WParam the tag, LParam 1 passed, 0 refused).
  std::uint16_t WM_ACCOUNT_CHECKED = 0;
  int FHostLookupState = 0;  // the reverse lookup's end (admission.cpp)
};

}  // namespace zv
