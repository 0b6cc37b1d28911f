// The connect-time check of a site's per-client-address DDoS guard, as the site's listeners use
// it. The guard itself belongs to the DDoS module; the engine's start-up plugs an adapter of the
// site's guard in here (ReverseProxy::SetClientConnectGuard). While none is plugged in, every
// client is admitted.
//
// Threads: called from worker threads (a connect, the end of a reverse lookup); the guard locks
// itself.
#pragma once

#include <cstdint>
#include <string>

namespace zv {

class ClientConnectGuard {
 public:
  virtual ~ClientConnectGuard() = default;
  // False refuses the client: it has exceeded one of the per-address answer limits (valid
  // answers, 4xx answers, 404 answers) within their periods.
  virtual bool CheckClientLimits(const std::string& clientIP, std::int32_t maxValidAnswers,
                                 std::int32_t max4xxAnswers, std::int32_t max404Answers) = 0;
};

}  // namespace zv
