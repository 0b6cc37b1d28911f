/*
 * Checks the clock, the time zone offset, the error output and the processor count. The first
 * three run against the real process, so the time zone test has to restore TZ and the error-box
 * test has to remove its sink. The processor count runs on fake sources instead, which lets one
 * table cover affinity, cgroup nesting and quotas whatever machine the tests run on.
 */
#include "platform/os/system.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace zv::platform {
namespace {

TEST(SystemTest, TickCountIsMonotonicMilliseconds) {
  const uint64_t a = GetTickCount64();
  timespec pause{0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  const uint64_t b = GetTickCount64();
  // Allows one millisecond less than the 20 ms pause. There is no upper bound, as a busy machine
  // may sleep longer.
  EXPECT_GE(b - a, 19u);
  EXPECT_EQ(static_cast<uint32_t>(b), static_cast<uint32_t>(GetTickCount64()) - static_cast<uint32_t>(GetTickCount64() - b));
}

// POSIX TZ strings count hours west of Greenwich, the same sign as the bias: "EST5" is 5 * 60 =
// 300 and "IST-5:30" is -330. None of the zones has a daylight saving rule, so the results hold
// all year.
TEST(SystemTest, TimeZoneBiasFollowsTZ) {
  const char* saved = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer from getenv.
  const std::string keep = saved ? saved : "";
  const struct {
    const char* tz;
    int bias;
  } cases[] = {{"UTC0", 0}, {"EST5", 300}, {"JST-9", -540}, {"IST-5:30", -330}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // Makes the C library take up the new TZ; localtime_r need not do so itself.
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
  // The sink refers to a local variable of this test, so it must be gone before the test returns.
  SetErrorBoxSink(nullptr);
  // Standard error gets the joined line with its line break, while the sink receives caption and
  // message apart and without one.
  EXPECT_EQ(err, "Kestrona ZvProxy 7.4 Error: port taken\n");
  EXPECT_EQ(got, "Kestrona ZvProxy 7.4 Error|port taken");
}

TEST(SystemTest, UsableProcessorsAreTheAffinityWithinEveryCgroupQuota) {
  const struct {
    const char* name;
    int affinity;
    const char* membership;  // /proc/self/cgroup, nullptr when it cannot be read
    // Keyed by the cgroup path below /sys/fs/cgroup, so the root is the empty string.
    std::map<std::string, std::string> cpuMax;
    int expected;
  } cases[] = {
      {"affinity alone", 2, nullptr, {}, 2},
      {"unknown affinity: the online processors", 0, nullptr, {}, 8},
      {"no quota", 8, "0::/a.slice/b.scope\n", {{"/a.slice/b.scope", "max 100000\n"}}, 8},
      {"quota rounded up", 8, "0::/a.slice/b.scope\n", {{"/a.slice/b.scope", "150000 100000\n"}}, 2},
      {"affinity narrower than the quota", 1, "0::/b\n", {{"/b", "400000 100000\n"}}, 1},
      {"a parent's quota holds", 8, "0::/a.slice/b.scope\n",
       {{"/a.slice/b.scope", "max 100000\n"}, {"/a.slice", "300000 100000\n"}}, 3},
      {"a container's root quota", 8, "0::/\n", {{"", "200000 100000\n"}}, 2},
      {"less than one processor is one", 8, "0::/b\n", {{"/b", "5000 100000\n"}}, 1},
      {"cgroup v1 lines are not read", 8, "4:cpu,cpuacct:/b\n", {{"/b", "100000 100000\n"}}, 8},
      {"unparsable quota ignored", 8, "0::/b\n", {{"/b", "x 100000\n"}}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorSources sources;
    sources.affinityCount = [&] { return c.affinity; };
    sources.onlineCount = [] { return 8; };
    sources.readFile = [&](const std::string& path) -> std::optional<std::string> {
      if (path == "/proc/self/cgroup") {
        if (c.membership == nullptr) return std::nullopt;
        return std::string(c.membership);
      }
      const std::string root = "/sys/fs/cgroup", tail = "/cpu.max";
      EXPECT_EQ(path.rfind(root, 0), 0u) << path;
      EXPECT_GE(path.size(), root.size() + tail.size()) << path;
      // Cuts the cgroup path out of the middle: "/sys/fs/cgroup/a.slice/cpu.max" gives "/a.slice".
      const auto it = c.cpuMax.find(path.substr(root.size(), path.size() - root.size() - tail.size()));
      // A cgroup not in the table acts as one without a cpu.max file and must not limit the count.
      if (it == c.cpuMax.end()) return std::nullopt;
      return it->second;
    };
    // For the parent's quota case, "max" at the scope sets no limit, the slice allows 300000 /
    // 100000 = 3, the root has no file, and the smaller of 8 and 3 is the result.
    EXPECT_EQ(UsableProcessorCount(sources), c.expected);
  }
}

}  // namespace
}  // namespace zv::platform
