/*
 * Holds one URL rule of a site: what it matches, where it sends requests, how it rewrites,
 * authenticates, limits and logs them, and the load and save of all this in a section of the
 * site's settings file. The state is split into groups guarded by separate locks, and the matching
 * data is a snapshot that is replaced whole, not edited. A setter changes its group and, where
 * requests or the rule table depend on the value, announces the change. Loading goes mostly
 * through the same setters, so stored and commanded values take the same path. The owning site,
 * when there is one, supplies defaults and resolves server entries against its pools.
 */
#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"

#include <algorithm>
#include <cstdint>

#include "engine/core/log_file.h"
#include "engine/core/path_utils.h"
#include "engine/core/settings_file.h"
#include "engine/core/stored_entries.h"
#include "engine/core/text_utils.h"
#include "engine/proxy/settings/family_util.h"
#include "engine/regex/regex.h"
#include "platform/os/files.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

constexpr char SiteSection[] = "HTTPServerData";
constexpr char SectionPrefix[] = "HTTPServerData-";
// Stands in the site section, not in a rule's section: it says that some rule of the file has been
// saved in the newer layout, not which one.
constexpr char V6Key[] = "v6.0+";

using families::WriteKey;

std::string BoolText(bool value) {
  return value ? "1" : "0";
}

// The byte is compared unsigned. With a signed char, bytes from 0x80 up, as in UTF-8 names, would
// be negative and would wrongly count as below 0x20.
bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Whether the bytes counted reach a budget of `limitKB` kB. A stored limit whose byte count
// does not fit 64 bits is never reached when positive and always when negative, as the exact
// product would compare.
bool BudgetUsedUp(int64_t counted, int64_t limitKB) {
  // The limit is in kB and the count in bytes: a limit of 2 gives a budget of 2048, so 2047 bytes
  // are still within it and 2048 use it up. The product overflows from a limit of 2^53 upwards,
  // which is why the multiplication is checked.
  int64_t budget = 0;
  if (__builtin_mul_overflow(limitKB, int64_t{1024}, &budget)) return limitKB < 0;
  return counted >= budget;
}

std::string JoinComma(const std::vector<std::string>& items) {
  return platform::CommaTextOf(items);
}

}  // namespace

bool IsDefaultRuleName(const std::string& name) {
  return platform::SameText(name, "*://*") || platform::SameText(name, "Default") ||
         platform::SameText(name, "*://Default");
}

// A rule name becomes part of a section name in a line-based settings file, so a line break or
// other control character would tear the section line. A name with blanks at either end is refused
// as well, as is an empty one.
bool IsStorableRuleName(const std::string& name) {
  return !name.empty() && !HasControlCharacter(name) && platform::Trim(name) == name;
}

// ---- construction ----

ReverseProxyURLPermissions::ReverseProxyURLPermissions(const std::string& proxyName,
                                                       const std::string& ruleName)
    : FProxyName(proxyName), FRuleName(ruleName) {
  // A name that starts with "/" and has more behind it is a regular expression: "/^shop" compiles
  // "^shop", ignoring case. A lone "/" has nothing to compile and gets no expression.
  if (ruleName.size() > 1 && ruleName[0] == '/') {
    auto expression = std::make_shared<RegExData>();
    expression->Compile(ruleName.substr(1), true);
    FRuleExpression = std::move(expression);
  }
  // Needs FRuleExpression, so the expression is compiled before this. FMatchData is set from here
  // on, which the getters and ChangeMatchData rely on, as they use it without a null test.
  FMatchData = PrepareMatchData(ruleName, FRuleExpression);
  FAccessLog = std::make_unique<LogFileWrapper>();
  FErrorLog = std::make_unique<LogFileWrapper>();
  // Time, client address, method, URI stem and status are logged by default.
  for (int field : {1, 2, 9, 10, 12}) FLogFields[static_cast<size_t>(field)] = true;
  // The default paths are built from FProxyName and FRuleName, which the initializer list has
  // already set. Naming a file here opens nothing; that waits until file logging is switched on.
  FHTTPLogFile = DefaultLogPath("ZVRP-", ".log");
  FHTTPLogFileELFF = DefaultLogPath("ZVRP-", "-ELFF.log");
  FErrorLogFile = DefaultLogPath("ZVRP-Error-", ".log");
  FErrorLogFileELFF = DefaultLogPath("ZVRP-Error-", "-ELFF.log");
  FAuthHTMLFormPath = JoinPath(GetProgramFolder(), "authHTMLForm.htm");
  // Completed again by ReadSettings (the default rule of an older file reads the site section).
  if (!IsDefaultRuleName(ruleName)) FSectionName = SectionPrefix + ruleName;
}

ReverseProxyURLPermissions::~ReverseProxyURLPermissions() = default;

std::string ReverseProxyURLPermissions::DefaultLogPath(const std::string& prefix,
                                                       const std::string& ending) const {
  const std::string fileRuleName =
      ReplaceChar(ReplaceChar(ReplaceChar(FRuleName, '*', '_'), ':', '-'), '/', '=');
  return JoinPath(JoinPath(GetProgramFolder(), "logs"),
                  prefix + FProxyName + "-" + fileRuleName + ending);
}

// ---- identity ----

std::string ReverseProxyURLPermissions::GetRuleName() {
  LockHold hold(FMatchLock);
  return FRuleName;
}

// Renames the rule while it may be matching. The expression and masks are prepared before the
// match lock is taken, so readers do not wait for a compile; under the lock the switches and
// country data are carried over and name, expression, snapshot and section change together. The
// table is told last, after the lock is left.
void ReverseProxyURLPermissions::SetRuleName(const std::string& name) {
  std::shared_ptr<RegExData> expression;
  if (name.size() > 1 && name[0] == '/') {
    expression = std::make_shared<RegExData>();
    expression->Compile(name.substr(1), true);
  }
  std::shared_ptr<URLRuleMatchData> matchData = PrepareMatchData(name, expression);
  {
    LockHold hold(FMatchLock);
    // These values do not come from the name. They are copied under the lock, not earlier, so a
    // switch changed by another thread during the preparation above is not lost.
    matchData->ExactMatch = FMatchData->ExactMatch;
    matchData->IsFilePath = FMatchData->IsFilePath;
    matchData->CountryRestricted = FMatchData->CountryRestricted;
    matchData->CountryMode = FMatchData->CountryMode;
    matchData->Countries = FMatchData->Countries;
    FRuleName = name;
    FRuleExpression = std::move(expression);
    FMatchData = std::move(matchData);
    RequestSettingsChanged();
    // The settings follow the name, so the next load of the site finds them under it.
    FSectionName = SectionPrefix + name;
  }
  PublishMatchData();
}

std::shared_ptr<const RegExData> ReverseProxyURLPermissions::GetRuleExpression() {
  LockHold hold(FMatchLock);
  return FRuleExpression;
}

// The caller gets a shared snapshot and reads it without a lock. A later change puts a new object
// in place and leaves this one as it was, so one matching pass sees values that belong together.
std::shared_ptr<const URLRuleMatchData> ReverseProxyURLPermissions::GetMatchData() {
  LockHold hold(FMatchLock);
  return FMatchData;
}

// Copy-on-write for the matching data: the current snapshot is copied, the callback edits the
// copy, and the copy replaces it. The callback returns false when there is nothing to change; then
// the copy is dropped, no change is announced and the result is false. It runs under the match
// lock, so it must not call anything that goes to the rule table.
template <typename Change>
bool ReverseProxyURLPermissions::ChangeMatchData(Change change) {
  {
    LockHold hold(FMatchLock);
    auto changed = std::make_shared<URLRuleMatchData>(*FMatchData);
    if (!change(*changed)) return false;
    FMatchData = std::move(changed);
    RequestSettingsChanged();
  }
  PublishMatchData();
  return true;
}

void ReverseProxyURLPermissions::PublishMatchData() {
  // Outside the match lock: the table's lock comes before it.
  if (FOwner != nullptr) FOwner->URLRuleMatchChanged();
}

// Mode 0 makes the list the allowed countries, any other mode the refused ones. With the list
// "Canada,France", "france" passes in mode 0 and is refused in mode 1. An address reported as
// "LAN" is looked up as "LAN Subnet". The binary search depends on the case-ignoring order in
// which SetCountryRestrictionData stores the names; an unsorted list would miss entries.
bool URLRuleMatchData::IsCountryAllowed(const std::string& country) const {
  if (!CountryRestricted) return true;
  const std::string_view name = country == "LAN" ? std::string_view("LAN Subnet") : country;
  const bool found = std::binary_search(
      Countries.begin(), Countries.end(), name,
      [](std::string_view a, std::string_view b) { return platform::CompareText(a, b) < 0; });
  return CountryMode == 0 ? found : !found;
}

std::shared_ptr<URLRuleMatchData> ReverseProxyURLPermissions::PrepareMatchData(
    const std::string& name, std::shared_ptr<const RegExData> expression) {
  auto data = std::make_shared<URLRuleMatchData>();
  data->Name = name;
  std::string pattern = StripRuleNameSuffix(name);
  data->IsExpression = !pattern.empty() && pattern[0] == '/';
  data->Expression = data->IsExpression ? std::move(expression) : nullptr;
  data->IsDefaultPattern = pattern == "*://*";
  // The scheme is not compared: a plain rule matches requests of both listeners.
  const size_t scheme = pattern.find("://");
  if (scheme != std::string::npos) pattern.erase(0, scheme + 3);
  // Cuts what follows " [" from the pattern, so that it counts neither in the exact text nor in
  // the masks. The name itself keeps it in data->Name.
  const size_t suffix = pattern.find(" [");
  if (pattern.size() > 4 && suffix != std::string::npos) pattern.erase(suffix);
  data->ExactText = pattern;
  const size_t slash = pattern.find('/');
  // Without a slash the position is npos and the whole pattern is the host. The path then counts
  // as "/", so a rule that names only a host covers every path on it.
  data->Host = pattern.substr(0, slash);
  data->HasPath = slash != std::string::npos;
  const std::string path = data->HasPath ? pattern.substr(slash) : std::string("/");
  std::string withSlash = path;
  EnsureTrailingSlash(withSlash);
  try {
    data->PathMask.emplace(withSlash + "*");
    data->FilePathMask.emplace(path + "*");
  } catch (const platform::Exception&) {
    // A path that is no valid mask never matches.
    data->PathMask.reset();
    // Both masks are dropped together, even when only the second one failed, so a rule is not left
    // matching in one of its two path modes.
    data->FilePathMask.reset();
  }
  return data;
}

std::string ReverseProxyURLPermissions::GetSectionName() {
  LockHold hold(FMatchLock);
  return FSectionName;
}

// ---- storage ----

void ReverseProxyURLPermissions::LoadSettings() {
  ReadSettings();
  StartW3CLogs();
}

void ReverseProxyURLPermissions::ReadSettings() {
  // The name is copied once at the start, so the section chosen and the default-rule test below
  // speak of the same name even if the rule is renamed meanwhile.
  const std::string ruleName = GetRuleName();
  const bool isDefault = IsDefaultRuleName(ruleName);
  IniHold file(FProxyName);
  platform::TMemIniFile* ini = file.get();
  if (ini == nullptr) return;
  // The log lock is held by explicit calls over a long stretch, not by a scoped hold, so this flag
  // tells the handler whether it still has to release it. It is cleared just before the normal
  // release, which keeps the lock from being released twice.
  bool logLockHeld = false;
  try {
    // Older files keep the default rule's settings in the site section itself; so does a file
    // whose "v6.0+" mark was written by another rule before the default rule's first save.
    std::string section = SectionPrefix + ruleName;
    if (isDefault &&
        (ini->ReadInteger(SiteSection, V6Key, 0) == 0 || !ini->SectionExists(section))) {
      section = SiteSection;
    }
    {
      // Later saves go to the section that was read, except that WriteSettings moves a default
      // rule out of the site section.
      LockHold hold(FMatchLock);
      FSectionName = section;
    }
    const std::string& s = section;
    platform::ForceDirectories(JoinPath(GetProgramFolder(), "logs"));

    // Held over the whole log group, so that a thread taking the log lock sees either the old set
    // of mode, paths and fields or the new one, not a mixture.
    LockLog();
    logLockHeld = true;
    // Values the rule's commands refuse (a mode they lack, a count below 0) are said once on
    // standard error and their defaults used, so no GET answers what its SET would refuse.
    const auto count = [&](const char* key) {
      return ReadIntegerWithin(*ini, s, key, 0, 0, INT32_MAX);
    };
    // The mode comes first because it decides which of the two file names, plain or ELFF, the
    // setters and OpenAccessLog below use.
    SetHTTPLogMode(ReadIntegerWithin(*ini, s, "HTTPLogMode", 1, 0, 2));
    // The dated files last used come first, so the writers opened below continue them.
    FOldLogFile = ini->ReadString(s, "OldLogFile", "");
    FOldLogFileELFF = ini->ReadString(s, "OldLogFileELFF", "");
    FOldErrorLogFile = ini->ReadString(s, "OldErrorLogFile", "");
    FOldErrorLogFileELFF = ini->ReadString(s, "OldErrorLogFileELFF", "");
    SetScreenLoggingEnabled(ini->ReadBool(s, "ScreenLoggingEnabled", true));
    SetScreenErrorLoggingEnabled(ini->ReadBool(s, "ScreenErrorLoggingEnabled", true));
    SetHTTPLogFile(ini->ReadString(s, "HTTPLogFile", DefaultLogPath("ZVRP-", ".log")));
    SetHTTPLogFileELFF(ini->ReadString(s, "HTTPLogFileELFF", DefaultLogPath("ZVRP-", "-ELFF.log")));
    SetLogFileRotationDay(count("LogFileRotationDay"));
    SetLogFileRotationHour(count("LogFileRotationHour"));
    SetLogCounter(ini->ReadString(s, "LogCounter", ""));
    // Switched on after mode, last file, paths and rotation are known, because this call opens the
    // file with whatever those values are at that moment. The error log below keeps the same
    // order.
    SetFileLoggingEnabled(ini->ReadBool(s, "FileLoggingEnabled", false));
    SetErrorLogFile(ini->ReadString(s, "ErrorLogFile", DefaultLogPath("ZVRP-Error-", ".log")));
    SetErrorLogFileELFF(
        ini->ReadString(s, "ErrorLogFileELFF", DefaultLogPath("ZVRP-Error-", "-ELFF.log")));
    SetErrorLogFileRotationDay(count("ErrorLogFileRotationDay"));
    SetErrorLogFileRotationHour(count("ErrorLogFileRotationHour"));
    SetErrorLogCounter(ini->ReadString(s, "ErrorLogCounter", ""));
    SetErrorFileLoggingEnabled(ini->ReadBool(s, "ErrorFileLoggingEnabled", false));
    for (int i = 0; i < W3CLogFieldCount; ++i) {
      const bool byDefault = i == 1 || i == 2 || i == 9 || i == 10 || i == 12;
      FLogFields[static_cast<size_t>(i)] =
          ini->ReadBool(s, "LogField " + std::to_string(i), byDefault);
    }
    logLockHeld = false;
    UnlockLog();

    std::vector<std::string> targets =
        platform::ParseCommaText(ini->ReadString(s, "TargetServers", ""));
    for (std::string& entry : targets) {
      if (entry.find("://") == std::string::npos) entry = "http://" + entry;
    }
    SetTargetServers(targets);
    std::vector<std::string> redirs =
        platform::ParseCommaText(ini->ReadString(s, "TargetRedirServers", ""));
    for (std::string& entry : redirs) {
      // Redirection servers use schemes of their own, "rdhttp" and "rdssl", so the completed
      // prefix differs from the one for target servers.
      if (entry.find("://") == std::string::npos) entry = "rdhttp://" + entry;
    }
    SetTargetRedirServers(redirs);

    // WriteSettings does not write this key. It only supplies the default when a file has no
    // AuthType: a nonzero value asks for AuthDigestAndBasic, zero or a missing key for no login.
    const int32_t authRequired = ini->ReadInteger(s, "AuthRequired", 0);
    // A type the rule's commands do not take asks for a login: it never opens the rule.
    SetAuthType(ReadIntegerWithin(*ini, s, "AuthType",
                                  authRequired != 0 ? AuthDigestAndBasic : AuthNone, AuthNone,
                                  AuthHTMLFormVariant, AuthDigestAndBasic));
    std::string formPath = ini->ReadString(s, "AuthHTMLFormPath", "");
    // A stored but empty path is treated like a missing one, so the form falls back to the page in
    // the program folder.
    if (formPath.empty()) formPath = JoinPath(GetProgramFolder(), "authHTMLForm.htm");
    SetAuthHTMLFormPath(formPath);
    SetStoredUserData(ini->ReadString(s, "AuthUserData", ""));

    SetBandwidthLimit(ReadInt64Within(*ini, s, "Bandwidth", 0, 0, INT64_MAX));
    SetULBWLimit(ReadInt64Within(*ini, s, "ULBWLimit", 0, 0, INT64_MAX));
    SetDLBWLimit(ReadInt64Within(*ini, s, "DLBWLimit", 0, 0, INT64_MAX));
    SetConnectionsPerIP(count("ConnectionsPerIP"));
    SetPreservePath(ini->ReadBool(s, "PreservePath", false));
    SetWebProxyThroughURLRuleEnabled(ini->ReadBool(s, "WebProxyThroughURLRuleEnabled", false));
    // Parsing the list and joining it again brings hand-edited quoting and spacing into the one
    // form that WriteSettings produces as well.
    SetWebProxyThroughURLRuleHTML(
        JoinComma(platform::ParseCommaText(ini->ReadString(s, "WebProxyThroughURLRuleHTML", ""))));
    SetIsFilePath(ini->ReadBool(s, "IsFilePath", false));
    SetPreserveTargetPath(ini->ReadBool(s, "PreserveTargetPath", false));
    SetPreserveRequestHost(ini->ReadBool(s, "PreserveRequestHost", true));
    SetExactMatch(ini->ReadBool(s, "ExactMatch", false));

    const std::string rules = ini->ReadString(s, "Rewrite Rules", "");
    const bool includeDomain = ini->ReadBool(s, "Rewrite Rules Include Domain", false);
    // When the switch is missing, the presence of rules decides: a file that has rewrite rules but
    // no switch rewrites, one without rules does not.
    const bool rewriteOn = ini->ReadBool(s, "Enable URL Rewrite", !rules.empty());
    SetRewriteRules(rewriteOn, rules, includeDomain);

    SetCountryRestrictionEnabled(ini->ReadBool(s, "Enable URL Rule Country Restriction", false));
    const std::string countries =
        ini->ReadString(s, "URL Rule Country Restriction Country List", "");
    SetCountryRestrictionData(
        ReadIntegerWithin(*ini, s, "URL Rule Country Restriction Mode", 0, 0, 1), countries);

    // The site's switches serve as defaults only, for rules whose section has no key of its own. A
    // rule without an owner falls back to off.
    const bool siteLinks = FOwner != nullptr && FOwner->SiteAbsoluteURLTranslation();
    const bool siteContent = FOwner != nullptr && FOwner->SiteContentTranslation();
    SetLinkTranslation(ini->ReadBool(s, "Link Translation", siteLinks));
    SetContentTranslation(ini->ReadBool(s, "Content Translation", siteContent));
  } catch (const platform::Exception&) {
    // The settings read so far keep their new values, the others their old ones.
    if (logLockHeld) UnlockLog();
  }
}

bool ReverseProxyURLPermissions::SaveSettings() {
  return WriteSettings(nullptr);
}

// Writes every setting of the rule into the held copy of the file and then stores the file.
// Without an override the rule's own section is used; with one the values go there, and the rule's
// name and section stay as they are. The answer is false when the file could not be held, and a
// failure on the way is reported for the site.
bool ReverseProxyURLPermissions::WriteSettings(const std::string* sectionOverride) {
  IniHold file(FProxyName);
  platform::TMemIniFile* ini = file.get();
  if (ini == nullptr) return false;
  const std::string ruleName = GetRuleName();
  bool logLockHeld = false;
  try {
    LockLog();
    logLockHeld = true;
    // A default rule still in the site section moves to its own section with its first save
    // (also when another rule's save has already marked the file as "v6.0+").
    std::string section;
    {
      LockHold hold(FMatchLock);
      // Only a save to the rule's own section moves the default rule. A save under another name
      // must leave FSectionName alone, since the rule itself has not moved.
      if (sectionOverride == nullptr && IsDefaultRuleName(ruleName) &&
          FSectionName == SiteSection) {
        FSectionName = SectionPrefix + ruleName;
      }
      section = sectionOverride != nullptr ? *sectionOverride : FSectionName;
    }
    // Any rule's save sets the mark. That is why ReadSettings does not trust it alone for the
    // default rule and also checks that the rule's own section exists.
    ini->WriteString(SiteSection, V6Key, "1");
    const std::string& s = section;
    WriteKey(ini, s, "HTTPLogMode", std::to_string(FHTTPLogMode));
    WriteKey(ini, s, "ScreenLoggingEnabled", BoolText(FScreenLoggingEnabled));
    WriteKey(ini, s, "ScreenErrorLoggingEnabled", BoolText(FScreenErrorLoggingEnabled));
    WriteKey(ini, s, "FileLoggingEnabled", BoolText(FFileLoggingEnabled));
    // A path can hold "*" from a rule name or a command, which file names on Windows do not allow,
    // so the stored path has "_" in its place. The path in memory is not changed.
    WriteKey(ini, s, "HTTPLogFile", ReplaceChar(FHTTPLogFile, '*', '_'));
    WriteKey(ini, s, "HTTPLogFileELFF", ReplaceChar(FHTTPLogFileELFF, '*', '_'));
    WriteKey(ini, s, "LogFileRotationDay", std::to_string(FLogFileRotationDay));
    WriteKey(ini, s, "LogFileRotationHour", std::to_string(FLogFileRotationHour));
    WriteKey(ini, s, "LogCounter", FLogCounter);
    WriteKey(ini, s, "ErrorFileLoggingEnabled", BoolText(FErrorFileLoggingEnabled));
    WriteKey(ini, s, "ErrorLogFile", ReplaceChar(FErrorLogFile, '*', '_'));
    WriteKey(ini, s, "ErrorLogFileELFF", ReplaceChar(FErrorLogFileELFF, '*', '_'));
    WriteKey(ini, s, "ErrorLogFileRotationDay", std::to_string(FErrorLogFileRotationDay));
    WriteKey(ini, s, "ErrorLogFileRotationHour", std::to_string(FErrorLogFileRotationHour));
    WriteKey(ini, s, "ErrorLogCounter", FErrorLogCounter);
    WriteKey(ini, s, "OldLogFile", FOldLogFile);
    WriteKey(ini, s, "OldLogFileELFF", FOldLogFileELFF);
    WriteKey(ini, s, "OldErrorLogFile", FOldErrorLogFile);
    WriteKey(ini, s, "OldErrorLogFileELFF", FOldErrorLogFileELFF);
    for (int i = 0; i < W3CLogFieldCount; ++i) {
      WriteKey(ini, s, "LogField " + std::to_string(i),
               BoolText(FLogFields[static_cast<size_t>(i)]));
    }
    logLockHeld = false;
    UnlockLog();

    // The entry's text is stored, not the pool server it is bound to, so an entry for which the
    // pool has no server is kept too. From here on the getters take their own locks one at a time,
    // which is why the log lock is released first.
    std::vector<std::string> texts;
    for (const RouteServerEntry& entry : GetTargetServers()) texts.push_back(entry.Text);
    WriteKey(ini, s, "TargetServers", JoinComma(texts));
    texts.clear();
    for (const RedirServerEntry& entry : GetTargetRedirServers()) texts.push_back(entry.Text);
    WriteKey(ini, s, "TargetRedirServers", JoinComma(texts));
    WriteKey(ini, s, "AuthType", std::to_string(GetAuthType()));
    WriteKey(ini, s, "AuthHTMLFormPath", GetAuthHTMLFormPath());
    WriteKey(ini, s, "AuthUserData", GetStoredUserData());
    WriteKey(ini, s, "Bandwidth", std::to_string(GetBandwidthLimit()));
    WriteKey(ini, s, "ULBWLimit", std::to_string(GetULBWLimit()));
    WriteKey(ini, s, "DLBWLimit", std::to_string(GetDLBWLimit()));
    WriteKey(ini, s, "ConnectionsPerIP", std::to_string(GetConnectionsPerIP()));
    WriteKey(ini, s, "PreservePath", BoolText(GetPreservePath()));
    WriteKey(ini, s, "WebProxyThroughURLRuleEnabled", BoolText(GetWebProxyThroughURLRuleEnabled()));
    WriteKey(ini, s, "WebProxyThroughURLRuleHTML",
             JoinComma(platform::ParseCommaText(GetWebProxyThroughURLRuleHTML())));
    WriteKey(ini, s, "IsFilePath", BoolText(GetIsFilePath()));
    WriteKey(ini, s, "PreserveTargetPath", BoolText(GetPreserveTargetPath()));
    WriteKey(ini, s, "PreserveRequestHost", BoolText(GetPreserveRequestHost()));
    WriteKey(ini, s, "ExactMatch", BoolText(GetExactMatch()));
    bool rewriteOn = false, includeDomain = false;
    std::string rewriteRules;
    GetRewriteRules(rewriteOn, rewriteRules, includeDomain);
    WriteKey(ini, s, "Enable URL Rewrite", BoolText(rewriteOn));
    WriteKey(ini, s, "Rewrite Rules", rewriteRules);
    WriteKey(ini, s, "Rewrite Rules Include Domain", BoolText(includeDomain));
    WriteKey(ini, s, "Enable URL Rule Country Restriction",
             BoolText(GetCountryRestrictionEnabled()));
    int32_t mode = 0;
    std::string countries;
    GetCountryRestrictionData(mode, countries);
    WriteKey(ini, s, "URL Rule Country Restriction Mode", std::to_string(mode));
    WriteKey(ini, s, "URL Rule Country Restriction Country List", countries);
    WriteKey(ini, s, "Link Translation", BoolText(GetLinkTranslation()));
    WriteKey(ini, s, "Content Translation", BoolText(GetContentTranslation()));
    // Up to this step the values exist only in the copy held in memory. It comes last so that a
    // failure in any write above leaves the file without a half-written rule.
    UpdateIniFile(ini);
  } catch (const platform::Exception& e) {
    if (logLockHeld) UnlockLog();
    return families::ReportSaveFailure(FProxyName, e);
  }
  return true;
}

// Stores the current settings under another rule's section, while this rule goes on using its own
// name and section.
bool ReverseProxyURLPermissions::SaveSettingsAs(const std::string& ruleName) {
  const std::string section = SectionPrefix + ruleName;
  return WriteSettings(&section);
}

// Closing comes first because CloseLogs records the names of the last used files, and the save
// then stores them. In the opposite order the next load would continue older files.
void ReverseProxyURLPermissions::CloseLogsAndSave() {
  CloseLogs();
  SaveSettings();
}

void ReverseProxyURLPermissions::CloseLogs() {
  LockHold hold(FLogLock);
  FAccessLog->Close();
  FErrorLog->Close();
  // A writer that never opened a file leaves the name it would have continued.
  std::string& oldAccess = FHTTPLogMode == 2 ? FOldLogFileELFF : FOldLogFile;
  std::string& oldError = FHTTPLogMode == 2 ? FOldErrorLogFileELFF : FOldErrorLogFile;
  if (!FAccessLog->currentPath.empty()) oldAccess = FAccessLog->currentPath;
  if (!FErrorLog->currentPath.empty()) oldError = FErrorLog->currentPath;
}

// The counterpart of CloseLogs: the writers are opened with the names it kept and so go on in the
// same files. The lock is held across all steps, and the calls below take it again, so it has to
// allow repeated entry by its own thread.
void ReverseProxyURLPermissions::ReopenLogs() {
  LockHold hold(FLogLock);
  if (FFileLoggingEnabled) OpenAccessLog();
  if (FErrorFileLoggingEnabled) OpenErrorLog();
  StartW3CLogs();
}

// A writer with no waiting lines is skipped, so a regular flush costs an idle rule little more
// than the lock.
void ReverseProxyURLPermissions::FlushLogs() {
  LockLog();
  if (!FAccessLog->pending.empty()) FAccessLog->Flush();
  if (!FErrorLog->pending.empty()) FErrorLog->Flush();
  UnlockLog();
}

void ReverseProxyURLPermissions::FlushSettingsFile() {
  IniHold file(FProxyName);
  if (file.get() == nullptr) return;
  try {
    UpdateIniFile(file.get());
  } catch (const platform::Exception&) {
  }
}

// ---- logging settings ----

int32_t ReverseProxyURLPermissions::GetHTTPLogMode(bool fields[W3CLogFieldCount]) {
  LockHold hold(FLogLock);
  std::copy(FLogFields.begin(), FLogFields.end(), fields);
  return FHTTPLogMode;
}

int32_t ReverseProxyURLPermissions::GetHTTPLogMode() {
  LockHold hold(FLogLock);
  return FHTTPLogMode;
}

bool ReverseProxyURLPermissions::LogsRequests(int32_t& mode) {
  // Asked at the end of every request: the word PublishLogState keeps, read without the lock.
  const int64_t state = FRequestLogState.load(std::memory_order_relaxed);
  // Undoes the packing of PublishLogState. A word of 5 means mode 2 with some log switched on, so
  // the answer is true; 4 is mode 2 with every log off, and 1 is mode 0, and both answer false.
  // The mode is handed out in either case.
  mode = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(state) >> 1));
  return (mode == 1 || mode == 2) && (state & 1) != 0;
}

// Packs the mode and "some log is on" into one word for LogsRequests: mode 1 with a log on gives
// 3. A single word keeps a reader from pairing a new mode with old switches. It must run under the
// log lock after a change to the mode or to any of the four switches, or requests go on using the
// old answer.
void ReverseProxyURLPermissions::PublishLogState() {
  const bool anyLog = FScreenLoggingEnabled || FFileLoggingEnabled || FScreenErrorLoggingEnabled ||
                      FErrorFileLoggingEnabled;
  FRequestLogState.store(
      static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(FHTTPLogMode)) << 1) |
                           (anyLog ? 1U : 0U)),
      std::memory_order_relaxed);
}

void ReverseProxyURLPermissions::SetHTTPLogMode(int32_t mode) {
  LockHold hold(FLogLock);
  FHTTPLogMode = mode;
  PublishLogState();
}

bool ReverseProxyURLPermissions::GetScreenLoggingEnabled() {
  LockHold hold(FLogLock);
  return FScreenLoggingEnabled;
}

// Switching off also discards the lines collected so far, so switching on again starts with an
// empty list.
void ReverseProxyURLPermissions::SetScreenLoggingEnabled(bool on) {
  LockHold hold(FLogLock);
  FScreenLoggingEnabled = on;
  PublishLogState();
  if (!on) FScreenLog.clear();
}

bool ReverseProxyURLPermissions::GetScreenErrorLoggingEnabled() {
  LockHold hold(FLogLock);
  return FScreenErrorLoggingEnabled;
}

void ReverseProxyURLPermissions::SetScreenErrorLoggingEnabled(bool on) {
  LockHold hold(FLogLock);
  FScreenErrorLoggingEnabled = on;
  PublishLogState();
  if (!on) FScreenErrorLog.clear();
}

bool ReverseProxyURLPermissions::GetFileLoggingEnabled() {
  LockHold hold(FLogLock);
  return FFileLoggingEnabled;
}

void ReverseProxyURLPermissions::SetFileLoggingEnabled(bool on) {
  LockHold hold(FLogLock);
  FFileLoggingEnabled = on;
  PublishLogState();
  // Closed in either case: switching on while already on reopens the file with the current mode,
  // path and rotation.
  FAccessLog->Close();
  if (on) OpenAccessLog();
}

bool ReverseProxyURLPermissions::GetErrorFileLoggingEnabled() {
  LockHold hold(FLogLock);
  return FErrorFileLoggingEnabled;
}

void ReverseProxyURLPermissions::SetErrorFileLoggingEnabled(bool on) {
  LockHold hold(FLogLock);
  FErrorFileLoggingEnabled = on;
  PublishLogState();
  FErrorLog->Close();
  if (on) OpenErrorLog();
}

std::string ReverseProxyURLPermissions::GetHTTPLogFile() {
  LockHold hold(FLogLock);
  return FHTTPLogFile;
}

void ReverseProxyURLPermissions::SetHTTPLogFile(const std::string& path) {
  LockHold hold(FLogLock);
  FHTTPLogFile = path;
  // Only the file of the log mode in use, and only while file logging is on: a path alone
  // creates no file.
  if (FFileLoggingEnabled && FHTTPLogMode == 1) FAccessLog->Open(path, FOldLogFile, -1, -1);
}

std::string ReverseProxyURLPermissions::GetHTTPLogFileELFF() {
  LockHold hold(FLogLock);
  return FHTTPLogFileELFF;
}

void ReverseProxyURLPermissions::SetHTTPLogFileELFF(const std::string& path) {
  LockHold hold(FLogLock);
  FHTTPLogFileELFF = path;
  if (FFileLoggingEnabled && FHTTPLogMode == 2) FAccessLog->Open(path, FOldLogFileELFF, -1, -1);
}

std::string ReverseProxyURLPermissions::GetErrorLogFile() {
  LockHold hold(FLogLock);
  return FErrorLogFile;
}

void ReverseProxyURLPermissions::SetErrorLogFile(const std::string& path) {
  LockHold hold(FLogLock);
  FErrorLogFile = path;
  FErrorLog->basePath = path;
}

std::string ReverseProxyURLPermissions::GetErrorLogFileELFF() {
  LockHold hold(FLogLock);
  return FErrorLogFileELFF;
}

void ReverseProxyURLPermissions::SetErrorLogFileELFF(const std::string& path) {
  LockHold hold(FLogLock);
  FErrorLogFileELFF = path;
  FErrorLog->basePath = path;
}

int32_t ReverseProxyURLPermissions::GetLogFileRotationDay() {
  LockHold hold(FLogLock);
  return FLogFileRotationDay;
}

void ReverseProxyURLPermissions::SetLogFileRotationDay(int32_t days) {
  LockHold hold(FLogLock);
  FLogFileRotationDay = days;
  // The writer has its own copy of the rotation period. Updating it here makes a log that is
  // already open follow the new value without being reopened.
  FAccessLog->rotationDays = days;
}

int32_t ReverseProxyURLPermissions::GetLogFileRotationHour() {
  LockHold hold(FLogLock);
  return FLogFileRotationHour;
}

void ReverseProxyURLPermissions::SetLogFileRotationHour(int32_t hours) {
  LockHold hold(FLogLock);
  FLogFileRotationHour = hours;
  FAccessLog->rotationHours = hours;
}

int32_t ReverseProxyURLPermissions::GetErrorLogFileRotationDay() {
  LockHold hold(FLogLock);
  return FErrorLogFileRotationDay;
}

void ReverseProxyURLPermissions::SetErrorLogFileRotationDay(int32_t days) {
  LockHold hold(FLogLock);
  FErrorLogFileRotationDay = days;
  FErrorLog->rotationDays = days;
}

int32_t ReverseProxyURLPermissions::GetErrorLogFileRotationHour() {
  LockHold hold(FLogLock);
  return FErrorLogFileRotationHour;
}

void ReverseProxyURLPermissions::SetErrorLogFileRotationHour(int32_t hours) {
  LockHold hold(FLogLock);
  FErrorLogFileRotationHour = hours;
  FErrorLog->rotationHours = hours;
}

void ReverseProxyURLPermissions::SetLogCounter(const std::string& text) {
  LockHold hold(FLogLock);
  FLogCounter = text;
}

void ReverseProxyURLPermissions::SetErrorLogCounter(const std::string& text) {
  LockHold hold(FLogLock);
  FErrorLogCounter = text;
}

// Opens the file of the mode in use and hands over the last used name, so the writer can continue
// that file. Mode 0 opens nothing even when file logging is on. Callers such as
// SetFileLoggingEnabled already hold the log lock, so taking it here depends on a lock its thread
// can enter again.
void ReverseProxyURLPermissions::OpenAccessLog() {
  LockHold hold(FLogLock);
  if (FHTTPLogMode == 0) return;
  if (FHTTPLogMode == 1) {
    FAccessLog->Open(FHTTPLogFile, FOldLogFile, FLogFileRotationDay, FLogFileRotationHour);
  } else {
    FAccessLog->Open(FHTTPLogFileELFF, FOldLogFileELFF, FLogFileRotationDay, FLogFileRotationHour);
  }
}

void ReverseProxyURLPermissions::OpenErrorLog() {
  LockHold hold(FLogLock);
  if (FHTTPLogMode == 0) return;
  if (FHTTPLogMode == 1) {
    FErrorLog->Open(FErrorLogFile, FOldErrorLogFile, FErrorLogFileRotationDay,
                    FErrorLogFileRotationHour);
  } else {
    FErrorLog->Open(FErrorLogFileELFF, FOldErrorLogFileELFF, FErrorLogFileRotationDay,
                    FErrorLogFileRotationHour);
  }
}

// Does nothing unless mode 2 is in use, so LoadSettings and ReopenLogs can call it without asking
// for the mode.
void ReverseProxyURLPermissions::StartW3CLogs() {
  LockHold hold(FLogLock);
  if (FHTTPLogMode != 2) return;
  WriteW3CAccessLogHeader(true);
  WriteW3CErrorLogHeader(true);
}

void ReverseProxyURLPermissions::ClearScreenLogs() {
  LockHold hold(FLogLock);
  FScreenLog.clear();
  FScreenErrorLog.clear();
}

// ---- translation, path, web proxy, matching switches ----

bool ReverseProxyURLPermissions::GetLinkTranslation() {
  return (FTranslationSwitches.load(std::memory_order_relaxed) & LinkTranslationBit) != 0;
}

void ReverseProxyURLPermissions::SetLinkTranslation(bool on) {
  LockHold hold(FTranslationLock);
  SetTranslationBit(LinkTranslationBit, on);
}

bool ReverseProxyURLPermissions::GetContentTranslation() {
  return (FTranslationSwitches.load(std::memory_order_relaxed) & ContentTranslationBit) != 0;
}

void ReverseProxyURLPermissions::SetContentTranslation(bool on) {
  LockHold hold(FTranslationLock);
  SetTranslationBit(ContentTranslationBit, on);
}

bool ReverseProxyURLPermissions::GetTranslationOptions(const std::string& contentType,
                                                       bool& contentTranslation) {
  return GetTranslationOptionsFor(IsTranslatedContentType(contentType), contentTranslation);
}

// The result is the link switch, which does not depend on the content type; the content switch is
// reported as on only for a translated type. Reading one word gives both switches as of the same
// moment.
bool ReverseProxyURLPermissions::GetTranslationOptionsFor(bool translatedType,
                                                          bool& contentTranslation) {
  // Asked for every answer: both switches in one word, read without the lock.
  const uint8_t switches = FTranslationSwitches.load(std::memory_order_relaxed);
  contentTranslation = translatedType && (switches & ContentTranslationBit) != 0;
  return (switches & LinkTranslationBit) != 0;
}

// Searches inside the header value, so "text/html; charset=utf-8" counts as well. The comparison
// respects case and expects the type in lower case.
bool ReverseProxyURLPermissions::IsTranslatedContentType(std::string_view contentType) {
  return contentType.find("text/html") != std::string_view::npos ||
         contentType.find("text/css") != std::string_view::npos;
}

// Call with the translation lock held. The load and the store are separate steps, so two setters
// running at once could each write back the other's old bit; readers need no lock.
void ReverseProxyURLPermissions::SetTranslationBit(uint8_t bit, bool on) {
  const uint8_t switches = FTranslationSwitches.load(std::memory_order_relaxed);
  FTranslationSwitches.store(static_cast<uint8_t>(on ? switches | bit : switches & ~bit),
                             std::memory_order_relaxed);
}

bool ReverseProxyURLPermissions::GetPreservePath() {
  LockHold hold(FPathLock);
  return FPreservePath;
}

void ReverseProxyURLPermissions::SetPreservePath(bool on) {
  LockHold hold(FPathLock);
  FPreservePath = on;
  RequestSettingsChanged();
}

bool ReverseProxyURLPermissions::GetPreserveTargetPath() {
  LockHold hold(FPathLock);
  return FPreserveTargetPath;
}

void ReverseProxyURLPermissions::SetPreserveTargetPath(bool on) {
  LockHold hold(FPathLock);
  FPreserveTargetPath = on;
  RequestSettingsChanged();
}

bool ReverseProxyURLPermissions::GetPreserveRequestHost() {
  LockHold hold(FPathLock);
  return FPreserveRequestHost;
}

void ReverseProxyURLPermissions::SetPreserveRequestHost(bool on) {
  LockHold hold(FPathLock);
  FPreserveRequestHost = on;
  RequestSettingsChanged();
}

bool ReverseProxyURLPermissions::GetWebProxyThroughURLRuleEnabled() {
  LockHold hold(FWebProxyLock);
  return FWebProxyThroughURLRuleEnabled;
}

void ReverseProxyURLPermissions::SetWebProxyThroughURLRuleEnabled(bool on) {
  LockHold hold(FWebProxyLock);
  FWebProxyThroughURLRuleEnabled = on;
  RequestSettingsChanged();
}

std::string ReverseProxyURLPermissions::GetWebProxyThroughURLRuleHTML() {
  LockHold hold(FWebProxyLock);
  return FWebProxyThroughURLRuleHTML;
}

void ReverseProxyURLPermissions::SetWebProxyThroughURLRuleHTML(const std::string& text) {
  LockHold hold(FWebProxyLock);
  FWebProxyThroughURLRuleHTML = text;
}

bool ReverseProxyURLPermissions::GetIsFilePath() {
  return GetMatchData()->IsFilePath;
}

void ReverseProxyURLPermissions::SetIsFilePath(bool on) {
  ChangeMatchData([on](URLRuleMatchData& data) {
    if (data.IsFilePath == on) return false;
    data.IsFilePath = on;
    return true;
  });
}

bool ReverseProxyURLPermissions::GetExactMatch() {
  return GetMatchData()->ExactMatch;
}

void ReverseProxyURLPermissions::SetExactMatch(bool on) {
  ChangeMatchData([on](URLRuleMatchData& data) {
    // A pattern with wildcards cannot be matched exactly (the first character is not examined).
    if (on && data.Name.size() > 1 && data.Name.find('*', 1) != std::string::npos) return false;
    if (data.ExactMatch == on) return false;
    data.ExactMatch = on;
    return true;
  });
}

// ---- country restriction ----

bool ReverseProxyURLPermissions::GetCountryRestrictionEnabled() {
  return GetMatchData()->CountryRestricted;
}

void ReverseProxyURLPermissions::SetCountryRestrictionEnabled(bool on) {
  // The default rule takes what no other rule matched, so it is stored as unrestricted whatever
  // the caller asks for.
  const bool stored = on && !IsDefaultRuleName(GetRuleName());
  ChangeMatchData([stored](URLRuleMatchData& data) {
    if (data.CountryRestricted == stored) return false;
    data.CountryRestricted = stored;
    return true;
  });
  // The site is told only after the match lock is left.
  if (FOwner != nullptr) FOwner->URLRuleCountryRestrictionChanged(stored);
}

// The text "France,canada,FRANCE" is stored as "canada,France". IsCountryAllowed searches on the
// strength of this order, so the names must not reach the snapshot by a way that skips the
// sorting. The list is built before ChangeMatchData takes the lock, and an unchanged mode and list
// announce nothing.
void ReverseProxyURLPermissions::SetCountryRestrictionData(int32_t mode,
                                                           const std::string& commaText) {
  // Sorted ignoring case, duplicates left out, as the stored list has always been kept.
  platform::TStringList list;
  list.SetSorted(true);
  list.SetCaseSensitive(false);
  list.SetDuplicates(platform::TDuplicates::dupIgnore);
  list.SetCommaText(commaText);
  std::vector<std::string> countries = list.ToVector();
  ChangeMatchData([&](URLRuleMatchData& data) {
    if (data.CountryMode == mode && data.Countries == countries) return false;
    data.CountryMode = mode;
    data.Countries = std::move(countries);
    return true;
  });
}

void ReverseProxyURLPermissions::GetCountryRestrictionData(int32_t& mode, std::string& commaText) {
  const std::shared_ptr<const URLRuleMatchData> data = GetMatchData();
  mode = data->CountryMode;
  commaText = platform::CommaTextOf(data->Countries);
}

bool ReverseProxyURLPermissions::IsCountryAllowed(const std::string& country) {
  return GetMatchData()->IsCountryAllowed(country);
}

// ---- server lists ----

RouteServerEntryList ReverseProxyURLPermissions::GetTargetServers() {
  LockHold hold(FServerListLock);
  return FTargetServers;
}

RedirServerEntryList ReverseProxyURLPermissions::GetTargetRedirServers() {
  LockHold hold(FServerListLock);
  return FTargetRedirServers;
}

void ReverseProxyURLPermissions::SetTargetServers(const std::vector<std::string>& entries) {
  // Bind and swap under the pool lock, so a pool edit sees either the old or the new entries;
  // the swap itself under the server-list lock.
  std::optional<LockHold> poolHold;
  // The pool lock comes before the server-list lock. Taking it inside the block below would
  // reverse the order and could deadlock with a pool edit that replaces this rule's entries.
  if (FOwner != nullptr) poolHold.emplace(FOwner->ServerPoolLock());
  RouteServerEntryList bound;
  bound.reserve(entries.size());
  for (const std::string& text : entries) {
    std::string scheme, host, port, path;
    // The parser hands out five numbers as well; binding needs only scheme, host, port and path.
    // They stay in the entry's text and are not lost.
    int32_t n1 = 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0;
    ParseServerURLEntry(text, scheme, host, port, path, n1, n2, n3, n4, n5);
    const bool tls = platform::SameText(scheme, "ssl");
    // The entry starts unbound and stays so when the rule has no owner. Readers of the list must
    // therefore expect an entry with a text and no server.
    RouteServerEntry entry{text, nullptr};
    if (FOwner != nullptr) entry.Server = FOwner->TargetPoolServer(tls, host, port, path);
    bound.push_back(std::move(entry));
  }
  {
    LockHold hold(FServerListLock);
    // After the swap, bound holds the old entries. They are released after the server-list lock is
    // left, so readers do not wait for that.
    FTargetServers.swap(bound);
  }
}

void ReverseProxyURLPermissions::SetTargetRedirServers(const std::vector<std::string>& entries) {
  std::optional<LockHold> poolHold;
  if (FOwner != nullptr) poolHold.emplace(FOwner->ServerPoolLock());
  RedirServerEntryList bound;
  bound.reserve(entries.size());
  for (const std::string& text : entries) {
    std::string scheme, host, port, path;
    int32_t n1 = 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0;
    ParseServerURLEntry(text, scheme, host, port, path, n1, n2, n3, n4, n5);
    const bool tls = platform::SameText(scheme, "rdssl");
    RedirServerEntry entry{text, nullptr};
    if (FOwner != nullptr) entry.Server = FOwner->RedirPoolServer(tls, host, port, path);
    bound.push_back(std::move(entry));
  }
  {
    LockHold hold(FServerListLock);
    FTargetRedirServers.swap(bound);
  }
}

// For a caller that has already bound the entries: nothing is parsed or looked up here, and the
// pool lock is not taken. The old entries leave with the parameter, after the list lock has been
// released.
void ReverseProxyURLPermissions::ReplaceTargetServers(RouteServerEntryList entries) {
  LockHold hold(FServerListLock);
  FTargetServers.swap(entries);
}

void ReverseProxyURLPermissions::ReplaceTargetRedirServers(RedirServerEntryList entries) {
  LockHold hold(FServerListLock);
  FTargetRedirServers.swap(entries);
}

// ---- URL rewriting ----

void ReverseProxyURLPermissions::SetRewriteRules(bool enabled, const std::string& commaText,
                                                 bool includeDomain) {
  // Compile outside the lock; connections see either the old or the new list, never half.
  std::vector<RewriteLine> lines;
  for (std::string& text : platform::ParseCommaText(commaText)) {
    RewriteLine line;
    std::string pattern, replacement;
    std::vector<std::string> flags;
    if (ParseRewriteRule(text, pattern, replacement, flags)) {
      const bool caseless = std::any_of(flags.begin(), flags.end(), [](const std::string& f) {
        return f == "NC" || f == "nocase";
      });
      line.Rule = std::make_unique<RegExData>();
      line.Rule->Compile(pattern, caseless);
      line.Rule->SetText(replacement);
    }
    // The text is moved only after ParseRewriteRule has read it; moved earlier, it would leave the
    // parser an unspecified string.
    line.Line = std::move(text);
    lines.push_back(std::move(line));
  }
  LockHold hold(FRewriteLock);
  FRewriteEnabled = enabled;
  FRewriteLines.swap(lines);
  FRewriteIncludeDomain = includeDomain;
  RequestSettingsChanged();
}

void ReverseProxyURLPermissions::GetRewriteRules(bool& enabled, std::string& commaText,
                                                 bool& includeDomain) {
  LockHold hold(FRewriteLock);
  enabled = FRewriteEnabled;
  std::vector<std::string> texts;
  texts.reserve(FRewriteLines.size());
  for (const RewriteLine& line : FRewriteLines) texts.push_back(line.Line);
  commaText = JoinComma(texts);
  includeDomain = FRewriteIncludeDomain;
}

// True when rewriting is on and there are lines, including lines that could not be parsed. It says
// that ApplyRewriteRules is worth calling, not that something will match.
bool ReverseProxyURLPermissions::HasRewriteRules() {
  LockHold hold(FRewriteLock);
  return FRewriteEnabled && !FRewriteLines.empty();
}

// Applies the first line that matches and ignores the rest, so the order of the lines matters. The
// lines see the path, or host and path joined when the domain is included, but not the query.
// Without a match the answer is false, outHost is the given host, and query and outPath are
// untouched.
bool ReverseProxyURLPermissions::ApplyRewriteRules(const std::string& host, const std::string& path,
                                                   std::string& query, std::string& outPath,
                                                   std::string& outHost) {
  outHost = host;
  std::string result;
  bool matched = false;
  bool includeDomain = false;
  {
    LockHold hold(FRewriteLock);
    if (!FRewriteEnabled || FRewriteLines.empty()) return false;
    includeDomain = FRewriteIncludeDomain;
    const std::string subject = includeDomain ? JoinURLPath(host, path) : path;
    for (const RewriteLine& line : FRewriteLines) {
      if (!line.Rule) continue;
      if (SubstituteBackReferences(subject, line.Rule->Expression(), line.Rule->Text(), result)) {
        matched = true;
        break;
      }
    }
  }
  if (!matched) return false;
  std::string pathPart = FetchAnsi(result, "?", true);
  // What remains of the result replaces the request's query. A query that the request brought
  // along is gone after a match unless the caller kept it.
  query = result;
  if (includeDomain) outHost = FetchAnsi(pathPart, "/", false);
  outPath = pathPart;
  EnsureLeadingSlash(outPath);
  return true;
}

// Tries the given lines, not those of the rule, so unsaved text can be checked and no lock is
// needed. Lines are counted from 1 and the first match ends the test. A line that cannot be parsed
// ends it too, with its number, whereas ApplyRewriteRules skips such a line.
std::string ReverseProxyURLPermissions::TestRewriteRules(const std::string& commaText,
                                                         const std::string& input) {
  std::string answer;
  try {
    const std::vector<std::string> lines = platform::ParseCommaText(commaText);
    for (size_t n = 1; n <= lines.size(); ++n) {
      std::string pattern, replacement;
      std::vector<std::string> flags;
      if (!ParseRewriteRule(lines[n - 1], pattern, replacement, flags)) {
        answer = "Cannot parse line: " + std::to_string(n);
        break;
      }
      RegExData rule;
      rule.Compile(pattern, true);
      std::string result;
      if (SubstituteBackReferences(input, rule.Expression(), replacement, result)) {
        answer = "Line " + std::to_string(n) + " matched: " + result;
        break;
      }
    }
  } catch (const std::exception&) {
    answer = "Parse error!";
  }
  if (answer.empty()) answer = "No match!";
  return answer;
}

// ---- users and authentication ----

int32_t ReverseProxyURLPermissions::GetAuthType() {
  LockHold hold(FUsersLock);
  return FAuthType;
}

void ReverseProxyURLPermissions::SetAuthType(int32_t type) {
  LockHold hold(FUsersLock);
  FAuthType = type;
  RequestSettingsChanged();
}

std::string ReverseProxyURLPermissions::GetAuthHTMLFormPath() {
  LockHold hold(FUsersLock);
  return FAuthHTMLFormPath;
}

void ReverseProxyURLPermissions::SetAuthHTMLFormPath(const std::string& path) {
  LockHold hold(FUsersLock);
  FAuthHTMLFormPath = path;
}

// The user methods pass straight on to FUsers and do not take FUsersLock, which in this class
// guards the authentication type and the form path.
bool ReverseProxyURLPermissions::HasAuthUser(const std::string& name) { return FUsers.HasUser(name); }

bool ReverseProxyURLPermissions::AddAuthUser(const std::string& name, const std::string& password) {
  return FUsers.AddUser(name, password);
}

bool ReverseProxyURLPermissions::RemoveAuthUser(const std::string& name) {
  return FUsers.RemoveUser(name);
}

bool ReverseProxyURLPermissions::SetAuthUserPassword(const std::string& name,
                                                     const std::string& password) {
  return FUsers.SetUserPassword(name, password);
}

bool ReverseProxyURLPermissions::CheckUserPassword(const std::string& name,
                                                   const std::string& password) {
  return FUsers.CheckUserPassword(name, password);
}

std::string ReverseProxyURLPermissions::GetUserPassword(const std::string& name) {
  return FUsers.GetUserPassword(name);
}

std::string ReverseProxyURLPermissions::GetAuthUserList() { return FUsers.GetUserList(); }

std::string ReverseProxyURLPermissions::ExportUserData() { return FUsers.ExportUserData(); }

bool ReverseProxyURLPermissions::ImportUserData(const std::string& commaText,
                                                std::string& message) {
  return FUsers.ImportUserData(commaText, message);
}

// The form in which ReadSettings and WriteSettings exchange the users with the settings file,
// under the key "AuthUserData".
std::string ReverseProxyURLPermissions::GetStoredUserData() { return FUsers.GetStoredUserData(); }

void ReverseProxyURLPermissions::SetStoredUserData(const std::string& commaText) {
  FUsers.SetStoredUserData(commaText);
}

// ---- limits ----

int64_t ReverseProxyURLPermissions::GetBandwidthLimit() {
  // Asked by every request: one word, read without the lock.
  return FBandwidthLimit.load(std::memory_order_relaxed);
}

void ReverseProxyURLPermissions::SetBandwidthLimit(int64_t kbPerSecond) {
  LockHold hold(FLimitsLock);
  // GetBandwidthLimit reads the value without the lock, but the store still takes it:
  // AddBandwidthUsage reads the limit twice and must find the same value both times.
  FBandwidthLimit = kbPerSecond;
}

int64_t ReverseProxyURLPermissions::GetULBWLimit() {
  LockHold hold(FLimitsLock);
  return FULBWLimit;
}

void ReverseProxyURLPermissions::SetULBWLimit(int64_t kbPerSecond) {
  LockHold hold(FLimitsLock);
  FULBWLimit = kbPerSecond;
  RequestSettingsChanged();
}

int64_t ReverseProxyURLPermissions::GetDLBWLimit() {
  LockHold hold(FLimitsLock);
  return FDLBWLimit;
}

void ReverseProxyURLPermissions::SetDLBWLimit(int64_t kbPerSecond) {
  LockHold hold(FLimitsLock);
  FDLBWLimit = kbPerSecond;
  RequestSettingsChanged();
}

int32_t ReverseProxyURLPermissions::GetConnectionsPerIP() {
  LockHold hold(FLimitsLock);
  return FConnectionsPerIP;
}

void ReverseProxyURLPermissions::SetConnectionsPerIP(int32_t count) {
  LockHold hold(FLimitsLock);
  FConnectionsPerIP = count;
  RequestSettingsChanged();
}

// Collects what a request needs in one call. Each group is copied under its own lock, so values
// from different groups may stem from slightly different moments. The setters of the values
// gathered here call RequestSettingsChanged; a field added here needs the same call in its setter,
// or its change is not announced.
ReverseProxyURLPermissions::RequestSettings ReverseProxyURLPermissions::GetRequestSettings() {
  RequestSettings out;
  {
    LockHold hold(FPathLock);
    out.PreservePath = FPreservePath;
    out.PreserveTargetPath = FPreserveTargetPath;
    out.PreserveRequestHost = FPreserveRequestHost;
  }
  out.IsFilePath = GetMatchData()->IsFilePath;
  out.WebProxyEnabled = GetWebProxyThroughURLRuleEnabled();
  out.HasRewriteRules = HasRewriteRules();
  out.AuthType = GetAuthType();
  {
    LockHold hold(FLimitsLock);
    out.ConnectionsPerIP = FConnectionsPerIP;
    out.ULBWLimit = FULBWLimit;
    out.DLBWLimit = FDLBWLimit;
  }
  return out;
}

// Counts first and then answers whether the second's budget is used up. With a limit of 10 the
// budget is 10240 bytes: at 10000 bytes, adding 500 gives 10500 and the answer is true, though the
// 500 are counted. A limit of 0 means no limit; the bytes are counted all the same.
bool ReverseProxyURLPermissions::AddBandwidthUsage(int64_t bytes) {
  LockHold hold(FLimitsLock);
  FBytesThisSecond += bytes;
  return FBandwidthLimit != 0 && BudgetUsedUp(FBytesThisSecond, FBandwidthLimit);
}

bool ReverseProxyURLPermissions::IsBandwidthLimitReached() {
  LockHold hold(FLimitsLock);
  return FBytesThisSecond != 0 && BudgetUsedUp(FBytesThisSecond, FBandwidthLimit);
}

void ReverseProxyURLPermissions::SetBandwidthUsage(int64_t bytes) {
  LockHold hold(FLimitsLock);
  FBytesThisSecond = bytes;
}

// With a limit of 2, the first two connections of an address get true and the third false. The
// refused one is counted as well, so the count falls back only when RemoveClientIPConnection is
// called for it too. A limit of 0 accepts everything and counts nothing.
bool ReverseProxyURLPermissions::AddClientIPConnection(const std::string& address) {
  LockHold hold(FLimitsLock);
  if (FConnectionsPerIP == 0) return true;
  auto [it, inserted] = FClientIPCounts.try_emplace(address, 0);
  ++it->second;
  return inserted || it->second <= FConnectionsPerIP;
}

void ReverseProxyURLPermissions::RemoveClientIPConnection(const std::string& address) {
  LockHold hold(FLimitsLock);
  if (FConnectionsPerIP == 0 || FClientIPCounts.empty()) return;
  auto it = FClientIPCounts.find(address);
  if (it == FClientIPCounts.end()) return;
  // An address whose last connection ends leaves the table, so it does not grow with every client
  // ever seen, and its next connection counts as new.
  if (--it->second <= 0) FClientIPCounts.erase(it);
}

}  // namespace zv
