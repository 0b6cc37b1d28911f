/*
 * Keeps the state a RAM copy and a disk copy of a response share: its texts and times, its sizes,
 * and the counts of its readers and writers. Accessors take the tier's CacheLock through a scope
 * object, while the begin and end steps of a use rely on the caller holding it. Texts are fetched
 * through Texts(), which may first have to load them, so even a plain read can create the in-use
 * block. The accounted size is the full length once that is known and the bytes written until
 * then.
 */
#include "engine/cache/cached_object.h"

namespace zv {

void CachedObjectBase::SetAttributes(const std::string& header, const std::string& relativePath,
                                     const std::string& status, const std::string& contentType,
                                     platform::TDateTime lanLastModified, bool isHeaderOnly,
                                     bool mustRevalidate, int64_t fullSize) {
  CacheLockScope hold(FAccount->CacheLock, false);
  CachedResponseTexts& texts = Texts();  // read back first: the expiry time stays
  texts.Header = header;
  texts.RelativePath = relativePath;
  texts.Status = status;
  texts.ContentType = contentType;
  texts.LANLastModified = lanLastModified;
  FMustRevalidate = mustRevalidate;
  // The flag is only raised here, so a later call with false cannot lower it.
  if (!FIsHeaderOnly) FIsHeaderOnly = isHeaderOnly;
  if (fullSize >= 0) FFullSize = fullSize;
  FAttributesDirty = true;
}

std::string CachedObjectBase::GetAttributes(CachedResponseAttributes& out) const {
  CacheLockScope hold(FAccount->CacheLock, false);
  const CachedResponseTexts& texts = Texts();
  out.Header = texts.Header;
  out.RelativePath = texts.RelativePath;
  out.Status = texts.Status;
  out.ContentType = texts.ContentType;
  out.LANLastModified = texts.LANLastModified;
  out.FullSize = FFullSize;
  return texts.Header;
}

void CachedObjectBase::LoadTexts() const {
  if (FAccount->LoadStoredTexts) {
    FAccount->LoadStoredTexts(*this);
  } else {
    Use().Texts = std::make_unique<CachedResponseTexts>();
  }
}

void CachedObjectBase::ClearHeaderOnly() {
  CacheLockScope hold(FAccount->CacheLock, false);
  FIsHeaderOnly = false;
}

platform::TDateTime CachedObjectBase::GetWriteTime() const {
  CacheLockScope hold(FAccount->CacheLock, false);
  return FWriteTime;
}

void CachedObjectBase::AdoptTimes(const CachedObjectBase& from) {
  CacheLockScope hold(FAccount->CacheLock, false);
  FWriteTime = from.FWriteTime;
  FModifiedTime = from.FModifiedTime;
  FAttributesDirty = true;
}

platform::TDateTime CachedObjectBase::GetLANLastModified(bool lockHeld) const {
  CacheLockScope hold(FAccount->CacheLock, lockHeld);
  return Texts().LANLastModified;
}

void CachedObjectBase::SetLANLastModified(platform::TDateTime value) {
  CacheLockScope hold(FAccount->CacheLock, false);
  CachedResponseTexts& texts = Texts();
  if (texts.LANLastModified != value) FAttributesDirty = true;
  texts.LANLastModified = value;
}

int64_t CachedObjectBase::GetFullSize(bool lockHeld) const {
  CacheLockScope hold(FAccount->CacheLock, lockHeld);
  return FFullSize;
}

bool CachedObjectBase::IsSureOfSize(bool lockHeld) const {
  CacheLockScope hold(FAccount->CacheLock, lockHeld);
  return FSureOfSize;
}

// Moves the tier's total before the length becomes known, because the test depends on FSureOfSize
// still being false. With 100 bytes accounted and a size of 500, the total grows by 400.
void CachedObjectBase::SetFullSize(bool lockHeld, int64_t size) {
  CacheLockScope hold(FAccount->CacheLock, lockHeld);
  // An object already out of the index no longer counts towards the total.
  if (!FSureOfSize && !FRemovedFromIndex) *FAccount->CurrentSize += size - FSize;
  SetFullSizeFields(size);
}

void CachedObjectBase::SetFullSizeFields(int64_t size) {
  FFullSize = size;
  FSureOfSize = true;
  FStoredRanges.SetFullSize(size);
}

void CachedObjectBase::AddRange(bool lockHeld, int64_t end, int64_t start) {
  CacheLockScope hold(FAccount->CacheLock, lockHeld);
  FStoredRanges.AddRange(end, start);
}

bool CachedObjectBase::IsComplete() const { return FStoredRanges.IsComplete(); }

bool CachedObjectBase::EndRead(bool stamp, bool lockHeld) {
  CacheLockScope hold(FAccount->CacheLock, lockHeld);
  if (stamp) FModifiedTime = platform::Now();
  // The check keeps an unmatched end from driving the count below zero.
  if (FUse && FUse->Readers > 0) --FUse->Readers;
  return FRemovedWhileInUse;
}

// Unlike SetFullSize, this leaves the tier's total alone.
void CachedObjectBase::BeginWriteCounts(bool sizeKnown, int64_t size) {
  ++Use().Writers;
  if (sizeKnown) SetFullSizeFields(size);
}

void CachedObjectBase::BeginReadCounts(bool countReader, bool countHit) {
  if (countReader) ++Use().Readers;
  if (countHit) Count(FHitCount);
}

int64_t CachedObjectBase::EndWriteWithSize(bool complete, bool discard, bool& removed,
                                           int64_t streamSize) {
  if (FUse && FUse->Writers > 0) --FUse->Writers;
  removed = FRemovedWhileInUse;
  if (discard || removed) return 0;
  FWriteTime = platform::Now();
  FModifiedTime = FWriteTime;
  // Taken before FSize is overwritten: going from 100 to 300 bytes yields 200. With the full
  // length known it is 0, as the accounted size no longer follows FSize.
  const int64_t growth = FSureOfSize ? 0 : streamSize - FSize;
  FSize = streamSize;
  if (complete && !FSureOfSize) SetFullSizeFields(FSize);
  // Other writers may still be adding ranges, so only the last one to end does this.
  if (!HasWriters()) FStoredRanges.Normalise();
  FAttributesDirty = true;
  return growth;
}

// Both sizes are cleared because either may be the accounted one, depending on FSureOfSize.
int64_t CachedObjectBase::TakeAccountedSizeNow() {
  const int64_t size = AccountedSize();
  FSize = 0;
  FFullSize = 0;
  return size;
}

}  // namespace zv
