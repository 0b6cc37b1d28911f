/*
 * Runs a table of present tunables strings through HeapTunablesToRestartWith: the thread cache
 * setting is appended after a colon to what is there, and a string that already sets it, to
 * whatever value, asks for no restart.
 */
#include "platform/os/heap_settings.h"

#include <gtest/gtest.h>

namespace zv::platform {
namespace {

TEST(HeapSettingsTest, TheThreadCacheSettingIsAddedUnlessTheEnvironmentSetsIt) {
  const struct {
    const char* Present;      // null: unset
    const char* RestartWith;  // null: no restart
  } Cases[] = {
      {nullptr, "glibc.malloc.tcache_count=0"},
      {"", "glibc.malloc.tcache_count=0"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"},
      {"glibc.malloc.tcache_count=0", nullptr},
      {"glibc.malloc.tcache_count=7", nullptr},  // the administrator's own value
      {"glibc.malloc.arena_max=1:glibc.malloc.tcache_count=3", nullptr},
  };
  for (const auto& c : Cases) {
    // The trace needs a printable string, so the null of the unset case is replaced.
    SCOPED_TRACE(c.Present ? c.Present : "(unset)");
    const std::optional<std::string> restart = HeapTunablesToRestartWith(c.Present);
    if (c.RestartWith == nullptr) {
      EXPECT_FALSE(restart.has_value());
    } else {
      // Stops the test here, since the next line reads the value.
      ASSERT_TRUE(restart.has_value());
      EXPECT_EQ(*restart, c.RestartWith);
    }
  }
}

}  // namespace
}  // namespace zv::platform
