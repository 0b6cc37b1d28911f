/*
 * Keeps a site's translation, cookie, time-out, hot-link and header rewrite settings in memory,
 * moves them to and from the site section of the settings file, and answers hot-link and header
 * questions for running requests. Text from the file or a caller is parsed into word lists and
 * compiled expressions by the setters, so request handling works on ready-made lists. Getters and
 * the save turn those lists back into text. Load and save open the settings file first and take a
 * family lock inside that scope; taking them the other way round elsewhere could deadlock. Each
 * family lock is given back before the next one is taken.
 */
#include "engine/reverse_proxy/rules/general_settings.h"

#include <algorithm>

#include "engine/core/address_utils.h"
#include "engine/core/text_utils.h"
#include "engine/regex/regex.h"
#include "engine/reverse_proxy/rules/family_util.h"
#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

using families::WriteKey;

namespace {

// Two formats are in use here: the extensions are blank-separated words, the whitelist is comma
// text. Both constants serve the constructor and the load, so a new object and a file without
// these keys end up with the same lists.
const char* const kDefaultHotLinkExtensions = "gif jpg png mp3 wmv wma asx avi exe zip rar";
const char* const kDefaultHotLinkWhitelist = "*.google.*";

// Takes no lock itself; callers hold the header-rewrite lock while the list is read. It uses the
// stored line text and not the expression, so a rule that failed to compile is still shown and
// saved.
std::string HeaderRuleLines(const std::vector<GeneralSettings::HeaderRule>& rules) {
  std::vector<std::string> lines;
  lines.reserve(rules.size());
  for (const auto& rule : rules) lines.push_back(rule.Line);
  return platform::CommaTextOf(lines);
}

}  // namespace

GeneralSettings::GeneralSettings()
    : FAntiHotLinkExtensions(SplitLowerCaseWords(kDefaultHotLinkExtensions)),
      FAntiHotLinkWhitelist{kDefaultHotLinkWhitelist} {}

// Defined here because the header only forward-declares RegExData, and destroying the unique_ptr
// in a header rule needs the complete type.
GeneralSettings::~GeneralSettings() = default;

bool GeneralSettings::GetAbsoluteURLTranslation() {
  LockHold hold(FGeneralLock.get());
  return FAbsoluteURLTranslation;
}

void GeneralSettings::SetAbsoluteURLTranslation(bool on) {
  LockHold hold(FGeneralLock.get());
  FAbsoluteURLTranslation = on;
}

bool GeneralSettings::GetContentTranslation() {
  LockHold hold(FGeneralLock.get());
  return FContentTranslation;
}

void GeneralSettings::SetContentTranslation(bool on) {
  LockHold hold(FGeneralLock.get());
  FContentTranslation = on;
}

bool GeneralSettings::GetPersistentCookies() {
  LockHold hold(FGeneralLock.get());
  return FPersistentCookies;
}

void GeneralSettings::SetPersistentCookies(bool on) {
  LockHold hold(FGeneralLock.get());
  FPersistentCookies = on;
}

// Returns a copy of the whole group under one hold, so the values belong to the same set. Changing
// one value takes this call and then the setter, which are two separate holds: a change made by
// another thread in between would be overwritten.
KeepAliveSettings GeneralSettings::GetKeepAliveAndTimeoutSettings() {
  LockHold hold(FGeneralLock.get());
  return FKeepAlive;
}

void GeneralSettings::SetKeepAliveAndTimeoutSettings(const KeepAliveSettings& values) {
  LockHold hold(FGeneralLock.get());
  FKeepAlive = values;
}

void GeneralSettings::GetAntiHotLinkSettings(bool& enabled, std::string& extensions,
                                             std::string& whitelist) {
  LockHold hold(FAntiHotLinkLock.get());
  enabled = FAntiHotLinkEnabled;
  extensions.clear();
  for (const std::string& extension : FAntiHotLinkExtensions) extensions += extension + " ";
  whitelist = platform::CommaTextOf(FAntiHotLinkWhitelist);
}

void GeneralSettings::SetAntiHotLinkSettings(bool enabled, const std::string& extensions,
                                             const std::string& whitelist) {
  // Both texts are parsed before the lock is taken, so a worker thread deciding on a hot link
  // waits just for the swap and never sees new extensions beside an old whitelist.
  std::vector<std::string> words = SplitLowerCaseWords(extensions);
  std::vector<std::string> patterns = platform::ParseCommaText(whitelist);
  LockHold hold(FAntiHotLinkLock.get());
  FAntiHotLinkEnabled = enabled;
  FAntiHotLinkExtensions = std::move(words);
  FAntiHotLinkWhitelist = std::move(patterns);
}

bool GeneralSettings::IsHotLinkBlocked(const std::string& referrerHost,
                                       const std::string& extension,
                                       const std::string& requestedHost) {
  LockHold hold(FAntiHotLinkLock.get());
  if (!FAntiHotLinkEnabled || referrerHost.empty() ||
      platform::SameText(referrerHost, requestedHost)) {
    return false;
  }
  bool listed = false;
  for (const std::string& entry : FAntiHotLinkExtensions) {
    if (platform::SameText(entry, extension)) {
      listed = true;
      break;
    }
  }
  if (!listed) return false;
  for (const std::string& pattern : FAntiHotLinkWhitelist) {
    if (MatchHostWildcard(referrerHost, pattern)) return false;
  }
  return true;
}

// Yields one entry for each line, in order, even when a line cannot be used: three lines with a
// malformed second give three entries, the second with a null Rule. Works on no member, so callers
// run it before taking the lock.
std::vector<GeneralSettings::HeaderRule> GeneralSettings::CompileHeaderRules(
    const std::string& commaText) {
  std::vector<HeaderRule> rules;
  for (std::string& line : platform::ParseCommaText(commaText)) {
    HeaderRule rule;
    std::string pattern, replacement;
    std::vector<std::string> flags;
    if (ParseRewriteRule(line, pattern, replacement, flags)) {
      // Header rules always match case-insensitively and let "." cross line ends.
      auto compiled = std::make_unique<RegExData>();
      if (compiled->Compile("(?s)" + pattern, true)) {
        // The replacement text travels with the compiled expression; RewriteHeaders reads it back
        // through Text().
        compiled->SetText(replacement);
        rule.Rule = std::move(compiled);
      }
    }
    // The line is moved out last, since ParseRewriteRule above still needs its text.
    rule.Line = std::move(line);
    rules.push_back(std::move(rule));
  }
  return rules;
}

void GeneralSettings::GetHeaderRewriteRules(bool& enabled, std::string& requestRules,
                                            std::string& responseRules, bool& lineByLine) {
  LockHold hold(FHeaderRewriteLock.get());
  enabled = FHeaderRewriteEnabled;
  requestRules = HeaderRuleLines(FRequestHeaderRules);
  responseRules = HeaderRuleLines(FResponseHeaderRules);
  lineByLine = FRewriteLineByLine;
}

void GeneralSettings::SetHeaderRewriteRules(bool enabled, const std::string& requestRules,
                                            const std::string& responseRules, bool lineByLine) {
  // Compiling happens outside the lock, so header rewriting on worker threads goes on with the old
  // rules until both new lists are swapped in together.
  std::vector<HeaderRule> request = CompileHeaderRules(requestRules);
  std::vector<HeaderRule> response = CompileHeaderRules(responseRules);
  LockHold hold(FHeaderRewriteLock.get());
  FHeaderRewriteEnabled = enabled;
  FRewriteLineByLine = lineByLine;
  FRequestHeaderRules = std::move(request);
  FResponseHeaderRules = std::move(response);
}

// Counts rule lines, not usable rules: a list whose single line failed to compile still reports
// true, and RewriteHeaders then leaves the headers as they are.
void GeneralSettings::HasHeaderRewriteRules(bool& requests, bool& responses) {
  LockHold hold(FHeaderRewriteLock.get());
  requests = FHeaderRewriteEnabled && !FRequestHeaderRules.empty();
  responses = FHeaderRewriteEnabled && !FResponseHeaderRules.empty();
}

// Does not look at the enabled switch; HasHeaderRewriteRules is the method that combines the
// switch with the lists. The lock must last until the return because the rules are used by
// reference and a setter call would replace them.
void GeneralSettings::RewriteHeaders(bool request, std::vector<std::string>& lines) {
  LockHold hold(FHeaderRewriteLock.get());
  const std::vector<HeaderRule>& rules = request ? FRequestHeaderRules : FResponseHeaderRules;
  if (rules.empty()) return;
  if (FRewriteLineByLine) {
    // Every rule sees the line as it came in; the last matching rule decides the line.
    for (std::string& line : lines) {
      // The copy is needed because a match overwrites the line while later rules must still see
      // the incoming text. With rules A to B and then B to C, a line holding A ends with B here;
      // in whole-list mode the second rule would see B and make it C.
      const std::string original = line;
      for (const HeaderRule& rule : rules) {
        if (!rule.Rule || rule.Rule->Expression() == nullptr) continue;
        std::string result;
        if (SubstituteBackReferences(original, rule.Rule->Expression(), rule.Rule->Text(),
                                     result)) {
          line = result;
        }
      }
    }
    return;
  }
  // Whole-list mode: each rule works on the comma text the rules before it left.
  for (const HeaderRule& rule : rules) {
    if (!rule.Rule || rule.Rule->Expression() == nullptr) continue;
    std::string result;
    // The comma text is built anew for each rule, and a match replaces the whole vector, so a rule
    // can add, join or remove header lines and not just change one.
    if (SubstituteBackReferences(platform::CommaTextOf(lines), rule.Rule->Expression(),
                                 rule.Rule->Text(), result)) {
      lines = platform::ParseCommaText(result);
    }
  }
}

// If the file cannot be opened, the current values stay. The general values are assigned one by
// one as they are read, while the groups that go through a setter change in one step after their
// keys have been read.
void GeneralSettings::LoadGeneralSettings() {
  IniHold ini(FProxyName);
  if (!ini) return;
  const std::string& s = FSiteSectionName;
  try {
    std::string excluded;
    {
      LockHold hold(FGeneralLock.get());
      FAbsoluteURLTranslation = ini->ReadBool(s, "Absolute URL Translation", true);
      FContentTranslation = ini->ReadBool(s, "Content Translation", true);
      FPersistentCookies = ini->ReadBool(s, "Persistent Cookies", false);
      FMaxRequestSize = ini->ReadInteger(s, "MaxRequestSize", 32768);
      // Taken over without checking, as stored.
      std::vector<std::string> entries =
          platform::ParseCommaText(ini->ReadString(s, "Logging Excluded IPs", ""));
      std::sort(entries.begin(), entries.end());
      entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
      FLoggingExcludedIPs = std::move(entries);
      FAccept500AsError = ini->ReadBool(s, "Accept500AsError", true);
      FIgnoreRequestNoCache = ini->ReadBool(s, "IgnoreRequestNoCache", true);
    }
    const std::string requestRules = ini->ReadString(s, "Request Rewrite Rules", "");
    const std::string responseRules = ini->ReadString(s, "Response Rewrite Rules", "");
    const bool lineByLine = ini->ReadBool(s, "Response Rewrite Line By Line", true);
    // The rule texts are read first because they supply the fallback: without a stored switch,
    // rewriting is on if either text is non-empty. A stored switch wins, so rules can be kept
    // while turned off.
    const bool headerRewrite =
        ini->ReadBool(s, "Header Rewrite Enabled", !requestRules.empty() || !responseRules.empty());
    SetHeaderRewriteRules(headerRewrite, requestRules, responseRules, lineByLine);
    SetAntiHotLinkSettings(
        ini->ReadBool(s, "Anti Hot-Link Enabled", false),
        ini->ReadString(s, "Anti Hot-Link Extensions", kDefaultHotLinkExtensions),
        ini->ReadString(s, "Anti Hot-Link Whitelist", kDefaultHotLinkWhitelist));
    // Collected in a local and handed over whole, so an exception in the middle of these reads
    // leaves the previous group untouched.
    KeepAliveSettings keepAlive;
    keepAlive.RequestTimeout = ini->ReadInteger(s, "Request Timeout", 5);
    // A missing key gives 20, whereas a key that is present is read with 0 as its fallback.
    keepAlive.KeepAliveMaxRequests = ini->ValueExists(s, "Keep-Alive Max Requests")
                                         ? ini->ReadInteger(s, "Keep-Alive Max Requests", 0)
                                         : 20;
    keepAlive.RequestTotalTime = ini->ReadInteger(s, "Request Total Time", 10);
    keepAlive.TransferTimeout = ini->ReadInteger(s, "Transfer Timeout", 16);
    keepAlive.ServerTransferTimeout = ini->ReadInteger(s, "Server Transfer Timeout", 60);
    keepAlive.KeepAliveTimeout = ini->ReadInteger(s, "Keep-Alive Timeout", 60);
    keepAlive.KeepAliveEnabled = ini->ReadBool(s, "Keep-Alive Enabled", true);
    SetKeepAliveAndTimeoutSettings(keepAlive);
    SetXClientCountryHeaderMode(ini->ReadInteger(s, "X-Client-Country Header Mode", 0));
    SetForceResolveIP2Country(ini->ReadBool(s, "ForceResolveIP2Country", false));
    SetServerStringMode(ini->ReadInteger(s, "ServerStringMode", 0));
    SetServeStaleCacheFile(ini->ReadBool(s, "ServeStaleCacheFile", false));
  } catch (const platform::Exception&) {
    // The values read so far stay.
  }
}

// An exception skips the keys that are left and the closing UpdateIniFile call.
void GeneralSettings::SaveGeneralSettings() {
  IniHold ini(FProxyName);
  if (!ini) return;
  const std::string& s = FSiteSectionName;
  try {
    {
      LockHold hold(FHeaderRewriteLock.get());
      ini->WriteBool(s, "Header Rewrite Enabled", FHeaderRewriteEnabled);
      WriteKey(ini.get(), s, "Request Rewrite Rules", HeaderRuleLines(FRequestHeaderRules));
      WriteKey(ini.get(), s, "Response Rewrite Rules", HeaderRuleLines(FResponseHeaderRules));
      ini->WriteBool(s, "Response Rewrite Line By Line", FRewriteLineByLine);
    }
    bool hotLink = false;
    std::string extensions, whitelist;
    GetAntiHotLinkSettings(hotLink, extensions, whitelist);
    ini->WriteBool(s, "Anti Hot-Link Enabled", hotLink);
    WriteKey(ini.get(), s, "Anti Hot-Link Extensions", extensions);
    WriteKey(ini.get(), s, "Anti Hot-Link Whitelist", whitelist);
    const KeepAliveSettings keepAlive = GetKeepAliveAndTimeoutSettings();
    ini->WriteInteger(s, "Transfer Timeout", keepAlive.TransferTimeout);
    ini->WriteInteger(s, "Server Transfer Timeout", keepAlive.ServerTransferTimeout);
    ini->WriteBool(s, "Keep-Alive Enabled", keepAlive.KeepAliveEnabled);
    ini->WriteInteger(s, "Keep-Alive Timeout", keepAlive.KeepAliveTimeout);
    ini->WriteInteger(s, "Keep-Alive Max Requests", keepAlive.KeepAliveMaxRequests);
    ini->WriteInteger(s, "Request Timeout", keepAlive.RequestTimeout);
    ini->WriteInteger(s, "Request Total Time", keepAlive.RequestTotalTime);
    {
      // Opened after GetKeepAliveAndTimeoutSettings has given the same lock back, and closed
      // before the getters below run.
      LockHold hold(FGeneralLock.get());
      ini->WriteBool(s, "Absolute URL Translation", FAbsoluteURLTranslation);
      ini->WriteBool(s, "Content Translation", FContentTranslation);
      ini->WriteBool(s, "Persistent Cookies", FPersistentCookies);
      WriteKey(ini.get(), s, "Logging Excluded IPs", platform::CommaTextOf(FLoggingExcludedIPs));
      ini->WriteBool(s, "Accept500AsError", FAccept500AsError);
      ini->WriteBool(s, "IgnoreRequestNoCache", FIgnoreRequestNoCache);
      ini->WriteInteger(s, "MaxRequestSize", FMaxRequestSize);
    }
    ini->WriteBool(s, "ForceResolveIP2Country", GetForceResolveIP2Country());
    ini->WriteInteger(s, "ServerStringMode", GetServerStringMode());
    ini->WriteBool(s, "ServeStaleCacheFile", GetServeStaleCacheFile());
    ini->WriteInteger(s, "X-Client-Country Header Mode", GetXClientCountryHeaderMode());
    // This mark tells HandOverSiteRewriteRules that the site-wide URL rewrite rules need no more
    // moving to the default rule. Written before that step has run, it would leave the old rules
    // behind.
    WriteKey(ini.get(), s, "v4.5+", "1");
    UpdateIniFile(ini.get());
  } catch (const platform::Exception&) {
  }
}

}  // namespace zv
