#include "engine/cache/disk_file_cache.h"

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/core/path_utils.h"
#include "platform/os/files.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

constexpr const char* AttributesSection = "Attributes";
constexpr size_t DigestDigits = 40;
constexpr size_t IdentityDigits = 8;

// Identities of live objects; a running count is distinct for every live object.
std::atomic<uint32_t> NextIdentity{1};

bool IsHexDigits(std::string_view text, bool upper) {
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
    if (!digit && !letter) return false;
  }
  return true;
}

// The lines of a header block (CR LF or LF ends a line; a last empty line is not one).
std::vector<std::string> HeaderLines(const std::string& block) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    size_t stop = end;
    if (stop > start && block[stop - 1] == '\r') --stop;
    lines.emplace_back(block, start, stop - start);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::unique_ptr<platform::TMemIniFile> DiskFileCacheIniHandleContainer::OpenIni(const std::string& path) {
  FIniLock.Enter();
  try {
    return std::make_unique<platform::TMemIniFile>(path);
  } catch (const platform::Exception&) {
    // Unreadable: an empty copy that cannot be written back either.
    return std::make_unique<platform::TMemIniFile>(std::string());
  }
}

void DiskFileCacheIniHandleContainer::CloseIni(std::unique_ptr<platform::TMemIniFile> ini) {
  ini.reset();
  FIniLock.Leave();
}

std::string DiskCacheDigest(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha1(), nullptr);
  static const char Hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += Hex[digest[i] >> 4];
    text += Hex[digest[i] & 15];
  }
  return text;
}

std::string DiskCacheObjectFolder(const std::string& cacheFolder, std::string_view digest) {
  return JoinPath(JoinPath(cacheFolder, digest.substr(0, 1)), digest.substr(1, 1));
}

bool IsDiskCacheFileName(std::string_view name) {
  if (name.size() < DigestDigits || !IsHexDigits(name.substr(0, DigestDigits), false)) return false;
  std::string_view rest = name.substr(DigestDigits);
  if (rest.size() > IdentityDigits && IsHexDigits(rest.substr(0, IdentityDigits), true)) {
    rest.remove_prefix(IdentityDigits);
  }
  if (rest == ".zvcache" || rest == ".ini") return true;
  // TMemIniFile writes "<file>.tmp.XXXXXX" and renames it over the file.
  return rest.size() == 4 + 5 + 6 && rest.substr(0, 9) == ".ini.tmp.";
}

uint32_t DiskCacheNameIdentity(std::string_view baseName) {
  if (baseName.size() != DigestDigits + IdentityDigits) return 0;
  const std::string_view digits = baseName.substr(DigestDigits);
  if (!IsHexDigits(digits, true)) return 0;
  return static_cast<uint32_t>(std::stoul(std::string(digits), nullptr, 16));
}

void* DiskFileCache::operator new(std::size_t size, KeyBytes key) {
  void* block = ::operator new(size + key.Key.size());
  std::memcpy(static_cast<char*>(block) + size, key.Key.data(), key.Key.size());
  return block;
}

DiskFileCache* DiskFileCache::Create(const DiskFilePlace* place, std::string_view key,
                                     platform::TDateTime expireTime, bool fromIndex,
                                     const std::string& adoptFrom) {
  return new (KeyBytes{key}) DiskFileCache(place, key.size(), expireTime, fromIndex, adoptFrom);
}

DiskFileCache::DiskFileCache(const DiskFilePlace* place, size_t keyLength, platform::TDateTime expireTime,
                             bool fromIndex, const std::string& adoptFrom)
    : CachedObjectBase(place), FKeyLength(static_cast<uint32_t>(keyLength)) {
  FFromIndex = fromIndex;
  const std::string digest = DiskCacheDigest(GetKey());
  // Files of an earlier run keep their name; identities handed out from now on lie above it.
  FIdentity = fromIndex ? DiskCacheNameIdentity(adoptFrom) : 0;
  const bool keepName = FIdentity != 0;
  if (keepName) {
    uint32_t next = NextIdentity.load();
    while (next <= FIdentity && !NextIdentity.compare_exchange_weak(next, FIdentity + 1)) {
    }
  } else {
    FIdentity = NextIdentity.fetch_add(1);
  }
  const std::string folder = Folder();
  platform::ForceDirectories(folder);
  if (fromIndex) {
    if (!keepName) {
      const std::string from = JoinPath(folder, adoptFrom.empty() ? digest : adoptFrom);
      platform::RenameFile(from + ".zvcache", GetDataPath());
      platform::RenameFile(from + ".ini", GetAttributePath());
    }
  } else {
    // A new object starts empty, whatever an earlier run left under the same running name.
    platform::DeleteFile(GetDataPath());
    platform::DeleteFile(GetAttributePath());
    FAttributesDirty = true;
    Use().Texts = std::make_unique<CachedResponseTexts>();
    FUse->Texts->ExpireTime = expireTime;
  }
}

DiskFileCache::~DiskFileCache() {
  FlushAttributes();
  FUse.reset();  // closes the data file
  if (FDeleteFiles) {
    platform::DeleteFile(GetDataPath());
    platform::DeleteFile(GetAttributePath());
  }
}

std::string DiskFileCache::GetName() const {
  return DiskCacheDigest(GetKey()) + platform::IntToHex(FIdentity, IdentityDigits);
}

std::string DiskFileCache::Folder() const { return DiskCacheObjectFolder(Place().CacheFolder, DiskCacheDigest(GetKey())); }

std::string DiskFileCache::FilePath(const char* extension) const {
  const std::string name = GetName();
  return JoinPath(DiskCacheObjectFolder(Place().CacheFolder, name), name + extension);
}

bool DiskFileCache::OpenDataFile() {
  CachedObjectUse& use = Use();
  if (use.DataFile) return true;
  use.DataFile = FileBodyStream::Open(*Place().Handles, GetDataPath());
  if (!use.DataFile) {
    ReleaseUseIfIdle();
    return false;
  }
  use.FileLock = std::make_unique<platform::TCriticalSection>();
  return true;
}

void DiskFileCache::CloseDataFileIfIdle() {
  if (!FUse || HasReaders() || HasWriters()) return;
  FUse->DataFile.reset();
  FUse->FileLock.reset();
  ReleaseUseIfIdle();
}

CacheBodyStream* DiskFileCache::BeginWrite(bool sizeKnown, int64_t size) {
  if (!OpenDataFile()) return nullptr;
  BeginWriteCounts(sizeKnown, size);
  return FUse->DataFile.get();
}

CacheBodyStream* DiskFileCache::BeginRead(bool countReader, bool countHit) {
  if (!OpenDataFile()) return nullptr;
  BeginReadCounts(countReader, countHit);
  return FUse->DataFile.get();
}

int64_t DiskFileCache::EndWrite(bool complete, bool discard, bool& removed) {
  int64_t streamSize = FSize;
  if (FUse && FUse->DataFile) {
    std::lock_guard<platform::TCriticalSection> hold(*FUse->FileLock);
    streamSize = FUse->DataFile->Size();
  }
  return EndWriteWithSize(complete, discard, removed, streamSize);
}

void DiskFileCache::ReadAttributes() {
  FAttributesLoaded = true;
  std::unique_ptr<platform::TMemIniFile> ini = Place().IniContainer->OpenIni(GetAttributePath());
  try {
    const platform::TDateTime now = platform::Now();
    auto readTime = [&](const char* key, const char* defaultText) {
      return platform::StrToFloat(ini->ReadString(AttributesSection, key, defaultText));
    };
    const std::string nowText = platform::FloatToStr(now);
    FSize = platform::StrToInt64Def(ini->ReadString(AttributesSection, "Size", "0"), 0);
    FFullSize = platform::StrToInt64Def(ini->ReadString(AttributesSection, "FullSize", "-1"), -1);
    FWriteTime = readTime("WriteTime", nowText.c_str());
    FModifiedTime = readTime("ModifiedTime", nowText.c_str());
    // Read with the texts (LoadTexts); parsed here too, so a date that is not a number still
    // ends this reading where it stands.
    readTime("ExpireTime", "0.0");
    readTime("LANLastModified", "0.0");
    FIsHeaderOnly = platform::StrToIntDef(ini->ReadString(AttributesSection, "IsHeaderOnly", "0"), 0) != 0;
    FMustRevalidate = platform::StrToIntDef(ini->ReadString(AttributesSection, "MustRevalidate", "0"), 0) != 0;
    FSureOfSize = platform::StrToIntDef(ini->ReadString(AttributesSection, "SureOfSize", "0"), 0) != 0;
  } catch (const platform::Exception&) {
    // A date-time that is not a number ends the reading; what was read stays.
  }
  Place().IniContainer->CloseIni(std::move(ini));
}

DiskFilePlace::DiskFilePlace(const CacheTierAccount& account, std::string cacheFolder,
                             DiskFileCacheIniHandleContainer* iniContainer, DataFileHandles* handles)
    : CacheTierAccount(account), CacheFolder(std::move(cacheFolder)), IniContainer(iniContainer),
      Handles(handles) {
  LoadStoredTexts = &DiskFileCache::LoadStoredTexts;
}

void DiskFileCache::LoadStoredTexts(const CachedObjectBase& object) {
  static_cast<const DiskFileCache&>(object).LoadTextsFromFile();
}

void DiskFileCache::LoadTextsFromFile() const {
  auto texts = std::make_unique<CachedResponseTexts>();
  std::unique_ptr<platform::TMemIniFile> ini = Place().IniContainer->OpenIni(GetAttributePath());
  texts->Status = ini->ReadString(AttributesSection, "Status", "");
  for (const std::string& line : platform::ParseCommaText(ini->ReadString(AttributesSection, "Header", ""))) {
    texts->Header += line;
    texts->Header += "\r\n";
  }
  texts->RelativePath = ini->ReadString(AttributesSection, "RelativePath", "");
  texts->ContentType = ini->ReadString(AttributesSection, "ContentType", "text/html");
  try {
    // In ReadAttributes' order: a date that is not a number leaves this one and the later ones 0.
    for (const char* key : {"WriteTime", "ModifiedTime"}) {
      platform::StrToFloat(ini->ReadString(AttributesSection, key, "0.0"));
    }
    texts->ExpireTime = platform::StrToFloat(ini->ReadString(AttributesSection, "ExpireTime", "0.0"));
    texts->LANLastModified = platform::StrToFloat(ini->ReadString(AttributesSection, "LANLastModified", "0.0"));
  } catch (const platform::Exception&) {
  }
  Place().IniContainer->CloseIni(std::move(ini));
  Use().Texts = std::move(texts);
  FTextsInFile = true;
}

void DiskFileCache::WriteAttributes(bool discard) {
  FDeleteFiles = discard;
  if (discard) {
    FAttributesDirty = false;
    return;
  }
  const CachedResponseTexts& texts = Texts();  // before the ini lock: reading them takes it too
  const std::string path = GetAttributePath();
  platform::ForceDirectories(Folder());
  std::unique_ptr<platform::TMemIniFile> ini = Place().IniContainer->OpenIni(path);
  try {
  ini->EraseSection(AttributesSection);
  ini->WriteString(AttributesSection, "Status", texts.Status);
  ini->WriteString(AttributesSection, "Size", platform::IntToStr(FSize));
  ini->WriteString(AttributesSection, "FullSize", platform::IntToStr(FFullSize));
  ini->WriteString(AttributesSection, "WriteTime", platform::FloatToStr(FWriteTime));
  ini->WriteString(AttributesSection, "ModifiedTime", platform::FloatToStr(FModifiedTime));
  ini->WriteString(AttributesSection, "ExpireTime", platform::FloatToStr(texts.ExpireTime));
  ini->WriteString(AttributesSection, "LANLastModified", platform::FloatToStr(texts.LANLastModified));
  ini->WriteString(AttributesSection, "Header", platform::CommaTextOf(HeaderLines(texts.Header)));
  ini->WriteString(AttributesSection, "RelativePath", texts.RelativePath);
  ini->WriteString(AttributesSection, "IsHeaderOnly", FIsHeaderOnly ? "1" : "0");
  ini->WriteString(AttributesSection, "ContentType", texts.ContentType);
  ini->WriteString(AttributesSection, "MustRevalidate", FMustRevalidate ? "1" : "0");
  ini->WriteString(AttributesSection, "SureOfSize", FSureOfSize ? "1" : "0");
  // The key, so the start after a crash can tell whose files these are.
  ini->WriteString(AttributesSection, "Key", std::string(GetKey()));
  // The stored runs too, so a copy kept across a restart serves what it holds.
  WriteRangesToIni(FStoredRanges, *ini);
  // Not flushed to the disk (a flush per stored object costs milliseconds): a crash of the
  // process still leaves the old or the new file; a cache does not promise its copies across a
  // power failure.
  FTextsInFile = platform::WriteFileAtomic(path, ini->GetText(), 0600, false);
  if (!FTextsInFile) LogCacheFileFailure("write", path, errno);
  } catch (const platform::Exception&) {
    // The values stay in memory; the next flush tries again only after a further change.
  }
  Place().IniContainer->CloseIni(std::move(ini));
  FAttributesDirty = false;
}

void DiskFileCache::LoadAttributesAndRanges() {
  if (!FFromIndex || FAttributesLoaded) return;
  ReadAttributes();
  std::unique_ptr<platform::TMemIniFile> ini = Place().IniContainer->OpenIni(GetAttributePath());
  try {
    LoadRangesFromIni(FStoredRanges, *ini, platform::GetFileSize(GetDataPath()));
  } catch (const platform::Exception&) {
  }
  Place().IniContainer->CloseIni(std::move(ini));
  if (FSureOfSize) SetFullSizeFields(FFullSize);
}

}  // namespace zv
