// One URL rule of a reverse-proxy site: the pattern that selects the requests it governs and
// every setting that can differ from one part of a published site to another (logging, server
// lists, users and authentication, limits, path handling, URL rewriting, country restriction,
// link and content translation), with its stored form in the site's settings file.
//
// Threads: connections (worker and listener threads) read settings, count bytes and
// connections and write logs; the service thread loads, saves and changes settings.
// Locks: one critical section per family of fields (listed at the fields). An accessor holds
// one of them at a time, only for the copy. Order: the settings-file lock, then the site's
// rule-list lock, then the site's pool lock, then one lock of the rule; no operation of the rule
// takes a site lock while holding one of its own locks. The matcher reads none of them: it reads
// the match data the site's table published. What every request asks (whether it is logged, the
// bandwidth limit, the translation switches) is also kept in atomic words that the setters write
// under their lock and the request's getters read without it.
//
// The rule access and error logs (writing lines, W3C headers, screen logs, field switches) are
// built in url_rule_log_writers.cpp on the log fields declared here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/settings/auth_user_list.h"
#include "engine/reverse_proxy/rules/server_records.h"
#include "engine/reverse_proxy/rules/url_rule_site.h"
#include "engine/proxy/settings/site_identity.h"
#include "engine/proxy/settings/proxy_logs.h"
#include "platform/vcl/critical_section.h"
#include "platform/vcl/mask.h"
#include "platform/vcl/string_list.h"

namespace zv::platform {
class TMemIniFile;
}

namespace zv {

class CompiledRegEx;
class LogFileWrapper;
class RegExData;

// Authentication types of a rule ("AuthType").
enum RuleAuthType : int32_t {
  AuthNone = 0,
  AuthBasic = 1,
  AuthDigest = 2,
  AuthDigestAndBasic = 3,
  AuthNTLM = 4,
  AuthHTMLForm = 5,
  AuthHTMLFormVariant = 6,
};

// True for "*://*" and the older names "Default" and "*://Default" (ignoring case).
bool IsDefaultRuleName(const std::string& name);

// True when the name can be stored as a rule name (in "Domain" keys and as part of a section
// name): not empty and free of control characters.
bool IsStorableRuleName(const std::string& name);

// What the matcher needs of a rule: its pattern, prepared once per name so that matching a
// request does no parsing and builds no mask, and the switches and country restriction that
// decide a match. Immutable: a change builds a new one, which the site's table publishes.
struct URLRuleMatchData {
  std::string Name;                             // the full rule name
  bool IsExpression = false;                    // the pattern begins with "/"
  bool IsDefaultPattern = false;                // the pattern is "*://*" (the fallback, skipped)
  std::shared_ptr<const RegExData> Expression;  // none when absent or not compiled
  std::string ExactText;                        // host and path of the pattern, for "ExactMatch"
  std::string Host;                             // host pattern
  bool HasPath = false;
  // The path as a mask prefix: with a trailing "/" (the usual form) and as written (for
  // "IsFilePath"); none when the path is not a valid mask.
  std::optional<platform::TMask> PathMask;
  std::optional<platform::TMask> FilePathMask;
  bool ExactMatch = false;  // "ExactMatch"
  bool IsFilePath = false;  // "IsFilePath"
  // The country restriction: off, or the listed countries (sorted, compared ignoring case)
  // with mode 0 (only these) or another mode (all but these).
  bool CountryRestricted = false;
  int32_t CountryMode = 0;
  std::vector<std::string> Countries;

  // Whether a client of this country may use the rule ("LAN" is listed as "LAN Subnet").
  bool IsCountryAllowed(const std::string& country) const;
};

class ReverseProxyURLPermissions {
 public:
  ReverseProxyURLPermissions(const std::string& proxyName, const std::string& ruleName);
  ~ReverseProxyURLPermissions();
  ReverseProxyURLPermissions(const ReverseProxyURLPermissions&) = delete;
  ReverseProxyURLPermissions& operator=(const ReverseProxyURLPermissions&) = delete;

  // ---- identity ----
  const std::string& GetProxyName() const { return FProxyName; }
  // The rule's pattern (match lock).
  std::string GetRuleName();
  // Renames the rule in place: new name, new expression (for a name starting with "/"), and the
  // section that belongs to the new name. The site holds the rule-list lock.
  void SetRuleName(const std::string& name);
  // The compiled expression of a "/" rule, or none (match lock for the copy).
  std::shared_ptr<const RegExData> GetRuleExpression();
  // The prepared pattern with the switches that decide a match (match lock for the copy).
  std::shared_ptr<const URLRuleMatchData> GetMatchData();
  // The site that holds the rule, or none (a rule not in a table).
  URLRuleSite* GetOwner() const { return FOwner; }
  void SetOwner(URLRuleSite* owner) { FOwner = owner; }
  // The section that holds the rule's settings (settings-file lock).
  std::string GetSectionName();

  // ---- storage (each opens the site's settings file itself) ----
  void LoadSettings();  // ReadSettings, then StartW3CLogs
  void ReadSettings();
  // The saves answer false when the settings file could not be read or written (logged).
  bool SaveSettings();  // WriteSettings into the rule's own section
  bool SaveSettingsAs(const std::string& ruleName);
  void CloseLogsAndSave();
  // Closes the access and error log files (the files written last are continued when they
  // open again); ReopenLogs opens those that are on, as the rule's load does.
  void CloseLogs();
  void ReopenLogs();
  // Writes the access and error lines still waiting in memory (the listeners call it once a
  // second, so a quiet site's log is current and a crash loses at most a second). Takes the
  // log lock.
  void FlushLogs();
  void FlushSettingsFile();

  // ---- logging settings (lines, headers and screen logs: url_rule_log_writers.cpp) ----
  // Copies the 22 field switches (log lock) and returns the log mode (0 none, 1 text, 2 W3C).
  int32_t GetHTTPLogMode(bool fields[W3CLogFieldCount]);
  int32_t GetHTTPLogMode();
  void SetHTTPLogMode(int32_t mode);
  // Whether a request's line goes anywhere: a text or W3C mode (returned in `mode`) and at least
  // one of the screen, file, screen error and error file logs on (log lock).
  bool LogsRequests(int32_t& mode);
  bool GetScreenLoggingEnabled();
  void SetScreenLoggingEnabled(bool on);  // off empties the in-memory access log
  bool GetScreenErrorLoggingEnabled();
  void SetScreenErrorLoggingEnabled(bool on);
  bool GetFileLoggingEnabled();
  void SetFileLoggingEnabled(bool on);  // closes the access writer, reopens it when on
  bool GetErrorFileLoggingEnabled();
  void SetErrorFileLoggingEnabled(bool on);
  std::string GetHTTPLogFile();
  // Opens the access writer on the path when file logging is on in text mode (1).
  void SetHTTPLogFile(const std::string& path);
  std::string GetHTTPLogFileELFF();
  // Opens the access writer on the path when file logging is on in W3C mode (2).
  void SetHTTPLogFileELFF(const std::string& path);
  std::string GetErrorLogFile();
  void SetErrorLogFile(const std::string& path);  // base path of the error writer; opens nothing
  std::string GetErrorLogFileELFF();
  void SetErrorLogFileELFF(const std::string& path);
  int32_t GetLogFileRotationDay();
  void SetLogFileRotationDay(int32_t days);
  int32_t GetLogFileRotationHour();
  void SetLogFileRotationHour(int32_t hours);
  int32_t GetErrorLogFileRotationDay();
  void SetErrorLogFileRotationDay(int32_t days);
  int32_t GetErrorLogFileRotationHour();
  void SetErrorLogFileRotationHour(int32_t hours);
  void SetLogCounter(const std::string& text);
  void SetErrorLogCounter(const std::string& text);
  void OpenAccessLog();
  void OpenErrorLog();
  void StartW3CLogs();
  void ClearScreenLogs();

  // ---- rule access and error logs (url_rule_log_writers.cpp) ----
  void LockLog() { FLogLock.Enter(); }
  void UnlockLog() { FLogLock.Leave(); }
  void WriteTextLogLine(const std::string& line);
  void WriteW3CLogLine(const std::string& line, int32_t kind, bool lockHeld);
  std::string WriteW3CAccessLogHeader(bool write);
  std::string WriteW3CErrorLogHeader(bool write);
  // A notice of the site itself (a listener that stopped) for the in-memory access log, kept
  // only while the rule logs in the text form; takes the log lock, as every writer does.
  void WriteScreenNotice(const std::string& line);
  std::string GetScreenLogLinesSince(int64_t stamp);
  std::string GetScreenErrorLogLinesSince(int64_t stamp);
  void SetLogFields(const std::string& commaText);
  std::string GetLogFields();

  // ---- translation, path, web proxy, matching switches ----
  bool GetLinkTranslation();
  void SetLinkTranslation(bool on);
  bool GetContentTranslation();
  void SetContentTranslation(bool on);
  // The link-translation switch; `contentTranslation` is the content switch for a content type
  // holding "text/html" or "text/css", else false.
  bool GetTranslationOptions(const std::string& contentType, bool& contentTranslation);
  // The same for a content type already looked at (`translatedType`: IsTranslatedContentType).
  bool GetTranslationOptionsFor(bool translatedType, bool& contentTranslation);
  // Whether a content type holds "text/html" or "text/css" (as written).
  static bool IsTranslatedContentType(std::string_view contentType);
  bool GetPreservePath();
  void SetPreservePath(bool on);
  bool GetPreserveTargetPath();
  void SetPreserveTargetPath(bool on);
  bool GetPreserveRequestHost();
  void SetPreserveRequestHost(bool on);
  bool GetWebProxyThroughURLRuleEnabled();
  void SetWebProxyThroughURLRuleEnabled(bool on);
  std::string GetWebProxyThroughURLRuleHTML();
  void SetWebProxyThroughURLRuleHTML(const std::string& text);
  bool GetIsFilePath();
  void SetIsFilePath(bool on);
  bool GetExactMatch();
  // Switching on is ignored when the name holds "*" after its first character.
  void SetExactMatch(bool on);

  // ---- country restriction ----
  bool GetCountryRestrictionEnabled();
  // Always off for a default rule; tells the owning site afterwards.
  void SetCountryRestrictionEnabled(bool on);
  void SetCountryRestrictionData(int32_t mode, const std::string& commaText);
  void GetCountryRestrictionData(int32_t& mode, std::string& commaText);
  bool IsCountryAllowed(const std::string& country);

  // ---- server lists ----
  // Copies of the entries with their bound records.
  RouteServerEntryList GetTargetServers();
  RedirServerEntryList GetTargetRedirServers();
  // Calls visit(targets, redirections) with the entries themselves under the server-list lock
  // (no copy): the back-end choice, which holds the pool lock around it.
  template <class Visit>
  void VisitServerLists(Visit&& visit) {
    FServerListLock.Enter();
    try {
      visit(static_cast<const RouteServerEntryList&>(FTargetServers),
            static_cast<const RedirServerEntryList&>(FTargetRedirServers));
    } catch (...) {
      FServerListLock.Leave();
      throw;
    }
    FServerListLock.Leave();
  }
  // Replace the entries and bind each to the site's pool record it names (pool lock, then
  // server-list lock).
  void SetTargetServers(const std::vector<std::string>& entries);
  void SetTargetRedirServers(const std::vector<std::string>& entries);
  // Direct replacement with already bound entries (pool edits of the site).
  void ReplaceTargetServers(RouteServerEntryList entries);
  void ReplaceTargetRedirServers(RedirServerEntryList entries);

  // ---- URL rewriting ----
  void SetRewriteRules(bool enabled, const std::string& commaText, bool includeDomain);
  void GetRewriteRules(bool& enabled, std::string& commaText, bool& includeDomain);
  bool HasRewriteRules();
  // Rewrites host and path ("?" and query appended when present) with the first matching line.
  bool ApplyRewriteRules(const std::string& host, const std::string& path, std::string& query,
                         std::string& outPath, std::string& outHost);
  // The administration tester: the answer for the lines against the input.
  static std::string TestRewriteRules(const std::string& commaText, const std::string& input);

  // ---- users and authentication ----
  int32_t GetAuthType();
  void SetAuthType(int32_t type);
  std::string GetAuthHTMLFormPath();
  void SetAuthHTMLFormPath(const std::string& path);
  bool HasAuthUser(const std::string& name);
  // False for an existing name, and for a name or password the stored form cannot hold.
  bool AddAuthUser(const std::string& name, const std::string& password);
  bool RemoveAuthUser(const std::string& name);
  bool SetAuthUserPassword(const std::string& name, const std::string& password);
  bool CheckUserPassword(const std::string& name, const std::string& password);
  std::string GetUserPassword(const std::string& name);
  std::string GetAuthUserList();
  std::string ExportUserData();
  bool ImportUserData(const std::string& commaText, std::string& message);
  std::string GetStoredUserData();
  void SetStoredUserData(const std::string& commaText);

  // ---- limits ----
  int64_t GetBandwidthLimit();
  void SetBandwidthLimit(int64_t kbPerSecond);
  int64_t GetULBWLimit();
  void SetULBWLimit(int64_t kbPerSecond);
  int64_t GetDLBWLimit();
  void SetDLBWLimit(int64_t kbPerSecond);
  int32_t GetConnectionsPerIP();
  void SetConnectionsPerIP(int32_t count);
  bool AddBandwidthUsage(int64_t bytes);
  bool IsBandwidthLimitReached();
  void SetBandwidthUsage(int64_t bytes);
  bool AddClientIPConnection(const std::string& address);
  void RemoveClientIPConnection(const std::string& address);

  // ---- what a connection takes of the rule for its requests ----
  // The values of the getters named beside each field, read with each family's lock taken
  // once (one read of five families instead of ten getters).
  struct RequestSettings {
    bool PreservePath = false;         // GetPreservePath
    bool PreserveTargetPath = false;   // GetPreserveTargetPath
    bool PreserveRequestHost = false;  // GetPreserveRequestHost
    bool IsFilePath = false;           // GetIsFilePath
    bool WebProxyEnabled = false;      // GetWebProxyThroughURLRuleEnabled
    bool HasRewriteRules = false;      // HasRewriteRules
    int32_t AuthType = 0;              // GetAuthType
    int32_t ConnectionsPerIP = 0;      // GetConnectionsPerIP
    int64_t ULBWLimit = 0;             // GetULBWLimit
    int64_t DLBWLimit = 0;             // GetDLBWLimit
  };
  RequestSettings GetRequestSettings();
  // The stamp of what GetRequestSettings reads (NextSettingsStamp): taken anew, under the
  // setter's lock and after the change, by every setter of those values and every change of the
  // match data. Read before GetRequestSettings, it lets a connection keep the settings it read
  // for as long as the stamp stays the same (also from one client to the next).
  uint64_t RequestSettingsStamp() const {
    return FRequestSettingsStamp.load(std::memory_order_acquire);
  }

 private:
  struct RewriteLine {
    std::string Line;
    std::unique_ptr<RegExData> Rule;  // none when the line does not parse
  };

  // Prepares the matcher's view of a name (no lock; the caller publishes it).
  static std::shared_ptr<URLRuleMatchData> PrepareMatchData(
      const std::string& name, std::shared_ptr<const RegExData> expression);
  // Replaces the match data by a changed copy when `change` changes it (match lock), then lets
  // the site publish the new data. Returns whether anything changed.
  template <typename Change>
  bool ChangeMatchData(Change change);
  // A setter of a value GetRequestSettings reads takes a new stamp (under its lock).
  void RequestSettingsChanged() {
    FRequestSettingsStamp.store(NextSettingsStamp(), std::memory_order_release);
  }
  // Tells the owning site's table that this rule's match data changed.
  void PublishMatchData();
  // Writes every setting into the rule's section, or into `sectionOverride` when given.
  bool WriteSettings(const std::string* sectionOverride);
  std::string DefaultLogPath(const std::string& prefix, const std::string& ending) const;
  void PublishLogState();  // caller holds the log lock
  // The in-memory access and error logs; the caller holds the log lock.
  void AddScreenLogLine(const std::string& line);
  void AddScreenErrorLogLine(const std::string& line);

  // Identity. FRuleName, FRuleExpression, FMatchData and FSectionName are guarded by
  // FMatchLock; so are the matching switches and the country restriction held in FMatchData.
  const std::string FProxyName;
  std::string FRuleName;
  std::shared_ptr<const RegExData> FRuleExpression;
  std::shared_ptr<const URLRuleMatchData> FMatchData;
  URLRuleSite* FOwner = nullptr;
  std::atomic<uint64_t> FRequestSettingsStamp{NextSettingsStamp()};
  std::string FSectionName = "HTTPServerData";

 public:
  // ---- log fields (FLogLock; also taken through LockLog) ----
  // Public for the log writers of url_rule_log_writers.cpp; nothing else touches them directly.
  platform::TCriticalSection FLogLock;
  int32_t FHTTPLogMode = 1;
  std::array<bool, W3CLogFieldCount> FLogFields{};
  std::deque<std::string> FScreenLog;  // "stamp*line", oldest first
  std::deque<std::string> FScreenErrorLog;
  bool FScreenLoggingEnabled = true;
  bool FScreenErrorLoggingEnabled = true;
  bool FFileLoggingEnabled = false;
  bool FErrorFileLoggingEnabled = false;
  // The mode (shifted left by one) and whether any of the four logs is on (bit 0), as
  // LogsRequests reads them without the lock; kept by PublishLogState.
  std::atomic<int64_t> FRequestLogState{(int64_t{1} << 1) | 1};
  std::string FHTTPLogFile;
  std::string FHTTPLogFileELFF;
  std::string FErrorLogFile;
  std::string FErrorLogFileELFF;
  std::string FOldLogFile;
  std::string FOldLogFileELFF;
  std::string FOldErrorLogFile;
  std::string FOldErrorLogFileELFF;
  int32_t FLogFileRotationDay = 0;
  int32_t FLogFileRotationHour = 0;
  int32_t FErrorLogFileRotationDay = 0;
  int32_t FErrorLogFileRotationHour = 0;
  std::string FLogCounter;
  std::string FErrorLogCounter;
  std::unique_ptr<LogFileWrapper> FAccessLog;
  std::unique_ptr<LogFileWrapper> FErrorLog;

 private:
  // FTranslationLock (taken by the setters; the getters read the word without it)
  static constexpr uint8_t LinkTranslationBit = 1, ContentTranslationBit = 2;
  platform::TCriticalSection FTranslationLock;
  std::atomic<uint8_t> FTranslationSwitches{0};
  void SetTranslationBit(uint8_t bit, bool on);  // caller holds FTranslationLock

  // FLimitsLock
  platform::TCriticalSection FLimitsLock;
  std::atomic<int64_t> FBandwidthLimit{0};  // written under FLimitsLock, read also without it
  int64_t FBytesThisSecond = 0;
  int64_t FULBWLimit = 0;
  int64_t FDLBWLimit = 0;
  int32_t FConnectionsPerIP = 0;
  std::map<std::string, int32_t> FClientIPCounts;  // ordinal order, as the sorted list kept it

  // FUsersLock
  platform::TCriticalSection FUsersLock;
  int32_t FAuthType = AuthNone;
  std::string FAuthHTMLFormPath;
  AuthUserList FUsers;  // its own lock

  // FPathLock
  platform::TCriticalSection FPathLock;
  bool FPreservePath = false;
  bool FPreserveTargetPath = false;
  bool FPreserveRequestHost = true;

  // FWebProxyLock
  platform::TCriticalSection FWebProxyLock;
  bool FWebProxyThroughURLRuleEnabled = false;
  std::string FWebProxyThroughURLRuleHTML;

  // FMatchLock: the rule name, expression, match data (with "ExactMatch", "IsFilePath" and the
  // country restriction) and section name.
  platform::TCriticalSection FMatchLock;

  // FRewriteLock
  platform::TCriticalSection FRewriteLock;
  bool FRewriteEnabled = false;
  bool FRewriteIncludeDomain = false;
  std::vector<RewriteLine> FRewriteLines;


  // FServerListLock
  platform::TCriticalSection FServerListLock;
  RouteServerEntryList FTargetServers;
  RedirServerEntryList FTargetRedirServers;
};

}  // namespace zv
