// Records and limits of the proxy cache that the proxies share with it: the per-tier answer of a
// lookup or a store decision, the body stream a request reads or writes, and the named limits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zv {

// The cache's answer for one tier of one request. The values are compared as numbers by both
// proxies and must not change.
//
//   NotUsed --lookup--> Miss | Fill | Revalidate | Serve | Wait
//   Miss | Fill | Revalidate --store decision--> Fill | Wait | NotUsed
//   any --end of the request's use--> NotUsed
enum class CacheTierStatus : int {
  Miss = 0,        // no usable object; fetch from the back end, a store may follow
  Fill = 1,        // write into the returned object (one writer registration held)
  Revalidate = 2,  // an object exists but must be confirmed first (one reader held)
  Reuse = 3,       // not answered any more: the back end's answer always reaches its client
  Serve = 4,       // serve from this object now (one reader held)
  NotUsed = 5,     // the tier is not consulted or not used by this request
  Wait = 6,        // another request checks or adds the key: ask again later; also a disabled tier
};

// The body of one cached object: bytes at their positions in the response body. A request
// reads or writes it only while holding the object lock handed out with it.
class CacheBodyStream {
 public:
  virtual ~CacheBodyStream() = default;
  // Bytes in the body (the end of the highest byte written).
  virtual int64_t Size() const = 0;
  // Writes `length` bytes at `position` (a gap before it reads as zeros). Returns the bytes
  // written, or -1 on failure.
  virtual int64_t WriteAt(int64_t position, const void* data, size_t length) = 0;
  // Reads up to `length` bytes from `position`. Returns the bytes read (0 at the end), -1 on
  // failure.
  virtual int64_t ReadAt(int64_t position, void* data, size_t length) const = 0;
};

// A request waits for bytes another request is adding only when its start lies at most this
// far past the start of that request's range; further away it fetches for itself.
inline constexpr int64_t CacheRangeWaitWindow = 131072;
// A store that waited this long for another request's store gives up (tick milliseconds).
inline constexpr uint64_t CacheStoreWaitLimitMs = 1000;
// Rows of one tier in the administration listing.
inline constexpr int CacheListingMaxRows = 1000;
// Objects whose attributes are read at once when the disk index is loaded; later ones are read
// at their first lookup.
inline constexpr int CacheIndexEagerLoads = 1000;
// Idle data files the disk tier leaves open: the 12-second pass closes the others, and a store or
// read that ends closes the file of the use this many uses before it (when idle and not used
// since), so the in-use blocks of a fill or of a pass of reads do not pile up between passes.
inline constexpr size_t CacheIdleFilesKeptOpen = 200;
// The RAM tier's total limit at construction.
inline constexpr int64_t DefaultRAMCacheSize = 268435456;
// Memory an index entry holds besides its body and its key (the object, its header text, the
// index nodes): the tier totals count bodies only, so without this an entry with an empty body
// would cost nothing and distinct URLs could fill the index without end.
inline constexpr int64_t CacheEntryOverhead = 1024;
// What the entries of a tier may hold in memory (each its overhead and its key twice, in the
// index and in the object): the RAM tier's total limit, a disk tier's eighth, and never less
// than this floor. A new entry beyond it makes the least recently used ones leave.
inline constexpr int64_t CacheEntryBudgetFloor = 16777216;

}  // namespace zv
