#include "engine/reverse_proxy/site/pinger_web_client.h"

#include <utility>

#include "engine/core/stored_entries.h"
#include "engine/reverse_proxy/connection/rproxy_client.h"
#include "platform/os/system.h"

namespace zv {

namespace {

constexpr int kProbeTimeoutSeconds = 15;
constexpr const char* kProbeAgent = "Kestrona ZVWF/ZvProxy";

bool IsFailureStatus(int status) { return status == 403 || status == 404 || status >= 500; }

}  // namespace

PingerWebClient::PingerWebClient(const std::string& url, DoneCallback done,
                                 const HTTPClientConnectionOptions& options)
    : FStartTick(platform::GetTickCount()), FDone(std::move(done)) {
  URL = url;
  if (options.ProxyEnabled) {
    Proxy = options.ProxyServer;
    ProxyPort = options.ProxyPort;
  }
  RcvdStream = &FReceived;
  // The server's own TLS files, as its requests use them: a certificate those refuse fails the
  // probe too (no context: the files are unusable, and an https probe fails at its start).
  FSsl = platform::SharedClientSslContext(BackendTlsFiles(options));
  SslContext = FSsl.get();
  // The name the server's requests are checked against is the one each request sends (its
  // Host, for most rules), which a probe does not know: a probe URL that names the server by
  // its address checks the certificate's chain and dates only. A host name in the probe URL is
  // fixed, and the certificate must carry it.
  SslVerifyAddress = false;
  Timeout = kProbeTimeoutSeconds;
  Agent = kProbeAgent;
  OnRequestDone = [this](platform::THttpCli*, platform::THttpRequest, std::uint16_t error) {
    RequestDone(error);
  };
}

PingerWebClient::~PingerWebClient() {
  platform::DetachHttpClientEvents(this);
  Abort();
}

void PingerWebClient::RequestDone(std::uint16_t error) {
  FEndTick = platform::GetTickCount();
  FResult = error != 0 || IsFailureStatus(StatusCode())
                ? -1
                : static_cast<std::int32_t>(FEndTick - FStartTick);
  FCertificateFault = FResult < 0 ? TlsFailureText() : std::string();
  FReceived.str(std::string());
  if (FDone) FDone(*this);
}

}  // namespace zv
