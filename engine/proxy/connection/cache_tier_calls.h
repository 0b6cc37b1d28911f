// The proxy cache's per-tier operations under one name per operation, so that the connection's
// cache steps are written once for both tiers (RAM and disk).
#pragma once

#include <string>

#include "engine/cache/proxy_cache.h"

namespace zv {

// Declared but not defined, so use with any type other than the two tiers below stops at compile
// time. The members are static and hold no state; the cache is passed to each call.
template <class T>
struct CacheTierCalls;

template <>
struct CacheTierCalls<RAMFileCache> {
  // The slot type belongs to the tier, so code written for both tiers has to choose it along with
  // T. The key and waitTick are handed on by reference and may come back changed.
  static void BeginStore(ProxyCache& cache, std::string& key, const CacheStoreRequest& request,
                         uint64_t& waitTick, RAMCacheSlot& slot) {
    cache.BeginRAMStore(key, request, waitTick, slot);
  }
  // The three sizes at the end share one type, so swapped arguments would compile unnoticed.
  static void EndStore(ProxyCache& cache, RAMFileCache* object, bool discard, bool complete,
                       int64_t start, int64_t endWritten, int64_t registeredEnd) {
    cache.EndRAMStore(object, discard, complete, start, endWritten, registeredEnd);
  }
  static void LeaveStore(ProxyCache& cache, RAMFileCache* object) { cache.LeaveRAMStore(object); }
  static void EndRead(ProxyCache& cache, RAMFileCache* object, bool stamp) {
    cache.EndRAMRead(object, stamp);
  }
  static void ReleaseChecking(ProxyCache& cache, const std::string& key) {
    cache.ReleaseRAMKeyBeingChecked(key);
  }
  static void ReleaseAdding(ProxyCache& cache, const std::string& key) {
    cache.ReleaseRAMKeyBeingAdded(key);
  }
  // The first argument is fixed to false here and in the disk version, so callers cannot choose
  // it.
  static bool Fits(ProxyCache& cache, int64_t oldSize, int64_t newSize) {
    return cache.FitsInRAM(false, oldSize, newSize);
  }
};

// Names and parameter order must match the RAM version, because the same template code calls both.
template <>
struct CacheTierCalls<DiskFileCache> {
  static void BeginStore(ProxyCache& cache, std::string& key, const CacheStoreRequest& request,
                         uint64_t& waitTick, DiskCacheSlot& slot) {
    cache.BeginDiskStore(key, request, waitTick, slot);
  }
  static void EndStore(ProxyCache& cache, DiskFileCache* object, bool discard, bool complete,
                       int64_t start, int64_t endWritten, int64_t registeredEnd) {
    cache.EndDiskStore(object, discard, complete, start, endWritten, registeredEnd);
  }
  static void LeaveStore(ProxyCache& cache, DiskFileCache* object) { cache.LeaveDiskStore(object); }
  static void EndRead(ProxyCache& cache, DiskFileCache* object, bool stamp) {
    cache.EndDiskRead(object, stamp);
  }
  static void ReleaseChecking(ProxyCache& cache, const std::string& key) {
    cache.ReleaseDiskKeyBeingChecked(key);
  }
  static void ReleaseAdding(ProxyCache& cache, const std::string& key) {
    cache.ReleaseDiskKeyBeingAdded(key);
  }
  static bool Fits(ProxyCache& cache, int64_t oldSize, int64_t newSize) {
    return cache.FitsOnDisk(false, oldSize, newSize);
  }
};

// The lookup left the tier holding the key's being-checked registration.
inline bool IsCheckingStatus(CacheTierStatus status) {
  // A new status that keeps the registration has to be added here, or callers would treat the key
  // as not held.
  return status == CacheTierStatus::Miss || status == CacheTierStatus::Fill ||
         status == CacheTierStatus::Revalidate;
}

}  // namespace zv
