// Several reads and writes of descriptors in one system call (io_uring), for the back end's TAPs:
// a TAP completes them inline, in the order they were added, so a batch costs one call where
// each would cost one of its own.
//
// Not thread-safe: each object belongs to one thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zv::platform::ndis {

class IoBatch {
 public:
  IoBatch() = default;
  ~IoBatch();
  IoBatch(const IoBatch&) = delete;
  IoBatch& operator=(const IoBatch&) = delete;

  // Sets up the rings for up to entries operations a batch; false when the kernel has none (the
  // caller then makes its calls one by one).
  bool Open(unsigned entries);
  bool IsOpen() const { return FRing >= 0; }
  unsigned Capacity() const { return FEntries; }
  size_t Size() const { return FResults.size(); }

  // Adds a write of the pieces (which stay valid until Submit returns) or a read into buffer.
  // The batch must have room (Size() < Capacity()).
  void AddWrite(int fd, std::span<const iovec> pieces);
  void AddRead(int fd, std::span<uint8_t> buffer);
  // Submits what was added and waits for all of it; the results (bytes, or -errno; -EIO when the
  // kernel took none of it) in the order added, valid until the next Add.
  std::span<const int> Submit();

 private:
  void* Next(int fd, uint8_t opcode);

  int FRing = -1;
  unsigned FEntries = 0;
  void* FSq = nullptr;
  size_t FSqSize = 0;
  void* FCq = nullptr;
  size_t FCqSize = 0;
  void* FSqes = nullptr;
  size_t FSqesSize = 0;
  unsigned* FSqTail = nullptr;
  unsigned* FSqMask = nullptr;
  unsigned* FSqArray = nullptr;
  unsigned* FCqHead = nullptr;
  unsigned* FCqTail = nullptr;
  unsigned* FCqMask = nullptr;
  void* FCqes = nullptr;
  unsigned FQueued = 0;  // added since the last Submit
  std::vector<int> FResults;  // per operation of the batch, in the order added
};

}  // namespace zv::platform::ndis
