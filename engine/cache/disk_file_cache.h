// DiskFileCache: one cached response kept in the disk tier, its body in a data file and its
// attributes in an attribute file (section "Attributes"); DiskFileCacheIniHandleContainer, the
// one lock every attribute-file access of every disk object goes through.
//
// Files, with F the cache folder and N = the key's SHA-1 in 40 lower-case hexadecimal digits
// followed by the object's 8-digit upper-case identity: F/N[0]/N[1]/N.zvcache and N.ini. While
// the engine runs the files carry the identity ("running names"); an object kept at shutdown
// renames them to the digest alone ("stable names"); a discarded object deletes them.
//
// Locks: CacheLock (the owner's) before the file lock and before the ini lock, never the
// reverse. The file lock exists only while the data file is open.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/cache/cache_streams.h"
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

// The 40 lower-case hexadecimal digits of the SHA-1 of the key's bytes.
std::string DiskCacheDigest(std::string_view key);
// The folder of an object: folder / first digit / second digit.
std::string DiskCacheObjectFolder(const std::string& cacheFolder, std::string_view digest);
// Whether a file name is one the cache creates for an object: 40 lower-case hexadecimal digits,
// optionally 8 upper-case ones, then ".zvcache" or ".ini", or the temporary file an attribute
// write leaves when it is interrupted (".ini.tmp." and six characters).
bool IsDiskCacheFileName(std::string_view name);

class DiskFileCache : public CachedObjectBase {
 public:
  // A new object for a store (fromIndex false), or one re-created from the disk index: then the
  // files named `adoptFrom` (a base name in the object's folder; empty: the stable name) are
  // renamed to this object's running names and the attributes are read later.
  DiskFileCache(CacheTierAccount account, std::string key, platform::TDateTime expireTime,
                DiskFileCacheIniHandleContainer* iniContainer, bool fromIndex,
                const std::string& cacheFolder, const std::string& adoptFrom = {});
  // Flushes the attributes, closes the data file, then deletes both files (discarded) or gives
  // them their stable names (kept).
  ~DiskFileCache();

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
    contentType = FContentType;
    mustRevalidate = FMustRevalidate;
    return FIsHeaderOnly;
  }
  void ReadAttributes();
  // Remembers `discard` as the delete-files mark; unless discarding, writes the attribute file
  // (the thirteen attributes, then the stored runs). Failures are swallowed.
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
  platform::TCriticalSection* Lock() { return FFileLock.get(); }
  CacheBodyStream* Stream() { return FDataFile.get(); }
  const std::string& GetName() const { return FName; }
  const std::string& GetDataPath() const { return FDataPath; }
  const std::string& GetAttributePath() const { return FAttributePath; }

 private:
  std::string FName;
  std::string FDataPath;
  std::string FAttributePath;
  std::unique_ptr<FileBodyStream> FDataFile;
  std::string FFolder;
  DiskFileCacheIniHandleContainer* FIniContainer;
  bool FAttributesLoaded = false;
  bool FFromIndex;
  bool FDeleteFiles = false;
  std::unique_ptr<platform::TCriticalSection> FFileLock;
};

}  // namespace zv
