// The connection object itself: construction from the listener's snapshot, preparation for a
// new client on its worker, release to the pool, the six per-connection messages, throttling
// and the once-a-second time-outs.
//
// Place on the road: before the first request (PrepareForConnection) and after the last
// (ReleaseToPool); the messages drive every phase in between.
// Messages in: WM_BODY_READY, WM_ABORT_CONNECTION, WM_SECOND_TICK, WM_RELEASE_CONNECTION,
// WM_FINISH_REQUEST, WM_CONTINUE_TRANSFER (posted to the connection's own window).
// Messages out: WM_CONNECTION_FINISHED to the listener (through PostConnectionFinished).
#include <chrono>

#include "engine/core/header_constants.h"
#include "engine/reverse_proxy/auth/ntlm_server.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"

namespace zv {

namespace {

// Bytes read from the back end at once.
constexpr int kBackendReadSize = 65536;

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

ReverseProxyClientClass::ReverseProxyClientClass(ReverseProxyListenerLink& listener)
    : FListenerThread(listener),
      FSite(listener.SiteSnapshot()),
      FSiteSettings(listener.SiteSettings()),
      FDefaultRule(listener.DefaultRule()) {
  WM_BODY_READY = AllocateMsgHandler();
  WM_ABORT_CONNECTION = AllocateMsgHandler();
  WM_SECOND_TICK = AllocateMsgHandler();
  WM_RELEASE_CONNECTION = AllocateMsgHandler();
  WM_FINISH_REQUEST = AllocateMsgHandler();
  WM_CONTINUE_TRANSFER = AllocateMsgHandler();
  WM_ACCOUNT_CHECKED = AllocateMsgHandler();
  if (FSite.ServerStringMode == 0) {
    FServerString = std::string("Kestrona ZvProxy ") + ProductVersion;
  } else if (FSite.ServerStringMode == 1) {
    FServerString = "Kestrona ZvProxy";
  }
  if (FSite.ReceiveBufferSize < 4096) FSite.ReceiveBufferSize = 4096;
  if (FSite.SendBulkSize < 4096) FSite.SendBulkSize = 4096;
  BufSize = FSite.SendBufferSize > 0 ? FSite.SendBufferSize : 65536;
  FRuleSnapshot.Rule = FDefaultRule;
  FCache = listener.Cache();
  FReader.Head().Lines.reserve(32);
  PreparePascalVariablesForReuse();
}

ReverseProxyClientClass::~ReverseProxyClientClass() {
  FBeingFreed = true;
  OnDataAvailable = nullptr;
  OnDataSent = nullptr;
  if (FDnsSocket) {
    FDnsSocket->OnDnsLookupDone = nullptr;
    FDnsSocket->CancelDnsLookup();
  }
}

uint64_t ReverseProxyClientClass::Now() const { return FTicks ? FTicks() : SteadyMs(); }

uint64_t ReverseProxyClientClass::ReclaimStamp(ReclaimKind kind) {
  return (SteadyMs() << 1) | static_cast<uint64_t>(kind);
}

bool ReverseProxyClientClass::SetReclaimState(uint64_t value) {
  uint64_t current = FReclaim.load();
  while (current != ReclaimTaken) {
    if (FReclaim.compare_exchange_weak(current, value)) return true;
  }
  return false;
}

bool ReverseProxyClientClass::IsClosing() const {
  return FBeingFreed || FClosing || !FInUse || FBackend.AbortInProgress;
}

bool ReverseProxyClientClass::IsLive() const {
  return FInUse && FWorkerThread != nullptr && !FBeingFreed && !FClosing;
}

void ReverseProxyClientClass::PrepareForConnection() {
  ThreadAttach();
  AllocateHWnd();
  if (FBackendClient != nullptr) {
    FBackendClient->ThreadAttach();
    FBackendClient->ownerConnection = this;
    FBackendClient->workerThread = FWorkerThread;
    FBackendClient->ResetMarks();
    platform::DetachHttpClientEvents(FBackendClient);
    // A 64 KiB answer comes in one read (the buffer is taken per read and freed once drained).
    FBackendClient->CtrlSocket().BufSize = kBackendReadSize;
  }
  ClearSessionClosedFlag();
  FRuleSnapshot = RuleSnapshot{};
  FRuleSnapshot.Rule = FDefaultRule;
  FRequest = RequestState{};
  FAuth = AuthState{};
  FAnyRequest = false;
  FBackend.TriedServers.clear();
  FBackend.Header.clear();
  FBackend.SendError = 0;
  FBackend.AbortInProgress = false;
  FBackend.AfterAbort = 0;
  FBackend.ReleaseRequested = false;
  FBackend.BodyReadyPosted = false;
  FBackend.AnswerStarted = false;
  FAnswer = AnswerState{};
  FLimits = LimitState{};
  FVersion = "HTTP/1.0";
  FMethod = "GET";
  PostedDataReceived();  // request-line state, line mode on
  FKeepAlive = false;
  FInUse = true;
  FClosing = false;
  FBeingFreed = false;
  FIdle = true;
  FClientClosed = false;
  FReleasing = false;
  FOverLimit = false;
  FPhase = PhaseIdle;
  FRequestCount = 0;
  FSocketError = 0;
  FBodyError = 0;
  FLogStatus = "500";
  FClientHostName.clear();
  FLocalAddress = GetXAddr();
  FLimits.RequestStartTick = FLimits.LastActivityTick = Now();
  FLimits.AwaitingRequest = true;
  FSentHandler = SentHandler::None;
  FReader.Reset(static_cast<size_t>(FSite.MaxRequestSize > 0 ? FSite.MaxRequestSize : 32768));
  // Waiting for its first request: the listener may close it when it is full.
  FReclaim.store(ReclaimStamp(ReclaimKind::Idle));
  OnDataAvailable = [this](platform::TWSocket* s, uint16_t e) { ConnectionDataAvailable(s, e); };
  OnDataSent = [this](platform::TWSocket* s, uint16_t e) { ConnectionDataSent(s, e); };
  SslContext = FSite.Secure == 1 && FWorkerThread != nullptr ? FWorkerThread->DefaultSslContext()
                                                             : nullptr;
  if (FSite.TCPWindowSize > 0) {
    SetSocketRcvBufSize(FSite.TCPWindowSize);
    SetSocketSndBufSize(FSite.TCPWindowSize);
  }
  SetTcpNoDelay(true);
}

void ReverseProxyClientClass::ReleaseToPool() {
  ReleaseCacheObjects();
  FBeingFreed = true;
  if (Paused()) Resume();
  OnDataAvailable = nullptr;
  OnDataSent = nullptr;
  Abort();
  if (FBackendClient != nullptr) {
    platform::DetachHttpClientEvents(FBackendClient);
    FBackendClient->CtrlSocket().DeleteBufferedData();
    FBackendClient->ownerConnection = nullptr;
    FBackendClient->workerThread = nullptr;
    FBackendClient->ThreadDetach();
    FBackendClient = nullptr;
  }
  if (FDnsSocket) {
    FDnsSocket->OnDnsLookupDone = nullptr;
    FDnsSocket->CancelDnsLookup();
    FDnsSocket->ThreadDetach();
  }
  ThreadDetach();  // also unbinds the window: messages still queued for it are dropped
  if (FWorkerThread != nullptr) FWorkerThread->RemoveConnection(this);
  FInUse = false;
  FBackend.TriedServers.clear();
  FBackend.SslContext.reset();
  FBackend.SslContextKey.clear();
  FAnswer.Buffer.clear();
  FAnswer.Buffer.shrink_to_fit();  // a pooled object keeps no 2 MiB body
  SslContext = nullptr;
  DeleteBufferedData();
  FRuleSnapshot.Rule = FDefaultRule;  // a removed rule is not kept alive by a pooled object
  // NTLM is bound to the connection: a pooled object forgets the handshake, and a late
  // account-check answer finds no pending check.
  if (FNtlmSession) FNtlmSession->Reset();
  FAuth = AuthState{};
  ++FAccountCheckTag;
  PreparePascalVariablesForReuse();
}

void ReverseProxyClientClass::PostOwnMessage(unsigned message) {
  if (Handle() != 0) platform::PostMessage(Handle(), message, 0, 0);
}

void ReverseProxyClientClass::AbortConnection() {
  if (FBeingFreed || !FInUse) return;
  FClosing = true;
  PostOwnMessage(WM_ABORT_CONNECTION);
}

void ReverseProxyClientClass::OnSocketError() {
  if (FBeingFreed) return;
  FClosing = true;
  PostOwnMessage(WM_ABORT_CONNECTION);
}

void ReverseProxyClientClass::HandleBackGroundException(const std::exception&) {
  // An exception inside one of the connection's handlers ends the connection.
  OnSocketError();
  Abort();
}

void ReverseProxyClientClass::TriggerSessionClosed(uint16_t errCode) {
  FClientClosed = true;
  if (errCode != 0 && FSocketError == 0) FSocketError = errCode;
  TWSocketMTClient::TriggerSessionClosed(errCode);
}

int ReverseProxyClientClass::SendToClient(const char* data, int length) {
  FLimits.Wait = WaitAfterClientSend;
  Touch();
  return Send(data, length);
}

void ReverseProxyClientClass::WndProc(platform::Message& msg) {
  const unsigned m = msg.message;
  if (m == WM_SECOND_TICK) {
    OnSecondTick(0);
  } else if (m == WM_FINISH_REQUEST) {
    if (!IsClosing()) FinishRequest();
  } else if (m == WM_RELEASE_CONNECTION) {
    if (FBeingFreed) return;
    FBackend.AbortInProgress = false;
    FinishRequest();
    if (FIdle) ReleaseConnection();
  } else if (m == WM_ABORT_CONNECTION) {
    if (FBeingFreed) return;
    if (FClientClosed || State() == platform::wsClosed) {
      FClosing = false;  // the release must run
      RequestRelease();
    } else {
      Abort();  // the close event leads to the release
    }
  } else if (m == WM_ACCOUNT_CHECKED) {
    OnAccountChecked(static_cast<uint64_t>(msg.wParam), msg.lParam == 1);
  } else if (m == WM_BODY_READY) {
    if (!IsClosing()) OnBackendReadyForBody();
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
  if (FRequest.MethodKind == 2 && FPhase == PhaseReceivingBody && FLimits.UploadLimit > 0) {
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
  if (!FIdle && !FAnswer.HeaderSent && FSentHandler != SentHandler::Relay &&
      FSentHandler != SentHandler::Overload && !FAnswer.BuiltIn) {
    FAnswer.AnswerUnavailable = true;
    Answer404();
    return;
  }
  AbortConnection();
}

}  // namespace zv
