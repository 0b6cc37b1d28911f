#include "engine/mtserver/thread_spread_totals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace zv {
namespace {

TEST(ThreadSpreadTotalsTest, SumsAreExactWhateverThreadAdded) {
  // More threads than slots, so some share a slot; each adds its own known amounts.
  constexpr int kThreads = 40;
  constexpr int kAdds = 2000;
  ThreadSpreadTotals<2> totals;
  totals.Add(0, 7);  // this thread too
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&totals, t] {
      for (int i = 0; i < kAdds; ++i) {
        totals.Add(0, static_cast<std::uint64_t>(t + 1));
        totals.Add(1, 1);
      }
    });
  }
  std::uint64_t seen = 0;
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t now = totals.Sum(1);  // never goes back while the threads add
    EXPECT_GE(now, seen);
    seen = now;
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(totals.Sum(0), 7u + static_cast<std::uint64_t>(kAdds) * kThreads * (kThreads + 1) / 2);
  EXPECT_EQ(totals.Sum(1), static_cast<std::uint64_t>(kAdds) * kThreads);
}

}  // namespace
}  // namespace zv
