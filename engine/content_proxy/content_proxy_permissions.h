// ContentProxyPermissions: the settings and rule store of one content proxy (section
// "CProxyServerData" of its settings file). It holds the families it shares with the
// reverse-proxy sites as their own objects (ClientAccessLists with its reverse-DNS cache,
// FirewallSettings with the DDoS values and the driver blocks of the proxy's one port) and the
// content proxy's own general values (keep-alive and time-outs, request size, server string,
// traffic caps, per-client request limit, country resolution), the per-client request counts and
// the forward-DNS cache of target hosts.
//
// Families of later features are absent, never faked: their keys stay in the file as they were
// (nothing here deletes or rewrites them).
//
// Threads: load and save on the service thread; the accessors, the counts and the caches on
// listener and worker threads.
// Locks (leaves, never nested; the settings-file lock is taken before any of them): FGeneralLock
// guards the general values and the transparent-mode settings, the installed rule and the
// listening address (held across the driver's rule calls, never across another lock); FTrafficLock the caps, the limit and
// the per-client counts; FFilterLock the forward-DNS cache. The families lock themselves.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/content_proxy/content_filters.h"
#include "engine/content_proxy/content_proxy_logs.h"
#include "engine/content_proxy/transparent_mode.h"
#include "engine/proxy/auth/digest_nonces.h"
#include "engine/proxy/settings/access_lists.h"
#include "engine/proxy/settings/auth_user_list.h"
#include "engine/proxy/settings/cache_behaviour_settings.h"
#include "engine/proxy/settings/compression_settings.h"
#include "engine/proxy/settings/firewall_settings.h"
#include "engine/proxy/settings/general_settings.h"  // KeepAliveSettings
#include "platform/vcl/critical_section.h"

namespace zv {

// The section of every key of a content proxy.
inline constexpr const char* kContentProxySection = "CProxyServerData";

// The general values of a content proxy (the keys of the same names).
struct ContentProxyGeneralValues {
  KeepAliveSettings KeepAlive;
  int32_t MaxRequestSize = 32768;
  bool ForceResolveIP2Country = false;
  int32_t ServerStringMode = 0;
  bool ServeStaleCacheFile = false;
  int64_t Bandwidth = 0;      // "Bandwidth": proxy-wide cap, kilobytes per second
  int64_t ULBWLimit = 0;      // per-connection upload cap, kilobytes per second
  int64_t DLBWLimit = 0;      // per-connection download cap, kilobytes per second
  int32_t ConnectionsPerIP = 0;
};


// The custom answer pages ("" or a missing file: the built-in page).
struct ContentProxyErrorPages {
  std::string Page403, Page404, Page407;
};

class ContentProxyPermissions : public SiteIdentity {
 public:
  explicit ContentProxyPermissions(const std::string& proxyName);
  ~ContentProxyPermissions();

  FirewallSettings& GetFirewallSettings() { return FFirewall; }
  ClientAccessLists& GetClientAccessLists() { return FAccessLists; }
  // The target lists, keyword filters, schedule and header rules.
  ContentProxyFilters& GetFilters() { return FFilters; }
  // The request log and the screen log.
  ContentProxyLogs& GetLogs() { return FLogs; }
  // The use of the engine's cache: RAM and disk switches, wait time-out, verify frequencies.
  CacheBehaviourSettings& GetCacheSettings() { return FCacheBehaviour; }
  // Gzip levels by type and size limits, and the extensions never cached (the family's error
  // pages are the reverse proxy's and unused here: ContentProxyErrorPages holds this proxy's).
  CompressionSettings& GetCompressionSettings() { return FCompression; }
  // Loads and saves the cache keys (with "Cache Exception Exceptions") and the compression keys.
  void LoadCacheSettings();
  bool SaveCacheSettings();

  // ---- Transparent mode -------------------------------------------------------------------------
  // Attach point (service thread, before LoadSettings): the packet redirector; none means every
  // rule is refused.
  void SetTransparentDriver(TransparentProxyDriver* driver);
  // Where the proxy listens: the rule diverts to it (a change takes effect at the next install).
  void SetListenEndpoint(const std::string& address, uint16_t port);
  TransparentProxySettings GetTransparentProxySettings();
  // Removes the installed rule, stores the values as given (a mode other than 0 and 1 too) and
  // installs the rule for them. False when mode 1's rule could not be installed (the mode is
  // then 0).
  bool SetTransparentProxySettings(const TransparentProxySettings& settings);
  // In mode 1 sends the rule to the driver. A listening address the client network cannot reach
  // (loopback) or a driver that is absent or refuses the rule leaves the proxy a forward proxy:
  // mode 0 (saved so), logged, false. True when nothing had to be installed or it was.
  bool InstallRedirectionRule();
  // Takes the installed rule back out of the driver (nothing when none is installed).
  void RemoveRedirectionRule();
  // The destination a diverted client (address and port in network order) first addressed.
  std::optional<uint32_t> GetOriginalDestination(uint32_t clientAddress, uint16_t clientPort);

  // Loads every family for the proxy listening on `port`. False, logged, when the proxy must not
  // start: no readable "GeoIP.dat" in the program folder, or a settings file that cannot be read
  // (a family that did not load is then never saved over the file).
  bool LoadSettings(int32_t port);
  // Writes every loaded family into one copy of the file and writes it once; false (logged) when
  // the file could not be written (it then stays as it was).
  bool SaveSettings();
  // At proxy stop: saves, then closes the GeoIP database and releases the driver's SYN
  // protection of the port.
  bool SaveSettingsAndClose();

  ContentProxyGeneralValues GetGeneralValues();
  // Replaces the general values (administration); connections see them as part of their snapshot
  // at the listener's next start, the limits at once.
  void SetGeneralValues(const ContentProxyGeneralValues& values);
  KeepAliveSettings GetKeepAliveAndTimeoutSettings();
  void SetKeepAliveAndTimeoutSettings(const KeepAliveSettings& values);
  bool GetForceResolveIP2Country();
  void SetForceResolveIP2Country(bool on);
  int32_t GetMaxRequestSize();
  int32_t GetServerStringMode();
  ContentProxyErrorPages GetErrorPages();
  void SetErrorPages(const ContentProxyErrorPages& pages);

  // ---- Proxy users ("AuthType", "AuthUserData") ----------------------------------------------
  // 0 none, 1 Basic, 2 Digest, 3 Basic or Digest, 4 NTLM; any other value refuses everyone.
  int32_t GetAuthType();
  void SetAuthType(int32_t type);
  AuthUserList& GetAuthUsers() { return FAuthUsers; }
  // What the proxy's Digest challenges are made and checked with: a random secret drawn when
  // the store is made (it keys the nonces' HMAC), and the nonce counts of the proxy's workers.
  const std::string& DigestSecret() const { return FDigestSecret; }
  DigestNonceTable& DigestNonces() { return FDigestNonces; }

  // ---- Proxy-wide traffic quota ("Bandwidth", kilobytes per second; 0 none) -----------------
  int64_t GetBandwidthLimit();
  void SetBandwidthLimit(int64_t kilobytes);
  // Counts bytes of any connection; true when the quota of the current second is now reached.
  // The count starts again every second (ResetTrafficCounter, or the first count of a new
  // second), less what the seconds before took beyond the quota.
  bool AddTraffic(int64_t bytes);
  bool IsOverQuota();
  // Bytes the quota still allows in the current second: 0 once reached, INT64_MAX without a
  // quota (a relay reads no more than this, so a second never passes its share).
  int64_t QuotaLeft();
  void SetTrafficCounter(int64_t value);
  void ResetTrafficCounter() { SetTrafficCounter(0); }
  // Test seam: seconds of a monotonic clock.
  void SetSecondsSource(int64_t (*seconds)()) { FSeconds = seconds; }

  // ---- Per-client request limit (ConnectionsPerIP) ------------------------------------------
  int32_t GetConnectionsPerIP();
  void SetConnectionsPerIP(int32_t limit);
  // Counts one more request of the client; false when it is now over the limit (the count stays
  // raised). Always true without a limit.
  bool AddClientConnection(const std::string& clientIP);
  void ReleaseClientConnection(const std::string& clientIP);
  // The request count of a client (0 without an entry); for tests and statistics.
  int32_t ClientConnectionCount(const std::string& clientIP);

  // ---- Forward-DNS cache of target hosts (names lower-case) -----------------------------------
  void CacheHostAddress(const std::string& host, const std::string& address);
  std::string GetCachedHostAddress(const std::string& host);
  // Empties both DNS caches (the forward one here, the client host names of the access lists).
  void ClearDNSCaches();

  // ---- Country lookups --------------------------------------------------------------------------
  std::string LookupClientCountryName(const std::string& address);
  // The country when ForceResolveIP2Country is on, else "-".
  std::string LookupClientCountryNameIfForced(const std::string& address);
  // The country of a target address in the same database; "LAN" when unknown.
  std::string LookupTargetCountryName(const std::string& address);

  // Most entries of the per-client counts and of the forward-DNS cache; beyond it the oldest
  // entry goes first.
  static constexpr std::size_t MaxTableEntries = 65536;

 private:
  bool LoadGeneralSettings();
  bool SaveGeneralSettings();
  bool LoadTransparentProxySettings();
  bool SaveTransparentProxySettings();
  // Caller holds FGeneralLock.
  bool InstallRuleLocked();
  void RemoveRuleLocked();

  // Families first (their members reference this identity), then the own values.
  FirewallSettings FFirewall;
  ClientAccessLists FAccessLists;
  ContentProxyFilters FFilters;
  ContentProxyLogs FLogs;
  CacheBehaviourSettings FCacheBehaviour;
  CompressionSettings FCompression;

  platform::TCriticalSection FGeneralLock;
  ContentProxyGeneralValues FGeneral;          // guarded by FGeneralLock
  ContentProxyErrorPages FErrorPages;          // guarded by FGeneralLock
  int32_t FAuthType = 0;                       // guarded by FGeneralLock
  TransparentProxySettings FTransparent;       // guarded by FGeneralLock
  std::string FListenAddress = "127.0.0.1";    // guarded by FGeneralLock
  uint16_t FListenPort = 8080;                 // guarded by FGeneralLock
  std::optional<ProxyRedirectionRule> FInstalledRule;  // guarded by FGeneralLock
  TransparentProxyDriver* FTransparentDriver = nullptr;  // set before the load; outlives this
  bool FLoaded = false;                        // every family loaded; service thread only

  AuthUserList FAuthUsers;                     // its own lock
  const std::string FDigestSecret;             // fixed
  DigestNonceTable FDigestNonces;              // its own lock

  platform::TCriticalSection FTrafficLock;
  // Guarded by FTrafficLock: the counts, oldest entry first in FCountOrder.
  std::list<std::string> FCountOrder;
  std::unordered_map<std::string, std::pair<int32_t, std::list<std::string>::iterator>> FCounts;

  // Guarded by FTrafficLock: the quota in bytes, this second's count, and its second.
  int64_t FQuotaBytes = 0;
  int64_t FTrafficCounter = 0;
  int64_t FTrafficSecond = 0;
  int64_t (*FSeconds)() = nullptr;
  // The quota counted against, from "Bandwidth" (kilobytes) however it was set.
  void SetQuotaBytes(int64_t kilobytes);
  int64_t CurrentSecond() const;
  void StartTrafficSecond(int64_t second);  // under FTrafficLock

  platform::TCriticalSection FFilterLock;
  // Guarded by FFilterLock: host -> address, oldest entry first in FHostOrder.
  std::list<std::string> FHostOrder;
  std::unordered_map<std::string, std::pair<std::string, std::list<std::string>::iterator>> FHosts;
};

}  // namespace zv
