#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"

#include "engine/core/settings_file.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/mem_ini_file.h"

namespace zv {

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
  // After the rules: the default rule's own section must not overwrite what it takes over.
  HandOverSiteRewriteRules();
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

void ReverseProxyPermissions::HandOverSiteRewriteRules() {
  IniHold ini(GetProxyName());
  if (!ini) return;
  const std::string& s = GetSiteSectionName();
  try {
    // Files older than the "v4.5+" mark kept the URL rewrite rules site-wide: they move to the
    // default rule, whose own section does not hold them yet.
    if (ini->ReadInteger(s, "v4.5+", 0) != 0) return;
    const std::string lines = ini->ReadString(s, "Rewrite Rules", "");
    const bool includeDomain = ini->ReadBool(s, "Rewrite Rules Include Domain", false);
    const bool enabled = ini->ReadBool(s, "Enable URL Rewrite", !lines.empty());
    if (URLRulePtr defaultRule = GetDefaultRule()) {
      defaultRule->SetRewriteRules(enabled, lines, includeDomain);
    }
  } catch (const platform::Exception&) {
  }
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
