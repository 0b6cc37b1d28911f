// rproxyClient: pause and resume of the back end's answer for the relay's flow control.
#include "engine/proxy/connection/outgoing_http_client.h"

#include "engine/core/path_utils.h"
#include "protocol/connection_options.h"

namespace zv {

platform::ClientSslFiles BackendTlsFiles(const HTTPClientConnectionOptions& o) {
  std::string caFile = o.CAFile;
  if (!caFile.empty() && caFile.find('/') == std::string::npos) {
    caFile = JoinPath(GetProgramFolder(), caFile);
  }
  return {o.CertFile, o.PrivateKeyFile, caFile, o.VerifyPeer};
}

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
