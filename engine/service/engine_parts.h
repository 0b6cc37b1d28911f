// What the container needs of the objects it owns that come with later features: the
// reverse-proxy sites, the content proxies, the cache, the address-translation controller with
// its packet-driver client, the WAN-address getter and the dynamic-DNS updater.
//
// Each feature's module provides the object; the engine's start-up wires it in through
// EngineParts (engine/service sits above every module, so the link graph stays acyclic). A
// factory that is not set leaves its place empty: a null member, or for sites and content proxies
// an entry that keeps only the name (so a save keeps every site and content proxy in "ZV.ini"),
// and the container skips the calls that need the object. Tests set doubles here.
//
// Threads: every operation runs on the service thread, except the driver forwarders
// (PacketDriverClient), which the proxies' DDoS guards call from their own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/loop/message.h"

namespace zv {

struct SynAttackerData;

// One reverse-proxy site (operations of the site object).
class ReverseProxySite {
 public:
  virtual ~ReverseProxySite() = default;
  // The value the site's listener threads put in LParam of their window messages.
  virtual const void* Identity() const { return this; }
  virtual void StartSite() = 0;
  virtual void StopSite() = 0;  // records the running listeners, stops them, saves
  // The saves return false when a settings file could not be written (the site logs why).
  virtual bool SaveSiteSettings() = 0;
  virtual bool SavePermissions() = 0;  // the site's settings store, every family
  virtual bool IsHTTPListenerRunning() const = 0;
  virtual bool IsHTTPSListenerRunning() const = 0;
  virtual platform::ThreadId HTTPListenerThreadId() const = 0;
  virtual platform::ThreadId HTTPSListenerThreadId() const = 0;
  virtual std::uint16_t HTTPPort() const = 0;   // host byte order
  virtual std::uint16_t HTTPSPort() const = 0;  // host byte order
  virtual void SetHTTPTrafficTotals(std::uint64_t upload, std::uint64_t download) = 0;
  virtual void SetHTTPSTrafficTotals(std::uint64_t upload, std::uint64_t download) = 0;
  virtual void SetHTTPClientCount(std::uint32_t count) = 0;
  virtual void SetHTTPSClientCount(std::uint32_t count) = 0;
  virtual void SetHTTPHitCount(std::uint64_t count) = 0;
  virtual void SetHTTPSHitCount(std::uint64_t count) = 0;
  virtual void ClearConnectionStatus() = 0;
  virtual void AppendConnectionStatus(std::vector<std::string> lines) = 0;
  virtual void ClearClientHostNameCache() = 0;
  // "Failure Expire Period" in seconds.
  virtual std::int64_t GetFailureExpirePeriod() const = 0;
  virtual void ResetServerFailureCounts() = 0;
  virtual void ResetDDoSDataIfDue(std::uint64_t secs) = 0;
  virtual void LogSYNFloodEvent(bool https, std::uint32_t level) = 0;
  // Older engine-wide cache-verification settings handed over once at start.
  virtual void SetVerifyFrequencyOverride(bool override) = 0;
  virtual void SetVerifyFrequencyTypes(const std::string& commaText) = 0;
};

// One content proxy.
class ContentProxySite {
 public:
  virtual ~ContentProxySite() = default;
  virtual const void* Identity() const { return this; }
  virtual void StartProxy() = 0;
  virtual void StopProxy() = 0;
  // False when a settings file could not be written (the proxy logs why).
  virtual bool SaveProxySettings() = 0;
  virtual bool SavePermissions() = 0;
  virtual bool IsListenerRunning() const = 0;
  virtual platform::ThreadId ListenerThreadId() const = 0;
  virtual std::uint16_t Port() const = 0;  // host byte order
  virtual void SetTrafficTotals(std::uint64_t upload, std::uint64_t download) = 0;
  virtual void SetClientCount(std::uint32_t count) = 0;
  virtual void SetHitCount(std::uint64_t count) = 0;
  virtual void SetStatusText(const std::string& commaText) = 0;
  virtual void ClearDNSCaches() = 0;
  virtual void ResetDDoSDataIfDue(std::uint64_t secs) = 0;
  virtual void LogSYNFloodEvent(std::uint32_t level) = 0;
  virtual void SetVerifyFrequencyOverride(bool override) = 0;
  virtual void SetVerifyFrequencyTypes(const std::string& commaText) = 0;
};

// The shared RAM and disk cache.
class ProxyCacheStore {
 public:
  virtual ~ProxyCacheStore() = default;
  virtual void SetCacheSizes(std::uint64_t ramTotal, std::uint64_t diskTotal) = 0;
  virtual void GetCacheSizes(std::uint64_t& ramTotal, std::uint64_t& diskTotal) const = 0;
  virtual void MakeRoomInRAM(std::uint64_t bytes) = 0;
  virtual void MakeRoomOnDisk(std::uint64_t bytes) = 0;
  virtual void SetMaxFileSizes(std::uint64_t ramLargest, std::uint64_t diskLargest) = 0;
  virtual void GetMaxFileSizes(std::uint64_t& ramLargest, std::uint64_t& diskLargest) const = 0;
  virtual void SetDiskCacheFolder(const std::string& folder) = 0;
  virtual std::string GetDiskCacheFolder() const = 0;
  virtual void LoadDiskCacheIndex() = 0;
  virtual void PeriodicMaintenance(std::uint64_t secs) = 0;
};

// The engine's client of the packet-redirector driver. Called from any thread.
class PacketDriverClient {
 public:
  virtual ~PacketDriverClient() = default;
  // Address: 4 bytes in network order; port in network order.
  virtual void SetFirewallRule(std::uint32_t address, std::uint16_t port) = 0;
  virtual void ResetFirewallPort(std::uint16_t port) = 0;
  // Hands the driver an eventfd it signals on SYN-flood reports.
  virtual void SetSYNEvent(int eventFd) = 0;
  // Reads one pending report; false when none is pending.
  virtual bool GetSYNEntry(SynAttackerData& entry) = 0;
  // Transparent proxy: connections from the client network (address and mask, kind 1) to
  // `port` are diverted to redirectAddress:redirectPort. False when the driver refuses.
  virtual bool SetProxyRedirectionRule(std::uint32_t networkAddress, std::uint32_t networkMask,
                                       std::uint16_t port, std::uint32_t redirectAddress,
                                       std::uint16_t redirectPort) = 0;
  virtual void RemoveProxyRedirectionRule(std::uint32_t networkAddress, std::uint32_t networkMask,
                                          std::uint16_t port) = 0;
  // The destination a diverted client first addressed; false when the driver does not know the
  // connection.
  virtual bool GetProxyPortInfo(std::uint32_t clientAddress, std::uint16_t clientPort,
                                std::uint32_t& destination) = 0;
};

// The address-translation controller; owns the driver client.
class NatController {
 public:
  virtual ~NatController() = default;
  virtual PacketDriverClient* DriverClient() = 0;  // null when the driver is absent
  // thresholds: entries of two numbers joined by "*".
  virtual void SetSYNPortThresholds(std::uint16_t port, const std::vector<std::string>& thresholds) = 0;
  virtual void RemoveSYNPort(std::uint16_t port) = 0;
};

// The WAN-address getter (its HTTP client and the getter-page logic).
class WanAddressGetter {
 public:
  virtual ~WanAddressGetter() = default;
  // One lookup step of the schedule; may change the container's WAN address.
  virtual void UpdateWANAddress() = 0;
  // The getter's HTTP request ended with this error code (0 = no error).
  virtual void ProcessReply(std::uint16_t errorCode) = 0;
};

// The dynamic-DNS updater. Its destructor saves section "DynamicDNS".
class DynDnsUpdater {
 public:
  virtual ~DynDnsUpdater() = default;
  virtual void CheckForUpdates(const std::string& wanAddress) = 0;
  // False when the settings could not be written (the updater logs why).
  virtual bool SaveSettings() = 0;
  virtual void CheckRequestTimeouts() = 0;
};

class serverContainer;
class AdminServer;

// Factories of the objects above; an empty factory leaves the place empty (see the top).
struct EngineParts {
  std::function<std::unique_ptr<ReverseProxySite>(const std::string& name)> MakeReverseProxy;
  std::function<std::unique_ptr<ContentProxySite>(const std::string& name)> MakeContentProxy;
  std::function<std::unique_ptr<ProxyCacheStore>()> MakeProxyCache;
  std::function<std::unique_ptr<NatController>()> MakeNatController;
  std::function<std::unique_ptr<WanAddressGetter>(serverContainer& container)> MakeWanAddressGetter;
  std::function<std::unique_ptr<DynDnsUpdater>(serverContainer& container)> MakeDynDnsUpdater;
  // Registers the administration commands of these features; runs once the administration
  // server and the container both exist.
  std::function<void(AdminServer& server, serverContainer& container)> AddAdminCommands;
};

}  // namespace zv
