// RAMFileCache: one cached response held in memory.
//
// Locks: see cached_object.h. The object lock guards the memory stream while a request reads or
// writes it; the cache takes it only to read the stream's size when a write ends.
#pragma once

#include "engine/cache/cache_streams.h"
#include "engine/cache/cache_tree.h"
#include "engine/cache/cached_object.h"

namespace zv {

class RAMFileCache final : public CachedObjectBase, public TCacheTreeEntry<RAMFileCache> {
 public:
  RAMFileCache(const CacheTierAccount* account, std::string key, platform::TDateTime expireTime)
      : CachedObjectBase(account), FKey(std::move(key)) {
    Texts().ExpireTime = expireTime;
  }

  const std::string& GetKey() const { return FKey; }

  // ---- Used by the cache, CacheLock held ----
  // One writer more; with sizeKnown FullSize := size and known. Returns the body stream.
  CacheBodyStream* BeginWrite(bool sizeKnown, int64_t size) {
    BeginWriteCounts(sizeKnown, size);
    return &FBody;
  }
  CacheBodyStream* BeginRead(bool countReader, bool countHit) {
    BeginReadCounts(countReader, countHit);
    return &FBody;
  }
  // One writer fewer; returns the growth of the accounted size (see CachedObjectBase).
  int64_t EndWrite(bool complete, bool discard, bool& removed);
  int64_t TakeAccountedSize() { return TakeAccountedSizeNow(); }
  // Size, content type and MustRevalidate out; returns IsHeaderOnly.
  bool GetServeInfo(int64_t& size, std::string& contentType, bool& mustRevalidate) const {
    size = FSize;
    contentType = Texts().ContentType;
    mustRevalidate = FMustRevalidate;
    return FIsHeaderOnly;
  }
  platform::TCriticalSection* Lock() { return &FObjectLock; }
  CacheBodyStream* Stream() { return &FBody; }
  // The stored body in place (object lock held while it is taken), for a reader that holds its
  // registration and sends from it after the lock is left; UnpinStoredBytes when that send is
  // over. A complete object's bytes do not move: a later write of the same version overwrites
  // them, and one that would move them fails while they are pinned.
  std::string_view PinStoredBytes() { return FBody.Pin(); }
  void UnpinStoredBytes() { FBody.Unpin(); }

 private:

  std::string FKey;
  MemoryBodyStream FBody;
  platform::TCriticalSection FObjectLock;
};

}  // namespace zv
