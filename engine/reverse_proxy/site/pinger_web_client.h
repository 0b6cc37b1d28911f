// PingerWebClient: one back-end latency probe, an asynchronous GET of a server's probe URL that
// records the elapsed milliseconds, or -1 for a failure (no answer within 15 s, a refused
// connection, a failed TLS handshake, or status 403, 404 or 500 and above).
//
// TLS connections of a probe use the server's TLS files as its requests do (BackendTlsFiles): a
// server whose certificate those requests refuse (expired, not trusted) fails its probe and is
// not counted up. The certificate's name is checked only when the probe URL names the server by
// a host name: a request checks the name it sends (its Host), which the probe does not know, so
// a probe URL with an address checks the chain and the dates only. An HTTP proxy of the
// server's connection options is used; its SOCKS settings are not.
//
// Threads: created, run and ended on its listener's thread; its done handler runs there from
// the client's own loop, never inside a call the listener made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "platform/net/http_cli.h"
#include "platform/net/ssl_context.h"

namespace zv {

class HTTPClientConnectionOptions;

class PingerWebClient : public platform::THttpCli {
 public:
  using DoneCallback = std::function<void(PingerWebClient& probe)>;

  PingerWebClient(const std::string& url, DoneCallback done,
                  const HTTPClientConnectionOptions& options);
  // Clears the done handler and aborts a running request.
  ~PingerWebClient() override;

  // Elapsed milliseconds, or -1 for a failure; valid once the done callback ran.
  std::int32_t Result() const { return FResult; }
  // Why the server's certificate was refused ("certificate has expired"); empty when the probe
  // did not fail on the certificate. Valid once the done callback ran.
  const std::string& CertificateFault() const { return FCertificateFault; }

 private:
  void RequestDone(std::uint16_t error);

  std::uint32_t FStartTick;
  std::uint32_t FEndTick = 0;
  std::int32_t FResult = -1;
  DoneCallback FDone;
  std::string FCertificateFault;
  std::stringstream FReceived;
  std::shared_ptr<platform::TSslContext> FSsl;  // shared engine-wide by its files
};

}  // namespace zv
