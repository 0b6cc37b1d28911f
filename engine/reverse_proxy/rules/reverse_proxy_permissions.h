// The settings store of one reverse-proxy site: the site's identity and ordered URL rule table
// (SiteSettingsBase), the matcher that picks the rule of a request, the setting families held
// as members (each with its own lock), the load-all and save-all passes, and the rule
// administration. The families' operations are callable on the store under their own names.
//
// Threads: connections and listener threads match and read; the service thread loads, saves and
// runs administration commands; the container's timer resets counters.
// Locks (outermost first, see site_identity.h): settings-file lock, rule-list lock, pool
// lock, then the locks of one rule or one family. Matching takes none of them. No pass holds
// the rule-list lock or a family lock while it writes the settings file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/proxy/settings/access_lists.h"
#include "engine/proxy/settings/compression_settings.h"
#include "engine/proxy/settings/country_cache_settings.h"
#include "engine/proxy/settings/firewall_settings.h"
#include "engine/proxy/settings/general_settings.h"
#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"
#include "engine/reverse_proxy/rules/server_pools.h"
#include "engine/reverse_proxy/rules/url_rule_list.h"
#include "engine/reverse_proxy/rules/url_rule_site.h"

namespace zv {

class SettingsFileBatch;

class ReverseProxyPermissions : public SiteSettingsBase, private URLRuleSite {
 public:
  explicit ReverseProxyPermissions(const std::string& siteName);
  ~ReverseProxyPermissions() override;

  // ---- the families ----
  FirewallSettings& GetFirewallSettings() { return FFirewall; }
  ClientAccessLists& GetClientAccessLists() { return FAccessLists; }
  CompressionSettings& GetCompressionSettings() { return FCompression; }
  CountryCacheSettings& GetCountryCacheSettings() { return FCountryCache; }
  GeneralSettings& GetGeneralSettings() { return FGeneral; }
  BackendServerPools& GetServerPools() { return FServerPools; }

  // ---- load-all and save-all passes ----
  void LoadSettings(int32_t httpPort, int32_t httpsPort);
  // Both passes write every rule and family into one copy of the file and write the file once
  // (within an open SettingsFileBatch of the site, that batch writes it).
  void SaveSettingsAndClose();
  // False when a part could not be stored or the file could not be written (each failure is
  // logged; the file then stays as it was, since a write replaces it whole or not at all). The
  // family saves below answer the same way, each with a write of its own.
  bool SaveSettings();
  // Commits a batch of the site's settings file (the site's own saves batch theirs with the
  // store's); false, logged as a failed save of the site, when the file could not be written.
  bool CommitSave(SettingsFileBatch& batch);
  // Files without the "v4.5+" mark hand the site's URL rewrite rules to the default rule; runs
  // after the rules have loaded.
  void HandOverSiteRewriteRules();

  // ---- rule country flag ----
  void SetAnyURLRuleCountryRestricted(bool on);
  bool IsAnyURLRuleCountryRestricted();
  void RecomputeAnyURLRuleCountryRestricted();

  // ---- rule table ----
  // Adds a rule named `name` made unique; "*://*" becomes the default rule and always stays
  // last. Returns the new rule, or none when the name cannot be stored.
  URLRulePtr AddURLRule(const std::string& name, bool loadSettings, bool atHead);
  std::string MakeUniqueRuleName(const std::string& name, bool listLocked);
  // Removes the rule (its logs closed and settings saved) and renumbers its namesakes. The
  // default rule is never removed.
  void RemoveURLRule(const std::string& name);
  // The first rule whose name equals `name` exactly, or none.
  URLRulePtr FindURLRule(const std::string& name);
  std::vector<std::string> GetURLRuleNames();
  void ReorderURLRules(const std::vector<std::string>& names);
  void LoadURLRuleList();
  bool SaveURLRuleList();
  // The rule for a request: `url` is "http://" or "ssl://" + host + path; `matched` receives
  // the matched pattern (the caller's text when the default rule is the result).
  URLRulePtr MatchURLRule(const std::string& url, const std::string& country, std::string& matched);
  // Starts every rule's next bandwidth second.
  void ResetRuleBandwidthCounters();
  // Writes every rule's waiting log lines (each rule takes its own log lock).
  void FlushRuleLogs();

  // ---- putting a change of the rule table back ----
  // The table's rules in order, each with its name, as a change finds them. RestoreURLRules puts
  // them back when the change could not be saved: a rule the change added leaves the table (its
  // logs closed, nothing written), one it removed comes back with its logs, and every rule takes
  // its kept name and place again.
  struct KeptURLRule {
    URLRulePtr Rule;
    std::string Name;
  };
  std::vector<KeptURLRule> KeepURLRules();
  void RestoreURLRules(const std::vector<KeptURLRule>& kept);

  // ---- rule administration ----
  std::string GetURLList();
  bool SetURLList(const std::string& commaText);
  bool AddURLRuleAtTop(const std::string& name);
  bool RenameURLRule(const std::string& oldName, const std::string& newName);
  bool RemoveURLRuleUnlessDefault(const std::string& name);
  void CopyURLRule(const std::string& name);
  std::string GetURLRuleServers(const std::string& name);
  bool SetURLRuleServers(const std::string& name, const std::string& commaText);

  // ---- firewall: SYN and DDoS settings, driver blocks ----
  void SetFirewallDriver(SiteFirewallDriver* driver) { FFirewall.SetFirewallDriver(driver); }
  void AttachDDoSGuard(std::unique_ptr<ClientDDoSGuard> guard) {
    FFirewall.AttachDDoSGuard(std::move(guard));
  }
  ClientDDoSGuard* GetDDoSGuard() { return FFirewall.GetDDoSGuard(); }
  bool GetSYNFirewallEnabled() { return FFirewall.GetSYNFirewallEnabled(); }
  void SetSYNFirewallEnabled(bool on) { FFirewall.SetSYNFirewallEnabled(on); }
  std::vector<std::string> GetSYNFirewallSettings() { return FFirewall.GetSYNFirewallSettings(); }
  void SetSYNFirewallSettings(const std::vector<std::string>& thresholds) {
    FFirewall.SetSYNFirewallSettings(thresholds);
  }
  DDoSFirewallSettings GetDDoSFirewallSettings() { return FFirewall.GetDDoSFirewallSettings(); }
  uint64_t DDoSSettingsStamp() const { return FFirewall.DDoSSettingsStamp(); }
  bool GetDDoSFirewallEnabled() const { return FFirewall.GetDDoSFirewallEnabled(); }
  void SetDDoSFirewallSettings(const DDoSFirewallSettings& values) {
    FFirewall.SetDDoSFirewallSettings(values);
  }
  void SetDDoSFirewallEnabled(bool on) { FFirewall.SetDDoSFirewallEnabled(on); }
  void SetDDoSExcludedIPs(const std::vector<std::string>& addresses) {
    FFirewall.SetDDoSExcludedIPs(addresses);
  }
  std::vector<std::string> GetDDoSExcludedIPs() { return FFirewall.GetDDoSExcludedIPs(); }
  void BlockClientAddress(const std::string& address) { FFirewall.BlockClientAddress(address); }
  void ResetFirewallPorts() { FFirewall.ResetFirewallPorts(); }
  void ReleaseSYNProtection() { FFirewall.ReleaseSYNProtection(); }
  void LoadFirewallSettings() { FFirewall.LoadFirewallSettings(); }
  bool SaveFirewallSettings() { return FFirewall.SaveFirewallSettings(); }

  // ---- client access lists and GeoIP ----
  bool CheckClientAccess(const std::string& address, const std::string& country,
                         const std::string& hostName) {
    return FAccessLists.CheckClientAccess(address, country, hostName);
  }
  void ClearIPList() { FAccessLists.ClearIPList(); }
  bool AddIPListEntry(const std::string& pattern) { return FAccessLists.AddIPListEntry(pattern); }
  void SetIPListMode(int32_t mode) { FAccessLists.SetIPListMode(mode); }
  int32_t GetIPListMode() { return FAccessLists.GetIPListMode(); }
  void GetIPList(platform::TStringList& list) { FAccessLists.GetIPList(list); }
  void BlockClientIPAddress(const std::string& address) {
    FAccessLists.BlockClientIPAddress(address);
  }
  void ClearCountryList() { FAccessLists.ClearCountryList(); }
  bool AddCountryListEntry(const std::string& country) {
    return FAccessLists.AddCountryListEntry(country);
  }
  bool SetCountryListMode(int32_t mode) { return FAccessLists.SetCountryListMode(mode); }
  int32_t GetCountryListMode() { return FAccessLists.GetCountryListMode(); }
  void GetCountryList(platform::TStringList& list) { FAccessLists.GetCountryList(list); }
  void ClearDomainList() { FAccessLists.ClearDomainList(); }
  bool AddDomainListEntry(const std::string& pattern) {
    return FAccessLists.AddDomainListEntry(pattern);
  }
  void SetDomainListMode(int32_t mode) { FAccessLists.SetDomainListMode(mode); }
  int32_t GetDomainListMode() { return FAccessLists.GetDomainListMode(); }
  void GetDomainList(platform::TStringList& list) { FAccessLists.GetDomainList(list); }
  std::string LookupClientCountryName(const std::string& address) {
    return FAccessLists.LookupClientCountryName(address);
  }
  std::string LookupClientCountryCode(const std::string& address) {
    return FAccessLists.LookupClientCountryCode(address);
  }
  void CacheClientHostName(const std::string& address, const std::string& hostName) {
    FAccessLists.CacheClientHostName(address, hostName);
  }
  std::string GetCachedClientHostName(const std::string& address) {
    return FAccessLists.GetCachedClientHostName(address);
  }
  void ClearClientHostNameCache() { FAccessLists.ClearClientHostNameCache(); }
  void SetForwardResolver(ClientAccessLists::ForwardResolver resolver) {
    FAccessLists.SetForwardResolver(std::move(resolver));
  }
  void OpenGeoIPDatabase() { FAccessLists.OpenGeoIPDatabase(); }
  void CloseGeoIPDatabase() { FAccessLists.CloseGeoIPDatabase(); }
  void LoadIPList() { FAccessLists.LoadIPList(); }
  bool SaveIPList() { return FAccessLists.SaveIPList(); }
  void LoadCountryList() { FAccessLists.LoadCountryList(); }
  bool SaveCountryList() { return FAccessLists.SaveCountryList(); }
  void LoadDomainList() { FAccessLists.LoadDomainList(); }
  bool SaveDomainList() { return FAccessLists.SaveDomainList(); }

  // ---- compression, cache exceptions, error pages ----
  void LoadCompressionSettings() { FCompression.LoadCompressionSettings(); }
  bool SaveCompressionSettings() { return FCompression.SaveCompressionSettings(); }
  std::string GetCompressionLevelForType(const std::string& mimeType) {
    return FCompression.GetCompressionLevelForType(mimeType);
  }
  void GetCompressionTypes(std::vector<std::string>& types, std::vector<std::string>& levels) {
    FCompression.GetCompressionTypes(types, levels);
  }
  void SetCompressionTypes(const std::vector<std::string>& types,
                           const std::vector<std::string>& levels) {
    FCompression.SetCompressionTypes(types, levels);
  }
  int GetCompressionTypeCount() { return FCompression.GetCompressionTypeCount(); }
  void AddCompressionType(const std::string& line) { FCompression.AddCompressionType(line); }
  std::string GetCompressionType(int index) { return FCompression.GetCompressionType(index); }
  void SetCompressionMinSize(int64_t bytes) { FCompression.SetCompressionMinSize(bytes); }
  void SetCompressionMaxSize(int64_t bytes) { FCompression.SetCompressionMaxSize(bytes); }
  void GetCompressionSizeLimits(int64_t& minimum, int64_t& maximum) {
    FCompression.GetCompressionSizeLimits(minimum, maximum);
  }
  bool IsCacheExceptionExtension(const std::string& extension) {
    return FCompression.IsCacheExceptionExtension(extension);
  }
  std::string GetCacheExceptionExtensions() { return FCompression.GetCacheExceptionExtensions(); }
  void SetCacheExceptionExtensions(const std::string& text) {
    FCompression.SetCacheExceptionExtensions(text);
  }
  std::string GetError401Page() { return FCompression.GetError401Page(); }
  std::string GetError403Page() { return FCompression.GetError403Page(); }
  std::string GetError404Page() { return FCompression.GetError404Page(); }
  std::string GetError501Page() { return FCompression.GetError501Page(); }
  void SetError401Page(const std::string& path) { FCompression.SetError401Page(path); }
  void SetError403Page(const std::string& path) { FCompression.SetError403Page(path); }
  void SetError404Page(const std::string& path) { FCompression.SetError404Page(path); }
  void SetError501Page(const std::string& path) { FCompression.SetError501Page(path); }
  void LoadErrorPages() { FCompression.LoadErrorPages(); }
  bool SaveErrorPages() { return FCompression.SaveErrorPages(); }
  void SetCompressionTickSource(CompressionSettings::TickSource ticks) {
    FCompression.SetCompressionTickSource(std::move(ticks));
  }

  // ---- country lookups, logging exclusions, cache settings ----
  bool GetForceResolveIP2Country() { return FCountryCache.GetForceResolveIP2Country(); }
  void SetForceResolveIP2Country(bool on) { FCountryCache.SetForceResolveIP2Country(on); }
  int32_t GetXClientCountryHeaderMode() { return FCountryCache.GetXClientCountryHeaderMode(); }
  void SetXClientCountryHeaderMode(int32_t mode) {
    FCountryCache.SetXClientCountryHeaderMode(mode);
  }
  int32_t GetMaxRequestSize() { return FCountryCache.GetMaxRequestSize(); }
  void SetMaxRequestSize(int32_t bytes) { FCountryCache.SetMaxRequestSize(bytes); }
  int32_t GetServerStringMode() { return FCountryCache.GetServerStringMode(); }
  void SetServerStringMode(int32_t mode) { FCountryCache.SetServerStringMode(mode); }
  bool GetServeStaleCacheFile() { return FCountryCache.GetServeStaleCacheFile(); }
  void SetServeStaleCacheFile(bool on) { FCountryCache.SetServeStaleCacheFile(on); }
  bool GetGoogleAdwordsMode() { return FCountryCache.GetGoogleAdwordsMode(); }
  void SetGoogleAdwordsMode(bool on) { FCountryCache.SetGoogleAdwordsMode(on); }
  bool GetAccept500AsError() { return FCountryCache.GetAccept500AsError(); }
  void SetAccept500AsError(bool on) { FCountryCache.SetAccept500AsError(on); }
  bool GetIgnoreRequestNoCache() { return FCountryCache.GetIgnoreRequestNoCache(); }
  void SetIgnoreRequestNoCache(bool on) { FCountryCache.SetIgnoreRequestNoCache(on); }
  bool GetRAMCacheEnabled() { return FCountryCache.GetRAMCacheEnabled(); }
  void SetRAMCacheEnabled(bool on) { FCountryCache.SetRAMCacheEnabled(on); }
  bool GetDiskCacheEnabled() { return FCountryCache.GetDiskCacheEnabled(); }
  void SetDiskCacheEnabled(bool on) { FCountryCache.SetDiskCacheEnabled(on); }
  int32_t GetCacheWaitTimeout() { return FCountryCache.GetCacheWaitTimeout(); }
  void SetCacheWaitTimeout(int32_t milliseconds) {
    FCountryCache.SetCacheWaitTimeout(milliseconds);
  }
  std::string LookupClientCountryNameIfForced(const std::string& address) {
    return FCountryCache.LookupClientCountryNameIfForced(address);
  }
  std::string LookupAndStoreClientCountryName(const std::string& address, std::string& country) {
    return FCountryCache.LookupAndStoreClientCountryName(address, country);
  }
  std::string GetXClientCountryHeaderValue(const std::string& address, std::string& country) {
    return FCountryCache.GetXClientCountryHeaderValue(address, country);
  }
  bool SetLoggingExcludedIPs(const std::string& commaText, std::string& message) {
    return FCountryCache.SetLoggingExcludedIPs(commaText, message);
  }
  std::string GetLoggingExcludedIPs() { return FCountryCache.GetLoggingExcludedIPs(); }
  bool IsLoggingExcludedIP(const std::string& address) {
    return FCountryCache.IsLoggingExcludedIP(address);
  }
  SiteCacheSettings GetCacheSettings() { return FCountryCache.GetCacheSettings(); }
  void SetVerifyFrequencyOverride(bool override, bool noExpiresHeaderOverride, bool keepNoExpires) {
    FCountryCache.SetVerifyFrequencyOverride(override, noExpiresHeaderOverride, keepNoExpires);
  }
  void SetVerifyFrequencyTypes(const std::string& commaText) {
    FCountryCache.SetVerifyFrequencyTypes(commaText);
  }
  void GetVerifyFrequencySettings(bool& override, bool& noExpiresHeaderOverride,
                                  std::vector<std::string>& types,
                                  std::vector<std::string>& seconds) {
    FCountryCache.GetVerifyFrequencySettings(override, noExpiresHeaderOverride, types, seconds);
  }
  void SetVerifyFrequencySettings(bool override, bool noExpiresHeaderOverride,
                                  const std::vector<std::string>& types,
                                  const std::vector<std::string>& seconds) {
    FCountryCache.SetVerifyFrequencySettings(override, noExpiresHeaderOverride, types, seconds);
  }
  int32_t GetVerifyFrequencyForType(const std::string& mimeType, bool lockHeld) {
    return FCountryCache.GetVerifyFrequencyForType(mimeType, lockHeld);
  }
  void LoadCacheSettings() { FCountryCache.LoadCacheSettings(); }
  bool SaveCacheSettings() { return FCountryCache.SaveCacheSettings(); }
  void ReadGeneralKeys(platform::TMemIniFile& ini) { FCountryCache.ReadGeneralKeys(ini); }
  void WriteGeneralKeys(platform::TMemIniFile& ini) { FCountryCache.WriteGeneralKeys(ini); }
  void SetVerifyFrequencyTickSource(CountryCacheSettings::TickSource ticks) {
    FCountryCache.SetVerifyFrequencyTickSource(std::move(ticks));
  }

  // ---- translation, cookies, keep-alive, hot-link filter, header rules ----
  void LoadGeneralSettings() { FGeneral.LoadGeneralSettings(); }
  bool SaveGeneralSettings() { return FGeneral.SaveGeneralSettings(); }
  bool GetAbsoluteURLTranslation() { return FGeneral.GetAbsoluteURLTranslation(); }
  void SetAbsoluteURLTranslation(bool on) { FGeneral.SetAbsoluteURLTranslation(on); }
  bool GetContentTranslation() { return FGeneral.GetContentTranslation(); }
  void SetContentTranslation(bool on) { FGeneral.SetContentTranslation(on); }
  bool GetPersistentCookies() { return FGeneral.GetPersistentCookies(); }
  void SetPersistentCookies(bool on) { FGeneral.SetPersistentCookies(on); }
  KeepAliveSettings GetKeepAliveAndTimeoutSettings() {
    return FGeneral.GetKeepAliveAndTimeoutSettings();
  }
  void SetKeepAliveAndTimeoutSettings(const KeepAliveSettings& values) {
    FGeneral.SetKeepAliveAndTimeoutSettings(values);
  }
  void GetAntiHotLinkSettings(bool& enabled, std::string& extensions, std::string& whitelist) {
    FGeneral.GetAntiHotLinkSettings(enabled, extensions, whitelist);
  }
  void SetAntiHotLinkSettings(bool enabled, const std::string& extensions,
                              const std::string& whitelist) {
    FGeneral.SetAntiHotLinkSettings(enabled, extensions, whitelist);
  }
  bool IsHotLinkBlocked(const std::string& referrerHost, const std::string& extension,
                        const std::string& requestedHost) {
    return FGeneral.IsHotLinkBlocked(referrerHost, extension, requestedHost);
  }
  void GetHeaderRewriteRules(bool& enabled, std::string& requestRules, std::string& responseRules,
                             bool& lineByLine) {
    FGeneral.GetHeaderRewriteRules(enabled, requestRules, responseRules, lineByLine);
  }
  void SetHeaderRewriteRules(bool enabled, const std::string& requestRules,
                             const std::string& responseRules, bool lineByLine) {
    FGeneral.SetHeaderRewriteRules(enabled, requestRules, responseRules, lineByLine);
  }
  uint64_t HeaderRulesStamp() const { return FGeneral.HeaderRulesStamp(); }
  void HasHeaderRewriteRules(bool& requests, bool& responses) {
    FGeneral.HasHeaderRewriteRules(requests, responses);
  }
  void RewriteHeaders(bool request, std::vector<std::string>& lines) {
    FGeneral.RewriteHeaders(request, lines);
  }

  // ---- back-end and redirection server pools, failover ----
  void LoadServerPools() { FServerPools.LoadServerPools(); }
  bool SaveServerPools() { return FServerPools.SaveServerPools(); }
  std::string GetServersData() { return FServerPools.GetServersData(); }
  void SetServersData(const std::string& text, bool updateRules) {
    FServerPools.SetServersData(text, updateRules);
  }
  std::string GetRedirectServersData() { return FServerPools.GetRedirectServersData(); }
  void SetRedirectServersData(const std::string& text, bool updateRules) {
    FServerPools.SetRedirectServersData(text, updateRules);
  }
  std::string GetServerSettings(const std::string& serverURL) {
    return FServerPools.GetServerSettings(serverURL);
  }
  HTTPClientConnectionOptions GetServerConnectionOptions(const std::string& url) {
    return FServerPools.GetServerConnectionOptions(url);
  }
  void SetServerSettings(const std::string& serverURL, const std::string& text) {
    FServerPools.SetServerSettings(serverURL, text);
  }
  RouteDataPtr FindTargetPoolServer(bool tls, const std::string& host, const std::string& port,
                                    const std::string& path) {
    return FServerPools.FindTargetPoolServer(tls, host, port, path);
  }
  RedirDataPtr FindRedirPoolServer(bool tls, const std::string& host, const std::string& port,
                                   const std::string& path) {
    return FServerPools.FindRedirPoolServer(tls, host, port, path);
  }
  void SelectStickyServer(ReverseProxyURLPermissions* rule, const std::string& serverId,
                          const ServerExclusionList& exclusions, ServerSelection& result) {
    FServerPools.SelectStickyServer(rule, serverId, exclusions, result);
  }
  void SelectRequestedServer(ReverseProxyURLPermissions* rule,
                             const ServerExclusionList& exclusions, bool noFallback,
                             ServerSelection& result) {
    FServerPools.SelectRequestedServer(rule, exclusions, noFallback, result);
  }
  void SelectBalancedServer(ReverseProxyURLPermissions* rule, const ServerExclusionList& exclusions,
                            ServerSelection& result) {
    FServerPools.SelectBalancedServer(rule, exclusions, result);
  }
  void BuildServerCandidates(const RouteServerEntryList& targets,
                             const RedirServerEntryList& redirs,
                             const ServerExclusionList& exclusions, ServerCandidates& out) {
    FServerPools.BuildServerCandidates(targets, redirs, exclusions, out);
  }
  void BuildPreferredCandidates(const ServerCandidates& candidates, ServerCandidates& out) {
    FServerPools.BuildPreferredCandidates(candidates, out);
  }
  void SetServerPingTime(const std::string& pingURL, int32_t milliseconds) {
    FServerPools.SetServerPingTime(pingURL, milliseconds);
  }
  void RecordServerPingFailure(const std::string& pingURL) {
    FServerPools.RecordServerPingFailure(pingURL);
  }
  void RecordServerFailure(const std::string& host, const std::string& port,
                           const std::string& path, bool exactPath) {
    FServerPools.RecordServerFailure(host, port, path, exactPath);
  }
  void ResetServerFailureCounts() { FServerPools.ResetServerFailureCounts(); }
  void ResetServerConnectionCounts() { FServerPools.ResetServerConnectionCounts(); }
  void CountServerConnection(const std::string& host, const std::string& port,
                             const std::string& path, bool exactPath) {
    FServerPools.CountServerConnection(host, port, path, exactPath);
  }
  void LoadFailoverSettings() { FServerPools.LoadFailoverSettings(); }
  bool SaveFailoverSettings() { return FServerPools.SaveFailoverSettings(); }
  void GetServerFailoverSettings(int32_t& failureLimit, int32_t& failureExpiry,
                                 int32_t& preferredPingLimit) {
    FServerPools.GetServerFailoverSettings(failureLimit, failureExpiry, preferredPingLimit);
  }
  void SetServerFailoverSettings(int32_t failureLimit, int32_t failureExpiry,
                                 int32_t preferredPingLimit) {
    FServerPools.SetServerFailoverSettings(failureLimit, failureExpiry, preferredPingLimit);
  }
  int32_t GetFailureExpirePeriod() { return FServerPools.GetFailureExpirePeriod(); }
  bool ResetServerFailureCountsIfDue(uint64_t wholeSeconds) {
    return FServerPools.ResetServerFailureCountsIfDue(wholeSeconds);
  }

  // ---- callbacks whose user data is the store ----
  static void BlockClientAddressCallback(void* userData, const std::string& address) {
    if (userData != nullptr) {
      static_cast<ReverseProxyPermissions*>(userData)->BlockClientAddress(address);
    }
  }
  static int32_t VerifyFrequencyCallback(void* userData, const std::string& mimeType,
                                         bool lockHeld) {
    if (userData == nullptr) return -1;
    return static_cast<ReverseProxyPermissions*>(userData)->GetVerifyFrequencyForType(mimeType,
                                                                                      lockHeld);
  }
  static void SeedSelectionRandom(uint32_t seed) { BackendServerPools::SeedSelectionRandom(seed); }

 private:
  // ---- what a rule of the table asks of its site (URLRuleSite) ----
  void URLRuleMatchChanged() override { FURLRules.RuleChanged(); }
  bool SiteAbsoluteURLTranslation() override { return GetAbsoluteURLTranslation(); }
  bool SiteContentTranslation() override { return GetContentTranslation(); }
  void URLRuleCountryRestrictionChanged(bool restricted) override;
  platform::TCriticalSection& ServerPoolLock() override { return FServerPools.GetPoolLock(); }
  RouteDataPtr TargetPoolServer(bool tls, const std::string& host, const std::string& port,
                                const std::string& path) override {
    return FindTargetPoolServer(tls, host, port, path);
  }
  RedirDataPtr RedirPoolServer(bool tls, const std::string& host, const std::string& port,
                               const std::string& path) override {
    return FindRedirPoolServer(tls, host, port, path);
  }

  // Declared in construction order: each family is built on those before it.
  FirewallSettings FFirewall;
  ClientAccessLists FAccessLists;
  CompressionSettings FCompression;
  CountryCacheSettings FCountryCache;
  GeneralSettings FGeneral;
  BackendServerPools FServerPools;
  std::atomic<bool> FAnyURLRuleCountryRestricted{false};
};

}  // namespace zv
