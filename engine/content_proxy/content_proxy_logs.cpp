/*
 * Keeps a proxy's access log settings and writes its lines to a plain log (mode 1) or a W3C
 * extended log (mode 2), to a file, an in-memory screen log or both. LoadLogSettings reads the
 * settings from the ini file and passes them to SetSettings, which fills in empty paths and
 * reopens the file. Written lines are made loggable, then stamped into the screen log or queued
 * through QueueLocked, which rotates the file when due. FLogLock guards the settings, the file
 * wrapper and the screen log, and methods ending in Locked expect the caller to hold it.
 */
#include "engine/content_proxy/content_proxy_logs.h"

#include <cstdint>

#include "engine/core/path_utils.h"
#include "engine/core/settings_file.h"
#include "engine/proxy/settings/family_util.h"
#include "engine/proxy/settings/proxy_logs.h"
#include "engine/proxy/settings/site_identity.h"
#include "platform/os/files.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

constexpr const char* kSoftware = "Morvane Zv Content Proxy";
// Fields on by default: time, c-ip, cs-method, cs-uri-stem, sc-status.
constexpr bool kDefaultField[kContentProxyLogFields] = {
    false, true, true, false, false, false, false, false, false, true, true,
    false, true, false, false, false, false, false, false, false, false, false};

// Replaces characters of a proxy name that would break a file name or split it into folders:
// "*:8080" becomes "_-8080".
std::string FileNamePart(std::string name) {
  for (char& c : name) {
    if (c == '*') c = '_';
    if (c == ':') c = '-';
    if (c == '/') c = '=';
  }
  return name;
}

}  // namespace

ContentProxyLogs::ContentProxyLogs(SiteIdentity& site, LogFileWrapper::Clock clock)
    : FSite(site), FFile(std::make_unique<LogFileWrapper>(std::move(clock))) {
  for (int i = 0; i < kContentProxyLogFields; ++i) FSettings.Fields[i] = kDefaultField[i];
}

ContentProxyLogs::~ContentProxyLogs() { CloseLogFile(); }

// For a proxy named "*:8080" the extended path ends in logs/ZVCP-_-8080-ELFF.log, so the two
// formats don't share a default file.
std::string ContentProxyLogs::DefaultPath(bool extended) const {
  return JoinPath(JoinPath(GetProgramFolder(), "logs"),
                  "ZVCP-" + FileNamePart(FSite.GetProxyName()) + (extended ? "-ELFF.log" : ".log"));
}

ContentProxyLogSettings ContentProxyLogs::GetSettings() {
  LockHold hold(FLogLock);
  return FSettings;
}

// Applies a whole set of settings under one lock hold, so a writer sees either the old set with
// its file or the new set with its file.
void ContentProxyLogs::SetSettings(const ContentProxyLogSettings& settings) {
  LockHold hold(FLogLock);
  FSettings = settings;
  if (FSettings.PlainFile.empty()) FSettings.PlainFile = DefaultPath(false);
  if (FSettings.ExtendedFile.empty()) FSettings.ExtendedFile = DefaultPath(true);
  // An atomic summary of the settings, stored relaxed: it says only whether lines are wanted and
  // orders no other data, so the settings themselves must still be read under FLogLock. Mode 1
  // with file and screen logging both off gives false.
  FWritesLines.store((FSettings.Mode == 1 || FSettings.Mode == 2) &&
                         (FSettings.FileLogging || FSettings.ScreenLogging),
                     std::memory_order_relaxed);
  if (!FSettings.ScreenLogging) FScreenLog.clear();
  FFile->Close();
  if (FSettings.FileLogging) OpenLogFileLocked();
}

// Call with FLogLock held. In mode 0 there is no path to choose, so nothing is opened.
void ContentProxyLogs::OpenLogFileLocked() {
  if (FSettings.Mode != 1 && FSettings.Mode != 2) return;
  const std::string& given = FSettings.Mode == 1 ? FSettings.PlainFile : FSettings.ExtendedFile;
  const std::string base = ResolveProgramPath(given);
  // The dated file in use is continued when the same base is opened again.
  const std::string current = FFile->basePath == base ? FFile->currentPath : std::string();
  FFile->Open(base, current, FSettings.RotationDay, FSettings.RotationHour);
}

std::string ContentProxyLogs::CurrentLogFilePath() {
  LockHold hold(FLogLock);
  return FFile->handle >= 0 ? FFile->currentPath : std::string();
}

void ContentProxyLogs::CloseLogFile() {
  LockHold hold(FLogLock);
  FFile->Close();
}

void ContentProxyLogs::FlushLogFile() {
  LockHold hold(FLogLock);
  if (!FFile->pending.empty()) FFile->Flush();
}

// The fields pointer may be null when only the mode is wanted; otherwise it must have room for
// kContentProxyLogFields values.
int32_t ContentProxyLogs::GetHTTPLogMode(bool* fields) {
  LockHold hold(FLogLock);
  if (fields != nullptr) {
    for (int i = 0; i < kContentProxyLogFields; ++i) fields[i] = FSettings.Fields[i];
  }
  return FSettings.Mode;
}

std::string ContentProxyLogs::GetLogFields() {
  std::vector<std::string> words;
  LockHold hold(FLogLock);
  for (bool on : FSettings.Fields) words.push_back(on ? "true" : "false");
  return platform::CommaTextOf(words);
}

// Changes fields by position: "false,true" sets fields 0 and 1 and leaves the rest as they were.
// Surplus items are ignored, and an item other than "true" turns its field off. Only the settings
// in memory change; SaveLogSettings stores them.
void ContentProxyLogs::SetLogFields(const std::string& commaText) {
  const std::vector<std::string> items = platform::ParseCommaText(commaText);
  LockHold hold(FLogLock);
  for (size_t i = 0; i < items.size() && i < FSettings.Fields.size(); ++i) {
    FSettings.Fields[i] = platform::SameText(items[i], "true");
  }
}

std::string ContentProxyLogs::WriteW3CAccessLogHeader(bool write) {
  std::vector<std::string> lines;
  {
    // The hold ends with this block because WriteExtendedLogLine and FlushLogFile below take
    // FLogLock themselves.
    LockHold hold(FLogLock);
    lines = W3CHeaderLines(FSettings.Fields.data(), kSoftware);
  }
  if (!write) return JoinLogHeader(lines);
  for (const std::string& line : lines) WriteExtendedLogLine(line);
  // Also written while no listener runs to flush it (a command on a stopped proxy).
  FlushLogFile();
  return std::string();
}

// Call with FLogLock held. The rotation check comes first because it can replace the handle that
// the line is buffered for.
void ContentProxyLogs::QueueLocked(const std::string& line) {
  // A due rotation closes the file and opens a new dated one; a W3C file starts with its header.
  if (FFile->RotateIfDue(false) && FSettings.Mode == 2) {
    // Header and line go in as one entry, so the new file's first record follows its header
    // directly.
    BufferLogLine(FFile->handle,
                  JoinLogHeader(W3CHeaderLines(FSettings.Fields.data(), kSoftware)) + "\r\n" + line,
                  FFile->pending);
    return;
  }
  BufferLogLine(FFile->handle, line, FFile->pending);
}

// Lines under two characters are dropped. The text is prepared before the lock is taken, which
// keeps the hold short.
void ContentProxyLogs::WritePlainLogLine(const std::string& rawLine) {
  if (rawLine.size() < 2) return;
  const std::string line = LoggableLine(rawLine);
  LockHold hold(FLogLock);
  if (FSettings.Mode != 1) return;
  if (FSettings.ScreenLogging) AddStampedLine(FScreenLog, line);
  if (FSettings.FileLogging) QueueLocked(line);
}

void ContentProxyLogs::WriteExtendedLogLine(const std::string& rawLine) {
  if (rawLine.empty()) return;
  const std::string line = LoggableLine(rawLine);
  LockHold hold(FLogLock);
  // The mode is tested for the file only, so a W3C line can't end up in a plain log file.
  if (FSettings.FileLogging && FSettings.Mode == 2) QueueLocked(line);
  if (FSettings.ScreenLogging) AddStampedLine(FScreenLog, line);
}

void ContentProxyLogs::AddScreenLogLine(const std::string& line) {
  LockHold hold(FLogLock);
  if (FSettings.ScreenLogging) AddStampedLine(FScreenLog, LoggableLine(line));
}

std::string ContentProxyLogs::GetScreenLogLinesSince(int64_t stamp) {
  LockHold hold(FLogLock);
  return FSettings.ScreenLogging ? StampedLinesSince(FScreenLog, stamp) : std::string();
}

void ContentProxyLogs::ClearScreenLogs() {
  LockHold hold(FLogLock);
  FScreenLog.clear();
}

// Fills a local copy first: if the ini file can't be held or reading throws, the settings in use
// stay untouched.
void ContentProxyLogs::LoadLogSettings() {
  ContentProxyLogSettings v;
  {
    IniHold ini(FSite.GetProxyName());
    if (!ini) return;
    const std::string& s = FSite.GetSiteSectionName();
    const auto number = [&ini, &s](const char* key, int32_t fallback) {
      int32_t n = 0;
      // A missing key reads as empty text, fails to parse and yields the fallback, as does text
      // that isn't a number. For the switches, any number but 0 means on.
      return platform::TryStrToInt(ini->ReadString(s, key, ""), n) ? n : fallback;
    };
    try {
      // A mode SET_CPROXY_LOG_SETTINGS lacks or a rotation below 0 is said once on standard
      // error and its default used, so the GET never answers what the SET would refuse.
      v.Mode = ReadIntegerWithin(*ini, s, "HTTPLogMode", 1, 0, 2);
      v.ScreenLogging = number("ScreenLoggingEnabled", 1) != 0;
      v.PlainFile = ini->ReadString(s, "HTTPLogFile", DefaultPath(false));
      v.ExtendedFile = ini->ReadString(s, "HTTPLogFileELFF", DefaultPath(true));
      v.FileLogging = number("FileLoggingEnabled", 0) != 0;
      v.RotationDay = ReadIntegerWithin(*ini, s, "LogFileRotationDay", 0, 0, INT32_MAX);
      v.RotationHour = ReadIntegerWithin(*ini, s, "LogFileRotationHour", 0, 0, INT32_MAX);
      v.LogCounter = ini->ReadString(s, "LogCounter", "");
      for (int i = 0; i < kContentProxyLogFields; ++i) {
        v.Fields[i] = number(("LogField " + std::to_string(i)).c_str(), kDefaultField[i]) != 0;
      }
    } catch (const platform::Exception&) {
      return;
    }
  }
  // The folder must exist before SetSettings, which may open a log file at a default path inside
  // it.
  platform::ForceDirectories(JoinPath(GetProgramFolder(), "logs"));
  SetSettings(v);
  // Every start of a W3C log appends a fresh header block (also to the screen log).
  if (v.Mode == 2) WriteW3CAccessLogHeader(true);
}

bool ContentProxyLogs::SaveLogSettings() {
  IniHold ini(FSite.GetProxyName());
  if (!ini) return false;
  const std::string& s = FSite.GetSiteSectionName();
  // Works from a copy, so FLogLock isn't held during the ini writes and log lines needn't wait for
  // them.
  const ContentProxyLogSettings v = GetSettings();
  try {
    ini->WriteInteger(s, "HTTPLogMode", v.Mode);
    ini->WriteString(s, "ScreenLoggingEnabled", v.ScreenLogging ? "1" : "0");
    ini->WriteString(s, "HTTPLogFile", v.PlainFile);
    ini->WriteString(s, "HTTPLogFileELFF", v.ExtendedFile);
    ini->WriteString(s, "FileLoggingEnabled", v.FileLogging ? "1" : "0");
    ini->WriteInteger(s, "LogFileRotationDay", v.RotationDay);
    ini->WriteInteger(s, "LogFileRotationHour", v.RotationHour);
    ini->WriteString(s, "LogCounter", v.LogCounter);
    for (int i = 0; i < kContentProxyLogFields; ++i) {
      ini->WriteString(s, "LogField " + std::to_string(i), v.Fields[i] ? "1" : "0");
    }
    // Inside the try so that a failure here is reported like a failed write above.
    UpdateIniFile(ini);
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(FSite.GetProxyName(), e);
  }
  return true;
}

}  // namespace zv
