// PingerWebClient: one back-end latency probe, an asynchronous GET of a server's probe URL that
// records the elapsed milliseconds, or -1 for a failure (no answer within 15 s, a refused
// connection, a failed TLS handshake, or status 403, 404 or 500 and above).
//
// TLS connections of a probe use the server's TLS files as its requests do (BackendTlsFiles): a
// server whose certificate those requests refuse (expired, self-signed, issued for another
// name) fails its probe and is not counted up. An HTTP proxy of the server's connection options
// is used; its SOCKS settings are not.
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

 private:
  void RequestDone(std::uint16_t error);

  std::uint32_t FStartTick;
  std::uint32_t FEndTick = 0;
  std::int32_t FResult = -1;
  DoneCallback FDone;
  std::stringstream FReceived;
  std::shared_ptr<platform::TSslContext> FSsl;  // shared engine-wide by its files
};

}  // namespace zv
