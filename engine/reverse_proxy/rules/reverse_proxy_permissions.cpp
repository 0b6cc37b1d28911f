#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"

#include "engine/core/settings_file.h"

namespace zv {

namespace {

// A hold of the settings-file lock taken before the rule-list lock, so that steps which open
// the site's file while the rule list is locked keep the one lock order of the site.
class SettingsFileHold {
 public:
  SettingsFileHold() {
    if (IniFileLock != nullptr) AcquireLock(IniFileLock);
  }
  ~SettingsFileHold() {
    if (IniFileLock != nullptr) ReleaseLock(IniFileLock);
  }
  SettingsFileHold(const SettingsFileHold&) = delete;
  SettingsFileHold& operator=(const SettingsFileHold&) = delete;
};

}  // namespace

ReverseProxyPermissions::ReverseProxyPermissions(const std::string& siteName)
    : SiteSettingsBase(siteName) {}

ReverseProxyPermissions::~ReverseProxyPermissions() {
  // A rule still held by someone outlives its site: it must not call back into it.
  const std::shared_ptr<const URLRuleList> rules = GetURLRuleTable().Snapshot();
  for (const URLRulePtr& rule : *rules) rule->SetOwner(nullptr);
}

// ---- load-all and save-all passes ----

void ReverseProxyPermissions::LoadSettings(int32_t httpPort, int32_t httpsPort) {
  SetPortTexts(httpPort, httpsPort);
  // [families] DDoS container, GeoIP database, access lists, compression, error pages.
  OpenGeoIPDatabase();
  LoadIPList();
  LoadCountryList();
  LoadDomainList();
  LoadCompressionSettings();
  LoadErrorPages();
  LoadURLRuleList();
  // [families] firewall settings, cache settings.
  LoadFirewallSettings();
  LoadCacheSettings();
  {
    SettingsFileHold fileHold;
    GetURLRuleTable().LockList();
    // [families] failover settings, server pools (rule-list lock held).
    LoadFailoverSettings();
    LoadServerPools();
    GetURLRuleTable().UnlockList();
  }
  // The general settings come before the rules: a rule without its own "Link Translation" or
  // "Content Translation" takes the site's stored value.
  LoadGeneralSettings();
  // Every rule's server entries bind to the pool records loaded just before.
  const std::shared_ptr<const URLRuleList> rules = GetURLRuleTable().Snapshot();
  for (const URLRulePtr& rule : *rules) rule->LoadSettings();
  // [families] reset of the server failure counts.
  ResetServerFailureCounts();
}

void ReverseProxyPermissions::SaveSettingsAndClose() {
  SaveURLRuleList();
  const std::shared_ptr<const URLRuleList> rules = GetURLRuleTable().Snapshot();
  for (const URLRulePtr& rule : *rules) rule->CloseLogsAndSave();
  {
    SettingsFileHold fileHold;
    GetURLRuleTable().LockList();
    // [families] server pools, failover settings (rule-list lock held).
    SaveServerPools();
    SaveFailoverSettings();
    GetURLRuleTable().UnlockList();
  }
  // [families] access lists, firewall, compression, error pages, general and cache settings;
  // release of the GeoIP database and of the SYN protection.
  SaveIPList();
  SaveCountryList();
  SaveDomainList();
  SaveFirewallSettings();
  SaveCompressionSettings();
  SaveErrorPages();
  SaveGeneralSettings();
  SaveCacheSettings();
  CloseGeoIPDatabase();
  ReleaseSYNProtection();
}

void ReverseProxyPermissions::SaveSettings() {
  const std::shared_ptr<const URLRuleList> rules = GetURLRuleTable().Snapshot();
  for (const URLRulePtr& rule : *rules) rule->SaveSettings();
  {
    SettingsFileHold fileHold;
    GetURLRuleTable().LockList();
    // [families] server pools, failover settings (rule-list lock held).
    SaveServerPools();
    SaveFailoverSettings();
    GetURLRuleTable().UnlockList();
  }
  SaveURLRuleList();
  // [families] access lists, firewall, compression, error pages, general and cache settings.
  SaveIPList();
  SaveDomainList();
  SaveCountryList();
  SaveFirewallSettings();
  SaveCompressionSettings();
  SaveErrorPages();
  SaveGeneralSettings();
  SaveCacheSettings();
}

// ---- rule country flag ----

void ReverseProxyPermissions::SetAnyURLRuleCountryRestricted(bool on) {
  AcquireLock(FGeneralLock.get());
  FAnyURLRuleCountryRestricted = on;
  ReleaseLock(FGeneralLock.get());
}

bool ReverseProxyPermissions::IsAnyURLRuleCountryRestricted() {
  AcquireLock(FGeneralLock.get());
  const bool on = FAnyURLRuleCountryRestricted;
  ReleaseLock(FGeneralLock.get());
  return on;
}

void ReverseProxyPermissions::RecomputeAnyURLRuleCountryRestricted() {
  bool any = false;
  const std::shared_ptr<const URLRuleList> rules = GetURLRuleTable().Snapshot();
  for (const URLRulePtr& rule : *rules) {
    if (rule->GetCountryRestrictionEnabled()) {
      any = true;
      break;
    }
  }
  SetAnyURLRuleCountryRestricted(any);
}

void ReverseProxyPermissions::ResetRuleBandwidthCounters() {
  const std::shared_ptr<const URLRuleList> rules = GetURLRuleTable().Snapshot();
  for (const URLRulePtr& rule : *rules) rule->SetBandwidthUsage(0);
}

}  // namespace zv
