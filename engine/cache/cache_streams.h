// The two body streams: a RAM object's bytes in memory and a disk object's data file. Callers
// hold the object lock around every call.
//
// Data files share a bounded set of open descriptors (DataFileHandles): a descriptor closed to
// make room for another file is reopened by the next read or write of its stream, so the disk
// tier keeps few files open whatever it holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cache/cache_types.h"

namespace zv {

class MemoryBodyStream final : public CacheBodyStream {
 public:
  int64_t Size() const override { return static_cast<int64_t>(FBytes.size()); }
  int64_t WriteAt(int64_t position, const void* data, size_t length) override;
  int64_t ReadAt(int64_t position, void* data, size_t length) const override;
  // The bytes held, in place, for a send made after the object lock is left (taken with it
  // held); Unpin when that send is over. While any send holds them, a write that would move
  // them (past what the buffer holds) fails, so the store that made it is dropped.
  std::string_view Pin() {
    FPins.fetch_add(1, std::memory_order_relaxed);
    return FBytes;
  }
  void Unpin() { FPins.fetch_sub(1, std::memory_order_release); }

 private:
  std::string FBytes;
  std::atomic<int> FPins{0};
};

class FileBodyStream;

// The open descriptors of the data files: at most MaxOpen, least recently used closed first;
// a stream inside a call keeps its descriptor, so the count can pass the bound by the number of
// threads reading or writing at that moment.
//
// Lock: FLock guards every bound stream's descriptor and the use list. It is the innermost
// lock (taken under CacheLock or an object lock, nothing taken under it).
class DataFileHandles {
 public:
  explicit DataFileHandles(size_t maxOpen = DefaultMaxOpen()) : FMaxOpen(maxOpen < 1 ? 1 : maxOpen) {}
  DataFileHandles(const DataFileHandles&) = delete;
  DataFileHandles& operator=(const DataFileHandles&) = delete;

  // An eighth of the process's open-file limit (as raised at start), between 16 and 1024: the
  // sockets keep the rest.
  static size_t DefaultMaxOpen();
  void SetMaxOpen(size_t maxOpen);
  size_t MaxOpen() const;
  // Descriptors open now.
  size_t OpenCount() const;

 private:
  friend class FileBodyStream;
  // The stream's descriptor, opened (creating the file) when closed, and held open until
  // Release; -1 when it cannot be opened (logged).
  int Acquire(FileBodyStream& stream);
  void Release(FileBodyStream& stream);
  // Closes the stream's descriptor and forgets it (the stream is going).
  void Forget(FileBodyStream& stream);
  // Takes descriptors from the least recently used streams not inside a call until at most
  // `keep` stay open (FLock held); the caller closes them after releasing the lock.
  void TakeOverBound(size_t keep, std::vector<int>& toClose);

  mutable std::mutex FLock;
  std::list<FileBodyStream*> FOpen;  // streams with a descriptor, most recently used first
  size_t FMaxOpen;
};

// One data file. Holds no descriptor of its own between calls: each call borrows one from the
// handles it is bound to.
class FileBodyStream final : public CacheBodyStream {
 public:
  FileBodyStream(DataFileHandles& handles, std::string path)
      : FHandles(handles), FPath(std::move(path)) {}
  ~FileBodyStream() override;
  FileBodyStream(const FileBodyStream&) = delete;
  FileBodyStream& operator=(const FileBodyStream&) = delete;

  // Opens the file for reading and writing, creating it (mode 0600) when missing; null when it
  // cannot be opened.
  static std::unique_ptr<FileBodyStream> Open(DataFileHandles& handles, const std::string& path);

  int64_t Size() const override;
  int64_t WriteAt(int64_t position, const void* data, size_t length) override;
  int64_t ReadAt(int64_t position, void* data, size_t length) const override;

 private:
  friend class DataFileHandles;
  // Borrows the descriptor for one call.
  class Use;

  DataFileHandles& FHandles;
  std::string FPath;
  // Guarded by FHandles.FLock.
  int FFd = -1;
  int FCalls = 0;  // calls in progress (the descriptor is not taken from them)
  std::list<FileBodyStream*>::iterator FPosition;
};

// Writes one line about a failed file operation of the cache to standard error, at most one a
// second (a full disk or an exhausted process would otherwise flood the log).
void LogCacheFileFailure(const char* what, const std::string& path, int error);

}  // namespace zv
