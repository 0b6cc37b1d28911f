// Rule log commands: the access and error log settings of one URL rule, its W3C field
// switches, its screen logs, and the site's list of client addresses that are never logged.
// The rule is named in `domainName`.
#include <cstdint>
#include <string>

#include "engine/admin/site_command_fields.h"
#include "engine/core/path_utils.h"
#include "engine/core/time_utils.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/site/reverse_proxy.h"
#include "engine/service/site_command_call.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// These numbers are the rule's log mode and also what `logFormat` carries in GetLogSettings and
// SetLogSettings, so renumbering them would change the meaning of requests and stored settings.
constexpr int32_t kNoLog = 0;
constexpr int32_t kTextLog = 1;
constexpr int32_t kW3CLog = 2;

// Holds the rule's (re-entrant) log lock, so a worker writing a line sees the old or the new
// settings, never a mix.
class LogHold {
 public:
  // The destructor gives the lock back on every way out of the scope, an early return or an
  // exception included.
  explicit LogHold(ReverseProxyURLPermissions& rule) : FRule(rule) { FRule.LockLog(); }
  ~LogHold() { FRule.UnlockLog(); }
  // A copy would unlock a second time for a single LockLog.
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;

 private:
  // Does not keep the rule alive: the commands declare their URLRulePtr before the hold, so the
  // lock is released before the pointer goes.
  ReverseProxyURLPermissions& FRule;
};

// The lock is held from the first value read to the last, so the reply shows one state of the rule
// and not half of a change.
void GetLogSettings(const SiteCall& call) {
  call.NeedSite();
  const URLRulePtr rule = call.NeedRule(qbw::domainName);
  QBData& reply = call.Reply;
  LogHold hold(*rule);
  const int32_t mode = rule->GetHTTPLogMode();
  reply.SetValue(qbw::logFormat, platform::UIntToStr(static_cast<uint32_t>(mode)));
  reply.SetValue(qbw::logRotationDay, platform::IntToStr(rule->GetLogFileRotationDay()));
  reply.SetValue(qbw::logRotationHour, platform::IntToStr(rule->GetLogFileRotationHour()));
  reply.SetValue(qbw::errorLogRotationDay, platform::IntToStr(rule->GetErrorLogFileRotationDay()));
  reply.SetValue(qbw::errorLogRotationHour, platform::IntToStr(rule->GetErrorLogFileRotationHour()));
  // One pair of reply fields serves both formats, and the mode picks the paths: mode 1 answers the
  // plain-text files, mode 2 the ELFF ones. In mode 0 neither path field is set.
  if (mode == kTextLog) {
    reply.SetValue(qbw::logFile, rule->GetHTTPLogFile());
    reply.SetValue(qbw::errorLogFile, rule->GetErrorLogFile());
  } else if (mode == kW3CLog) {
    reply.SetValue(qbw::logFile, rule->GetHTTPLogFileELFF());
    reply.SetValue(qbw::errorLogFile, rule->GetErrorLogFileELFF());
  }
  reply.SetValue(qbw::screenLogsEnabled, BoolWord(rule->GetScreenLoggingEnabled()));
  reply.SetValue(qbw::fileLogsEnabled, BoolWord(rule->GetFileLoggingEnabled()));
  reply.SetValue(qbw::errorScreenLogsEnabled, BoolWord(rule->GetScreenErrorLoggingEnabled()));
  reply.SetValue(qbw::errorFileLogsEnabled, BoolWord(rule->GetErrorFileLoggingEnabled()));
}

// Answers "true" also when the rule does not exist. Relative log paths are taken under the
// program folder.
void SetLogSettings(const SiteCall& call) {
  // The site is needed beside the rule: its listeners decide about the W3C headers, and Save takes
  // it.
  ReverseProxy* site = call.FindSite();
  const URLRulePtr rule = call.FindRule(qbw::domainName);
  if (site == nullptr || !rule) {
    call.Reply.SetValue(qbw::result, qbw::True);
    return;
  }
  const QBData& request = call.Request;
  const std::string logFile = request.GetValue(qbw::logFile);
  const std::string errorLogFile = request.GetValue(qbw::errorLogFile);
  // Checked before anything is kept or changed, because the settings file holds one value per line
  // and a line break would cut the path in two. The check applies in mode 0 too, where the paths
  // are not used.
  if (!platform::TMemIniFile::IsStorableValue(logFile) ||
      !platform::TMemIniFile::IsStorableValue(errorLogFile)) {
    call.Refuse("a log path holds a line break");
    return;
  }
  // Everything is read from the request before the rule is touched, so a reader that throws on bad
  // input leaves the rule as it was.
  const int32_t mode = ReadMode(request, qbw::logFormat, 0, kNoLog, kW3CLog);
  int32_t day = 0, hour = 0, errorDay = 0, errorHour = 0;
  ReadLogRotation(request, qbw::logRotationDay, qbw::logRotationHour, day, hour);
  ReadLogRotation(request, qbw::errorLogRotationDay, qbw::errorLogRotationHour, errorDay,
                  errorHour);
  const bool screen = ReadBool(request, qbw::screenLogsEnabled);
  const bool file = ReadBool(request, qbw::fileLogsEnabled);
  const bool errorScreen = ReadBool(request, qbw::errorScreenLogsEnabled);
  const bool errorFile = ReadBool(request, qbw::errorFileLogsEnabled);
  // Has to come before the setters, as it copies the rule's present settings; it takes the log
  // lock itself for the log part.
  call.KeepRule(rule);
  {
    // The inner scope ends the hold before Save, so threads waiting to log are not held up by this
    // lock during the file write.
    LogHold hold(*rule);
    rule->SetHTTPLogMode(mode);
    rule->SetLogFileRotationDay(day);
    rule->SetLogFileRotationHour(hour);
    rule->SetErrorLogFileRotationDay(errorDay);
    rule->SetErrorLogFileRotationHour(errorHour);
    // Only the pair of the chosen format is written. After a change from mode 1 to mode 2 the
    // plain-text paths are still stored, and a client that reads the settings in mode 1 again sees
    // them.
    if (mode == kTextLog) {
      rule->SetHTTPLogFile(ResolveProgramPath(logFile));
      rule->SetErrorLogFile(ResolveProgramPath(errorLogFile));
    } else if (mode == kW3CLog) {
      rule->SetHTTPLogFileELFF(ResolveProgramPath(logFile));
      rule->SetErrorLogFileELFF(ResolveProgramPath(errorLogFile));
    }
    // The switches follow the mode and the paths, so a file log that is switched on here starts
    // with the new ones.
    rule->SetScreenLoggingEnabled(screen);
    rule->SetFileLoggingEnabled(file);
    rule->SetScreenErrorLoggingEnabled(errorScreen);
    rule->SetErrorFileLoggingEnabled(errorFile);
    // With both listeners stopped no header is written here; one running listener of either kind
    // is enough.
    if (mode == kW3CLog && (site->IsHTTPListenerRunning() || site->IsHTTPSListenerRunning())) {
      rule->WriteW3CAccessLogHeader(true);
      rule->WriteW3CErrorLogHeader(true);
    }
  }
  call.Save(*site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

// "true" (any letter case): the plain-text access log; anything else: the W3C extended one.
void GetLogFileLocation(const SiteCall& call) {
  // A missing rule is no error here: the reply goes out without `logFile`. Note that `logFormat`
  // is read as a true/false word in this command, not as a mode number.
  const URLRulePtr rule = call.FindRule(qbw::domainName);
  if (!rule) return;
  call.Reply.SetValue(qbw::logFile, ReadBool(call.Request, qbw::logFormat)
                                        ? rule->GetHTTPLogFile()
                                        : rule->GetHTTPLogFileELFF());
}

// The screen-log lines newer than the client's stamp, and the stamp to send next time.
void GetLogText(const SiteCall& call) {
  call.NeedSite();
  const URLRulePtr rule = call.NeedRule(qbw::domainName);
  const int64_t since = NeedInt64(call.Request, qbw::lastReadTime);
  // An exact comparison: only "error" in small letters picks the error log; "Error", an empty
  // value or anything else gives the access log.
  call.Reply.SetValue(qbw::logLines, call.Request.GetValue(qbw::screenLogMode) == "error"
                                         ? rule->GetScreenErrorLogLinesSince(since)
                                         : rule->GetScreenLogLinesSince(since));
  call.Reply.SetValue(qbw::lastReadTime, CurrentTimeStamp());
}

// Only the screen lines go and no setting changes, so nothing is kept or saved. ChangesSite lists
// this type as a reader, which lets it run even when the site's settings file did not load.
void ClearScreenLogs(const SiteCall& call) {
  if (const URLRulePtr rule = call.FindRule(qbw::domainName)) rule->ClearScreenLogs();
  call.Reply.SetValue(qbw::result, qbw::True);
}

// A missing site or rule changes nothing and is still answered with "true".
void SetLogFields(const SiteCall& call) {
  ReverseProxy* site = call.FindSite();
  const URLRulePtr rule = call.FindRule(qbw::domainName);
  if (site != nullptr && rule) {
    const std::string fields = ReadFlagList(call.Request, qbw::logFieldsString);
    call.KeepRule(rule);
    {
      LogHold hold(*rule);
      rule->SetLogFields(fields);
      // Written under the same hold as the new fields, since a W3C log names its columns in the
      // header: no line with the new columns can land below the old header.
      rule->WriteW3CAccessLogHeader(true);
      rule->WriteW3CErrorLogHeader(true);
    }
    call.Save(*site);
  }
  call.Reply.SetValue(qbw::result, qbw::True);
}

// Without such a rule the reply carries no `logFieldsString`.
void GetLogFields(const SiteCall& call) {
  if (const URLRulePtr rule = call.FindRule(qbw::domainName)) {
    call.Reply.SetValue(qbw::logFieldsString, rule->GetLogFields());
  }
}

// Every item must be an IPv4 address, or the list stays as it was.
void SetLogExceptions(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  ReverseProxyPermissions& store = site.Permissions();
  // The old list is read here, before the setter below. The undo step ignores the message because
  // the text it passes came from the store itself.
  call.OnSaveFailed([&store, before = store.GetLoggingExcludedIPs()] {
    std::string unused;
    store.SetLoggingExcludedIPs(before, unused);
  });
  std::string message;
  // A refused list returns before Save, so SaveFailed stays false and the undo step above is
  // dropped without running.
  if (!store.SetLoggingExcludedIPs(call.Request.GetValue(qbw::IPList), message)) {
    call.Refuse(message);
    // Refuse is given the reason as well; this field hands the same text to the client.
    call.Reply.SetValue(qbw::errorMessage, message);
    return;
  }
  call.Save(site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

// An unknown site throws in NeedStore, so an answered list belongs to an existing site.
void GetLogExceptions(const SiteCall& call) {
  call.Reply.SetValue(qbw::IPList, call.NeedStore().GetLoggingExcludedIPs());
}

// AddSiteCommands registers each row under its request type. That type also decides the check for
// an unloaded settings file: the three SET_ rows get it, the GET_ rows and
// CLEAR_RPROXY_SCREEN_LOGS do not.
constexpr SiteCommandEntry kCommands[] = {
    {qbw::GET_RPROXY_LOG_SETTINGS, GetLogSettings},
    {qbw::SET_RPROXY_LOG_SETTINGS, SetLogSettings},
    {qbw::GET_RPROXY_LOG_FILE_LOC, GetLogFileLocation},
    {qbw::GET_RPROXY_LOG_TEXT, GetLogText},
    {qbw::CLEAR_RPROXY_SCREEN_LOGS, ClearScreenLogs},
    {qbw::SET_RPROXY_LOG_FIELDS, SetLogFields},
    {qbw::GET_RPROXY_LOG_FIELDS, GetLogFields},
    {qbw::SET_RPROXY_LOG_EXCEPTIONS, SetLogExceptions},
    {qbw::GET_RPROXY_LOG_EXCEPTIONS, GetLogExceptions},
};

}  // namespace

// The span points into a table with static storage, so it stays valid after the return.
std::span<const SiteCommandEntry> URLRuleLogCommands() { return kCommands; }

}  // namespace zv
