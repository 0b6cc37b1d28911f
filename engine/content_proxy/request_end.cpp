// The end of a request: the answer is complete; the upstream client is kept for the next
// request when its connection can carry one, else aborted; the request is completed (per-client
// count, traffic totals) and the connection waits for its next (possibly pipelined) request,
// closes gracefully, or is handed back to its listener.
//
// Place on the road: last phase of every request, and of the connection.
// In: EndAnswer (relay, built-in answers), WM_FINISH_REQUEST, WM_RELEASE_CONNECTION, the
// aborted upstream client's request-done.
// Out: the next request line is read; or Shutdown(1); or PostConnectionDone.
#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_permissions.h"

namespace zv {

void ContentProxyClientClass::EndAnswer() {
  FSentHandler = SentHandler::None;
  Pause();
  if (FUpstreamClient != nullptr) FUpstreamClient->PauseReceiving(false);
  if (!ReleaseUpstreamIfUnusable(1)) PostOwnMessage(WM_FINISH_REQUEST);
}

bool ContentProxyClientClass::ReleaseUpstreamIfUnusable(int afterAbort) {
  FUpstream.AfterAbort = afterAbort;
  if (FUpstreamClient == nullptr) return false;
  cproxyClient& cli = *FUpstreamClient;
  const bool usable = cli.ResponseConnection() != "close" && cli.Connected() &&
                      cli.State() == platform::httpReady && cli.CanReuseConnection() &&
                      FSocketError == 0 && FBodyError == 0 && FUpstream.SendError == 0;
  // A client that never connected has nothing to abort, unless its owner is leaving.
  if (usable || (afterAbort != 2 && !cli.Connected() && cli.State() == platform::httpReady &&
                 FUpstream.SendError == 0)) {
    return false;
  }
  AbortUpstream();
  return true;
}

void ContentProxyClientClass::AbortUpstream() {
  cproxyClient& cli = *FUpstreamClient;
  platform::DetachHttpClientEvents(&cli);
  FUpstream.AbortInProgress = true;
  cli.OnRequestDone = [this](platform::THttpCli*, platform::THttpRequest, uint16_t) {
    UpstreamAborted();
  };
  if (cli.Connected() && !cli.CtrlSocket().Paused()) cli.CtrlSocket().Pause();
  cli.Abort();
}

void ContentProxyClientClass::UpstreamAborted() {
  FUpstream.AbortInProgress = false;
  if (FUpstreamClient != nullptr) {
    FUpstreamClient->CtrlSocket().DeleteBufferedData();
    FUpstreamClient->OnRequestDone = nullptr;
    FUpstreamClient->ResetMarks();
    if (FUpstreamClient->CtrlSocket().Paused()) FUpstreamClient->CtrlSocket().Resume();
  }
  FUpstream.SendError = 0;
  switch (FUpstream.AfterAbort) {
    case 0:
      if (FUpstream.ReleaseRequested) {  // the client left while the upstream was reset
        FUpstream.ReleaseRequested = false;
        ReleaseConnection();
      } else {
        SendUpstreamRequest();
      }
      break;
    case 1:
      if (FUpstream.ReleaseRequested) {
        FUpstream.ReleaseRequested = false;
        ReleaseConnection();
      } else {
        PostOwnMessage(WM_FINISH_REQUEST);
      }
      break;
    default: {
      cproxyClient* client = FUpstreamClient;
      ReleaseToPool();
      FListenerThread.PostConnectionDone(this, client);
      break;
    }
  }
}

void ContentProxyClientClass::CompleteRequest() {
  if (FPhase == CProxyPhase::Idle || FUpstream.AbortInProgress) return;
  if (FUpstreamClient != nullptr) platform::DetachHttpClientEvents(FUpstreamClient);
  LogRequest();  // request_log.cpp
  FPhase = CProxyPhase::Idle;
  FSentHandler = SentHandler::None;
  PostedDataReceived();  // request-line state, line mode on
  FReader.Reset(static_cast<size_t>(FSettings.MaxRequestSize > 0 ? FSettings.MaxRequestSize : 32768));
  if (FUpstreamClient != nullptr) FUpstreamClient->ResumeReceiving(true);
  if (FRequest.PerIPCounted) {
    FPermissions.ReleaseClientConnection(FClientIP);
    FRequest.PerIPCounted = false;
  }
  FListenerThread.AddDownloadBytes(static_cast<uint64_t>(FAnswer.HeaderBytes + FAnswer.BytesSent));
  FListenerThread.AddUploadBytes(static_cast<uint64_t>(FRequest.BodyReceived) + FRequest.HeaderBytes);
  FLimits.AwaitingRequest = false;
  FLimits.RequestStartTick = Now();
  if (FUpstream.ReleaseRequested) {
    FUpstream.ReleaseRequested = false;
    ReleaseConnection();
    return;
  }
  if (State() != platform::wsConnected || FClientClosed || FSocketError != 0 || FBodyError > 0) {
    return;  // the disconnect releases the connection
  }
  const int maxRequests = FSettings.KeepAlive.KeepAliveMaxRequests;
  if (FKeepAlive && (maxRequests == 0 || FRequestCount < maxRequests)) {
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

void ContentProxyClientClass::RequestRelease() {
  if (FBeingFreed || !FInUse) return;
  if (FUpstream.AbortInProgress) {
    FUpstream.ReleaseRequested = true;
    return;
  }
  PostOwnMessage(WM_RELEASE_CONNECTION);
}

void ContentProxyClientClass::ReleaseConnection() {
  if (FBeingFreed || FReleasing) return;
  FReleasing = true;
  if (FRequest.PerIPCounted) {
    FPermissions.ReleaseClientConnection(FClientIP);
    FRequest.PerIPCounted = false;
  }
  if (FDnsSocket) {
    FDnsSocket->OnDnsLookupDone = nullptr;
    FDnsSocket->CancelDnsLookup();
  }
  CloseTunnelSocket();
  if (FUpstreamClient != nullptr) {
    FSocketError = FSocketError != 0 ? FSocketError : -1;
    if (ReleaseUpstreamIfUnusable(2)) return;  // UpstreamAborted hands the connection back
  }
  cproxyClient* client = FUpstreamClient;
  ReleaseToPool();
  FListenerThread.PostConnectionDone(this, client);
}

}  // namespace zv
