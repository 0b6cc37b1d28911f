// ContentProxyClientClass: one client connection of a content (forward) proxy, from the accepted
// socket to the relayed answers of any number of kept-alive (and pipelined) requests.
//
// The road of one request, with the source file of each phase (docs/request-road-connection.md):
//   connection_object.cpp  construction, pool preparation and release, messages, time-outs
//   admission.cpp          connect-time host-name step, refusal, overload answer
//   request_intake.cpp     request line and header lines (the strict reader in forward-proxy
//                          mode), the request's target, keep-alive
//   dispatch.cpp           method class, pending checks (fail closed), per-client limit, target
//                          address resolved and judged
//   filter_checks.cpp      header, URL keyword and target-site filters, the response's rules
//   upstream_request.cpp   the upstream request through the pooled cproxyClient; request bodies
//   response_relay.cpp     the upstream header rebuilt for the client, the body relayed
//   request_end.cpp        completion, keep-alive, pipelining, upstream reuse, hand-back
//   tunnel.cpp             CONNECT: the target connected, then bytes both ways
//   builtin_answers.cpp    403, 404, 407 and 501 pages (custom pages of the settings)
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
#include "engine/core/stored_entries.h"
#include "engine/mtserver/http_server.h"
#include "engine/reverse_proxy/connection/request_head.h"

namespace zv {

// The phase of the request; selects the time-out of the worker's check.
//   Idle -> Processing -> (Body) -> Answering -> UpstreamDone -> Idle
enum class CProxyPhase {
  Idle,          // between requests (or before the first)
  Processing,    // head complete: dispatch, target lookup, upstream request in flight
  Answering,     // an answer is being sent to the client
  UpstreamDone,  // the upstream exchange ended; the client still drains the answer
};

// How the upstream body reaches the client.
enum class CProxyBodyMode {
  None,            // no body (HEAD, 1xx/204/304)
  Plain,           // as it comes, with the upstream Content-Length
  Chunked,         // re-chunked for an HTTP/1.1 client (no length known)
  CloseDelimited,  // an HTTP/1.0 client without a length: the connection closes at its end
};

class ContentProxyClientClass : public THttpMTConnection {
 public:
  explicit ContentProxyClientClass(ContentProxyListenerLink& listener);
  ~ContentProxyClientClass() override;

  // ---- Pool protocol ---------------------------------------------------------------------------
  // Worker thread, before AfterClientCreated: attaches the socket and the outgoing client to the
  // calling thread, links them and resets every per-connection value.
  void PrepareForConnection();
  // Worker thread: detaches both and empties the object for its pool (before the hand-back).
  void ReleaseToPool();
  // The listener's disconnect handler (or any path that ends the connection).
  void RequestRelease();
  bool IsLive() const;
  // Close-all and close-by-address: posts the abort message to the connection itself.
  void AbortConnection();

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
  std::string BuildStatusLine() const;

  // ---- Set by the listener before the hand-over -------------------------------------------------
  ContentProxyWorkerLink* FWorkerThread = nullptr;
  cproxyClient* FUpstreamClient = nullptr;
  bool FOverLimit = false;  // set by the object pool
  bool FInUse = false;

  // ---- Client identity ---------------------------------------------------------------------------
  std::string FClientIP;
  std::string FClientCountry = "-";
  std::string FClientHostName;
  std::string FLogStatus = "500";  // "4032" refused, "5032" overload, else the answer's status

  // ---- Steps of the HTTP framework, replaced -----------------------------------------------------
  void ConnectionDataAvailable(platform::TWSocket* sender, uint16_t errCode) override;
  void ConnectionDataSent(platform::TWSocket* sender, uint16_t errCode) override;
  void ProcessRequest() override;
  void Answer404() override;
  void Answer403() override;
  void Answer501() override;
  void WndProc(platform::Message& msg) override;
  void TriggerSessionClosed(uint16_t errCode) override;
  void HandleBackGroundException(const std::exception& e) override;

  bool IsClosing() const;
  // Test seam: milliseconds of a monotonic clock.
  void SetTickSource(uint64_t (*ticks)()) { FTicks = ticks; }

 private:
  // ---- Field groups --------------------------------------------------------------------------
  // The request being served; reset at every end of head.
  struct RequestState {
    int MethodClass = -1;            // -1 unknown, 0 GET class, 1 HEAD, 2 POST class, 3 CONNECT
    std::string TargetScheme;        // "http" or "https"
    std::string TargetHost;          // lower-case, no user information, IPv6 without brackets
    std::string TargetPort;
    std::string TargetHostPort;      // host (IPv6 in brackets) ":" port
    std::string TargetIP;            // the numeric address connected to, once judged
    std::string DDoSURL;             // the request's key in the DDoS guard
    bool ClientAcceptsGzip = false;
    int64_t BodyExpected = 0;        // request body (Content-Length)
    int64_t BodyReceived = 0;
    bool BodyRelaying = false;       // the body goes upstream as it comes
    bool BodyMayFlow = false;        // the upstream request header is out
    bool BodyDropping = false;       // the body is read and dropped before a built-in answer
    bool PerIPCounted = false;
    bool Resolving = false;          // the target's lookup is under way
    uint64_t HeaderBytes = 0;
  };

  // The upstream exchange.
  struct UpstreamState {
    int SendError = 0;               // -1 incomplete, else a socket error
    bool AbortInProgress = false;
    int AfterAbort = 0;              // 0 start again, 1 finish, 2 release
    bool ReleaseRequested = false;
    bool BodyReadyPosted = false;
    bool AnswerStarted = false;      // the upstream header reached the client
    bool Complete = false;           // the upstream answer has fully arrived
    std::unique_ptr<platform::TSslContext> SslContext;  // https targets: system trust store
  };

  // The answer going to the client.
  struct AnswerState {
    CProxyBodyMode Mode = CProxyBodyMode::None;
    std::string Header;              // one header buffer per connection
    int64_t ContentLength = -1;
    int64_t BytesSent = 0;
    int64_t HeaderBytes = 0;
    bool BuiltIn = false;
    bool CloseAfter = false;         // the connection closes when the answer is sent
    bool HeaderSent = false;
  };

  // Throttling and time-outs.
  struct LimitState {
    int64_t UploadBytes = 0, DownloadBytes = 0;
    uint64_t LastActivityTick = 0;
    uint64_t RequestStartTick = 0;
    bool AwaitingRequest = true;
    bool WaitingForUpstream = true;  // selects "Server Transfer Timeout" over "Transfer Timeout"
  };

  // Which step the client socket's data-sent event belongs to.
  enum class SentHandler { None, Relay, BuiltIn, Overload, Tunnel };

  // ---- Connection object (connection_object.cpp) ----------------------------------------------
  uint64_t Now() const;
  void Touch() { FLimits.LastActivityTick = Now(); }
  int SendToClient(const char* data, int length);
  void PostOwnMessage(unsigned message);
  void OnSocketError();
  void CountTraffic(int64_t bytes, bool upload);

  // ---- Admission (admission.cpp) --------------------------------------------------------------
  void ClientHostNameResolved(uint16_t error);

  // ---- Intake (request_intake.cpp) -----------------------------------------------------------
  void ReadRequestLines();
  void HandleEndOfHeader();
  bool TakeTarget();
  void RefuseFraming(const char* status);

  // ---- Dispatch (dispatch.cpp) ---------------------------------------------------------------
  static int MethodClassOf(const std::string& method);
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
  void OnUpstreamDataSent(uint16_t error);
  void OnUpstreamReadyForBody();
  void RelayRequestBody();
  void DiscardRequestBody();

  // ---- Response relay (response_relay.cpp) ---------------------------------------------------
  void UpstreamHeaderEnd();
  void SendRelayedHeader();
  void UpstreamDocData(const char* data, int length);
  void UpstreamDocEnd();
  void UpstreamRequestDone(uint16_t error);
  void RelayDataSent(uint16_t error);
  void FinishUpstreamExchange();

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

  // ---- Request end (request_end.cpp) ---------------------------------------------------------
  void EndAnswer();
  bool ReleaseUpstreamIfUnusable(int afterAbort);
  void AbortUpstream();
  void UpstreamAborted();
  void CompleteRequest();
  void ReleaseConnection();

  // ---- Request log (request_log.cpp) -----------------------------------------------------------
  void LogRequest();

  // ---- Built-in answers (builtin_answers.cpp) ------------------------------------------------
  void Answer407();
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
  std::string FServerString;
  std::unique_ptr<platform::TWSocket> FDnsSocket;  // lookups; kept for the object's life
  std::unique_ptr<platform::TWSocket> FTunnelSocket;  // CONNECT targets; kept likewise
  TunnelState FTunnel;
  std::vector<char> FTunnelBuffer;

  RequestHeadReader FReader;        // forward-proxy mode; its buffers are kept across requests
  const RequestHead& Head() const { return FReader.Head(); }
  SentHandler FSentHandler = SentHandler::None;
  RequestState FRequest;
  UpstreamState FUpstream;
  AnswerState FAnswer;
  LimitState FLimits;
  HTTPClientConnectionOptions FConnectionOptions;  // held, applied to nothing
  FilterCopy FFilterCopy;

  CProxyPhase FPhase = CProxyPhase::Idle;
  int FRequestCount = 0;
  bool FBeingFreed = false;
  bool FClosing = false;
  bool FClientClosed = false;
  bool FReleasing = false;
  bool FAnyRequest = false;
  int FSocketError = 0;
  int FBodyError = 0;
  std::vector<char> FReceiveBuffer;

  // The per-connection messages, in registration order.
  unsigned WM_BODY_READY = 0, WM_ABORT_CONNECTION = 0, WM_RELEASE_CONNECTION = 0,
           WM_FINISH_REQUEST = 0;

  uint64_t (*FTicks)() = nullptr;
};

}  // namespace zv
