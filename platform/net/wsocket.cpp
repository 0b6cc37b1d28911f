#include "platform/net/wsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <ctime>

#include "platform/net/dns_resolver.h"
#include "platform/net/ssl_internal.h"
#include "platform/vcl/ipv4_text.h"
#include "platform/vcl/sys_utils.h"

namespace zv::platform {

namespace {

// Writability is watched only while something waits for it (a connect, a full kernel buffer):
// every ACK would otherwise wake the loop.
constexpr std::uint32_t kSocketEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
// The states of a hand-over's watch ahead (TWSocket::FAhead).
constexpr std::uint8_t kAheadNone = 0;     // not watched ahead, or adopted
constexpr std::uint8_t kAheadPosted = 1;   // prepared and posted, not registered yet
constexpr std::uint8_t kAheadAdding = 2;   // the accepting thread is registering it
constexpr std::uint8_t kAheadAdded = 3;    // registered on the serving loop, to adopt
constexpr std::uint8_t kAheadFailed = 4;   // epoll refused it: the serving thread registers it
// The send queue drops its consumed front once this much has been written from it.
constexpr std::size_t kSendCompactBytes = 64 * 1024;
// The most a socket with CoalesceSends holds back for the end of its loop's pass.
constexpr std::size_t kCoalescedSendBytes = 16 * 1024;

bool ParsePort(const std::string& text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// The dotted text of the IPv4 address at `bytes` (network order), as inet_ntop writes it; the
// C library's goes through sprintf, a thousand and more instructions for every accepted client.
void DottedText(const unsigned char* bytes, std::string& host) {
  char text[16];  // "255.255.255.255"
  std::size_t size = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned value = bytes[i];
    if (i > 0) text[size++] = '.';
    if (value >= 100) text[size++] = static_cast<char>('0' + value / 100);
    if (value >= 10) text[size++] = static_cast<char>('0' + value / 10 % 10);
    text[size++] = static_cast<char>('0' + value % 10);
  }
  host.assign(text, size);
}

// The host text of an address and its port (-1 and an empty text for a family other than IPv4
// and IPv6).
int AddressHostAndPort(const sockaddr_storage& address, std::string& host) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    DottedText(reinterpret_cast<const unsigned char*>(&v4->sin_addr), host);
    return ntohs(v4->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      DottedText(&v6->sin6_addr.s6_addr[12], host);
    } else {
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      host = text;
    }
    return ntohs(v6->sin6_port);
  }
  host.clear();
  return -1;
}

void AddressText(const sockaddr_storage& address, std::string& host, std::string& port) {
  const int number = AddressHostAndPort(address, host);
  if (number < 0) {
    port.clear();
  } else {
    port = std::to_string(number);
  }
}

// The host and port texts of a socket's peer or local address; empty when there is none.
void AddressParts(int fd, bool peer, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (fd < 0) return;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? getpeername(fd, raw, &length) : getsockname(fd, raw, &length)) != 0) return;
  AddressText(address, host, port);
}

std::string AddressPart(int fd, bool peer, bool wantHost) {
  std::string host, port;
  AddressParts(fd, peer, host, port);
  return wantHost ? host : port;
}

void SetNoDelay(int fd, bool on) {
  int value = on ? 1 : 0;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

}  // namespace

void SocketAddressText(const sockaddr_storage& address, std::string& host, std::string& port) {
  AddressText(address, host, port);
}

int SocketAddressHost(const sockaddr_storage& address, std::string& host) {
  return AddressHostAndPort(address, host);
}

// Marks the frames of this socket's own machinery that are running; a handler that detaches or
// destroys the socket sets Gone in each, so no frame touches the object afterwards (another
// thread may own it by then).
// The guard unlinks itself in its destructor, so the stored address never outlives the frame;
// GCC cannot see that through inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
struct TWSocket::CallGuard {
  explicit CallGuard(TWSocket* socket) : Socket(socket), Prev(socket->FGuards) {
    socket->FGuards = this;
  }
  ~CallGuard() {
    if (!Gone) Socket->FGuards = Prev;
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  TWSocket* Socket;
  CallGuard* Prev;
  bool Gone = false;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void TWSocket::ReleaseGuards() {
  for (CallGuard* guard = FGuards; guard; guard = guard->Prev) guard->Gone = true;
  FGuards = nullptr;
}

// ================================================================================================
// Construction

namespace {

// The sockets' default setting texts, shared by all of them (built at first use and never freed:
// a socket may be built or outlive the statics of this file).
struct DefaultTexts {
  std::string Addr = "0.0.0.0", Port = "0", Proto = "tcp", LineEnd = "\n";
};
const DefaultTexts& Defaults() {
  static const DefaultTexts* const texts = new DefaultTexts;
  return *texts;
}

}  // namespace

TWSocket::TWSocket()
    : Addr(Defaults().Addr),
      Port(Defaults().Port),
      Proto(Defaults().Proto),
      LineEnd(Defaults().LineEnd) {}

TWSocket::~TWSocket() {
  ReleaseGuards();
  CancelDnsLookup();
  if (FHSocket != INVALID_SOCKET) {
    if (FRegistered && Loop() && FRegLoop == Loop()) Loop()->RemoveFd(FHSocket, true);
    FRegistered = false;
    FreeSsl();
    ::close(FHSocket);
    FHSocket = INVALID_SOCKET;
  }
  FreeSsl();
  DeferredTask::Cancel();
}

void TWSocket::ChangeState(TSocketState newState) {
  TSocketState oldState = FState;
  FState = newState;
  if (oldState != newState) TriggerChangeState(oldState, newState);
}

void TWSocket::ResetSession() {
  FSessionClosedFired = false;
  FPeerClosed = false;
  FPeerFinSeen = false;
  FEventSinceDrain = false;
  FReadBeforeEvent = false;
  FPendingError = 0;
  FReadable = false;
  FWritable = true;
  FAcceptable = false;
  FPaused = false;
  FCloseDelayed = false;
  FShutdownPending = false;
  FShutdownDone = false;
  FCloseAfterShutdown = false;
  FDataSentPending = false;
  FFileWaiting = false;
  FFlushPending = false;
  FConnectResultPending = false;
  FHandshakePending = false;
  FLineOverflow = false;
  FLineLen = 0;
  FRcvHead = FRcvTail = 0;
  FSndBuf.clear();
  FSndHead = 0;
  FSslState = sslNone;
  FLastError = 0;
  FNoDelayAtSecondWrite = false;
  FWroteOnce = false;
  FSocketSndBufSize = 0;
  FSocketRcvBufSize = 0;
  FreeSsl();
}

void TWSocket::Register() {
  // A registration lives as long as the binding to its loop: unbound, the socket was detached or
  // its loop has ended (and a new loop may sit at the old one's address).
  if (!Loop()) FRegistered = false;
  AllocateHWnd();
  if (FHSocket != INVALID_SOCKET && !FRegistered) {
    FRegLoop = Loop();
    if (TakeAheadWatch()) {
      // What came before the adoption is read as if just reported.
      NoteReadiness(Loop()->AdoptFd(FHSocket, this, FGeneration));
      FRegistered = true;
      return;
    }
    // Watched for writing from the start and never changed: edge-triggered, EPOLLOUT comes once
    // the socket is writable (a connect's end) and again only after a send that found the
    // buffer full, so a write that waits needs no system call to be woken.
    FGeneration = Loop()->AddFd(FHSocket, this, kSocketEvents | EPOLLOUT);
    FRegistered = FGeneration != 0;
    if (!FRegistered) throw ESocketException("cannot watch the socket", WinsockErrorFromErrno(errno));
  }
}

void TWSocket::NoteReadiness(std::uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    FReadable = true;
    // The event tells the state of the stream after every read before it.
    FEventSinceDrain = true;
    FReadBeforeEvent = false;
  }
  // The end of the stream may have come with the last data: keep reading until recv says so.
  if (events & (EPOLLRDHUP | EPOLLHUP)) FPeerFinSeen = true;
  if (events & EPOLLOUT) FWritable = true;
}

bool TWSocket::TakeAheadWatch() {
  std::uint8_t state = FAhead.load(std::memory_order_acquire);
  if (state == kAheadNone) return false;
  // Here before the accepting thread's registration: it leaves the socket alone.
  if (state == kAheadPosted &&
      FAhead.compare_exchange_strong(state, kAheadNone, std::memory_order_acq_rel))
    return false;
  // The accepting thread is in its registration. When the socket's first event has come, the
  // registration is made (the accepting thread only marks it so): adopted at once.
  if (state == kAheadAdding && Loop()->HasEarlyEvent(FHSocket, FGeneration) &&
      FAhead.compare_exchange_strong(state, kAheadNone, std::memory_order_acq_rel))
    return true;
  // Otherwise a system call's time, or the accepting thread's turn on a core this one holds.
  while (state == kAheadAdding) {
    sched_yield();
    state = FAhead.load(std::memory_order_acquire);
  }
  FAhead.store(kAheadNone, std::memory_order_relaxed);
  return state == kAheadAdded;
}

bool TWSocket::PostHandOver(EventLoop& loop, Message&& handOver) {
  // A loop at work takes the post at its next look at its queue and registers the socket
  // itself: no wake-up is spent on it either way.
  if (!loop.Sleeping() || FHSocket == INVALID_SOCKET || Loop() != nullptr)
    return loop.Post(std::move(handOver));
  const TSocket handle = FHSocket;
  const std::uint32_t generation = EventLoop::NextGeneration(handle);
  if (generation == 0) return loop.Post(std::move(handOver));
  FGeneration = generation;
  // Posted first, registered after: a loop woken by the registration before the post would
  // find nothing and sleep again, to be woken once more by the post. (A loop woken meanwhile by
  // something else may take the post first: see TakeAheadWatch.)
  FAhead.store(kAheadPosted, std::memory_order_relaxed);  // published by the post
  if (!loop.PostQuietly(std::move(handOver))) return false;
  WatchAheadOn(loop, handle, generation);
  return true;
}

void TWSocket::WatchAheadOn(EventLoop& loop, TSocket handle, std::uint32_t generation) {
  std::uint8_t state = kAheadPosted;
  if (!FAhead.compare_exchange_strong(state, kAheadAdding, std::memory_order_acq_rel)) return;
  const bool added = loop.WatchAhead(handle, generation, kSocketEvents | EPOLLOUT);
  // The serving thread may have adopted it already, on its first event (then it was added).
  state = kAheadAdding;
  FAhead.compare_exchange_strong(state, added ? kAheadAdded : kAheadFailed,
                                 std::memory_order_acq_rel);
  // Refused: no event will wake the loop for the hand-over posted quietly.
  if (!added) loop.Wake();
}

void TWSocket::Unregister() {
  if (FRegistered && Loop() && FRegLoop == Loop()) Loop()->RemoveFd(FHSocket);
  FRegistered = false;
  DeferredTask::Cancel();
  DeallocateHWnd();
}

void TWSocket::ScheduleDeferred() {
  if (Loop() && !DeferredTask::Queued()) Loop()->Defer(*this, DeferLate);
}

void TWSocket::ThreadDetach() {
  if (!Loop()) return;
  if (!Loop()->IsLoopThread()) throw Exception("ThreadDetach from a thread that does not own the socket");
  ReleaseGuards();
  CancelDnsLookup();
  Unregister();
}

void TWSocket::ThreadAttach() {
  EventLoop& loop = EventLoop::Current();
  if (Loop() == &loop) return;
  if (Loop()) throw Exception("ThreadAttach while the socket is attached to another thread");
  // The fd may have become readable or writable meanwhile: a fresh registration reports it.
  // Data the TLS layer already holds is announced by nothing: it is read as if just arrived.
  FReadable = FSsl && SSL_has_pending(FSsl) == 1;
  FWritable = true;
  Register();
  if (FDataSentPending || FFlushPending || FCloseDelayed || FConnectResultPending || FHandshakePending ||
      RcvdCount() > 0 || FReadable || FPeerClosed || FPendingError)
    ScheduleDeferred();
}

void TWSocket::ReadSoon() {
  if (!Loop() || FHSocket == INVALID_SOCKET || FState != wsConnected || FSsl != nullptr ||
      SslEnable) {
    return;
  }
  FReadable = true;
  ScheduleDeferred();
}

// ================================================================================================
// Listening

void TWSocket::Listen() {
  if (FState != wsClosed && FState != wsInvalidState)
    throw ESocketException("socket is not closed", WSAEISCONN);
  std::uint16_t port = 0;
  if (!ParsePort(Port, port)) throw ESocketException("invalid port \"" + Port + "\"", WSAEINVAL);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string host = Addr.empty() ? std::string("0.0.0.0") : Addr.str();
  int rc = getaddrinfo(host.c_str(), Port.c_str(), &hints, &list);
  if (rc != 0 || !list) {
    int err = WinsockErrorFromGai(rc);
    throw ESocketException("cannot resolve listen address \"" + host + "\": " + WSocketErrorDesc(err), err);
  }
  int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    int err = WinsockErrorFromErrno(errno);
    freeaddrinfo(list);
    throw ESocketException("cannot create socket: " + WSocketErrorDesc(err), err);
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit it: DupAccepted needs no system call of its own for it.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, list->ai_addr, list->ai_addrlen) != 0 ||
      ::listen(fd, ListenBacklog > 0 ? ListenBacklog : SOMAXCONN) != 0) {
    int err = WinsockErrorFromErrno(errno);
    freeaddrinfo(list);
    ::close(fd);
    FLastError = err;
    throw ESocketException("cannot listen on " + host + ":" + Port + ": " + WSocketErrorDesc(err), err);
  }
  freeaddrinfo(list);
  ResetSession();
  FHSocket = fd;
  try {
    Register();
  } catch (...) {
    ::close(fd);
    FHSocket = INVALID_SOCKET;
    throw;
  }
  ChangeState(wsListening);
}

TSocket TWSocket::Accept(sockaddr_storage* peer) {
  FAcceptCalled = true;
  if (FHSocket == INVALID_SOCKET || FState != wsListening) {
    FLastError = WSAEINVAL;
    return INVALID_SOCKET;
  }
  socklen_t peerLength = sizeof(sockaddr_storage);
  if (peer != nullptr) peer->ss_family = AF_UNSPEC;
  int fd = ::accept4(FHSocket, reinterpret_cast<sockaddr*>(peer), peer != nullptr ? &peerLength : nullptr,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    FLastError = WinsockErrorFromErrno(err);
    // A connection that died in the backlog is not the end of the waiting ones.
    if (err != ECONNABORTED && err != EPROTO && err != EINTR) FAcceptable = false;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Clients wait unanswered meanwhile: say why, at most once a second for the process.
      static std::atomic<uint64_t> lastReport{0};
      const uint64_t second = static_cast<uint64_t>(::time(nullptr));
      if (lastReport.exchange(second) != second) {
        std::fprintf(stderr, "Listening socket: cannot accept a connection: %s\n", std::strerror(err));
      }
    }
    return INVALID_SOCKET;
  }
  return fd;
}

void TWSocket::PumpAccept() {
  CallGuard guard(this);
  while (FAcceptable && FState == wsListening && !FPaused) {
    FAcceptCalled = false;
    TriggerSessionAvailable(0);
    if (guard.Gone) return;
    if (!FAcceptCalled) break;  // the handler left the connection waiting
  }
}

// ================================================================================================
// Connections

void TWSocket::Dup(TSocket newHSocket) {
  TakeHandle(newHSocket);
  int flags = fcntl(newHSocket, F_GETFL, 0);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(newHSocket, F_SETFL, flags | O_NONBLOCK);
  SetNoDelay(FHSocket, true);  // the engine writes whole answers; Nagle would only delay them
  ApplySocketOptions();
  FState = wsConnected;  // no change event: the handle arrives connected
  Register();
}

void TWSocket::DupDetached(TSocket newHSocket, const TWSocket* listening) {
  ThreadDetach();
  TakeHandle(newHSocket);
  // An accepted socket starts with a copy of its listening socket's buffers (sizes and locks).
  if (listening != nullptr) {
    FSocketSndBufSize = listening->FSocketSndBufSize;
    FSocketRcvBufSize = listening->FSocketRcvBufSize;
  }
  // Non-blocking and TCP_NODELAY from accept4 and the listening socket.
  ApplySocketOptions();
  FState = wsConnected;
}

void TWSocket::TakeHandle(TSocket newHSocket) {
  if (FHSocket != INVALID_SOCKET) {
    if (FRegistered && Loop() && FRegLoop == Loop()) Loop()->RemoveFd(FHSocket, true);
    FRegistered = false;
    FreeSsl();
    ::close(FHSocket);
    FHSocket = INVALID_SOCKET;
  }
  ResetSession();
  FHSocket = newHSocket;
}

void TWSocket::ApplySocketOptions() {
  if (KeepAliveOnOff == wsKeepAliveOnSystem) {
    int on = 1;
    setsockopt(FHSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  }
  if (LingerOnOff != wsLingerNoSet) {
    linger value{};
    value.l_onoff = LingerOnOff == wsLingerOn ? 1 : 0;
    value.l_linger = LingerTimeout;
    setsockopt(FHSocket, SOL_SOCKET, SO_LINGER, &value, sizeof value);
  }
}

bool NumericAddress(const std::string& host, std::uint16_t port, sockaddr_storage& address,
                    socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (ParseIPv4Text(host.c_str(), v4->sin_addr)) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::uint16_t TWSocket::PrepareConnect() {
  if (FState != wsClosed && FState != wsInvalidState)
    throw ESocketException("socket is not closed", WSAEISCONN);
  std::uint16_t port = 0;
  if (!ParsePort(Port, port) || port == 0) throw ESocketException("invalid port \"" + Port + "\"", WSAEINVAL);
  if (Addr.empty()) throw ESocketException("no host to connect to", WSAEDESTADDRREQ);
  ResetSession();
  AllocateHWnd();
  return port;
}

void TWSocket::Connect() {
  const std::uint16_t port = PrepareConnect();
  sockaddr_storage address;
  socklen_t length;
  if (NumericAddress(Addr, port, address, length)) {
    StartConnectTo(address, length);
    return;
  }
  FConnectAfterDns = true;
  ChangeState(wsDnsLookup);
  StartDns(false, Addr);
}

void TWSocket::Connect(sockaddr_storage address, socklen_t length) {
  const std::uint16_t port = PrepareConnect();
  if (address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
  }
  StartConnectTo(address, length);
}

void TWSocket::StartConnectTo(const std::string& numericHost) {
  std::uint16_t port = 0;
  ParsePort(Port, port);
  sockaddr_storage address;
  socklen_t length = 0;
  if (!NumericAddress(numericHost, port, address, length)) {
    QueueConnectResult(WSAEINVAL);
    return;
  }
  StartConnectTo(address, length);
}

void TWSocket::StartConnectTo(const sockaddr_storage& address, socklen_t length) {
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    QueueConnectResult(WinsockErrorFromErrno(errno));
    return;
  }
  if (!LocalAddr.empty() && LocalAddr != "0.0.0.0") {
    sockaddr_storage local;
    socklen_t localLength = 0;
    if (!NumericAddress(LocalAddr, 0, local, localLength) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
      int err = WinsockErrorFromErrno(errno);
      ::close(fd);
      QueueConnectResult(err ? err : WSAEADDRNOTAVAIL);
      return;
    }
  }
  FHSocket = fd;
  // Nagle holds back only a write that follows an unacknowledged one, so a plain connection
  // sets TCP_NODELAY before its second write (most never make one: a request in one send). A
  // TLS handshake writes on its own, so a TLS connection has it from the start.
  if (SslEnable) SetNoDelay(fd, true);
  else FNoDelayAtSecondWrite = true;
  ApplySocketOptions();
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err != EINPROGRESS) {
    ::close(fd);
    FHSocket = INVALID_SOCKET;
    QueueConnectResult(WinsockErrorFromErrno(err));
    return;
  }
  ChangeState(wsConnecting);
  Register();
  // Completion (also an immediate one) arrives as writability.
}

void TWSocket::QueueConnectResult(int errCode) {
  // Reported after the caller's handler, never from inside Connect.
  FConnectResult = errCode;
  FConnectResultPending = true;
  ScheduleDeferred();
}

void TWSocket::FinishConnect(int errCode) {
  CallGuard guard(this);
  if (errCode == 0) {
    ChangeState(wsConnected);
    if (guard.Gone) return;
    TriggerSessionConnected(0);
    if (guard.Gone || FState != wsConnected) return;
    if (SslEnable && SslMode == sslModeClient && FSslState == sslNone) {
      try {
        StartSslHandshake();
      } catch (const std::exception& e) {
        HandleBackGroundException(e);
        return;
      }
    }
    PumpWrite();
    if (guard.Gone) return;
    PumpRead();
    return;
  }
  // A failed connect is reported as such, then as a closed session (the owner of an outgoing
  // connection relies on both).
  if (FHSocket != INVALID_SOCKET) {
    if (FRegistered && Loop() && FRegLoop == Loop()) Loop()->RemoveFd(FHSocket, true);
    FRegistered = false;
    ::close(FHSocket);
    FHSocket = INVALID_SOCKET;
  }
  FLastError = errCode;
  ChangeState(wsClosed);
  if (guard.Gone) return;
  TriggerSessionConnected(static_cast<std::uint16_t>(errCode));
  if (guard.Gone) return;
  if (!FSessionClosedFired) {
    FSessionClosedFired = true;
    TriggerSessionClosed(static_cast<std::uint16_t>(errCode));
  }
}

// ================================================================================================
// Readiness

void TWSocket::HandleIo(std::uint32_t events) {
  CallGuard guard(this);
  try {
    if (FState == wsListening) {
      if (events & EPOLLIN) {
        FAcceptable = true;
        PumpAccept();
      }
      return;
    }
    if (FState == wsConnecting) {
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        int err = 0;
        socklen_t length = sizeof err;
        getsockopt(FHSocket, SOL_SOCKET, SO_ERROR, &err, &length);
        if (err == 0 && (events & (EPOLLERR | EPOLLHUP))) err = ECONNREFUSED;
        FinishConnect(WinsockErrorFromErrno(err));
      }
      return;
    }
    if (FHSocket == INVALID_SOCKET) return;
    if (events & EPOLLERR) {
      int err = 0;
      socklen_t length = sizeof err;
      getsockopt(FHSocket, SOL_SOCKET, SO_ERROR, &err, &length);
      if (err != 0 && FPendingError == 0) FPendingError = WinsockErrorFromErrno(err);
    }
    NoteReadiness(events);
    if (FSslState == sslHandshakeStarted) {
      ContinueHandshake();
      if (guard.Gone || FSslState != sslEstablished) {
        if (!guard.Gone && FPendingError) ReportError();
        return;
      }
    }
    if (events & EPOLLOUT) {
      PumpWrite();
      if (guard.Gone) return;
    }
    if (FPendingError) {
      ReportError();
      return;
    }
    if (FReadable) PumpRead();
  } catch (const std::exception& e) {
    if (!guard.Gone) HandleBackGroundException(e);
  }
}

void TWSocket::RunDeferred() {
  CallGuard guard(this);
  try {
    if (FConnectResultPending) {
      FConnectResultPending = false;
      FinishConnect(FConnectResult);
      return;
    }
    if (FCloseDelayed) {
      FCloseDelayed = false;
      Close();
      return;
    }
    if (FHandshakePending) {
      FHandshakePending = false;
      if (FSslState == sslHandshakeStarted) {
        ContinueHandshake();
        if (guard.Gone) return;
      }
    }
    if (FHSocket == INVALID_SOCKET || FState != wsConnected) return;
    if (FPendingError) {
      ReportError();
      return;
    }
    if (FSslState == sslHandshakeStarted) return;
    if (FFlushPending) {
      FFlushPending = false;
      PumpWrite();
      if (guard.Gone) return;
    }
    if (FDataSentPending && !FPaused) {
      FDataSentPending = false;
      TriggerDataSent(0);
      if (guard.Gone) return;
    }
    if (!FPaused) PumpRead();
  } catch (const std::exception& e) {
    if (!guard.Gone) HandleBackGroundException(e);
  }
}

void TWSocket::ReportError() {
  int err = FPendingError;
  InternalClose(false, err);
}

// ================================================================================================
// Receiving

std::size_t TWSocket::RcvdCount() const { return FRcvTail - FRcvHead; }

long TWSocket::RawRecv(void* buffer, std::size_t len, int& err) {
  err = 0;
  if (len > INT_MAX) len = INT_MAX;
  if (FSsl) {
    ERR_clear_error();
    errno = 0;  // a value left from an earlier call must not pass for this one's
    int n = SSL_read(FSsl, buffer, static_cast<int>(len));
    if (n > 0) return n;
    int code = SSL_get_error(FSsl, n);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      err = WSAEWOULDBLOCK;
      return -1;
    }
    if (code == SSL_ERROR_ZERO_RETURN) return 0;
    // The end of the stream without close_notify is how most peers leave: an orderly end (the
    // application's framing tells a truncated message).
    if (code == SSL_ERROR_SYSCALL && errno == 0) return 0;
    if (code == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return 0;
    }
    err = code == SSL_ERROR_SYSCALL ? WinsockErrorFromErrno(errno) : WSAECONNABORTED;
    ERR_clear_error();
    if (err == WSAEWOULDBLOCK) err = WSAECONNABORTED;
    return -1;
  }
  ssize_t n = ::recv(FHSocket, buffer, len, 0);
  if (n >= 0) return static_cast<long>(n);
  err = WinsockErrorFromErrno(errno == EINTR ? EAGAIN : errno);
  return -1;
}

namespace {

// Receive buffers larger than this are freed when drained, never kept as a thread's spare.
constexpr std::size_t MaxSpareRcvBuf = 262144;
// A receive buffer larger than this that holds a quarter of it or less when a read pass ends
// gives its bytes to one of their size.
constexpr std::size_t MinCompactedRcvBuf = 16384;

}  // namespace

// One drained receive buffer per thread. A request is usually read, served and drained in one
// pass of the loop, so the next socket of the thread that reads borrows it: no read allocates
// and frees its buffer (a freed 64 KiB block at the top of a thread's heap is given back to the
// system and faulted in again on the next read), and an idle socket still holds none.
std::vector<char, TWSocket::UninitAllocator<char>>& TWSocket::SpareRcvBuf() {
  thread_local std::vector<char, UninitAllocator<char>> spare;
  return spare;
}

void TWSocket::TakeRcvBuf(std::size_t want) {
  if (FRcvBuf.capacity() != 0) return;
  auto& spare = SpareRcvBuf();
  if (spare.capacity() >= want) {
    FRcvBuf.swap(spare);
    FRcvBuf.resize(FRcvBuf.capacity());
  }
}

void TWSocket::GiveBackRcvBuf() {
  FRcvHead = FRcvTail = 0;
  auto& spare = SpareRcvBuf();
  // The larger one is kept: a thread's sockets read with different sizes (a request head's
  // line, an answer's 64 KiB), and the spare must serve the largest of them.
  if (FRcvBuf.capacity() > spare.capacity() && FRcvBuf.capacity() <= MaxSpareRcvBuf) {
    spare.swap(FRcvBuf);
  }
  decltype(FRcvBuf)().swap(FRcvBuf);
}

void TWSocket::NotePlainRead(std::size_t got, std::size_t asked) {
  if (FSsl) return;
  FReadBeforeEvent = !FEventSinceDrain;
  if (got < asked) {
    // A short read has drained the socket; a new arrival raises a new edge.
    FEventSinceDrain = false;
    if (!FPeerFinSeen) FReadable = false;
  }
}

// Reads once into the line buffer. Returns false when nothing more can come now.
bool TWSocket::FillRcvBuf(std::size_t want) {
  if (!FReadable) return false;
  if (FRcvHead == FRcvTail) FRcvHead = FRcvTail = 0;
  if (FRcvTail == 0) TakeRcvBuf(want);
  if (FRcvBuf.size() - FRcvTail < want) {
    if (FRcvHead > 0) {
      std::memmove(FRcvBuf.data(), FRcvBuf.data() + FRcvHead, FRcvTail - FRcvHead);
      FRcvTail -= FRcvHead;
      FRcvHead = 0;
    }
    if (FRcvBuf.size() - FRcvTail < want) FRcvBuf.resize(FRcvTail + want);
  }
  int err = 0;
  long n = RawRecv(FRcvBuf.data() + FRcvTail, want, err);
  if (n > 0) {
    FRcvTail += static_cast<std::size_t>(n);
    NotePlainRead(static_cast<std::size_t>(n), want);
    return true;
  }
  FReadable = false;
  if (n == 0) FPeerClosed = true;
  else if (err != WSAEWOULDBLOCK) FPendingError = err;
  return false;
}

bool TWSocket::FindLine(std::size_t& length) const {
  const char* begin = FRcvBuf.data() + FRcvHead;
  std::size_t available = FRcvTail - FRcvHead;
  if (LineEnd.empty() || available == 0) return false;
  const char* end = begin + available;
  const char* found;
  if (LineEnd.size() == 1) {
    found = static_cast<const char*>(std::memchr(begin, LineEnd[0], available));
  } else {
    const std::string& lineEnd = LineEnd.str();
    found = std::search(begin, end, lineEnd.begin(), lineEnd.end());
    if (found == end) found = nullptr;
  }
  if (!found) return false;
  length = static_cast<std::size_t>(found - begin) + LineEnd.size();
  return true;
}

void TWSocket::PumpRead() {
  CallGuard guard(this);
  while (!FPaused && FState == wsConnected && FHSocket != INVALID_SOCKET && FPendingError == 0) {
    if (FLineMode) {
      std::size_t length = 0;
      bool overflow = false;
      if (!FindLine(length)) {
        std::size_t buffered = RcvdCount();
        std::size_t limit = LineLimit > 0 ? LineLimit : 65536;
        if (buffered >= limit || (FPeerClosed && buffered > 0 && !FReadable)) {
          if (buffered >= limit) {
            bool clearData = false;
            TriggerLineLimitExceeded(buffered, clearData);
            if (guard.Gone) return;
            if (clearData) {
              FRcvHead = FRcvTail = 0;
              continue;
            }
            overflow = true;
          }
          length = buffered;  // the partial line (or the last one, without LineEnd, at close)
        } else {
          std::size_t room = limit - buffered;
          std::size_t want = std::min<std::size_t>(BufSize > 0 ? BufSize : 8192, room);
          if (!FillRcvBuf(want)) break;
          continue;
        }
      }
      FLineLen = length;
      FLineOverflow = overflow;
      std::size_t before = RcvdCount();
      TriggerDataAvailable(0);
      if (guard.Gone) return;
      FLineOverflow = false;
      bool consumed = RcvdCount() < before;
      if (FLineLen > 0 && FLineMode && !FPaused && RcvdCount() >= FLineLen) {
        // Nobody read the line: drop it rather than deliver it forever.
        FRcvHead += FLineLen;
        consumed = true;
      }
      FLineLen = 0;
      if (!consumed) break;
      continue;
    }
    if (!ReadAhead && RcvdCount() == 0) {
      // The handler reads from the kernel itself; it is called again while it takes data and
      // the socket may still hold more.
      if (!FReadable) break;
      const std::uint64_t readBefore = FDirectReads;
      TriggerDataAvailable(0);
      if (guard.Gone) return;
      if (FDirectReads == readBefore) break;  // the handler read nothing: keep it for Resume
      continue;
    }
    // Binary mode: every event has data waiting (read ahead into the buffer).
    if (RcvdCount() == 0 && !FillRcvBuf(BufSize > 0 ? static_cast<std::size_t>(BufSize) : 8192)) break;
    std::size_t before = RcvdCount();
    TriggerDataAvailable(0);
    if (guard.Gone) return;
    if (RcvdCount() >= before) break;  // the handler read nothing: keep it for Resume
  }
  if (guard.Gone) return;
  // Nothing waits in the buffer: its memory goes back, so an idle connection holds none. A
  // few bytes waiting (a head still arriving) keep a buffer of their size, not a read's.
  if (RcvdCount() == 0) {
    if (FRcvBuf.capacity() != 0) GiveBackRcvBuf();
  } else if (FRcvBuf.capacity() > MinCompactedRcvBuf && RcvdCount() * 4 <= FRcvBuf.capacity()) {
    decltype(FRcvBuf) kept(RcvdCount());
    std::memcpy(kept.data(), FRcvBuf.data() + FRcvHead, kept.size());
    GiveBackRcvBuf();
    FRcvBuf.swap(kept);
    FRcvTail = FRcvBuf.size();
  }
  if (FPendingError && FHSocket != INVALID_SOCKET) {
    ReportError();
    return;
  }
  if (FPeerClosed && !FPaused && FHSocket != INVALID_SOCKET && FState == wsConnected &&
      (RcvdCount() == 0 || !FReadable)) {
    InternalClose(false, 0);
  }
}

int TWSocket::Receive(void* buffer, int len) {
  if (len <= 0 || !buffer) return 0;
  std::size_t want = static_cast<std::size_t>(len);
  if (FLineMode && FLineLen > 0) {
    std::size_t n = std::min(want, FLineLen);
    std::memcpy(buffer, FRcvBuf.data() + FRcvHead, n);
    FRcvHead += n;
    FLineLen -= n;
    return static_cast<int>(n);
  }
  if (RcvdCount() > 0) {
    if (FLineMode) {
      // Outside a line event, line mode hands out nothing partial.
      FLastError = WSAEWOULDBLOCK;
      return -1;
    }
    std::size_t n = std::min(want, RcvdCount());
    std::memcpy(buffer, FRcvBuf.data() + FRcvHead, n);
    FRcvHead += n;
    return static_cast<int>(n);
  }
  if (FHSocket == INVALID_SOCKET || FState != wsConnected) {
    FLastError = WSAENOTCONN;
    return FPeerClosed ? 0 : -1;
  }
  if (FLineMode || FSslState == sslHandshakeStarted) {
    FLastError = WSAEWOULDBLOCK;
    return -1;
  }
  if (FPeerClosed) return 0;
  if (!FReadable && !FSsl) {
    // Drained by a short read: a new arrival raises a new edge, so asking the kernel now could
    // only answer EAGAIN.
    FLastError = WSAEWOULDBLOCK;
    return -1;
  }
  int err = 0;
  long n = RawRecv(buffer, want, err);
  if (n > 0) {
    ++FDirectReads;
    NotePlainRead(static_cast<std::size_t>(n), want);
    return static_cast<int>(n);
  }
  ++FDirectReads;  // the end of the stream or an error is news for the pump too
  FReadable = false;
  if (n == 0) {
    FPeerClosed = true;
    ScheduleDeferred();
    return 0;
  }
  FLastError = err;
  if (err != WSAEWOULDBLOCK) {
    FPendingError = err;
    ScheduleDeferred();
  }
  return -1;
}

bool TWSocket::TlsPeerEndNext() {
  ERR_clear_error();
  errno = 0;
  char byte;
  const int n = SSL_peek(FSsl, &byte, 1);
  if (n > 0) return false;  // data, kept for the next read
  const int code = SSL_get_error(FSsl, n);
  ERR_clear_error();
  if (code == SSL_ERROR_WANT_WRITE) return false;
  if (code == SSL_ERROR_WANT_READ) {
    // The kernel is drained (as after a read that found nothing): the rest raises a new edge.
    FReadable = false;
    return false;
  }
  return true;
}

void TWSocket::LookForPeerEnd() {
  if (FHSocket == INVALID_SOCKET || PeerEndSeen() || FPendingError != 0 || RcvdCount() > 0) return;
  if (FSsl != nullptr) {
    if (FSslState == sslEstablished && TlsPeerEndNext()) FPeerFinSeen = true;
    return;
  }
  if (!FReadBeforeEvent) return;
  FReadBeforeEvent = false;  // looked at once: a FIN that comes later is reported
  char byte;
  if (::recv(FHSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) FPeerFinSeen = true;
}

bool TWSocket::PeerEndedWithNothingUnread() {
  if (RcvdCount() > 0 || (FSsl != nullptr && SSL_has_pending(FSsl) == 1)) return false;
  if (FPendingError != 0) return true;
  if (!PeerEndSeen() || FHSocket == INVALID_SOCKET) return FPeerClosed;
  // Over TLS the kernel holds records, not data: the closing alert is no data left unread.
  if (FSsl != nullptr) return TlsPeerEndNext();
  char byte;
  const ssize_t n = ::recv(FHSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::string TWSocket::ReceiveStr() {
  if (FLineMode) {
    if (FLineLen == 0) return std::string();
    std::string line(FRcvBuf.data() + FRcvHead, FLineLen);
    FRcvHead += FLineLen;
    FLineLen = 0;
    return line;
  }
  std::string data;
  if (RcvdCount() > 0) {
    data.assign(FRcvBuf.data() + FRcvHead, RcvdCount());
    FRcvHead = FRcvTail = 0;
    return data;
  }
  char chunk[8192];
  int n = Receive(chunk, sizeof chunk);
  if (n > 0) data.assign(chunk, static_cast<std::size_t>(n));
  return data;
}

void TWSocket::SetLineMode(bool on) {
  if (FLineMode == on) return;
  FLineMode = on;
  FLineLen = 0;
  // Data already buffered is delivered in the new mode after the current handler.
  if (RcvdCount() > 0) ScheduleDeferred();
}

void TWSocket::Pause() { FPaused = true; }

void TWSocket::Resume() {
  if (!FPaused) return;
  FPaused = false;
  ScheduleDeferred();
}

// ================================================================================================
// Sending

long TWSocket::RawSend(const void* data, std::size_t len, int& err) {
  err = 0;
  if (len > INT_MAX) len = INT_MAX;
  if (FSsl) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(FSsl, data, static_cast<int>(len));
    if (n > 0) return n;
    int code = SSL_get_error(FSsl, n);
    if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
      err = WSAEWOULDBLOCK;
      return -1;
    }
    err = code == SSL_ERROR_SYSCALL && errno ? WinsockErrorFromErrno(errno) : WSAECONNABORTED;
    if (err == WSAEWOULDBLOCK) err = WSAECONNABORTED;
    ERR_clear_error();
    return -1;
  }
  BeforePlainWrite();
  ssize_t n = ::send(FHSocket, data, len, MSG_NOSIGNAL | (FFileWaiting || FMoreToSend ? MSG_MORE : 0));
  if (n >= 0) return static_cast<long>(n);
  err = WinsockErrorFromErrno(errno == EINTR ? EAGAIN : errno);
  return -1;
}

long TWSocket::RawSendAfterQueue(const void* data, std::size_t len, int& err) {
  err = 0;
  BeforePlainWrite();
  iovec parts[2] = {{FSndBuf.data() + FSndHead, FSndBuf.size() - FSndHead},
                    {const_cast<void*>(data), len}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t n = ::sendmsg(FHSocket, &message, MSG_NOSIGNAL | (FFileWaiting || FMoreToSend ? MSG_MORE : 0));
  if (n >= 0) return static_cast<long>(n);
  err = WinsockErrorFromErrno(errno == EINTR ? EAGAIN : errno);
  return -1;
}

void TWSocket::BeforePlainWrite() {
  if (!FNoDelayAtSecondWrite) return;
  if (FWroteOnce) {
    SetNoDelay(FHSocket, true);
    FNoDelayAtSecondWrite = false;
  }
  FWroteOnce = true;
}

bool TWSocket::CanWriteNow() const {
  return FHSocket != INVALID_SOCKET && FState == wsConnected && !FShutdownDone &&
         (FSslState == sslNone ? !SslEnable : FSslState == sslEstablished);
}

bool TWSocket::FlushSendQueue() {
  while (FSndHead < FSndBuf.size()) {
    if (!CanWriteNow()) return false;
    if (!FWritable) return false;
    int err = 0;
    long n = RawSend(FSndBuf.data() + FSndHead, FSndBuf.size() - FSndHead, err);
    if (n > 0) {
      FSndHead += static_cast<std::size_t>(n);
      continue;
    }
    SendStalled(err);
    return false;
  }
  FSndBuf.clear();
  FSndHead = 0;
  return true;
}

void TWSocket::SendStalled(int err) {
  if (err == WSAEWOULDBLOCK) {
    FWritable = false;
  } else {
    if (FPendingError == 0) FPendingError = err;
    ScheduleDeferred();
  }
}

void TWSocket::AppendToSendQueue(const void* data, std::size_t len) {
  if (FSndHead >= kSendCompactBytes && FSndHead * 2 >= FSndBuf.size()) {
    FSndBuf.erase(FSndBuf.begin(), FSndBuf.begin() + static_cast<std::ptrdiff_t>(FSndHead));
    FSndHead = 0;
  }
  const char* bytes = static_cast<const char*>(data);
  FSndBuf.insert(FSndBuf.end(), bytes, bytes + len);
}

void TWSocket::PumpWrite() {
  if (FSndHead >= FSndBuf.size()) {
    if (FFileWaiting) {
      FFileWaiting = false;
      AfterDrain();
    }
    return;
  }
  if (FlushSendQueue()) {
    FFileWaiting = false;
    AfterDrain();
  }
}

static void IgnoreSigPipeOnce();

long TWSocket::SendFile(int fd, std::int64_t offset, std::size_t count) {
  IgnoreSigPipeOnce();
  if (FSsl || SslEnable || !CanWriteNow() || FShutdownPending) {
    FLastError = WSAENOTCONN;
    return -1;
  }
  // Cleared by the data-sent path of whichever write ends the wait. Meanwhile the queued bytes
  // (an answer's head) go with MSG_MORE: they leave in one segment with the file's first bytes.
  FFileWaiting = true;
  if (FSndHead < FSndBuf.size() && !FlushSendQueue()) return 0;  // queued bytes first
  if (!FWritable) return 0;
  off_t position = static_cast<off_t>(offset);
  std::size_t written = 0;
  if (count > 0) BeforePlainWrite();
  while (written < count) {
    const ssize_t n = ::sendfile(FHSocket, fd, &position, count - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      SendStalled(WSAEWOULDBLOCK);
      return static_cast<long>(written);
    }
    FFileWaiting = false;
    if (n < 0) {
      SendStalled(WinsockErrorFromErrno(errno));
    } else {
      FLastError = WSAECONNABORTED;  // the file is shorter than promised
    }
    return -1;
  }
  FFileWaiting = false;
  AfterDrain();
  return static_cast<long>(written);
}

long TWSocket::WriteQueueThen(const char* data, std::size_t len, int& err) {
  const std::size_t queued = FSndBuf.size() - FSndHead;
  const long n = queued > 0 ? RawSendAfterQueue(data, len, err) : RawSend(data, len, err);
  if (n <= 0) return -1;
  if (static_cast<std::size_t>(n) < queued) {
    FSndHead += static_cast<std::size_t>(n);
    return 0;
  }
  FSndBuf.clear();
  FSndHead = 0;
  return n - static_cast<long>(queued);
}

long TWSocket::SendInPlace(const void* data, std::size_t count) {
  IgnoreSigPipeOnce();
  if (FSsl || SslEnable || !CanWriteNow() || FShutdownPending) {
    FLastError = WSAENOTCONN;
    return -1;
  }
  const char* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (FWritable && (written < count || FSndHead < FSndBuf.size())) {
    int err = 0;
    const long n = WriteQueueThen(bytes + written, count - written, err);
    if (n < 0) {
      SendStalled(err);
      if (err != WSAEWOULDBLOCK) return -1;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (written < count || FSndHead < FSndBuf.size()) {
    // The writable event reports data sent (as after SendFile); the caller then sends the rest.
    FFileWaiting = true;
  } else {
    AfterDrain();
  }
  return static_cast<long>(written);
}

void TWSocket::AfterDrain() {
  if (FShutdownPending) {
    FShutdownPending = false;
    DoShutdownSend();
    if (FCloseAfterShutdown) FCloseDelayed = true;
  }
  FDataSentPending = true;
  ScheduleDeferred();
}

void TWSocket::DoShutdownSend() {
  if (FHSocket == INVALID_SOCKET || FShutdownDone) return;
  if (FSsl && FSslState == sslEstablished) {
    ERR_clear_error();
    SSL_shutdown(FSsl);  // close_notify; the peer's answer is not awaited
    ERR_clear_error();
  }
  ::shutdown(FHSocket, SHUT_WR);
  FShutdownDone = true;
}

int TWSocket::Send(const void* data, int len) {
  if (FHSocket == INVALID_SOCKET || (FState != wsConnected && FState != wsConnecting) ||
      FShutdownDone || FShutdownPending) {
    FLastError = WSAENOTCONN;
    return -1;
  }
  if (len < 0 || (len > 0 && !data)) {
    FLastError = WSAEINVAL;
    return -1;
  }
  std::size_t size = static_cast<std::size_t>(len);
  std::size_t written = 0;
  if (CoalesceSends && !FSsl && !SslEnable && FState == wsConnected && Loop() &&
      BufferedByteCount() + size <= kCoalescedSendBytes) {
    AppendToSendQueue(data, size);
    FFlushPending = true;
    ScheduleDeferred();
    return len;
  }
  // Queued bytes (an answer's head put there by SendSoon) leave in one write with these, which
  // are not copied into the queue: a large body piece after a head costs no queue memory (a
  // 64 KiB queue allocated and freed per answer had every worker fault its pages in again and
  // the kernel trim them, which stalls all the process's cores).
  while (FSndHead < FSndBuf.size() && size > 0 && !FSsl && FWritable && CanWriteNow()) {
    int err = 0;
    const long n = WriteQueueThen(static_cast<const char*>(data), size, err);
    if (n < 0) {
      SendStalled(err);
      if (err != WSAEWOULDBLOCK) return len;  // the close reports the failure
      break;
    }
    written = static_cast<std::size_t>(n);
  }
  if (FSndHead >= FSndBuf.size() && written < size && FWritable && CanWriteNow()) {
    // Nothing queued: straight to the kernel, queue only the rest.
    while (written < size) {
      int err = 0;
      long n = RawSend(static_cast<const char*>(data) + written, size - written, err);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      SendStalled(err);
      if (err != WSAEWOULDBLOCK) return len;  // the close reports the failure
      break;
    }
  }
  if (written < size) AppendToSendQueue(static_cast<const char*>(data) + written, size - written);
  if (FSndHead < FSndBuf.size()) {
    if (FlushSendQueue()) AfterDrain();
  } else if (CanWriteNow()) {
    AfterDrain();
  }
  return len;
}

int TWSocket::PutDataInSendBuffer(const void* data, int len) {
  if (FHSocket == INVALID_SOCKET || (FState != wsConnected && FState != wsConnecting)) {
    FLastError = WSAENOTCONN;
    return -1;
  }
  if (len <= 0) return 0;
  AppendToSendQueue(data, static_cast<std::size_t>(len));
  return len;
}

int TWSocket::SendSoon(const void* data, int len) {
  const int n = PutDataInSendBuffer(data, len);
  if (n > 0) {
    FFlushPending = true;
    ScheduleDeferred();
  }
  return n;
}

std::size_t TWSocket::BufferedByteCount() const { return FSndBuf.size() - FSndHead; }

void TWSocket::ReleaseIdleBuffers() {
  if (FRcvHead == FRcvTail && FLineLen == 0) GiveBackRcvBuf();
  if (FSndHead >= FSndBuf.size()) {
    std::vector<char>().swap(FSndBuf);
    FSndHead = 0;
  }
}

void TWSocket::DeleteBufferedData() {
  FSndBuf.clear();
  FSndHead = 0;
}

// ================================================================================================
// Closing

void TWSocket::InternalClose(bool flush, int errCode) {
  CallGuard guard(this);
  FCloseDelayed = false;
  if (FHSocket == INVALID_SOCKET) {
    FDataSentPending = false;
    if (FState != wsClosed) ChangeState(wsClosed);
    return;
  }
  if (flush && FSndHead < FSndBuf.size()) FlushSendQueue();
  if (FSsl && FSslState == sslEstablished && !FShutdownDone) {
    ERR_clear_error();
    SSL_shutdown(FSsl);
    ERR_clear_error();
  }
  if (FRegistered && Loop() && FRegLoop == Loop()) Loop()->RemoveFd(FHSocket, true);
  FRegistered = false;
  ::close(FHSocket);
  FHSocket = INVALID_SOCKET;
  FreeSsl();
  FDataSentPending = false;
  FConnectResultPending = false;
  FHandshakePending = false;
  FLineLen = 0;
  FRcvHead = FRcvTail = 0;
  if (errCode) FLastError = errCode;
  ChangeState(wsClosed);
  if (guard.Gone) return;
  if (!FSessionClosedFired) {
    FSessionClosedFired = true;
    TriggerSessionClosed(static_cast<std::uint16_t>(errCode));
  }
}

void TWSocket::Close() {
  CancelDnsLookup();
  FConnectAfterDns = false;
  if (FHSocket == INVALID_SOCKET && FState == wsDnsLookup) {
    ChangeState(wsClosed);
    return;
  }
  InternalClose(true, 0);
}

void TWSocket::CloseDelayed() {
  FCloseDelayed = true;
  ScheduleDeferred();
}

void TWSocket::Abort() {
  CancelDnsLookup();
  FConnectAfterDns = false;
  DeleteBufferedData();
  FShutdownPending = false;
  if (FHSocket == INVALID_SOCKET) {
    if (FState != wsClosed) ChangeState(wsClosed);
    return;
  }
  InternalClose(false, 0);
}

void TWSocket::AbortWithReset() {
  if (FHSocket != INVALID_SOCKET) {
    linger value{};
    value.l_onoff = 1;
    value.l_linger = 0;
    setsockopt(FHSocket, SOL_SOCKET, SO_LINGER, &value, sizeof value);
  }
  Abort();
}

void TWSocket::Shutdown(int how) {
  if (FHSocket == INVALID_SOCKET) return;
  if (how == 1) {
    if (FSndHead < FSndBuf.size()) FShutdownPending = true;  // after the last queued byte
    else DoShutdownSend();
    return;
  }
  ::shutdown(FHSocket, how == 0 ? SHUT_RD : SHUT_RDWR);
  if (how != 0) FShutdownDone = true;
}

void TWSocket::ShutdownAndClose() {
  if (FHSocket == INVALID_SOCKET) return;
  FCloseAfterShutdown = true;
  Shutdown(1);
  if (FShutdownDone) CloseDelayed();
}

// ================================================================================================
// Addresses and options

std::string TWSocket::GetPeerAddr() { return AddressPart(FHSocket, true, true); }
std::string TWSocket::GetPeerPort() { return AddressPart(FHSocket, true, false); }
void TWSocket::GetPeerHostPort(std::string& host, std::string& port) {
  AddressParts(FHSocket, true, host, port);
}
std::string TWSocket::GetXAddr() { return AddressPart(FHSocket, false, true); }
std::string TWSocket::GetXPort() { return AddressPart(FHSocket, false, false); }

namespace {

void SetBufferSize(TSocket handle, int option, int bytes, int& known) {
  if (handle == INVALID_SOCKET || (bytes == known && known != 0)) return;
  known = setsockopt(handle, SOL_SOCKET, option, &bytes, sizeof bytes) == 0 ? bytes : 0;
}

}  // namespace

void TWSocket::SetSocketSndBufSize(int bytes) {
  SetBufferSize(FHSocket, SO_SNDBUF, bytes, FSocketSndBufSize);
}

void TWSocket::SetSocketRcvBufSize(int bytes) {
  SetBufferSize(FHSocket, SO_RCVBUF, bytes, FSocketRcvBufSize);
}

void TWSocket::SetTcpNoDelay(bool on) {
  FNoDelayAtSecondWrite = false;
  if (FHSocket != INVALID_SOCKET) SetNoDelay(FHSocket, on);
}

// ================================================================================================
// DNS

void TWSocket::StartDns(bool reverse, const std::string& query) {
  CancelDnsLookup();
  AllocateHWnd();
  if (FDnsMsg == 0) FDnsMsg = AllocateMsgHandler();
  if (!FDns) FDns = std::make_unique<DnsState>();
  auto request = std::make_shared<DnsRequest>();
  request->Reverse = reverse;
  request->Query = query;
  request->Target = Handle();
  request->Msg = FDnsMsg;
  FDns->Request = request;
  QueueDnsRequest(std::move(request));
}

void TWSocket::DnsLookup(const std::string& hostName) {
  FConnectAfterDns = false;
  StartDns(false, hostName);
}

void TWSocket::ReverseDnsLookup(const std::string& address) {
  FConnectAfterDns = false;
  StartDns(true, address);
}

void TWSocket::CancelDnsLookup() {
  if (FDns && FDns->Request) {
    FDns->Request->Cancelled.store(true);
    FDns->Request.reset();
  }
}

const std::string& TWSocket::DnsResult() const {
  static const std::string none;
  return FDns ? FDns->Result : none;
}

const std::vector<std::string>& TWSocket::DnsResultList() const {
  static const std::vector<std::string> none;
  return FDns ? FDns->ResultList : none;
}

void TWSocket::WndProc(Message& msg) {
  if (FDnsMsg != 0 && msg.message == FDnsMsg) {
    auto holder = msg.TakeWParam<std::shared_ptr<DnsRequest>>();
    // Cancelled: no request of this socket is running, or another one is.
    if (!holder || !*holder || !FDns || holder->get() != FDns->Request.get()) return;
    std::shared_ptr<DnsRequest> request = std::move(*holder);
    FDns->Request.reset();
    FDns->ResultList = request->Results;
    FDns->Result = FDns->ResultList.empty() ? std::string() : FDns->ResultList.front();
    CallGuard guard(this);
    try {
      if (FConnectAfterDns) {
        FConnectAfterDns = false;
        if (request->Error != 0) {
          FinishConnect(request->Error);
        } else {
          StartConnectTo(FDns->Result);
        }
        return;
      }
      TriggerDnsLookupDone(static_cast<std::uint16_t>(request->Error));
    } catch (const std::exception& e) {
      if (!guard.Gone) HandleBackGroundException(e);
    }
    return;
  }
  MessageWindow::WndProc(msg);
}

// ================================================================================================
// TLS

// OpenSSL writes to the socket with write() and sendfile() has no MSG_NOSIGNAL: both raise
// SIGPIPE when the peer has gone; the engine reports that as an error code instead, so the
// signal is ignored (unless the program has installed a handler of its own).
static void IgnoreSigPipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

void TWSocket::CreateSsl(TSslMode mode) {
  IgnoreSigPipeOnce();
  if (!SslEnable) throw ESocketException("TLS is not enabled on this socket", WSAEINVAL);
  if (!SslContext || !SslContext->IsInitialized())
    throw ESocketException("no initialised TLS context", WSAEINVAL);
  if (FHSocket == INVALID_SOCKET || FState != wsConnected)
    throw ESocketException("socket is not connected", WSAENOTCONN);
  if (FSsl) throw ESocketException("TLS handshake already started", WSAEALREADY);
  ERR_clear_error();
  SSL* ssl = SSL_new(SslContext->Handle());
  if (!ssl) throw ESocketException("cannot create TLS session: " + OpenSslErrorText(), WSAENOBUFS);
  if (FNoDelayAtSecondWrite) {  // the handshake's writes do not pass BeforePlainWrite
    SetNoDelay(FHSocket, true);
    FNoDelayAtSecondWrite = false;
  }
  SSL_set_fd(ssl, FHSocket);
  SSL_set_ex_data(ssl, WSocketSslExIndex(), this);
  FSsl = ssl;
  if (mode == sslModeClient) {
    SSL_set_connect_state(ssl);
    if (!SslServerName.empty()) {
      SSL_set_tlsext_host_name(ssl, SslServerName.c_str());
      if (SslContext->SslVerifyPeer) SSL_set1_host(ssl, SslServerName.c_str());
    }
  } else {
    SSL_set_accept_state(ssl);
  }
  if (OnSslSetSessionIDContext) {
    std::string context;
    OnSslSetSessionIDContext(this, context);
    if (!context.empty()) {
      std::size_t length = std::min<std::size_t>(context.size(), SSL_MAX_SID_CTX_LENGTH);
      SSL_set_session_id_context(ssl, reinterpret_cast<const unsigned char*>(context.data()),
                                 static_cast<unsigned int>(length));
    }
  }
  FSslState = sslHandshakeStarted;
}

void TWSocket::FreeSsl() {
  if (FSsl) {
    SSL_set_ex_data(FSsl, WSocketSslExIndex(), nullptr);
    SSL_free(FSsl);
    FSsl = nullptr;
  }
}

void TWSocket::AcceptSslHandshake() {
  SslMode = sslModeServer;
  CreateSsl(sslModeServer);
  FHandshakePending = true;
  ScheduleDeferred();
}

void TWSocket::StartSslHandshake() {
  SslMode = sslModeClient;
  CreateSsl(sslModeClient);
  FHandshakePending = true;
  ScheduleDeferred();
}

bool TWSocket::PeerIsAcceptable() {
  if (SslAcceptableHosts.empty()) return true;
  X509* cert = SSL_get0_peer_certificate(FSsl);
  if (!cert) return SslMode == sslModeServer;
  for (const auto& host : SslAcceptableHosts) {
    if (!host.empty() && X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1) return true;
  }
  return false;
}

void TWSocket::ContinueHandshake() {
  if (!FSsl || FSslState != sslHandshakeStarted) return;
  CallGuard guard(this);
  ERR_clear_error();
  errno = 0;
  int rc = SSL_do_handshake(FSsl);
  if (rc == 1) {
    bool acceptable = PeerIsAcceptable();
    FSslState = acceptable ? sslEstablished : sslHandshakeFailed;
    bool disconnect = !acceptable;
    TriggerSslHandshakeDone(acceptable ? 0 : WSAECONNABORTED, SSL_get0_peer_certificate(FSsl), disconnect);
    if (guard.Gone) return;
    if (disconnect || !acceptable) {
      InternalClose(false, acceptable ? 0 : WSAECONNABORTED);
      return;
    }
    FWritable = true;
    FReadable = true;  // the handshake may have brought application data along
    PumpWrite();
    if (guard.Gone) return;
    if (FDataSentPending || RcvdCount() > 0 || FReadable) ScheduleDeferred();
    return;
  }
  int code = SSL_get_error(FSsl, rc);
  // The socket's next readiness continues the handshake (writability is always watched).
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return;
  int err = FPendingError ? FPendingError : WSAECONNABORTED;
  if (code == SSL_ERROR_SYSCALL && errno != 0 && errno != EAGAIN) err = WinsockErrorFromErrno(errno);
  ERR_clear_error();
  FSslState = sslHandshakeFailed;
  bool disconnect = true;
  TriggerSslHandshakeDone(static_cast<std::uint16_t>(err), nullptr, disconnect);
  if (guard.Gone) return;
  FPendingError = 0;
  InternalClose(false, err);
}

int WSocketVerifyCallback(int preverifyOk, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TWSocket* socket = ssl ? WSocketOfSsl(ssl) : nullptr;
  if (!socket || !socket->OnSslVerifyPeer) return preverifyOk;
  bool ok = preverifyOk == 1;
  socket->OnSslVerifyPeer(socket, ok, X509_STORE_CTX_get_current_cert(store));
  return ok ? 1 : 0;
}

namespace {

// The host name of a client hello's server-name extension, empty when it has none.
std::string HelloServerName(SSL* ssl) {
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) != 1 || length < 2)
    return {};
  std::size_t left = (std::size_t{data[0]} << 8) | data[1];
  if (left != length - 2) return {};
  data += 2;
  while (left >= 3) {
    const std::size_t nameLength = (std::size_t{data[1]} << 8) | data[2];
    if (nameLength + 3 > left) return {};
    if (data[0] == TLSEXT_NAMETYPE_host_name)
      return std::string(reinterpret_cast<const char*>(data + 3), nameLength);
    data += 3 + nameLength;
    left -= 3 + nameLength;
  }
  return {};
}

}  // namespace

// Runs before a session is looked up: the name asked for is known to the session lookup.
int WSocketClientHelloCallback(SSL* ssl, int*, void*) {
  if (TWSocket* socket = WSocketOfSsl(ssl)) socket->SslServerName = HelloServerName(ssl);
  return SSL_CLIENT_HELLO_SUCCESS;
}

int WSocketServerNameCallback(SSL* ssl, int*, void*) {
  TWSocket* socket = WSocketOfSsl(ssl);
  if (!socket) return SSL_TLSEXT_ERR_OK;
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  socket->SslServerName = name ? name : "";
  if (!socket->OnSslServerName) return SSL_TLSEXT_ERR_OK;
  TSslContext* context = socket->SslContext;
  int errCode = 0;
  try {
    socket->OnSslServerName(socket, context, errCode);
  } catch (const std::exception&) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  if (errCode != 0) return SSL_TLSEXT_ERR_ALERT_FATAL;
  if (context && context != socket->SslContext && context->IsInitialized()) {
    SSL_set_SSL_CTX(ssl, context->Handle());
    // Verification settings live on the SSL object once it exists: take the new context's.
    SSL_set_verify(ssl, SSL_CTX_get_verify_mode(context->Handle()), &WSocketVerifyCallback);
    SSL_set_verify_depth(ssl, SSL_CTX_get_verify_depth(context->Handle()));
    socket->SslContext = context;
  }
  return SSL_TLSEXT_ERR_OK;
}

int WSocketNewSessionCallback(SSL* ssl, SSL_SESSION* session) {
  TWSocket* socket = WSocketOfSsl(ssl);
  if (!socket || !socket->OnSslSvrNewSession) return 0;
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &length);
  bool addToInternalCache = false;
  try {
    socket->OnSslSvrNewSession(socket, session, id, static_cast<int>(length), addToInternalCache);
  } catch (const std::exception&) {
  }
  return 0;  // the handler keeps its own reference when it wants one
}

SSL_SESSION* WSocketGetSessionCallback(SSL* ssl, const unsigned char* id, int len, int* copy) {
  *copy = 0;
  TWSocket* socket = WSocketOfSsl(ssl);
  if (!socket || !socket->OnSslSvrGetSession) return nullptr;
  SSL_SESSION* session = nullptr;
  bool incRefCount = true;
  try {
    socket->OnSslSvrGetSession(socket, session, id, len, incRefCount);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!session) return nullptr;
  // A session resumes only under the server name it was made for: under another name a full
  // handshake picks that name's certificate and settings.
  const char* madeFor = SSL_SESSION_get0_hostname(session);
  if (!SameText(madeFor ? madeFor : "", socket->SslServerName.str())) {
    if (!incRefCount) SSL_SESSION_free(session);
    return nullptr;
  }
  *copy = incRefCount ? 1 : 0;
  return session;
}

// ================================================================================================
// Virtual event slots

void TWSocket::TriggerDataAvailable(std::uint16_t errCode) {
  if (OnDataAvailable) OnDataAvailable(this, errCode);
}
void TWSocket::TriggerDataSent(std::uint16_t errCode) {
  if (OnDataSent) OnDataSent(this, errCode);
}
void TWSocket::TriggerSessionClosed(std::uint16_t errCode) {
  if (OnSessionClosed) OnSessionClosed(this, errCode);
}
void TWSocket::TriggerSessionConnected(std::uint16_t errCode) {
  if (OnSessionConnected) OnSessionConnected(this, errCode);
}
void TWSocket::TriggerSessionAvailable(std::uint16_t errCode) {
  if (OnSessionAvailable) OnSessionAvailable(this, errCode);
}
void TWSocket::TriggerChangeState(TSocketState oldState, TSocketState newState) {
  if (OnChangeState) OnChangeState(this, oldState, newState);
}
void TWSocket::TriggerDnsLookupDone(std::uint16_t errCode) {
  if (OnDnsLookupDone) OnDnsLookupDone(this, errCode);
}
void TWSocket::TriggerSslHandshakeDone(std::uint16_t errCode, X509* peerCert, bool& disconnect) {
  if (OnSslHandshakeDone) OnSslHandshakeDone(this, errCode, peerCert, disconnect);
}
void TWSocket::TriggerLineLimitExceeded(std::size_t rcvdLength, bool& clearData) {
  if (OnLineLimitExceeded) OnLineLimitExceeded(this, rcvdLength, clearData);
}

void TWSocket::HandleBackGroundException(const std::exception& e) {
  bool canClose = true;
  if (OnBgException) {
    try {
      OnBgException(this, e, canClose);
    } catch (const std::exception&) {
      canClose = true;
    }
  }
  if (canClose) {
    try {
      Abort();
    } catch (const std::exception&) {
      // A close handler that throws as well must not take the loop down.
    }
  }
}

}  // namespace zv::platform
