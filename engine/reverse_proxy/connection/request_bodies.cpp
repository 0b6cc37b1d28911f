// Request bodies: a body accepted for the back end is relayed as it arrives (the client is read
// only while the back-end socket has nothing queued); a body the proxy will not relay is read
// and dropped before the answer, so the connection stays usable.
//
// Place on the road: between the back-end request header and the back end's answer (relay),
// or before a built-in answer (dropped).
// In: the client socket's data-available events in the posted-data state, the back-end
// client's data-sent events (WM_BODY_READY after the request header went out). The relay and
// the drop themselves are the connection base's (proxy_connection.h).
// Out: body bytes on the back-end socket; the pending built-in answer after a dropped body.
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"

namespace zv {

void ReverseProxyClientClass::OnBackendReadyForBody() {
  FPhase = PhaseReceivingBody;
  StartBodyRelay();
}

void ReverseProxyClientClass::ReceiveDiscardedRequestBody() {
  if (!DropRequestBody()) return;
  switch (FRequest->PostFlags) {
    case hg403: Answer403(); break;
    case hg401: Answer401(); break;
    case hgWillSendMySelf: AnswerRedirect(); break;
    default: Answer404(); break;
  }
}

}  // namespace zv
