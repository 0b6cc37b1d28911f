// The settings store of one reverse-proxy site: every setting family (each a class deriving
// `public virtual SiteSettingsBase`), the ordered URL rule table and the matcher that picks the
// rule of a request, the load-all and save-all passes, and the rule administration.
//
// Threads: connections and listener threads match and read; the service thread loads, saves and
// runs administration commands; the container's timer resets counters.
// Locks (outermost first, see site_settings_base.h): settings-file lock, rule-list lock, then
// the locks of one rule or the general lock. The load-all and save-all passes and every rule
// administration that saves while it holds the rule-list lock first take a hold of the
// settings-file lock (SettingsFileHold), so the two are always taken in that order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/reverse_proxy/rules/general_settings.h"
#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"
#include "engine/reverse_proxy/rules/server_pools.h"
#include "engine/reverse_proxy/rules/site_settings_base.h"

namespace zv {

// The setting families join the base list here, and their load and save steps the passes in
// reverse_proxy_permissions.cpp.
class ReverseProxyPermissions : public virtual SiteSettingsBase,
                                public GeneralSettings,
                                public BackendServerPools {
 public:
  explicit ReverseProxyPermissions(const std::string& siteName);
  ~ReverseProxyPermissions() override;

  // ---- load-all and save-all passes ----
  void LoadSettings(int32_t httpPort, int32_t httpsPort);
  void SaveSettingsAndClose();
  void SaveSettings();
  // Files without the "v4.5+" mark hand the site's URL rewrite rules to the default rule; runs
  // after the rules have loaded.
  void HandOverSiteRewriteRules();

  // ---- rule country flag (general lock) ----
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
  void SaveURLRuleList();
  // The rule for a request: `url` is "http://" or "ssl://" + host + path; `matched` receives
  // the matched pattern (the caller's text when the default rule is the result).
  URLRulePtr MatchURLRule(const std::string& url, const std::string& country, std::string& matched);
  // Starts every rule's next bandwidth second.
  void ResetRuleBandwidthCounters();

  // ---- rule administration ----
  std::string GetURLList();
  bool SetURLList(const std::string& commaText);
  bool AddURLRuleAtTop(const std::string& name);
  bool RenameURLRule(const std::string& oldName, const std::string& newName);
  bool RemoveURLRuleUnlessDefault(const std::string& name);
  void CopyURLRule(const std::string& name);
  std::string GetURLRuleServers(const std::string& name);
  bool SetURLRuleServers(const std::string& name, const std::string& commaText);

 private:
  bool FAnyURLRuleCountryRestricted = false;  // guarded by FGeneralLock
};

}  // namespace zv
