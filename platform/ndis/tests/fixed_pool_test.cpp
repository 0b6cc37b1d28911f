#include "platform/ndis/fixed_pool.h"

#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
}  // namespace zv::platform::ndis
