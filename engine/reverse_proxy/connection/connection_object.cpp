// The connection object itself: construction from the listener's snapshot, preparation for a
// new client on its worker, release to the pool, the six per-connection messages, throttling
// and the once-a-second time-outs.
//
// Place on the road: before the first request (PrepareForConnection) and after the last
// (ReleaseToPool); the messages drive every phase in between.
// Messages in: WM_BODY_READY, WM_ABORT_CONNECTION, WM_SECOND_TICK, WM_RELEASE_CONNECTION,
// WM_FINISH_REQUEST, WM_CONTINUE_TRANSFER (posted to the connection's own window).
// Messages out: WM_CONNECTION_FINISHED to the listener (through PostConnectionFinished).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engine/core/header_constants.h"
#include "engine/proxy/auth/ntlm_server.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"

namespace zv {

namespace {

// A private message number in the 16 bits the connection keeps it in.
std::uint16_t SmallPrivateMessage(platform::UINT number) {
  if (number > 0xFFFF) throw std::logic_error("private message number out of range");
  return static_cast<std::uint16_t>(number);
}

}  // namespace

// The groups are reset in place when they go back to the worker's pool and at each request's
// end of header (a busy kept-alive connection keeps them from one request to the next); a field
// added to a group is to be reset here too (the sizes asserted below are those of the
// fields listed, on this platform's 64-bit library).
void ReverseProxyClientClass::RequestState::Recycle() {
  RecycleForHead();
  ClearHeadTexts();
}

void ReverseProxyClientClass::RequestState::ClearHeadTexts() {
  Host.clear();
  HostPort.clear();
  PublicHost.clear();
  FileExtension.clear();
  RulePath.clear();
  RuleCookiePath.clear();
}

void ReverseProxyClientClass::RequestState::RecycleForHead() {
  static_assert(sizeof(RequestState) == 656, "every field reset here or in ClearHeadTexts");
  static_cast<ProxyRequestBody&>(*this) = ProxyRequestBody{};
  RouteURL.clear();
  Query.clear();
  CacheKey.clear();
  DDoSURL.clear();
  // Mostly "guest" already (a named user only after a login): written only when it is not.
  if (UserName.size() != 5 || std::memcmp(UserName.data(), "guest", 5) != 0) {
    UserName.assign("guest", 5);
  }
  Cookie.clear();
  StickyServer.clear();
  HasStickyServer = false;
  ExplicitTarget = false;
  NoFailover = false;
  NoCache = false;
  NotCacheable = false;
  ClientAcceptsGzip = false;
  MethodKind = -1;
  NotPlainGet = false;
  RangeStart = 0;
  RangeEnd = -1;
  MultiRange = false;
  RangeText.clear();
  PostFlags = 3;
  HotLinkBlocked = false;
  Counted = false;
  Continuation.From = Continuation.To = Continuation.Total = -1;
  Continuation.Key.clear();
  Continuation.ETag.clear();
  Continuation.LastModified.clear();
}

void ReverseProxyClientClass::BackendRequestState::Recycle() {
  static_assert(sizeof(BackendRequestState) == 176, "every field reset below");
  ServerId.clear();
  RedirectCode.clear();
  Options.reset();
  TriedServers.clear();
  FromPool = false;
  URLPath.clear();
  RewritePath.clear();
  Header.clear();
}

void ReverseProxyClientClass::AnswerState::Recycle() {
  static_assert(sizeof(AnswerState) == 256, "every field reset below");
  Mode = RelayMode::None;
  Header.clear();
  ContentLength = -1;
  BytesSent = 0;
  HeaderBytes = 0;
  HeaderSent = false;
  CloseAfter = false;
  BuiltIn = false;
  Status.clear();
  LevelMemoType.clear();
  LevelMemoText.clear();
  BackendGzip = false;
  StoreGzip = false;
  CompressionLevel = -1;
  if (Buffer.capacity() > std::string().capacity()) {
    std::string().swap(Buffer);
  } else {
    Buffer.clear();
  }
  RewritePage = false;
  InflatePage = false;
  Charset.clear();
  BackendComplete = false;
  Overload = false;
  AnswerUnavailable = true;
}

ReverseProxyClientClass::ReverseProxyClientClass(ReverseProxyListenerLink& listener)
    : ProxyConnection(listener.SiteSnapshot().ServerStringMode,
                      listener.SiteSnapshot().SendBufferSize),
      FListenerThread(listener),
      FSite(listener.SiteSnapshot()),
      FSiteSettings(listener.SiteSettings()),
      FDefaultRule(listener.DefaultRule()) {
  WM_SECOND_TICK = SmallPrivateMessage(AllocateMsgHandler());
  WM_CONTINUE_TRANSFER = SmallPrivateMessage(AllocateMsgHandler());
  WM_ACCOUNT_CHECKED = SmallPrivateMessage(AllocateMsgHandler());
  FReceiveBufferSize = std::max(FSite.ReceiveBufferSize, 4096);
  FRuleSnapshot.Rule = FDefaultRule;
  FCache = listener.Cache();
  PreparePascalVariablesForReuse();
}

ReverseProxyClientClass::~ReverseProxyClientClass() = default;

void ReverseProxyClientClass::PrepareForConnection() {
  FRuleSnapshot.ForgetRoute(FDefaultRule);
  ReturnLentState();
  FLimits = LimitState{};
  FIdle = true;
  FPhase = PhaseIdle;
  // Outside a request head the socket's bytes are read by their taker (a body relay reads
  // into its own buffer), and a next request sent while this one is answered stays in the
  // kernel until it is read as a head: no read-ahead buffer is filled and freed per request.
  ReadAhead = false;
  PrepareSharedState(FSite.MaxRequestSize, FSite.TCPWindowSize);
  CoalesceSends = false;  // set per answer (SendRelayedHeader)
  DeferLate = false;      // set per request (HandleEndOfHeader: kept-alive answers go late)
  FLocalAddress.clear();
  // Nothing of the object's last client shows in this client's log and connection lines (nor
  // counts for its back end) before this client's first request sets them.
  FRequestHost.clear();
  FPath.clear();
  FParams.clear();
  FBackend.Host.clear();
  FBackend.Port.clear();
  SslContext = FSite.Secure == 1 && FWorkerThread != nullptr ? FWorkerThread->DefaultSslContext()
                                                             : nullptr;
  // TCP_NODELAY: inherited from the listening socket.
}

const std::string& ReverseProxyClientClass::LocalAddress() {
  if (FLocalAddress.empty()) FLocalAddress = GetXAddr();
  return FLocalAddress.str();
}

void ReverseProxyClientClass::ReleaseToPool() {
  ReleaseCacheObjects();
  DetachSharedParts();
  FBackend.Tls.reset();
  SslContext = nullptr;
  FRuleSnapshot.Rule = FDefaultRule;  // a removed rule is not kept alive by a pooled object
  // NTLM is bound to the connection: a pooled object forgets the handshake, and a late
  // account-check answer finds no pending check.
  if (FNtlmSession) FNtlmSession->Reset();
  ++FAccountCheckTag;
  FinishReleaseToPool();
}

void ReverseProxyClientClass::HandBackConnection(rproxyClient* backend) {
  FListenerThread.PostConnectionFinished(this, backend);
}

void ReverseProxyClientClass::WndProc(platform::Message& msg) {
  const unsigned m = msg.message;
  if (HandleConnectionMessage(msg)) return;
  if (m == WM_SECOND_TICK) {
    OnSecondTick(0);
  } else if (m == WM_ACCOUNT_CHECKED) {
    OnAccountChecked(static_cast<uint64_t>(msg.wParam), msg.lParam == 1);
  } else if (m == WM_CONTINUE_TRANSFER) {
    if (IsClosing()) return;
    if (FLimits.DeferredFinish) {
      FinishRequest();
      if (FClientClosed) ReleaseConnection();
      return;
    }
    FLimits.RuleLimitReached =
        FLimits.BandwidthRule != nullptr && FLimits.BandwidthRule->IsBandwidthLimitReached();
    if (FPhase != PhaseIdle && !FLimits.RuleLimitReached) {
      if (Paused() && FSentHandler == SentHandler::Relay) Resume();
      if (FBackendClient != nullptr && AllSent()) FBackendClient->ResumeReceiving(true);
      ResumeCachedAnswer();
    }
  } else {
    THttpMTConnection::WndProc(msg);
  }
}

// ---- Throttling ------------------------------------------------------------------------------

void ReverseProxyClientClass::OnSecondTick(uint64_t) {
  if (IsClosing() || FIdle) return;
  RearmThrottling();
}

void ReverseProxyClientClass::RearmThrottling() {
  FLimits.UploadBytes = 0;
  FLimits.DownloadBytes = 0;
  if (FRuleSnapshot.Rule) {
    FLimits.UploadLimit = FRuleSnapshot.Rule->GetULBWLimit() * 1024;
    FLimits.DownloadLimit = FRuleSnapshot.Rule->GetDLBWLimit() * 1024;
  }
  if (FLimits.UploadLimit > 0 || FLimits.DownloadLimit > 0 || FLimits.BandwidthRule != nullptr) {
    PostOwnMessage(WM_CONTINUE_TRANSFER);
  }
}

void ReverseProxyClientClass::AccountTransferredBytes(int64_t count) {
  if (count <= 0) return;
  if (FWorkerThread != nullptr) FWorkerThread->AddBytes(count);
  bool limited = false;
  if (FRequest->MethodKind == 2 && FPhase == PhaseReceivingBody && FLimits.UploadLimit > 0) {
    FLimits.UploadBytes += count;
    limited = FLimits.UploadBytes > FLimits.UploadLimit;
  } else if (FPhase == PhaseAnswering && FLimits.DownloadLimit > 0) {
    FLimits.DownloadBytes += count;
    limited = FLimits.DownloadBytes > FLimits.DownloadLimit;
  }
  if (FLimits.BandwidthRule != nullptr) {
    FLimits.RuleLimitReached = FLimits.BandwidthRule->AddBandwidthUsage(count);
    FLimits.RuleCheckTick = Now();
    limited = limited || FLimits.RuleLimitReached;
  }
  if (limited) {
    // Held until the next second's WM_SECOND_TICK re-arms the connection.
    if (FBackendClient != nullptr) FBackendClient->PauseReceiving(true);
  }
}

// ---- Time-outs ------------------------------------------------------------------------------

void ReverseProxyClientClass::CheckTimeouts() {
  if (IsClosing()) return;
  const uint64_t now = Now();
  if (FLimits.AwaitingRequest && FReader.Started() &&
      now - FLimits.RequestStartTick > static_cast<uint64_t>(FSite.RequestTotalTime) * 1000) {
    AbortConnection();
    return;
  }
  int limit;
  if (FIdle) {
    // Between two requests of a kept-alive connection, or waiting for the first one.
    limit = FKeepAlive && FRequestCount > 0 ? FSite.KeepAliveTimeout : FSite.RequestTimeout;
  } else {
    limit = FLimits.Wait <= WaitAfterClientSend ? FSite.ServerTransferTimeout : FSite.TransferTimeout;
  }
  if (limit <= 0 || now - FLimits.LastActivityTick < static_cast<uint64_t>(limit) * 1000) return;
  if (!FIdle && !FAnswer->HeaderSent && FSentHandler != SentHandler::Relay &&
      FSentHandler != SentHandler::Overload && !FAnswer->BuiltIn) {
    FAnswer->AnswerUnavailable = true;
    Answer404();
    return;
  }
  AbortConnection();
}

}  // namespace zv
