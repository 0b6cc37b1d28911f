/*
 * Builds, runs and tears down the one object that owns the engine's proxies, cache, address
 * translation, dynamic DNS, hidden window and timer. The constructor takes each subsystem from an
 * optional factory in EngineParts, so a missing feature leaves a null pointer that later code
 * tests for. Proxies are owned by heap-allocated entries, while the start queues hold plain
 * pointers to those entries until StartAll consumes them. Calls run in the order construction,
 * StartAll, StopAllAndSave, destruction. Cache and upstream-proxy settings are kept as fields
 * here, and the driver calls pass through the controller when there is one.
 */
#include "engine/service/server_container.h"

#include <arpa/inet.h>

#include <algorithm>

#include "engine/core/address_utils.h"
#include "engine/core/path_utils.h"
#include "engine/service/syn_flood_logging_thread.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

serverContainer* ServerContainer = nullptr;

// In each entry the types are separated by blanks and one "*number" closes the line. The third
// entry is two literals joined into one string; the blank ending the first keeps video/x-flv apart
// from application/x-shockwave-flash.
const char* const kStandardVerifyFrequencyTypes[3] = {
    "text/html text/xml application/xml text/css application/x-javascript*10",
    "text/plain application/octet-stream application/binary*60",
    ("image/gif image/jpeg image/png image/bmp audio/mpeg video/mpeg video/x-msvideo video/x-flv "
     "application/x-shockwave-flash application/x-java-applet*3600"),
};

// The order matters: the subsystems exist before LoadSettings runs, and the window has its handle
// before the SYN-flood thread receives it.
serverContainer::serverContainer(EngineParts parts) : FParts(std::move(parts)) {
  // The process-wide number and date formats ("." decimal separator, "yyyy-mm-dd", "hh:mm:ss")
  // are the fixed formats of platform/vcl; OpenSSL 3 needs no locking set-up for many threads.
  // The socket layer's private window messages start above the engine's own numbers.
  platform::SetFirstPrivateMessage(platform::WM_APP + 200);

  if (FParts.MakeProxyCache) cache = FParts.MakeProxyCache();
  if (FParts.MakeNatController) npatServer = FParts.MakeNatController();
  // The getter and the updater receive a container still under construction: the window has no
  // handle yet and the settings are not loaded, so their factories must not rely on either.
  if (FParts.MakeWanAddressGetter) wanClient = FParts.MakeWanAddressGetter(*this);
  if (FParts.MakeDynDnsUpdater) dynDNS = FParts.MakeDynDnsUpdater(*this);
  FCacheSettings.diskFolder = JoinPath(GetProgramFolder(), "cache");

  window.AllocateHWnd();
  timer = std::make_unique<platform::TTimer>();
  timer->SetInterval(200);
  timer->OnTimer = [this](platform::TTimer*) { OnTimer(); };

  MigrateOldSettings();
  LoadSettings();

  PacketDriverClient* driver = npatServer ? npatServer->DriverClient() : nullptr;
  synLoggingThread = std::make_unique<SYNFloodLoggingThread>(driver, window.Handle());
}

serverContainer::~serverContainer() {
  // Goes first because the thread was given both the window handle and the driver client that
  // npatServer owns; both must outlive it.
  synLoggingThread.reset();
  window.DeallocateHWnd();
  timer.reset();
  dynDNS.reset();  // saves section "DynamicDNS"
  wanClient.reset();
  // The queues point into the entries, so they are emptied before the entries are destroyed. The
  // proxies then go one by one, last created first.
  reverseProxyStartQueue.clear();
  contentProxyStartQueue.clear();
  while (!reverseProxies.empty()) reverseProxies.pop_back();
  while (!contentProxies.empty()) contentProxies.pop_back();
  // Released after the proxies, which use the cache.
  cache.reset();  // saves its disk index
  // Last, because the driver forwarders may be called from other threads and read npatServer for
  // as long as proxies run.
  npatServer.reset();
}

void serverContainer::StartAll() {
  for (ReverseProxyEntry* entry : reverseProxyStartQueue) {
    if (entry->site) entry->site->StartSite();
  }
  for (ContentProxyEntry* entry : contentProxyStartQueue) {
    if (entry->proxy) entry->proxy->StartProxy();
  }
  // Read once, never again: forget the queues so no pointer outlives a removed proxy.
  reverseProxyStartQueue.clear();
  contentProxyStartQueue.clear();
  // While verifyFrequencyUnset is true the proxies keep their own verification settings; otherwise
  // the engine-wide values replace them on every proxy, not just the queued ones.
  if (!verifyFrequencyUnset) HandOverVerifyFrequency();
  timer->SetEnabled(true);

  std::string address = "0.0.0.0";
  GetLocalIPAddress(address);
  // When the machine itself holds a public address, that address is taken at once and passed to
  // dynamic DNS. Otherwise wanAddress stays as it was.
  if (IsWANAddress(address)) {
    wanAddress = address;
    if (dynDNS) dynDNS->CheckForUpdates(wanAddress);
  }
}

void serverContainer::StopAllAndSave() {
  for (auto& entry : reverseProxies) {
    if (entry->site) entry->site->StopSite();
  }
  for (auto& entry : contentProxies) {
    if (entry->proxy) entry->proxy->StopProxy();
  }
  SaveSettings();
}

void serverContainer::HandOverVerifyFrequency() {
  const std::string types = platform::CommaTextOf(verifyFrequencyTypes);
  for (auto& entry : reverseProxies) {
    if (!entry->site) continue;
    entry->site->SetVerifyFrequencyOverride(verifyFrequencyOverride);
    entry->site->SetVerifyFrequencyTypes(types);
  }
  for (auto& entry : contentProxies) {
    if (!entry->proxy) continue;
    entry->proxy->SetVerifyFrequencyOverride(verifyFrequencyOverride);
    entry->proxy->SetVerifyFrequencyTypes(types);
  }
}

bool serverContainer::AddReverseProxy(const std::string& name, bool startNow) {
  if (FindReverseProxy(name) != nullptr) return false;
  auto entry = std::make_unique<ReverseProxyEntry>();
  entry->name = name;
  if (FParts.MakeReverseProxy) entry->site = FParts.MakeReverseProxy(name);
  // Taken before the move empties `entry`. The pointer stays good when the vector grows, since
  // only the unique_ptr moves and not the entry it owns.
  ReverseProxyEntry* added = entry.get();
  reverseProxies.push_back(std::move(entry));
  if (startNow) {
    if (added->site) added->site->StartSite();
  } else {
    reverseProxyStartQueue.push_back(added);
  }
  return true;
}

void serverContainer::RemoveReverseProxy(const std::string& name) {
  ReverseProxyEntry* entry = FindReverseProxy(name);
  if (entry == nullptr) return;
  // Stop, unqueue, destroy, in that order: a pointer left in the queue would dangle when StartAll
  // walks it.
  if (entry->site) entry->site->StopSite();
  std::erase(reverseProxyStartQueue, entry);
  std::erase_if(reverseProxies, [entry](const auto& e) { return e.get() == entry; });
}

ReverseProxyEntry* serverContainer::FindReverseProxy(const std::string& name) {
  for (auto it = reverseProxies.rbegin(); it != reverseProxies.rend(); ++it) {
    // Letter case is ignored, so "Shop" and "SHOP" are the same site, and AddReverseProxy refuses
    // the second.
    if (platform::SameText((*it)->name, name)) return it->get();
  }
  return nullptr;
}

bool serverContainer::AddContentProxy(const std::string& name, bool startNow) {
  if (FindContentProxy(name) != nullptr) return false;
  auto entry = std::make_unique<ContentProxyEntry>();
  entry->name = name;
  if (FParts.MakeContentProxy) entry->proxy = FParts.MakeContentProxy(name);
  ContentProxyEntry* added = entry.get();
  contentProxies.push_back(std::move(entry));
  if (startNow) {
    if (added->proxy) added->proxy->StartProxy();
  } else {
    contentProxyStartQueue.push_back(added);
  }
  return true;
}

void serverContainer::RemoveContentProxy(const std::string& name) {
  ContentProxyEntry* entry = FindContentProxy(name);
  if (entry == nullptr) return;
  // Same order as for a site: the queue must lose its pointer before the entry is destroyed.
  if (entry->proxy) entry->proxy->StopProxy();
  std::erase(contentProxyStartQueue, entry);
  std::erase_if(contentProxies, [entry](const auto& e) { return e.get() == entry; });
}

ContentProxyEntry* serverContainer::FindContentProxy(const std::string& name) {
  for (auto it = contentProxies.rbegin(); it != contentProxies.rend(); ++it) {
    if (platform::SameText((*it)->name, name)) return it->get();
  }
  return nullptr;
}

// Returns copies, so a caller may remove proxies while walking the list.
std::vector<std::string> serverContainer::GetReverseProxyNames() {
  std::vector<std::string> names;
  for (auto it = reverseProxies.rbegin(); it != reverseProxies.rend(); ++it) names.push_back((*it)->name);
  return names;
}

std::vector<std::string> serverContainer::GetContentProxyNames() {
  std::vector<std::string> names;
  for (auto it = contentProxies.rbegin(); it != contentProxies.rend(); ++it) names.push_back((*it)->name);
  return names;
}

bool serverContainer::SaveAfterAdminCommand(const std::string& serverName,
                                            const std::string& requestType) {
  bool saved = true;
  // The name "notFound" stands for no particular proxy: the request type is not examined, and just
  // the dynamic-DNS and engine-wide settings are saved.
  if (serverName != "notFound") {
    // A case-sensitive search anywhere in the text, so "RESET" counts as a change through its
    // "SET". A request with none of the three words writes nothing and reports success.
    const bool changes = requestType.find("SET") != std::string::npos ||
                         requestType.find("ENABLE") != std::string::npos ||
                         requestType.find("IMPORT") != std::string::npos;
    if (!changes) return true;
    for (auto it = reverseProxies.rbegin(); it != reverseProxies.rend(); ++it) {
      if (!platform::SameText((*it)->name, serverName) || !(*it)->site) continue;
      // The call stands left of `&& saved` so that it runs even after an earlier failure; swapped,
      // one failed save would skip all the later ones.
      saved = (*it)->site->SaveSiteSettings() && saved;
      saved = (*it)->site->SavePermissions() && saved;
    }
    for (auto it = contentProxies.rbegin(); it != contentProxies.rend(); ++it) {
      if (!platform::SameText((*it)->name, serverName) || !(*it)->proxy) continue;
      saved = (*it)->proxy->SaveProxySettings() && saved;
      saved = (*it)->proxy->SavePermissions() && saved;
    }
  }
  if (dynDNS) saved = dynDNS->SaveSettings() && saved;
  return SaveSettings() && saved;
}

// True means the message was queued, not that the restart has happened; the handler runs later,
// from the window's message loop.
bool serverContainer::PostAdminRestart() {
  return window.Handle() != 0 &&
         platform::PostMessage(window.Handle(), WM_ADMIN_RESTART, 0, 0);
}

void serverContainer::SetCacheTotalLimits(std::uint64_t ramTotal, std::uint64_t diskTotal) {
  // Stored even without a cache, so the getters and a later save still see the new values.
  FCacheSettings.ramTotal = ramTotal;
  FCacheSettings.diskTotal = diskTotal;
  if (!cache) return;
  cache->SetCacheSizes(ramTotal, diskTotal);
  // The new limits are set before trimming, so room is made against them. The request is 0 bytes
  // for a zero limit and 1 byte for any other, such as 256 MB.
  cache->MakeRoomInRAM(ramTotal == 0 ? 0 : 1);
  cache->MakeRoomOnDisk(diskTotal == 0 ? 0 : 1);
}

void serverContainer::GetCacheTotalLimits(std::uint64_t& ramTotal, std::uint64_t& diskTotal) const {
  // A live cache answers for itself; the stored copy is used only when there is none.
  if (cache) {
    cache->GetCacheSizes(ramTotal, diskTotal);
  } else {
    ramTotal = FCacheSettings.ramTotal;
    diskTotal = FCacheSettings.diskTotal;
  }
}

void serverContainer::GetCacheObjectLimits(std::uint64_t& ramLargest, std::uint64_t& diskLargest) const {
  if (cache) {
    cache->GetMaxFileSizes(ramLargest, diskLargest);
  } else {
    ramLargest = FCacheSettings.ramLargest;
    diskLargest = FCacheSettings.diskLargest;
  }
}

void serverContainer::SetCacheObjectLimits(std::uint64_t ramLargest, std::uint64_t diskLargest) {
  FCacheSettings.ramLargest = ramLargest;
  FCacheSettings.diskLargest = diskLargest;
  if (cache) cache->SetMaxFileSizes(ramLargest, diskLargest);
}

std::string serverContainer::GetDiskCacheFolder() const {
  return cache ? cache->GetDiskCacheFolder() : FCacheSettings.diskFolder;
}

// The port is returned as the stored text, unchecked; ApplyProxyChain is where a non-number
// becomes 8080.
void serverContainer::GetHttpClientProxyData(bool& enabled, std::string& address, std::string& port,
                                             std::string& userName, std::string& password) const {
  enabled = useProxyChain;
  address = proxyIP;
  port = proxyPort;
  userName = proxyUsername;
  password = proxyPassword;
}

// Changes the fields in memory only. An HTTP client picks them up when ApplyProxyChain is next
// called on it.
void serverContainer::SetHttpClientProxyData(bool enabled, const std::string& address,
                                             const std::string& port, const std::string& userName,
                                             const std::string& password) {
  useProxyChain = enabled;
  proxyIP = address;
  proxyPort = port;
  proxyUsername = userName;
  proxyPassword = password;
}

// Does nothing when there is no controller, no driver, or the text is not a full IPv4 address:
// "10.0.0" and IPv6 text are both dropped silently.
void serverContainer::SetFirewallRule(const std::string& clientAddress, std::uint16_t port) {
  PacketDriverClient* driver = npatServer ? npatServer->DriverClient() : nullptr;
  if (driver == nullptr) return;
  in_addr address{};
  // Only a real dotted address may reach the driver (inet_addr would turn junk into a
  // broadcast address).
  if (::inet_pton(AF_INET, clientAddress.c_str(), &address) != 1) return;
  // inet_pton already left the address in network order, so only the port is converted: on a
  // little-endian machine 80 (0x0050) is passed as 0x5000.
  driver->SetFirewallRule(address.s_addr, htons(port));
}

void serverContainer::ResetFirewallPort(std::uint16_t port) {
  PacketDriverClient* driver = npatServer ? npatServer->DriverClient() : nullptr;
  if (driver != nullptr) driver->ResetFirewallPort(htons(port));
}

void serverContainer::SetSYNPort(std::uint16_t port, const std::vector<std::string>& thresholds) {
  // Unlike the two firewall calls, this goes to the controller rather than the driver client, and
  // the port stays in host order.
  if (npatServer) npatServer->SetSYNPortThresholds(port, thresholds);
}

void serverContainer::RemoveSYNPort(std::uint16_t port) {
  if (npatServer) npatServer->RemoveSYNPort(port);
}

// The global is assigned after the constructor returns, so code running during construction must
// use the reference it was given. Destroy an existing container before creating another, as the
// pointer is overwritten.
void CreateServerContainer(EngineParts parts) {
  ServerContainer = new serverContainer(std::move(parts));
}

void DestroyServerContainer() {
  // Makes a repeated call, or one without a prior create, harmless. The pointer is cleared after
  // the delete, so it still holds the old address while the destructor runs.
  if (ServerContainer == nullptr) return;
  delete ServerContainer;
  ServerContainer = nullptr;
}

}  // namespace zv
