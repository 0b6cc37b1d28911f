// Request bodies: a body accepted for the back end is relayed as it arrives (the client is read
// only while the back-end socket has nothing queued); a body the proxy will not relay is read
// and dropped before the answer, so the connection stays usable.
//
// Place on the road: between the back-end request header and the back end's answer (relay),
// or before a built-in answer (dropped).
// In: the client socket's data-available events in the posted-data state, the back-end
// client's data-sent events (WM_BODY_READY after the request header went out).
// Out: body bytes on the back-end socket; the pending built-in answer after a dropped body.
#include <algorithm>

#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"

namespace zv {

void ReverseProxyClientClass::OnBackendDataSent(uint16_t error) {
  if (IsClosing()) return;
  if (error != 0) {
    FBackend.SendError = error;
    return;
  }
  if (!FRequest.BodyRelaying || FRequest.BodyReceived >= FRequest.BodyExpected) return;
  FLimits.Wait = WaitAfterBackendSend;
  if (!FBackend.BodyReadyPosted) {
    // The request header has gone out: the body may follow.
    FBackend.BodyReadyPosted = true;
    PostOwnMessage(WM_BODY_READY);
    return;
  }
  // The back-end socket drained what we relayed: read more of the client.
  if (Paused()) Resume();
}

void ReverseProxyClientClass::OnBackendReadyForBody() {
  FPhase = PhaseReceivingBody;
  if (FRequest.BodyExpected > 0 && Head().Version == "HTTP/1.1" &&
      Head().Expect.size() == 12 && (Head().Expect[0] == '1')) {
    // "Expect: 100-continue": the proxy itself tells the client to send the body.
    static constexpr char Continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    Send(Continue, sizeof Continue - 1);
  }
  SetLineMode(false);
  Resume();
}

void ReverseProxyClientClass::RelayRequestBody() {
  if (FBackendClient == nullptr) return;
  platform::TWSocket& backend = FBackendClient->CtrlSocket();
  if (FReceiveBuffer.size() < static_cast<size_t>(FSite.ReceiveBufferSize)) {
    FReceiveBuffer.resize(static_cast<size_t>(FSite.ReceiveBufferSize));
  }
  while (FRequest.BodyReceived < FRequest.BodyExpected) {
    const int64_t want = std::min<int64_t>(FRequest.BodyExpected - FRequest.BodyReceived,
                                           static_cast<int64_t>(FReceiveBuffer.size()));
    const int n = Receive(FReceiveBuffer.data(), static_cast<int>(want));
    if (n <= 0) break;
    FRequest.BodyReceived += n;
    AccountTransferredBytes(n);
    if (backend.Send(FReceiveBuffer.data(), n) < 0) {
      FBackend.SendError = platform::WSAENOTCONN;
      break;
    }
    FRequest.BodySent += n;
    if (backend.BufferedByteCount() > 0) {
      // The back end is slower than the client: wait for its socket to drain.
      Pause();
      break;
    }
  }
  if (FRequest.BodyReceived >= FRequest.BodyExpected) {
    // Whole body relayed: what follows in the client's buffer is the next request.
    FBodyError = 0;
    Pause();
    SetLineMode(true);
  }
}

void ReverseProxyClientClass::ReceiveDiscardedRequestBody() {
  char drop[8192];
  while (FRequest.BodyReceived < FRequest.BodyExpected) {
    const int64_t want = std::min<int64_t>(FRequest.BodyExpected - FRequest.BodyReceived,
                                           static_cast<int64_t>(sizeof drop));
    const int n = Receive(drop, static_cast<int>(want));
    if (n <= 0) return;
    FRequest.BodyReceived += n;
  }
  FRequest.BodyDropping = false;
  FBodyError = 0;
  Pause();
  SetLineMode(true);
  switch (FRequest.PostFlags) {
    case hg403: Answer403(); break;
    case hg401: Answer401(); break;
    case hgWillSendMySelf: AnswerRedirect(); break;
    default: Answer404(); break;
  }
}

}  // namespace zv
