// The outgoing client of either proxy: pause and resume of the answer for the relay's flow
// control.
#include "engine/proxy/connection/outgoing_http_client.h"

namespace zv {

void PausableHttpClient::PauseReceiving(bool bandwidth) {
  if (!Connected()) return;
  if (!CtrlSocket().Paused()) CtrlSocket().Pause();
  FPaused = true;
  if (bandwidth) FThrottlePaused = true;
}

void PausableHttpClient::ResumeReceiving(bool bandwidth) {
  if (FThrottlePaused && !bandwidth) return;  // only the next second lifts a throttle pause
  FPaused = false;
  FThrottlePaused = false;
  if (CtrlSocket().Paused()) CtrlSocket().Resume();
}

void PausableHttpClient::ProcessPendingData() {
  if (!CtrlSocket().Paused()) SocketDataAvailable(&CtrlSocket(), 0);
}

}  // namespace zv
