// The engine's proxy cache behind the container's seam (ProxyCacheStore): the container sets the
// limits and the folder, loads the disk index at start, trims after a limit change and runs the
// maintenance every 4 seconds; destroying the part saves the disk index.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "engine/cache/proxy_cache.h"
#include "engine/service/engine_parts.h"

namespace zv {

class ProxyCachePart final : public ProxyCacheStore {
 public:
  // The cache the proxies and the administration commands use.
  ProxyCache& Cache() { return FCache; }

  void SetCacheSizes(std::uint64_t ramTotal, std::uint64_t diskTotal) override {
    FCache.SetCacheSizes(Bytes(ramTotal), Bytes(diskTotal));
  }
  void GetCacheSizes(std::uint64_t& ramTotal, std::uint64_t& diskTotal) const override {
    std::int64_t ram = 0, disk = 0, ramMax = 0, diskMax = 0;
    FCache.GetCacheSizes(ram, disk, ramMax, diskMax);
    ramTotal = static_cast<std::uint64_t>(ram);
    diskTotal = static_cast<std::uint64_t>(disk);
  }
  void MakeRoomInRAM(std::uint64_t bytes) override { FCache.MakeRoomInRAM(true, Bytes(bytes)); }
  void MakeRoomOnDisk(std::uint64_t bytes) override { FCache.MakeRoomOnDisk(true, Bytes(bytes)); }
  void SetMaxFileSizes(std::uint64_t ramLargest, std::uint64_t diskLargest) override {
    FCache.SetMaxFileSizes(Bytes(ramLargest), Bytes(diskLargest));
  }
  void GetMaxFileSizes(std::uint64_t& ramLargest, std::uint64_t& diskLargest) const override {
    std::int64_t ram = 0, disk = 0;
    FCache.GetMaxFileSizes(ram, disk);
    ramLargest = static_cast<std::uint64_t>(ram);
    diskLargest = static_cast<std::uint64_t>(disk);
  }
  void SetDiskCacheFolder(const std::string& folder) override { FCache.SetDiskCacheFolder(folder); }
  std::string GetDiskCacheFolder() const override { return FCache.GetDiskCacheFolder(); }
  void LoadDiskCacheIndex() override { FCache.LoadDiskCacheIndex(); }
  void PeriodicMaintenance(std::uint64_t secs) override {
    FCache.PeriodicMaintenance(static_cast<std::int64_t>(secs));
  }

 private:
  // The cache counts bytes in signed 64 bits; a larger limit means no limit in practice.
  static std::int64_t Bytes(std::uint64_t value) {
    constexpr auto Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > Max ? Max : value);
  }
  ProxyCache FCache;
};

// The cache behind the container's seam; null when the container holds none, or a double.
inline ProxyCache* ProxyCacheOf(ProxyCacheStore* store) {
  auto* part = dynamic_cast<ProxyCachePart*>(store);
  return part != nullptr ? &part->Cache() : nullptr;
}

}  // namespace zv
