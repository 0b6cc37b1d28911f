/*
 * Pins the exact text of shared constants, so a version change that reaches only some of the
 * titles and keys fails here.
 */
#include "engine/core/header_constants.h"

#include <gtest/gtest.h>

#include <string>

namespace zv {
namespace {

TEST(HeaderConstants, TitlesAndVersionedKeys) {
  EXPECT_EQ(std::string(ProductTitle) + " Error", "Kestrona ZvProxy 7.4 Error");
  EXPECT_EQ(std::string(GuiProductTitle), "Kestrona ZvProxy GUI 7.4");
  EXPECT_EQ(std::string(OldCacheURLsKey), "OldCacheURLs7.4.6R");
  EXPECT_EQ(std::string("Kestrona ZvProxy ") + ProductVersion, "Kestrona ZvProxy 7.4.6R");
  EXPECT_EQ(std::string(DefaultRuleName), "*://*");
  EXPECT_EQ(std::string(ZeroDigest), std::string(32, '0'));
  // Only the leading space is pinned, not the message's wording.
  EXPECT_EQ(ConnectionErrorMessage[0], ' ');
}

}  // namespace
}  // namespace zv
