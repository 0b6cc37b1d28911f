// The cache apart from serving requests: the disk index "index.ini" and what the start-up does
// with files a previous run left, the timer's maintenance, and the administration operations
// (listing, clearing, purges, wiping the folder).
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>

#include "engine/cache/proxy_cache.h"
#include "engine/core/path_utils.h"
#include "engine/core/text_utils.h"
#include "engine/regex/regex.h"
#include "platform/os/files.h"
#include "platform/os/heap_settings.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

constexpr const char* IndexFileName = "index.ini";

bool IsHexFolderName(const std::string& name) {
  return name.size() == 1 && ((name[0] >= '0' && name[0] <= '9') || (name[0] >= 'a' && name[0] <= 'f'));
}

// Calls visit(objectFolder, entries) for each two-level hexadecimal sub-folder of the cache
// folder.
template <class Visit>
void ForEachObjectFolder(const std::string& cacheFolder, Visit&& visit) {
  std::vector<platform::FolderEntry> firstLevel;
  platform::ListFolder(cacheFolder, firstLevel);
  for (const auto& first : firstLevel) {
    if (!first.IsDirectory || !IsHexFolderName(first.Name)) continue;
    const std::string firstPath = JoinPath(cacheFolder, first.Name);
    std::vector<platform::FolderEntry> secondLevel;
    platform::ListFolder(firstPath, secondLevel);
    for (const auto& second : secondLevel) {
      if (!second.IsDirectory || !IsHexFolderName(second.Name)) continue;
      const std::string folder = JoinPath(firstPath, second.Name);
      std::vector<platform::FolderEntry> entries;
      platform::ListFolder(folder, entries);
      visit(folder, entries);
    }
    visit(firstPath, std::vector<platform::FolderEntry>{});
  }
}

// The base name of a cache object file (the name without ".zvcache" or ".ini"), or empty for
// any other file.
std::string ObjectBaseName(const std::string& fileName) {
  if (!IsDiskCacheFileName(fileName)) return {};
  const size_t dot = fileName.find('.');
  return fileName.substr(0, dot);
}

// The lines of a text file: LF ends a line, a CR before it is dropped.
std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text, start, stop - start);
    start = end + 1;
  }
  return lines;
}

std::string HitRateText(int64_t hits, int64_t requests) {
  const double rate = requests == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(requests) * 100;
  return platform::FloatToStr(std::trunc(rate * 100) * 0.01) + "%";
}

}  // namespace

template <class T>
std::vector<T*> ProxyCache::CollectObjects() const {
  std::vector<T*> objects;
  objects.reserve(TierOf<T>().Index.Count());
  TierOf<T>().Index.Walk([&](std::string_view, T* object) {
    if (object != nullptr) objects.push_back(object);
    return true;
  });
  return objects;
}

// ---------------------------------------------------------------------------------------------
// Disk index

void ProxyCache::LoadDiskCacheIndex() {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  if (FDiskCacheFolder.empty()) return;
  FIndexLoaded = true;
  const bool firstLoad = FDisk.Index.Count() == 0;

  // The object files in the folder, by digest: running names (digest and identity) and the
  // stable names (digest alone) older versions left at shutdown.
  std::map<std::string, std::vector<std::string>> found;  // digest -> object folder + base names
  if (firstLoad) {
    ForEachObjectFolder(FDiskCacheFolder, [&](const std::string& folder,
                                              const std::vector<platform::FolderEntry>& entries) {
      for (const auto& entry : entries) {
        if (entry.IsDirectory) continue;
        const std::string base = ObjectBaseName(entry.Name);
        if (base.empty()) continue;
        if (entry.Name.find(".tmp.") != std::string::npos) {
          platform::DeleteFile(JoinPath(folder, entry.Name));  // an interrupted attribute write
          continue;
        }
        auto& names = found[base.substr(0, 40)];
        const std::string path = JoinPath(folder, base);
        if (std::find(names.begin(), names.end(), path) == names.end()) names.push_back(path);
      }
    });
  }

  // The total is trusted only as a clean stop wrote it and only when the files agree with the
  // index; otherwise it is counted from the objects.
  bool recount = false;
  std::string text;
  const bool haveIndex = platform::ReadFileToString(JoinPath(FDiskCacheFolder, IndexFileName), text);
  const std::vector<std::string> lines = haveIndex ? TextLines(text) : std::vector<std::string>{};
  size_t next = 1;  // line 1 is skipped whatever it holds
  int64_t lastSize = 0;
  bool haveTotal = false;
  if (next < lines.size()) {
    const std::string& line = lines[next];
    const size_t eq = line.find('=');
    if (eq != std::string::npos && line.substr(0, eq) == "DiskCacheLastSize") {
      lastSize = platform::StrToInt64Def(line.substr(eq + 1), 0);
      haveTotal = true;
      ++next;
    }
  }
  if (!haveTotal) recount = true;
  int64_t count = 0;
  if (next < lines.size()) {
    const std::string& line = lines[next++];
    const size_t eq = line.find('=');
    count = platform::StrToInt64Def(eq == std::string::npos ? line : line.substr(eq + 1), 0);
  }
  std::vector<std::pair<DiskFileCache*, int64_t>> loaded;  // object, its line's number i
  for (int64_t i = 0; i < count && next < lines.size(); ++i) {
    const std::string& line = lines[next++];
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq + 1 == line.size()) continue;
    const std::string key = line.substr(eq + 1);
    if (FDisk.Index.Find(key) != nullptr) continue;
    const std::string digest = DiskCacheDigest(key);
    // The stable name when there is one, else the newest running name (after a crash an
    // object replaced since the index was written may have left two).
    std::string adoptFrom;
    auto it = found.find(digest);
    if (it != found.end()) {
      const std::string folder = DiskCacheObjectFolder(FDiskCacheFolder, digest);
      std::string chosen;
      platform::TDateTime newest = -1;
      for (const std::string& path : it->second) {
        platform::TDateTime written = 0;
        if (!platform::FileExists(path + ".ini") || !platform::GetLastWriteTime(path + ".zvcache", written)) continue;
        if (path == JoinPath(folder, digest)) {
          chosen = path;
          break;
        }
        if (written > newest) {
          newest = written;
          chosen = path;
        }
      }
      if (!chosen.empty()) {
        adoptFrom = chosen.substr(chosen.rfind('/') + 1);
        std::erase(it->second, chosen);
      }
    }
    if (firstLoad && adoptFrom.empty()) {
      // The index lists an object whose files are gone: nothing to serve, and the total written
      // with the index no longer holds.
      recount = true;
      continue;
    }
    auto* object = DiskFileCache::Create(FDiskPlace, key, 0, true, adoptFrom);
    FDisk.Index.Insert(object);
    loaded.emplace_back(object, i);
  }
  // What no index line took: a run that died left it. Whole objects are adopted, the rest
  // deleted.
  for (const auto& [digest, paths] : found) {
    for (const std::string& path : paths) {
      recount = true;
      if (AdoptLeftover(digest, path)) continue;
      platform::DeleteFile(path + ".zvcache");
      platform::DeleteFile(path + ".ini");
    }
  }

  if (recount) {
    FDisk.CurrentSize = 0;
    FDisk.Index.Walk([&](std::string_view, DiskFileCache* object) {
      object->LoadAttributesAndRanges();
      FDisk.CurrentSize += object->AccountedSize();
      return true;
    });
  } else {
    FDisk.CurrentSize += lastSize;
    for (const auto& [object, line] : loaded) {
      if (line < CacheIndexEagerLoads) {
        object->LoadAttributesAndRanges();
      } else {
        object->SetPlaceholderSize();
      }
    }
  }
  // The total a clean stop wrote holds only until this run changes the tier: a run that dies
  // before its first save must not leave it for the next start to trust.
  if (haveTotal) SaveIndex(false);
}

bool ProxyCache::AdoptLeftover(const std::string& digest, const std::string& basePath) {
  const std::string base = basePath.substr(basePath.rfind('/') + 1);
  if (DiskCacheNameIdentity(base) == 0 || !platform::FileExists(basePath + ".zvcache")) return false;
  std::unique_ptr<platform::TMemIniFile> ini = FIniHandles.OpenIni(basePath + ".ini");
  const std::string key = ini->ReadString("Attributes", "Key", "");
  FIniHandles.CloseIni(std::move(ini));
  if (key.empty() || DiskCacheDigest(key) != digest || FDisk.Index.Find(key) != nullptr) return false;
  auto* object = DiskFileCache::Create(FDiskPlace, key, 0, true, base);
  object->LoadAttributesAndRanges();
  // The stored runs are cut at the data file's end, so a body the crash cut short is not whole.
  if (object->IsSureOfSize(true) && !object->IsHeaderOnly() && object->IsComplete()) {
    FDisk.Index.Insert(object);
    return true;
  }
  object->WriteAttributes(true);  // its files go with it
  delete object;
  return false;
}

void ProxyCache::SaveIndex(bool withTotal) {
  std::string folder;
  std::string text;
  {
    std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
    if (FDiskCacheFolder.empty()) return;
    folder = FDiskCacheFolder;
    // Walked twice instead of listed: the text is made in one block of its final size (a list
    // of the objects and a text doubled as it grows leave megabytes of heap behind them with a
    // large cache).
    size_t count = 0;
    size_t keyBytes = 0;
    FDisk.Index.Walk([&](std::string_view, DiskFileCache* object) {
      if (object != nullptr) {
        ++count;
        keyBytes += object->GetKey().size();
      }
      return true;
    });
    // A disk tier that never held anything leaves no trace, and a cache that has not read the
    // folder's index yet does not overwrite it.
    if (count == 0 && (!FIndexLoaded || !platform::FileExists(JoinPath(folder, IndexFileName)))) return;
    const std::string head = "[DiskCacheObjects]\r\n" +
                             (withTotal ? "DiskCacheLastSize=" + std::to_string(FDisk.CurrentSize) + "\r\n"
                                        : std::string()) +
                             "ObjectsCount=" + std::to_string(count) + "\r\n";
    // Each line: "ObjectURI-", the number (at most as many digits as the count), "=", key, CR LF.
    text.reserve(head.size() + count * (10 + std::to_string(count).size() + 1 + 2) + keyBytes);
    text += head;
    size_t i = 0;
    FDisk.Index.Walk([&](std::string_view, DiskFileCache* object) {
      if (object == nullptr) return true;
      text += "ObjectURI-";
      text += std::to_string(i++);
      text += '=';
      text += object->GetKey();
      text += "\r\n";
      return true;
    });
  }
  platform::ForceDirectories(folder);
  // Replaced whole through a temporary file, so a crash leaves the old or the new index.
  const std::string path = JoinPath(folder, IndexFileName);
  if (!platform::WriteFileAtomic(path, text)) LogCacheFileFailure("write", path, errno);
}

// ---------------------------------------------------------------------------------------------
// Maintenance

void ProxyCache::PeriodicMaintenance(int64_t seconds) {
  if (seconds == 0) return;
  {
    std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
    // Both passes act on each object where the walk finds it (closing a file, writing an
    // attribute file and letting texts go change no link of the index), instead of listing the
    // objects first: a list of every object every 12 seconds costs a block of 8 bytes per object
    // that the heap keeps afterwards.
    if (seconds % 12 == 0) {
      const size_t total = FDisk.Index.Count();
      size_t visited = 0;
      FDisk.Index.Walk([&](std::string_view, DiskFileCache* object) {
        const size_t before = visited++;
        if (object != nullptr && !object->IsRemovedWhileInUse()) object->CloseDataFileIfIdle();
        return total - before >= CacheIdleFilesKeptOpen;
      });
    }
    if (seconds % 60 == 0) {
      FDisk.Index.Walk([](std::string_view, DiskFileCache* object) {
        if (object != nullptr && !object->IsRemovedWhileInUse()) {
          object->FlushAttributes();
          object->ShedTextsIfIdle();
        }
        return true;
      });
    }
  }
  // The index goes with the attribute files, so a run that dies loses at most a minute.
  if (seconds % 60 == 0) {
    SaveIndex(false);
    // The index text, the attribute files' writes and the texts let go leave free pages between
    // the heap's blocks; with a large cache that is megabytes no request takes back.
    platform::TrimHeap();
  }
}

// ---------------------------------------------------------------------------------------------
// Administration

void ProxyCache::GetCacheData(std::vector<std::string>& rows, CacheStatistics& statistics) {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  auto list = [&](const auto& index, const char* tierName) {
    std::vector<cacheDisplaySingleData> collected;
    const size_t capacity = std::min(index.Count(), static_cast<size_t>(CacheListingMaxRows));
    collected.reserve(capacity);
    index.Walk([&](std::string_view key, const auto* object) {
      if (collected.size() >= capacity) return false;
      if (object != nullptr) {
        collected.push_back({object->GetHitCount(), object->GetReuseCount(), object->GetStoreCount(),
                             object->AccountedSize(), std::string(key)});
      }
      return collected.size() < capacity;
    });
    for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
      rows.push_back(platform::CommaTextOf({it->Key, FormatByteSize(false, it->Size),
                                            std::to_string(it->StoreCount), std::to_string(it->HitCount),
                                            std::to_string(it->ReuseCount), tierName}));
    }
  };
  list(FRAM.Index, "RAM");
  list(FDisk.Index, "DISK");
  statistics.RAMObjectCount = static_cast<int64_t>(FRAM.Index.Count());
  statistics.DiskObjectCount = static_cast<int64_t>(FDisk.Index.Count());
  statistics.RAMHitRate = HitRateText(FRAMHitCount, FRequestCount);
  statistics.DiskHitRate = HitRateText(FDiskHitCount, FRequestCount);
  statistics.RAMSize = FormatByteSize(false, FRAM.CurrentSize);
  statistics.DiskSize = FormatByteSize(false, FDisk.CurrentSize);
  statistics.TotalSize = FormatByteSize(false, FRAM.CurrentSize + FDisk.CurrentSize);
}

template <class T>
int ProxyCache::RemoveMatching(const std::function<bool(const std::string&)>& match) {
  int removed = 0;
  for (T* object : CollectObjects<T>()) {
    if (!match(std::string(object->GetKey()))) continue;
    RemoveObject(object, false, true);
    ++removed;
  }
  return removed;
}

void ProxyCache::ClearCache(int which) {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  auto all = [](const std::string&) { return true; };
  if (which == 0 || which == 1) RemoveMatching<RAMFileCache>(all);
  if (which == 0 || which == 2) RemoveMatching<DiskFileCache>(all);
  ResetCounters();
}

void ProxyCache::PurgeByPrefix(const std::string& prefix) {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  // "<RProxy:name>" and its compressed variant "<RProxy:name*CMP>".
  const std::string compressed = CompressedCacheKey(prefix);
  auto match = [&](const std::string& key) { return key.starts_with(prefix) || key.starts_with(compressed); };
  RemoveMatching<RAMFileCache>(match);
  RemoveMatching<DiskFileCache>(match);
}

void ProxyCache::PurgeReverseProxySite(const std::string& siteName) {
  PurgeByPrefix("<RProxy:" + siteName + ">");
}

void ProxyCache::PurgeContentProxySite(const std::string& proxyName) {
  PurgeByPrefix("<CProxy:" + proxyName + ">");
}

bool ProxyCache::DeleteCacheEntry(const std::string& key, bool disk) {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  if (disk) {
    DiskFileCache* object = FDisk.Index.Find(key);
    if (object == nullptr) return false;
    RemoveDiskObject(object, false, true);
    return true;
  }
  RAMFileCache* object = FRAM.Index.Find(key);
  if (object == nullptr) return false;
  RemoveRAMObject(object, false);
  return true;
}

void ProxyCache::WipeDiskCacheFolder() {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  FDisk.CurrentSize = 0;
  if (FDiskCacheFolder.empty()) return;
  const std::string indexPath = JoinPath(FDiskCacheFolder, IndexFileName);
  platform::DeleteFile(indexPath);
  std::vector<platform::FolderEntry> top;
  platform::ListFolder(FDiskCacheFolder, top);
  for (const auto& entry : top) {
    // A temporary index file an interrupted save left.
    if (!entry.IsDirectory && entry.Name.starts_with("index.ini.tmp.")) {
      platform::DeleteFile(JoinPath(FDiskCacheFolder, entry.Name));
    }
  }
  ForEachObjectFolder(FDiskCacheFolder, [](const std::string& folder,
                                           const std::vector<platform::FolderEntry>& entries) {
    for (const auto& entry : entries) {
      if (!entry.IsDirectory && IsDiskCacheFileName(entry.Name)) platform::DeleteFile(JoinPath(folder, entry.Name));
    }
    platform::RemoveDir(folder);  // only when nothing else is left in it
  });
  platform::RemoveDir(FDiskCacheFolder);
}

int ProxyCache::DeleteCacheEntriesWithRegex(const std::vector<std::string>& patterns) {
  std::lock_guard<platform::TCriticalSection> hold(FCacheLock);
  int removed = 0;
  for (const std::string& pattern : patterns) {
    RegExData expression;
    if (!expression.Compile(pattern, true)) continue;
    std::vector<std::string> groups;
    auto match = [&](const std::string& key) {
      return MatchRegExGroups(expression.Expression(), groups, key);
    };
    removed += RemoveMatching<RAMFileCache>(match);
    removed += RemoveMatching<DiskFileCache>(match);
  }
  return removed;
}

}  // namespace zv

namespace zv {
// Used by the destructor (proxy_cache.cpp).
template std::vector<RAMFileCache*> ProxyCache::CollectObjects<RAMFileCache>() const;
template std::vector<DiskFileCache*> ProxyCache::CollectObjects<DiskFileCache>() const;
}  // namespace zv
