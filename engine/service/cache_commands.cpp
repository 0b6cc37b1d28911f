#include "engine/service/cache_commands.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/admin/admin_server.h"
#include "engine/admin/site_command_fields.h"
#include "engine/service/proxy_cache_part.h"
#include "engine/service/server_container.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

constexpr std::uint64_t kMB = 1048576;
// The largest megabyte count whose byte count the cache can hold (signed 64 bits).
constexpr std::int64_t kMaxMegabytes =
    std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(kMB);

ProxyCache& NeedCache(serverContainer& container) {
  ProxyCache* cache = ProxyCacheOf(container.Cache());
  if (cache == nullptr) throw std::runtime_error("the engine holds no proxy cache");
  return *cache;
}

// The four limits in bytes.
struct CacheLimits {
  std::uint64_t ramTotal = 0;
  std::uint64_t diskTotal = 0;
  std::uint64_t ramLargest = 0;
  std::uint64_t diskLargest = 0;
};

CacheLimits CurrentLimits(const serverContainer& container) {
  CacheLimits limits;
  container.GetCacheTotalLimits(limits.ramTotal, limits.diskTotal);
  container.GetCacheObjectLimits(limits.ramLargest, limits.diskLargest);
  return limits;
}

void ApplyLimits(serverContainer& container, const CacheLimits& limits) {
  container.SetCacheTotalLimits(limits.ramTotal, limits.diskTotal);
  container.SetCacheObjectLimits(limits.ramLargest, limits.diskLargest);
}

// A size field in megabytes as bytes; not given: `defaultMB`.
std::uint64_t ReadMegabytes(const QBData& request, std::string_view field, std::int64_t defaultMB) {
  return static_cast<std::uint64_t>(ReadUnsigned64(request, field, defaultMB, kMaxMegabytes)) * kMB;
}

std::string Megabytes(std::uint64_t bytes) {
  return platform::UIntToStr(bytes / kMB);
}

// Empties the cache, deletes what it owns in its folder and points it at `folder`, in one step
// for the proxies' workers: none stores into the old folder between the wipe and the switch.
void MoveDiskCache(ProxyCache& cache, const std::string& folder) {
  std::lock_guard<platform::TCriticalSection> hold(cache.CacheLock());
  cache.ClearCache(0);
  cache.WipeDiskCacheFolder();
  cache.SetDiskCacheFolder(folder);
}

void SetCacheOptions(serverContainer& container, AdminCommandCall& call) {
  ProxyCache& cache = NeedCache(container);
  const QBData& request = call.Request;
  CacheLimits limits;
  limits.ramTotal = ReadMegabytes(request, qbw::cacheSize, 256);
  limits.diskTotal = ReadMegabytes(request, qbw::diskCacheSize, 0);
  limits.ramLargest = ReadMegabytes(request, qbw::cacheMaxObjectSize, 16);
  limits.diskLargest = ReadMegabytes(request, qbw::diskCacheMaxObjectSize, 0);
  const std::string folder = request.GetValue(qbw::diskCacheFolder);
  if (!platform::TMemIniFile::IsStorableValue(folder)) {
    Refuse(request, call.Reply, "the cache folder holds a line break");
    return;
  }

  const CacheLimits before = CurrentLimits(container);
  const std::string folderBefore = cache.GetDiskCacheFolder();
  ApplyLimits(container, limits);
  // A folder that differs only in letter case is the same folder.
  const bool moved = !platform::SameText(folder, folderBefore);
  if (moved) MoveDiskCache(cache, folder);
  call.Reply.SetValue(qbw::result, qbw::True);
  // When "ZV.ini" cannot be written, the cache goes back to the limits and the folder it names
  // (the objects trimmed or cleared on the way stay gone).
  call.Undo = [&container, &cache, before, folderBefore, moved] {
    ApplyLimits(container, before);
    if (moved) cache.SetDiskCacheFolder(folderBefore);
  };
}

void GetCacheOptions(serverContainer& container, AdminCommandCall& call) {
  const CacheLimits limits = CurrentLimits(container);
  call.Reply.SetValue(qbw::cacheMaxObjectSize, Megabytes(limits.ramLargest));
  call.Reply.SetValue(qbw::diskCacheMaxObjectSize, Megabytes(limits.diskLargest));
  call.Reply.SetValue(qbw::cacheSize, Megabytes(limits.ramTotal));
  call.Reply.SetValue(qbw::diskCacheSize, Megabytes(limits.diskTotal));
  call.Reply.SetValue(qbw::diskCacheFolder, container.GetDiskCacheFolder());
}

void GetCacheData(serverContainer& container, AdminCommandCall& call) {
  std::vector<std::string> rows;
  CacheStatistics statistics;
  NeedCache(container).GetCacheData(rows, statistics);
  QBData& reply = call.Reply;
  reply.SetValue(qbw::cacheData, platform::CommaTextOf(rows));
  reply.SetValue(qbw::ramCacheHitRate, statistics.RAMHitRate);
  reply.SetValue(qbw::diskCacheHitRate, statistics.DiskHitRate);
  reply.SetValue(qbw::totalCacheSize, statistics.TotalSize);
  reply.SetValue(qbw::ramCacheCurrentSize, statistics.RAMSize);
  reply.SetValue(qbw::diskCacheCurrentSize, statistics.DiskSize);
  reply.SetValue(qbw::totalRAMFileCount, platform::IntToStr(statistics.RAMObjectCount));
  reply.SetValue(qbw::totalDiskFileCount, platform::IntToStr(statistics.DiskObjectCount));
}

void ClearCache(serverContainer& container, AdminCommandCall& call) {
  NeedCache(container).ClearCache(0);
  call.Reply.SetValue(qbw::result, qbw::True);
}

void DeleteCacheEntry(serverContainer& container, AdminCommandCall& call) {
  // Only "disk" exactly names the disk tier.
  const bool disk = call.Request.GetValue(qbw::ramOrDisk) == "disk";
  const std::string key = call.Request.GetValue(qbw::URL);
  if (!NeedCache(container).DeleteCacheEntry(key, disk)) {
    Refuse(call.Request, call.Reply,
           std::string("the ") + (disk ? "disk" : "RAM") + " tier holds no object \"" + key + "\"");
    return;
  }
  call.Reply.SetValue(qbw::result, qbw::True);
}

void DeleteCacheWithRegex(serverContainer& container, AdminCommandCall& call) {
  const std::vector<std::string> patterns =
      platform::ParseCommaText(call.Request.GetValue(qbw::regexList));
  const int removed = NeedCache(container).DeleteCacheEntriesWithRegex(patterns);
  call.Reply.SetValue(qbw::deletedCount, platform::IntToStr(removed));
}

}  // namespace

void PurgeReverseProxySiteCache(serverContainer& container, const std::string& siteName) {
  if (ProxyCache* cache = ProxyCacheOf(container.Cache())) cache->PurgeReverseProxySite(siteName);
}

void AddCacheCommands(AdminServer& server, serverContainer& container) {
  using Branch = void (*)(serverContainer&, AdminCommandCall&);
  const struct {
    std::string_view Name;
    Branch Run;
  } commands[] = {
      {qbw::SET_CACHE_OPTIONS, SetCacheOptions},
      {qbw::GET_CACHE_OPTIONS, GetCacheOptions},
      {qbw::GET_CACHE_DATA, GetCacheData},
      {qbw::CLEAR_CACHE, ClearCache},
      {qbw::DELETE_CACHE_ENTRY, DeleteCacheEntry},
      {qbw::DELETE_CACHE_WITH_REGEX, DeleteCacheWithRegex},
  };
  serverContainer* c = &container;
  for (const auto& command : commands) {
    server.AddCommand(command.Name,
                      [c, run = command.Run](AdminCommandCall& call) { run(*c, call); });
  }
}

void AddCacheParts(EngineParts& parts) {
  parts.MakeProxyCache = [] { return std::make_unique<ProxyCachePart>(); };
  auto previous = std::move(parts.AddAdminCommands);
  parts.AddAdminCommands = [previous](AdminServer& server, serverContainer& container) {
    if (previous) previous(server, container);
    AddCacheCommands(server, container);
  };
}

}  // namespace zv
