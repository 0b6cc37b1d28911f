// The end of a request: the answer is complete; the back-end client is kept for the next
// request when its connection can carry one, else aborted; the request is finished (per-address
// count, traffic totals) and the connection waits for its next (possibly pipelined) request,
// closes gracefully, or is handed back to its listener.
//
// Place on the road: last phase of every request, and of the connection.
// In: EndResponse (relay, built-in answers; the relay's end in the back-end client's
// request-done finishes the request at once), WM_FINISH_REQUEST, WM_RELEASE_CONNECTION,
// the aborted back-end client's request-done.
// Out: the next request line is read; or Shutdown(1); or PostConnectionFinished.
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"

namespace zv {

void ReverseProxyClientClass::EndResponse(bool finishNow) {
  ReleaseCacheObjects();
  EndAnswer(finishNow);
}

void ReverseProxyClientClass::FinishRequest() {
  if (FIdle || FBackend.AbortInProgress) return;
  // A finished exchange's client is detached already (OutgoingRequestEnded, or the abort).
  if (FBackendClient != nullptr && FPhase != PhaseExchangeFinished) {
    platform::DetachHttpClientEvents(FBackendClient);
  }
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
  HeadAwaited();  // kept alive: a full listener may close it for a new client
  FPhase = PhaseIdle;
  FSentHandler = SentHandler::None;
  CoalesceSends = false;  // the next answer sets it again
  std::string().swap(FAnswer->Buffer);  // a compressed body buffer is not kept while idle
  if (FRequest->PerIPCounted && FRuleSnapshot.Rule) {
    FRuleSnapshot.Rule->RemoveClientIPConnection(ClientIP());
    FRequest->PerIPCounted = false;
  }
  FListenerThread.AddTraffic(
      static_cast<uint64_t>(FAnswer->HeaderBytes + FAnswer->BytesSent),
      static_cast<uint64_t>(FRequest->BodyReceived + static_cast<int64_t>(FRequest->HeaderBytes)));
  FLimits.BandwidthRule = nullptr;
  FLimits.AwaitingRequest = true;
  ContinueAfterRequest(FSite.MaxRequestSize, FSite.KeepAliveMaxRequests);
}

void ReverseProxyClientClass::ReleaseConnection() {
  if (FBeingFreed || FReleasing) return;
  FReleasing = true;
  ReleaseCacheObjects();
  if (!FAnyRequest) WriteRequestLogLines();  // refused, overloaded or left while connecting
  ReleaseOutgoingAndHandBack();
}

}  // namespace zv
