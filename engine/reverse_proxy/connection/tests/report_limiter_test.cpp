#include "engine/reverse_proxy/connection/report_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace zv {
namespace {

using namespace std::chrono_literals;
using Clock = ReportLimiter::Clock;

TEST(ReportLimiterTest, EachKeyIsSaidOncePerInterval) {
  ReportLimiter limiter(60s, 8);
  const Clock::time_point t0 = Clock::now();
  const struct {
    const char* Key;
    Clock::duration At;  // after t0
    bool Due;
  } cases[] = {
      {"failed\nShop\nhttp://10.0.0.5:80/", 0s, true},
      {"failed\nShop\nhttp://10.0.0.5:80/", 59s, false},
      {"failed\nShop\nhttp://10.0.0.6:80/", 59s, true},  // another server, said at once
      {"failed\nBlog\nhttp://10.0.0.5:80/", 59s, true},  // another site
      {"failed\nShop\nhttp://10.0.0.5:80/", 60s, true},  // its interval has passed
      {"failed\nShop\nhttp://10.0.0.5:80/", 61s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Key) + " at " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.At).count()));
    EXPECT_EQ(limiter.Due(c.Key, t0 + c.At), c.Due);
  }
}

// However many keys come, the table holds its capacity at most: a full table says nothing new
// until its entries' interval has passed, and then drops them.
TEST(ReportLimiterTest, TheTableStaysWithinItsCapacity) {
  constexpr std::size_t kCapacity = 64;
  ReportLimiter limiter(60s, kCapacity);
  const Clock::time_point t0 = Clock::now();
  int said = 0;
  for (int i = 0; i < 10000; ++i) {
    if (limiter.Due("failed\nShop\nkey " + std::to_string(i), t0 + std::chrono::milliseconds(i))) {
      ++said;
    }
  }
  EXPECT_EQ(said, static_cast<int>(kCapacity));
  EXPECT_EQ(limiter.Size(), kCapacity);
  // Two intervals on, the old entries are gone and a new key is said again.
  EXPECT_TRUE(limiter.Due("failed\nShop\nlater", t0 + 121s));
  EXPECT_EQ(limiter.Size(), 1u);
  EXPECT_FALSE(limiter.Due("failed\nShop\nlater", t0 + 122s));
}

}  // namespace
}  // namespace zv
