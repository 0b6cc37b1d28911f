#include "platform/ndis/fixed_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace zv::platform::ndis {
namespace {

struct Record {
  uint8_t Bytes[32];
};

TEST(FixedPoolTest, NeverGrowsAndHandsOutZeroedRecordsInOrder) {
  FixedPool<Record> pool(500);
  std::vector<Record*> taken;
  while (Record* r = pool.Take()) {
    std::memset(r->Bytes, 0xAB, sizeof(r->Bytes));
    taken.push_back(r);
  }
  EXPECT_EQ(taken.size(), 500u);  // the 501st take yields nothing
  pool.GiveBack(nullptr);         // no-op
  EXPECT_EQ(pool.FreeCount(), 0u);
  pool.GiveBack(taken[7]);
  pool.GiveBack(taken[3]);
  Record* first = pool.Take();
  EXPECT_EQ(first, taken[7]);  // first given back, first out
  for (uint8_t b : first->Bytes) EXPECT_EQ(b, 0);
  EXPECT_EQ(pool.Take(), taken[3]);
  EXPECT_EQ(pool.Take(), nullptr);
}

// Receive threads take and give back records for every frame at once: no record is ever out
// twice, every one comes back, and a take never finds the pool empty while records are free.
TEST(FixedPoolTest, ThreadsNeverShareARecord) {
  struct Owned {
    int Owner;
  };
  FixedPool<Owned> pool(8);
  std::atomic<int> clashes{0}, empties{0};
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        Owned* record = pool.Take();
        if (!record) {
          ++empties;  // at most four of the eight are ever out
          continue;
        }
        record->Owner = t;
        std::this_thread::yield();
        if (record->Owner != t) ++clashes;
        pool.GiveBack(record);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(empties.load(), 0);
  EXPECT_EQ(pool.FreeCount(), 8u);
}

}  // namespace
}  // namespace zv::platform::ndis
