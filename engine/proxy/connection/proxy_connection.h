// ProxyConnection: what a client connection of either proxy (ReverseProxyClientClass,
// ContentProxyClientClass) does the same way: its life in the listener's pool, the per-connection
// messages, the pooled outgoing client (attach, reuse or abort, hand-back), request bodies relayed
// with flow control, the answer's body modes and framing, the end of a request with keep-alive
// and pipelining, and the close after a refusal.
//
// The connection class derives from ProxyConnection<Itself, ItsClient, ItsWorker> (no virtual
// call is added: the steps below reach the connection's own state and steps statically) and
// offers:
//   fields   FRequest (a ProxyRequestBody), FAnswer (a ProxyAnswerFraming), each inline or a
//            LentState of one (lent_state.h; then also ReturnLentState(), run when the
//            connection goes idle), FLimits (a ProxyLimits), FSentHandler (an enum with None)
//   steps    Client*& Outgoing(); OutgoingExchangeState& Exchange() (and its const form);
//            void StartOutgoingRequest();   the outgoing client is free again: send the request
//            void FinishRequest();          the answer is complete
//            bool RequestIdle() const;      no request is being served
//            void ReleaseConnection(); void ReleaseToPool();
//            void HandBackConnection(Client* client);  to the listener, with its client
//            void OutgoingReadyForBody();   WM_BODY_READY: the request header has gone out
//            void FinishOutgoingExchange(); the answer has fully left for the client
//            void CountBodyBytes(int64_t bytes, bool upload);  throttling and traffic totals
//            int64_t BodyShare();           body bytes the throttles still allow this second
//            the outgoing client's events: BuildOutgoingRequestHeader(method, lines),
//            OutgoingHeaderEnd(), OutgoingDocData(data, length), OutgoingDocEnd(),
//            OutgoingRequestDone(error)
//
// Threads: every step runs on the connection's worker thread (see the connection classes).
#pragma once

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/core/header_constants.h"
#include "engine/mtserver/http_server.h"
#include "engine/proxy/connection/header_rewriting.h"
#include "engine/proxy/connection/lent_state.h"
#include "engine/proxy/connection/request_head.h"
#include "platform/loop/setting_text.h"
#include "platform/net/http_cli.h"
#include "platform/vcl/ascii_names.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

// How the body of the outgoing exchange's answer reaches the client.
enum class RelayMode {
  None,          // no body (HEAD, 1xx/204/304, or a built-in answer)
  Plain,         // as it comes (Content-Length, or until the server closes)
  Chunked,       // re-framed in chunks for an HTTP/1.1 client
  CloseDelimited,// de-chunked for an HTTP/1.0 client; the connection closes at its end
  Buffered,      // collected (at most MaxBufferedBody) to be processed whole, then sent
};

// A body that would need buffering beyond this is relayed unmodified as a stream.
inline constexpr int64_t MaxBufferedBody = 2097152;

// Which side the connection waits for; each proxy maps it to "Server Transfer Timeout" or
// "Transfer Timeout".
enum WaitSide : int {
  WaitBackendAfterClientDrain = 0,
  WaitAfterClientSend = 1,
  WaitBackendResumed = 2,
  WaitAfterBackendSend = 3,
};

// The request body of the request being served.
struct ProxyRequestBody {
  int64_t BodyExpected = 0;          // request body length (Content-Length)
  int64_t BodyReceived = 0;
  int64_t BodySent = 0;              // body bytes relayed to the server
  bool BodyRelaying = false;         // the body goes to the server as it comes
  bool BodyMayFlow = false;          // the server has the request header: relay the body
  bool BodyDropping = false;         // the body is read and dropped before the answer
  bool ClientCloses = false;         // the request asked for the connection to close
  bool PerIPCounted = false;         // counted against a per-address connection limit
  uint64_t HeaderBytes = 0;          // header bytes received so far
};

// The exchange with the outgoing client.
struct OutgoingExchangeState {
  int SendError = 0;                 // -1 incomplete, else a socket error
  bool AbortInProgress = false;
  int AfterAbort = 0;                // 0 start again, 1 finish, 2 release
  bool ReleaseRequested = false;
  bool BodyReadyPosted = false;
  bool AnswerStarted = false;        // the server's header reached the client
};

// How the answer going to the client is framed.
struct ProxyAnswerFraming {
  RelayMode Mode = RelayMode::None;
  std::string Header;                // header block being built (lines ending CR LF)
  int64_t ContentLength = -1;        // of the body sent to the client; -1 unknown
  int64_t BytesSent = 0;             // body bytes sent to the client
  int64_t HeaderBytes = 0;
  bool HeaderSent = false;
  bool CloseAfter = false;           // the connection closes when the answer is sent
  bool BuiltIn = false;              // a built-in answer is being sent
};

// Throttling counters and the time-out clocks.
struct ProxyLimits {
  int64_t UploadBytes = 0, DownloadBytes = 0;
  uint64_t LastActivityTick = 0;
  uint64_t RequestStartTick = 0;
  bool AwaitingRequest = true;       // the request-total-time check is on
  int Wait = WaitAfterClientSend;
};

// Appends a number's decimal digits to `text` (no temporary text).
inline void AppendDecimal(std::string& text, int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, end);
}

// Appends "Content-Length: n" and its line end.
inline void AppendContentLengthLine(std::string& block, int64_t length) {
  char line[48] = "Content-Length: ";  // one append of the whole line
  char* end = std::to_chars(line + 16, line + sizeof line - 2, length).ptr;
  *end++ = '\r';
  *end++ = '\n';
  block.append(line, static_cast<size_t>(end - line));
}

// The lines of a server's answer header (status line first) that decide how it is relayed.
struct OutgoingHeaderFacts {
  std::string Connection;        // the "Connection" lists joined (hop-by-hop names)
  bool Chunked = false;          // "Transfer-Encoding" present (the client library accepts
                                 // "chunked" only as the final coding)
  std::string ContentType;
  std::string ContentEncoding;
};
// A line of a server's answer header: its name (blanks around it removed; empty for a line
// without a colon, which no proxy passes on, and for the status line) and its kind.
struct ClassedHeaderLine {
  std::string_view Name;
  BackendLineKind Kind;
};
// One pass over the answer's lines (status line first): each line's name and kind into
// `classed` (one entry per line, the views into `lines`) and the framing facts into `facts`
// (both are overwritten and keep their blocks). A line the answer's Connection value names is
// classed HopByHop (its facts are read all the same).
void ClassAnswerLines(const platform::HttpHeaderLines& lines,
                      std::vector<ClassedHeaderLine>& classed, OutgoingHeaderFacts& facts);
// Marks HopByHop the lines of `classed` (status line first) that the joined Connection value
// names, but for the fixed hop-by-hop names; true when it marked one.
bool MarkLinesNamedByConnection(std::vector<ClassedHeaderLine>& classed, std::string_view value);

// The start of a classing of `count` lines: the facts emptied, one entry per line (the block
// kept), the status line's written; null when there is no line.
inline ClassedHeaderLine* BeginAnswerClassing(size_t count, std::vector<ClassedHeaderLine>& classed,
                                              OutgoingHeaderFacts& facts) {
  facts.Connection.clear();
  facts.Chunked = false;
  facts.ContentType.clear();
  facts.ContentEncoding.clear();
  classed.resize(count);
  if (count == 0) return nullptr;
  classed[0] = {std::string_view(), BackendLineKind::Relayed};  // the status line
  return classed.data();
}

// Line i's part in the framing facts (its kind as BackendLineKindOf gives it, not Relayed).
inline void NoteAnswerFact(const platform::HttpHeaderLines& lines, size_t i, BackendLineKind kind,
                           OutgoingHeaderFacts& facts) {
  switch (kind) {
    case BackendLineKind::Connection:
      if (!facts.Connection.empty()) facts.Connection += ", ";
      facts.Connection.append(lines.Value(i));
      break;
    case BackendLineKind::TransferEncoding:
      facts.Chunked = true;
      break;
    case BackendLineKind::ContentType:
      facts.ContentType.assign(lines.Value(i));
      break;
    case BackendLineKind::ContentEncoding:
      // Several lines are one list of codings, applied in their order ("gzip" twice is no
      // plain gzip body).
      if (!lines.Value(i).empty()) {
        if (!facts.ContentEncoding.empty()) facts.ContentEncoding += ", ";
        facts.ContentEncoding.append(lines.Value(i));
      }
      break;
    default:
      break;
  }
}

// Whether `statusLine` (as kept, without its line end) is the line a proxy writes for a client
// of `version`: the version, the three digits of `status` and, when there is one, `reason`,
// each after one blank. Then the kept line may be passed on as it came.
inline bool IsStatusLineAsWritten(std::string_view statusLine, std::string_view version, int status,
                                  std::string_view reason) {
  const size_t v = version.size();
  const size_t size = v + 4 + (reason.empty() ? 0 : reason.size() + 1);
  const char* p = statusLine.data();
  if (statusLine.size() != size || status < 100 || status > 999 || p[v] != ' ' ||
      p[v + 1] != static_cast<char>('0' + status / 100) ||
      p[v + 2] != static_cast<char>('0' + status / 10 % 10) ||
      p[v + 3] != static_cast<char>('0' + status % 10) || std::memcmp(p, version.data(), v) != 0) {
    return false;
  }
  return reason.empty() ||
         (p[v + 4] == ' ' && std::memcmp(p + v + 5, reason.data(), reason.size()) == 0);
}

// The copy's step for line i (after the status line) of `name` and `kind` (see
// AppendRelayedAnswerLines): a line passed on as it came joins the run under way (`run`: its
// first line, or none); any other ends it, and a Set-Cookie goes through `setCookie` in `line`.
inline constexpr size_t kNoAnswerRun = SIZE_MAX;
template <class SetCookie>
inline void AppendRelayedAnswerLine(const platform::HttpHeaderLines& lines, size_t i,
                                    std::string_view name, BackendLineKind kind, size_t& run,
                                    std::string& line, std::string& block, SetCookie& setCookie) {
  const bool asCame = kind == BackendLineKind::Relayed || kind == BackendLineKind::ContentType ||
                      kind == BackendLineKind::ContentEncoding;
  if (asCame && !name.empty()) {
    if (run == kNoAnswerRun) run = i;
    return;
  }
  if (run != kNoAnswerRun) {
    const std::string_view text = lines.Run(run, i);
    block.append(text.data(), text.size());
    run = kNoAnswerRun;
  }
  if (kind != BackendLineKind::SetCookie) return;
  line = lines[i];
  setCookie(line);
  block += line;
  block.append("\r\n", 2);
}
// The copy's end: the run under way, if any.
inline void AppendLastAnswerRun(const platform::HttpHeaderLines& lines, size_t run,
                                std::string& block) {
  if (run == kNoAnswerRun) return;
  const std::string_view text = lines.Run(run, lines.size());
  block.append(text.data(), text.size());
}

// Appends the answer's lines after its status line that a reverse proxy passes on, each ending
// with CR LF, in their order: a line without a name, a hop-by-hop one (the Connection value's
// names included, see ClassAnswerLines) and the lines the proxy writes itself (Replaced) go; a
// Set-Cookie line goes through `setCookie(std::string& line)`, which rewrites it in place; the
// others are copied as they came, each run of them at once from the client's text. With
// `statusLineToo` the status line as kept comes first, in the first run (see
// IsStatusLineAsWritten).
template <class SetCookie>
void AppendRelayedAnswerLines(const platform::HttpHeaderLines& lines,
                              const std::vector<ClassedHeaderLine>& classed, bool statusLineToo,
                              std::string& block, SetCookie&& setCookie) {
  std::string line;
  size_t run = statusLineToo && !lines.empty() ? 0 : kNoAnswerRun;
  for (size_t i = 1; i < lines.size(); ++i) {
    AppendRelayedAnswerLine(lines, i, classed[i].Name, classed[i].Kind, run, line, block,
                            setCookie);
  }
  AppendLastAnswerRun(lines, run, block);
}

// ClassAnswerLines and AppendRelayedAnswerLines in one walk of the lines: each line is appended
// as it is classed. Only when the Connection value names lines of the answer (neither
// "keep-alive" nor "close" names one, as a rule) is the text appended in the walk cut off and the
// lines appended again from the marked classing.
template <class SetCookie>
void ClassAndAppendAnswerLines(const platform::HttpHeaderLines& lines,
                               std::vector<ClassedHeaderLine>& classed, OutgoingHeaderFacts& facts,
                               bool statusLineToo, std::string& block, SetCookie&& setCookie) {
  const size_t count = lines.size();
  ClassedHeaderLine* const out = BeginAnswerClassing(count, classed, facts);
  if (out == nullptr) return;
  const size_t start = block.size();
  std::string line;
  size_t run = statusLineToo ? 0 : kNoAnswerRun;
  for (size_t i = 1; i < count; ++i) {
    const std::string_view name = lines.Name(i);
    const BackendLineKind kind = BackendLineKindOf(name);
    out[i] = {name, kind};
    if (kind != BackendLineKind::Relayed) NoteAnswerFact(lines, i, kind, facts);
    AppendRelayedAnswerLine(lines, i, name, kind, run, line, block, setCookie);
  }
  AppendLastAnswerRun(lines, run, block);
  const std::string_view value = facts.Connection;
  if (value.empty() || platform::AsciiEqualsLowerName(value, "keep-alive")) return;
  if (!MarkLinesNamedByConnection(classed, value)) return;
  block.resize(start);
  AppendRelayedAnswerLines(lines, classed, statusLineToo, block, setCookie);
}

// Milliseconds of the steady clock.
uint64_t SteadyClockMs();
// The pass time of `loop` (EventLoop::PassNowMs), the steady clock without a loop: the same
// milliseconds, without a clock read on a loop's thread.
uint64_t PassClockMs(const platform::EventLoop* loop);
// The same for the calling thread's loop.
uint64_t PassClockMs();

// What the client still sends after a refusal is read and dropped up to this many bytes (so
// the answer is not destroyed by a reset), then the connection is cut.
inline constexpr int64_t MaxLingerBytes = 1 << 20;

// The usual values of a client's country and host name and of the status its log line shows:
// a connection that waits with one of them holds no block for it (platform::CommonText).
inline const std::string kCommonClientCountries[] = {"-"};
inline const std::string kCommonClientHostNames[] = {"-", "localhost"};
inline const std::string kCommonLogStatuses[] = {"200",  "500",  "304", "206", "404", "302", "301",
                                                 "4032", "5032", "401", "403", "503", "502"};

template <class Derived, class Client, class Worker>
class ProxyConnection : public THttpMTConnection {
 public:
  // ---- Set by the listener before the hand-over -------------------------------------------------
  Worker* FWorkerThread = nullptr;
  bool FOverLimit = false;   // set by the object pool: no access check after a reverse lookup
  bool FInUse = false;
  int FSocketError = 0;      // client-side error (the disconnect handler records it)

  // ---- Client identity (written by the listener's connect handler) ---------------------------
  // The client's address text: the one the socket took at the accept (no copy of its own).
  const std::string& ClientIP() const { return FPeerAddr; }
  platform::CommonText<kCommonClientCountries> FClientCountry{kCommonClientCountries[0]};
  platform::CommonText<kCommonClientHostNames> FClientHostName;
  // "4032" refused, "5032" overload, else the answer's status.
  platform::CommonText<kCommonLogStatuses> FLogStatus{kCommonLogStatuses[1]};

  // The connection takes part in ticks: in use, attached to a worker, not handed back, no abort
  // posted.
  bool IsLive() const { return FInUse && FWorkerThread != nullptr && !FBeingFreed && !FClosing; }
  // True when every event handler must do nothing: released, abort posted, not in use, or an
  // abort of the outgoing client under way.
  bool IsClosing() const {
    return FBeingFreed || FClosing || !FInUse || SelfC().Exchange().AbortInProgress;
  }
  // Close-all at listener stop and close-by-address: marks the close and posts the abort
  // message to the connection itself (worker thread). With `reset` the client sees the end at
  // once: what the kernel still holds for it is dropped instead of trickling out.
  void AbortConnection(bool reset = false) {
    if (FBeingFreed || !FInUse) return;
    FClosing = true;
    if (reset) FResetOnAbort = true;
    PostOwnMessage(WM_ABORT_CONNECTION);
  }
  // The listener's disconnect handler (or any path that ends the connection): the connection
  // finishes what it does, aborts its outgoing client and hands itself back.
  void RequestRelease() {
    if (FBeingFreed || !FInUse) return;
    if (Self().Exchange().AbortInProgress) {
      Self().Exchange().ReleaseRequested = true;
      return;
    }
    PostOwnMessage(WM_RELEASE_CONNECTION);
  }

  void TriggerSessionClosed(uint16_t errCode) override {
    FClientClosed = true;
    if (errCode != 0 && FSocketError == 0) FSocketError = errCode;
    TWSocketMTClient::TriggerSessionClosed(errCode);
  }
  void HandleBackGroundException(const std::exception&) override {
    // An exception inside one of the connection's handlers ends the connection.
    OnSocketError();
    Abort();
  }

  // Test seam: milliseconds of a monotonic clock (the worker's tick in production).
  void SetTickSource(uint64_t (*ticks)()) { FTicks = ticks; }

 protected:
  // Allocates the four per-connection messages; the server string and the send buffer come from
  // the listener's snapshot (0 full version, 1 name only, else none).
  ProxyConnection(int serverStringMode, int sendBufferSize) {
    WM_BODY_READY = AllocateMsgHandler();
    WM_ABORT_CONNECTION = AllocateMsgHandler();
    WM_RELEASE_CONNECTION = AllocateMsgHandler();
    WM_FINISH_REQUEST = AllocateMsgHandler();
    static const std::string fullName = std::string("Kestrona ZvProxy ") + ProductVersion;
    static const std::string shortName = "Kestrona ZvProxy";
    if (serverStringMode == 0) {
      FServerString = platform::SettingText(fullName);
    } else if (serverStringMode == 1) {
      FServerString = platform::SettingText(shortName);
    }
    BufSize = sendBufferSize > 0 ? sendBufferSize : 65536;
  }
  ~ProxyConnection() override {
    FBeingFreed = true;
    OnDataAvailable = nullptr;
    OnDataSent = nullptr;
    StopDnsLookup();
  }

  Derived& Self() { return static_cast<Derived&>(*this); }
  const Derived& SelfC() const { return static_cast<const Derived&>(*this); }

  // ---- Clock, messages, errors -------------------------------------------------------------------
  // The worker's pass time (no clock read per stamp; see EventLoop::PassNowMs), the steady
  // clock while the connection belongs to no loop.
  uint64_t Now() const { return FTicks ? FTicks() : PassClockMs(Loop()); }
  void Touch() { Self().FLimits.LastActivityTick = Now(); }
  void PostOwnMessage(unsigned message) {
    if (Handle() != 0) platform::PostMessage(Handle(), message, 0, 0);
  }
  void OnSocketError() {
    if (FBeingFreed) return;
    FClosing = true;
    PostOwnMessage(WM_ABORT_CONNECTION);
  }
  // moreFollows: the next piece of the answer is sent right after this one (MSG_MORE).
  int SendToClient(const char* data, int length, bool moreFollows = false) {
    Self().FLimits.Wait = WaitAfterClientSend;
    Touch();
    if (!moreFollows) return Send(data, length);
    SetMoreToSend(true);
    const int sent = Send(data, length);
    SetMoreToSend(false);
    return sent;
  }
  // A plain (not TLS) client connection can be written straight from memory the caller keeps.
  bool ClientIsPlain() const { return Ssl() == nullptr && !SslEnable; }
  // Writes what the socket takes now of bytes the caller keeps (see TWSocket::SendInPlace).
  long SendToClientInPlace(const char* data, std::size_t length) {
    Self().FLimits.Wait = WaitAfterClientSend;
    Touch();
    return SendInPlace(data, length);
  }
  void StopDnsLookup() {
    if (!FDnsSocket) return;
    FDnsSocket->OnDnsLookupDone = nullptr;
    FDnsSocket->CancelDnsLookup();
  }

  // The messages every connection handles; false for any other message.
  bool HandleConnectionMessage(platform::Message& msg) {
    const unsigned m = msg.message;
    if (m == WM_FINISH_REQUEST) {
      if (!IsClosing()) Self().FinishRequest();
    } else if (m == WM_RELEASE_CONNECTION) {
      if (FBeingFreed) return true;
      Self().Exchange().AbortInProgress = false;
      Self().FinishRequest();
      if (Self().RequestIdle()) Self().ReleaseConnection();
    } else if (m == WM_ABORT_CONNECTION) {
      if (FBeingFreed) return true;
      if (FClientClosed || State() == platform::wsClosed) {
        FClosing = false;  // the release must run
        RequestRelease();
      } else if (FResetOnAbort) {
        AbortWithReset();  // the close event leads to the release
      } else {
        Abort();  // the close event leads to the release
      }
    } else if (m == WM_BODY_READY) {
      if (!IsClosing()) Self().OutgoingReadyForBody();
    } else {
      return false;
    }
    return true;
  }

  // ---- A client that leaves while it is served ---------------------------------------------------
  // At the end of a request's head: whether the client had already ended its side (a client
  // that sends its requests and half-closes still gets every answer).
  void NoteRequestHeadRead() { FEndBeforeRequest = ClientEndSeen(); }
  // Whether the client's end of the stream has come: its FIN (also one that came with the bytes
  // just read, before its event) or, over TLS, its closing alert with nothing before it unread.
  bool ClientEndSeen() {
    LookForPeerEnd();
    return PeerEndSeen();
  }

  // The data-available event while a request is served and nothing more of it is read (its
  // answer is awaited or on its way). A client whose end of the stream has come since its
  // request was read, with nothing unread before it, has left: the connection closes now, and
  // with it the outgoing connection, rather than at the end of the back end's time-out (a
  // back end that hangs would otherwise be held a minute for each abandoned request). True when
  // the connection closes.
  bool CloseIfClientLeft() {
    if (FEndBeforeRequest || !ClientEndSeen() || !PeerEndedWithNothingUnread()) return false;
    FKeepAlive = false;
    if (FSocketError == 0) FSocketError = platform::WSAECONNRESET;
    OnSocketError();
    return true;
  }

  // ---- Pool protocol -----------------------------------------------------------------------------
  // Worker thread, before AfterClientCreated: attaches the socket, the outgoing client (linked
  // both ways; a 64 KiB answer comes in one read) and the lookup socket to the calling thread and
  // resets every per-connection value the connections share.
  void PrepareSharedState(int64_t maxRequestSize, int tcpWindowSize) {
    ThreadAttach();
    AllocateHWnd();
    if (Client* cli = Self().Outgoing()) {
      cli->ThreadAttach();
      cli->ownerConnection = &Self();
      cli->workerThread = FWorkerThread;
      cli->ResetMarks();
      // Its events are clear: a pooled client was detached by DetachSharedParts, a new one
      // never had any.
      assert(!cli->OnRequestDone && !cli->OnHeaderEnd && !cli->OnDocData && !cli->OnDocEnd);
      cli->CtrlSocket().BufSize = kOutgoingReadSize;
    }
    if (FDnsSocket) FDnsSocket->ThreadAttach();
    ClearSessionClosedFlag();
    Self().Exchange() = OutgoingExchangeState{};
    FVersion = "HTTP/1.0";
    FMethod = "GET";
    PostedDataReceived();  // request-line state, line mode on
    FKeepAlive = false;
    FInUse = true;
    FClosing = false;
    FBeingFreed = false;
    FClientClosed = false;
    FEndBeforeRequest = false;
    FResetOnAbort = false;
    FReleasing = false;
    FAnyRequest = false;
    FOverLimit = false;
    FRequestCount = 0;
    FSocketError = 0;
    FBodyError = 0;
    FLogStatus = "500";
    FClientHostName.clear();
    Self().FLimits.RequestStartTick = Self().FLimits.LastActivityTick = Now();
    Self().FLimits.AwaitingRequest = true;
    Self().FSentHandler = {};
    ResetReader(maxRequestSize);
    OnDataAvailable = [this](platform::TWSocket* s, uint16_t e) { Self().ConnectionDataAvailable(s, e); };
    OnDataSent = [this](platform::TWSocket* s, uint16_t e) { Self().ConnectionDataSent(s, e); };
    if (tcpWindowSize > 0) {
      SetSocketRcvBufSize(tcpWindowSize);
      SetSocketSndBufSize(tcpWindowSize);
    }
    // The request usually came with the connection: read it in this pass of the loop.
    ReadSoon();
  }

  // Worker thread, the start of ReleaseToPool: the socket is closed and its events dropped; the
  // outgoing client (its buffered bytes dropped, unlinked) and the lookup socket are detached.
  void DetachSharedParts() {
    if (FIdleMemoryHeld) ReleaseIdleMemory();  // a pooled connection holds no blocks
    FBeingFreed = true;
    if (Paused()) Resume();
    OnDataAvailable = nullptr;
    OnDataSent = nullptr;
    Abort();
    if (Client* cli = Self().Outgoing()) {
      platform::DetachHttpClientEvents(cli);
      cli->CtrlSocket().DeleteBufferedData();
      cli->ownerConnection = nullptr;
      cli->workerThread = nullptr;
      cli->SslContext = nullptr;  // the context is the connection's; a pooled client keeps none
      cli->ThreadDetach();
      Self().Outgoing() = nullptr;
    }
    if (FDnsSocket) {
      StopDnsLookup();
      FDnsSocket->ThreadDetach();
    }
  }

  // Worker thread, the end of ReleaseToPool: the object leaves its worker and is emptied.
  void FinishReleaseToPool() {
    ThreadDetach();  // also unbinds the window: messages still queued for it are dropped
    if (FWorkerThread != nullptr) FWorkerThread->RemoveConnection(&Self());
    FInUse = false;
    DeleteBufferedData();
    FReader.ReturnHead();  // to this worker's pool: a pooled connection holds no head
    ReturnRequestState();
    PreparePascalVariablesForReuse();
  }

  // Between requests a kept-alive connection holds no buffer (thousands of idle clients must
  // cost little): the head's lines, the answer's header block, the outgoing client's response
  // lines and URL (every request sets its own) and both sockets' queues go back; the next
  // request allocates what it needs again.
  void ReleaseIdleMemory() {
    FIdleMemoryHeld = false;
    FReader.ReturnHead();
    ReturnRequestState();
    std::vector<char>().swap(FReceiveBuffer);
    if (Client* cli = Self().Outgoing(); cli != nullptr && cli->State() == platform::httpReady) {
      cli->ReleaseIdleMemory();
      std::string().swap(cli->URL);
    }
    ReleaseIdleBuffers();
  }

  // A class whose request groups are lent (LentState) gives them back to the worker's pool;
  // any other gives back its answer's header block.
  void ReturnRequestState() {
    if constexpr (requires(Derived& d) { d.ReturnLentState(); }) {
      Self().ReturnLentState();
    } else {
      std::string().swap(Lent(Self().FAnswer).Header);
    }
  }

  // At the end of a kept-alive request. A class whose worker calls ReleaseHeldIdleMemory at its
  // tick (Derived::ReleasesIdleMemoryAtTick) keeps the blocks of a connection that has asked
  // more than once, its request head included, so a busy connection reads and writes each
  // request into the last one's blocks (the head is only cleared by the reader's Reset, not
  // measured and pooled per request); a connection's first request, and any other class, give
  // them back at once (most idle clients asked once: their blocks serve the next connection's
  // request).
  void HoldOrReleaseIdleMemory() {
    if constexpr (IdleMemoryWaitsForTick()) {
      if (FRequestCount > 1) {
        FIdleMemoryHeld = true;
        return;
      }
    }
    ReleaseIdleMemory();
  }

  static constexpr bool IdleMemoryWaitsForTick() {
    if constexpr (requires { Derived::ReleasesIdleMemoryAtTick; }) {
      return Derived::ReleasesIdleMemoryAtTick;
    } else {
      return false;
    }
  }

  // The worker's tick: a connection idle since its last request (`idleMs` without activity)
  // gives its blocks back.
  void ReleaseHeldIdleMemory(uint64_t idleMs) {
    if (FIdleMemoryHeld && Self().RequestIdle() && !FReader.Started() && !IsClosing() &&
        Now() - Self().FLimits.LastActivityTick >= idleMs) {
      ReleaseIdleMemory();
    }
  }

  void ResetReader(int64_t maxRequestSize) {
    FReader.Reset(static_cast<size_t>(maxRequestSize > 0 ? maxRequestSize : 32768));
  }

  // ---- The outgoing client after an answer ---------------------------------------------------
  // Keeps the outgoing client for the next request when its connection can carry one; else
  // aborts it (true: OutgoingAborted continues as afterAbort says: 0 start the request again,
  // 1 finish, 2 release).
  bool ReleaseOutgoingIfUnusable(int afterAbort) {
    OutgoingExchangeState& ex = Self().Exchange();
    ex.AfterAbort = afterAbort;
    Client* cli = Self().Outgoing();
    if (cli == nullptr) return false;
    const bool usable = cli->ResponseConnection() != std::string_view("close") &&
                        cli->Connected() && cli->State() == platform::httpReady &&
                        cli->CanReuseConnection() && FSocketError == 0 && FBodyError == 0 &&
                        ex.SendError == 0;
    // A client that never connected has nothing to abort, unless its owner is leaving.
    if (usable || (afterAbort != 2 && !cli->Connected() && cli->State() == platform::httpReady &&
                   ex.SendError == 0)) {
      return false;
    }
    AbortOutgoing();
    return true;
  }

  void AbortOutgoing() {
    Client& cli = *Self().Outgoing();
    platform::DetachHttpClientEvents(&cli);
    Self().Exchange().AbortInProgress = true;
    cli.OnRequestDone = [this](platform::THttpCli*, platform::THttpRequest, uint16_t) {
      OutgoingAborted();
    };
    if (cli.Connected() && !cli.CtrlSocket().Paused()) cli.CtrlSocket().Pause();
    cli.Abort();
  }

  void OutgoingAborted() {
    OutgoingExchangeState& ex = Self().Exchange();
    ex.AbortInProgress = false;
    if (Client* cli = Self().Outgoing()) {
      cli->CtrlSocket().DeleteBufferedData();
      cli->OnRequestDone = nullptr;
      cli->ResetMarks();
      if (cli->CtrlSocket().Paused()) cli->CtrlSocket().Resume();
    }
    ex.SendError = 0;
    if (ex.AfterAbort <= 1 && ex.ReleaseRequested) {  // the client left while the server was reset
      ex.ReleaseRequested = false;
      Self().ReleaseConnection();
    } else if (ex.AfterAbort == 0) {
      Self().StartOutgoingRequest();
    } else if (ex.AfterAbort == 1) {
      PostOwnMessage(WM_FINISH_REQUEST);
    } else {
      Client* cli = Self().Outgoing();
      Self().ReleaseToPool();
      Self().HandBackConnection(cli);
    }
  }

  // The end of ReleaseConnection: the outgoing client is kept or aborted (an abort hands the
  // connection back when it ends), the object goes to its pool and back to the listener.
  void ReleaseOutgoingAndHandBack() {
    StopDnsLookup();
    if (Self().Outgoing() != nullptr) {
      FSocketError = FSocketError != 0 ? FSocketError : -1;
      if (ReleaseOutgoingIfUnusable(2)) return;  // OutgoingAborted hands the connection back
    }
    Client* cli = Self().Outgoing();
    Self().ReleaseToPool();
    Self().HandBackConnection(cli);
  }

  // The answer is complete: the client socket waits, the outgoing client keeps its connection
  // or is aborted, and the request is finished. `finishNow`: the caller runs outside every
  // socket event of the connection (the outgoing client's request-done comes from its own
  // message), or in the client socket's data-sent event (delivered only by the socket's
  // deferred run, which reads on after it, and only while the socket is not paused), so the
  // request is finished at once instead of through WM_FINISH_REQUEST.
  void EndAnswer(bool finishNow = false) {
    Self().FSentHandler = {};
    Pause();
    if (Client* cli = Self().Outgoing()) cli->PauseReceiving(false);
    if (ReleaseOutgoingIfUnusable(1)) return;
    if (!finishNow) {
      PostOwnMessage(WM_FINISH_REQUEST);
    } else if (!IsClosing()) {
      Self().FinishRequest();
    }
  }

  // The end of FinishRequest (the request's own totals done): the next request is read
  // (perhaps already in the socket's buffer: pipelining), or the connection closes gracefully,
  // or a release asked for meanwhile runs. `maxRequests` 0: no limit.
  void ContinueAfterRequest(int64_t maxRequestSize, int maxRequests) {
    PostedDataReceived();  // request-line state, line mode on
    ResetReader(maxRequestSize);
    if (Client* cli = Self().Outgoing()) cli->ResumeReceiving(true);
    Self().FLimits.RequestStartTick = Now();
    OutgoingExchangeState& ex = Self().Exchange();
    if (ex.ReleaseRequested) {
      ex.ReleaseRequested = false;
      Self().ReleaseConnection();
      return;
    }
    if (State() != platform::wsConnected || FClientClosed || FSocketError != 0 || FBodyError > 0) {
      return;  // the disconnect releases the connection
    }
    if (FKeepAlive && (maxRequests == 0 || FRequestCount < maxRequests)) {
      HoldOrReleaseIdleMemory();
      Resume();
      return;
    }
    FKeepAlive = false;
    // A client that asked for the close and sent nothing past its request has nothing more to
    // send: the connection closes once the answer is out, its end left to the kernel. Otherwise
    // what it still sends is read and dropped until it closes: a close with unread data would
    // reset the connection, and with it the answer the client has not read yet.
    const ProxyRequestBody& request = Lent(Self().FRequest);
    if (request.ClientCloses && !request.BodyDropping &&
        request.BodyReceived >= request.BodyExpected && RcvdCount() == 0) {
      ShutdownAndClose();
    } else {
      Shutdown(1);
    }
    SetLineMode(false);
    Lent(Self().FAnswer).CloseAfter = true;  // what the client still sends is dropped
    Resume();
  }

  // ---- The outgoing request -------------------------------------------------------------------
  // Binds the outgoing client's events to the connection's steps and sends the request (its URL
  // and options set by the caller): HEAD, GET or the request's own method. A client that
  // refuses to start gives the unreachable-server answer.
  void SendOutgoingRequest(Client& cli, bool head) {
    if constexpr (requires(Derived & d, platform::THttpCli & c, std::string & t, bool& b) {
                    d.WriteOutgoingRequestHead(c, t, b);
                  }) {
      // A class that writes the head as it is sent: the client builds no lines to be replaced.
      cli.OnWriteRequestHead = [this](platform::THttpCli* sender, std::string& text,
                                      bool& saysClose) {
        Self().WriteOutgoingRequestHead(*sender, text, saysClose);
      };
    } else {
      cli.OnBeforeHeaderSend = [this](platform::THttpCli*, std::string& method,
                                      std::vector<std::string>& lines) {
        Self().BuildOutgoingRequestHeader(method, lines);
      };
    }
    cli.OnHeaderEnd = [this](platform::THttpCli*) { Self().OutgoingHeaderEnd(); };
    cli.OnDocData = [this](platform::THttpCli*, const char* data, int len) {
      Self().OutgoingDocData(data, len);
    };
    cli.OnDocEnd = [this](platform::THttpCli*) { Self().OutgoingDocEnd(); };
    cli.OnRequestDone = [this](platform::THttpCli*, platform::THttpRequest, uint16_t error) {
      Self().OutgoingRequestDone(error);
    };
    cli.OnDataSent = [this](platform::THttpCli*, uint16_t error) { OutgoingDataSent(error); };
    OutgoingExchangeState& ex = Self().Exchange();
    ex.SendError = 0;
    ex.AnswerStarted = false;
    ex.BodyReadyPosted = false;
    Self().FLimits.Wait = WaitAfterBackendSend;
    Touch();
    cli.ResumeReceiving(true);
    try {
      if (head) {
        cli.HeadASync();
      } else if (FMethod == "GET") {
        cli.GetASync();
      } else {
        cli.CustomASync(FMethod);
      }
    } catch (const std::exception&) {
      Answer404();
    }
  }

  // ---- Built-in answers ----------------------------------------------------------------------
  // Sends a built-in answer: `out` the header block (ending with the empty line), the body
  // unless HEAD (whose header keeps the page's length).
  void SendBuiltInBlock(std::string& out, const std::string& body, bool withBody) {
    ProxyAnswerFraming& answer = Lent(Self().FAnswer);
    answer.BuiltIn = true;
    answer.HeaderSent = true;
    Self().FSentHandler = std::remove_reference_t<decltype(Self().FSentHandler)>::BuiltIn;
    answer.HeaderBytes = static_cast<int64_t>(out.size());
    if (withBody) out += body;
    answer.ContentLength = withBody ? static_cast<int64_t>(body.size()) : 0;
    if (State() != platform::wsConnected) return;
    Resume();
    SendToClient(out.data(), static_cast<int>(out.size()));
  }

  // The built-in answer's data-sent event. True when it has left and the request ends as usual
  // (the caller ends the answer); false while bytes remain, or when the connection closes after
  // it (a framing refusal, an unread body, a send error): what the client still sends is read and
  // dropped until it closes (`releaseOutgoing`: the outgoing client is let go at once).
  bool BuiltInAnswerDrained(uint16_t error, bool releaseOutgoing) {
    if (error != 0) FSocketError = error;
    if (error == 0 && !AllSent()) return false;
    ProxyAnswerFraming& answer = Lent(Self().FAnswer);
    Self().FSentHandler = {};
    if (error == 0) answer.BytesSent = answer.ContentLength;
    if (answer.CloseAfter || error != 0) {
      FState = hcRequest;
      FKeepAlive = false;
      Shutdown(1);
      SetLineMode(false);
      Resume();
      if (releaseOutgoing) ReleaseOutgoingIfUnusable(1);
      return false;
    }
    return true;
  }

  // ---- Request bodies -------------------------------------------------------------------------
  // The outgoing socket's data-sent event while a body is relayed: the first one (the request
  // header went out) lets the body flow; later ones read more of the client.
  void OutgoingDataSent(uint16_t error) {
    if (IsClosing()) return;
    if (error != 0) {
      Self().Exchange().SendError = error;
      return;
    }
    auto& request = Lent(Self().FRequest);
    if (!request.BodyRelaying || request.BodyReceived >= request.BodyExpected) return;
    Self().FLimits.Wait = WaitAfterBackendSend;
    if (!Self().Exchange().BodyReadyPosted) {
      Self().Exchange().BodyReadyPosted = true;
      PostOwnMessage(WM_BODY_READY);
      return;
    }
    if (Paused()) {
      if (Self().BodyShare() > 0) Resume();  // else the throttle's next second resumes it
    } else {
      RelayRequestBody();
    }
  }

  // The body may go out now ("Expect: 100-continue" is answered by the proxy itself).
  void StartBodyRelay() {
    auto& request = Lent(Self().FRequest);
    request.BodyMayFlow = true;
    if (request.BodyExpected > 0 && FReader.Head().Version == "HTTP/1.1" &&
        platform::SameText(FReader.Head().Expect, "100-continue")) {
      static constexpr char Continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      Send(Continue, sizeof Continue - 1);
    }
    // What the client sent meanwhile waits in the socket's buffer: no new event announces it.
    if (Paused()) Resume();
    RelayRequestBody();
  }

  // Relays what the client's buffer holds of the body, while the outgoing socket keeps up. Until
  // the request header has gone out the body stays in the client's buffer.
  void RelayRequestBody() {
    auto& request = Lent(Self().FRequest);
    Client* cli = Self().Outgoing();
    if (cli == nullptr || !request.BodyMayFlow) return;
    platform::TWSocket& out = cli->CtrlSocket();
    const size_t chunk = static_cast<size_t>(std::max(FReceiveBufferSize, 4096));
    if (FReceiveBuffer.size() < chunk) FReceiveBuffer.resize(chunk);
    const bool bodyWasWhole = request.BodyReceived >= request.BodyExpected;
    while (request.BodyReceived < request.BodyExpected) {
      // No read takes more than the throttles allow: a second never passes its share.
      const int64_t share = Self().BodyShare();
      if (share <= 0) {
        if (!Paused()) Pause();
        break;
      }
      const int64_t want = std::min({request.BodyExpected - request.BodyReceived,
                                     static_cast<int64_t>(FReceiveBuffer.size()), share});
      const int n = Receive(FReceiveBuffer.data(), static_cast<int>(want));
      if (n <= 0) break;
      request.BodyReceived += n;
      if (out.Send(FReceiveBuffer.data(), n) < 0) {
        Self().Exchange().SendError = platform::WSAENOTCONN;
        break;
      }
      request.BodySent += n;
      Self().CountBodyBytes(n, true);
      if (out.BufferedByteCount() > 0 || Paused()) {
        // The server is slower than the client (or the upload cap is reached): wait.
        if (!Paused()) Pause();
        break;
      }
    }
    // Whole body relayed: what follows in the client's buffer is the next request, read once
    // this one is finished. A client that ended its side with its body (the end read with the
    // body's last bytes) asks no more than that; an end that comes after the body was read is
    // the client leaving (CloseIfClientLeft), whatever the method.
    if (request.BodyReceived >= request.BodyExpected) {
      FBodyError = 0;
      if (!bodyWasWhole && !FEndBeforeRequest) FEndBeforeRequest = ClientEndSeen();
    }
  }

  // Reads and drops the request body; true once all of it is read.
  bool DropRequestBody() {
    auto& request = Lent(Self().FRequest);
    char drop[8192];
    while (request.BodyReceived < request.BodyExpected) {
      const int64_t want = std::min<int64_t>(request.BodyExpected - request.BodyReceived,
                                             static_cast<int64_t>(sizeof drop));
      const int n = Receive(drop, static_cast<int>(want));
      if (n <= 0) return false;
      request.BodyReceived += n;
    }
    request.BodyDropping = false;
    FBodyError = 0;
    return true;
  }

  // After a framing refusal (the answer closes the connection): what the client still sends is
  // read and dropped, then the connection is cut. True when the data was taken here.
  bool DropAfterRefusal() {
    if (!Lent(SelfC().FAnswer).CloseAfter || FState == hcPostedData) return false;
    if (LineMode()) SetLineMode(false);
    char drop[4096];
    int n;
    while ((n = Receive(drop, sizeof drop)) > 0) {
      Lent(Self().FRequest).BodyReceived += n;
      if (Lent(Self().FRequest).BodyReceived > MaxLingerBytes) {
        Abort();
        return true;
      }
    }
    return true;
  }

  // A client refused without an answer (at its connect, or a request the DDoS guard turns
  // away): the connection's sending side ends at once, and what the client sent or still sends
  // is read and dropped (DropAfterRefusal) until it closes, so the client sees an orderly close:
  // a close with its bytes unread would reset the connection. The time-outs end a client that
  // never closes.
  void CloseWithoutAnswer() {
    FKeepAlive = false;
    Lent(Self().FAnswer).CloseAfter = true;
    FState = hcRequest;
    if (State() != platform::wsConnected || FClientClosed) return;
    // A client whose host name was being looked up had its reading held.
    OnDataAvailable = [this](platform::TWSocket* s, uint16_t e) {
      Self().ConnectionDataAvailable(s, e);
    };
    Shutdown(1);
    SetLineMode(false);
    if (Paused()) Resume();
    ReadSoon();  // bytes that came before the refusal raise no new event
  }

  // ---- The answer -------------------------------------------------------------------------------
  // The framing lines of the chosen mode; a mode that has no length turns into chunks (HTTP/1.1
  // client) or a close-delimited body (HTTP/1.0 client).
  void AppendFramingLines(std::string& block, bool headWithLength) {
    ProxyAnswerFraming& answer = Lent(Self().FAnswer);
    switch (answer.Mode) {
      case RelayMode::None:
        // HEAD keeps the server's length; 204/304 carry none.
        if (headWithLength && answer.ContentLength >= 0) {
          AppendContentLengthLine(block, answer.ContentLength);
        }
        break;
      case RelayMode::Plain:
      case RelayMode::Buffered:  // sent unchanged after all (over the buffer limit)
        if (answer.ContentLength >= 0) {
          AppendContentLengthLine(block, answer.ContentLength);
        } else if (FVersion == "HTTP/1.1") {
          block += "Transfer-Encoding: chunked\r\n";
          answer.Mode = RelayMode::Chunked;
        } else {
          answer.Mode = RelayMode::CloseDelimited;
          FKeepAlive = false;
        }
        break;
      case RelayMode::Chunked:
        block += "Transfer-Encoding: chunked\r\n";
        break;
      case RelayMode::CloseDelimited:
        break;
    }
  }

  // How a body of the server's framing travels to this client.
  void ChooseStreamMode(bool noBody, int64_t contentLength, bool chunked) {
    ProxyAnswerFraming& answer = Lent(Self().FAnswer);
    if (noBody) {
      answer.Mode = RelayMode::None;
    } else if (contentLength >= 0 && !chunked) {
      answer.Mode = RelayMode::Plain;
    } else if (FVersion == "HTTP/1.1") {
      answer.Mode = RelayMode::Chunked;
    } else {
      answer.Mode = RelayMode::CloseDelimited;  // an HTTP/1.0 client: the close ends the body
      FKeepAlive = false;
    }
  }

  // Sends the finished header block. When a body follows, the header waits for its first piece
  // (usually in the same event) so that both leave in one send.
  void SendHeaderBlock() {
    ProxyAnswerFraming& answer = Lent(Self().FAnswer);
    const std::string& block = answer.Header;
    answer.HeaderSent = true;
    answer.HeaderBytes = static_cast<int64_t>(block.size());
    if (answer.Mode == RelayMode::None || answer.ContentLength == 0) {
      SendToClient(block.data(), static_cast<int>(block.size()));
    } else {
      Self().FLimits.Wait = WaitAfterClientSend;
      Touch();
      SendSoon(block.data(), static_cast<int>(block.size()));
    }
  }

  // One piece of the body to the client, in the answer's framing. While the client has not
  // taken what was sent, the server is not read further: memory stays bounded whatever the
  // body's size.
  void RelayPiece(const char* data, int length) {
    if (length <= 0) return;
    ProxyAnswerFraming& answer = Lent(Self().FAnswer);
    if (answer.Mode == RelayMode::Chunked) {
      char size[24];
      const int n = std::snprintf(size, sizeof size, "%X\r\n", static_cast<unsigned>(length));
      PutDataInSendBuffer(size, n);
      PutDataInSendBuffer(data, length);
      SendToClient("\r\n", 2);
    } else {
      SendToClient(data, length);
    }
    answer.BytesSent += length;
    Self().CountBodyBytes(length, false);
    if (!AllSent()) {
      if (Client* cli = Self().Outgoing()) cli->PauseReceiving(false);
    }
  }

  // The client socket drained relayed bytes: the exchange ends once the server's answer is
  // complete (`exchangeDone`), else the server is read again (unless a throttle pause holds it).
  void RelayDrained(uint16_t error, bool exchangeDone) {
    if (error != 0) {
      FSocketError = error;
      OnSocketError();
      return;
    }
    if (!AllSent()) return;
    if (exchangeDone) {
      Self().FinishOutgoingExchange();
      return;
    }
    Client* cli = Self().Outgoing();
    if (cli != nullptr && !cli->ThrottlePaused()) {
      Self().FLimits.Wait = WaitBackendAfterClientDrain;
      cli->ResumeReceiving();
    }
  }

  // The outgoing request ended (request-done). A failure before the answer began goes to
  // Answer404; after, the client sees the connection end, never a short body. True when the
  // exchange may finish normally.
  bool OutgoingRequestEnded(uint16_t error, bool complete) {
    if (Client* cli = Self().Outgoing()) platform::DetachHttpClientEvents(cli);
    OutgoingExchangeState& ex = Self().Exchange();
    if (error != 0 || !complete) {
      ex.SendError = error != 0 ? error : -1;
      if (!ex.AnswerStarted) {
        Resume();
        Answer404();
      } else {
        FKeepAlive = false;
        OnSocketError();
      }
      return false;
    }
    auto& request = Lent(Self().FRequest);
    if (request.BodyRelaying && request.BodyReceived < request.BodyExpected) {
      // The server answered before the whole body came: the rest cannot be told from a next
      // request, and the outgoing connection is out of step.
      ex.SendError = -1;
      FKeepAlive = false;
      Lent(Self().FAnswer).CloseAfter = true;
    }
    return true;
  }

  // The answer has left and the connection is to close: no more is read as a request.
  void CloseAfterAnswer() {
    Self().FSentHandler = {};
    FState = hcRequest;
    Shutdown(1);
    SetLineMode(false);
    Resume();
    ReleaseOutgoingIfUnusable(1);
  }

  // ---- Fields -----------------------------------------------------------------------------------
  // One of two texts shared by every connection (or empty): no block of its own.
  platform::SettingText FServerString;
  std::unique_ptr<platform::TWSocket> FDnsSocket;  // lookups; kept for the object's life
  RequestHeadReader FReader;       // the request head (its buffers freed between requests)
  const RequestHead& Head() const { return FReader.Head(); }
  int FReceiveBufferSize = 16384;  // request-body reads (the listener's "ReceiveBufferSize")
  int FRequestCount = 0;           // requests served on this connection
  bool FBeingFreed = false;        // released
  bool FClosing = false;           // abort posted
  bool FClientClosed = false;      // the client's session has closed
  bool FEndBeforeRequest = false;  // the client's end came before the request's head was read
  bool FResetOnAbort = false;      // an administrator's disconnect: the abort resets
  bool FReleasing = false;         // ReleaseConnection has run
  bool FAnyRequest = false;        // a request began on this connection
  bool FIdleMemoryHeld = false;    // kept-alive with its last request's blocks (see above)
  int FBodyError = 0;              // request-side error (-1 while a body is incomplete)
  std::vector<char> FReceiveBuffer;  // request-body reads; freed between requests

  // The per-connection messages, in registration order.
  unsigned WM_BODY_READY = 0, WM_ABORT_CONNECTION = 0, WM_RELEASE_CONNECTION = 0,
           WM_FINISH_REQUEST = 0;

  uint64_t (*FTicks)() = nullptr;

 private:
  // Bytes read from the server at once.
  static constexpr int kOutgoingReadSize = 65536;
};

}  // namespace zv
