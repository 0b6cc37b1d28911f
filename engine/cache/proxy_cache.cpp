// The cache core (limits, totals, indexes, creation, removal, eviction) and the request protocol
// (lookup, store decision, end of a store or read). Everything here runs under CacheLock.
#include "engine/cache/proxy_cache.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <mutex>

#include "engine/cache/cache_freshness.h"
#include "engine/core/time_utils.h"
#include "platform/os/system.h"

namespace zv {

namespace {

// Its four characters are the distance IsCompressedCacheKey looks back from the '>', so a marker
// of another length or another first character needs that test changed with it.
constexpr std::string_view CompressedMarker = "*CMP";

// The overloads choose by pointer type and never read the pointer, so templates may call them with
// a null T* to ask which tier they were made for.
bool IsDisk(const DiskFileCache*) { return true; }
bool IsDisk(const RAMFileCache*) { return false; }

// Fill is the one status that carries a writer registration on the slot's object; HoldsReader
// lists those that carry a reader. A new status that registers anything must be added to one of
// the two, or the lookup clears the slot and the registration is never ended.
bool HoldsWriter(CacheTierStatus status) { return status == CacheTierStatus::Fill; }
bool HoldsReader(CacheTierStatus status) {
  return status == CacheTierStatus::Revalidate || status == CacheTierStatus::Reuse ||
         status == CacheTierStatus::Serve;
}
// Under these statuses the request may go to the back end, so the lookup registers the key as
// being checked; another request that finds no object under that key then waits instead of asking
// as well.
bool IsCheckingStatus(CacheTierStatus status) {
  return status == CacheTierStatus::Miss || status == CacheTierStatus::Fill ||
         status == CacheTierStatus::Revalidate;
}

// A disk object nobody uses any more leaves its texts in its attribute file.
void ShedTextsIfIdle(DiskFileCache* object) {
  if (object != nullptr) object->ShedTextsIfIdle();
}
// A RAM object has no attribute file to read its texts back from; this empty overload lets the
// templates make the same call for both tiers.
void ShedTextsIfIdle(RAMFileCache*) {}

// Clears just the three pointers. Status, StoredSize, Reach and Waiting stay, so callers set the
// status themselves.
template <class T>
void ClearSlotObject(CacheTierSlot<T>& slot) {
  slot.Object = nullptr;
  slot.Lock = nullptr;
  slot.Stream = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keys

bool IsCompressedCacheKey(std::string_view key) {
  // The marker stands directly before the first '>': "ab>x" becomes "ab*CMP>x", where the '>' is
  // at 6 and position 2 holds the '*'. Just the '*' is tested, and a '>' nearer than four
  // characters to the start means a plain key.
  const size_t end = key.find('>');
  return end != std::string_view::npos && end >= 4 && key[end - 4] == '*';
}

// Safe to apply twice: a key that is already compressed comes back unchanged. So does a key
// without '>', whose plain and compressed forms are therefore the same text.
std::string CompressedCacheKey(std::string_view key) {
  std::string result(key);
  const size_t end = key.find('>');
  if (end == std::string_view::npos || IsCompressedCacheKey(key)) return result;
  result.insert(end, CompressedMarker);
  return result;
}

// The inverse of CompressedCacheKey: the four characters before the first '>' go, and "ab*CMP>x"
// becomes "ab>x" again. A plain key is returned as it is.
std::string PlainCacheKey(std::string_view key) {
  std::string result(key);
  if (IsCompressedCacheKey(key)) result.erase(key.find('>') - CompressedMarker.size(), CompressedMarker.size());
  return result;
}

// Registrations are counted, because several requests may hold the same key at once; each Register
// needs its own Release.
void CacheKeyList::Register(const std::string& key) {
  auto it = FCounts.find(key);
  if (it == FCounts.end()) {
    FCounts.emplace(key, 1);
  } else {
    ++it->second;
  }
}

// Releasing an unknown key does nothing. An entry goes when its count reaches zero, so the map
// holds just keys that somebody still has registered.
void CacheKeyList::Release(std::string_view key) {
  auto it = FCounts.find(key);
  if (it == FCounts.end()) return;
  if (--it->second <= 0) FCounts.erase(it);
}

int CacheKeyList::Count(std::string_view key) const {
  auto it = FCounts.find(key);
  return it == FCounts.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------------------------
// Construction, limits, counters

ProxyCache::ProxyCache(TickFunction tick) : FTick(std::move(tick)) {
  // The tick source can be passed in, and the waiting rules below measure time through it alone;
  // without one the system's millisecond tick count is used.
  if (!FTick) FTick = [] { return platform::GetTickCount64(); };
  FRAM.TotalLimit = DefaultRAMCacheSize;
  // An account points at this cache's lock and at the tier's running total, so both must stay at
  // the same address for as long as objects use the account.
  FRAM.Account = {&FCacheLock, &FRAM.CurrentSize};
  FDisk.Account = {&FCacheLock, &FDisk.CurrentSize};
  // Has to follow the disk account, which every place is built from. The empty folder gives
  // FDiskPlace a valid target from the start, while CreateObject refuses disk objects until a real
  // folder is set.
  SetDiskCacheFolder(std::string());
}

ProxyCache::~ProxyCache() {
  // One index file and no file per object: the stop takes the same time whatever the tier holds.
  SaveDiskCacheIndex();
  // The index is saved before this point, while the objects it describes are still there. Disk
  // objects then go with discard false, which writes changed attributes and leaves their files for
  // the next start.
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  for (DiskFileCache* object : CollectObjects<DiskFileCache>()) RemoveDiskObject(object, false, false);
  for (RAMFileCache* object : CollectObjects<RAMFileCache>()) RemoveRAMObject(object, false);
}

// Changing the limits evicts nothing here; a tier above its new limit shrinks when a later store
// has to make room. A total of 0 takes the tier out of the lookup.
void ProxyCache::SetCacheSizes(int64_t ramTotal, int64_t diskTotal) {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  FRAM.TotalLimit = ramTotal;
  FDisk.TotalLimit = diskTotal;
}

void ProxyCache::GetCacheSizes(int64_t& ramTotal, int64_t& diskTotal, int64_t& ramMaxFile,
                               int64_t& diskMaxFile) const {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  ramTotal = FRAM.TotalLimit;
  diskTotal = FDisk.TotalLimit;
  ramMaxFile = FRAM.MaxFileSize;
  diskMaxFile = FDisk.MaxFileSize;
}

void ProxyCache::SetMaxFileSizes(int64_t ramMaxFile, int64_t diskMaxFile) {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  FRAM.MaxFileSize = ramMaxFile;
  FDisk.MaxFileSize = diskMaxFile;
}

void ProxyCache::GetMaxFileSizes(int64_t& ramMaxFile, int64_t& diskMaxFile) const {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  ramMaxFile = FRAM.MaxFileSize;
  diskMaxFile = FDisk.MaxFileSize;
}

void ProxyCache::SetDiskCacheFolder(const std::string& folder) {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  FDiskCacheFolder = folder;
  // Setting the same folder again keeps the current place, so repeated calls add no new ones.
  if (FDiskPlace != nullptr && FDiskPlace->CacheFolder == folder) return;
  // The new place is added beside the older ones instead of replacing them, because objects made
  // under an earlier folder still point to their place for their paths and their account.
  FDiskPlaces.push_back(std::make_unique<DiskFilePlace>(FDisk.Account, folder, &FIniHandles, &FDataFiles));
  FDiskPlace = FDiskPlaces.back().get();
}

std::string ProxyCache::GetDiskCacheFolder() const {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  return FDiskCacheFolder;
}

int64_t ProxyCache::GetRAMCurrentSize() const {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  return FRAM.CurrentSize;
}

int64_t ProxyCache::GetDiskCurrentSize() const {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  return FDisk.CurrentSize;
}

void ProxyCache::AddRequests(uint32_t count) {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  FRequestCount += count;
}

void ProxyCache::AddRAMHits(uint32_t count) {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  FRAMHitCount += count;
}

void ProxyCache::AddDiskHits(uint32_t count) {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  FDiskHitCount += count;
}

void ProxyCache::ResetCounters() {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  FRequestCount = 0;
  FRAMHitCount = 0;
  FDiskHitCount = 0;
}

void ProxyCache::GetCounters(int64_t& requests, int64_t& ramHits, int64_t& diskHits) const {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  requests = FRequestCount;
  ramHits = FRAMHitCount;
  diskHits = FDiskHitCount;
}

// Takes CacheLock itself, for requests that end their registration from outside. EndStore,
// LeaveStore and EndRead do not release keys, so a request that registered one must still come
// through here, except where BeginStore has released its being-checked key.
void ProxyCache::ReleaseKey(CacheKeyList& list, std::string_view key) {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  list.Release(key);
}

void ProxyCache::ReleaseRAMKeyBeingChecked(std::string_view key) { ReleaseKey(FRAM.KeysBeingChecked, key); }
void ProxyCache::ReleaseRAMKeyBeingAdded(std::string_view key) { ReleaseKey(FRAM.KeysBeingAdded, key); }
void ProxyCache::ReleaseDiskKeyBeingChecked(std::string_view key) { ReleaseKey(FDisk.KeysBeingChecked, key); }
void ProxyCache::ReleaseDiskKeyBeingAdded(std::string_view key) { ReleaseKey(FDisk.KeysBeingAdded, key); }

// ---------------------------------------------------------------------------------------------
// Index operations

template <class T>
CacheBodyStream* ProxyCache::CreateObject(const std::string& key, platform::TCriticalSection*& lock,
                                          bool sizeKnown, platform::TDateTime expireTime, T*& object,
                                          int64_t size) {
  Tier<T>& tier = TierOf<T>();
  if constexpr (std::is_same_v<T, DiskFileCache>) {
    // No folder, no disk tier; and a key the index file's lines cannot hold is never stored.
    if (FDiskCacheFolder.empty() || key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      object = nullptr;
      lock = nullptr;
      return nullptr;
    }
  }
  // An earlier object under the key leaves through the normal removal, so its size leaves the
  // total and a request still using it keeps it alive until it ends.
  if (T* earlier = tier.Index.Find(key)) RemoveObject(earlier, false, true);
  // Runs after the earlier object under this key has left the index, so a replacement is counted
  // once, and before the new object is made, so the new one cannot be evicted by its own arrival.
  KeepEntriesWithinBudget<T>(key);
  if constexpr (std::is_same_v<T, DiskFileCache>) {
    object = DiskFileCache::Create(FDiskPlace, key, expireTime, false);
    // The object is not in the index or the total yet, so a failure needs no RemoveObject: the
    // discard mark set by WriteAttributes(true) makes the destructor delete its files.
    if (!object->OpenDataFile()) {
      object->WriteAttributes(true);
      delete object;
      object = nullptr;
      lock = nullptr;
      return nullptr;
    }
  } else {
    object = new RAMFileCache(&tier.Account, key, expireTime);
  }
  // Read after the data file was opened, because a disk object has its file lock only while that
  // file is open.
  lock = object->Lock();
  tier.Index.Insert(object);
  // An announced size is charged before the first byte arrives, so stores running side by side see
  // each other's claim in Fits. With an unknown size the total grows at EndStore, by what EndWrite
  // returns.
  if (sizeKnown && size > 0) tier.CurrentSize += size;
  return object->BeginWrite(sizeKnown, size);
}

CacheBodyStream* ProxyCache::CreateRAMObject(const std::string& key, platform::TCriticalSection*& lock,
                                             bool sizeKnown, platform::TDateTime expireTime,
                                             RAMFileCache*& object, int64_t size) {
  assert(FCacheLock.HeldByCurrentThread() && "index operations need CacheLock held");
  return CreateObject(key, lock, sizeKnown, expireTime, object, size);
}

CacheBodyStream* ProxyCache::CreateDiskObject(const std::string& key, platform::TCriticalSection*& lock,
                                              bool sizeKnown, platform::TDateTime expireTime,
                                              DiskFileCache*& object, int64_t size) {
  assert(FCacheLock.HeldByCurrentThread() && "index operations need CacheLock held");
  return CreateObject(key, lock, sizeKnown, expireTime, object, size);
}

// Adds to an object that already exists, where CreateObject starts a new one. A data file that
// cannot be opened gives null, before anything was charged or registered.
template <class T>
CacheBodyStream* ProxyCache::ReopenObject(T* object, platform::TCriticalSection*& lock,
                                          bool sizeKnown, int64_t size) {
  if constexpr (std::is_same_v<T, DiskFileCache>) {
    if (!object->OpenDataFile()) {
      lock = nullptr;
      return nullptr;
    }
  }
  lock = object->Lock();
  CacheBodyStream* stream;
  // With an unknown size, or a body whose full size is already certain, there is nothing to charge
  // in advance, so the writer is registered without a size.
  if (!sizeKnown || (object->IsSureOfSize(true) && !object->IsHeaderOnly())) {
    stream = object->BeginWrite(false, 0);
  } else {
    // Only the difference to what the object holds is charged: a partial copy of 300 bytes that
    // will become 1000 adds 700. An object with just a header counts as 0, and a smaller new size
    // never lowers the total here.
    const int64_t current = object->IsHeaderOnly() ? 0 : object->GetSize();
    if (current < size) TierOf<T>().CurrentSize += size - current;
    stream = object->BeginWrite(true, size);
  }
  TierOf<T>().Index.Touch(object->GetKey());
  return stream;
}

CacheBodyStream* ProxyCache::ReopenRAMObject(RAMFileCache* object, platform::TCriticalSection*& lock,
                                             bool sizeKnown, int64_t size) {
  return ReopenObject(object, lock, sizeKnown, size);
}

CacheBodyStream* ProxyCache::ReopenDiskObject(DiskFileCache* object, platform::TCriticalSection*& lock,
                                              bool sizeKnown, int64_t size) {
  return ReopenObject(object, lock, sizeKnown, size);
}

// Takes an object out of its tier and frees it if nobody uses it. True means the object is deleted
// and its pointer dead; false means null or still in use. In the second case the last user's end
// call sees the mark and comes back here with alreadyMarked true, which completes the removal.
template <class T>
bool ProxyCache::RemoveObject(T* object, bool alreadyMarked, bool discard) {
  if (object == nullptr) return false;
  Tier<T>& tier = TierOf<T>();
  if (!object->IsRemoved()) {
    object->MarkRemoved();
    // The index may by now hold a newer object under the same key, created while this one was
    // still in use; comparing the pointers keeps that one listed.
    if (tier.Index.Find(object->GetKey()) == object) tier.Index.Remove(object->GetKey());
  }
  // This line runs twice for an object removed while in use, now and after its last use, so it
  // relies on TakeAccountedSize handing the size over once. A disk object that is kept, as at
  // shutdown, leaves the total untouched.
  if (!IsDisk(object) || discard) tier.CurrentSize -= object->TakeAccountedSize();
  if (object->HasReaders() || object->HasWriters()) {
    // The mark is what lets the end of the last read or store recognise that the object is waiting
    // to be freed.
    if (!alreadyMarked) object->MarkRemovedWhileInUse();
    return false;
  }
  if constexpr (std::is_same_v<T, DiskFileCache>) {
    // Kept objects write only what changed: an index object whose attributes were never read
    // must not overwrite its file with the placeholder values it shows until then.
    if (discard) {
      object->WriteAttributes(true);
    } else {
      object->FlushAttributes();
    }
  }
  // Comes after the attributes were written or marked, because the destructor deletes or keeps a
  // disk object's files according to that mark.
  delete object;
  return true;
}

bool ProxyCache::RemoveRAMObject(RAMFileCache* object, bool alreadyMarked) {
  return RemoveObject(object, alreadyMarked, true);
}

bool ProxyCache::RemoveDiskObject(DiskFileCache* object, bool alreadyMarked, bool discard) {
  return RemoveObject(object, alreadyMarked, discard);
}

// Tests a change from oldSize to newSize, both limits inclusive. With a total limit of 1000 and
// 900 in use, growing an object from 300 to 400 gives exactly 1000 and fits, provided 400 is
// within the file limit.
template <class T>
bool ProxyCache::Fits(int64_t oldSize, int64_t newSize) const {
  const Tier<T>& tier = TierOf<T>();
  return tier.CurrentSize - oldSize + newSize <= tier.TotalLimit && newSize <= tier.MaxFileSize;
}

// lockHeld tells the scope that the caller already holds CacheLock; otherwise the lock is taken
// for this one test, and the answer may be outdated once it returns.
bool ProxyCache::FitsInRAM(bool lockHeld, int64_t oldSize, int64_t newSize) const {
  CacheLockScope hold(&FCacheLock, lockHeld);
  return Fits<RAMFileCache>(oldSize, newSize);
}

bool ProxyCache::FitsOnDisk(bool lockHeld, int64_t oldSize, int64_t newSize) const {
  CacheLockScope hold(&FCacheLock, lockHeld);
  return Fits<DiskFileCache>(oldSize, newSize);
}

// takeLock is true for callers without CacheLock and false for those that hold it. The result says
// whether `size` more bytes fit now, after evicting old objects where that was needed.
template <class T>
bool ProxyCache::MakeRoom(bool takeLock, int64_t size) {
  // Size 0 from a caller without the lock is a request to clear the whole tier, 2 being disk and 1
  // RAM. A store of length 0 passes takeLock false and so does not clear anything.
  if (takeLock && size == 0) ClearCache(IsDisk(static_cast<T*>(nullptr)) ? 2 : 1);
  CacheLockScope hold(&FCacheLock, !takeLock);
  const Tier<T>& tier = TierOf<T>();
  if (tier.CurrentSize + size <= tier.TotalLimit && size <= tier.MaxFileSize) return true;
  // A body larger than the whole tier or the file limit could not fit even in an empty tier, so
  // nothing is evicted for it.
  if (size <= tier.TotalLimit && size <= tier.MaxFileSize) {
    Evict<T>(size);
    // Evict also stops when the index has run empty, so the fit is tested again instead of
    // assumed.
    return Fits<T>(0, size);
  }
  return false;
}

bool ProxyCache::MakeRoomInRAM(bool takeLock, int64_t size) { return MakeRoom<RAMFileCache>(takeLock, size); }
bool ProxyCache::MakeRoomOnDisk(bool takeLock, int64_t size) { return MakeRoom<DiskFileCache>(takeLock, size); }

// Removes the entry at the old end of the index. False means the index is empty, which is what
// ends the loops built on it; true means an entry left the index, even if its object lives on
// until its last user ends.
template <class T>
bool ProxyCache::EvictOldest(int64_t& freed) {
  Tier<T>& tier = TierOf<T>();
  std::string key;
  T* object = nullptr;
  if (!tier.Index.Oldest(key, object)) return false;
  // An entry without an object has no size to free, but it must go, or the callers' loops would
  // meet it again for ever.
  if (object == nullptr) {
    tier.Index.Remove(key);
    return true;
  }
  // An object from the disk index may still show the placeholder size 0; its attributes are read
  // first so that its real size is counted as freed.
  if constexpr (std::is_same_v<T, DiskFileCache>) object->LoadAttributesIfNeeded();
  freed += object->AccountedSize();
  RemoveObject(object, false, true);
  return true;
}

// Evicts before it tests, so at least one entry goes even if there was room. With a limit of 1000,
// 950 in use and 200 wanted, it goes on until 800 or less remain in use.
template <class T>
int64_t ProxyCache::Evict(int64_t size) {
  Tier<T>& tier = TierOf<T>();
  int64_t freed = 0;
  while (EvictOldest<T>(freed)) {
    if (tier.CurrentSize + size <= tier.TotalLimit) break;
  }
  return freed;
}

// Limits the number of entries apart from their body bytes, since a flood of tiny or empty answers
// would hardly move CurrentSize while each one still costs memory for its object and key.
template <class T>
void ProxyCache::KeepEntriesWithinBudget(std::string_view key) {
  Tier<T>& tier = TierOf<T>();
  // Disk entries also take memory, for the object and its key, so they may use an eighth of the
  // disk limit: a limit of 8 GB allows 1 GB of entries. The floor keeps small limits from leaving
  // hardly any entries.
  const int64_t share = IsDisk(static_cast<T*>(nullptr)) ? tier.TotalLimit / 8 : tier.TotalLimit;
  const int64_t budget = std::max(share, CacheEntryBudgetFloor);
  const auto entryBytes = [](size_t count, size_t keyBytes) {
    return static_cast<int64_t>(count) * CacheEntryOverhead + 2 * static_cast<int64_t>(keyBytes);
  };
  int64_t freed = 0;
  // The entry about to be made is counted in: 9 entries with 900 key bytes and a new key of 100
  // give 10 overheads plus 2000 bytes. The eviction is part of the condition, so the loop also
  // ends when the index is empty, even if the new key alone is over the budget.
  while (entryBytes(tier.Index.Count() + 1, tier.Index.KeyBytes() + key.size()) > budget &&
         EvictOldest<T>(freed)) {
  }
}

int64_t ProxyCache::EvictRAM(int64_t size) { return Evict<RAMFileCache>(size); }
int64_t ProxyCache::EvictDisk(int64_t size) { return Evict<DiskFileCache>(size); }

// ---------------------------------------------------------------------------------------------
// Freshness and versions

template <class T>
int ProxyCache::CheckFreshness(const T* object, int64_t intervalSeconds, bool revalidate,
                               bool credentialed) const {
  // The results are 0 for no object, 1 for an object that must be validated first and 2 for one
  // that may be reused as it is.
  if (object == nullptr) return 0;
  const platform::TDateTime now = platform::Now();
  // The age calculation works in GMT, so both the time of receipt and the current time are
  // converted. SecondsSinceStored compares two unconverted times instead; mixing the two kinds
  // would shift the result by the zone's offset.
  const platform::TDateTime received = ToGMT(object->GetWriteTimeHeld());
  CacheReuseCheck check;
  check.Freshness = ReadCacheFreshness(object->GetHeaderHeld(), received);
  check.Status = object->GetStatusHeld();
  check.CurrentAge = CurrentCacheAge(check.Freshness, received, ToGMT(now));
  check.SecondsSinceStored = platform::SecondsBetween(object->GetModifiedTime(), now);
  check.VerifyInterval = intervalSeconds;
  check.Revalidate = revalidate;
  check.Credentialed = credentialed;
  return MayReuseWithoutValidation(check) ? 2 : 1;
}

int ProxyCache::CheckRAMFreshness(const RAMFileCache* object, int64_t intervalSeconds, bool revalidate) const {
  return CheckFreshness(object, intervalSeconds, revalidate);
}

int ProxyCache::CheckDiskFreshness(const DiskFileCache* object, int64_t intervalSeconds, bool revalidate) const {
  return CheckFreshness(object, intervalSeconds, revalidate);
}

template <class T>
int ProxyCache::IsSameVersion(const T* object, platform::TDateTime lastModified) const {
  // Answers 0 for no object, 1 for another or an unknown version and 2 for the same one.
  if (object == nullptr) return 0;
  const platform::TDateTime stored = object->GetLANLastModified(true);
  // A date whose whole-day part is 0 stands for no stored modification date. Such an object never
  // counts as the same version, so a part of a body is not joined to it.
  if (std::trunc(stored) == 0) return 1;
  // Allows for rounding when dates are converted: 4 ms apart is the same version, 10 ms is another
  // one.
  return platform::MilliSecondsBetween(stored, lastModified) <= 9 ? 2 : 1;
}

int ProxyCache::IsSameRAMVersion(const RAMFileCache* object, platform::TDateTime lastModified) const {
  return IsSameVersion(object, lastModified);
}

int ProxyCache::IsSameDiskVersion(const DiskFileCache* object, platform::TDateTime lastModified) const {
  return IsSameVersion(object, lastModified);
}

// ---------------------------------------------------------------------------------------------
// Lookup

struct ProxyCache::LookupScratch {
  const CacheLookupRequest& Request;
  // Refers to the caller's variable, so the waiting time runs on across repeated lookups of one
  // request.
  uint64_t& WaitTick;
  bool HasCompressed = false;  // the client accepts gzip: the compressed variant is asked for
  std::string CompressedKey;
  // First body byte this request still needs; a negative value skips the tests against the stored
  // ranges.
  int64_t Start = 0;
  // The VerifyFrequency callback is asked once per lookup, by the first tier that finds an object,
  // and the second tier uses the same answer.
  bool IntervalAsked = false;
  int64_t Interval = -1;
  bool RAMCompressed = false;  // the tier chose the compressed variant
  bool DiskCompressed = false;
  CacheTierStatus RAMStatus = CacheTierStatus::NotUsed;  // for the disk tier's hit counting
};

CacheTierStatus ProxyCache::WaitOrGiveUp(uint64_t& waitTick, int64_t timeoutMs) const {
  const uint64_t now = FTick();
  // A tick of 0 means that the wait has not begun. With a timeout of 500 and a first call at
  // 10000, calls up to 10499 answer Wait and from 10500 on NotUsed; a timeout of 0 or less never
  // waits.
  if (waitTick == 0) waitTick = now;
  const uint64_t waited = now - waitTick;
  if (timeoutMs <= 0 || waited >= static_cast<uint64_t>(timeoutMs)) return CacheTierStatus::NotUsed;
  return CacheTierStatus::Wait;
}

// One tier of the lookup. Returns true when the tier answered Serve and the lookup is complete
// (the RAM tier only).
template <class T>
bool ProxyCache::LookupTier(CacheTierSlot<T>& slot, std::string& key, LookupScratch& scratch) {
  constexpr bool Disk = std::is_same_v<T, DiskFileCache>;
  Tier<T>& tier = TierOf<T>();
  const CacheLookupRequest& request = scratch.Request;
  bool compressed = false;
  T* object = nullptr;
  if (scratch.HasCompressed) {
    T* candidate = tier.Index.Find(scratch.CompressedKey);
    if (candidate != nullptr) {
      if constexpr (Disk) candidate->LoadAttributesAndRanges();
      // An unfinished compressed copy is passed over, because no range of a compressed copy is
      // tested or filled further down. The plain key is then tried.
      if (candidate->IsSureOfSize(true) && candidate->IsComplete()) {
        object = candidate;
        compressed = true;
        // The key is the caller's, so the other tier's lookup and the later store go on with the
        // variant chosen here.
        key = scratch.CompressedKey;
      }
    }
  }
  if (object == nullptr) object = tier.Index.Find(key);
  (Disk ? scratch.DiskCompressed : scratch.RAMCompressed) = compressed;

  if (object == nullptr) {
    // Another request is already asking for this key, so this one waits for that result; without
    // one it answers Miss and does the asking itself.
    slot.Status = tier.KeysBeingChecked.Contains(key)
                      ? WaitOrGiveUp(scratch.WaitTick, request.WaitTimeoutMs)
                      : CacheTierStatus::Miss;
    return false;
  }

  int64_t size = 0;
  std::string contentType;
  bool mustRevalidate = false;
  const bool headerOnly = object->GetServeInfo(size, contentType, mustRevalidate);
  slot.StoredSize = size;
  if (!scratch.IntervalAsked) {
    scratch.IntervalAsked = true;
    scratch.Interval = request.VerifyFrequency != nullptr
                           ? request.VerifyFrequency(request.Settings, contentType, false)
                           : -1;
  }
  const bool fresh = CheckFreshness(object, scratch.Interval, mustRevalidate || request.NoCache,
                                    request.Credentialed) == 2;
  // A header, a HEAD request or a compressed copy needs no range test: the first two send no body,
  // and a compressed copy was chosen because it is complete.
  const bool bodyAsked = !request.IsHead && !headerOnly && !compressed;

  bool storedFromStart = false;
  // Stored ranges are looked at just when the copy could be used as it is, either fresh or allowed
  // stale; otherwise storedFromStart stays false.
  if ((request.ServeStale || fresh) && bodyAsked) {
    int64_t reach = -1;
    storedFromStart = scratch.Start >= 0 && object->GetContiguousEnd(reach, scratch.Start);
    // A range that starts past the end of a complete copy is answered from the copy (416).
    if (!storedFromStart && scratch.Start >= 0 && object->IsSureOfSize(true) && object->IsComplete() &&
        scratch.Start >= object->GetFullSize(true)) {
      storedFromStart = true;
    }
    slot.Reach = reach;
  }
  bool addingTested = false;
  bool addingCovers = false;
  // Another store is adding to this key. If the range it adds covers what this request needs,
  // waiting pays off; if not, this request may fill its own part.
  if (!storedFromStart && bodyAsked && tier.KeysBeingAdded.Contains(key)) {
    addingTested = true;
    addingCovers = object->IsRangeBeingAdded(slot.Reach, request.RangeEnd, scratch.Start);
  }

  const bool mayFill = !mustRevalidate && !request.NoCache && !compressed;
  // Set even where the status will be Miss or Wait: LookupObject needs the pointer to remove the
  // object of a slot that ends as Miss, and clears the slot afterwards.
  slot.Object = object;
  // The order of the branches decides: serving comes before waiting, waiting before filling, and
  // Revalidate is left for a copy that is neither usable at once nor ruled out by NoCache.
  if (fresh && (request.IsHead || headerOnly || storedFromStart || compressed)) {
    slot.Status = CacheTierStatus::Serve;
    slot.Stream = object->BeginRead(true, true);
    tier.Index.Touch(key);
  } else if (addingCovers && !compressed) {
    slot.Status = WaitOrGiveUp(scratch.WaitTick, request.WaitTimeoutMs);
  } else if (mayFill && ((addingTested && !addingCovers) || request.Continuing)) {
    slot.Status = CacheTierStatus::Fill;
    // Registers a writer without a size, so that the object survives until the answer arrives.
    // BeginStore drops this registration and decides anew with the real range and length.
    slot.Stream = object->BeginWrite(false, 0);
  } else if (request.NoCache) {
    slot.Status = CacheTierStatus::Miss;
  } else {
    slot.Status = CacheTierStatus::Revalidate;
    // When the RAM tier has already registered a reader to revalidate, the disk copy does not
    // count the same request as a second hit.
    const bool countHit = !Disk || scratch.RAMStatus != CacheTierStatus::Revalidate;
    slot.Stream = object->BeginRead(true, countHit);
  }
  if (HoldsReader(slot.Status) || HoldsWriter(slot.Status)) {
    if (slot.Stream == nullptr) {
      // A data file that cannot be opened: the tier takes no part.
      slot.Status = CacheTierStatus::NotUsed;
      ClearSlotObject(slot);
      ShedTextsIfIdle(object);
      return false;
    }
  } else {
    // Nobody was registered on the object here, so the texts that GetServeInfo may have loaded can
    // go again.
    ShedTextsIfIdle(object);
  }
  // Read after BeginRead or BeginWrite, because a disk object has no lock until its data file is
  // open.
  slot.Lock = object->Lock();
  return !Disk && slot.Status == CacheTierStatus::Serve;
}

// Looks in RAM first, then on disk, and reconciles the two answers. The key may come back as its
// plain or compressed variant, and later calls must use that one. For a reader or writer status
// the caller owes the matching end call or a BeginStore, and for a checking status the release of
// the key.
void ProxyCache::LookupObject(std::string& key, const CacheLookupRequest& request,
                              uint64_t& waitTick, RAMCacheSlot& ram, DiskCacheSlot& disk) {
  ClearSlotObject(ram);
  ClearSlotObject(disk);
  ram.StoredSize = disk.StoredSize = 0;
  ram.Status = disk.Status = CacheTierStatus::NotUsed;
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);

  const bool ramUsable = request.RAMEnabled && FRAM.TotalLimit != 0 && FRAM.MaxFileSize != 0;
  const bool diskUsable = request.DiskEnabled && FDisk.TotalLimit != 0 && FDisk.MaxFileSize != 0;
  if (!ramUsable && !diskUsable) return;

  LookupScratch scratch{request, waitTick, false, {}, 0, false, -1, false, false, CacheTierStatus::NotUsed};
  if (request.ClientAcceptsGzip) {
    // Both variants are prepared here: the tiers try the compressed key first and fall back to the
    // plain one, whichever form the caller passed in.
    scratch.HasCompressed = true;
    scratch.CompressedKey = CompressedCacheKey(key);
    key = PlainCacheKey(key);
  }
  // A request that continues an interrupted answer starts after what the client already has: with
  // byte 499 sent last, Start is 500.
  scratch.Start = request.Continuing ? request.LastByteSent + 1 : request.RangeStart;

  // A disabled tier answers Wait, so the decision to wait rests on the other tier alone.
  if (!ramUsable) {
    ram.Status = CacheTierStatus::Wait;
  } else if (LookupTier(ram, key, scratch)) {
    // RAM serves the request, so the disk tier stays NotUsed and no key is registered as being
    // checked.
    return;
  }
  scratch.RAMStatus = ram.Status;
  if (!diskUsable) {
    disk.Status = CacheTierStatus::Wait;
  } else {
    LookupTier(disk, key, scratch);
  }

  // A compressed copy and a plain copy that both need revalidating: keep the compressed one.
  if (disk.Object != nullptr && ram.Status == CacheTierStatus::Revalidate && scratch.RAMCompressed &&
      disk.Status == CacheTierStatus::Revalidate && !scratch.DiskCompressed) {
    // This lookup's own reader has to end first, or RemoveDiskObject would find the object in use
    // and leave it waiting for a last user.
    disk.Object->EndRead(false, true);
    RemoveDiskObject(disk.Object, false, true);
    ClearSlotObject(disk);
    disk.Status = CacheTierStatus::Miss;
  }
  if (ram.Object != nullptr && disk.Status == CacheTierStatus::Revalidate && scratch.DiskCompressed &&
      ram.Status == CacheTierStatus::Revalidate && !scratch.RAMCompressed) {
    ram.Object->EndRead(false, true);
    RemoveRAMObject(ram.Object, false);
    ClearSlotObject(ram);
    ram.Status = CacheTierStatus::Miss;
  }
  // Comes after the choice between the variants, which may have turned Revalidate into Miss. The
  // RAM key is registered further down, because its status can still change to Miss in between.
  if (IsCheckingStatus(disk.Status)) FDisk.KeysBeingChecked.Register(key);
  // The disk copy reaches as far as the RAM copy being filled: serve from disk, refill RAM.
  if (disk.Status == CacheTierStatus::Serve && ramUsable && ram.Status == CacheTierStatus::Wait &&
      disk.Reach >= ram.Reach) {
    ram.Status = CacheTierStatus::Miss;
  }
  // Miss with an object comes from a no-cache request or from the refill decided just above. The
  // old copy leaves the index now; if others still use it, the last of them frees it.
  if (ram.Object != nullptr && ram.Status == CacheTierStatus::Miss) {
    RemoveRAMObject(ram.Object, false);
    ClearSlotObject(ram);
  }
  if (disk.Object != nullptr && disk.Status == CacheTierStatus::Miss) {
    RemoveDiskObject(disk.Object, false, true);
    ClearSlotObject(disk);
  }
  if (IsCheckingStatus(ram.Status)) FRAM.KeysBeingChecked.Register(key);
  // A tier that waits or takes no part holds nothing on the object.
  if (!HoldsReader(ram.Status) && !HoldsWriter(ram.Status)) ClearSlotObject(ram);
  if (!HoldsReader(disk.Status) && !HoldsWriter(disk.Status)) ClearSlotObject(disk);
}

// ---------------------------------------------------------------------------------------------
// Store decision

template <class T>
void ProxyCache::CreateObjectForStore(CacheTierSlot<T>& slot, const std::string& key, bool sizeKnown,
                                      platform::TDateTime expireTime, int64_t size) {
  // Ends with Fill and an open stream or with NotUsed and an empty slot; the caller must hold
  // CacheLock.
  ClearSlotObject(slot);
  slot.Status = CacheTierStatus::NotUsed;
  // Older objects are evicted just when the key has no object of its own. MakeRoom gets takeLock
  // false because the lock is already held, which also keeps a size of 0 from clearing the tier.
  if (Fits<T>(0, size) || (TierOf<T>().Index.Find(key) == nullptr && MakeRoom<T>(false, size))) {
    slot.Stream = CreateObject(key, slot.Lock, sizeKnown, expireTime, slot.Object, size);
    if (slot.Stream != nullptr) slot.Status = CacheTierStatus::Fill;
  }
}

// Decides, once the back end has answered, whether this tier stores the body. Fill gives a stream
// to write to, NotUsed leaves the tier out, and Wait asks the caller to call again with the same
// slot and waitTick, since another request is storing under this key.
template <class T>
void ProxyCache::BeginStore(std::string& key, const CacheStoreRequest& request, uint64_t& waitTick,
                            CacheTierSlot<T>& slot) {
  constexpr bool Disk = std::is_same_v<T, DiskFileCache>;
  Tier<T>& tier = TierOf<T>();
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  // Only the first call after the lookup holds a being-checked registration; a call repeated
  // after Wait must not drop another request's.
  if (!slot.Waiting) tier.KeysBeingChecked.Release(key);
  // Copied into locals because dropRegistrations sets them to false: it can then run several
  // times, as the paths below do, without ending a registration twice.
  bool holdsWriter = HoldsWriter(slot.Status);
  bool holdsReader = HoldsReader(slot.Status);
  // Without a registration the pointer may be stale: take the object the index holds now.
  if (!holdsWriter && !holdsReader) slot.Object = tier.Index.Find(key);
  // Drops the request's registrations on its object; an object removed while in use is freed
  // when this was its last use (the slot then holds none).
  auto dropRegistrations = [&] {
    T* object = slot.Object;
    if (object == nullptr) return;
    if (holdsReader) object->EndRead(false, true);
    if (holdsWriter) {
      bool removed = false;
      object->EndWrite(false, true, removed);
    }
    holdsReader = holdsWriter = false;
    // RemoveObject returns true when it has deleted the object, and the slot must then not keep
    // the dead pointer. An object others still use stays in the slot.
    if (object->IsRemovedWhileInUse() && RemoveObject(object, true, true)) ClearSlotObject(slot);
  };
  auto giveUp = [&](CacheTierStatus status) {
    dropRegistrations();
    ClearSlotObject(slot);
    slot.Status = status;
  };

  if (slot.Waiting && FTick() - waitTick >= CacheStoreWaitLimitMs) return giveUp(CacheTierStatus::NotUsed);
  // A response whose bytes have no known place in the body (an unresolved suffix range) is
  // never stored.
  if (request.StartPosition < 0) return giveUp(CacheTierStatus::NotUsed);

  // The back end answered in the other variant. The registrations belong to the object under the
  // old key, so they end before key and object are exchanged.
  if (request.StoreCompressed != IsCompressedCacheKey(key)) {
    dropRegistrations();
    key = request.StoreCompressed ? CompressedCacheKey(key) : PlainCacheKey(key);
    slot.Object = tier.Index.Find(key);
  }
  // The request's own reader or writer must be gone before the decisions below: RemoveObject frees
  // an object, and so allows a replacement, just when nobody uses it.
  dropRegistrations();
  const bool adding = tier.KeysBeingAdded.Contains(key);
  // The larger value covers a part as well as an unknown length: last byte 499 of 1000 gives 1000
  // and lastIndex 999, while last byte 499 with a FullLength of 0 gives 500 and 499.
  const int64_t needed = std::max(request.LastByte + 1, request.FullLength);
  const int64_t lastIndex = needed - 1;

  if (adding) {
    // The clock starts at the first refusal and is not reset by repeated calls, so the limit
    // tested above applies to the whole wait.
    if (!slot.Waiting) {
      slot.Waiting = true;
      waitTick = FTick();
    }
    ClearSlotObject(slot);
    slot.Status = CacheTierStatus::Wait;
    return;
  }
  if (slot.Object == nullptr) {
    CreateObjectForStore(slot, key, request.SizeKnown, request.ExpireTime, needed);
    if (slot.Status == CacheTierStatus::Fill) {
      // The range is registered up to the end of the body, not just to this answer's last byte;
      // EndStore must be given the same end to unregister it. A HEAD answer brings no body and
      // registers none.
      if (!request.IsHead) slot.Object->RegisterRangeBeingAdded(lastIndex, request.StartPosition);
      slot.Object->CountStore();
      tier.KeysBeingAdded.Register(key);
    }
    return;
  }

  T* object = slot.Object;
  if constexpr (Disk) object->LoadAttributesAndRanges();  // an index object not looked up yet
  // Counts as a change just when both lengths are certain; an unknown length on either side leaves
  // the decision to the modification date.
  const bool sizeChanged =
      request.SizeKnown && object->IsSureOfSize(true) && object->GetFullSize(true) != request.FullLength;
  const bool removed = object->IsRemovedWhileInUse();
  const bool sameVersion = !removed && !sizeChanged && IsSameVersion(object, request.LastModified) == 2;
  // The answer the back end just gave is what its client receives, so a whole answer always
  // replaces the stored copy; only a part of the same version is added to it.
  const bool whole = request.StartPosition == 0 &&
                     (!request.SizeKnown || request.LastByte + 1 >= request.FullLength);
  if (request.IsHead && sameVersion) {
    // A header without its body leaves the stored body as it is.
    ClearSlotObject(slot);
    slot.Status = CacheTierStatus::NotUsed;
  } else if (!sameVersion || whole) {
    ClearSlotObject(slot);
    // The old copy leaves the index either way, but a new one is created just when the old one
    // could be freed. While others still read it, this answer goes unstored.
    if (RemoveObject(object, removed, true)) {
      CreateObjectForStore(slot, key, request.SizeKnown, request.ExpireTime, needed);
    } else {
      slot.Status = CacheTierStatus::NotUsed;
    }
  } else {
    const int64_t current = object->IsSureOfSize(true) ? object->GetFullSize(true) : object->GetSize();
    // The part already stored counts as the old size: with 400 held and 1000 needed, 600 more must
    // fit. Nothing is evicted for it, since the oldest entry might be this very object.
    if (Fits<T>(current, needed)) {
      slot.Stream = ReopenObject(object, slot.Lock, request.SizeKnown, needed);
      slot.Status = slot.Stream != nullptr ? CacheTierStatus::Fill : CacheTierStatus::NotUsed;
      if (slot.Stream == nullptr) ClearSlotObject(slot);
    } else {
      ClearSlotObject(slot);
      // A copy that cannot grow to its full size is dropped instead of being kept as a part.
      RemoveObject(object, removed, true);
      slot.Status = CacheTierStatus::NotUsed;
    }
  }
  if (slot.Status == CacheTierStatus::Fill) {
    if (!request.IsHead && !request.Continuing) {
      slot.Object->RegisterRangeBeingAdded(lastIndex, request.StartPosition);
    }
    slot.Object->CountStore();
    // Until this key is released, other stores of it answer Wait, so one request at a time writes
    // to the object.
    tier.KeysBeingAdded.Register(key);
  }
}

void ProxyCache::BeginRAMStore(std::string& key, const CacheStoreRequest& request, uint64_t& waitTick,
                               RAMCacheSlot& slot) {
  BeginStore(key, request, waitTick, slot);
}

void ProxyCache::BeginDiskStore(std::string& key, const CacheStoreRequest& request, uint64_t& waitTick,
                                DiskCacheSlot& slot) {
  BeginStore(key, request, waitTick, slot);
}

// ---------------------------------------------------------------------------------------------
// Removal of copies a newer answer outdates

template <class T>
int ProxyCache::RemoveKeys(const std::vector<std::string>& keys) {
  // Counts the objects taken out of the index, including those still in use. A key listed twice
  // finds nothing the second time and is not counted again.
  int count = 0;
  for (const std::string& key : keys) {
    T* object = TierOf<T>().Index.Find(key);
    if (object == nullptr) continue;
    RemoveObject(object, false, true);
    ++count;
  }
  return count;
}

int ProxyCache::RemoveStoredCopies(std::string_view key) {
  // Both variants go, since a newer answer outdates them together. The list is built before the
  // lock is taken, to keep the locked part short.
  const std::vector<std::string> keys = {PlainCacheKey(key), CompressedCacheKey(key)};
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  return RemoveKeys<RAMFileCache>(keys) + RemoveKeys<DiskFileCache>(keys);
}

int ProxyCache::RemoveProxyURLs(std::string_view proxyKey,
                                const std::function<bool(std::string_view url)>& matches) {
  const std::string prefixes[] = {PlainCacheKey(proxyKey), CompressedCacheKey(proxyKey)};
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  auto collect = [&](const auto& index) {
    // The keys are copied first and removed after the walk, so the index does not change while
    // WalkPrefix is going through it.
    std::vector<std::string> keys;
    for (const std::string& prefix : prefixes) {
      index.WalkPrefix(prefix, [&](std::string_view key, const auto*) {
        // The callback sees just the part of the key after the proxy prefix, and it runs under
        // CacheLock, so it must be quick. Returning true carries the walk on.
        if (matches(key.substr(prefix.size()))) keys.emplace_back(key);
        return true;
      });
    }
    return keys;
  };
  return RemoveKeys<RAMFileCache>(collect(FRAM.Index)) + RemoveKeys<DiskFileCache>(collect(FDisk.Index));
}

// ---------------------------------------------------------------------------------------------
// End of a store or a read

template <class T>
void ProxyCache::EndStore(T* object, bool discard, bool complete, int64_t start, int64_t endWritten,
                          int64_t registeredEnd) {
  if (object == nullptr) return;
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  // A negative endWritten means that the caller leaves it to the stream's size. The body lock is
  // taken inside CacheLock, which is the permitted order.
  if (endWritten < 0) {
    if (platform::TCriticalSection* lock = object->Lock(); lock != nullptr && object->Stream() != nullptr) {
      std::lock_guard<platform::TCriticalSection> bodyHold(*lock);
      endWritten = object->Stream()->Size();
    } else {
      endWritten = 0;
    }
  }
  // endWritten is one past the last byte: a start of 500 and an end of 1000 add the range 500 to
  // 999, and a store that wrote nothing adds none.
  if (start >= 0 && endWritten - 1 >= start) object->AddRange(true, endWritten - 1, start);
  object->UnregisterRangeBeingAdded(registeredEnd, start);
  bool removed = false;
  const int64_t growth = object->EndWrite(complete, discard, removed);
  // The object was removed while this store ran and this was its last use. It is freed without
  // adding the growth, as it no longer belongs to the tier's total.
  if (removed) {
    RemoveObject(object, true, true);
    return;
  }
  // Added before the discard is handled, because RemoveObject then takes the object's accounted
  // size out of the same total.
  TierOf<T>().CurrentSize += growth;
  if (discard) {
    RemoveObject(object, false, true);
    return;
  }
  // A whole body gets its attribute file at once: the start after a crash adopts it.
  if constexpr (std::is_same_v<T, DiskFileCache>) {
    // Must come before the texts are shed: they are let go just when the attribute file holds them
    // unchanged.
    if (object->IsComplete()) object->FlushAttributes();
    ShedTextsIfIdle(object);
    NoteDiskUse(object);
  } else {
    ShedTextsIfIdle(object);
  }
}

void ProxyCache::NoteDiskUse(DiskFileCache* object) {
  // Only an object with an in-use block has a file to close later.
  if (!object->HoldsUseBlock()) return;
  // Each ended use gets a number of its own; 0 is skipped when the counter wraps round, as it
  // marks an object that has not been used.
  if (++FDiskUseNumber == 0) ++FDiskUseNumber;  // 0: never used
  object->MarkLastUse(FDiskUseNumber);
  // The list holds a copy of the key and no pointer, because the object may be deleted long before
  // its entry reaches the front.
  FRecentDiskUses.push_back({std::string(object->GetKey()), FDiskUseNumber});
  while (FRecentDiskUses.size() > CacheIdleFilesKeptOpen) {
    const DiskUse& oldest = FRecentDiskUses.front();
    DiskFileCache* earlier = FDisk.Index.Find(oldest.Key);
    // An object used again since stays open: its later use is in the list.
    if (earlier != nullptr && !earlier->IsRemovedWhileInUse() && earlier->LastUseWas(oldest.Number)) {
      earlier->CloseDataFileIfIdle();
      // Follows the closing, because the in-use block can go once the data file is closed as well.
      earlier->ShedTextsIfIdle();
    }
    FRecentDiskUses.pop_front();
  }
}

void ProxyCache::EndRAMStore(RAMFileCache* object, bool discard, bool complete, int64_t start,
                             int64_t endWritten, int64_t registeredEnd) {
  EndStore(object, discard, complete, start, endWritten, registeredEnd);
}

void ProxyCache::EndDiskStore(DiskFileCache* object, bool discard, bool complete, int64_t start,
                              int64_t endWritten, int64_t registeredEnd) {
  EndStore(object, discard, complete, start, endWritten, registeredEnd);
}

// Ends a writer registration without a result: no range is added or unregistered and the total
// stays as it is. The object itself remains stored unless it was removed meanwhile and this was
// its last use.
template <class T>
void ProxyCache::LeaveStore(T* object) {
  if (object == nullptr) return;
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  bool removed = false;
  object->EndWrite(false, true, removed);
  if (removed) {
    RemoveObject(object, true, true);
    return;
  }
  ShedTextsIfIdle(object);
  if constexpr (std::is_same_v<T, DiskFileCache>) NoteDiskUse(object);
}

void ProxyCache::LeaveRAMStore(RAMFileCache* object) { LeaveStore(object); }
void ProxyCache::LeaveDiskStore(DiskFileCache* object) { LeaveStore(object); }

// Ends one reader registration. EndRead of the object returns true when the object had been
// removed while in use and this was its last user, so it is freed here and must not be touched
// afterwards.
template <class T>
void ProxyCache::EndRead(T* object, bool stamp) {
  if (object == nullptr) return;
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  if (object->EndRead(stamp, true)) {
    RemoveObject(object, true, true);
    return;
  }
  ShedTextsIfIdle(object);
  // A pass of reads leaves at most the last uses' files open, as a fill does.
  if constexpr (std::is_same_v<T, DiskFileCache>) NoteDiskUse(object);
}

void ProxyCache::EndRAMRead(RAMFileCache* object, bool stamp) { EndRead(object, stamp); }
void ProxyCache::EndDiskRead(DiskFileCache* object, bool stamp) { EndRead(object, stamp); }

}  // namespace zv

namespace zv {
// Used by the administration operations (proxy_cache_admin.cpp).
template bool ProxyCache::RemoveObject<RAMFileCache>(RAMFileCache*, bool, bool);
// The template's body is in this source file, so other source files can link to it just for the
// types instantiated here.
template bool ProxyCache::RemoveObject<DiskFileCache>(DiskFileCache*, bool, bool);
}  // namespace zv
