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
#include <cctype>
#include <string>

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
  if (Paused()) {
    Resume();
  } else {
    RelayRequestBody();
  }
}

void ReverseProxyClientClass::OnBackendReadyForBody() {
  FPhase = PhaseReceivingBody;
  FRequest.BodyMayFlow = true;
  std::string expect = Head().Expect;
  for (auto& c : expect) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (FRequest.BodyExpected > 0 && Head().Version == "HTTP/1.1" && expect == "100-continue") {
    // "Expect: 100-continue": the proxy itself tells the client to send the body.
    static constexpr char Continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    Send(Continue, sizeof Continue - 1);
  }
  // What the client sent meanwhile waits in the socket's buffer: no new event announces it.
  if (Paused()) Resume();
  RelayRequestBody();
}

void ReverseProxyClientClass::RelayRequestBody() {
  // Until the request header has gone to the back end the body stays in the client's buffer
  // (reading nothing keeps it there), so a fail-over can still send the request elsewhere.
  if (FBackendClient == nullptr || !FRequest.BodyMayFlow) return;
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
    // Whole body relayed: what follows in the client's buffer is the next request, read once
    // this one is finished.
    FBodyError = 0;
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
  switch (FRequest.PostFlags) {
    case hg403: Answer403(); break;
    case hg401: Answer401(); break;
    case hgWillSendMySelf: AnswerRedirect(); break;
    default: Answer404(); break;
  }
}

}  // namespace zv
