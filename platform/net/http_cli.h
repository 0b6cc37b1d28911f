// THttpCli / TSslHttpCli: the asynchronous HTTP/1.1 client of the socket layer. The reverse
// proxy's back-end client, the content proxy's outgoing client, the latency probe, the
// WAN-address getter and the dynamic-DNS updater use it or derive from it.
//
// What it does: one request at a time over one control socket (CtrlSocket, a TWSocket), kept
// alive for the next request to the same host and port unless either side said "close";
// directly, through an HTTP proxy (absolute URI, or CONNECT for https) or through a SOCKS 4, 4A
// or 5 server; TLS with SNI and peer verification (host name included) from SslContext; a
// strict, bounded response parser (http_cli_parser.h) with de-chunking; no body is read for
// HEAD, 1xx, 204 and 304. A GET or HEAD sent on a kept connection that the server had already
// closed (nothing came back) is sent once more on a new connection; a request with a body never
// is. A host name with several addresses is tried address by address until one connects.
//
// Events, in order: OnBeforeHeaderSend (the owner may replace the method and every request
// header line, request line included) or, when set instead, OnWriteRequestHead (the owner writes
// the whole request head as it is sent; the client builds no lines of its own),
// OnRequestHeaderBegin, OnHeaderBegin, OnHeaderData (once per received line, interim 1xx lines
// included, StatusCode() telling which), OnHeaderEnd, OnDocBegin, OnDocData (de-chunked pieces;
// Content-Encoding is not decoded), OnDocEnd, then OnRequestDone(request type, error).
// OnSessionConnected/OnSessionClosed report the connection. Doc events come only for responses that
// carry a body.
//
// Completion: the end of a request (success, failure or Abort) calls CheckDelaySetReady once;
// SetReady queues the set-ready step as a deferred call of the client's own loop (no lock and no
// message per request), which the loop runs once the current handler has returned; the step
// makes the state httpReady and calls TriggerRequestDone, which fires OnRequestDone there and
// then (the set-ready and request-done message numbers stay registered and are handled alike).
// So set-ready and request-done always arrive from the client's own loop, never inside a call
// the owner made. Abort always leads to exactly one OnRequestDone, also when no request is
// running (error 0 then) or a completion is already on its way (that one counts).
//
// Errors in OnRequestDone and the session events: 0, a Winsock number of the socket layer
// (10060 time-out, 10061 refused, 10054 reset, 11001 host not found, ...), or one of the
// httperr* codes below for failures above the socket.
//
// Flow control: the owner pauses and resumes reading with CtrlSocket().Pause()/Resume(). A pause
// made inside OnDocData takes effect at the end of the current read: what is left of it (less
// than CtrlSocket().BufSize bytes) is still delivered, nothing more until Resume, so memory stays
// bounded whatever the body size. CtrlSocket().BufferedByteCount() and DeleteBufferedData() give
// and drop the request bytes still queued for sending.
//
// Threads: a client is used on one thread at a time, the one whose loop it is attached to (its
// creator's, then the one of its last ThreadAttach). ThreadDetach (on the old thread) stops every
// event, drops the messages and the set-ready step still queued for it and stops its timer;
// ThreadAttach (on the new thread) binds the window, the control socket and the timer there.
// Detach only while no completion is pending (a pooled client between requests). No locks.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop/event_loop.h"
#include "platform/loop/lent_state.h"
#include "platform/loop/rare_event.h"
#include "platform/loop/setting_text.h"
#include "platform/net/http_cli_parser.h"
#include "platform/net/http_cli_target.h"
#include "platform/net/http_header_lines.h"
#include "platform/net/ssl_context.h"
#include "platform/net/wsocket.h"
#include "platform/vcl/exceptions.h"

namespace zv::platform {

// Request types as the completion reports them.
enum THttpRequest {
  httpABORT = 0,
  httpGET = 1,
  httpPOST = 2,
  httpPUT = 3,
  httpHEAD = 4,
  httpCLOSE = 5,
  httpCUSTOM = 6,  // any other method, given by name (WebDAV methods, DELETE, ...)
};

// Client states.
//   httpReady -> httpDnsLookup -> httpConnecting -> (httpWaitingProxyConnect | httpWaitingSocks
//   | httpWaitingTls) -> httpConnected -> httpWaitingHeader -> httpWaitingBody ->
//   httpBodyReceived -> (set-ready message) httpReady
//   Any state -> httpAborting (Abort) -> (set-ready message) httpReady
enum THttpState {
  httpReady,
  httpNotConnected,
  httpConnected,
  httpDnsLookup,
  httpDnsLookupDone,
  httpConnecting,
  httpWaitingSocks,
  httpWaitingProxyConnect,
  httpWaitingTls,
  httpWaitingHeader,
  httpWaitingBody,
  httpBodyReceived,
  httpAborting,
};

// Failures above the socket layer (below the Winsock range on purpose).
inline constexpr int httperrNoError = 0;
inline constexpr int httperrBusy = 1;           // a request is already running
inline constexpr int httperrNoData = 2;         // the connection ended before any response
inline constexpr int httperrAborted = 3;        // Abort during a request
inline constexpr int httperrOverflow = 4;       // a response line or header over its limit
inline constexpr int httperrBadResponse = 5;    // malformed status line, length, chunk, framing
inline constexpr int httperrTruncated = 6;      // the connection ended inside the response
inline constexpr int httperrBadURL = 7;         // URL (or proxy/SOCKS setting) not usable
inline constexpr int httperrProxyRefused = 8;   // the HTTP proxy refused CONNECT (see StatusCode)
inline constexpr int httperrSocksFailed = 9;    // the SOCKS server refused or broke the protocol
inline constexpr int httperrSslHandshake = 10;  // TLS handshake or certificate check failed
inline constexpr int httperrTooManyRedirects = 11;

// Options.
inline constexpr std::uint32_t httpoNoBasicAuth = 1;  // no Authorization from URL user info

// Raised by the *ASync calls when the client is busy or the URL cannot be used.
class EHttpException : public Exception {
 public:
  EHttpException(const std::string& message, int errorCode)
      : Exception(message), ErrorCode(errorCode) {}
  int ErrorCode;
};

class THttpCli;
// Clears every event handler of the client (so a pooled or freed client calls nothing of its
// former owner). Null gives null.
THttpCli* DetachHttpClientEvents(THttpCli* client);

class THttpCli : public MessageWindow, private HttpResponseSink, private DeferredTask {
 public:
  THttpCli();
  ~THttpCli() override;

  // --- Settings (read when a request starts) ----------------------------------------------------
  // The texts other than URL are SettingTexts (setting_text.h: one pointer; a default is a
  // constant shared by every client, a cleared text holds nothing), so the thousands of clients
  // that idle connections keep hold no copies of the same few texts.
  std::string URL;                 // http:// or https://[user[:password]@]host[:port][/path][?query]
  SettingText Proxy;               // HTTP proxy host; empty: none
  SettingText ProxyPort;           // "80" at first
  SettingText ProxyUsername;       // Basic credentials for the proxy; never logged
  SettingText ProxyPassword;
  SettingText SocksServer;         // SOCKS server host; empty: none
  SettingText SocksPort;           // "1080" at first
  SettingText SocksLevel;          // "5" (at first), "4A" or "4"
  SettingText SocksUsercode;       // SOCKS5 user name/password (RFC 1929); SOCKS4 user id
  SettingText SocksPassword;
  SettingText Agent;               // User-Agent; empty: no such line
  SettingText Accept;              // "*/*" at first
  SettingText Connection;          // value of the request's Connection line; empty: none
  SettingText RequestVer;          // "1.0" or "1.1" (at first)
  bool FollowRelocation = false;   // follow 301/302/303/307/308 (at most MaxRedirections)
  bool NoCache = false;            // "Pragma: no-cache" and "Cache-Control: no-cache"
  // The SendStream body is written only while this is set (an owner that relays the body
  // itself clears nothing and leaves SendStream empty).
  bool FAllowedToSend = true;
  int MaxRedirections = 10;
  std::uint32_t Options = 0;       // httpo* flags
  int Timeout = 0;                 // seconds without any traffic before the request fails with
                                   // 10060; 0: no limit
  std::istream* SendStream = nullptr;  // request body for POST/PUT/custom (not owned)
  std::ostream* RcvdStream = nullptr;  // receives the body too (not owned)
  TSslContext* SslContext = nullptr;  // TLS settings for https (not owned); required for https
  SettingText SslServerName;       // SNI and verified name; empty: the URL's host
  // With peer checking on, a TLS connection to an address (no name, or SslServerName an
  // address) needs a certificate that names that address. Cleared, such a connection checks
  // the certificate's chain and dates only; a name is always checked.
  bool SslVerifyAddress = true;

  // The next request's URL in parts (http_cli_target.h), for an owner that holds them apart:
  // the request goes where the URL they stand for leads. Parts that repeat the last ones'
  // scheme, host and port are taken without building or parsing a URL text (TakeNextTargetParts);
  // others are written into URL and parsed. Read by the next start only, which forgets them
  // (set right before it; the texts must live until then).
  using TargetParts = TargetURLParts;
  void SetNextTarget(const TargetParts* parts) { FNextTarget = parts; }

  // --- Results ----------------------------------------------------------------------------------
  int StatusCode() const { return FStatusCode; }
  // The reason of the last status line (kept by the parser: the client copies it no more).
  const std::string& ReasonPhrase() const { return FExchange->FParser.ReasonPhrase(); }
  // The header lines of the last (final) response, status line first, without line ends.
  const HttpHeaderLines& RcvdHeader() const { return FExchange->FRcvdHeader; }
  // The line the last OnHeaderData reported (the last line kept of the response's header).
  std::string LastResponse() const;
  int64_t ContentLength() const { return FContentLength; }  // -1 when none came
  // The last Content-Type and Location values of the response's header (empty: none), looked
  // up in its lines when asked (valid as RcvdHeader's views).
  std::string_view ContentType() const { return LastValueOf("content-type"); }
  std::string_view Location() const { return LastValueOf("location"); }
  // The Connection value of the last response ("close", "keep-alive", ... or empty).
  const std::string& ResponseConnection() const { return FExchange->FParser.ConnectionValue(); }
  // Body bytes delivered for the current/last response.
  int64_t RcvdCount() const { return FRcvdCount; }
  THttpState State() const { return FState; }
  THttpRequest RequestType() const { return FRequestType; }
  int RequestDoneError() const { return FRequestDoneError; }
  // Whether the current/last request's head was handed to a connection to the server: after
  // that the server may have acted on the request, whatever came back.
  bool RequestHeaderSent() const { return FRequestHeaderSent; }
  // Why the last request's TLS handshake failed on the server's certificate ("certificate has
  // expired", "self-signed certificate", "certificate does not match the host name", ...);
  // empty when it did not fail on the certificate (or did not fail).
  std::string TlsFailureText() const;

  // --- Calls ------------------------------------------------------------------------------------
  // Start a request; the outcome comes as OnRequestDone. Throw EHttpException when a request is
  // running or the URL (or proxy setting) cannot be used.
  void GetASync();
  void HeadASync();
  void PostASync();
  void PutASync();
  // Any method by name ("PROPFIND", "DELETE", ...); SendStream is sent as its body when set.
  void CustomASync(const std::string& method);
  // Ends the running request (its completion reports httperrAborted) and closes the connection.
  void Abort();

  // Keep-alive: the connection is open, idle, and the last exchange allows another request.
  bool CanReuseConnection() const;
  // Closes an idle connection without any request event (the next request reconnects).
  void CloseConnection();
  bool Connected() const { return FCtrlSocket.State() == wsConnected; }
  TWSocket& CtrlSocket() { return FCtrlSocket; }
  // Between requests (state httpReady): gives back the request's lent state (the last
  // response's lines and texts, the parser, the target, the time-out timer, the read buffer and
  // the request's counters) and the connection's idle buffers; the results above read empty
  // afterwards.
  void ReleaseIdleMemory();
  // While OnWriteRequestHead runs: appends what the client's own request line has after its
  // method (" " target " HTTP/" version; the target in absolute form through an HTTP proxy).
  void AppendRequestLineTail(std::string& out) const;
  // Joins request lines into the head as sent (each line and the empty line ending with CR LF),
  // written over `text`; true when a Connection line says "close".
  static bool JoinRequestLines(const std::vector<std::string>& lines, std::string& text);
  // Holds a request's lent state (from a request's start until ReleaseIdleMemory).
  bool HoldsExchange() const { return FExchange.Held(); }
  // The URL or a setting text holds a block of its own (an owner that clears its per-request
  // settings between requests holds none).
  bool HoldsSettingTexts() const;

  // Moves the client, with its connection, between threads (see the header comment).
  void ThreadDetach();
  void ThreadAttach();

  // --- Events -----------------------------------------------------------------------------------
  // The slots an owner sets for every request are CompactEvents (compact_event.h: a
  // std::function's use in 16 bytes); the others are RareEvents (rare_event.h: one byte while
  // unset), as most clients never set them.
  using TNotifyEvent = CompactEvent<void(THttpCli* sender)>;
  using TErrorEvent = CompactEvent<void(THttpCli* sender, std::uint16_t error)>;
  CompactEvent<void(THttpCli* sender, std::string& method, std::vector<std::string>& headers)>
      OnBeforeHeaderSend;
  // Set instead of OnBeforeHeaderSend: the owner writes the whole head into `text` (emptied
  // before; every line, the empty one included, ending with CR LF) and sets `saysClose` when its
  // Connection line says "close". The head sent is HEAD's when its method is "HEAD".
  CompactEvent<void(THttpCli* sender, std::string& text, bool& saysClose)> OnWriteRequestHead;
  TNotifyEvent OnHeaderEnd;
  CompactEvent<void(THttpCli* sender, const char* data, int len)> OnDocData;
  TNotifyEvent OnDocEnd;
  CompactEvent<void(THttpCli* sender, THttpRequest request, std::uint16_t error)> OnRequestDone;
  TErrorEvent OnDataSent;     // the request bytes queued so far have left (flow control)
  // The rare slots side by side (a byte each while unset).
  RareEvent<void(THttpCli* sender)> OnRequestHeaderBegin;
  RareEvent<void(THttpCli* sender)> OnHeaderBegin;
  RareEvent<void(THttpCli* sender)> OnHeaderData;  // the line is LastResponse()
  RareEvent<void(THttpCli* sender)> OnDocBegin;
  RareEvent<void(THttpCli* sender)> OnSendBegin;  // the SendStream body starts
  RareEvent<void(THttpCli* sender, const char* data, int len)> OnSendData;
  RareEvent<void(THttpCli* sender)> OnSendEnd;  // the SendStream body is queued
  RareEvent<void(THttpCli* sender, std::uint16_t error)> OnSessionConnected;
  RareEvent<void(THttpCli* sender, std::uint16_t error)> OnSessionClosed;
  RareEvent<void(THttpCli* sender)> OnLocationChange;
  RareEvent<void(THttpCli* sender, THttpState newState)> OnStateChange;
  // An exception escaped an event handler; canClose (true) aborts the connection.
  RareEvent<void(THttpCli* sender, const std::exception& e, bool& canClose)> OnBgException;

  // --- Overridable steps ------------------------------------------------------------------------
  // Private message numbers this client registers (set-ready and request-done).
  virtual int MsgHandlersCount();
  // Called once at the end of every request: the base calls SetReady at once.
  virtual void CheckDelaySetReady();
  // Queues the set-ready step on the client's own loop (once: a second call before it ran
  // queues nothing).
  virtual void SetReady();
  // Fires OnRequestDone (called by the set-ready step, on the client's own loop).
  virtual void TriggerRequestDone();
  // Every state change goes through here; the base records it and fires OnStateChange.
  virtual void StateChange(THttpState newState);
  // The control socket's queue drained after the request header went out (error: its code).
  // The base sends the next piece of SendStream, fires OnSendData/OnSendEnd and OnDataSent.
  virtual void SocketDataSent(TWSocket* sender, std::uint16_t error);
  // The control socket has data: reads what is there (stopping early while paused) and runs the
  // parser. Owners that resume reading call it to consume data that arrived meanwhile.
  virtual void SocketDataAvailable(TWSocket* sender, std::uint16_t error);
  // The control socket's name lookup ended; the base connects or fails the request. An owner
  // that replaces CtrlSocket().OnDnsLookupDone calls this from its handler.
  virtual void SocketDnsLookupDone(TWSocket* sender, std::uint16_t error);

  void WndProc(Message& msg) override;
  void HandleBackGroundException(const std::exception& e) override;

 protected:
  UINT FMsg_WM_HTTP_REQUEST_DONE = 0;
  UINT FMsg_WM_HTTP_SET_READY = 0;

 private:
  enum class Phase { Idle, Resolving, Connecting, Socks, ProxyConnect, Tls, Request, Finished };
  // Sets a flag for the length of a scope, also when an event handler throws.
  struct FeedScope {
    explicit FeedScope(bool& flag) : Flag(flag) { Flag = true; }
    ~FeedScope() { Flag = false; }
    bool& Flag;
  };
  // The completion's last step: clears the pending mark and fires OnRequestDone.
  void DeliverRequestDone();
  // The set-ready step: the state becomes httpReady, then TriggerRequestDone.
  void MakeReady();
  void RunDeferred() override;  // the queued set-ready step
  using Target = TargetTexts;
  // Checks the request's time-out; armed from the request's start until the first check after
  // its end, so it lives in the request's lent state.
  class TimeoutTimer : public TimerEntry {
   public:
    void SetOwner(THttpCli& owner) { FOwner = &owner; }
    void OnTimerDue() override { FOwner->CheckTimeout(); }

   private:
    THttpCli* FOwner = nullptr;
  };

  void StartRequest(THttpRequest request, std::string_view method);
  void BeginConnection();
  // The first hop of the connection being made: the target itself (its texts, not copied), or
  // the SOCKS server or proxy (copies taken by BeginConnection).
  const std::string& FirstHopHost() const;
  const std::string& FirstHopPort() const;
  void ConnectTo(const std::string& address);
  // The same for a numeric address already parsed (`parsed`, any port): not parsed again.
  void ConnectTo(const std::string& address, const sockaddr_storage* parsed, socklen_t length);
  void StartTunnelOrRequest();
  void StartSocks();
  void ContinueSocks();
  void SendProxyConnect();
  void ContinueProxyConnect();
  void StartTls();
  void SendRequest();
  // The rest of SendRequest once the head is written: the parser set for the answer, the head
  // sent; the SendStream body follows when it has `bodySize` bytes.
  void FinishRequestHead(bool head, int64_t bodySize);
  // The SendStream's bytes from its position on (0: none, or a method without a body).
  int64_t SendStreamSize();
  void SendNextBodyPiece();
  void FinishRequest(int error);
  void FailRequest(int error);
  void HandleSessionConnected(std::uint16_t error);
  void HandleSessionClosed(std::uint16_t error);
  void HandleSslHandshakeDone(std::uint16_t error, bool& disconnect);
  void HandleDataSent(std::uint16_t error);
  void CloseQuietly(bool abort);
  void StartTimer();
  void StopTimer();
  void CheckTimeout();
  void Touch();
  void BuildConnectionKey(std::string& key) const;
  bool StartRelocation();
  static int ParseErrorToCode(HttpParseError error);

  // HttpResponseSink
  void OnResponseLine(std::string_view line, bool statusLine) override;
  void OnResponseHeaderLine(std::string_view line, size_t colon) override;
  void OnResponseHeaderEnd() override;
  bool OnResponseBody(const char* data, size_t count) override;
  void OnResponseComplete() override;

  // The control socket reports its name lookup, TLS handshake and background exceptions to
  // this client through its virtual steps (a handler an owner sets on it still runs instead):
  // no handler block per client.
  class ControlSocket : public TWSocket {
   public:
    explicit ControlSocket(THttpCli& owner) : FOwner(owner) {}

   protected:
    void TriggerDnsLookupDone(std::uint16_t errCode) override;
    void TriggerSslHandshakeDone(std::uint16_t errCode, X509* peerCert, bool& disconnect) override;
    void HandleBackGroundException(const std::exception& e) override;

   private:
    THttpCli& FOwner;
  };
  // The request's error for its done event (beside the message numbers: no padding).
  int FRequestDoneError = 0;
  ControlSocket FCtrlSocket{*this};
  // What one request needs while it is in flight: where it goes, its parser, its response's
  // lines and texts, its timer and counters. Lent (lent_state.h) at the request's start and
  // given back by ReleaseIdleMemory, so an idle kept-alive client holds none of it.
  struct Exchange {
    HttpResponseParser FParser;
    std::string FRequestMethod;
    Target FTarget;
    // The SOCKS server's or the proxy's texts as the connection began (FirstHopHost).
    std::string FFirstHopHost, FFirstHopPort;
    std::vector<std::string> FAddresses;  // the first hop's addresses, tried in turn
    std::string FSocksTargetAddress;      // SOCKS4: the resolved target
    std::string FVerifyIp;                // TLS to an address: the certificate must name it
    std::string FSetupBuffer;             // SOCKS / CONNECT replies being read
    // The response's lines, in one text that keeps its block from one response to the next.
    HttpHeaderLines FRcvdHeader;
    // The request's header lines and its text: kept, so a kept-alive connection's requests
    // reuse their blocks.
    std::vector<std::string> FRequestLines;
    std::string FRequestText;
    TimeoutTimer FTimer;
    std::vector<char> FReadBuffer;  // reads when BufSize exceeds the 64 KiB stack buffer
    size_t FAddressIndex = 0;       // the first hop's address being tried
    size_t FResponseBytes = 0;      // response bytes read for the request
    int FRedirections = 0;
    int FSocksStep = 0;
  };
  LentState<Exchange> FExchange;
  THttpState FState = httpReady;
  Phase FPhase = Phase::Idle;
  THttpRequest FRequestType = httpGET;
  int FStatusCode = 0;
  int FTlsPeerFault = 0;             // the certificate check's X509_V_ERR_* of the last handshake
  static constexpr std::size_t ConnectedKeyCapacity = 39;  // a 48-byte block holds most keys
  std::string FConnectedKey;         // where the open connection leads
  // The marks side by side (no padding between them: thousands of clients are kept).
  bool FNextAddressPending = false;  // a connect failed; the next address follows the close
  bool FUseTls = false;
  bool FViaProxy = false;            // plain HTTP through the HTTP proxy (absolute URI)
  bool FViaConnect = false;          // CONNECT through the HTTP proxy
  bool FViaSocks = false;
  bool FKeepAlive = false;           // the last exchange allows another request
  bool FReusedConnection = false;
  bool FRetried = false;
  bool FRequestSaysClose = false;
  bool FCompletionPending = false;   // CheckDelaySetReady ran, request-done not delivered yet
  bool FInRequest = false;           // between the start and CheckDelaySetReady
  bool FClosingQuietly = false;
  bool FHeaderBegun = false;
  bool FBodyExpected = false;
  bool FBodyFullySent = true;
  bool FSendStreamActive = false;
  bool FSendStreamStarted = false;
  bool FRequestHeaderSent = false;
  bool FStopDelivery = false;        // Abort or detach inside an event: stop feeding the parser
  bool FExtraBytes = false;          // bytes after the response (not reusable)
  bool FFeeding = false;             // SocketDataAvailable is feeding the parser
  bool FResponseDone = false;        // the response ended inside that feed
  bool FRelocating = false;
  // FConnectedKey is the target's scheme, host and port alone (no SNI, SOCKS or proxy part),
  // and the target's authority has not changed since it was built or last matched.
  bool FKeyNamesTarget = false;
  const TargetParts* FNextTarget = nullptr;  // SetNextTarget's, until the next start
  std::uint64_t FLastActivityMs = 0;

  void RecycleRcvdHeader();
  // The value of the response's last header line named `lowerName` (empty: none).
  std::string_view LastValueOf(std::string_view lowerName) const;
  int64_t FContentLength = -1;
  int64_t FRcvdCount = 0;
};

// The TLS-capable client is the same class (TLS is chosen by the URL scheme and SslContext).
using TSslHttpCli = THttpCli;

}  // namespace zv::platform
