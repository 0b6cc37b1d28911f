#include "engine/core/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "engine/core/path_utils.h"
#include "engine/core/system_utils.h"
#include "platform/os/files.h"

namespace zv {

namespace {

constexpr mode_t kLogFileMode = 0640;

// Base path split into the part before its extension's "." and the extension; the "." must
// belong to the file name and stand at its second character or later.
void SplitBase(const std::string& base, std::string& name, std::string& extension) {
  const size_t slash = base.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot >= 1 && dot >= nameStart) {
    name = base.substr(0, dot);
    extension = base.substr(dot + 1);
  } else {
    name = base;
    extension.clear();
  }
}

// Writes the whole of `data` at the end of fd; 0, or the errno of the write that failed. A line
// that does not fit whole (a full disk) is taken back, so the file never ends inside a line and
// the next line written stands on a line of its own.
int WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      struct stat st {};
      // The file has one writer (the lock taken at open), so its end is where this line began
      // plus what of it was written.
      if (done > 0 && ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(done)) {
        [[maybe_unused]] const int ignored = ::ftruncate(fd, st.st_size - static_cast<off_t>(done));
      }
      return error;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The log files whose lines are being lost, so that an operator reads once when a file stops
// taking lines and once when it takes them again, not once a line.
std::mutex FailingFilesLock;
std::set<std::pair<dev_t, ino_t>> FailingFiles;  // guarded by FailingFilesLock
std::atomic<bool> AnyFileFailing{false};

std::string PathOfHandle(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : link;
}

// Notes the outcome of a batch written to fd (error 0: written).
void NoteWriteOutcome(int fd, int error) {
  if (error == 0 && !AnyFileFailing.load(std::memory_order_relaxed)) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const std::pair<dev_t, ino_t> file{st.st_dev, st.st_ino};
  std::unique_lock<std::mutex> lock(FailingFilesLock);
  const bool wasFailing = FailingFiles.count(file) != 0;
  if ((error != 0) == wasFailing) return;
  if (error != 0) {
    FailingFiles.insert(file);
  } else {
    FailingFiles.erase(file);
  }
  AnyFileFailing.store(!FailingFiles.empty(), std::memory_order_relaxed);
  lock.unlock();
  ShowErrorBox(error != 0 ? "Log file " + PathOfHandle(fd) + ": lines are lost: " + std::strerror(error)
                          : "Log file " + PathOfHandle(fd) + ": lines are written again.",
               false);
}

// Forgets a file that is being closed (rotated, or its log switched off): the next file, even
// one the system gives the same number, starts unmarked.
void ForgetWriteOutcome(int fd) {
  if (!AnyFileFailing.load(std::memory_order_relaxed)) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> lock(FailingFilesLock);
  FailingFiles.erase({st.st_dev, st.st_ino});
  AnyFileFailing.store(!FailingFiles.empty(), std::memory_order_relaxed);
}

}  // namespace

LogFileWrapper::LogFileWrapper(Clock clock) : FClock(std::move(clock)) {}

LogFileWrapper::~LogFileWrapper() {
  if (handle >= 0) ::close(handle);
}

platform::TDateTime LogFileWrapper::NowTime() const {
  return FClock ? FClock() : platform::Now();
}

void LogFileWrapper::MakeFileName(platform::TDateTime t) {
  std::string name;
  std::string extension;
  SplitBase(basePath, name, extension);
  std::string stamp = platform::DateTimeToStr(t);
  for (char& c : stamp)
    if (c == ' ' || c == ':' || c == '/' || c == '\\') c = '-';
  currentPath = name + "@" + stamp + "." + extension;
}

void LogFileWrapper::Open(const std::string& base, const std::string& current, int32_t days,
                          int32_t hours) {
  if (handle >= 0) Close();
  basePath = base;
  currentPath = current;
  if (days >= 0) {
    rotationDays = days;
    rotationHours = hours;
  }

  std::string baseName;
  std::string baseExtension;
  SplitBase(basePath, baseName, baseExtension);
  platform::TDateTime lastWrite = 0;
  const bool reuse = !currentPath.empty() && platform::FileExists(currentPath) &&
                     currentPath.compare(0, baseName.size(), baseName) == 0 &&
                     GetFileExtension(currentPath) == baseExtension &&
                     platform::GetLastWriteTime(currentPath, lastWrite);
  if (reuse) {
    fileDate = lastWrite;
  } else {
    fileDate = NowTime();
    MakeFileName(fileDate);
  }

  if (!RotateIfDue(true) && !platform::FileExists(currentPath)) MakeFileName(fileDate);

  bool created = false;
  if (!platform::FileExists(currentPath)) {
    platform::ForceDirectories(ExtractFolderPath(currentPath));
    created = true;
  }
  const int fd =
      ::open(currentPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) {
    const int error = errno;
    ShowErrorBox("Log file " + currentPath + " cannot be opened (" + std::strerror(error) +
                     "); its lines are lost.",
                 false);
    return;
  }
  // Another writer of the same file is refused, as one log file has one owner.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    ShowErrorBox("Log file " + currentPath + " is written by another program; its lines are lost.",
                 false);
    return;
  }
  handle = fd;
  if (created) {
    fileDate = NowTime();
  } else if (platform::GetLastWriteTime(currentPath, lastWrite)) {
    fileDate = lastWrite;
  }
}

bool LogFileWrapper::RotateIfDue(bool calledFromOpen) {
  const platform::TDateTime now = NowTime();
  bool due = false;
  if (rotationDays != 0) {
    const double span = now - std::floor(fileDate);
    due = static_cast<int64_t>(std::floor(span)) >= rotationDays;
  }
  if (!due && rotationHours != 0) {
    const int64_t hours = platform::HoursBetween(fileDate, now);
    due = hours >= static_cast<int64_t>(rotationDays) * 24 + rotationHours;
  }
  if (!due) return false;
  if (!calledFromOpen) Close();
  MakeFileName(now);
  if (!calledFromOpen) Open(basePath, currentPath, rotationDays, rotationHours);
  return true;
}

void LogFileWrapper::Flush() {
  WritePendingLogLines(handle, pending);
}

void LogFileWrapper::Close() {
  if (handle < 0) return;
  WritePendingLogLines(handle, pending);
  ForgetWriteOutcome(handle);
  ::close(handle);
  handle = -1;
}

void BufferLogLine(int handle, const std::string& line, std::vector<std::string>& pending) {
  if (pending.size() >= kLogLineBatch) WritePendingLogLines(handle, pending);
  pending.push_back(line);
}

void WritePendingLogLines(int handle, std::vector<std::string>& pending) {
  if (handle >= 0 && !pending.empty()) {
    std::string buffer;
    int error = 0;
    for (const std::string& line : pending) {
      buffer.assign(line);
      buffer += "\r\n";
      if (const int failed = WriteAll(handle, buffer); failed != 0) error = failed;
    }
    NoteWriteOutcome(handle, error);
  }
  pending.clear();
}

}  // namespace zv
