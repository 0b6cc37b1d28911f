/*
 * Runs batches of reads and writes through io_uring rings that the kernel and this process share
 * by mmap. Open must succeed before anything is added. Each add fills a submission entry beyond
 * the tail the kernel sees; Submit then moves the tail over the whole batch, waits for it, and
 * uses the index carried by each entry to put the results back in the order of adding.
 */
#include "platform/ndis/io_batch.h"

#include <linux/fs.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv::platform::ndis {

namespace {

template <class T>
T* At(void* base, unsigned offset) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + offset);
}

}  // namespace

IoBatch::~IoBatch() {
  if (FSqes) munmap(FSqes, FSqesSize);
  if (FCq) munmap(FCq, FCqSize);
  if (FSq) munmap(FSq, FSqSize);
  if (FRing >= 0) close(FRing);
}

bool IoBatch::Open(unsigned entries) {
  io_uring_params params{};
  const long fd = syscall(__NR_io_uring_setup, entries, &params);
  if (fd < 0) return false;
  FRing = static_cast<int>(fd);
  // The kernel rounds the entry count up to a power of two, so asking for 100 gives a capacity of
  // 128.
  FEntries = params.sq_entries;
  FSqSize = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  FCqSize = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  FSqesSize = params.sq_entries * sizeof(io_uring_sqe);
  const auto map = [&](size_t size, off_t offset) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, FRing, offset);
    return p == MAP_FAILED ? nullptr : p;
  };
  FSq = map(FSqSize, IORING_OFF_SQ_RING);
  FCq = map(FCqSize, IORING_OFF_CQ_RING);
  FSqes = map(FSqesSize, IORING_OFF_SQES);
  if (!FSq || !FCq || !FSqes) {
    // Nothing of it is used; the destructor unmaps what was mapped.
    close(FRing);
    FRing = -1;
    return false;
  }
  FSqTail = At<unsigned>(FSq, params.sq_off.tail);
  FSqMask = At<unsigned>(FSq, params.sq_off.ring_mask);
  FSqArray = At<unsigned>(FSq, params.sq_off.array);
  FCqHead = At<unsigned>(FCq, params.cq_off.head);
  FCqTail = At<unsigned>(FCq, params.cq_off.tail);
  FCqMask = At<unsigned>(FCq, params.cq_off.ring_mask);
  FCqes = At<void>(FCq, params.cq_off.cqes);
  FResults.reserve(FEntries);
  return true;
}

void* IoBatch::Next(int fd, uint8_t opcode) {
  if (FQueued == 0) FResults.clear();
  // The shared tail moves only in Submit, so queued entries count on from it: tail 6 with 3 queued
  // and mask 7 gives slot 9 & 7 = 1.
  const unsigned tail = *FSqTail + FQueued;
  const unsigned index = tail & *FSqMask;
  auto* sqe = static_cast<io_uring_sqe*>(FSqes) + index;
  std::memset(sqe, 0, sizeof(*sqe));
  sqe->opcode = opcode;
  sqe->fd = fd;
  sqe->off = static_cast<uint64_t>(-1);  // the descriptor's own position, as read and write
  sqe->user_data = FResults.size();
  FSqArray[index] = index;
  ++FQueued;
  // Marks the operation as not completed yet; Submit turns any mark still left into -EIO.
  FResults.push_back(-EINPROGRESS);
  return sqe;
}

void IoBatch::AddWrite(int fd, std::span<const iovec> pieces) {
  auto* sqe = static_cast<io_uring_sqe*>(Next(fd, IORING_OP_WRITEV));
  sqe->addr = reinterpret_cast<uint64_t>(pieces.data());
  sqe->len = static_cast<uint32_t>(pieces.size());
}

void IoBatch::AddRead(int fd, std::span<uint8_t> buffer) {
  auto* sqe = static_cast<io_uring_sqe*>(Next(fd, IORING_OP_READ));
  sqe->addr = reinterpret_cast<uint64_t>(buffer.data());
  sqe->len = static_cast<uint32_t>(buffer.size());
  // A read that finds nothing ends at once (-EAGAIN) instead of waiting for data, as a
  // non-blocking read would; io_uring would wait despite O_NONBLOCK.
  sqe->rw_flags = RWF_NOWAIT;
}

std::span<const int> IoBatch::Submit() {
  const unsigned count = FQueued;
  if (count == 0) return {};
  // The release store makes the filled entries visible to the kernel before the tail that covers
  // them.
  __atomic_store_n(FSqTail, *FSqTail + count, __ATOMIC_RELEASE);
  FQueued = 0;
  unsigned submitted = 0, done = 0;
  while (done < count) {
    // One call may take or finish only part of the batch, so each asks for the rest: of 5 with 3
    // taken and 2 done, the next submits 2 and waits for 3.
    const long n = syscall(__NR_io_uring_enter, FRing, count - submitted, count - done,
                           IORING_ENTER_GETEVENTS, nullptr, 0);
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) {
      // What was not taken must never run later, on buffers long reused: the rings go.
      close(FRing);
      FRing = -1;
      break;
    }
    if (n > 0) submitted += static_cast<unsigned>(n);
    unsigned head = *FCqHead;
    const unsigned tail = __atomic_load_n(FCqTail, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head, ++done) {
      const auto& cqe = static_cast<const io_uring_cqe*>(FCqes)[head & *FCqMask];
      // Completions may come in another order than the adds; user_data is the operation's place in
      // the batch.
      if (cqe.user_data < FResults.size()) FResults[cqe.user_data] = cqe.res;
    }
    // Gives the completion slots just read back to the kernel.
    __atomic_store_n(FCqHead, head, __ATOMIC_RELEASE);
  }
  for (int& result : FResults)
    if (result == -EINPROGRESS) result = -EIO;
  return FResults;
}

}  // namespace zv::platform::ndis
