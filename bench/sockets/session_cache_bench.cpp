// Cost of storing a new TLS session in the external session cache when the cache is full (the
// steady state of a busy TLS listener: every new handshake stores one and drops the oldest).
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <string>

#include "platform/net/ssl_context.h"

namespace {

void BM_StoreIntoAFullCache(benchmark::State& state) {
  zv::platform::TSslAvlSessionCache cache;
  cache.MaxCacheSize = static_cast<std::size_t>(state.range(0));
  SSL_SESSION* session = SSL_SESSION_new();
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < cache.MaxCacheSize; ++i) cache.CacheSvrSession(session, std::to_string(next++));
  for (auto _ : state) cache.CacheSvrSession(session, std::to_string(next++));
  cache.Flush();
  SSL_SESSION_free(session);
}
BENCHMARK(BM_StoreIntoAFullCache)->Arg(1024)->Arg(20480);

}  // namespace

BENCHMARK_MAIN();
