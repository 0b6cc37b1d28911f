// The administration commands of a content proxy's log: its settings (mode, path, switches,
// rotation), the W3C field switches, the log file's path, and the screen log by stamp.
//
// SET_CPROXY_LOG_SETTINGS and SET_CPROXY_LOG_FIELDS save the proxy's file at once; a path a
// settings line cannot hold is refused whole (`result` "false", nothing stored, the reason
// logged); a failed save puts the old settings back and answers "false". A path is the
// administrator's choice: stored as given, a relative one used under the program folder.
//
// Threads: the service thread.
#include "engine/admin/site_command_fields.h"
#include "engine/content_proxy/content_proxy.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/core/time_utils.h"
#include "engine/service/content_proxy_commands.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

ContentProxyLogs& LogsOf(ContentProxy& proxy) { return proxy.Permissions().GetLogs(); }

void GetLogText(const ContentProxyCall& call) {
  ContentProxyLogs& logs = LogsOf(call.NeedProxy());
  const int64_t since = NeedInt64(call.Request, qbw::lastReadTime);
  call.Reply.SetValue(qbw::logLines, logs.GetScreenLogLinesSince(since));
  call.Reply.SetValue(qbw::lastReadTime, CurrentTimeStamp());
}

void SetLogSettings(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  ContentProxyLogs& logs = LogsOf(proxy);
  const ContentProxyLogSettings before = logs.GetSettings();
  ContentProxyLogSettings v = before;
  v.Mode = ReadMode(call.Request, qbw::logFormat, 0, 0, 2);  // none, plain text, W3C extended
  ReadLogRotation(call.Request, qbw::logRotationDay, qbw::logRotationHour, v.RotationDay,
                  v.RotationHour);
  const std::string path = call.Request.GetValue(qbw::logFile);
  if (v.Mode == 1 || v.Mode == 2) {
    if (!platform::TMemIniFile::IsStorableValue(path)) {
      call.Refuse("the log path holds a line break or control character");
      return;
    }
    (v.Mode == 1 ? v.PlainFile : v.ExtendedFile) = path;
    v.ScreenLogging = ReadBool(call.Request, qbw::screenLogsEnabled);
    v.FileLogging = ReadBool(call.Request, qbw::fileLogsEnabled);
  }
  logs.SetSettings(v);
  if (!call.Save(proxy)) {
    logs.SetSettings(before);
    call.Refuse(NotSavedReason(call.Request));
    return;
  }
  // The new W3C log starts with its header while the proxy runs.
  if (v.Mode == 2 && proxy.IsListenerRunning()) logs.WriteW3CAccessLogHeader(true);
  call.Reply.SetValue(qbw::result, qbw::True);
}

void GetLogSettings(const ContentProxyCall& call) {
  const ContentProxyLogSettings v = LogsOf(call.NeedProxy()).GetSettings();
  QBData& reply = call.Reply;
  reply.SetValue(qbw::logRotationHour, platform::IntToStr(v.RotationHour));
  reply.SetValue(qbw::logRotationDay, platform::IntToStr(v.RotationDay));
  reply.SetValue(qbw::logFormat, platform::UIntToStr(static_cast<uint32_t>(v.Mode)));
  reply.SetValue(qbw::logFile, v.Mode == 1   ? v.PlainFile
                               : v.Mode == 2 ? v.ExtendedFile
                                             : std::string());
  reply.SetValue(qbw::screenLogsEnabled, BoolWord(v.ScreenLogging));
  reply.SetValue(qbw::fileLogsEnabled, BoolWord(v.FileLogging));
}

void GetLogFileLocation(const ContentProxyCall& call) {
  const ContentProxyLogSettings v = LogsOf(call.NeedProxy()).GetSettings();
  call.Reply.SetValue(qbw::logFile,
                      ReadBool(call.Request, qbw::logFormat) ? v.PlainFile : v.ExtendedFile);
}

void ClearScreenLogs(const ContentProxyCall& call) {
  LogsOf(call.NeedProxy()).ClearScreenLogs();
  call.Reply.SetValue(qbw::result, qbw::True);
}

void SetLogFields(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  ContentProxyLogs& logs = LogsOf(proxy);
  const std::string fields = ReadFlagList(call.Request, qbw::logFieldsString);
  const std::string before = logs.GetLogFields();
  logs.SetLogFields(fields);
  if (!call.Save(proxy)) {
    logs.SetLogFields(before);
    call.Refuse(NotSavedReason(call.Request));
    return;
  }
  logs.WriteW3CAccessLogHeader(true);
  call.Reply.SetValue(qbw::result, qbw::True);
}

void GetLogFields(const ContentProxyCall& call) {
  call.Reply.SetValue(qbw::logFieldsString, LogsOf(call.NeedProxy()).GetLogFields());
}

}  // namespace

const std::vector<ContentProxyCommandEntry>& ContentProxyLogCommands() {
  static const std::vector<ContentProxyCommandEntry> commands = {
      {qbw::GET_CPROXY_LOG_TEXT, GetLogText},
      {qbw::SET_CPROXY_LOG_SETTINGS, SetLogSettings},
      {qbw::GET_CPROXY_LOG_SETTINGS, GetLogSettings},
      {qbw::GET_CPROXY_LOG_FILE_LOC, GetLogFileLocation},
      {qbw::CLEAR_CPROXY_SCREEN_LOGS, ClearScreenLogs},
      {qbw::SET_CPROXY_LOG_FIELDS, SetLogFields},
      {qbw::GET_CPROXY_LOG_FIELDS, GetLogFields},
  };
  return commands;
}

}  // namespace zv
