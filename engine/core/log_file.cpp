#include "engine/core/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>

#include "engine/core/path_utils.h"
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

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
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
  if (fd < 0) return;
  // Another writer of the same file is refused, as one log file has one owner.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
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
  ::close(handle);
  handle = -1;
}

void BufferLogLine(int handle, const std::string& line, std::vector<std::string>& pending) {
  if (pending.size() >= kLogLineBatch) WritePendingLogLines(handle, pending);
  pending.push_back(line);
}

void WritePendingLogLines(int handle, std::vector<std::string>& pending) {
  if (handle >= 0) {
    std::string buffer;
    for (const std::string& line : pending) {
      buffer.assign(line);
      buffer += "\r\n";
      WriteAll(handle, buffer);
    }
  }
  pending.clear();
}

}  // namespace zv
