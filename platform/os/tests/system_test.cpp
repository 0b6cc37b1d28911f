#include "platform/os/system.h"

#include <gtest/gtest.h>

#include <ctime>

namespace zv::platform {
namespace {

TEST(SystemTest, TickCountIsMonotonicMilliseconds) {
  const uint64_t a = GetTickCount64();
  timespec pause{0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  const uint64_t b = GetTickCount64();
  EXPECT_GE(b - a, 19u);
  EXPECT_EQ(static_cast<uint32_t>(b), static_cast<uint32_t>(GetTickCount64()) - static_cast<uint32_t>(GetTickCount64() - b));
}

TEST(SystemTest, TimeZoneBiasFollowsTZ) {
  const char* saved = std::getenv("TZ");
  const std::string keep = saved ? saved : "";
  const struct {
    const char* tz;
    int bias;
  } cases[] = {{"UTC0", 0}, {"EST5", 300}, {"JST-9", -540}, {"IST-5:30", -330}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(GetTimeZoneBias(), c.bias);
  }
  if (saved) setenv("TZ", keep.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(SystemTest, VersionNameAndErrorBox) {
  EXPECT_EQ(GetWindowsVersionName(), "Unknown Windows Version");
  std::string got;
  SetErrorBoxSink([&](const std::string& caption, const std::string& message) { got = caption + "|" + message; });
  testing::internal::CaptureStderr();
  ShowErrorBox("Kestrona ZvProxy 7.4 Error", "port taken");
  const std::string err = testing::internal::GetCapturedStderr();
  SetErrorBoxSink(nullptr);
  EXPECT_EQ(err, "Kestrona ZvProxy 7.4 Error: port taken\n");
  EXPECT_EQ(got, "Kestrona ZvProxy 7.4 Error|port taken");
}

}  // namespace
}  // namespace zv::platform
