#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"

#include "engine/core/settings_file.h"
#include "engine/proxy/settings/family_util.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/mem_ini_file.h"

namespace zv {

ReverseProxyPermissions::ReverseProxyPermissions(const std::string& siteName)
    : SiteSettingsBase(siteName),
      FFirewall(*this),
      FAccessLists(*this, FFirewall),
      FCompression(*this),
      FCountryCache(*this, FAccessLists, FCompression),
      FGeneral(*this, FCountryCache),
      FServerPools(*this, FURLRules) {}

ReverseProxyPermissions::~ReverseProxyPermissions() {
  // A rule still held by someone outlives its site: it must not call back into it.
  const std::shared_ptr<const URLRuleList> rules = GetURLRuleTable().Snapshot();
  for (const URLRulePtr& rule : *rules) rule->SetOwner(nullptr);
}

// ---- load-all and save-all passes ----

void ReverseProxyPermissions::LoadSettings(int32_t httpPort, int32_t httpsPort) {
  SetPortTexts(httpPort, httpsPort);
  // The families first: each reads its own keys of the site section.
  OpenGeoIPDatabase();
  LoadIPList();
  LoadCountryList();
  LoadDomainList();
  LoadCompressionSettings();
  LoadErrorPages();
  LoadURLRuleList();
  LoadFirewallSettings();
  LoadCacheSettings();
  LoadFailoverSettings();
  LoadServerPools();
  // The general settings come before the rules: a rule without its own "Link Translation" or
  // "Content Translation" takes the site's stored value.
  LoadGeneralSettings();
  // Every rule's server entries bind to the pool records loaded just before.
  const std::shared_ptr<const URLRuleList> rules = GetURLRuleTable().Snapshot();
  for (const URLRulePtr& rule : *rules) rule->LoadSettings();
  // After the rules: the default rule's own section must not overwrite what it takes over.
  HandOverSiteRewriteRules();
  // Failures counted before this load belong to servers as they were.
  ResetServerFailureCounts();
}

void ReverseProxyPermissions::SaveSettingsAndClose() {
  {
    // Every part writes into one copy of the file, written once.
    SettingsFileBatch batch(GetProxyName());
    SaveURLRuleList();
    const std::shared_ptr<const URLRuleList> rules = GetURLRuleTable().Snapshot();
    for (const URLRulePtr& rule : *rules) rule->CloseLogsAndSave();
    SaveServerPools();
    SaveFailoverSettings();
    SaveIPList();
    SaveCountryList();
    SaveDomainList();
    SaveFirewallSettings();
    SaveCompressionSettings();
    SaveErrorPages();
    SaveGeneralSettings();
    SaveCacheSettings();
    CommitSave(batch);
  }
  // Then, with the settings file closed, the GeoIP database and the driver's SYN protection are
  // released.
  CloseGeoIPDatabase();
  ReleaseSYNProtection();
}

bool ReverseProxyPermissions::SaveSettings() {
  // Every part is written even after one has failed: each keeps its own keys. The parts write
  // into one copy of the file, written once at the end.
  SettingsFileBatch batch(GetProxyName());
  bool saved = true;
  const std::shared_ptr<const URLRuleList> rules = GetURLRuleTable().Snapshot();
  for (const URLRulePtr& rule : *rules) saved = rule->SaveSettings() && saved;
  for (bool (ReverseProxyPermissions::*save)() :
       {&ReverseProxyPermissions::SaveServerPools, &ReverseProxyPermissions::SaveFailoverSettings,
        &ReverseProxyPermissions::SaveURLRuleList, &ReverseProxyPermissions::SaveIPList,
        &ReverseProxyPermissions::SaveDomainList, &ReverseProxyPermissions::SaveCountryList,
        &ReverseProxyPermissions::SaveFirewallSettings,
        &ReverseProxyPermissions::SaveCompressionSettings, &ReverseProxyPermissions::SaveErrorPages,
        &ReverseProxyPermissions::SaveGeneralSettings, &ReverseProxyPermissions::SaveCacheSettings}) {
    saved = (this->*save)() && saved;
  }
  return CommitSave(batch) && saved;
}

bool ReverseProxyPermissions::CommitSave(SettingsFileBatch& batch) {
  try {
    batch.Commit();
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(GetProxyName(), e);
  }
  return true;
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
  FAnyURLRuleCountryRestricted = on;
}

bool ReverseProxyPermissions::IsAnyURLRuleCountryRestricted() {
  return FAnyURLRuleCountryRestricted;
}

void ReverseProxyPermissions::URLRuleCountryRestrictionChanged(bool restricted) {
  if (restricted) {
    SetAnyURLRuleCountryRestricted(true);
  } else {
    RecomputeAnyURLRuleCountryRestricted();
  }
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

void ReverseProxyPermissions::FlushRuleLogs() {
  const std::shared_ptr<const URLRuleList> rules = GetURLRuleTable().Snapshot();
  for (const URLRulePtr& rule : *rules) rule->FlushLogs();
}

void ReverseProxyPermissions::ResetRuleBandwidthCounters() {
  const std::shared_ptr<const URLRuleList> rules = GetURLRuleTable().Snapshot();
  for (const URLRulePtr& rule : *rules) rule->SetBandwidthUsage(0);
}

}  // namespace zv
