// The access and error logs of one URL rule: in-memory lists for the administration program's
// live view (at most 401 lines each) and rotating log files, in the text or the W3C extended form.
// Every writer works under the rule's log lock (FLogLock).
#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"

#include "engine/core/log_file.h"
#include "engine/core/settings_file.h"
#include "engine/proxy/settings/proxy_logs.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// The header writer of a W3C log (access or error), or none for the text format.
using W3CHeaderOf = std::string (ReverseProxyURLPermissions::*)(bool write);

// Writes one line to a rule's log writer, rotating first; a line that opens a new W3C file gets
// the header in front of it. The header is built only then, not for every line.
void WriteToFile(LogFileWrapper* writer, const std::string& line, ReverseProxyURLPermissions* rule,
                 W3CHeaderOf w3cHeader) {
  if (writer == nullptr) return;
  const bool rotated = writer->RotateIfDue(false);
  if (rotated && w3cHeader != nullptr) {
    BufferLogLine(writer->handle, (rule->*w3cHeader)(false) + "\r\n" + line, writer->pending);
  } else {
    BufferLogLine(writer->handle, line, writer->pending);
  }
}

bool IsErrorLine(const std::string& line) {
  return (line.size() >= 3 && (line[2] == '4' || line[2] == '5')) || line[0] == '!';
}

}  // namespace

void ReverseProxyURLPermissions::AddScreenLogLine(const std::string& line) {
  if (FScreenLoggingEnabled) AddStampedLine(FScreenLog, line);
}

void ReverseProxyURLPermissions::AddScreenErrorLogLine(const std::string& line) {
  if (FScreenErrorLoggingEnabled) AddStampedLine(FScreenErrorLog, line);
}

void ReverseProxyURLPermissions::WriteScreenNotice(const std::string& line) {
  LockHold hold(FLogLock);
  if (FHTTPLogMode == 1) AddScreenLogLine(line);
}

void ReverseProxyURLPermissions::WriteTextLogLine(const std::string& rawLine) {
  if (rawLine.size() < 2) return;
  const std::string line = LoggableLine(rawLine);
  LockLog();
  if (FHTTPLogMode == 1) {
    AddScreenLogLine(line);
    if (FFileLoggingEnabled) WriteToFile(FAccessLog.get(), line, this, nullptr);
    if (IsErrorLine(line)) {
      AddScreenErrorLogLine(line);
      if (FErrorFileLoggingEnabled) WriteToFile(FErrorLog.get(), line, this, nullptr);
    }
  }
  UnlockLog();
}

void ReverseProxyURLPermissions::WriteW3CLogLine(const std::string& rawLine, int32_t kind,
                                                 bool lockHeld) {
  if (rawLine.size() < 2) return;
  const std::string line = LoggableLine(rawLine);
  if (!lockHeld) LockLog();
  if (FHTTPLogMode == 2) {
    if (kind == 0 || kind == 2) {
      AddScreenLogLine(line);
      if (FFileLoggingEnabled) {
        WriteToFile(FAccessLog.get(), line, this,
                    &ReverseProxyURLPermissions::WriteW3CAccessLogHeader);
      }
    }
    if (kind == 1 || kind == 2) {
      AddScreenErrorLogLine(line);
      if (FErrorFileLoggingEnabled) {
        WriteToFile(FErrorLog.get(), line, this,
                    &ReverseProxyURLPermissions::WriteW3CErrorLogHeader);
      }
    }
  }
  if (!lockHeld) UnlockLog();
}

std::string ReverseProxyURLPermissions::WriteW3CAccessLogHeader(bool write) {
  const std::vector<std::string> lines =
      W3CHeaderLines(FLogFields.data(), "Morvane Zv Reverse Proxy");
  if (!write) return JoinLogHeader(lines);
  for (const std::string& line : lines) WriteW3CLogLine(line, 0, true);
  return std::string();
}

std::string ReverseProxyURLPermissions::WriteW3CErrorLogHeader(bool write) {
  const std::vector<std::string> lines =
      W3CHeaderLines(FLogFields.data(), "Morvane Zv Reverse Proxy");
  if (!write) return JoinLogHeader(lines);
  for (const std::string& line : lines) WriteW3CLogLine(line, 1, true);
  return std::string();
}

std::string ReverseProxyURLPermissions::GetScreenLogLinesSince(int64_t stamp) {
  LockLog();
  const std::string text = FScreenLoggingEnabled ? StampedLinesSince(FScreenLog, stamp) : std::string();
  UnlockLog();
  return text;
}

std::string ReverseProxyURLPermissions::GetScreenErrorLogLinesSince(int64_t stamp) {
  LockLog();
  const std::string text =
      FScreenErrorLoggingEnabled ? StampedLinesSince(FScreenErrorLog, stamp) : std::string();
  UnlockLog();
  return text;
}

void ReverseProxyURLPermissions::SetLogFields(const std::string& commaText) {
  const std::vector<std::string> items = platform::ParseCommaText(commaText);
  for (size_t i = 0; i < items.size() && i < FLogFields.size(); ++i) {
    FLogFields[i] = platform::SameText(items[i], "true");
  }
}

std::string ReverseProxyURLPermissions::GetLogFields() {
  LockLog();
  std::vector<std::string> words;
  for (bool on : FLogFields) words.push_back(on ? "true" : "false");
  UnlockLog();
  return platform::CommaTextOf(words);
}

}  // namespace zv
