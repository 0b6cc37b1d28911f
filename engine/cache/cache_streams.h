// The two body streams: a RAM object's bytes in memory and a disk object's data file. Callers
// hold the object lock around every call.
#pragma once

#include <memory>
#include <string>

#include "engine/cache/cache_types.h"

namespace zv {

class MemoryBodyStream final : public CacheBodyStream {
 public:
  int64_t Size() const override { return static_cast<int64_t>(FBytes.size()); }
  int64_t WriteAt(int64_t position, const void* data, size_t length) override;
  int64_t ReadAt(int64_t position, void* data, size_t length) const override;

 private:
  std::string FBytes;
};

// Owns the descriptor of an open data file.
class FileBodyStream final : public CacheBodyStream {
 public:
  explicit FileBodyStream(int fd) : FFd(fd) {}
  ~FileBodyStream() override;
  FileBodyStream(const FileBodyStream&) = delete;
  FileBodyStream& operator=(const FileBodyStream&) = delete;

  // Opens the file for reading and writing, creating it (mode 0600) when missing; null when it
  // cannot be opened.
  static std::unique_ptr<FileBodyStream> Open(const std::string& path);

  int64_t Size() const override;
  int64_t WriteAt(int64_t position, const void* data, size_t length) override;
  int64_t ReadAt(int64_t position, void* data, size_t length) const override;

 private:
  int FFd;
};

}  // namespace zv
