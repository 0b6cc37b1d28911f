// The site-wide settings that hold for all URL rules: link and content translation, persistent
// cookies, keep-alive and time-out values, the anti hot-link filter and the request and response
// header rewrite rules, with the load and save of the whole group.
//
// Threads: the hot-link decision and header rewriting run on worker threads; everything else on
// the service thread.
// Locks: translation, cookie, keep-alive and time-out values under the general lock; the anti
// hot-link settings under the anti-hot-link lock; the header rules under the header-rewrite lock,
// which is held for a whole rewrite (expression matching included). One lock at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/reverse_proxy/rules/country_cache_settings.h"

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

class GeneralSettings : public virtual CountryCacheSettings {
 public:
  GeneralSettings();
  ~GeneralSettings() override;

  void LoadGeneralSettings();
  void SaveGeneralSettings();

  bool GetAbsoluteURLTranslation() override;
  void SetAbsoluteURLTranslation(bool on);
  bool GetContentTranslation() override;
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
  // Applies the request (true) or response (false) rules to the header lines in place.
  void RewriteHeaders(bool request, std::vector<std::string>& lines);

  // One header rule line with its compiled form.
  struct HeaderRule {
    std::string Line;
    std::unique_ptr<RegExData> Rule;  // none when the line does not parse or compile
  };

 protected:
  static std::vector<HeaderRule> CompileHeaderRules(const std::string& commaText);

  // Guarded by FGeneralLock.
  bool FAbsoluteURLTranslation = true;
  bool FContentTranslation = true;
  bool FPersistentCookies = false;
  KeepAliveSettings FKeepAlive;
  // Guarded by FAntiHotLinkLock.
  bool FAntiHotLinkEnabled = false;
  std::vector<std::string> FAntiHotLinkExtensions;
  std::vector<std::string> FAntiHotLinkWhitelist;
  // Guarded by FHeaderRewriteLock.
  bool FHeaderRewriteEnabled = false;
  std::vector<HeaderRule> FRequestHeaderRules;
  std::vector<HeaderRule> FResponseHeaderRules;
  bool FRewriteLineByLine = true;
};

}  // namespace zv
