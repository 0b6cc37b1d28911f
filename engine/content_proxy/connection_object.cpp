// The connection object itself: construction from the listener's snapshot, preparation for a
// new client on its worker, release to the pool, the per-connection messages and the
// once-a-second time-outs.
//
// Place on the road: before the first request (PrepareForConnection) and after the last
// (ReleaseToPool); the messages drive every phase in between.
// Messages in: WM_BODY_READY, WM_ABORT_CONNECTION, WM_RELEASE_CONNECTION, WM_FINISH_REQUEST
// (posted to the connection's own window).
// Messages out: WM_CPROXY_CONNECTION_DONE to the listener (PostConnectionDone).
#include <chrono>

#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/core/header_constants.h"

namespace zv {

namespace {

// Bytes read from the upstream server at once.
constexpr int kUpstreamReadSize = 65536;

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

ContentProxyClientClass::ContentProxyClientClass(ContentProxyListenerLink& listener)
    : FListenerThread(listener),
      FSettings(listener.Snapshot()),
      FPermissions(listener.Permissions()) {
  WM_BODY_READY = AllocateMsgHandler();
  WM_ABORT_CONNECTION = AllocateMsgHandler();
  WM_RELEASE_CONNECTION = AllocateMsgHandler();
  WM_FINISH_REQUEST = AllocateMsgHandler();
  if (FSettings.ServerStringMode == 0) {
    FServerString = std::string("Kestrona ZvProxy ") + ProductVersion;
  } else if (FSettings.ServerStringMode == 1) {
    FServerString = "Kestrona ZvProxy";
  }
  if (FSettings.ReceiveBufferSize < 4096) FSettings.ReceiveBufferSize = 4096;
  if (FSettings.SendBulkSize < 4096) FSettings.SendBulkSize = 4096;
  BufSize = FSettings.SendBufferSize > 0 ? FSettings.SendBufferSize : 65536;
  FReader.SetForwardProxyMode(true);
  FReader.Head().Lines.reserve(32);
  PreparePascalVariablesForReuse();
}

ContentProxyClientClass::~ContentProxyClientClass() {
  FBeingFreed = true;
  OnDataAvailable = nullptr;
  OnDataSent = nullptr;
  if (FDnsSocket) {
    FDnsSocket->OnDnsLookupDone = nullptr;
    FDnsSocket->CancelDnsLookup();
  }
  if (FTunnelSocket) {
    FTunnelSocket->OnSessionConnected = nullptr;
    FTunnelSocket->OnDataAvailable = nullptr;
    FTunnelSocket->OnDataSent = nullptr;
    FTunnelSocket->OnSessionClosed = nullptr;
  }
}

uint64_t ContentProxyClientClass::Now() const { return FTicks ? FTicks() : SteadyMs(); }

bool ContentProxyClientClass::IsClosing() const {
  return FBeingFreed || FClosing || !FInUse || FUpstream.AbortInProgress;
}

bool ContentProxyClientClass::IsLive() const {
  return FInUse && FWorkerThread != nullptr && !FBeingFreed && !FClosing;
}

void ContentProxyClientClass::PrepareForConnection() {
  ThreadAttach();
  AllocateHWnd();
  if (FUpstreamClient != nullptr) {
    FUpstreamClient->ThreadAttach();
    FUpstreamClient->owner = this;
    FUpstreamClient->ownerThread = FWorkerThread;
    FUpstreamClient->ResetMarks();
    platform::DetachHttpClientEvents(FUpstreamClient);
    FUpstreamClient->CtrlSocket().BufSize = kUpstreamReadSize;
  }
  if (FDnsSocket) FDnsSocket->ThreadAttach();
  ClearSessionClosedFlag();
  FRequest = RequestState{};
  FUpstream.SendError = 0;
  FUpstream.AbortInProgress = false;
  FUpstream.AfterAbort = 0;
  FUpstream.ReleaseRequested = false;
  FUpstream.BodyReadyPosted = false;
  FUpstream.AnswerStarted = false;
  FUpstream.Complete = false;
  FAnswer.Mode = CProxyBodyMode::None;
  FAnswer.BuiltIn = FAnswer.CloseAfter = FAnswer.HeaderSent = false;
  FAnswer.BytesSent = FAnswer.HeaderBytes = 0;
  FLimits = LimitState{};
  FVersion = "HTTP/1.0";
  FMethod = "GET";
  PostedDataReceived();  // request-line state, line mode on
  FKeepAlive = false;
  FInUse = true;
  FClosing = false;
  FBeingFreed = false;
  FClientClosed = false;
  FReleasing = false;
  FAnyRequest = false;
  FOverLimit = false;
  FPhase = CProxyPhase::Idle;
  FRequestCount = 0;
  FSocketError = 0;
  FBodyError = 0;
  FLogStatus = "500";
  FClientHostName.clear();
  FClientCountry = "-";
  FLimits.RequestStartTick = FLimits.LastActivityTick = Now();
  FSentHandler = SentHandler::None;
  FReader.Reset(static_cast<size_t>(FSettings.MaxRequestSize > 0 ? FSettings.MaxRequestSize : 32768));
  OnDataAvailable = [this](platform::TWSocket* s, uint16_t e) { ConnectionDataAvailable(s, e); };
  OnDataSent = [this](platform::TWSocket* s, uint16_t e) { ConnectionDataSent(s, e); };
  if (FSettings.TCPWindowSize > 0) {
    SetSocketRcvBufSize(FSettings.TCPWindowSize);
    SetSocketSndBufSize(FSettings.TCPWindowSize);
  }
  SetTcpNoDelay(true);
}

void ContentProxyClientClass::ReleaseToPool() {
  FBeingFreed = true;
  FProxyAuth.ResetConnection();
  if (Paused()) Resume();
  OnDataAvailable = nullptr;
  OnDataSent = nullptr;
  Abort();
  if (FUpstreamClient != nullptr) {
    platform::DetachHttpClientEvents(FUpstreamClient);
    FUpstreamClient->CtrlSocket().DeleteBufferedData();
    FUpstreamClient->owner = nullptr;
    FUpstreamClient->ownerThread = nullptr;
    FUpstreamClient->SslContext = nullptr;
    FUpstreamClient->ThreadDetach();
    FUpstreamClient = nullptr;
  }
  if (FDnsSocket) {
    FDnsSocket->OnDnsLookupDone = nullptr;
    FDnsSocket->CancelDnsLookup();
    FDnsSocket->ThreadDetach();
  }
  if (FTunnelSocket) {
    CloseTunnelSocket();
    FTunnelSocket->ThreadDetach();
  }
  ThreadDetach();  // also unbinds the window: messages still queued for it are dropped
  if (FWorkerThread != nullptr) FWorkerThread->RemoveConnection(this);
  FInUse = false;
  FUpstream.SslContext.reset();
  DeleteBufferedData();
  PreparePascalVariablesForReuse();
}

void ContentProxyClientClass::PostOwnMessage(unsigned message) {
  if (Handle() != 0) platform::PostMessage(Handle(), message, 0, 0);
}

void ContentProxyClientClass::AbortConnection() {
  if (FBeingFreed || !FInUse) return;
  FClosing = true;
  PostOwnMessage(WM_ABORT_CONNECTION);
}

void ContentProxyClientClass::OnSocketError() {
  if (FBeingFreed) return;
  FClosing = true;
  PostOwnMessage(WM_ABORT_CONNECTION);
}

void ContentProxyClientClass::HandleBackGroundException(const std::exception&) {
  OnSocketError();
  Abort();
}

void ContentProxyClientClass::TriggerSessionClosed(uint16_t errCode) {
  FClientClosed = true;
  if (errCode != 0 && FSocketError == 0) FSocketError = errCode;
  TWSocketMTClient::TriggerSessionClosed(errCode);
}

int ContentProxyClientClass::SendToClient(const char* data, int length) {
  FLimits.WaitingForUpstream = false;
  Touch();
  return Send(data, length);
}

void ContentProxyClientClass::CountTraffic(int64_t bytes, bool upload) {
  if (bytes <= 0) return;
  if (FWorkerThread != nullptr) FWorkerThread->AddBytes(bytes);
  // Per-connection caps and the proxy-wide quota: the side that exceeded its second's share
  // waits for the next second.
  if (upload && FSettings.UploadLimit > 0) FLimits.UploadBytes += bytes;
  if (!upload && FSettings.DownloadLimit > 0) FLimits.DownloadBytes += bytes;
  if (FSettings.QuotaEnabled && FPermissions.AddTraffic(bytes)) FLimits.QuotaHeld = true;
  if (upload && UploadHeld()) {
    if (!Paused()) Pause();
  } else if (!upload && DownloadHeld()) {
    if (FTunnel.Connected) {
      if (!FTunnelSocket->Paused()) FTunnelSocket->Pause();
    } else if (FUpstreamClient != nullptr) {
      FUpstreamClient->PauseReceiving(true);
    }
  }
}

void ContentProxyClientClass::SecondTick() {
  if (IsClosing()) return;
  if (FTunnel.Connected) {
    TunnelSecondTick();
    return;
  }
  const bool uploadHeld = UploadHeld();
  const bool downloadHeld = DownloadHeld();
  FLimits.UploadBytes = 0;
  FLimits.DownloadBytes = 0;
  FLimits.QuotaHeld = false;
  if (uploadHeld && Paused() && FRequest.BodyRelaying) {
    Resume();
    RelayRequestBody();
  }
  if (downloadHeld && FUpstreamClient != nullptr && AllSent()) {
    FUpstreamClient->ResumeReceiving(true);
    FUpstreamClient->ProcessPendingData();
  }
}

void ContentProxyClientClass::WndProc(platform::Message& msg) {
  const unsigned m = msg.message;
  if (m == WM_FINISH_REQUEST) {
    if (!IsClosing()) CompleteRequest();
  } else if (m == WM_RELEASE_CONNECTION) {
    if (FBeingFreed) return;
    FUpstream.AbortInProgress = false;
    if (FPhase != CProxyPhase::Idle) CompleteRequest();
    ReleaseConnection();
  } else if (m == WM_ABORT_CONNECTION) {
    if (FBeingFreed) return;
    if (FClientClosed || State() == platform::wsClosed) {
      FClosing = false;  // the release must run
      RequestRelease();
    } else {
      Abort();  // the close event leads to the release
    }
  } else if (m == WM_BODY_READY) {
    if (!IsClosing()) OnUpstreamReadyForBody();
  } else {
    THttpMTConnection::WndProc(msg);
  }
}

// ---- Time-outs ------------------------------------------------------------------------------

void ContentProxyClientClass::CheckTimeouts() {
  if (IsClosing()) return;
  const uint64_t now = Now();
  const KeepAliveSettings& k = FSettings.KeepAlive;
  // A request head that takes longer than "Request Total Time" in all is cut.
  if (FLimits.AwaitingRequest && FReader.Started() &&
      now - FLimits.RequestStartTick > static_cast<uint64_t>(k.RequestTotalTime) * 1000) {
    AbortConnection();
    return;
  }
  int limit;
  if (FPhase == CProxyPhase::Idle) {
    limit = FKeepAlive && FRequestCount > 0 ? k.KeepAliveTimeout : k.RequestTimeout;
  } else {
    limit = FLimits.WaitingForUpstream ? k.ServerTransferTimeout : k.TransferTimeout;
  }
  if (limit <= 0 || now - FLimits.LastActivityTick < static_cast<uint64_t>(limit) * 1000) return;
  // Nothing sent to the client yet: the target did not answer in time.
  if (FPhase != CProxyPhase::Idle && !FAnswer.HeaderSent && FSentHandler != SentHandler::Overload &&
      !FAnswer.BuiltIn) {
    Answer404();
    return;
  }
  AbortConnection();
}

}  // namespace zv
