// A pool of a fixed number of records made once, handed out first in, first out. It never grows:
// when every record is out, Take yields nothing and the caller drops or passes its packet.
//
// Thread-safe: one leaf lock guards the free list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace zv::platform::ndis {

template <typename T>
class FixedPool {
  static_assert(std::is_trivially_copyable_v<T>, "pool records are zeroed bytewise");

 public:
  explicit FixedPool(size_t count) : FStorage(count) {
    for (auto& record : FStorage) FFree.push_back(&record);
  }
  FixedPool(const FixedPool&) = delete;
  FixedPool& operator=(const FixedPool&) = delete;

  // The record at the head, its first zeroed bytes zero (all of them by default); null when the
  // pool is empty.
  T* Take(size_t zeroed = sizeof(T)) {
    T* record;
    {
      std::lock_guard lock(FLock);
      if (FFree.empty()) return nullptr;
      record = FFree.front();
      FFree.pop_front();
    }
    std::memset(static_cast<void*>(record), 0, std::min(zeroed, sizeof(T)));
    return record;
  }
  // Appends the record at the tail; null is a no-op.
  void GiveBack(T* record) {
    if (!record) return;
    std::lock_guard lock(FLock);
    FFree.push_back(record);
  }
  size_t Capacity() const { return FStorage.size(); }
  size_t FreeCount() const {
    std::lock_guard lock(FLock);
    return FFree.size();
  }

 private:
  std::vector<T> FStorage;  // never resized, so record addresses stay valid
  mutable std::mutex FLock;  // guards FFree
  std::deque<T*> FFree;
};

}  // namespace zv::platform::ndis
