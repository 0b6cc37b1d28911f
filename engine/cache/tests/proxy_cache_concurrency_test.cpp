// Many requests on a few keys at once, with eviction, replacement by newer versions, discarded
// stores and administration purges running beside them. The sanitizers catch a use after free or
// a leak; the totals must come back to 0 once everything is removed.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "engine/cache/proxy_cache.h"

namespace zv {
namespace {

using Status = CacheTierStatus;

int64_t Interval(void*, const std::string&, bool) { return 60; }

// One request through the RAM tier as a proxy drives it; counts the answers it got.
void OneRequest(ProxyCache& cache, std::mt19937& random, std::atomic<int> (&seen)[7]) {
  std::string key = "<RProxy:s>/" + std::to_string(random() % 8);
  CacheLookupRequest lookup;
  lookup.RAMEnabled = true;
  lookup.VerifyFrequency = &Interval;
  lookup.NoCache = random() % 5 == 0;
  lookup.RangeStart = random() % 3 == 0 ? 100 : 0;
  RAMCacheSlot ram;
  DiskCacheSlot disk;
  uint64_t waitTick = 0;
  cache.LookupObject(key, lookup, waitTick, ram, disk);
  ++seen[static_cast<int>(ram.Status)];
  char buffer[64];
  if (ram.Status == Status::Serve) {
    {
      std::lock_guard<platform::TCriticalSection> hold(*ram.Lock);
      ram.Stream->ReadAt(0, buffer, sizeof buffer);
    }
    cache.EndRAMRead(ram.Object, false);
    return;
  }
  if (ram.Status == Status::Wait || ram.Status == Status::NotUsed) return;

  CacheStoreRequest store;
  store.SizeKnown = true;
  const int64_t full = 200 + static_cast<int64_t>(random() % 3) * 100;
  store.FullLength = full;
  store.StartPosition = lookup.RangeStart;
  store.LastByte = full - 1;
  store.LastModified = 40000 + static_cast<double>(random() % 2);
  cache.BeginRAMStore(key, store, waitTick, ram);
  ++seen[static_cast<int>(ram.Status)];
  if (ram.Status == Status::Fill) {
    const std::string body(static_cast<size_t>(full - store.StartPosition), 'b');
    {
      std::lock_guard<platform::TCriticalSection> hold(*ram.Lock);
      ram.Stream->WriteAt(store.StartPosition, body.data(), body.size());
    }
    ram.Object->SetAttributes("H: v\r\n", "/", "200", "text/html", store.LastModified, false, false, -1);
    cache.EndRAMStore(ram.Object, random() % 7 == 0, store.StartPosition == 0, store.StartPosition, -1, full - 1);
    cache.ReleaseRAMKeyBeingAdded(key);
  }
}

TEST(ProxyCacheConcurrencyTest, RequestsAndPurgesKeepTheTotalsExact) {
  std::atomic<uint64_t> tick{1};
  // Each reading of the clock moves it on by two seconds, so copies go stale while the
  // test runs and are revalidated, reused and replaced.
  std::atomic<int64_t> clockReads{0};
  platform::SetNowForTesting([&clockReads] { return 45000 + clockReads.fetch_add(1) * 2.0 / platform::kSecsPerDay; });
  ProxyCache cache([&tick] { return tick.fetch_add(1); });
  cache.SetCacheSizes(1500, 0);
  cache.SetMaxFileSizes(400, 0);
  std::atomic<int> seen[7] = {};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, &seen, t] {
      std::mt19937 random(t + 1);
      for (int i = 0; i < 3000; ++i) OneRequest(cache, random, seen);
    });
  }
  threads.emplace_back([&cache] {
    for (int i = 0; i < 200; ++i) {
      cache.DeleteCacheEntriesWithRegex({"/3$"});
      cache.PurgeReverseProxySite(i % 2 == 0 ? "s" : "t");
      cache.MakeRoomInRAM(true, 1);
      std::vector<std::string> rows;
      CacheStatistics statistics;
      cache.GetCacheData(rows, statistics);
    }
  });
  for (auto& thread : threads) thread.join();
  for (Status status : {Status::Miss, Status::Fill, Status::Revalidate, Status::Serve}) {
    EXPECT_GT(seen[static_cast<int>(status)].load(), 0) << static_cast<int>(status);
  }

  EXPECT_GE(cache.GetRAMCurrentSize(), 0);
  EXPECT_LE(cache.GetRAMCurrentSize(), 1500);
  cache.ClearCache(0);
  EXPECT_EQ(cache.GetRAMCurrentSize(), 0);
  platform::SetNowForTesting({});
}

}  // namespace
}  // namespace zv
