/*
 * Reads the body stream's size under the object lock, then passes it on after releasing that lock.
 */
#include "engine/cache/ram_file_cache.h"

namespace zv {

int64_t RAMFileCache::EndWrite(bool complete, bool discard, bool& removed) {
  int64_t streamSize = 0;
  {
    std::lock_guard<platform::TCriticalSection> hold(FObjectLock);
    streamSize = FBody.Size();
  }
  return EndWriteWithSize(complete, discard, removed, streamSize);
}

}  // namespace zv
