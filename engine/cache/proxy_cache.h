// ProxyCache: the one cache of HTTP response bodies that every reverse-proxy site and content
// proxy shares, in two tiers: RAM (RAMFileCache objects) and disk (DiskFileCache objects). Each
// tier has an index with a least-recently-used order, a total limit, a per-object limit, a
// running total and two lists of keys in flight (being checked by a lookup, being added by a
// store).
//
// Keys: "<RProxy:" site ">" URL or "<CProxy:" proxy ">" URL; a body stored gzip-compressed lives
// under the variant with "*CMP" before the first ">". Keys compare byte by byte.
//
// Threads: every worker thread of both proxies, the service thread (administration commands)
// and the container's timer call the cache at once; it serialises itself.
//
// Lock order: CacheLock, then an object's lock or the attribute-file (ini) lock, never the
// reverse. CacheLock guards the indexes, the key lists, the limits, the totals, the counters,
// the folder and every object's attributes. An object's lock guards only its body stream; a
// request holds it around its own stream operations and never while calling the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/cache/cache_tree.h"
#include "engine/cache/cache_types.h"
#include "engine/cache/disk_file_cache.h"
#include "engine/cache/ram_file_cache.h"

namespace zv {

// The re-validation interval of a content type in seconds (negative: none for that type). The
// proxies pass their per-type verify-frequency lookup and their settings object.
using VerifyFrequencyFunction = int64_t (*)(void* settings, const std::string& contentType,
                                            bool lockHeld);

// What one request holds on one tier: the cache's last answer and, for Fill, Revalidate, Reuse
// and Serve, the object with one registration, its body stream and its lock. Reach is the last
// byte the tier provides contiguously from the request's start (-1 none); the proxies set it to
// -1 when a request starts. Waiting is the store's wait mark, cleared for each new request.
template <class T>
struct CacheTierSlot {
  CacheTierStatus Status = CacheTierStatus::NotUsed;
  T* Object = nullptr;
  platform::TCriticalSection* Lock = nullptr;
  CacheBodyStream* Stream = nullptr;
  int64_t StoredSize = 0;
  int64_t Reach = -1;
  bool Waiting = false;
};
using RAMCacheSlot = CacheTierSlot<RAMFileCache>;
using DiskCacheSlot = CacheTierSlot<DiskFileCache>;

// The request's side of a lookup.
struct CacheLookupRequest {
  bool ClientAcceptsGzip = false;
  bool RAMEnabled = false;   // the proxy's RAM cache switch
  bool DiskEnabled = false;  // the proxy's disk cache switch
  bool IsHead = false;
  int64_t RangeStart = 0;
  int64_t RangeEnd = -1;  // -1: to the end
  bool Continuing = false;  // the request resumes after LastByteSent
  int64_t LastByteSent = -1;
  bool NoCache = false;     // the client's no-cache, unless the proxy ignores it
  // The request's Cookie or Authorization goes to the back end: only a copy that is explicitly
  // cacheable for everyone answers it (CacheFreshness::Shared).
  bool Credentialed = false;
  bool ServeStale = false;  // the proxy's serve-stale switch
  void* Settings = nullptr;  // handed back to VerifyFrequency
  VerifyFrequencyFunction VerifyFrequency = nullptr;
  // A request that would wait for another request's check or store gives up after this long
  // since its first wait and fetches without the tier (0 or less: never waits).
  int64_t WaitTimeoutMs = 2000;
};

// The response's side of a store decision.
struct CacheStoreRequest {
  bool StoreCompressed = false;  // the proxy stores the body gzip-compressed
  bool SizeKnown = false;        // the response states its full length
  bool Continuing = false;
  bool IsHead = false;
  bool NeedWhole = false;  // the proxy needs the complete object, not only the asked bytes
  platform::TDateTime ExpireTime = 0;  // GMT, 0 when none
  int64_t LastByte = -1;               // the last byte index the response delivers
  int64_t StartPosition = 0;           // where the response's bytes start in the body
  platform::TDateTime LastModified = 0;
  int64_t FullLength = 0;
};

// One row of the administration listing.
struct cacheDisplaySingleData {
  int64_t HitCount = 0;
  int64_t ReuseCount = 0;
  int64_t StoreCount = 0;
  int64_t Size = 0;
  std::string Key;
};

// The statistics that come with the listing.
struct CacheStatistics {
  std::string RAMHitRate;
  std::string DiskHitRate;
  std::string RAMSize;
  std::string DiskSize;
  std::string TotalSize;
  int64_t RAMObjectCount = 0;
  int64_t DiskObjectCount = 0;
};

// Registrations per key, kept in key order.
class CacheKeyList {
 public:
  void Register(const std::string& key);
  // Drops one registration; an absent key is ignored.
  void Release(std::string_view key);
  bool Contains(std::string_view key) const { return FCounts.find(key) != FCounts.end(); }
  int Count(std::string_view key) const;

 private:
  std::map<std::string, int, std::less<>> FCounts;
};

// Whether the key names the compressed variant: the character four places before its first ">"
// is "*".
bool IsCompressedCacheKey(std::string_view key);
// The key with "*CMP" inserted before its first ">" (unchanged when already marked or without ">").
std::string CompressedCacheKey(std::string_view key);
// The key without the compressed marker.
std::string PlainCacheKey(std::string_view key);

class ProxyCache {
 public:
  // Tick source in milliseconds for the waits; tests inject their own.
  using TickFunction = std::function<uint64_t()>;

  explicit ProxyCache(TickFunction tick = {});
  // Saves the disk index, keeps every disk object's files under their stable names and frees
  // every object. Requests must have ended.
  ~ProxyCache();
  ProxyCache(const ProxyCache&) = delete;
  ProxyCache& operator=(const ProxyCache&) = delete;

  // ---- Limits, folder, counters (each takes CacheLock) ----
  void SetCacheSizes(int64_t ramTotal, int64_t diskTotal);
  void GetCacheSizes(int64_t& ramTotal, int64_t& diskTotal, int64_t& ramMaxFile,
                     int64_t& diskMaxFile) const;
  void SetMaxFileSizes(int64_t ramMaxFile, int64_t diskMaxFile);
  void GetMaxFileSizes(int64_t& ramMaxFile, int64_t& diskMaxFile) const;
  void SetDiskCacheFolder(const std::string& folder);
  std::string GetDiskCacheFolder() const;
  int64_t GetRAMCurrentSize() const;
  int64_t GetDiskCurrentSize() const;
  void AddRequests(uint32_t count);
  void AddRAMHits(uint32_t count);
  void AddDiskHits(uint32_t count);
  void ResetCounters();
  void GetCounters(int64_t& requests, int64_t& ramHits, int64_t& diskHits) const;
  void ReleaseRAMKeyBeingChecked(std::string_view key);
  void ReleaseRAMKeyBeingAdded(std::string_view key);
  void ReleaseDiskKeyBeingChecked(std::string_view key);
  void ReleaseDiskKeyBeingAdded(std::string_view key);

  // The lock the operations below expect their caller to hold (re-entrant).
  platform::TCriticalSection& CacheLock() const { return FCacheLock; }

  // ---- Index operations (CacheLock held by the caller) ----
  RAMFileCache* FindRAMObject(std::string_view key) const { return FRAM.Index.Find(key); }
  DiskFileCache* FindDiskObject(std::string_view key) const { return FDisk.Index.Find(key); }
  // Creates an object for a store and begins a write on it; an object already under the key
  // leaves the cache first through RemoveRAMObject / RemoveDiskObject. Returns the body stream
  // (null when a disk object's data file cannot be created: then nothing is created).
  CacheBodyStream* CreateRAMObject(const std::string& key, platform::TCriticalSection*& lock,
                                   bool sizeKnown, platform::TDateTime expireTime,
                                   RAMFileCache*& object, int64_t size);
  CacheBodyStream* CreateDiskObject(const std::string& key, platform::TCriticalSection*& lock,
                                    bool sizeKnown, platform::TDateTime expireTime,
                                    DiskFileCache*& object, int64_t size);
  CacheBodyStream* ReopenRAMObject(RAMFileCache* object, platform::TCriticalSection*& lock,
                                   bool sizeKnown, int64_t size);
  CacheBodyStream* ReopenDiskObject(DiskFileCache* object, platform::TCriticalSection*& lock,
                                    bool sizeKnown, int64_t size);
  // The only way an object leaves the cache. True when it was freed; an object in use is only
  // marked and freed by the removal that follows its last end operation (alreadyMarked set).
  // discard: the disk object's files are deleted (otherwise kept under their stable names).
  bool RemoveRAMObject(RAMFileCache* object, bool alreadyMarked);
  bool RemoveDiskObject(DiskFileCache* object, bool alreadyMarked, bool discard);
  bool FitsInRAM(bool lockHeld, int64_t oldSize, int64_t newSize) const;
  bool FitsOnDisk(bool lockHeld, int64_t oldSize, int64_t newSize) const;
  // Evicts least recently used objects until `size` more bytes fit; with takeLock and size 0
  // the tier is emptied first. Returns whether the size fits.
  bool MakeRoomInRAM(bool takeLock, int64_t size);
  bool MakeRoomOnDisk(bool takeLock, int64_t size);
  int64_t EvictRAM(int64_t size);
  int64_t EvictDisk(int64_t size);

  // ---- The request protocol ----
  // The request-time lookup in both tiers. May rewrite the key (the compressed variant chosen
  // for a client that accepts gzip). `waitTick` is the tick of the request's first wait (0: not
  // waiting yet). Each tier left at Miss, Fill or Revalidate holds one being-checked
  // registration of the key.
  void LookupObject(std::string& key, const CacheLookupRequest& request, uint64_t& waitTick,
                    RAMCacheSlot& ram, DiskCacheSlot& disk);
  // The store decision when the back end's header arrives (for a tier left at Miss, Fill or
  // Revalidate): Fill, Wait or NotUsed in slot.Status. The back end's answer is what its client
  // gets, so a whole answer always replaces the stored copy; a part of the same version
  // (Last-Modified within 9 ms, same full length) is added to it. A response whose start is not
  // a byte position (an unresolved suffix range) is never stored.
  void BeginRAMStore(std::string& key, const CacheStoreRequest& request, uint64_t& waitTick,
                     RAMCacheSlot& slot);
  void BeginDiskStore(std::string& key, const CacheStoreRequest& request, uint64_t& waitTick,
                      DiskCacheSlot& slot);
  // Removes the copies stored under the key and its other variant (plain or compressed) in both
  // tiers; a copy in use goes when its last user ends. Returns the number removed.
  int RemoveStoredCopies(std::string_view key);
  // Removes, in both tiers, every copy of one proxy (`proxyKey` "<RProxy:name>" or
  // "<CProxy:name>", and its compressed twin) whose URL part (the key after the ">") satisfies
  // `matches`. Walks only that proxy's keys. Returns the number removed.
  int RemoveProxyURLs(std::string_view proxyKey, const std::function<bool(std::string_view url)>& matches);
  // Ends a Fill: records start .. endWritten - 1 as stored (endWritten -1: the body's size),
  // drops the being-added run start .. registeredEnd, adds the growth to the total; discard
  // removes the object.
  void EndRAMStore(RAMFileCache* object, bool discard, bool complete, int64_t start,
                   int64_t endWritten, int64_t registeredEnd);
  void EndDiskStore(DiskFileCache* object, bool discard, bool complete, int64_t start,
                    int64_t endWritten, int64_t registeredEnd);
  // Ends a Fill that wrote nothing (the lookup's write registration on a copy the request never
  // stored into): one writer fewer; the copy keeps its write time, size and stored ranges.
  void LeaveRAMStore(RAMFileCache* object);
  void LeaveDiskStore(DiskFileCache* object);
  // Ends a Serve, Revalidate or Reuse; stamp: the back end confirmed the copy.
  void EndRAMRead(RAMFileCache* object, bool stamp);
  void EndDiskRead(DiskFileCache* object, bool stamp);
  // 2 fresh, 1 stale, 0 no object (CacheLock held): MayReuseWithoutValidation on the object's
  // stored header, status and times, with `revalidate` for its MustRevalidate or the client's
  // no-cache.
  int CheckRAMFreshness(const RAMFileCache* object, int64_t intervalSeconds, bool revalidate) const;
  int CheckDiskFreshness(const DiskFileCache* object, int64_t intervalSeconds, bool revalidate) const;
  // 2 when the stored copy's Last-Modified lies within 9 ms of the response's, 1 otherwise, 0 no
  // object (CacheLock held).
  int IsSameRAMVersion(const RAMFileCache* object, platform::TDateTime lastModified) const;
  int IsSameDiskVersion(const DiskFileCache* object, platform::TDateTime lastModified) const;

  // The bound on open data-file descriptors (DataFileHandles; by default from the process's
  // open-file limit) and how many are open now.
  void SetMaxOpenDataFiles(size_t count) { FDataFiles.SetMaxOpen(count); }
  size_t OpenDataFileCount() const { return FDataFiles.OpenCount(); }

  // ---- Index file, maintenance, administration ----
  // Re-creates the disk tier from "index.ini". Object files the index does not list (a run that
  // died left them) are adopted when their attribute file names their key and they hold the
  // whole body, else deleted; so nothing is orphaned, nothing truncated is served. The total is
  // the one the last clean stop wrote, or after a crash the sum of the objects. Call once at
  // start-up, after the folder and limits are set and before requests reach the cache.
  void LoadDiskCacheIndex();
  // Writes "index.ini" with the disk total, as the destructor does at a clean stop.
  void SaveDiskCacheIndex() { SaveIndex(true); }
  // Every 4 seconds with the owner's running count of seconds: closes idle data files every 12,
  // flushes changed attribute files and the index (without the total: the next start counts the
  // objects unless a clean stop wrote it) every 60.
  void PeriodicMaintenance(int64_t seconds);
  // Listing rows (comma text: key, size text, stores, hits, reuses, "RAM"/"DISK") and statistics.
  void GetCacheData(std::vector<std::string>& rows, CacheStatistics& statistics);
  // which: 0 both tiers, 1 RAM, 2 disk (discarded); any value resets the counters.
  void ClearCache(int which);
  // Removes every object of the site or content proxy, both the plain and the compressed
  // variants of its keys.
  void PurgeReverseProxySite(const std::string& siteName);
  void PurgeContentProxySite(const std::string& proxyName);
  // Removes the object stored under exactly this key in one tier; false when there is none.
  bool DeleteCacheEntry(const std::string& key, bool disk);
  // Deletes what the cache owns in its folder ("index.ini", the object files in the two-level
  // hexadecimal sub-folders, those sub-folders once empty, the folder once empty) and zeroes
  // the disk total. Other files stay. Objects still indexed are not touched: clear first.
  void WipeDiskCacheFolder();
  // Removes every object whose key matches one of the patterns (case-insensitive); returns the
  // number removed. A pattern that does not compile matches nothing.
  int DeleteCacheEntriesWithRegex(const std::vector<std::string>& patterns);

 private:
  template <class T>
  struct Tier {
    TCacheTree<T> Index;
    CacheTierAccount Account{};  // what the tier's objects point at
    CacheKeyList KeysBeingChecked;
    CacheKeyList KeysBeingAdded;
    int64_t TotalLimit = 0;
    int64_t MaxFileSize = 0;
    int64_t CurrentSize = 0;
  };
  struct LookupScratch;

  template <class T>
  Tier<T>& TierOf() {
    if constexpr (std::is_same_v<T, RAMFileCache>) {
      return FRAM;
    } else {
      return FDisk;
    }
  }
  template <class T>
  const Tier<T>& TierOf() const {
    return const_cast<ProxyCache*>(this)->TierOf<T>();
  }
  template <class T> CacheBodyStream* CreateObject(const std::string& key, platform::TCriticalSection*& lock,
                                                   bool sizeKnown, platform::TDateTime expireTime,
                                                   T*& object, int64_t size);
  template <class T> CacheBodyStream* ReopenObject(T* object, platform::TCriticalSection*& lock,
                                                   bool sizeKnown, int64_t size);
  template <class T> bool RemoveObject(T* object, bool alreadyMarked, bool discard);
  template <class T> bool Fits(int64_t oldSize, int64_t newSize) const;
  template <class T> bool MakeRoom(bool takeLock, int64_t size);
  template <class T> int64_t Evict(int64_t size);
  // Removes the least recently used entry of the tier; false when the index is empty.
  template <class T> bool EvictOldest(int64_t& freed);
  // Makes the least recently used entries leave until one more entry under `key` keeps the
  // tier's entries within their memory budget (CacheEntryBudgetFloor).
  template <class T> void KeepEntriesWithinBudget(std::string_view key);
  template <class T> int CheckFreshness(const T* object, int64_t intervalSeconds, bool revalidate,
                                        bool credentialed = false) const;
  template <class T> int IsSameVersion(const T* object, platform::TDateTime lastModified) const;
  template <class T> bool LookupTier(CacheTierSlot<T>& slot, std::string& key, LookupScratch& scratch);
  template <class T> void CreateObjectForStore(CacheTierSlot<T>& slot, const std::string& key,
                                               bool sizeKnown, platform::TDateTime expireTime,
                                               int64_t size);
  template <class T> void BeginStore(std::string& key, const CacheStoreRequest& request,
                                     uint64_t& waitTick, CacheTierSlot<T>& slot);
  template <class T> void EndStore(T* object, bool discard, bool complete, int64_t start,
                                   int64_t endWritten, int64_t registeredEnd);
  template <class T> void LeaveStore(T* object);
  template <class T> void EndRead(T* object, bool stamp);
  template <class T> void ClearTier();
  template <class T> std::vector<T*> CollectObjects() const;
  template <class T> int RemoveKeys(const std::vector<std::string>& keys);
  template <class T> int RemoveMatching(const std::function<bool(const std::string&)>& match);
  void PurgeByPrefix(const std::string& prefix);
  // withTotal: the "DiskCacheLastSize" line, which tells the next start the total may be trusted.
  void SaveIndex(bool withTotal);
  // Adopts the object files no index line took when they hold a whole body under the key their
  // attribute file names (see LoadDiskCacheIndex); true when adopted.
  bool AdoptLeftover(const std::string& digest, const std::string& basePath);
  void ReleaseKey(CacheKeyList& list, std::string_view key);
  // Records a disk store or read that ended; closes the data file of the object used
  // CacheIdleFilesKeptOpen uses before it when that object is idle and was not used since, and
  // lets its in-use block go.
  void NoteDiskUse(DiskFileCache* object);
  // Wait, or NotUsed once the wait time-out has passed since the request's first wait.
  CacheTierStatus WaitOrGiveUp(uint64_t& waitTick, int64_t timeoutMs) const;

  // Guards everything below (see the top). Re-entrant.
  mutable platform::TCriticalSection FCacheLock;
  TickFunction FTick;
  std::string FDiskCacheFolder;
  DiskFileCacheIniHandleContainer FIniHandles;
  DataFileHandles FDataFiles;
  Tier<RAMFileCache> FRAM;
  Tier<DiskFileCache> FDisk;
  // Where the disk objects made now live (the folder in force); the earlier places stay for the
  // objects made in them.
  std::vector<std::unique_ptr<DiskFilePlace>> FDiskPlaces;
  const DiskFilePlace* FDiskPlace = nullptr;
  struct DiskUse {
    std::string Key;
    uint32_t Number;  // the use's number, which its object keeps while nobody used it again
  };
  std::deque<DiskUse> FRecentDiskUses;  // the latest disk uses that ended, oldest first
  uint32_t FDiskUseNumber = 0;
  int64_t FRequestCount = 0;
  int64_t FRAMHitCount = 0;
  int64_t FDiskHitCount = 0;
  bool FIndexLoaded = false;  // LoadDiskCacheIndex ran
};

}  // namespace zv
