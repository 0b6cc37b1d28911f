// Totals that many threads add to and one thread reads now and then (a listener's byte totals):
// each adding thread writes a slot of its own cache line, so two workers adding per request do
// not pass one line back and forth; a read sums the slots. The sums are exact: every addition
// lands in one slot and no slot is ever cleared.
//
// Threads: Add from any thread (a thread's slot is fixed at its first use; threads beyond the
// slot count share slots, still exactly); Sum from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zv {

template <std::size_t Count>
class ThreadSpreadTotals {
 public:
  void Add(std::size_t index, std::uint64_t value) {
    SlotOfThisThread().Values[index].fetch_add(value, std::memory_order_relaxed);
  }
  std::uint64_t Sum(std::size_t index) const {
    std::uint64_t sum = 0;
    for (const Slot& slot : FSlots) sum += slot.Values[index].load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr std::size_t kSlots = 16;
  struct alignas(64) Slot {
    std::array<std::atomic<std::uint64_t>, Count> Values{};
  };
  Slot& SlotOfThisThread() {
    static std::atomic<std::size_t> nextThread{0};
    thread_local const std::size_t slot =
        nextThread.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return FSlots[slot];
  }
  std::array<Slot, kSlots> FSlots{};
};

}  // namespace zv
