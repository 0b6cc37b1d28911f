// What a RAM object (RAMFileCache) and a disk object (DiskFileCache) have in common: the response
// attributes the proxies answer from, the counters, the stored and being-added ranges and the
// reader and writer registrations.
//
// Locks: the attribute accessors take the owning cache's CacheLock unless told it is held (the
// lock is re-entrant); every other operation is called with CacheLock held. The body stream is
// guarded by the object lock the tier class hands out with it (CacheLock before that lock, never
// the reverse).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/cache/cache_ranges.h"
#include "engine/cache/cache_streams.h"
#include "engine/cache/cache_types.h"
#include "platform/vcl/critical_section.h"
#include "platform/vcl/date_time.h"

namespace zv {

class CachedObjectBase;

// Where an object's owner keeps the lock that guards the object's attributes and the total its
// accounted size belongs to. One record per tier, which every object of the tier points at.
struct CacheTierAccount {
  platform::TCriticalSection* CacheLock;
  int64_t* CurrentSize;  // the tier's running total, guarded by CacheLock
  // How an object of a tier that keeps an idle object's texts only in its file (the disk tier)
  // reads them back; null for a tier whose objects hold them as long as they live.
  void (*LoadStoredTexts)(const CachedObjectBase& object) = nullptr;
};

// The texts a proxy stores with a response, and the two dates read only with them. A disk object
// that nobody uses and whose attribute file holds them keeps them only there, and reads them
// back when it is looked up (as a header is read from the cache file at each hit): they are most
// of what an idle object would hold.
struct CachedResponseTexts {
  std::string Header;  // the response header block as the proxy stored it
  std::string RelativePath;
  std::string Status;
  std::string ContentType;
  platform::TDateTime ExpireTime = 0;
  platform::TDateTime LANLastModified = 0;
};

// What an object holds only while it is in use (a request reads or writes it, its texts are
// held, its data file is open), in a block of its own: a disk object that nobody uses frees it,
// so an idle object keeps none of it. A RAM object keeps it as long as it lives.
struct CachedObjectUse {
  std::unique_ptr<CachedResponseTexts> Texts;  // null: not held (see CachedResponseTexts)
  std::unique_ptr<FileBodyStream> DataFile;    // a disk object's open data file
  std::unique_ptr<platform::TCriticalSection> FileLock;  // guards DataFile while it is open
  RAMOrDiskFileRangesBeingAddedOrChecked BeingAdded;
  int32_t Readers = 0;
  int32_t Writers = 0;
  uint32_t LastUse = 0;  // the disk tier's number of the latest use of the object that ended
  bool Idle() const { return !Texts && !DataFile && Readers == 0 && Writers == 0 && BeingAdded.Empty(); }
};

// The attributes a proxy stores with a response and reads back to answer from the copy.
struct CachedResponseAttributes {
  std::string Header;  // the response header block as the proxy stored it
  std::string RelativePath;
  std::string Status;
  std::string ContentType;
  platform::TDateTime LANLastModified = 0;
  int64_t FullSize = 0;
};

// Holds a re-entrant lock for a scope unless the caller says it already holds it.
class CacheLockScope {
 public:
  CacheLockScope(platform::TCriticalSection* lock, bool held) : FLock(held ? nullptr : lock) {
    if (FLock != nullptr) FLock->Enter();
  }
  ~CacheLockScope() {
    if (FLock != nullptr) FLock->Leave();
  }
  CacheLockScope(const CacheLockScope&) = delete;
  CacheLockScope& operator=(const CacheLockScope&) = delete;

 private:
  platform::TCriticalSection* FLock;
};

class CachedObjectBase {
 public:
  CachedObjectBase(const CachedObjectBase&) = delete;
  CachedObjectBase& operator=(const CachedObjectBase&) = delete;

  // ---- Called by the proxies (each takes CacheLock unless told it is held) ----
  // Replaces the header, path, status, content type, LANLastModified and MustRevalidate; raises
  // IsHeaderOnly (only ClearHeaderOnly lowers it); sets FullSize only when fullSize >= 0 (neither
  // SureOfSize nor the totals change).
  void SetAttributes(const std::string& header, const std::string& relativePath,
                     const std::string& status, const std::string& contentType,
                     platform::TDateTime lanLastModified, bool isHeaderOnly, bool mustRevalidate,
                     int64_t fullSize);
  // Returns the header and copies out the other attributes.
  std::string GetAttributes(CachedResponseAttributes& out) const;
  void ClearHeaderOnly();
  platform::TDateTime GetWriteTime() const;  // 0 when never written
  // Takes over the write and confirmation times of another copy of the same response, so a RAM
  // copy of a disk object keeps that object's age and verify period.
  void AdoptTimes(const CachedObjectBase& from);
  platform::TDateTime GetLANLastModified(bool lockHeld) const;
  void SetLANLastModified(platform::TDateTime value);
  int64_t GetFullSize(bool lockHeld) const;
  bool IsSureOfSize(bool lockHeld) const;
  // Sets the full length; when it was not yet known the tier's total moves by size - Size.
  void SetFullSize(bool lockHeld, int64_t size);
  // Records bytes start .. end as stored.
  void AddRange(bool lockHeld, int64_t end, int64_t start);
  bool IsComplete() const;
  // One reader fewer; with `stamp` the copy counts as confirmed now. Returns whether the object
  // was removed while in use (the caller then completes the removal through the cache).
  bool EndRead(bool stamp, bool lockHeld);

  // ---- Used by the cache, CacheLock held ----
  void MarkRemoved() { FRemovedFromIndex = true; }
  bool IsRemoved() const { return FRemovedFromIndex; }
  bool IsRemovedWhileInUse() const { return FRemovedWhileInUse; }
  void MarkRemovedWhileInUse() { FRemovedWhileInUse = true; }
  bool HasReaders() const { return FUse && FUse->Readers > 0; }
  bool HasWriters() const { return FUse && FUse->Writers > 0; }
  int64_t GetSize() const { return FSize; }
  platform::TDateTime GetModifiedTime() const { return FModifiedTime; }
  platform::TDateTime GetExpireTime() const { return Texts().ExpireTime; }
  bool IsHeaderOnly() const { return FIsHeaderOnly; }
  bool GetMustRevalidate() const { return FMustRevalidate; }
  const std::string& GetContentType() const { return Texts().ContentType; }
  // What the freshness rules read: the stored header, status and the time the body was written.
  const std::string& GetHeaderHeld() const { return Texts().Header; }
  const std::string& GetStatusHeld() const { return Texts().Status; }
  platform::TDateTime GetWriteTimeHeld() const { return FWriteTime; }
  // FullSize when it is known, else Size.
  int64_t AccountedSize() const { return FSureOfSize ? FFullSize : FSize; }
  bool GetContiguousEnd(int64_t& end, int64_t position) const {
    return FStoredRanges.GetContiguousEnd(end, position);
  }
  void RegisterRangeBeingAdded(int64_t end, int64_t start) { Use().BeingAdded.Register(end, start); }
  void UnregisterRangeBeingAdded(int64_t end, int64_t start) {
    if (FUse) FUse->BeingAdded.Unregister(end < -1 ? -1 : end, start);
  }
  bool IsRangeBeingAdded(int64_t& reach, int64_t end, int64_t start) const {
    if (!FUse) {
      reach = -1;
      return false;
    }
    return FUse->BeingAdded.Covers(reach, end, start);
  }
  // Whether the object holds its in-use block (CachedObjectUse).
  bool HoldsUseBlock() const { return FUse != nullptr; }
  int64_t GetHitCount() const { return FHitCount; }
  int64_t GetReuseCount() const { return FReuseCount; }
  int64_t GetStoreCount() const { return FStoreCount; }
  void CountReuse() { Count(FReuseCount); }
  void CountStore() { Count(FStoreCount); }
  const RAMFileCacheRanges& StoredRanges() const { return FStoredRanges; }

 protected:
  // `account` outlives the object.
  explicit CachedObjectBase(const CacheTierAccount* account) : FAccount(account) {}
  ~CachedObjectBase() = default;

  // The counters stop at their highest value instead of wrapping round.
  static void Count(uint32_t& counter) {
    if (counter != UINT32_MAX) ++counter;
  }

  // The texts, read back first when they were left in the attribute file (CacheLock held).
  const CachedResponseTexts& Texts() const {
    if (!Use().Texts) LoadTexts();
    return *FUse->Texts;
  }
  CachedResponseTexts& Texts() {
    if (!Use().Texts) LoadTexts();
    return *FUse->Texts;
  }
  // Makes Use().Texts hold the texts: empty ones for a RAM object, the attribute file's for a
  // disk object (not virtual: a table pointer per object would cost a word).
  void LoadTexts() const;
  // The in-use block, made when first needed.
  CachedObjectUse& Use() const {
    if (!FUse) FUse = std::make_unique<CachedObjectUse>();
    return *FUse;
  }
  // Frees the in-use block once nothing in it is in use.
  void ReleaseUseIfIdle() {
    if (FUse && FUse->Idle()) FUse.reset();
  }

  // One writer more; with sizeKnown the full length is `size` and known from now on.
  void BeginWriteCounts(bool sizeKnown, int64_t size);
  void BeginReadCounts(bool countReader, bool countHit);
  // The write's end once the body size is known (read under the object lock by the tier class):
  // one writer fewer; unless discarded or removed, the write time, Size and, with `complete`,
  // the full length are updated; the last writer normalises the stored ranges. Returns the
  // growth of the accounted size; `removed` tells whether the object was removed while in use.
  int64_t EndWriteWithSize(bool complete, bool discard, bool& removed, int64_t streamSize);
  // FullSize when known, else Size; then both become 0 so a second removal subtracts nothing.
  int64_t TakeAccountedSizeNow();
  void SetFullSizeFields(int64_t size);

  const CacheTierAccount* FAccount;
  platform::TDateTime FModifiedTime = 0;
  platform::TDateTime FWriteTime = 0;
  int64_t FSize = 0;
  int64_t FFullSize = 0;
  RAMFileCacheRanges FStoredRanges;
  mutable std::unique_ptr<CachedObjectUse> FUse;  // null: nothing of it in use
  uint32_t FHitCount = 0;
  uint32_t FReuseCount = 0;
  uint32_t FStoreCount = 0;
  bool FRemovedWhileInUse : 1 = false;
  bool FMustRevalidate : 1 = false;
  bool FSureOfSize : 1 = false;
  bool FIsHeaderOnly : 1 = false;
  bool FAttributesDirty : 1 = false;  // the disk tier rewrites its attribute file when set
  bool FRemovedFromIndex : 1 = false;
  // The disk tier's own marks (see DiskFileCache), here where they fill the last bytes of this
  // class instead of adding a word to the disk object.
  bool FAttributesLoaded : 1 = false;
  mutable bool FTextsInFile : 1 = false;  // the attribute file holds the texts Use().Texts holds
  bool FFromIndex : 1 = false;
  bool FDeleteFiles : 1 = false;
};

}  // namespace zv
