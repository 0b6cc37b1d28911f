/*
 * Holds a site's general options: translation and cookie switches, keep-alive and time-outs,
 * hot-link protection and header rewriting. Loading parses the stored text and hands it to the
 * same setters the rest of the program uses; saving takes copies through the getters and only then
 * opens the file. Header rules are compiled into a set that is not changed once published, only
 * replaced as a whole. Rewriting therefore works on a shared snapshot without holding the lock
 * while expressions run. The country cache settings read and write their own keys in the same file
 * during the same load or save.
 */
#include "engine/proxy/settings/general_settings.h"

#include <algorithm>
#include <cstdint>

#include "engine/core/address_utils.h"
#include "engine/core/settings_file.h"
#include "engine/core/text_utils.h"
#include "engine/proxy/settings/family_util.h"
#include "engine/regex/regex.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

using families::WriteKey;

namespace {

// Used both for a new object and for a file that lacks the key, so the two start out alike.
const char* const kDefaultHotLinkExtensions = "gif jpg png mp3 wmv wma asx avi exe zip rar";
const char* const kDefaultHotLinkWhitelist = "*.google.*";

// Builds the stored form from each rule's original line, not from its compiled parts, so a rule
// that failed to compile comes through a load and save unchanged and in its place.
std::string HeaderRuleLines(const std::vector<GeneralSettings::HeaderRule>& rules) {
  std::vector<std::string> lines;
  lines.reserve(rules.size());
  for (const auto& rule : rules) lines.push_back(rule.Line);
  return platform::CommaTextOf(lines);
}

}  // namespace

// Hot-link protection starts switched off but with its default lists filled in. The header rule
// set starts empty yet not null, so readers can use what HeaderRules returns without checking it.
GeneralSettings::GeneralSettings(SiteIdentity& site, CountryCacheSettings& countryCache)
    : FSite(site),
      FCountryCache(countryCache),
      FAntiHotLink{false, SplitLowerCaseWords(kDefaultHotLinkExtensions), {kDefaultHotLinkWhitelist}},
      FHeaderRules(std::make_shared<const HeaderRewriteSet>()) {}

GeneralSettings::~GeneralSettings() = default;

bool GeneralSettings::GetAbsoluteURLTranslation() {
  LockHold hold(FLock);
  return FAbsoluteURLTranslation;
}

void GeneralSettings::SetAbsoluteURLTranslation(bool on) {
  LockHold hold(FLock);
  FAbsoluteURLTranslation = on;
}

bool GeneralSettings::GetContentTranslation() {
  LockHold hold(FLock);
  return FContentTranslation;
}

void GeneralSettings::SetContentTranslation(bool on) {
  LockHold hold(FLock);
  FContentTranslation = on;
}

bool GeneralSettings::GetPersistentCookies() {
  LockHold hold(FLock);
  return FPersistentCookies;
}

void GeneralSettings::SetPersistentCookies(bool on) {
  LockHold hold(FLock);
  FPersistentCookies = on;
}

KeepAliveSettings GeneralSettings::GetKeepAliveAndTimeoutSettings() {
  LockHold hold(FLock);
  // The whole group is copied under one lock, so a caller does not get a mix of old and new
  // time-outs.
  return FKeepAlive;
}

void GeneralSettings::SetKeepAliveAndTimeoutSettings(const KeepAliveSettings& values) {
  LockHold hold(FLock);
  FKeepAlive = values;
}

void GeneralSettings::GetAntiHotLinkSettings(bool& enabled, std::string& extensions,
                                             std::string& whitelist) {
  LockHold hold(FLock);
  enabled = FAntiHotLink.Enabled;
  // Cleared first because the loop appends. Each extension is followed by a space, the last one
  // too; SetAntiHotLinkSettings splits the text into words again.
  extensions.clear();
  for (const std::string& extension : FAntiHotLink.Extensions) extensions += extension + " ";
  whitelist = platform::CommaTextOf(FAntiHotLink.Whitelist);
}

void GeneralSettings::SetAntiHotLinkSettings(bool enabled, const std::string& extensions,
                                             const std::string& whitelist) {
  // Parsed before the lock is taken, so readers wait only for the move.
  AntiHotLinkSettings values{enabled, SplitLowerCaseWords(extensions),
                             platform::ParseCommaText(whitelist)};
  LockHold hold(FLock);
  FAntiHotLink = std::move(values);
}

bool GeneralSettings::IsHotLinkBlocked(const std::string& referrerHost,
                                       const std::string& extension,
                                       const std::string& requestedHost) {
  LockHold hold(FLock);
  // A request without a referrer, or one that comes from the requested host itself, is let through
  // whatever the lists say.
  if (!FAntiHotLink.Enabled || referrerHost.empty() ||
      platform::SameText(referrerHost, requestedHost)) {
    return false;
  }
  bool listed = false;
  for (const std::string& entry : FAntiHotLink.Extensions) {
    // Letter case does not matter but the text must otherwise be equal: with "gif" in the list,
    // "GIF" is found and ".gif" is not.
    if (platform::SameText(entry, extension)) {
      listed = true;
      break;
    }
  }
  if (!listed) return false;
  for (const std::string& pattern : FAntiHotLink.Whitelist) {
    // The whitelist is asked last and overrules the extension. With the default lists and the
    // switch on, a jpg on shop.example requested from other.example is listed, does not match
    // "*.google.*", and so is blocked.
    if (MatchHostWildcard(referrerHost, pattern)) return false;
  }
  return true;
}

std::vector<GeneralSettings::HeaderRule> GeneralSettings::CompileHeaderRules(
    const std::string& commaText) {
  // One rule results from each item, in order. An item that cannot be parsed or compiled keeps its
  // line with an empty Rule: RewriteHeaders skips it, while the getter and the save still show it.
  std::vector<HeaderRule> rules;
  for (std::string& line : platform::ParseCommaText(commaText)) {
    HeaderRule rule;
    std::string pattern, replacement;
    std::vector<std::string> flags;
    if (ParseRewriteRule(line, pattern, replacement, flags)) {
      // Header rules always match case-insensitively and let "." cross line ends.
      auto compiled = std::make_unique<RegExData>();
      // The option is put in front of the pattern, so "a.b" is compiled as "(?s)a.b".
      if (compiled->Compile("(?s)" + pattern, true)) {
        // The replacement travels with the compiled expression; RewriteHeaders takes it back
        // through Text().
        compiled->SetText(replacement);
        rule.Rule = std::move(compiled);
      }
    }
    // The line is moved only now, because ParseRewriteRule above still has to read it.
    rule.Line = std::move(line);
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::shared_ptr<const GeneralSettings::HeaderRewriteSet> GeneralSettings::HeaderRules() {
  LockHold hold(FLock);
  // The caller gets a share in the set, so it stays alive for that caller even if
  // SetHeaderRewriteRules puts another in its place meanwhile.
  return FHeaderRules;
}

void GeneralSettings::GetHeaderRewriteRules(bool& enabled, std::string& requestRules,
                                            std::string& responseRules, bool& lineByLine) {
  // One snapshot serves all four results, so the switch and the rules belong to the same set.
  const std::shared_ptr<const HeaderRewriteSet> rules = HeaderRules();
  enabled = rules->Enabled;
  requestRules = HeaderRuleLines(rules->Request);
  responseRules = HeaderRuleLines(rules->Response);
  lineByLine = rules->LineByLine;
}

void GeneralSettings::SetHeaderRewriteRules(bool enabled, const std::string& requestRules,
                                            const std::string& responseRules, bool lineByLine) {
  // The new set is filled and compiled without the lock, as compiling may take a while, and cannot
  // be reached by other threads until it is stored in FHeaderRules.
  auto rules = std::make_shared<HeaderRewriteSet>();
  rules->Enabled = enabled;
  rules->LineByLine = lineByLine;
  rules->Request = CompileHeaderRules(requestRules);
  rules->Response = CompileHeaderRules(responseRules);
  LockHold hold(FLock);
  FHeaderRules = std::move(rules);
  // Renewed in the same locked section as the set, so a changed stamp goes with a changed set.
  FHeaderRulesStamp.store(NextSettingsStamp(), std::memory_order_release);
}

void GeneralSettings::HasHeaderRewriteRules(bool& requests, bool& responses) {
  const std::shared_ptr<const HeaderRewriteSet> rules = HeaderRules();
  // This is where the Enabled switch counts: RewriteHeaders itself does not look at it, so its
  // callers need this answer first. Rules that did not compile count here as well.
  requests = rules->Enabled && !rules->Request.empty();
  responses = rules->Enabled && !rules->Response.empty();
}

void GeneralSettings::RewriteHeaders(bool request, std::vector<std::string>& lines) {
  const std::shared_ptr<const HeaderRewriteSet> set = HeaderRules();
  // A reference into the snapshot, valid only as long as `set` is held.
  const std::vector<HeaderRule>& rules = request ? set->Request : set->Response;
  if (rules.empty()) return;
  if (set->LineByLine) {
    // Every rule sees the line as it came in; the last matching rule decides the line.
    for (std::string& line : lines) {
      // Copied because the line is overwritten below. If the first and third rules match, the
      // third's result, built from this copy, is what remains and the first's is lost.
      const std::string original = line;
      for (const HeaderRule& rule : rules) {
        if (!rule.Rule || rule.Rule->Expression() == nullptr) continue;
        // A fresh result for each rule, so a rule that does not match leaves the line as it was.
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
    // The text is built anew for each rule so that it includes earlier changes. A pattern sees all
    // headers at once: "^" meets the start of the list, not of each header, and a match may run
    // across several of them.
    if (SubstituteBackReferences(platform::CommaTextOf(lines), rule.Rule->Expression(),
                                 rule.Rule->Text(), result)) {
      // Splitting the result again may give more or fewer lines than before, so a rule in this
      // mode can add or remove headers.
      lines = platform::ParseCommaText(result);
    }
  }
}

void GeneralSettings::LoadGeneralSettings() {
  IniHold ini(FSite.GetProxyName());
  // Without the file the current values stay in force.
  if (!ini) return;
  const std::string& s = FSite.GetSiteSectionName();
  try {
    {
      // Held only for the three plain switches. The setters called further down take FLock
      // themselves.
      LockHold hold(FLock);
      FAbsoluteURLTranslation = ini->ReadBool(s, "Absolute URL Translation", true);
      FContentTranslation = ini->ReadBool(s, "Content Translation", true);
      FPersistentCookies = ini->ReadBool(s, "Persistent Cookies", false);
    }
    FCountryCache.ReadGeneralKeys(*ini);
    const std::string requestRules = ini->ReadString(s, "Request Rewrite Rules", "");
    const std::string responseRules = ini->ReadString(s, "Response Rewrite Rules", "");
    const bool lineByLine = ini->ReadBool(s, "Response Rewrite Line By Line", true);
    // A file without this key counts as enabled if it has rules of either kind: stored request
    // rules alone give true, two empty lists give false. Once a save has written the key, the
    // stored value decides.
    const bool headerRewrite =
        ini->ReadBool(s, "Header Rewrite Enabled", !requestRules.empty() || !responseRules.empty());
    SetHeaderRewriteRules(headerRewrite, requestRules, responseRules, lineByLine);
    SetAntiHotLinkSettings(
        ini->ReadBool(s, "Anti Hot-Link Enabled", false),
        ini->ReadString(s, "Anti Hot-Link Extensions", kDefaultHotLinkExtensions),
        ini->ReadString(s, "Anti Hot-Link Whitelist", kDefaultHotLinkWhitelist));
    // Collected in a local and set in one step at the end, so an exception on the way leaves the
    // earlier keep-alive values whole rather than half replaced.
    KeepAliveSettings keepAlive;
    // A time-out or count below 0, which SET_RPROXY_SERVER_OPTIONS refuses, is said once and
    // its default used; the total time is taken as unsigned, as its GET writes it.
    const auto count = [&](const char* key, int32_t defaultValue) {
      return ReadIntegerWithin(*ini, s, key, defaultValue, 0, INT32_MAX);
    };
    keepAlive.RequestTimeout = count("Request Timeout", 5);
    // The key has two defaults: missing gives 20, while present but below 0 gives 0. A stored 50
    // stays 50.
    keepAlive.KeepAliveMaxRequests =
        ini->ValueExists(s, "Keep-Alive Max Requests") ? count("Keep-Alive Max Requests", 0) : 20;
    keepAlive.RequestTotalTime = ini->ReadInteger(s, "Request Total Time", 10);
    keepAlive.TransferTimeout = count("Transfer Timeout", 16);
    keepAlive.ServerTransferTimeout = count("Server Transfer Timeout", 60);
    keepAlive.KeepAliveTimeout = count("Keep-Alive Timeout", 60);
    keepAlive.KeepAliveEnabled = ini->ReadBool(s, "Keep-Alive Enabled", true);
    SetKeepAliveAndTimeoutSettings(keepAlive);
  } catch (const platform::Exception&) {
    // The values read so far stay.
  }
}

bool GeneralSettings::SaveGeneralSettings() {
  const std::shared_ptr<const HeaderRewriteSet> headerRules = HeaderRules();
  bool hotLink = false;
  std::string extensions, whitelist;
  // The getters lock for themselves, so they are called outside the locked block below.
  GetAntiHotLinkSettings(hotLink, extensions, whitelist);
  const KeepAliveSettings keepAlive = GetKeepAliveAndTimeoutSettings();
  bool absoluteURLs = false, content = false, cookies = false;
  {
    LockHold hold(FLock);
    absoluteURLs = FAbsoluteURLTranslation;
    content = FContentTranslation;
    cookies = FPersistentCookies;
  }
  // The values are copied first: the file is written without the family's lock.
  IniHold ini(FSite.GetProxyName());
  // Nothing has been changed at this point; the caller just learns that the save did not happen.
  if (!ini) return false;
  const std::string& s = FSite.GetSiteSectionName();
  try {
    ini->WriteBool(s, "Header Rewrite Enabled", headerRules->Enabled);
    // WriteKey skips text that does not fit on one settings line, so the key then keeps its
    // earlier value and the rest of the save goes on.
    WriteKey(ini, s, "Request Rewrite Rules", HeaderRuleLines(headerRules->Request));
    WriteKey(ini, s, "Response Rewrite Rules", HeaderRuleLines(headerRules->Response));
    ini->WriteBool(s, "Response Rewrite Line By Line", headerRules->LineByLine);
    ini->WriteBool(s, "Anti Hot-Link Enabled", hotLink);
    WriteKey(ini, s, "Anti Hot-Link Extensions", extensions);
    WriteKey(ini, s, "Anti Hot-Link Whitelist", whitelist);
    ini->WriteInteger(s, "Transfer Timeout", keepAlive.TransferTimeout);
    ini->WriteInteger(s, "Server Transfer Timeout", keepAlive.ServerTransferTimeout);
    ini->WriteBool(s, "Keep-Alive Enabled", keepAlive.KeepAliveEnabled);
    ini->WriteInteger(s, "Keep-Alive Timeout", keepAlive.KeepAliveTimeout);
    // Written even when it is 0, so the next load finds the key and does not fall back to 20.
    ini->WriteInteger(s, "Keep-Alive Max Requests", keepAlive.KeepAliveMaxRequests);
    ini->WriteInteger(s, "Request Timeout", keepAlive.RequestTimeout);
    ini->WriteInteger(s, "Request Total Time", keepAlive.RequestTotalTime);
    ini->WriteBool(s, "Absolute URL Translation", absoluteURLs);
    ini->WriteBool(s, "Content Translation", content);
    ini->WriteBool(s, "Persistent Cookies", cookies);
    // Must come before the update below for these keys to reach the disk in the same save.
    FCountryCache.WriteGeneralKeys(*ini);
    WriteKey(ini, s, "v4.5+", "1");
    UpdateIniFile(ini);
  } catch (const platform::Exception& e) {
    // Reports the failure and gives back false, so the caller sees the same result as when the
    // file could not be opened.
    return families::ReportSaveFailure(FSite.GetProxyName(), e);
  }
  return true;
}

}  // namespace zv
