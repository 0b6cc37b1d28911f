// DiskFileCache: one cached response kept in the disk tier, its body in a data file and its
// attributes in an attribute file (section "Attributes"); DiskFileCacheIniHandleContainer, the
// one lock every attribute-file access of every disk object goes through.
//
// Files, with F the cache folder and N = the key's SHA-1 in 40 lower-case hexadecimal digits
// followed by the object's 8-digit upper-case identity: F/N[0]/N[1]/N.zvcache and N.ini. Files
// carry the identity ("running names") from creation until a discarded object deletes them; an
// object kept at shutdown leaves them as they are (renaming every file made a stop last a minute
// with a large cache), and the next start adopts them under the same names. Files named by the
// digest alone ("stable names", as older versions left them) are renamed to running names when
// the index re-creates their object. The attribute file also holds the key, so the start after a
// crash can adopt a complete object that no index lists yet.
//
// Locks: CacheLock (the owner's) before the file lock and before the ini lock, never the
// reverse. The file lock exists only while the data file is open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/cache/cache_streams.h"
#include "engine/cache/cache_tree.h"
#include "engine/cache/cached_object.h"

namespace zv::platform {
class TMemIniFile;
}

namespace zv {

// Serialises the open-read-write-close of every attribute file.
class DiskFileCacheIniHandleContainer {
 public:
  // Takes the ini lock and reads the file (a missing or unreadable file reads as empty).
  std::unique_ptr<platform::TMemIniFile> OpenIni(const std::string& path);
  // Frees the ini object and releases the lock.
  void CloseIni(std::unique_ptr<platform::TMemIniFile> ini);

 private:
  platform::TCriticalSection FIniLock;
};

// What the disk objects made while one cache folder is in force share: the tier's account, the
// folder, the attribute-file lock and the data-file descriptors (one pointer per object instead
// of a copy of each). The cache keeps every place it made until it ends.
struct DiskFilePlace : CacheTierAccount {
  // The tier's account, whose objects read their idle texts back from their attribute files.
  DiskFilePlace(const CacheTierAccount& account, std::string cacheFolder,
                DiskFileCacheIniHandleContainer* iniContainer, DataFileHandles* handles);

  std::string CacheFolder;
  DiskFileCacheIniHandleContainer* IniContainer;
  DataFileHandles* Handles;
};

// The 40 lower-case hexadecimal digits of the SHA-1 of the key's bytes.
std::string DiskCacheDigest(std::string_view key);
// The folder of an object: folder / first digit / second digit.
std::string DiskCacheObjectFolder(const std::string& cacheFolder, std::string_view digest);
// Whether a file name is one the cache creates for an object: 40 lower-case hexadecimal digits,
// optionally 8 upper-case ones, then ".zvcache" or ".ini", or the temporary file an attribute
// write leaves when it is interrupted (".ini.tmp." and six characters).
bool IsDiskCacheFileName(std::string_view name);
// The 8-digit identity of a running name (digest and identity, without extension); 0 for any
// other name.
uint32_t DiskCacheNameIdentity(std::string_view baseName);

class DiskFileCache final : public CachedObjectBase, public TCacheTreeEntry<DiskFileCache> {
  friend struct DiskFilePlace;  // LoadStoredTexts

 public:
  // Makes the object in one block with its key, which lies just after it. A new object for a store (fromIndex false), or one re-created from the disk index: then the
  // files named `adoptFrom` (a base name in the object's folder; empty: the stable name) become
  // this object's: a running name is kept as it is, a stable name is renamed to a new running
  // name; the attributes are read later. The object lives in `place` (which outlives it): its
  // folder, its tier's account, the attribute-file lock and the descriptors its data file
  // borrows.
  static DiskFileCache* Create(const DiskFilePlace* place, std::string_view key,
                               platform::TDateTime expireTime, bool fromIndex,
                               const std::string& adoptFrom = {});
  static void operator delete(void* block) { ::operator delete(block); }
  // Flushes changed attributes and closes the data file; a discarded object's files are deleted,
  // a kept one's stay under their names.
  ~DiskFileCache();

  std::string_view GetKey() const { return {reinterpret_cast<const char*>(this + 1), FKeyLength}; }

  // ---- Used by the cache, CacheLock held ----
  // Opens the data file (creating it) and its lock when closed; false when it cannot be opened.
  bool OpenDataFile();
  void CloseDataFileIfIdle();
  // BeginWrite and BeginRead open the data file first; null when it cannot be opened (the
  // registration is then not made).
  CacheBodyStream* BeginWrite(bool sizeKnown, int64_t size);
  CacheBodyStream* BeginRead(bool countReader, bool countHit);
  int64_t EndWrite(bool complete, bool discard, bool& removed);
  int64_t TakeAccountedSize() {
    LoadAttributesIfNeeded();
    return TakeAccountedSizeNow();
  }
  bool GetServeInfo(int64_t& size, std::string& contentType, bool& mustRevalidate) {
    LoadAttributesAndRanges();
    size = FSize;
    contentType = Texts().ContentType;
    mustRevalidate = FMustRevalidate;
    return FIsHeaderOnly;
  }
  // Reads the attributes but the texts, which are read when first asked for (LoadTextsFromFile).
  void ReadAttributes();
  // Lets go of the texts while nobody uses the object and its attribute file holds them as they
  // are; they are read back when asked for. With the data file closed too the in-use block goes.
  void ShedTextsIfIdle() {
    if (FUse && FUse->Texts && FTextsInFile && !FAttributesDirty && !HasReaders() && !HasWriters()) {
      FUse->Texts.reset();
    }
    ReleaseUseIfIdle();
  }
  bool HoldsTexts() const { return FUse && FUse->Texts; }
  // The number the cache gave the latest use of this object that ended (kept in the in-use
  // block: an object without one has no open file to close).
  void MarkLastUse(uint32_t number) {
    if (FUse) FUse->LastUse = number;
  }
  bool LastUseWas(uint32_t number) const { return FUse && FUse->LastUse == number; }
  // Remembers `discard` as the delete-files mark; unless discarding, writes the attribute file
  // (the thirteen attributes, the key, then the stored runs) through a temporary file renamed
  // over it, so a crash leaves the old or the new file. Failures are logged, never thrown.
  void WriteAttributes(bool discard);
  void FlushAttributes() {
    if (FAttributesDirty) WriteAttributes(false);
  }
  void LoadAttributesIfNeeded() {
    if (FFromIndex && !FAttributesLoaded) ReadAttributes();
  }
  void LoadAttributesAndRanges();
  // Index objects beyond the eager loads show size 0 (known) until their first lookup.
  void SetPlaceholderSize() {
    FSize = 0;
    FFullSize = 0;
    FSureOfSize = true;
  }
  bool IsFromIndex() const { return FFromIndex; }
  platform::TCriticalSection* Lock() { return FUse ? FUse->FileLock.get() : nullptr; }
  CacheBodyStream* Stream() { return FUse ? FUse->DataFile.get() : nullptr; }
  // N: the key's digest and the object's identity.
  std::string GetName() const;
  std::string GetDataPath() const { return FilePath(".zvcache"); }
  std::string GetAttributePath() const { return FilePath(".ini"); }

 private:
  // The key's bytes, which operator new places after the object.
  struct KeyBytes {
    std::string_view Key;
  };
  static void* operator new(std::size_t size, KeyBytes key);
  static void operator delete(void* block, KeyBytes) { ::operator delete(block); }
  DiskFileCache(const DiskFilePlace* place, size_t keyLength, platform::TDateTime expireTime,
                bool fromIndex, const std::string& adoptFrom);

  void LoadTextsFromFile() const;
  // The disk tier's account's LoadStoredTexts.
  static void LoadStoredTexts(const CachedObjectBase& object);
  const DiskFilePlace& Place() const { return *static_cast<const DiskFilePlace*>(FAccount); }
  // The object's folder below the cache folder.
  std::string Folder() const;
  std::string FilePath(const char* extension) const;

  uint32_t FKeyLength;
  uint32_t FIdentity = 0;  // the name is computed: the digest of the key and this
};

}  // namespace zv
