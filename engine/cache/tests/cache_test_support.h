// Shared fixture pieces of the cache tests: an injected tick and clock, and helpers that drive
// the request protocol the way a proxy does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "engine/cache/proxy_cache.h"

namespace zv::testing {

// Re-validation interval used by the tests: 60 seconds for every type except "text/never"
// (no interval).
inline int64_t TestInterval(void*, const std::string& contentType, bool) {
  return contentType == "text/never" ? -1 : 60;
}

// A lookup of the tiers given, with the tests' re-validation intervals.
inline CacheLookupRequest TestLookupRequest(bool ram, bool disk) {
  CacheLookupRequest request;
  request.RAMEnabled = ram;
  request.DiskEnabled = disk;
  request.VerifyFrequency = &TestInterval;
  return request;
}

template <class T>
CacheTierSlot<T>& TestSlotOf(RAMCacheSlot& ram, DiskCacheSlot& disk) {
  if constexpr (std::is_same_v<T, RAMFileCache>) {
    return ram;
  } else {
    return disk;
  }
}

// A store request for bytes start .. start + length - 1 of a body of fullLength bytes.
inline CacheStoreRequest TestStoreOf(int64_t start, int64_t length, int64_t fullLength,
                                     platform::TDateTime lastModified) {
  CacheStoreRequest store;
  store.SizeKnown = true;
  store.StartPosition = start;
  store.LastByte = start + length - 1;
  store.FullLength = fullLength;
  store.LastModified = lastModified;
  return store;
}

// One request that misses, stores `body` (all of it, or the part from `start` of a body of
// fullLength bytes) into the chosen tier of `cache` and ends, as a proxy does. Returns the
// store's status.
template <class T>
CacheTierStatus StoreBodyIn(ProxyCache& cache, std::string key, const std::string& body,
                            int64_t start = 0, int64_t fullLength = -1,
                            platform::TDateTime lastModified = 40000.5, bool compressed = false) {
  constexpr bool disk = std::is_same_v<T, DiskFileCache>;
  if (fullLength < 0) fullLength = static_cast<int64_t>(body.size());
  RAMCacheSlot ram;
  DiskCacheSlot diskSlot;
  uint64_t waitTick = 0;
  cache.LookupObject(key, TestLookupRequest(!disk, disk), waitTick, ram, diskSlot);
  CacheStoreRequest store =
      TestStoreOf(start, static_cast<int64_t>(body.size()), fullLength, lastModified);
  store.StoreCompressed = compressed;
  CacheTierSlot<T>& slot = TestSlotOf<T>(ram, diskSlot);
  if constexpr (std::is_same_v<T, RAMFileCache>) {
    cache.ReleaseDiskKeyBeingChecked(key);
    cache.BeginRAMStore(key, store, waitTick, slot);
  } else {
    cache.ReleaseRAMKeyBeingChecked(key);
    cache.BeginDiskStore(key, store, waitTick, slot);
  }
  const CacheTierStatus status = slot.Status;
  if (status == CacheTierStatus::Fill) {
    {
      std::lock_guard<platform::TCriticalSection> hold(*slot.Lock);
      slot.Stream->WriteAt(start, body.data(), body.size());
    }
    slot.Object->SetAttributes("Content-Type: text/plain\r\nX-Test: a, b\r\n", "/path", "200",
                               "text/plain", lastModified, false, false, -1);
    const int64_t end = start + static_cast<int64_t>(body.size());
    if constexpr (std::is_same_v<T, RAMFileCache>) {
      cache.EndRAMStore(slot.Object, false, start == 0 && end == fullLength, start, end,
                        fullLength - 1);
      cache.ReleaseRAMKeyBeingAdded(key);
    } else {
      cache.EndDiskStore(slot.Object, false, start == 0 && end == fullLength, start, end,
                         fullLength - 1);
      cache.ReleaseDiskKeyBeingAdded(key);
    }
  }
  return status;
}

// The rest of a partly stored body, as a proxy continues it: a lookup that continues after
// byte start - 1, then a continuing store of `rest` from `start` (of a body of fullLength bytes
// with that Last-Modified) of which only the first `written` bytes arrive. Returns the store's
// status; the lookup's status in `lookupStatus`.
template <class T>
CacheTierStatus ContinueStoreIn(ProxyCache& cache, std::string key, const std::string& rest,
                                int64_t start, int64_t fullLength, platform::TDateTime lastModified,
                                size_t written, CacheTierStatus& lookupStatus) {
  constexpr bool disk = std::is_same_v<T, DiskFileCache>;
  RAMCacheSlot ram;
  DiskCacheSlot diskSlot;
  uint64_t waitTick = 0;
  CacheLookupRequest lookup = TestLookupRequest(!disk, disk);
  lookup.RangeEnd = fullLength - 1;
  lookup.Continuing = true;
  lookup.LastByteSent = start - 1;
  lookup.WaitTimeoutMs = 0;
  cache.LookupObject(key, lookup, waitTick, ram, diskSlot);
  CacheTierSlot<T>& slot = TestSlotOf<T>(ram, diskSlot);
  lookupStatus = slot.Status;
  CacheStoreRequest store = TestStoreOf(start, static_cast<int64_t>(rest.size()), fullLength, lastModified);
  store.Continuing = true;
  if constexpr (disk) {
    cache.BeginDiskStore(key, store, waitTick, slot);
  } else {
    cache.BeginRAMStore(key, store, waitTick, slot);
  }
  const CacheTierStatus status = slot.Status;
  if (status == CacheTierStatus::Fill) {
    {
      std::lock_guard<platform::TCriticalSection> hold(*slot.Lock);
      slot.Stream->WriteAt(start, rest.data(), written);
    }
    const bool complete = written == rest.size();
    const int64_t end = start + static_cast<int64_t>(written);
    if constexpr (disk) {
      cache.EndDiskStore(slot.Object, false, complete, start, end, fullLength - 1);
      cache.ReleaseDiskKeyBeingAdded(key);
    } else {
      cache.EndRAMStore(slot.Object, false, complete, start, end, fullLength - 1);
      cache.ReleaseRAMKeyBeingAdded(key);
    }
  }
  return status;
}

class CacheTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetNowForTesting([this] { return Now; });
    Cache = std::make_unique<ProxyCache>([this] { return Tick; });
  }
  void TearDown() override {
    Cache.reset();
    platform::SetNowForTesting({});
  }

  void AdvanceSeconds(double seconds) { Now += seconds / platform::kSecsPerDay; }

  CacheLookupRequest Request(bool ram, bool disk) const { return TestLookupRequest(ram, disk); }

  static std::string ReadBody(CacheBodyStream* stream, platform::TCriticalSection* lock) {
    std::lock_guard<platform::TCriticalSection> hold(*lock);
    std::string body(static_cast<size_t>(stream->Size()), '\0');
    stream->ReadAt(0, body.data(), body.size());
    return body;
  }

  static CacheStoreRequest StoreOf(int64_t start, int64_t length, int64_t fullLength,
                                   platform::TDateTime lastModified) {
    return TestStoreOf(start, length, fullLength, lastModified);
  }

  template <class T>
  CacheTierStatus StoreBody(std::string key, const std::string& body, int64_t start = 0,
                            int64_t fullLength = -1, platform::TDateTime lastModified = 40000.5,
                            bool compressed = false) {
    return StoreBodyIn<T>(*Cache, std::move(key), body, start, fullLength, lastModified,
                          compressed);
  }

  // A lookup that expects Serve from the tier and returns the served body (ending the read).
  template <class T>
  std::string Serve(std::string key, int64_t rangeStart = 0, bool gzip = false) {
    constexpr bool disk = std::is_same_v<T, DiskFileCache>;
    RAMCacheSlot ram;
    DiskCacheSlot diskSlot;
    uint64_t waitTick = 0;
    CacheLookupRequest request = Request(!disk, disk);
    request.RangeStart = rangeStart;
    request.ClientAcceptsGzip = gzip;
    Cache->LookupObject(key, request, waitTick, ram, diskSlot);
    CacheTierSlot<T>& slot = SlotOf<T>(ram, diskSlot);
    if (slot.Status != CacheTierStatus::Serve) {
      ADD_FAILURE() << "status " << static_cast<int>(slot.Status);
      ReleaseAll(key, ram, diskSlot);
      return {};
    }
    std::string body = ReadBody(slot.Stream, slot.Lock);
    ReleaseAll(key, ram, diskSlot);
    return body;
  }

  // One request's hold on both tiers after its lookup.
  struct PendingRequest {
    std::string Key;
    RAMCacheSlot Ram;
    DiskCacheSlot Disk;
    uint64_t WaitTick = 0;
  };
  PendingRequest Lookup(std::string key, const CacheLookupRequest& request) {
    PendingRequest pending{std::move(key), {}, {}, 0};
    Cache->LookupObject(pending.Key, request, pending.WaitTick, pending.Ram, pending.Disk);
    return pending;
  }
  void ReleaseAll(PendingRequest& pending) { ReleaseAll(pending.Key, pending.Ram, pending.Disk); }

  // Ends whatever the lookup left on both tiers, as a proxy does at the end of a request.
  void ReleaseAll(const std::string& key, RAMCacheSlot& ram, DiskCacheSlot& disk) {
    if (ram.Status == CacheTierStatus::Fill) Cache->EndRAMStore(ram.Object, true, false, 0, 0, -1);
    if (ram.Status == CacheTierStatus::Serve || ram.Status == CacheTierStatus::Revalidate) {
      Cache->EndRAMRead(ram.Object, false);
    }
    if (disk.Status == CacheTierStatus::Fill) Cache->EndDiskStore(disk.Object, true, false, 0, 0, -1);
    if (disk.Status == CacheTierStatus::Serve || disk.Status == CacheTierStatus::Revalidate) {
      Cache->EndDiskRead(disk.Object, false);
    }
    if (ram.Status == CacheTierStatus::Miss || ram.Status == CacheTierStatus::Fill ||
        ram.Status == CacheTierStatus::Revalidate) {
      Cache->ReleaseRAMKeyBeingChecked(key);
    }
    if (disk.Status == CacheTierStatus::Miss || disk.Status == CacheTierStatus::Fill ||
        disk.Status == CacheTierStatus::Revalidate) {
      Cache->ReleaseDiskKeyBeingChecked(key);
    }
  }

  template <class T>
  static CacheTierSlot<T>& SlotOf(RAMCacheSlot& ram, DiskCacheSlot& disk) {
    return TestSlotOf<T>(ram, disk);
  }

  platform::TDateTime Now = 45000.25;
  uint64_t Tick = 1000000;
  std::unique_ptr<ProxyCache> Cache;
};

}  // namespace zv::testing
