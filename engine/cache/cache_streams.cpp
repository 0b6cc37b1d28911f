#include "engine/cache/cache_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zv {

int64_t MemoryBodyStream::WriteAt(int64_t position, const void* data, size_t length) {
  if (position < 0) return -1;
  const auto at = static_cast<size_t>(position);
  if (FBytes.size() < at + length) FBytes.resize(at + length);
  if (length > 0) std::memcpy(FBytes.data() + at, data, length);
  return static_cast<int64_t>(length);
}

int64_t MemoryBodyStream::ReadAt(int64_t position, void* data, size_t length) const {
  if (position < 0) return -1;
  const auto at = static_cast<size_t>(position);
  if (at >= FBytes.size()) return 0;
  const size_t count = std::min(length, FBytes.size() - at);
  std::memcpy(data, FBytes.data() + at, count);
  return static_cast<int64_t>(count);
}

FileBodyStream::~FileBodyStream() { ::close(FFd); }

std::unique_ptr<FileBodyStream> FileBodyStream::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::make_unique<FileBodyStream>(fd);
}

int64_t FileBodyStream::Size() const {
  struct stat st {};
  if (::fstat(FFd, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

int64_t FileBodyStream::WriteAt(int64_t position, const void* data, size_t length) {
  if (position < 0) return -1;
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(FFd, bytes + done, length - done, position + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t FileBodyStream::ReadAt(int64_t position, void* data, size_t length) const {
  if (position < 0) return -1;
  for (;;) {
    const ssize_t n = ::pread(FFd, data, length, position);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

}  // namespace zv
