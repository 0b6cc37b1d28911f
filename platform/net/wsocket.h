// TWSocket: the asynchronous, event-driven TCP socket of the engine (listening, accepted and
// outgoing connections), with line mode, a send queue, pause/resume, TLS and asynchronous DNS.
//
// Threads and ownership:
// - A socket belongs to the loop of the thread that attached it (Listen, Connect, Dup or
//   ThreadAttach on that thread). Every call and every event happens on that thread. Between
//   ThreadDetach on one thread and ThreadAttach on another, the socket delivers no events and must
//   not be used; the hand-over itself (a posted message) orders the two threads' memory.
// - Events are virtual Trigger* calls that fire the On* handlers (std::function, set by the
//   owner). Handlers run on the socket's thread, one at a time, never nested inside Send/Receive;
//   Close and Abort report the session close synchronously (once).
// - An exception thrown by a handler is caught where the loop called in and handed to
//   HandleBackGroundException (OnBgException may keep the socket open; by default it is aborted).
// - The socket owns its fd, its buffers and its TLS state; TSslContext objects are not owned.
// - Stale readiness of a previous user of the same fd number is discarded: each registration
//   carries a generation number in the epoll data.
//
// Hot path: no allocation per event; the receive line buffer and the send queue keep their
// capacity; Send writes directly to the kernel when nothing is queued.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop/compact_event.h"
#include "platform/loop/event_loop.h"
#include "platform/loop/rare_event.h"
#include "platform/loop/setting_text.h"
#include "platform/net/ssl_context.h"
#include "platform/net/winsock_errors.h"
#include "platform/vcl/exceptions.h"

namespace zv::platform {

using TSocket = int;
inline constexpr TSocket INVALID_SOCKET = -1;

// State of a socket.
//   wsClosed -> (Connect: wsDnsLookup ->) wsConnecting -> wsConnected -> wsClosed
//   wsClosed -> (Listen) wsListening -> (Close) wsClosed
//   wsClosed -> (Dup) wsConnected -> wsClosed
enum TSocketState {
  wsInvalidState,
  wsOpened,
  wsBound,
  wsConnecting,
  wsSocksConnected,
  wsConnected,
  wsAccepting,
  wsListening,
  wsClosed,
  wsDnsLookup,
};

// TLS state of a connection: sslNone -> sslHandshakeStarted -> sslEstablished | sslHandshakeFailed
enum TSslState { sslNone, sslHandshakeStarted, sslEstablished, sslHandshakeFailed, sslShutdown };
enum TSslMode { sslModeClient, sslModeServer };
enum TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };
// TCP keep-alive probes: off, or on with the system's timings (custom timings are not offered).
enum TSocketKeepAliveOnOff { wsKeepAliveOff, wsKeepAliveOnSystem };

// Raised by Listen, Connect and the TLS handshake starts (ErrorCode is a Winsock number).
class ESocketException : public Exception {
 public:
  ESocketException(const std::string& message, int errorCode)
      : Exception(message), ErrorCode(errorCode) {}
  int ErrorCode;
};

class DnsRequest;  // resolver pool internals

class TWSocket : public MessageWindow, private IoHandler, private DeferredTask {
 public:
  TWSocket();
  ~TWSocket() override;

  // --- Settings (read when used) ----------------------------------------------------------------
  // The texts are SettingTexts (setting_text.h: one pointer; a default is a constant shared by
  // every socket), as thousands of connections' sockets keep their defaults: an accepted socket
  // never reads Addr and Port, and an outgoing one only until it is connected.
  SettingText Addr;              // listen address ("0.0.0.0" at first), or the host to connect to
  SettingText Port;              // decimal text; "0" (at first): the system chooses when listening
  SettingText Proto;             // only "tcp" (at first)
  SettingText LocalAddr;         // optional bind address of an outgoing connection
  int ListenBacklog = 5;
  int BufSize = 8192;            // bytes read per receive call; send piece size for callers
  // Binary mode: data-available is fired when the socket is readable and the handler's Receive
  // reads straight from the kernel into its own buffer (true: the socket first reads up to
  // BufSize bytes into a buffer of its own, and Receive copies from there). A relay that moves
  // large pieces turns it off: no copy and no buffer per piece.
  bool ReadAhead = true;
  // Plain connections: a Send of a few KiB waits in the send queue until the loop's pass ends
  // (its deferred calls), so the writes of a pass that served many sockets leave back to back
  // and their peers, woken in one burst, are still running for the next ones; a larger Send
  // writes the waiting bytes with its own at once. Bytes and order are the same; the data-sent
  // event follows the write as before.
  bool CoalesceSends = false;
  // This socket's deferred calls (the coalesced write among them) run after those of the
  // sockets without it in the same pass: a proxy's client side sets it, so a pass's requests to
  // the back ends leave back to back, and then its answers to the clients.
  bool DeferLate = false;
  SettingText LineEnd;           // line mode terminator: "\n" at first (the engine uses LF)
  std::size_t LineLimit = 65536; // line buffer size: a line reaching it without LineEnd overflows
  TSocketLingerOnOff LingerOnOff = wsLingerNoSet;
  int LingerTimeout = 0;
  TSocketKeepAliveOnOff KeepAliveOnOff = wsKeepAliveOff;  // applied by Connect and Dup
  int Tag = 0;

  void SetLineMode(bool on);  // switching re-fires data-available when buffered data allows it
  bool LineMode() const { return FLineMode; }

  // --- Events -----------------------------------------------------------------------------------
  // The slots most sockets use are CompactEvents (compact_event.h: a std::function's use in 16
  // bytes); the others are RareEvents (rare_event.h: one byte while unset), as thousands of
  // connections' sockets never set them.
  using TNotifyErrorEvent = CompactEvent<void(TWSocket* sender, std::uint16_t errCode)>;
  TNotifyErrorEvent OnDataAvailable;     // line mode: once per complete line
  TNotifyErrorEvent OnDataSent;          // once each time the send queue has fully drained
  TNotifyErrorEvent OnSessionClosed;     // once per session, with the reason (0 = orderly)
  TNotifyErrorEvent OnSessionConnected;  // outgoing connection established or failed
  RareEvent<void(TWSocket* sender, std::uint16_t errCode)> OnSessionAvailable;  // listening: Accept
  // DnsLookup/ReverseDnsLookup finished (not on cancel).
  RareEvent<void(TWSocket* sender, std::uint16_t errCode)> OnDnsLookupDone;
  RareEvent<void(TWSocket* sender, TSocketState oldState, TSocketState newState)> OnChangeState;
  // canClose starts true; left true, the socket is aborted after the handler.
  RareEvent<void(TWSocket* sender, const std::exception& e, bool& canClose)> OnBgException;
  // Line mode: LineLimit bytes arrived without LineEnd. clearData starts false: left false, the
  // partial data is delivered as one data-available event with LineOverflow() true; set true, it
  // is dropped. Without a handler the partial data is delivered (LineOverflow() true).
  RareEvent<void(TWSocket* sender, std::size_t rcvdLength, bool& clearData)> OnLineLimitExceeded;

  // TLS events. OnSslServerName may replace ctx with the context for SslServerName (server mode,
  // while the client hello is read); leaving it unchanged keeps the current context.
  RareEvent<void(TWSocket* sender, bool& ok, X509* cert)> OnSslVerifyPeer;
  RareEvent<void(TWSocket* sender, std::uint16_t errCode, X509* peerCert, bool& disconnect)>
      OnSslHandshakeDone;
  RareEvent<void(TWSocket* sender, std::string& sessionIDContext)> OnSslSetSessionIDContext;
  // A new server session: the handler may keep its own reference (SSL_SESSION_up_ref).
  RareEvent<void(TWSocket* sender, SSL_SESSION* session, const unsigned char* sessId, int idLen,
                 bool& addToInternalCache)>
      OnSslSvrNewSession;
  // A session asked for by id: set session (null = none). incRefCount starts true: leave it
  // true when the handler keeps its reference, set false when it hands over a new reference
  // (TSslAvlSessionCache::GetSvrSession returns a new one).
  RareEvent<void(TWSocket* sender, SSL_SESSION*& session, const unsigned char* sessId, int idLen,
                 bool& incRefCount)>
      OnSslSvrGetSession;
  RareEvent<void(TWSocket* sender, TSslContext*& ctx, int& errCode)> OnSslServerName;

  // --- Listening --------------------------------------------------------------------------------
  // Binds Addr:Port (Addr resolved synchronously) and listens with ListenBacklog on the calling
  // thread's loop. Throws ESocketException (10048 address in use, ...).
  void Listen();
  // Takes one waiting connection: a non-blocking handle, or INVALID_SOCKET (LastError set).
  // `peer`, when given, receives the connection's peer address (AF_UNSPEC when none).
  TSocket Accept(sockaddr_storage* peer = nullptr);

  // --- Connections ------------------------------------------------------------------------------
  // Connects to Addr:Port (a host name is resolved on the resolver pool first). The outcome comes
  // as OnSessionConnected (0 or 10061, 10060, 11001, ...); a failure is then also reported as
  // OnSessionClosed with the same code. Throws ESocketException when the socket is not closed or
  // the port is invalid. With SslEnable in client mode the TLS handshake starts by itself once
  // connected (data sent before it completes is queued).
  void Connect();
  // The same when Addr is numeric and `address` is its parse (any port): Addr is not parsed
  // again. For a caller that has parsed the text to tell a number from a name.
  void Connect(sockaddr_storage address, socklen_t length);
  // Adopts an accepted handle on the calling thread's loop: state wsConnected.
  virtual void Dup(TSocket newHSocket);
  // Adopts a handle that Accept of a socket Listen opened returned (non-blocking, TCP_NODELAY
  // inherited from the listening socket) without watching it on any loop: the socket is left
  // detached, and ThreadAttach on the thread that serves it starts its events. For a hand-over
  // to another thread: no option, flag or registration to set and undo. `listening` (the socket
  // that accepted it) gives the buffer sizes the handle inherited from it, so that setting the
  // same size again costs no system call.
  void DupDetached(TSocket newHSocket, const TWSocket* listening = nullptr);
  // Stops events on the current thread (no events until ThreadAttach) and cancels a running DNS
  // lookup. May be called from inside one of the socket's own handlers.
  void ThreadDetach();
  // Binds the socket to the calling thread's loop (no-op when already bound to it). Throws
  // platform::Exception when it is still attached to another thread.
  void ThreadAttach();
  // A plain connection whose data has most likely arrived already (a client's request sent right
  // after its connect, handed over from the accepting thread): the next pass of the loop reads
  // it without waiting for the poll to announce it. An empty socket costs one read that finds
  // nothing; what arrives later is announced as usual.
  void ReadSoon();
  // Posts `handOver`, the hand-over of this detached socket, to the loop of the thread that will
  // serve it. When that loop sleeps, the socket is watched on it from here (see
  // EventLoop::WatchAhead): the socket's first event (writable at once, readable with a
  // request) wakes the loop, not a wake-up of its own, and the serving thread's ThreadAttach
  // adopts the registration (or makes its own when it comes first). After the post the socket
  // belongs to the serving thread: this touches nothing of it but the hand-over's state. False
  // when the loop refused the post.
  bool PostHandOver(EventLoop& loop, Message&& handOver);

  // Queues all the data and returns the count accepted (len), or -1 when not connected. Data is
  // written in order; one data-sent event follows when the queue is empty (also for len 0).
  int Send(const void* data, int len);
  // While set, plain writes tell the kernel that more data follows at once (MSG_MORE), so pieces
  // of one answer sent back to back leave in full segments. The caller clears it before its last
  // piece; bytes still queued then leave with that piece.
  void SetMoreToSend(bool more) { FMoreToSend = more; }
  int SendStr(std::string_view text) { return Send(text.data(), static_cast<int>(text.size())); }
  // Plain (not TLS) connections: writes up to count bytes of the file fd from offset straight
  // from the file (sendfile), after everything queued before it. Returns the bytes written now;
  // one data-sent event follows once the socket has taken them, or once it can take more when
  // it took fewer (also 0). -1 when TLS is on, the socket cannot send, the file ends before
  // offset + count, or on an error (the close then reports it).
  long SendFile(int fd, std::int64_t offset, std::size_t count);
  // Plain (not TLS) connections: writes up to count bytes of data after everything queued
  // before it (in one system call with them), without copying any of it into the queue: the
  // caller keeps the bytes and sends the rest itself. Returns the bytes of data written now;
  // one data-sent event follows once the socket has taken them, or once it can take more when
  // it took fewer (also 0). -1 when TLS is on, the socket cannot send or on an error (the close
  // then reports it).
  long SendInPlace(const void* data, std::size_t count);
  // Queues data without writing it yet (the next Send writes it too). Returns len or -1.
  int PutDataInSendBuffer(const void* data, int len);
  // Queues data that leaves with the next Send or, at the latest, once the current event has
  // returned: a header and the body piece that follows it go out in one system call.
  int SendSoon(const void* data, int len);
  std::size_t BufferedByteCount() const;
  // Frees the receive buffer when nothing unread is in it and the send queue when it is empty
  // (a connection waiting idle between requests); both grow again when used.
  void ReleaseIdleBuffers();
  bool AllSent() const { return BufferedByteCount() == 0; }
  void DeleteBufferedData();

  // Binary mode: up to len bytes (buffered ones first); -1 with LastError() 10035 when none is
  // there yet; 0 when the peer has closed. Line mode, inside data-available: the current line
  // (with its LineEnd), or the partial data when LineOverflow().
  int Receive(void* buffer, int len);
  // Line mode: the current line (with LineEnd); binary mode: whatever is available.
  std::string ReceiveStr();
  // Bytes received and not read yet (the line buffer's content).
  std::size_t RcvdCount() const;
  // True while the delivered line-mode data is a partial line that filled the line buffer.
  bool LineOverflow() const { return FLineOverflow; }
  // Whether the peer's end of the stream (its FIN, or a TLS peer's closing alert) has been
  // reported, read or found by LookForPeerEnd.
  bool PeerEndSeen() const { return FPeerFinSeen || FPeerClosed; }
  // With nothing unread in the buffer: finds the peer's end when it has come right behind what
  // was read, so that it counts (PeerEndSeen) before its event is handled. TLS: takes in the
  // peer's records that have come, no data taken from them (it is read as before), so that a
  // closing alert, or the end of the stream, with nothing unread before it counts as the peer's
  // end. Plain: a FIN that came with the data is reported with it, unless the data was read
  // before any readable event announced it (the read of ReadSoon, or one after Resume of data
  // that came after the last event): then the kernel is looked at once, nothing taken from it.
  void LookForPeerEnd();
  // True when the peer's end of the stream has come, or the connection has failed, and nothing
  // the peer sent before its end waits unread, in the buffer, in the TLS layer or in the kernel
  // (which is only looked at, nothing is taken from it): a peer that has left, or that has
  // half-closed and has nothing more to send. A TLS peer's closing alert is its end.
  bool PeerEndedWithNothingUnread();

  // Holds data-available, data-sent and the peer's orderly close (queued data still drains; a
  // socket error still closes at once).
  void Pause();
  // Releases them: data, a drained queue or a close that came meanwhile is reported after the
  // current handler.
  void Resume();
  bool Paused() const { return FPaused; }

  // Closes now: queued data the kernel takes at once is still sent, the rest is dropped; reports
  // session closed once (also for a listening socket).
  void Close();
  // Closes after the current handler has returned.
  void CloseDelayed();
  // Closes now, dropping queued data (what the kernel already holds still leaves, unless linger
  // says otherwise); reports session closed once.
  void Abort();
  // Closes now with a reset: nothing queued leaves, not even what the kernel holds; the peer
  // sees the connection end at once.
  void AbortWithReset();
  // how 1: half-close after the last queued byte has been written; 0/2 as shutdown(2).
  void Shutdown(int how);
  // Shutdown(1), then a close (session closed reported) rather than a wait for the peer's end:
  // for a peer that has said it sends nothing more, whose end the kernel then takes alone.
  void ShutdownAndClose();

  // --- Addresses and options --------------------------------------------------------------------
  virtual std::string GetPeerAddr();
  virtual std::string GetPeerPort();
  // Both parts of the peer's address from one query; empty when there is none.
  void GetPeerHostPort(std::string& host, std::string& port);
  std::string GetXAddr();  // local address
  std::string GetXPort();  // local port (the chosen one after Listen on port "0")
  // The kernel's send and receive buffer sizes of the handle. A size the handle already has (set
  // before, or inherited from its listening socket) is not set again.
  void SetSocketSndBufSize(int bytes);
  void SetSocketRcvBufSize(int bytes);
  void SetTcpNoDelay(bool on);

  TSocketState State() const { return FState; }
  TSocket HSocket() const { return FHSocket; }
  int LastError() const { return FLastError; }

  // --- DNS (resolver pool; completion on this socket's thread) --------------------------------
  // Forward lookup of a host name: OnDnsLookupDone(0) with DnsResult()/DnsResultList(), or an
  // error (11001 host not found, ...). A new lookup cancels the previous one.
  void DnsLookup(const std::string& hostName);
  // Reverse lookup of an IPv4/IPv6 address text: DnsResult() is the name.
  void ReverseDnsLookup(const std::string& address);
  // Forgets the running lookup: no OnDnsLookupDone will come for it.
  void CancelDnsLookup();
  const std::string& DnsResult() const;
  const std::vector<std::string>& DnsResultList() const;

  // --- TLS --------------------------------------------------------------------------------------
  bool SslEnable = false;
  TSslMode SslMode = sslModeClient;
  TSslContext* SslContext = nullptr;  // not owned
  // Client mode: the name sent in SNI and checked against the certificate when the context
  // verifies the peer. Server mode: the name the client asked for (valid from OnSslServerName).
  SettingText SslServerName;
  // When not empty, the peer's certificate must match one of these host names (client mode
  // always; server mode when the client presented a certificate).
  SettingList SslAcceptableHosts;
  // Starts the server side of the handshake on a connected socket. Throws ESocketException when
  // TLS is off, there is no initialised context, or the socket is not connected.
  void AcceptSslHandshake();
  // Starts the client side of the handshake on a connected socket (same failures).
  void StartSslHandshake();
  TSslState SslState() const { return FSslState; }
  SSL* Ssl() const { return FSsl; }

  // --- Virtual event slots (derived classes override; call the base to fire the handler) -------
  virtual void TriggerDataAvailable(std::uint16_t errCode);
  virtual void TriggerDataSent(std::uint16_t errCode);
  virtual void TriggerSessionClosed(std::uint16_t errCode);
  virtual void TriggerSessionConnected(std::uint16_t errCode);
  virtual void TriggerSessionAvailable(std::uint16_t errCode);
  virtual void TriggerChangeState(TSocketState oldState, TSocketState newState);
  virtual void TriggerDnsLookupDone(std::uint16_t errCode);
  virtual void TriggerSslHandshakeDone(std::uint16_t errCode, X509* peerCert, bool& disconnect);
  virtual void TriggerLineLimitExceeded(std::size_t rcvdLength, bool& clearData);
  // Calls OnBgException; aborts the socket unless the handler cleared canClose.
  void HandleBackGroundException(const std::exception& e) override;

  // Handles the socket's own private messages; derived classes that add their own numbers pass
  // every other message here.
  void WndProc(Message& msg) override;

 protected:
  void ChangeState(TSocketState newState);

 private:
  struct CallGuard;
  void HandleIo(std::uint32_t events) override;
  void RunDeferred() override;
  void ReleaseGuards();
  void Register();
  void Unregister();
  // The serving thread's side of a watch ahead: true when the socket is to be adopted (the
  // accepting thread registered it), false when it registers it itself.
  bool TakeAheadWatch();
  // The marks a connected socket's reported events set (a handler's or an adoption's).
  void NoteReadiness(std::uint32_t events);
  void WatchAheadOn(EventLoop& loop, TSocket handle, std::uint32_t generation);
  void ResetSession();
  void TakeHandle(TSocket newHSocket);
  void ApplySocketOptions();  // keep-alive and linger, when set
  void BeforePlainWrite();    // TCP_NODELAY before the second write of a connection
  void ScheduleDeferred();
  void InternalClose(bool flush, int errCode);
  void ReportError();
  void PumpAccept();
  void PumpRead();
  void PumpWrite();
  bool FillRcvBuf(std::size_t want);  // false when nothing more can be read now
  // After a plain read that took `got` bytes of the `asked`: the marks of what the events told.
  void NotePlainRead(std::size_t got, std::size_t asked);
  bool FindLine(std::size_t& length) const;
  long RawRecv(void* buffer, std::size_t len, int& err);  // plain or TLS; err Winsock
  // TLS: whether the next thing the peer sent is its end (the closing alert, the end of the
  // stream or a failure) rather than data or a record still arriving; takes no data.
  bool TlsPeerEndNext();
  long RawSend(const void* data, std::size_t len, int& err);
  // Plain sockets: the queued bytes, then `data`, in one write; what the kernel took, or -1.
  long RawSendAfterQueue(const void* data, std::size_t len, int& err);
  // One write of the queued bytes followed by data (data alone when nothing is queued); the
  // written front of the queue is dropped. The bytes of data written, or -1 (err set) when the
  // kernel took nothing.
  long WriteQueueThen(const char* data, std::size_t len, int& err);
  bool CanWriteNow() const;
  bool FlushSendQueue();  // true when the queue is empty afterwards
  // The kernel took nothing: wait for writability, or keep the error for the close to report.
  void SendStalled(int err);
  void AppendToSendQueue(const void* data, std::size_t len);
  void AfterDrain();
  void DoShutdownSend();
  // Connect's checks (throws as Connect does) and its binding; returns the port.
  std::uint16_t PrepareConnect();
  void StartConnectTo(const std::string& numericHost);
  // The same with the address already parsed (Connect parses it once for both steps).
  void StartConnectTo(const sockaddr_storage& address, socklen_t length);
  void QueueConnectResult(int errCode);
  void FinishConnect(int errCode);
  void StartDns(bool reverse, const std::string& query);
  void CreateSsl(TSslMode mode);
  void FreeSsl();
  void ContinueHandshake();
  bool PeerIsAcceptable();

  TSocket FHSocket = INVALID_SOCKET;
  TSocketState FState = wsClosed;
  int FLastError = 0;
  std::uint32_t FGeneration = 0;
  CallGuard* FGuards = nullptr;  // innermost running frame of this socket's machinery
  EventLoop* FRegLoop = nullptr;  // the loop FHSocket is registered with
  // The marks side by side (no padding between them: thousands of sockets are kept).
  // The hand-over's watch ahead (kAhead*): written by the accepting and the serving thread.
  std::atomic<std::uint8_t> FAhead{0};
  bool FRegistered = false;
  bool FLineMode = false;
  bool FLineOverflow = false;
  bool FPaused = false;
  bool FReadable = false;     // an edge reported data not read yet
  bool FWritable = true;      // the kernel took the last write fully
  bool FAcceptable = false;
  bool FAcceptCalled = false;
  bool FPeerClosed = false;   // end of stream read
  bool FPeerFinSeen = false;  // the peer's FIN was reported or found (read until recv returns 0)
  // A readable event was noted after the last plain read that drained the kernel: the next read
  // takes what the event announced, and a FIN right behind that was reported with it.
  bool FEventSinceDrain = false;
  // The last plain read took data that no readable event had announced: a FIN right behind it
  // may have come unreported (LookForPeerEnd looks for it).
  bool FReadBeforeEvent = false;
  bool FSessionClosedFired = false;
  bool FCloseDelayed = false;
  bool FShutdownPending = false;
  bool FShutdownDone = false;
  bool FCloseAfterShutdown = false;
  bool FDataSentPending = false;
  bool FFileWaiting = false;  // SendFile waits for room: the next writable event reports data sent
  bool FMoreToSend = false;   // the caller's next write follows at once: writes go with MSG_MORE
  bool FFlushPending = false;  // SendSoon queued bytes: the deferred pass writes them
  bool FConnectResultPending = false;
  bool FConnectAfterDns = false;
  bool FHandshakePending = false;
  bool FNoDelayAtSecondWrite = false;  // an outgoing plain connection without TCP_NODELAY yet
  bool FWroteOnce = false;
  int FConnectResult = 0;
  int FPendingError = 0;      // error seen while reading/writing, reported by the close
  std::uint64_t FDirectReads = 0;  // Receive calls that went to the kernel and got an answer
  // Leaves new bytes uninitialised: the receive buffer is written before it is read. A drained
  // buffer goes to its thread's spare (see TakeRcvBuf), so it is not allocated per read.
  template <class T>
  struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
  };
  std::vector<char, UninitAllocator<char>> FRcvBuf;  // data received ahead of the reader
  // The calling thread's spare receive buffer lent to FRcvBuf when it has none of `want`
  // bytes; GiveBackRcvBuf empties FRcvBuf, keeping its memory as the spare when there is none.
  void TakeRcvBuf(std::size_t want);
  void GiveBackRcvBuf();
  static std::vector<char, UninitAllocator<char>>& SpareRcvBuf();
  std::size_t FRcvHead = 0;
  std::size_t FRcvTail = 0;
  std::size_t FLineLen = 0;   // bytes of the line being delivered
  std::vector<char> FSndBuf;
  std::size_t FSndHead = 0;
  // The SO_SNDBUF and SO_RCVBUF values the handle was given (or inherited); 0 while unknown.
  int FSocketSndBufSize = 0;
  int FSocketRcvBufSize = 0;

  SSL* FSsl = nullptr;
  TSslState FSslState = sslNone;
  UINT FDnsMsg = 0;  // the lookups' completion message (0 until the first lookup)

  // A socket's lookups, allocated by its first one and kept (most sockets never look up).
  struct DnsState {
    std::shared_ptr<DnsRequest> Request;  // the running lookup
    std::string Result;
    std::vector<std::string> ResultList;
  };
  std::unique_ptr<DnsState> FDns;
};

// The host and port texts of an address (an IPv4-mapped IPv6 address as IPv4); empty for a
// family other than IPv4 and IPv6.
void SocketAddressText(const sockaddr_storage& address, std::string& host, std::string& port);
// The same host text; the port as a number (-1, and an empty host, for another family).
int SocketAddressHost(const sockaddr_storage& address, std::string& host);
// Parses a numeric IPv4 or IPv6 host text into an address with `port`. False for a name.
bool NumericAddress(const std::string& host, std::uint16_t port, sockaddr_storage& address,
                    socklen_t& length);

// TLS-capable socket: the same class (TLS is built into TWSocket).
using TSslWSocket = TWSocket;

// Number of resolver threads (default 4); call before the first lookup.
void SetDnsResolverThreads(int count);

}  // namespace zv::platform
