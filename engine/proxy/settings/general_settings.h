// The site-wide settings that hold for all URL rules: link and content translation, persistent
// cookies, keep-alive and time-out values, the anti hot-link filter and the request and response
// header rewrite rules, with the load and save of the whole group.
//
// Threads: the hot-link decision and header rewriting run on worker threads; everything else on
// the service thread.
// Locks: everything under the family's lock, a leaf, held only to copy. The header rules are
// published as one immutable set, so a rewrite (expression matching included) runs without the
// lock and always with one whole set of rules.
// The group's stored form also holds keys of the country and cache family, which that family
// reads and writes itself (CountryCacheSettings::ReadGeneralKeys and WriteGeneralKeys).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/proxy/settings/country_cache_settings.h"
#include "engine/proxy/settings/site_identity.h"
#include "platform/vcl/critical_section.h"

namespace zv {

class RegExData;

// The keep-alive and time-out values, in the order of their getter and setter.
struct KeepAliveSettings {
  bool KeepAliveEnabled = true;
  int32_t KeepAliveTimeout = 60;
  int32_t RequestTimeout = 5;
  int32_t KeepAliveMaxRequests = 20;
  int32_t RequestTotalTime = 10;
  int32_t TransferTimeout = 16;
  int32_t ServerTransferTimeout = 60;
};

// The anti hot-link filter: on or off, the file extensions it guards (lower case) and the
// referrer hosts it lets through (wildcard patterns).
struct AntiHotLinkSettings {
  bool Enabled = false;
  std::vector<std::string> Extensions;
  std::vector<std::string> Whitelist;
};

class GeneralSettings {
 public:
  // One header rule line with its compiled form.
  struct HeaderRule {
    std::string Line;
    std::unique_ptr<RegExData> Rule;  // none when the line does not parse or compile
  };
  // The request and response header rules as one set.
  struct HeaderRewriteSet {
    bool Enabled = false;
    bool LineByLine = true;
    std::vector<HeaderRule> Request;
    std::vector<HeaderRule> Response;
  };

  // The identity names the settings file; the country and cache family stores its keys of the
  // group. Both outlive this family.
  GeneralSettings(SiteIdentity& site, CountryCacheSettings& countryCache);
  ~GeneralSettings();
  GeneralSettings(const GeneralSettings&) = delete;
  GeneralSettings& operator=(const GeneralSettings&) = delete;

  void LoadGeneralSettings();
  bool SaveGeneralSettings();

  bool GetAbsoluteURLTranslation();
  void SetAbsoluteURLTranslation(bool on);
  bool GetContentTranslation();
  void SetContentTranslation(bool on);
  bool GetPersistentCookies();
  void SetPersistentCookies(bool on);
  KeepAliveSettings GetKeepAliveAndTimeoutSettings();
  void SetKeepAliveAndTimeoutSettings(const KeepAliveSettings& values);

  // Extensions come back each followed by one blank; the whitelist as comma text.
  void GetAntiHotLinkSettings(bool& enabled, std::string& extensions, std::string& whitelist);
  void SetAntiHotLinkSettings(bool enabled, const std::string& extensions,
                              const std::string& whitelist);
  bool IsHotLinkBlocked(const std::string& referrerHost, const std::string& extension,
                        const std::string& requestedHost);

  void GetHeaderRewriteRules(bool& enabled, std::string& requestRules, std::string& responseRules,
                             bool& lineByLine);
  void SetHeaderRewriteRules(bool enabled, const std::string& requestRules,
                             const std::string& responseRules, bool lineByLine);
  void HasHeaderRewriteRules(bool& requests, bool& responses);
  // The stamp of the header rules (site_identity.h: NextSettingsStamp), taken anew under
  // the lock by every change of them; read it before HasHeaderRewriteRules.
  uint64_t HeaderRulesStamp() const { return FHeaderRulesStamp.load(std::memory_order_acquire); }
  // Applies the request (true) or response (false) rules to the header lines in place.
  void RewriteHeaders(bool request, std::vector<std::string>& lines);

 private:
  static std::vector<HeaderRule> CompileHeaderRules(const std::string& commaText);
  std::shared_ptr<const HeaderRewriteSet> HeaderRules();

  SiteIdentity& FSite;
  CountryCacheSettings& FCountryCache;
  platform::TCriticalSection FLock;
  // Guarded by FLock.
  bool FAbsoluteURLTranslation = true;
  bool FContentTranslation = true;
  bool FPersistentCookies = false;
  KeepAliveSettings FKeepAlive;
  AntiHotLinkSettings FAntiHotLink;
  std::shared_ptr<const HeaderRewriteSet> FHeaderRules;
  std::atomic<uint64_t> FHeaderRulesStamp{NextSettingsStamp()};  // taken anew with FHeaderRules
};

}  // namespace zv
