// The engine's single owner of everything that lives for the whole run of the service: the
// reverse-proxy sites, the content proxies, the cache, the address-translation controller, the
// WAN-address getter, the dynamic-DNS updater, the SYN-flood logging thread, the hidden message
// window and the 200 ms scheduler, and the engine-wide settings of "ZV.ini".
//
// Threads: created, used and destroyed on the service thread, whose loop runs the window and the
// timer; other threads only post to the window. Exceptions: the driver forwarders
// (SetFirewallRule, ResetFirewallPort, SetSYNPort, RemoveSYNPort) may be called from any thread;
// they read only npatServer, which does not change while the proxies run.
// Locks: the container takes none of its own. Its settings load and save hold the settings-file
// lock (OpenIniFile) for the whole file access.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/admin/admin_engine_link.h"
#include "engine/service/container_messages.h"
#include "engine/service/engine_parts.h"
#include "platform/loop/event_loop.h"
#include "platform/loop/timer.h"
#include "platform/vcl/date_time.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

class SYNFloodLoggingThread;

// A reverse-proxy site held by the container. `site` is null while the site feature is not
// linked in; the entry then keeps only the name.
struct ReverseProxyEntry {
  std::string name;
  std::unique_ptr<ReverseProxySite> site;
};

// A content proxy held by the container; `proxy` null as above.
struct ContentProxyEntry {
  std::string name;
  std::unique_ptr<ContentProxySite> proxy;
};

// Cache limits and folder as last handed to the cache (and read back when there is no cache
// object yet, so a save keeps the values of "ZV.ini").
struct CacheSettings {
  std::uint64_t ramTotal = 256ull << 20;
  std::uint64_t diskTotal = 4000ull << 20;
  std::uint64_t ramLargest = 32ull << 20;
  std::uint64_t diskLargest = 1000ull << 20;
  std::string diskFolder;
};

// The three standard cache-verification type lines of the older engine-wide setting.
extern const char* const kStandardVerifyFrequencyTypes[3];

class serverContainer : public AdminEngineLink {
 public:
  // Builds everything in order (see server_container.cpp); loads the engine-wide settings and
  // creates the sites and content proxies stopped and queued; the timer stays off.
  explicit serverContainer(EngineParts parts = {});
  // Ends the SYN-flood thread, destroys the window and the timer, then every owned object.
  ~serverContainer() override;
  serverContainer(const serverContainer&) = delete;
  serverContainer& operator=(const serverContainer&) = delete;

  // Starts the queued sites and content proxies, hands over the older cache-verification
  // settings, switches the timer on and runs the dynamic-DNS check when the machine's own
  // address is public.
  void StartAll();
  // Stops and saves every site, then every content proxy, then the engine-wide settings (a
  // failed save is logged).
  void StopAllAndSave();

  // --- Proxy management (service thread) ----------------------------------------------------
  // False when a site of that name (letter case ignored) exists; else creates it and starts it
  // now or queues it for StartAll.
  bool AddReverseProxy(const std::string& name, bool startNow);
  // Stops, saves and destroys the site; an unknown name does nothing.
  void RemoveReverseProxy(const std::string& name);
  // The entry of the site of that name (last created first), or null.
  ReverseProxyEntry* FindReverseProxy(const std::string& name);
  bool AddContentProxy(const std::string& name, bool startNow);
  void RemoveContentProxy(const std::string& name);
  ContentProxyEntry* FindContentProxy(const std::string& name);
  // Names, the last created first.
  std::vector<std::string> GetReverseProxyNames() override;
  std::vector<std::string> GetContentProxyNames() override;
  // Saves what an administration command changed; false when any file could not be written.
  bool SaveAfterAdminCommand(const std::string& serverName, const std::string& requestType) override;
  // Posts message 1151 to the window.
  bool PostAdminRestart() override;

  // --- Engine-wide objects ------------------------------------------------------------------
  void SetCacheTotalLimits(std::uint64_t ramTotal, std::uint64_t diskTotal);
  void GetCacheTotalLimits(std::uint64_t& ramTotal, std::uint64_t& diskTotal) const;
  void GetCacheObjectLimits(std::uint64_t& ramLargest, std::uint64_t& diskLargest) const;
  void SetCacheObjectLimits(std::uint64_t ramLargest, std::uint64_t diskLargest);
  std::string GetDiskCacheFolder() const;
  void GetHttpClientProxyData(bool& enabled, std::string& address, std::string& port,
                              std::string& userName, std::string& password) const;
  void SetHttpClientProxyData(bool enabled, const std::string& address, const std::string& port,
                              const std::string& userName, const std::string& password);
  // Sets an engine HTTP client's upstream proxy from the stored values: host and port (8080 when
  // the port is not a number) when the chain is on, else no proxy (the port is kept); user name
  // and password in both cases.
  template <class HttpClient>
  void ApplyProxyChain(HttpClient& client) const {
    if (useProxyChain) {
      client.Proxy = proxyIP;
      client.ProxyPort = platform::IntToStr(platform::StrToIntDef(proxyPort, 8080));
    } else {
      client.Proxy.clear();
    }
    client.ProxyUsername = proxyUsername;
    client.ProxyPassword = proxyPassword;
  }
  // Driver forwarders (any thread). Address dotted text; ports in host order.
  void SetFirewallRule(const std::string& clientAddress, std::uint16_t port);
  void ResetFirewallPort(std::uint16_t port);
  void SetSYNPort(std::uint16_t port, const std::vector<std::string>& thresholds);
  void RemoveSYNPort(std::uint16_t port);

  // --- Engine-wide settings (settings-file lock) --------------------------------------------
  void LoadSettings();
  // Writes the engine-wide settings when they differ from the file. False (the reason logged)
  // when "ZV.ini" could not be read or written; the file then stays as it was.
  bool SaveSettings();
  // Copies settings files out of older installation folders. Linux installations have none:
  // the folder list is empty, so only the gate key is read.
  void MigrateOldSettings();

  // --- Scheduler and window (service thread) ------------------------------------------------
  // One 200 ms tick. Public so tests can drive the schedule tick by tick.
  void OnTimer();
  // Handles one window message (the table in container_messages.h); others are ignored.
  void WndProc(platform::Message& msg);
  // Hands a SYN-flood report (port in network order) to the proxy listening on that port.
  void DispatchSYNFloodEvent(std::uint16_t port, std::uint32_t level);
  // The WAN-address lookup step of the schedule.
  void UpdateWANAddress();

  // What message 1151 runs: the service sets it to restart the administration listeners.
  void SetAdminRestartHandler(std::function<void()> handler) { FAdminRestart = std::move(handler); }

  platform::HWND WindowHandle() const { return window.Handle(); }
  bool TimerEnabled() const { return timer && timer->Enabled(); }
  std::uint64_t ElapsedMs() const { return elapsedMs; }

  const std::vector<std::unique_ptr<ReverseProxyEntry>>& ReverseProxies() const { return reverseProxies; }
  const std::vector<std::unique_ptr<ContentProxyEntry>>& ContentProxies() const { return contentProxies; }
  ProxyCacheStore* Cache() const { return cache.get(); }
  DynDnsUpdater* DynDNS() const { return dynDNS.get(); }
  NatController* Nat() const { return npatServer.get(); }

  // Fields other features read and write (WAN-address getter, administration commands).
  std::vector<std::string> ipGetterURLs;
  platform::TDateTime ipGetterListTime = 0;
  std::int32_t ipGetterStart = 0;
  // Where the list of getter pages is downloaded from; empty (the default): the engine asks no
  // outside host and reports the WAN address as unknown.
  std::string ipGetterListURL;
  std::string wanAddress;
  bool useProxyChain = false;
  std::string proxyIP;
  std::string proxyPort;
  std::string proxyUsername;
  std::string proxyPassword;  // plain in memory, byte-inverted in the file
  bool verifyFrequencyUnset = true;
  bool verifyFrequencyOverride = false;
  std::vector<std::string> verifyFrequencyTypes;

 private:
  class ContainerWindow : public platform::MessageWindow {
   public:
    explicit ContainerWindow(serverContainer& owner) : FOwner(owner) {}
    void WndProc(platform::Message& msg) override { FOwner.WndProc(msg); }

   private:
    serverContainer& FOwner;
  };

  ReverseProxySite* SiteByIdentity(platform::LPARAM identity) const;
  ContentProxySite* ContentProxyByIdentity(platform::LPARAM identity) const;
  void HandOverVerifyFrequency();
  void PostTick(platform::ThreadId thread);

  EngineParts FParts;
  std::function<void()> FAdminRestart;
  std::uint64_t elapsedMs = 0;
  std::vector<std::unique_ptr<ReverseProxyEntry>> reverseProxies;
  std::vector<ReverseProxyEntry*> reverseProxyStartQueue;
  std::vector<std::unique_ptr<ContentProxyEntry>> contentProxies;
  std::vector<ContentProxyEntry*> contentProxyStartQueue;
  std::unique_ptr<SYNFloodLoggingThread> synLoggingThread;
  ContainerWindow window{*this};
  std::unique_ptr<WanAddressGetter> wanClient;
  std::unique_ptr<platform::TTimer> timer;
  std::unique_ptr<DynDnsUpdater> dynDNS;
  std::unique_ptr<ProxyCacheStore> cache;
  CacheSettings FCacheSettings;
  std::unique_ptr<NatController> npatServer;
};

// The engine's container; null outside ServiceStart .. ServiceShutdown.
extern serverContainer* ServerContainer;
// Creates the container (with the engine's parts) and stores it in ServerContainer.
void CreateServerContainer(EngineParts parts = {});
// Destroys the container when there is one and clears the pointer.
void DestroyServerContainer();

}  // namespace zv
