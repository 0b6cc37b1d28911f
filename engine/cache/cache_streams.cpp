/*
 * Reads and writes cached bodies, either in a memory buffer or in data files that share a bounded
 * pool of descriptors. Each file call borrows a descriptor through Use, which acquires it on entry
 * and releases it on exit; the pool reopens closed files on demand and closes the least recently
 * used idle ones. Descriptors are picked for closing under FLock but closed after it is left, so a
 * slow close does not hold up other streams.
 */
#include "engine/cache/cache_streams.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace zv {

int64_t MemoryBodyStream::WriteAt(int64_t position, const void* data, size_t length) {
  if (position < 0) return -1;
  const auto at = static_cast<size_t>(position);
  // Growth within the capacity leaves the bytes where they are and is allowed while pinned; growth
  // beyond it would reallocate under a send that still reads them. The acquire load pairs with the
  // release in Unpin.
  if (FBytes.capacity() < at + length && FPins.load(std::memory_order_acquire) > 0) return -1;
  // A write starting past the current size leaves the gap filled with zero bytes.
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

void LogCacheFileFailure(const char* what, const std::string& path, int error) {
  static std::atomic<int64_t> lastSecond{-1};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = lastSecond.load();
  // The exchange lets one thread per second through; others that read the same old value lose it
  // and return without writing.
  if (last == now || !lastSecond.compare_exchange_strong(last, now)) return;
  std::fprintf(stderr, "Disk cache: cannot %s %s: %s\n", what, path.c_str(), std::strerror(error));
}

// ---------------------------------------------------------------------------------------------
// Descriptors

size_t DataFileHandles::DefaultMaxOpen() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  // A limit of 2048 gives 256, a limit of 64 is raised from 8 to 16, and 65536 is cut from 8192 to
  // 1024.
  return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur) / 8, 16, 1024);
}

void DataFileHandles::SetMaxOpen(size_t maxOpen) {
  std::vector<int> toClose;
  {
    std::lock_guard<std::mutex> hold(FLock);
    FMaxOpen = maxOpen < 1 ? 1 : maxOpen;
    TakeOverBound(FMaxOpen, toClose);
  }
  for (int fd : toClose) ::close(fd);
}

size_t DataFileHandles::MaxOpen() const {
  std::lock_guard<std::mutex> hold(FLock);
  return FMaxOpen;
}

size_t DataFileHandles::OpenCount() const {
  std::lock_guard<std::mutex> hold(FLock);
  return FOpen.size();
}

// Walks from the least recently used end. Streams inside a call are passed over, so more than
// `keep` may remain open.
void DataFileHandles::TakeOverBound(size_t keep, std::vector<int>& toClose) {
  for (auto it = FOpen.end(); FOpen.size() > keep && it != FOpen.begin();) {
    --it;
    FileBodyStream* stream = *it;
    if (stream->FCalls > 0) continue;
    toClose.push_back(stream->FFd);
    // Cleared under the lock, so the stream's next Acquire opens the file anew instead of using a
    // number about to be closed.
    stream->FFd = -1;
    it = FOpen.erase(it);
  }
}

int DataFileHandles::Acquire(FileBodyStream& stream) {
  std::vector<int> toClose;
  {
    std::lock_guard<std::mutex> hold(FLock);
    if (stream.FFd >= 0) {
      ++stream.FCalls;
      // Splicing moves the node to the front without invalidating iterators, so FPosition stays
      // right.
      FOpen.splice(FOpen.begin(), FOpen, stream.FPosition);
      return stream.FFd;
    }
  }
  // Calls on one stream come one at a time (under its object lock), so nobody opens it meanwhile.
  int fd = ::open(stream.FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    // The process is out of descriptors: give back every idle one of ours and try once more.
    {
      std::lock_guard<std::mutex> hold(FLock);
      TakeOverBound(0, toClose);
    }
    for (int idle : toClose) ::close(idle);
    // The list is used again below; a number left in it would be closed twice, and by then might
    // belong to another file or socket.
    toClose.clear();
    fd = ::open(stream.FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    LogCacheFileFailure("open", stream.FPath, errno);
    return -1;
  }
  {
    std::lock_guard<std::mutex> hold(FLock);
    stream.FFd = fd;
    // Counted before the bound is applied, so the descriptor just opened cannot be the one taken.
    ++stream.FCalls;
    FOpen.push_front(&stream);
    stream.FPosition = FOpen.begin();
    TakeOverBound(FMaxOpen, toClose);
  }
  for (int idle : toClose) ::close(idle);
  return fd;
}

// Must pair with an Acquire that succeeded. The count drops first, so this stream's own descriptor
// may be taken too.
void DataFileHandles::Release(FileBodyStream& stream) {
  std::vector<int> toClose;
  {
    std::lock_guard<std::mutex> hold(FLock);
    --stream.FCalls;
    // Calls that overlapped may have kept more than the bound open.
    if (FOpen.size() > FMaxOpen) TakeOverBound(FMaxOpen, toClose);
  }
  for (int idle : toClose) ::close(idle);
}

void DataFileHandles::Forget(FileBodyStream& stream) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> hold(FLock);
    // Without a descriptor the stream is not in the list and FPosition must not be used.
    if (stream.FFd < 0) return;
    fd = stream.FFd;
    stream.FFd = -1;
    FOpen.erase(stream.FPosition);
  }
  ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// Data files

class FileBodyStream::Use {
 public:
  // The const_cast lets the const calls Size and ReadAt update the descriptor bookkeeping.
  explicit Use(const FileBodyStream& stream)
      : FStream(const_cast<FileBodyStream&>(stream)), Fd(FStream.FHandles.Acquire(FStream)) {}
  ~Use() {
    // A failed Acquire did not raise the call count, so there is nothing to give back.
    if (Fd >= 0) FStream.FHandles.Release(FStream);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  // Must stay declared before Fd: members initialise in declaration order, and Fd is obtained
  // through this reference.
  FileBodyStream& FStream;

 public:
  const int Fd;
};

// The pool lists streams by raw pointer, so a stream has to leave it before it dies, and the pool
// must outlive its streams.
FileBodyStream::~FileBodyStream() { FHandles.Forget(*this); }

std::unique_ptr<FileBodyStream> FileBodyStream::Open(DataFileHandles& handles, const std::string& path) {
  auto stream = std::make_unique<FileBodyStream>(handles, path);
  // Declared after the stream, so on failure it is destroyed first, while the stream still exists.
  // On success the descriptor stays open but idle in the pool.
  const Use use(*stream);
  if (use.Fd < 0) return nullptr;
  return stream;
}

// Gives 0 for a file that cannot be opened or examined as well as for an empty one.
int64_t FileBodyStream::Size() const {
  const Use use(*this);
  struct stat st {};
  if (use.Fd < 0 || ::fstat(use.Fd, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

int64_t FileBodyStream::WriteAt(int64_t position, const void* data, size_t length) {
  if (position < 0) return -1;
  const Use use(*this);
  if (use.Fd < 0) return -1;
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    // A short write continues where it stopped: if 4096 of 10000 bytes go out, the next call
    // writes 5904 at position + 4096. After an error, bytes already written stay in the file
    // although the result is -1.
    const ssize_t n = ::pwrite(use.Fd, bytes + done, length - done, position + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      LogCacheFileFailure("write", FPath, errno);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t FileBodyStream::ReadAt(int64_t position, void* data, size_t length) const {
  if (position < 0) return -1;
  const Use use(*this);
  if (use.Fd < 0) return -1;
  for (;;) {
    const ssize_t n = ::pread(use.Fd, data, length, position);
    // A single read may return fewer bytes than asked, and returns 0 at or past the end of the
    // file; just an interrupted call is repeated.
    if (n >= 0) return n;
    if (errno != EINTR) {
      LogCacheFileFailure("read", FPath, errno);
      return -1;
    }
  }
}

}  // namespace zv
