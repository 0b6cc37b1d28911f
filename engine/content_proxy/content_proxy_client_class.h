// ContentProxyClientClass: one client connection of a content (forward) proxy, from the accepted
// socket to the relayed answers of any number of kept-alive (and pipelined) requests.
//
// The road of one request, with the source file of each phase (docs/request-road-connection.md):
//   connection_object.cpp  construction, pool preparation and release, messages, time-outs
//   admission.cpp          connect-time host-name step, refusal, overload answer
//   request_intake.cpp     request line and header lines (the strict reader in forward-proxy
//                          mode), the request's target, keep-alive
//   dispatch.cpp           method class, pending checks (fail closed), per-client limit, target
//                          address resolved and judged (a diverted request's Host name checked)
//   filter_checks.cpp      header, URL keyword and target-site filters, the response's rules
//   upstream_request.cpp   the upstream request through the pooled cproxyClient; request bodies
//   response_relay.cpp     the upstream header rebuilt for the client, the body relayed
//   whole_body.cpp         a body taken whole: content keywords searched, gzip for the client
//   cache_use.cpp          the proxy cache: the lookup after every check passed, answers from a
//                          stored copy, the store decision and the copy filled on the way, the
//                          end of the request's use of the tiers (steps shared with the reverse
//                          proxy: proxy_cache_road.h)
//   request_end.cpp        completion, keep-alive, pipelining, upstream reuse, hand-back
//   tunnel.cpp             CONNECT: the target connected, then bytes both ways
//   builtin_answers.cpp    403, 404 and 501 pages (custom pages of the settings)
//   proxy_connection.h     (engine/proxy/connection, the shared room) the base both proxies'
//                          connections share: pool life, messages, outgoing-client reuse and
//                          abort, request bodies, body modes and framing, keep-alive end
//   proxy_authentication.cpp  proxy users: the decision and the 407 answer
//   request_log.cpp        the request's plain or W3C log line
//
// Threads: between PrepareForConnection and the hand-back every event of the object and of its
// outgoing client runs on its worker; in the pool it is touched only by its listener. No lock
// of its own.
//
// Lifecycle (owner: the listener's pool):
//   constructed -> PrepareForConnection (worker) -> admitted (or refused, closed) -> requests
//   -> RequestRelease -> ReleaseConnection -> [upstream abort] -> ReleaseToPool + hand-back
//
// Flow control: a connection holds one piece per direction; the client socket is paused while
// a request is processed (pipelined requests wait in its buffer, answered in order), the
// upstream client while the client socket has relayed bytes queued, and the client while the
// upstream socket has request-body bytes queued.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/content_proxy/content_proxy_link.h"
#include "engine/content_proxy/cproxy_client.h"
#include "engine/content_proxy/proxy_auth_state.h"
#include "engine/core/stored_entries.h"
#include "engine/mtserver/http_server.h"
#include "engine/proxy/connection/proxy_cache_road.h"
#include "engine/proxy/connection/proxy_connection.h"
#include "engine/proxy/connection/request_head.h"

namespace zv {

// The phase of the request; selects the time-out of the worker's check.
//   Idle -> Processing -> (Body) -> Answering -> UpstreamDone -> Idle
enum class CProxyPhase {
  Idle,          // between requests (or before the first)
  Processing,    // head complete: dispatch, target lookup, upstream request in flight
  Answering,     // an answer is being sent to the client
  UpstreamDone,  // the upstream exchange ended; the client still drains the answer
};

class ContentProxyClientClass
    : public ProxyConnection<ContentProxyClientClass, cproxyClient, ContentProxyWorkerLink> {
  friend class ProxyConnection<ContentProxyClientClass, cproxyClient, ContentProxyWorkerLink>;
  friend struct ProxyCacheRoad;

 public:
  explicit ContentProxyClientClass(ContentProxyListenerLink& listener);
  ~ContentProxyClientClass() override;

  // ---- Pool protocol ---------------------------------------------------------------------------
  // Worker thread, before AfterClientCreated: attaches the socket and the outgoing client to the
  // calling thread, links them and resets every per-connection value.
  void PrepareForConnection();
  // Worker thread: detaches both and empties the object for its pool (before the hand-back).
  void ReleaseToPool();
  // RequestRelease, IsLive and AbortConnection: the connection base's.

  // ---- Admission (listener's connect handler on the worker, then the lookup's end) ------------
  // "-" no name needed, "localhost", a cached name, or "-1": a reverse lookup started and the
  // connection is paused until it decides.
  std::string ResolveClientHostName();
  void RejectClient();
  // The worker's answer to a client beyond the listener's client limit, then the close.
  void SendOverloadAnswer();
  void OverloadReplySent(uint16_t error);

  // ---- Worker's periodic calls -------------------------------------------------------------------
  void CheckTimeouts();
  void SecondTick();
  // Every 200 ms: a request that waits for another connection's copy looks it up again.
  void RunTickStep();
  std::string BuildStatusLine() const;

  // ---- Set by the listener before the hand-over -------------------------------------------------
  cproxyClient* FUpstreamClient = nullptr;

  // ---- Steps of the HTTP framework, replaced -----------------------------------------------------
  void ConnectionDataAvailable(platform::TWSocket* sender, uint16_t errCode) override;
  void ConnectionDataSent(platform::TWSocket* sender, uint16_t errCode) override;
  void ProcessRequest() override;
  void Answer404() override;
  void Answer403() override;
  void Answer501() override;
  void WndProc(platform::Message& msg) override;
  // The proxy user whose credentials passed for the request, else "guest".
  const std::string& ProxyUserName() const { return FProxyAuth.UserName; }

 private:
  // ---- Field groups --------------------------------------------------------------------------
  // The request being served; reset at every end of head.
  struct RequestState : ProxyRequestBody {
    int MethodClass = -1;            // -1 unknown, 0 GET class, 1 HEAD, 2 POST class, 3 CONNECT
    std::string TargetScheme;        // "http" or "https"
    std::string TargetHost;          // lower-case, no user information, IPv6 without brackets
    std::string TargetPort;
    std::string TargetHostPort;      // host (IPv6 in brackets) ":" port
    std::string TargetIP;            // the numeric address connected to, once judged
    std::string DDoSURL;             // the request's key in the DDoS guard
    // Why a 403 refused the request when it is no client, target or firewall rule (the plain
    // log says it); "" for those.
    std::string RefusalReason;
    bool ClientAcceptsGzip = false;
    bool Resolving = false;          // the target's lookup is under way
    // Transparent mode: an origin-form request the packet redirector diverted. Destination is
    // the address the client first addressed ("" when the driver does not know the connection);
    // it is the only address connected to.
    bool Transparent = false;
    std::string Destination;
    // The target's name may key the cache and pass the target-domain filter: always for a
    // request that names its target; for a diverted one only when its Host name is the
    // destination or resolves to it (else the answer is neither served from nor stored in the
    // cache, and a domain allow list refuses it).
    bool HostCounts = true;
    // The rest of an answer begun from a partial copy, asked of the target (From >= 0).
    CopyContinuation Continuation;
  };

  // The upstream exchange.
  struct UpstreamState : OutgoingExchangeState {
    bool Complete = false;           // the upstream answer has fully arrived
    std::shared_ptr<platform::TSslContext> SslContext;  // https targets: system trust store
  };

  // The answer going to the client (its Header is the one header buffer per connection).
  struct AnswerState : ProxyAnswerFraming {
    // Whole-body mode (RelayMode::Buffered): the body collected up to MaxBufferedBody.
    std::string Buffer;
    bool ScanPage = false;      // an HTML page the content keywords apply to
    bool UpstreamGzip = false;  // the target sent the body gzip-encoded
    bool StoreGzip = false;     // a gzip body collected so that the copy keeps it inflated
    int CompressionLevel = 0;   // gzip level of the answer for the client; 0 none
  };
  // The last content type whose compression level was asked, and its level.
  struct CompressionMemo {
    std::string Type;
    int Level = 0;
    bool Known = false;
  };

  // Throttling and time-outs.
  // Waiting after a send to the client selects "Transfer Timeout", any other wait "Server
  // Transfer Timeout".
  struct LimitState : ProxyLimits {
    LimitState() { Wait = WaitAfterBackendSend; }
    bool QuotaHeld = false;  // the proxy-wide quota was reached this second
  };

  // Which step the client socket's data-sent event belongs to.
  enum class SentHandler { None, Relay, BuiltIn, Overload, Tunnel, Cache };

  // ---- Connection object (connection_object.cpp) ----------------------------------------------
  // The connection base's view of this class (see proxy_connection.h).
  cproxyClient*& Outgoing() { return FUpstreamClient; }
  OutgoingExchangeState& Exchange() { return FUpstream; }
  const OutgoingExchangeState& Exchange() const { return FUpstream; }
  bool RequestIdle() const { return FPhase == CProxyPhase::Idle; }
  void StartOutgoingRequest() { SendUpstreamRequest(); }
  void HandBackConnection(cproxyClient* client);
  void CountBodyBytes(int64_t bytes, bool upload) { CountTraffic(bytes, upload); }
  int64_t BodyShare() { return ShareLeft(true); }
  void BuildOutgoingRequestHeader(std::string& method, std::vector<std::string>& lines) {
    BuildUpstreamRequestHeader(method, lines);
  }
  void OutgoingHeaderEnd() { UpstreamHeaderEnd(); }
  void OutgoingDocData(const char* data, int length) { UpstreamDocData(data, length); }
  void OutgoingDocEnd() { UpstreamDocEnd(); }
  void OutgoingRequestDone(uint16_t error) { UpstreamRequestDone(error); }
  void CountTraffic(int64_t bytes, bool upload);
  int64_t ShareLeft(bool upload);

  // ---- Admission (admission.cpp) --------------------------------------------------------------
  void ClientHostNameResolved(uint16_t error);

  // ---- Intake (request_intake.cpp) -----------------------------------------------------------
  void ReadRequestLines();
  void HandleEndOfHeader();
  bool TakeTarget();
  bool TakeDivertedTarget();
  // A request that ends inside its head: the request's fields become what was read of it.
  void TakeUnfinishedHead();
  void RefuseFraming(const char* status);

  // ---- Dispatch (dispatch.cpp) ---------------------------------------------------------------
  static int MethodClassOf(const std::string& method);
  void CheckTransparentHost();
  void TransparentHostResolved(uint16_t error);
  void ResolveTarget();
  void TargetResolved(uint16_t error);
  void JudgeTargetAddress(const std::string& address);

  // ---- Filters (filter_checks.cpp) -----------------------------------------------------------
  // The connection's copy of the filter settings: taken again after a change of the store and
  // at least once a second (the schedule moves with the clock).
  struct FilterCopy {
    FilterSnapshot Values;
    bool URLFilterActive = false;      // URL filter on and inside the schedule
    bool ContentFilterActive = false;  // content filter on and inside the schedule
    uint64_t Generation = 0;
    uint64_t RefreshTick = 0;
  };
  void RefreshFilterCopy();
  bool RequestHeaderFiltered() const;
  bool URLKeywordFound() const;
  bool CheckTargetFilters();
  bool TargetCountryAllowed(const std::string& address);
  bool RefuseUpstreamResponse();

  // ---- Upstream request (upstream_request.cpp) ------------------------------------------------
  void StartUpstreamRequest();
  void SendUpstreamRequest();
  bool PrepareUpstreamTLS();
  void BuildUpstreamRequestHeader(std::string& method, std::vector<std::string>& lines);
  void OutgoingReadyForBody() { StartBodyRelay(); }

  // ---- Response relay (response_relay.cpp) ---------------------------------------------------
  void UpstreamHeaderEnd();
  void SendRelayedHeader();
  void UpstreamDocData(const char* data, int length);
  void UpstreamDocEnd();
  void UpstreamRequestDone(uint16_t error);
  void RelayDataSent(uint16_t error);
  void FinishOutgoingExchange();

  // ---- Whole-body processing (whole_body.cpp) --------------------------------------------------
  // At the target's header end: whether the body is collected whole (content keywords to search,
  // gzip for the client, a gzip body kept inflated in the cache); sets the answer's fields and
  // its relay mode. False when the answer was refused instead.
  bool ChooseWholeBody(int status, int64_t contentLength, bool noBody, bool chunked,
                       const OutgoingHeaderFacts& facts);
  // A piece of a collected body; past MaxBufferedBody a page to be searched closes the
  // connection ("4032"), any other body goes out unmodified as a stream from there on.
  void CollectBodyPiece(const char* data, int length);
  // The collected body is complete: searched (the 403 page on a keyword), compressed when
  // asked, stored, and sent with its length.
  void ProcessWholeBody();
  // Sends the header with `length` as Content-Length and the body; `store`: the bytes are the
  // ones the copy keeps.
  void SendWholeBody(const char* data, size_t length, bool store);
  // The collected bytes go out as the target sent them, the stream follows.
  void FlushCollectedBody();
  bool ContentKeywordFound(const std::string& page) const;
  // A body that may not reach the client unsearched cannot be taken whole: logged "4032" and
  // the connection closed.
  void CloseUnsearchedPage();

  // ---- CONNECT tunnel (tunnel.cpp) -------------------------------------------------------------
  struct TunnelState {
    bool Open = false;          // the tunnel socket belongs to this request
    bool Connected = false;     // the target took the connection; the 200 line went out
    bool TargetClosed = false;  // the target ended; its last bytes drain to the client
  };
  void OpenTunnel();
  void CloseTunnelSocket();
  void TunnelSessionConnected(uint16_t error);
  void TunnelClientData();
  void TunnelDataSent(uint16_t error);
  void TunnelDataAvailable();
  void RelayTargetBytes();
  void TunnelClientDataSent(uint16_t error);
  void TunnelSessionClosed(uint16_t error);
  void EndTunnel();
  void FailTunnel();
  void TunnelSecondTick();
  bool UploadHeld() const;
  bool DownloadHeld() const;
  // Some limit counts the answer's bytes (the download cap or the proxy-wide quota).
  bool DownloadLimited() const { return FSettings.DownloadLimit > 0 || FSettings.QuotaEnabled; }

  // ---- Proxy cache (cache_use.cpp) -------------------------------------------------------------
  // Whether the request takes part: a GET or HEAD of a single range (or none), a proxy with a
  // tier on.
  bool CacheTakesPart() const;
  // The lookup under "<CProxy:name>scheme://user@host:port/path?query" with the verified user;
  // true when the request is answered from a stored copy or waits for another connection's.
  bool LookUpCache();
  // At the target's header end: a successful unsafe method drops every user's copies of the
  // URL; the answer's store decision.
  void DecideCacheStore(int64_t contentLength);
  void InvalidateAfterUnsafeMethod();
  void StoreBodyBytes(const char* data, size_t length) {
    ProxyCacheRoad::StoreBodyBytes(*this, data, length);
  }
  // Ends the request's use of both tiers; idempotent.
  void ReleaseCacheObjects();
  // A stored copy answers for a failing target (its 5xx, or no answer at all); true when it
  // did. The target's exchange is dropped.
  bool ServeStaleInsteadOfUpstream();
  // The cache road's view of this class (proxy_cache_road.h).
  const ProxyCacheSettings& CacheSettings() const { return FCacheSettings; }
  // The gzip level of the compression rules for a media type (0 none), remembered for the
  // connection's last type.
  int CompressionLevelForType(const std::string& mediaType);
  void CountAnswerForDDoS(const std::string& status) {
    FListenerThread.RecordAnswer(ClientIP(), FRequest.DDoSURL, status);
  }
  void AppendConnectionLines(std::string& block) const;
  void CountCacheHit(bool) {}
  void CacheAnswerStarting() {
    FPhase = CProxyPhase::Answering;
    FUpstream.Complete = true;
  }
  void EndCachedAnswer() { EndAnswer(); }
  // While the content keywords apply, an HTML page (of a media type containing "text/html",
  // or of no type at all) is searched before it is sent, fetched or from the cache.
  bool ScansStoredPage(const std::string& contentType) const;
  // Whether the response header rules refuse a stored copy's header block (filter_checks.cpp).
  bool RefusesStoredHeader(const std::string& header) const;
  // A page searched before it goes out is never sent in two parts.
  bool PageGoesOutWhole(const std::string& contentType) const { return ScansStoredPage(contentType); }
  // The part of the answer a partial copy held has left: the rest (FCacheUse.Continuation) is
  // asked of the target and relayed on the same answer, without a header of its own (the
  // tiers that hold the copy take the rest).
  void ContinueFromServer();
  // The target's header for a continuation: a 206 of exactly the rest, of the copy's version,
  // goes on; anything else cuts the answer (and drops the copy).
  void ContinuationHeaderEnd();
  // The answer cannot be completed: the client sees the connection end, never a short body.
  void CutAnswer();

  // ---- Request end (request_end.cpp) ---------------------------------------------------------
  void FinishRequest();
  void ReleaseConnection();

  // ---- Proxy users (proxy_authentication.cpp) ------------------------------------------------
  bool IsProxyUserAuthorized();
  // The request target a Digest answer must name (its "uri").
  std::string DigestTarget(const std::string& authorization) const;
  // Answers 407, after reading and dropping a body the client sends with the refused request.
  void RefuseProxyUser();
  void DropRefusedBody();

  // ---- Request log (request_log.cpp) -----------------------------------------------------------
  void LogRequest();

  void Answer407();
  ProxyAuthState FProxyAuth;

  // ---- Built-in answers (builtin_answers.cpp) ------------------------------------------------
  // Sends a page: status line text, header lines beyond the fixed ones, the body; HEAD gets the
  // header only (with the length of the page). `customPage` names the administrator's file for
  // this status ("" none); a file that cannot be read gives the built-in page.
  void SendBuiltInAnswer(const std::string& status, const std::string& body,
                         const std::string& extraHeader, const std::string& customPage);
  void BuiltInAnswerSent(uint16_t error);
  std::string PageFooter() const;
  std::string AdminMailLink() const;
  std::string TargetURLText(bool withSchemeAndQuery) const;

  // ---- Fields ----------------------------------------------------------------------------------
  ContentProxyListenerLink& FListenerThread;  // not owned; fixed
  ContentProxySnapshot FSettings;             // the listener's snapshot, fixed
  ContentProxyPermissions& FPermissions;      // the proxy's store; outlives the listener
  std::unique_ptr<platform::TWSocket> FTunnelSocket;  // CONNECT targets; kept likewise
  TunnelState FTunnel;

  SentHandler FSentHandler = SentHandler::None;
  RequestState FRequest;
  UpstreamState FUpstream;
  AnswerState FAnswer;
  LimitState FLimits;
  HTTPClientConnectionOptions FConnectionOptions;  // held, applied to nothing
  FilterCopy FFilterCopy;
  ProxyCache* FCache = nullptr;       // the engine's (the snapshot's), fixed; null: none
  ProxyCacheSettings FCacheSettings;  // from the snapshot, fixed
  ProxyCacheState FCacheUse;
  CompressionMemo FCompressionMemo;   // kept across the connection's requests

  CProxyPhase FPhase = CProxyPhase::Idle;
};

}  // namespace zv
