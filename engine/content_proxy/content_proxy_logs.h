// ContentProxyLogs: the request log of one content proxy: its settings (plain mode 1 or W3C
// extended mode 2, the two paths, file and screen switches, rotation, the 22 W3C fields), the
// rotating log file (LogFileWrapper: a due rotation closes the file and opens a new dated one;
// a new W3C file starts with its header lines), and the screen log polled by stamp.
//
// Lines reach the file within a second, as a site's do: the running listener flushes them on
// its one-second tick, its stop flushes the rest, and header blocks are written at once. What
// is queued when the process dies is lost (at most a second of lines).
//
// Threads: the writers on worker and listener threads; settings and reads on the service thread.
// Locks: FLogLock guards everything here; a leaf, taken after the settings-file lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "engine/core/log_file.h"
#include "platform/vcl/critical_section.h"

namespace zv {

class SiteIdentity;

inline constexpr int kContentProxyLogFields = 22;

struct ContentProxyLogSettings {
  int32_t Mode = 1;                 // "HTTPLogMode": 1 plain, 2 W3C, other: no file
  std::string PlainFile;            // "HTTPLogFile", as the administrator gave it
  std::string ExtendedFile;         // "HTTPLogFileELFF"
  bool FileLogging = false;         // "FileLoggingEnabled"
  bool ScreenLogging = true;        // "ScreenLoggingEnabled"
  int32_t RotationDay = 0;          // "LogFileRotationDay"
  int32_t RotationHour = 0;         // "LogFileRotationHour"
  std::string LogCounter;           // "LogCounter", kept
  std::array<bool, kContentProxyLogFields> Fields{};  // "LogField <i>"
};

class ContentProxyLogs {
 public:
  // The clock of the log file (rotation); empty: the real one.
  explicit ContentProxyLogs(SiteIdentity& site, LogFileWrapper::Clock clock = {});
  ~ContentProxyLogs();
  ContentProxyLogs(const ContentProxyLogs&) = delete;
  ContentProxyLogs& operator=(const ContentProxyLogs&) = delete;

  ContentProxyLogSettings GetSettings();
  // Stores the settings; the file is closed and, when file logging is on, the current mode's
  // file opened (a new W3C file gets the header). Screen logging off empties the screen log.
  // An empty path stands for the default one ("logs/ZVCP-<name>.log", "-ELFF.log" for W3C).
  void SetSettings(const ContentProxyLogSettings& settings);
  // The mode and, when asked, the 22 field switches.
  int32_t GetHTTPLogMode(bool* fields = nullptr);
  // Whether a request's line goes anywhere (a log mode with the file or the screen on): without
  // the lock, so a request need not build a line nobody keeps.
  bool WritesRequestLines() const { return FWritesLines.load(std::memory_order_relaxed); }
  // "true"/"false" items in field order; SetLogFields sets the flags from the items given (at
  // most 22, the rest keep their values).
  std::string GetLogFields();
  void SetLogFields(const std::string& commaText);
  // The W3C header lines: written into the log (write) or returned joined with CR LF.
  std::string WriteW3CAccessLogHeader(bool write);

  // The writers; each line is made loggable first (control characters as "\xHH").
  void WritePlainLogLine(const std::string& line);
  void WriteExtendedLogLine(const std::string& line);
  void AddScreenLogLine(const std::string& line);
  std::string GetScreenLogLinesSince(int64_t stamp);
  void ClearScreenLogs();

  // Load (also opens the file when file logging is on; W3C: the start header) and save.
  void LoadLogSettings();
  bool SaveLogSettings();
  // Writes pending lines and closes the file (proxy stop).
  void CloseLogFile();
  // Writes the pending lines to the open file (the listener's tick, the listener's stop).
  void FlushLogFile();
  // The file lines go to now ("" when none is open).
  std::string CurrentLogFilePath();

 private:
  void OpenLogFileLocked();
  void QueueLocked(const std::string& line);
  std::string DefaultPath(bool extended) const;

  SiteIdentity& FSite;
  platform::TCriticalSection FLogLock;
  // Guarded by FLogLock.
  ContentProxyLogSettings FSettings;
  std::unique_ptr<LogFileWrapper> FFile;
  std::deque<std::string> FScreenLog;
  // What WritesRequestLines answers; set with FSettings.
  std::atomic<bool> FWritesLines{true};
};

}  // namespace zv
