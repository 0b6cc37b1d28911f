/*
 * Checks that the IPv4 address table is appended to the caller's vector, includes loopback, and is
 * sorted and free of duplicates.
 */
#include "platform/os/local_addresses.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace zv::platform {
namespace {

TEST(LocalAddressesTest, TableHoldsLoopbackSortedWithoutDuplicates) {
  std::vector<uint32_t> table{12345};  // existing entries are kept
  ASSERT_TRUE(GetIpAddrTable(table));
  ASSERT_GE(table.size(), 2u);
  EXPECT_EQ(table[0], 12345u);
  // Leaves out the entry put in beforehand, which is not part of the sorted range.
  const std::vector<uint32_t> own(table.begin() + 1, table.end());
  EXPECT_NE(std::find(own.begin(), own.end(), htonl(INADDR_LOOPBACK)), own.end());
  EXPECT_TRUE(std::is_sorted(own.begin(), own.end(),
                             [](uint32_t a, uint32_t b) { return ntohl(a) < ntohl(b); }));
  // Comparing neighbours is enough to find duplicates because the range is sorted.
  EXPECT_EQ(std::adjacent_find(own.begin(), own.end()), own.end());
}

}  // namespace
}  // namespace zv::platform
