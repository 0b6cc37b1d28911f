#include "engine/core/time_utils.h"

#include <gtest/gtest.h>

#include "platform/vcl/exceptions.h"

namespace zv {
namespace {

class TimeUtilsTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::SetNowForTesting({}); }
};

TEST_F(TimeUtilsTest, GmtAndStamps) {
  const platform::TDateTime local = platform::EncodeDateTime(2026, 12, 12, 17, 35, 49, 0);
  platform::SetNowForTesting([local] { return local; });
  const platform::TDateTime gmt = ToGMT(local);
  EXPECT_DOUBLE_EQ(gmt, local + GetTimeZoneBias() / 1440.0);

  platform::TDateTime later = 0;
  NowGMTPlusTwoMinutes(later);
  EXPECT_NEAR((later - gmt) * 1440.0, 2.0, 1e-6);

  const std::string stamp = CurrentTimeStamp();
  EXPECT_EQ(stamp, std::to_string(static_cast<int64_t>(gmt * 100000000.0)));
  EXPECT_EQ(StampOfLine(stamp + "*text"), std::stoll(stamp));
  EXPECT_THROW(StampOfLine("abc*text"), platform::EConvertError);
}

TEST_F(TimeUtilsTest, FindFirstLineAfterStamp) {
  const std::vector<std::string> lines = {"10*a", "20*b", "20*c", "30*d", "40*e"};
  const struct {
    int64_t Stamp;
    int Index;
  } Cases[] = {{5, 0}, {10, 1}, {15, 1}, {20, 3}, {25, 3}, {35, 4}, {40, -1}, {99, -1}};
  platform::TStringList list;
  for (const auto& l : lines) list.Add(l);
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Stamp);
    EXPECT_EQ(FindFirstLineAfterStamp(lines, 0, 0, c.Stamp), c.Index);
    EXPECT_EQ(FindFirstLineAfterStamp(list, 0, 0, c.Stamp), c.Index);
  }
  EXPECT_EQ(FindFirstLineAfterStamp(std::vector<std::string>{}, 0, 0, 1), -1);
  EXPECT_EQ(FindFirstLineAfterStamp(lines, 5, 0, 1), -1);
  EXPECT_EQ(FindFirstLineAfterStamp(std::vector<std::string>{"7*x"}, 0, 0, 7), -1);
}

}  // namespace
}  // namespace zv
