// The end of a request: the answer is complete; the upstream client is kept for the next
// request when its connection can carry one, else aborted; the request is completed (per-client
// count, traffic totals) and the connection waits for its next (possibly pipelined) request,
// closes gracefully, or is handed back to its listener.
//
// Place on the road: last phase of every request, and of the connection.
// In: EndAnswer (relay, built-in answers), WM_FINISH_REQUEST, WM_RELEASE_CONNECTION, the
// aborted upstream client's request-done. The reuse or abort of the upstream client and the
// keep-alive end are the connection base's (proxy_connection.h); this file keeps what is the
// content proxy's own.
// Out: the next request line is read; or Shutdown(1); or PostConnectionDone.
#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_permissions.h"

namespace zv {

void ContentProxyClientClass::FinishRequest() {
  if (FPhase == CProxyPhase::Idle || FUpstream.AbortInProgress) return;
  if (FUpstreamClient != nullptr) platform::DetachHttpClientEvents(FUpstreamClient);
  ReleaseCacheObjects();  // cache_use.cpp
  LogRequest();  // request_log.cpp
  FPhase = CProxyPhase::Idle;
  FSentHandler = SentHandler::None;
  if (FRequest.PerIPCounted) {
    FPermissions.ReleaseClientConnection(ClientIP());
    FRequest.PerIPCounted = false;
  }
  FListenerThread.AddDownloadBytes(static_cast<uint64_t>(FAnswer.HeaderBytes + FAnswer.BytesSent));
  FListenerThread.AddUploadBytes(static_cast<uint64_t>(FRequest.BodyReceived) + FRequest.HeaderBytes);
  FLimits.AwaitingRequest = false;
  HeadAwaited();  // kept alive: a full listener may close it for a new client
  ContinueAfterRequest(FSettings.MaxRequestSize, FSettings.KeepAlive.KeepAliveMaxRequests);
}

void ContentProxyClientClass::ReleaseConnection() {
  if (FBeingFreed || FReleasing) return;
  FReleasing = true;
  if (FRequest.PerIPCounted) {
    FPermissions.ReleaseClientConnection(ClientIP());
    FRequest.PerIPCounted = false;
  }
  CloseTunnelSocket();
  ReleaseCacheObjects();
  // The connection's last request that no completion logged is logged here, "500" unless an
  // answer set its status: a connection that sent none (refused "4032", overloaded "5032", or
  // closed or timed out before a request), one whose request was still served (its outgoing
  // client being reset), or one that ended inside a request head. After a completed answer
  // nothing more is logged.
  if (!FAnyRequest || FPhase != CProxyPhase::Idle) {
    LogRequest();
  } else if (FReader.Started()) {
    TakeUnfinishedHead();
    FLogStatus = "500";
    LogRequest();
  }
  ReleaseOutgoingAndHandBack();
}

}  // namespace zv
