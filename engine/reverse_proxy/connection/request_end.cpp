// The end of a request: the answer is complete; the back-end client is kept for the next
// request when its connection can carry one, else aborted; the request is finished (per-address
// count, traffic totals) and the connection waits for its next (possibly pipelined) request,
// closes gracefully, or is handed back to its listener.
//
// Place on the road: last phase of every request, and of the connection.
// In: EndResponse (relay, built-in answers), WM_FINISH_REQUEST, WM_RELEASE_CONNECTION,
// the aborted back-end client's request-done.
// Out: the next request line is read; or Shutdown(1); or PostConnectionFinished.
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"

namespace zv {

void ReverseProxyClientClass::EndResponse() {
  ReleaseCacheObjects();
  FSentHandler = SentHandler::None;
  Pause();
  if (FBackendClient != nullptr) FBackendClient->PauseReceiving(false);
  if (!ReleaseBackendIfUnusable(1)) PostOwnMessage(WM_FINISH_REQUEST);
}

bool ReverseProxyClientClass::ReleaseBackendIfUnusable(int afterAbort) {
  FBackend.AfterAbort = afterAbort;
  if (FBackendClient == nullptr) return false;
  rproxyClient& cli = *FBackendClient;
  const bool usable = !(cli.ResponseConnection() == "close") && cli.Connected() &&
                      cli.State() == platform::httpReady && cli.CanReuseConnection() &&
                      FSocketError == 0 && FBodyError == 0 && FBackend.SendError == 0;
  // A client that never connected has nothing to abort, unless its owner is leaving.
  if (usable || (afterAbort != 2 && !cli.Connected() && cli.State() == platform::httpReady &&
                 FBackend.SendError == 0)) {
    return false;
  }
  AbortBackend();
  return true;
}

void ReverseProxyClientClass::AbortBackend() {
  rproxyClient& cli = *FBackendClient;
  platform::DetachHttpClientEvents(&cli);
  FBackend.AbortInProgress = true;
  cli.OnRequestDone = [this](platform::THttpCli*, platform::THttpRequest, uint16_t) {
    OnBackendAborted();
  };
  if (cli.Connected() && !cli.CtrlSocket().Paused()) cli.CtrlSocket().Pause();
  cli.Abort();
}

void ReverseProxyClientClass::OnBackendAborted() {
  FBackend.AbortInProgress = false;
  if (FBackendClient != nullptr) {
    FBackendClient->CtrlSocket().DeleteBufferedData();
    FBackendClient->OnRequestDone = nullptr;
    FBackendClient->ResetMarks();
    if (FBackendClient->CtrlSocket().Paused()) FBackendClient->CtrlSocket().Resume();
  }
  FBackend.SendError = 0;
  switch (FBackend.AfterAbort) {
    case 0:
      if (FBackend.ReleaseRequested) {  // the client left while the back end was reset
        FBackend.ReleaseRequested = false;
        ReleaseConnection();
      } else {
        StartBackendRequest();
      }
      break;
    case 1:
      if (FBackend.ReleaseRequested) {
        FBackend.ReleaseRequested = false;
        ReleaseConnection();
      } else {
        PostOwnMessage(WM_FINISH_REQUEST);
      }
      break;
    default: {
      rproxyClient* backend = FBackendClient;
      ReleaseToPool();
      FListenerThread.PostConnectionFinished(this, backend);
      break;
    }
  }
}

void ReverseProxyClientClass::FinishRequest() {
  if (FIdle || FBackend.AbortInProgress) return;
  if (FBackendClient != nullptr) platform::DetachHttpClientEvents(FBackendClient);
  if (FLimits.DeferredFinish) {
    FLimits.DeferredFinish = false;
  } else if (!FClientClosed && FLimits.BandwidthRule != nullptr &&
             FLimits.BandwidthRule->IsBandwidthLimitReached()) {
    FLimits.DeferredFinish = true;  // WM_CONTINUE_TRANSFER finishes it next second
    return;
  }
  ReleaseCacheObjects();
  WriteRequestLogLines();  // while the request's head is still there
  FIdle = true;
  SetReclaimState(ReclaimStamp(ReclaimKind::Idle));  // kept alive: reclaimable when full
  FPhase = PhaseIdle;
  FSentHandler = SentHandler::None;
  PostedDataReceived();  // request-line state, line mode on
  FReader.Reset(static_cast<size_t>(FSite.MaxRequestSize > 0 ? FSite.MaxRequestSize : 32768));
  if (FBackendClient != nullptr) FBackendClient->ResumeReceiving(true);
  FAnswer.Buffer.clear();
  if (FRequest.PerIPCounted && FRuleSnapshot.Rule) {
    FRuleSnapshot.Rule->RemoveClientIPConnection(FClientIP);
    FRequest.PerIPCounted = false;
  }
  FListenerThread.AddBytesSent(static_cast<uint64_t>(FAnswer.HeaderBytes + FAnswer.BytesSent));
  FListenerThread.AddBytesReceived(FRequest.BodyReceived + static_cast<int64_t>(FRequest.HeaderBytes));
  FLimits.BandwidthRule = nullptr;
  FLimits.AwaitingRequest = true;
  FLimits.RequestStartTick = Now();
  if (FBackend.ReleaseRequested) {
    FBackend.ReleaseRequested = false;
    ReleaseConnection();
    return;
  }
  if (State() != platform::wsConnected || FClientClosed || FSocketError != 0 || FBodyError > 0) {
    return;  // the disconnect releases the connection
  }
  if (FKeepAlive && (FSite.KeepAliveMaxRequests == 0 || FSite.KeepAliveMaxRequests > FRequestCount)) {
    // The next request (perhaps already in the socket's buffer: pipelining) is read now.
    Resume();
    return;
  }
  FKeepAlive = false;
  Shutdown(1);
  SetLineMode(false);
  FAnswer.CloseAfter = true;  // what the client still sends is dropped
  Resume();
}

void ReverseProxyClientClass::RequestRelease() {
  if (FBeingFreed || !FInUse) return;
  if (FBackend.AbortInProgress) {
    FBackend.ReleaseRequested = true;
    return;
  }
  PostOwnMessage(WM_RELEASE_CONNECTION);
}

void ReverseProxyClientClass::ReleaseConnection() {
  if (FBeingFreed || FReleasing) return;
  FReleasing = true;
  ReleaseCacheObjects();
  if (!FAnyRequest) WriteRequestLogLines();  // refused, overloaded or left while connecting
  if (FDnsSocket) {
    FDnsSocket->OnDnsLookupDone = nullptr;
    FDnsSocket->CancelDnsLookup();
  }
  if (FBackendClient != nullptr) {
    FSocketError = FSocketError != 0 ? FSocketError : -1;
    if (ReleaseBackendIfUnusable(2)) return;  // OnBackendAborted hands the connection back
  }
  rproxyClient* backend = FBackendClient;
  ReleaseToPool();
  FListenerThread.PostConnectionFinished(this, backend);
}

}  // namespace zv
