#include "engine/core/system_utils.h"

#include <gtest/gtest.h>

#include "platform/os/system.h"

namespace zv {
namespace {

TEST(SystemUtils, VersionNameAndErrorBox) {
  EXPECT_EQ(GetWindowsVersionName(), "Unknown Windows Version");
  std::string caption;
  platform::SetErrorBoxSink([&](const std::string& c, const std::string&) { caption = c; });
  ShowErrorBox("Unable to start", false);
  EXPECT_EQ(caption, "Kestrona ZvProxy 7.4 Error");
  ShowErrorBox("Unable to start", true);
  EXPECT_EQ(caption, "Error");
  platform::SetErrorBoxSink({});
}

}  // namespace
}  // namespace zv
