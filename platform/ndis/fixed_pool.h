// A pool of a fixed number of records made once, handed out first in, first out. It never grows:
// when every record is out, Take yields nothing and the caller drops or passes its packet.
//
// Thread-safe without a lock: the free list is a bounded ring of cells, each with a sequence
// number that says whether it holds a record for the next take or waits for the next give-back,
// and one compare-and-swap on the head (take) or the tail (give back) claims a cell. So the
// back end's receive threads take and give back records for every frame without waiting on
// each other.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace zv::platform::ndis {

template <typename T>
class FixedPool {
  static_assert(std::is_trivially_copyable_v<T>, "pool records are zeroed bytewise");

 public:
  explicit FixedPool(size_t count)
      : FStorage(count), FMask(std::bit_ceil(std::max<size_t>(count, 1)) - 1),
        FCells(new Cell[FMask + 1]) {
    for (size_t i = 0; i <= FMask; ++i) FCells[i].Sequence.store(i, std::memory_order_relaxed);
    for (auto& record : FStorage) Put(&record);
  }
  FixedPool(const FixedPool&) = delete;
  FixedPool& operator=(const FixedPool&) = delete;

  // The record at the head, all bytes zero; null when the pool is empty.
  T* Take() { return Take(sizeof(T)); }
  // The record at the head with its first zeroed bytes zero (for a caller that fills the rest
  // itself); null when the pool is empty.
  T* Take(size_t zeroed) {
    size_t head = FHead.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = FCells[head & FMask];
      const size_t sequence = cell.Sequence.load(std::memory_order_acquire);
      if (sequence == head + 1) {
        if (FHead.compare_exchange_weak(head, head + 1, std::memory_order_relaxed)) {
          T* record = cell.Record;
          cell.Sequence.store(head + FMask + 1, std::memory_order_release);
          std::memset(static_cast<void*>(record), 0, std::min(zeroed, sizeof(T)));
          return record;
        }
      } else if (sequence < head + 1) {
        return nullptr;  // the cell waits for a give-back: empty
      } else {
        head = FHead.load(std::memory_order_relaxed);
      }
    }
  }
  // Appends the record at the tail; null is a no-op.
  void GiveBack(T* record) {
    if (record) Put(record);
  }
  size_t Capacity() const { return FStorage.size(); }
  size_t FreeCount() const {
    const size_t tail = FTail.load(std::memory_order_acquire);
    const size_t head = FHead.load(std::memory_order_acquire);
    return tail > head ? tail - head : 0;
  }

 private:
  struct Cell {
    std::atomic<size_t> Sequence;
    T* Record = nullptr;
  };

  // The ring has room for every record: a cell whose record is still being taken (its take
  // claimed it, the cell not yet marked free) is waited for.
  void Put(T* record) {
    size_t tail = FTail.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = FCells[tail & FMask];
      const size_t sequence = cell.Sequence.load(std::memory_order_acquire);
      if (sequence == tail) {
        if (FTail.compare_exchange_weak(tail, tail + 1, std::memory_order_relaxed)) {
          cell.Record = record;
          cell.Sequence.store(tail + 1, std::memory_order_release);
          return;
        }
      } else {
        tail = FTail.load(std::memory_order_relaxed);
      }
    }
  }

  std::vector<T> FStorage;  // never resized, so record addresses stay valid
  const size_t FMask;       // cells - 1, cells a power of two of at least the record count
  std::unique_ptr<Cell[]> FCells;
  alignas(64) std::atomic<size_t> FHead{0};  // the next cell to take from
  alignas(64) std::atomic<size_t> FTail{0};  // the next cell to give back into
};

}  // namespace zv::platform::ndis
