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
#include <string>
#include <vector>

#include "engine/cache/proxy_cache.h"
#include "engine/core/stored_entries.h"
#include "engine/mtserver/http_server.h"
#include "engine/reverse_proxy/connection/request_head.h"
#include "engine/reverse_proxy/connection/reverse_proxy_site_link.h"
#include "engine/reverse_proxy/connection/rproxy_client.h"
#include "engine/reverse_proxy/rules/site_settings_base.h"

namespace zv {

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

// Which side the connection waits for (selects "Server Transfer Timeout" or "Transfer Timeout").
enum WaitSide : int {
  WaitBackendAfterClientDrain = 0,
  WaitAfterClientSend = 1,
  WaitBackendResumed = 2,
  WaitAfterBackendSend = 3,
};

// How the body of the back end's answer reaches the client.
enum class RelayMode {
  None,          // no body (HEAD, 1xx/204/304, or a built-in answer)
  Plain,         // as it comes (Content-Length, or until the back end closes)
  Chunked,       // re-framed in chunks for an HTTP/1.1 client
  CloseDelimited,// de-chunked for an HTTP/1.0 client; the connection closes at its end
  Buffered,      // collected (at most MaxBufferedBody) to be compressed, then sent whole
};

// A body that would need buffering beyond this is relayed unmodified as a stream.
inline constexpr int64_t MaxBufferedBody = 2097152;

// A request's use of one proxy-cache tier, beside the cache's own slot: which registrations of
// the key it holds and where its bytes go.
struct CacheTierUse {
  std::string Key;         // the key the registrations are under (a store may change it)
  bool Checking = false;   // holds the key's being-checked registration (lookup)
  bool Adding = false;     // holds the key's being-added registration (store: Fill or Reuse)
  int64_t Start = 0;       // where this request's bytes start in the body (Fill)
  int64_t Position = 0;    // where the next byte goes (Fill)
  int64_t RegisteredEnd = -1;  // the end of the run the store registered as being added
  int64_t Expected = 0;    // the size the tier was asked to hold
};

class ReverseProxyClientClass : public THttpMTConnection {
 public:
  // The pool constructs each object with the listener that creates it; the snapshot is copied.
  explicit ReverseProxyClientClass(ReverseProxyListenerLink& listener);
  ~ReverseProxyClientClass() override;

  // ---- Pool protocol (Part of the site's contract; see NOTES-road.md) -----------------------
  // Worker thread, before AfterClientCreated (the listener has set FWorkerThread and
  // FBackendClient): attaches the socket and the back-end client to the calling thread, links
  // them both ways and resets every per-connection value.
  void PrepareForConnection();
  // Worker thread: detaches both from the worker and empties the object for its pool. Called by
  // the connection itself just before PostConnectionFinished; the listener only re-attaches.
  void ReleaseToPool();
  // Listener's disconnect handler (or any path that wants the connection to end): the
  // connection finishes what it does, aborts its back-end client and hands itself back.
  void RequestRelease();
  // The connection takes part in ticks: in use, attached to a worker, not handed back, no abort
  // posted.
  bool IsLive() const;
  // Close-all at listener stop and close-by-address: marks the close and posts the abort
  // message to the connection itself (worker thread).
  void AbortConnection();

  // ---- Admission (listener thread's connect handler, then worker) ---------------------------
  // "-" no lookup wanted, "localhost", a cached name, or "-1": an asynchronous lookup started
  // (the connection is paused until ClientHostNameResolved decides).
  std::string ResolveClientHostName();
  void RefuseClient();
  // Data-sent handler of the worker's overload answer (the worker sets it and sends the text).
  void OverloadAnswerSent(platform::TWSocket* sender, uint16_t error);

  // ---- Worker's periodic calls --------------------------------------------------------------
  // Once a second: re-arms throttling (WM_SECOND_TICK); the seconds count is not used.
  void OnSecondTick(uint64_t seconds);
  // Once a second: the time-outs of the connection.
  void CheckTimeouts();
  // Each worker tick (200 ms): a request that waits for another connection's copy of the same
  // object looks it up again (cache_serving.cpp).
  void RunTickStep();
  // One line of the site's connection-status list (client, request, back end, phase).
  std::string BuildConnectionStatusLine() const;
  // The back-end address of the current request, for the listener's connection statistics.
  const std::string& BackendHost() const { return FBackend.Host; }
  const std::string& BackendPort() const { return FBackend.Port; }
  const std::string& BackendPath() const { return FBackend.Path; }
  bool RuleIsFilePath() const { return FRuleSnapshot.IsFilePath; }

  // Called by the listener's document events (and by the connection's own dispatch).
  bool SelectTargetServer();

  // ---- Links and marks the site side reads and writes -----------------------------------------
  ReverseProxyWorkerLink* FWorkerThread = nullptr;  // set by the listener before the hand-over
  rproxyClient* FBackendClient = nullptr;           // set by the listener; cleared by ReleaseToPool
  bool FOverLimit = false;   // set by the object pool: no access check after a reverse lookup
  bool FInUse = false;

  // ---- Reclaiming at a full listener (the worker writes, the listener takes) ------------------
  // What the listener may close to make room when it is full (ReverseProxyThread's
  // ReclaimOneClient): 0 while a request is being served; otherwise ReclaimStamp of the moment
  // the connection became idle (kept alive between requests, or before its first byte) or began
  // receiving a request head; ReclaimTaken once the listener took it, after which the worker
  // closes it without serving anything more. Changed only by compare-exchange.
  enum class ReclaimKind : uint64_t { Idle = 0, Head = 1 };
  static constexpr uint64_t ReclaimTaken = ~uint64_t{0};
  // Steady-clock milliseconds shifted left once, the kind in bit 0.
  static uint64_t ReclaimStamp(ReclaimKind kind);
  std::atomic<uint64_t> FReclaim{0};
  int FSocketError = 0;      // client-side error (the disconnect handler records it)

  // ---- Client identity (written by the listener's connect handler) ---------------------------
  std::string FClientIP;
  std::string FClientCountry = "-";
  std::string FClientHostName;
  int FHostLookupState = 0;
  std::string FLocalAddress;
  std::string FLogStatus = "500";  // "4032" refused, "5032" overload, else the answer's status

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
  // Sets FReclaim unless the listener took the connection; false then (the caller closes).
  bool SetReclaimState(uint64_t value);
  void TriggerSessionClosed(uint16_t errCode) override;
  void HandleBackGroundException(const std::exception& e) override;

  // True when every event handler must do nothing: released, abort posted, close invoked, not
  // in use, or a back-end abort under way.
  bool IsClosing() const;

  // Test seam: milliseconds of a monotonic clock (the worker's tick in production).
  void SetTickSource(uint64_t (*ticks)()) { FTicks = ticks; }

 private:
  // ---- Field groups --------------------------------------------------------------------------
  // The request being read or served; reset at every request line.
  struct RequestState {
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
    int64_t BodyExpected = 0;          // request body length (Content-Length)
    int64_t BodyReceived = 0;
    int64_t BodySent = 0;              // body bytes relayed to the back end
    bool BodyRelaying = false;         // the body goes to the back end (FAcceptPostedData)
    bool BodyMayFlow = false;          // the back end has the request header: relay the body
    bool BodyDropping = false;         // the body is read and dropped before the answer
    int PostFlags = 3;                 // the post event's answer
    bool HotLinkBlocked = false;
    bool Counted = false;              // counted once per client request (fail-over re-dispatch)
    bool PerIPCounted = false;         // counted against the rule's per-address limit
    uint64_t HeaderBytes = 0;          // header bytes received so far
  };

  // The URL rule of the request and the switches taken from it (refreshed at most every 1000 ms
  // or when the URL or the client's country changes).
  struct RuleSnapshot {
    URLRulePtr Rule;
    ReverseProxyURLPermissions* LastRule = nullptr;
    uint64_t LastRouteTick = 0;
    std::string LastRoutedURL, LastRouteCountry;
    std::string RuleURL, RulePath;     // the matched pattern without scheme; its path part
    std::string RuleCookiePath;        // RulePath with a leading "/"
    bool PreservePath = false, PreserveTargetPath = false, PreserveRequestHost = true;
    bool IsFilePath = false, HasRewriteRules = false, LimitConnectionsPerIP = false;
    int AuthType = 0;
    bool DDoSEnabled = false;
    int DDoSMaxURLHits = 0, DDoSMaxValidAnswers = 0, DDoSMax404Answers = 0,
        DDoSMax4xxAnswers = 0;
    bool DDoSIgnoreURLQueryString = true;
    bool WebProxyEnabled = false;      // "WebProxyThroughURLRuleEnabled": web-proxy mode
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
  struct BackendState {
    std::string Scheme, Host, Port, Path;  // scheme "http"/"https"; "rdhttp"/"rdssl" redirect
    std::string ServerId;
    bool HostIsIP = false;
    bool Redirect = false;
    std::string RedirectCode;
    bool RedirectKeepPath = false;
    HTTPClientConnectionOptions Options;
    std::vector<std::string> TriedServers;  // failed for this request ("http://host:port/path")
    std::unique_ptr<platform::TSslContext> SslContext;  // built from Options for "https"
    std::string SslContextKey;                          // which Options built it
    std::string URLPath;                    // the path sent to the back end
    std::string RewritePath;                // the back end's base path (cookie rewrite)
    std::vector<std::string> Header;        // the back end's header lines (status line first)
    int SendError = 0;                      // back-end send error (FBackendError)
    bool AbortInProgress = false;
    int AfterAbort = 0;                     // 0 start again, 1 finish, 2 release
    bool ReleaseRequested = false;
    bool BodyReadyPosted = false;
    bool AnswerStarted = false;             // the back end's header reached the client
  };

  // The answer going to the client.
  struct AnswerState {
    RelayMode Mode = RelayMode::None;
    std::string Header;                // header block being built (lines ending CR LF)
    std::string Status;                // status code text
    int64_t ContentLength = -1;        // of the body sent to the client; -1 unknown
    std::string LevelMemoType, LevelMemoText;  // last compression-level lookup
    bool HeaderSent = false;
    bool BackendGzip = false;          // the back end's body is already encoded
    bool StoreGzip = false;            // a gzip body buffered for the cache to keep inflated
    int CompressionLevel = -1;         // -1 undecided, 0 none
    std::string Buffer;                // buffered body (compression), at most MaxBufferedBody
    bool RewritePage = false;          // the buffered HTML/CSS body gets its links rewritten
    int64_t BytesSent = 0;             // body bytes sent to the client
    int64_t HeaderBytes = 0;
    bool BackendComplete = false;      // the back end's answer has fully arrived
    bool CloseAfter = false;           // the connection closes when the answer is sent
    bool BuiltIn = false;              // a built-in answer is being sent
    bool Overload = false;             // the overload answer is being sent
    bool AnswerUnavailable = true;     // Answer404 answers at once (no other server to try)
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

  // The request's part in the proxy cache; reset per request (cache_serving.cpp,
  // cache_storing.cpp).
  struct CacheState {
    RAMCacheSlot Ram;
    DiskCacheSlot Disk;
    CacheTierUse RamUse, DiskUse;
    std::string Key;             // the lookup key (user part: the authenticated user)
    uint64_t WaitTick = 0;       // the tick of the request's first wait (0: not waiting yet)
    bool Waiting = false;        // both tiers wait: the next tick looks up again
    bool Counted = false;        // the request is counted with the cache
    bool Credentialed = false;   // the request's Cookie or Authorization goes to the back end
    bool SizeSure = false;       // the stored response states its full length
    bool HeaderStored = false;   // the stored copy has the response's header
    bool ServingStream = false;  // the answer's body is read from a cached object
    bool FromRAM = false;        // ... from the RAM tier's (else the disk tier's)
    bool Held = false;           // the next piece waits for the bandwidth limits to re-arm
    int64_t ReadPosition = 0;    // next byte of the object to send
    int64_t ReadEnd = 0;         // one past the last byte to send
  };

  // Throttling and time-outs.
  struct LimitState {
    ReverseProxyURLPermissions* BandwidthRule = nullptr;
    bool RuleLimitReached = false;
    uint64_t RuleCheckTick = 0;
    bool DeferredFinish = false;
    int64_t UploadLimit = 0, DownloadLimit = 0;      // bytes per second
    int64_t UploadBytes = 0, DownloadBytes = 0;
    uint64_t LastActivityTick = 0;
    uint64_t RequestStartTick = 0;
    bool AwaitingRequest = true;       // the request-total-time check is on
    int Wait = WaitAfterClientSend;
  };

  // ---- Connection object (connection_object.cpp) ---------------------------------------------
  uint64_t Now() const;
  void Touch() { FLimits.LastActivityTick = Now(); }
  int SendToClient(const char* data, int length);
  void PostOwnMessage(unsigned message);
  void OnSocketError();
  void RearmThrottling();
  void AccountTransferredBytes(int64_t count);
  // The answer's bytes are held back until the next second re-arms the limits.
  bool DownloadHeld() const {
    return FLimits.RuleLimitReached ||
           (FLimits.DownloadLimit > 0 && FLimits.DownloadBytes > FLimits.DownloadLimit);
  }

  // ---- Admission (admission.cpp) --------------------------------------------------------------
  void ClientHostNameResolved(uint16_t error);

  // ---- Request parsing (request_parsing.cpp) ----------------------------------------------------
  void ReadRequestLines();
  bool HandleRequestLine(std::string_view line);
  void HandleEndOfHeader();
  void RefuseFraming(const char* status);
  void RefreshRule();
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
  // Whether the request's Cookie or Authorization line goes to the back end (the proxy's own
  // login cookie and the credentials it checks itself do not: their copies are kept per user).
  bool ForwardsCredentials() const;
  // Answers from the tier's object (status Serve); false when the stored bytes do not
  // cover the request (the tier then revalidates through the back end).
  template <class T> bool ServeFromCache(CacheTierSlot<T>& slot);
  // After a disk hit: a RAM tier that missed takes a copy of the complete disk object.
  void CopyDiskObjectToRAM();
  // No back end answers: with the site's stale-copy switch on, a complete copy the lookup held
  // for revalidation answers instead (RAM first). True when it answered.
  bool ServeStaleCopy();
  void SendCachedChunk();
  void OnCacheDataSent(uint16_t error);
  // WM_CONTINUE_TRANSFER: a cached body held by the bandwidth limits goes on once they allow.
  void ResumeCachedAnswer();
  // Ends the request's use of both tiers (reads ended, stores ended or discarded, registrations
  // dropped). Called at the end of every answer and when the connection goes; idempotent.
  void ReleaseCacheObjects();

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
  // back end's encoded bytes).
  void StoreBodyBytes(const char* data, size_t length);
  // The whole gzip body buffered, inflated into the tiers being filled; a body that does not
  // inflate or fit discards the tier's store.
  void StoreBufferedGzipBody();
  template <class T> void WriteTier(CacheTierSlot<T>& slot, CacheTierUse& use, const char* data,
                                    size_t length);
  // Ends the tier's store or read and drops its registrations. failed: the answer did not
  // complete (a cut body of unknown length is then discarded); discard: the copy is dropped.
  template <class T> void EndTierUse(CacheTierSlot<T>& slot, CacheTierUse& use, bool failed,
                                     bool discard);

  // ---- Back-end request (backend_request.cpp) -----------------------------------------------------
  void SendBackendRequest();
  void StartBackendRequest();
  void BuildBackendRequestHeader(std::string& method, std::vector<std::string>& lines);
  bool ApplyConnectionOptions();
  // The path sent to the back end, and the back end's base path the cookie rewrite removes.
  std::string BuildBackendPath() const;
  std::string GetBackendBasePath() const;

  // ---- Request bodies (request_bodies.cpp) ------------------------------------------------------
  void RelayRequestBody();
  void ReceiveDiscardedRequestBody();
  void OnBackendReadyForBody();
  void OnBackendDataSent(uint16_t error);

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
  void RelayPiece(const char* data, int length);
  void OnBackendDocEnd();
  void OnBackendRequestDone(platform::THttpRequest request, uint16_t error);
  void OnRelayDataSent(uint16_t error);
  void CompressRelayedBody();
  // Rewrites the buffered page's back-end links to the public site (page_rewriting.cpp).
  void RewriteBufferedPage();
  // "host[:port]" under which the client reached the site (no port when it is the default).
  std::string PublicSiteAddress() const;
  void FlushBufferedBody();
  void FinishBackendExchange();

  // ---- End of a request (request_end.cpp) ----------------------------------------------------------
  void EndResponse();
  bool ReleaseBackendIfUnusable(int afterAbort);
  void AbortBackend();
  void OnBackendAborted();
  void FinishRequest();
  void ReleaseConnection();

  // ---- Authentication (authentication.cpp) ---------------------------------------------------
  // The rule's credential check, once per request (a fail-over re-dispatch keeps the verdict).
  bool CheckCredentials(ReverseProxyURLPermissions& rule);
  AuthAnswerContext MakeAuthAnswerContext() const;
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
  // The request's line in its rule's access log (at the end of every request, and when a
  // connection ends without one).
  void WriteRequestLogLines();

  // ---- Built-in answers (builtin_answers.cpp) ---------------------------------------------------
  void AnswerRedirect();
  // Counts an answer with this status for the client's DDoS record (while the site's DDoS
  // firewall is on for the connection).
  void CountAnswerForDDoS(const std::string& status);
  void SendBuiltInAnswer(const std::string& status, const std::string& body,
                         const std::string& extraHeader);
  // Sends a complete header block (ending with the empty line) and, unless HEAD, the body.
  void SendAnswer(const std::string& status, std::string header, const std::string& body);
  void BuiltInAnswerSent(uint16_t error);
  std::string ServerHeaderLine() const;
  std::string ServerPagePart() const;
  std::string AdminMailLink() const;

  // ---- Fields ----------------------------------------------------------------------------------
  // Which step the client socket's data-sent event belongs to.
  enum class SentHandler { None, Relay, BuiltIn, Overload, Continue, Cache };

  ReverseProxyListenerLink& FListenerThread;   // not owned; fixed
  ReverseProxySiteSnapshot FSite;              // the listener's snapshot, fixed
  ReverseProxyPermissions* FSiteSettings = nullptr;
  URLRulePtr FDefaultRule;
  std::string FServerString;
  std::unique_ptr<platform::TWSocket> FDnsSocket;  // reverse lookups; kept for the object's life

  RequestHeadReader FReader;       // the request head (its buffer is kept across requests)
  const RequestHead& Head() const { return FReader.Head(); }
  SentHandler FSentHandler = SentHandler::None;
  RequestState FRequest;
  RuleSnapshot FRuleSnapshot;
  BackendState FBackend;
  AnswerState FAnswer;
  LimitState FLimits;
  AuthState FAuth;
  WebProxyState FWebProxy;
  CacheState FCacheUse;
  ProxyCache* FCache = nullptr;    // the engine's (the listener link's), fixed; null: none
  std::unique_ptr<NtlmServerSession> FNtlmSession;  // connection-bound; created on first use
  uint64_t FAccountCheckTag = 0;   // the pending account check's tag (stale answers ignored)
  bool FAnyRequest = false;        // a request began on this connection

  int FPhase = PhaseIdle;
  int FRequestCount = 0;           // requests served on this connection
  bool FBeingFreed = false;        // released
  bool FClosing = false;           // abort posted
  bool FIdle = true;
  bool FClientClosed = false;      // the client's session has closed
  bool FReleasing = false;         // ReleaseConnection has run
  int FBodyError = 0;              // request-side error (-1 while a body is incomplete)
  std::vector<char> FReceiveBuffer;  // request-body reads; kept across connections

  // The per-connection messages, in registration order.
  unsigned WM_BODY_READY = 0, WM_ABORT_CONNECTION = 0, WM_SECOND_TICK = 0,
           WM_RELEASE_CONNECTION = 0, WM_FINISH_REQUEST = 0, WM_CONTINUE_TRANSFER = 0;
  // The account check's answer (WParam the tag, LParam 1 passed, 0 refused).
  unsigned WM_ACCOUNT_CHECKED = 0;

  uint64_t (*FTicks)() = nullptr;
};

}  // namespace zv
