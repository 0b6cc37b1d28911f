// The engine's append-only text log file: one open file, a list of lines waiting to be written,
// and rotation to a new dated file ("access@2026-12-12-17-35-49.log") after a number of days or
// hours. The per-rule access and error logs and the NAT log each embed one per file.
//
// Threads and locks: none taken here. The owner serialises every call on a wrapper.
//
// State: closed (handle -1) -> Open -> open on currentPath -> each due RotateIfDue closes the
// file and opens the next dated one -> Close -> closed. Old dated files are never touched again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/vcl/date_time.h"

namespace zv {

// Lines are written in batches of this many.
inline constexpr size_t kLogLineBatch = 100;

class LogFileWrapper {
 public:
  // The clock gives the local date-time "now"; an empty one uses platform::Now.
  using Clock = std::function<platform::TDateTime()>;
  explicit LogFileWrapper(Clock clock = {});
  // Closes an open file without writing the pending lines (owners call Close first).
  ~LogFileWrapper();
  LogFileWrapper(const LogFileWrapper&) = delete;
  LogFileWrapper& operator=(const LogFileWrapper&) = delete;

  // Stores both paths (and, when rotationDays >= 0, both rotation values), then continues
  // `current` when it exists, lies beside the base name and has the base extension, else starts
  // a new dated file; creates missing folders. On failure `handle` stays -1.
  void Open(const std::string& base, const std::string& current, int32_t days, int32_t hours);
  // Starts a new dated file when the rotation period has passed since fileDate: by days
  // (calendar days from fileDate's midnight) or else by whole hours (days x 24 + hours).
  // From outside Open it closes the old file (writing pending lines) and opens the new one.
  bool RotateIfDue(bool calledFromOpen);
  // currentPath := base name + "@" + the date-time text (" ", ":", "/" and "\" as "-") + "." +
  // base extension.
  void MakeFileName(platform::TDateTime t);
  // Writes the pending lines (they are dropped when no file is open).
  void Flush();
  // Writes the pending lines and closes the file; nothing when no file is open.
  void Close();

  int handle = -1;                   // open file, appending; -1 when none
  platform::TDateTime fileDate = 0;  // rotation is measured from here
  std::vector<std::string> pending;  // lines not yet written, oldest first
  int32_t rotationDays = 0;          // 0 = no rotation by days
  int32_t rotationHours = 0;         // 0 = no rotation by hours
  std::string basePath;              // the configured path, e.g. /logs/access.log
  std::string currentPath;           // the dated file in use

 private:
  platform::TDateTime NowTime() const;
  Clock FClock;
};

// Queues a line; first writes the batch when kLogLineBatch lines are already pending.
void BufferLogLine(int handle, const std::string& line, std::vector<std::string>& pending);
// Writes every pending line with CR LF (one write per line), then empties the list. Without a
// file (handle -1) the lines are dropped. A line that cannot be written whole (a full disk) is
// lost and leaves nothing of itself in the file; standard error says once when a file starts
// losing lines and once when it takes them again.
void WritePendingLogLines(int handle, std::vector<std::string>& pending);

}  // namespace zv
