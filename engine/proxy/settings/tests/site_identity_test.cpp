#include "engine/proxy/settings/site_identity.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(SiteSettingsBaseTest, IdentityAndPorts) {
  SiteIdentity site("Main");
  EXPECT_EQ(site.GetProxyName(), "Main");
  EXPECT_EQ(site.GetSiteSectionName(), "HTTPServerData");
  // Before the ports are known the numbers fall back to the protocol defaults.
  EXPECT_EQ(site.GetHTTPPortNumber(), 80);
  EXPECT_EQ(site.GetHTTPSPortNumber(), 443);
  site.SetPortTexts(8080, 8443);
  EXPECT_EQ(site.GetHTTPPortText(), "8080");
  EXPECT_EQ(site.GetHTTPSPortText(), "8443");
  EXPECT_EQ(site.GetHTTPPortNumber(), 8080);
  EXPECT_EQ(site.GetHTTPSPortNumber(), 8443);
}

}  // namespace
}  // namespace zv
