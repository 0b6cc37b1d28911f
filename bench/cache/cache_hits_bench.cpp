// Cost of one RAM cache hit as a worker thread pays it: LookupObject answering Serve for a fresh,
// complete object, then EndRAMRead. Run with 1 to 8 threads on 64 keys; all threads share the
// one CacheLock, so the per-thread time shows how much the lock serialises the workers.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/cache/proxy_cache.h"

namespace {

constexpr int KeyCount = 64;

int64_t Interval(void*, const std::string&, bool) { return 3600; }

zv::ProxyCache& SharedCache(int64_t bodySize) {
  static std::once_flag once;
  static std::unique_ptr<zv::ProxyCache> cache;
  std::call_once(once, [bodySize] {
    cache = std::make_unique<zv::ProxyCache>();
    cache->SetMaxFileSizes(1 << 20, 0);
    const std::string body(static_cast<size_t>(bodySize), 'b');
    for (int i = 0; i < KeyCount; ++i) {
      const std::string key = "<RProxy:bench>/object/" + std::to_string(i);
      zv::platform::TCriticalSection* lock = nullptr;
      zv::RAMFileCache* object = nullptr;
      zv::CacheBodyStream* stream = nullptr;
      {
        std::lock_guard<zv::platform::TCriticalSection> hold(cache->CacheLock());
        stream = cache->CreateRAMObject(key, lock, true, 0, object, bodySize);
      }
      stream->WriteAt(0, body.data(), body.size());
      object->SetAttributes("Content-Type: text/plain\r\n", "/", "200", "text/plain", 40000.5, false, false, bodySize);
      cache->EndRAMStore(object, false, true, 0, -1, bodySize - 1);
    }
  });
  return *cache;
}

void BM_RAMHit(benchmark::State& state) {
  zv::ProxyCache& cache = SharedCache(state.range(0));
  zv::CacheLookupRequest request;
  request.RAMEnabled = true;
  request.VerifyFrequency = &Interval;
  std::vector<std::string> keys;
  for (int i = 0; i < KeyCount; ++i) keys.push_back("<RProxy:bench>/object/" + std::to_string(i));
  size_t next = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    std::string key = keys[next++ % KeyCount];
    zv::RAMCacheSlot ram;
    zv::DiskCacheSlot disk;
    uint64_t waitTick = 0;
    cache.LookupObject(key, request, waitTick, ram, disk);
    if (ram.Status != zv::CacheTierStatus::Serve) state.SkipWithError("not served from the cache");
    cache.EndRAMRead(ram.Object, false);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RAMHit)->Arg(1024)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
