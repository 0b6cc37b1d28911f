#include "engine/proxy/settings/site_settings_base.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

class TestSite : public SiteSettingsBase {
 public:
  TestSite() : SiteSettingsBase("Main") {}
};

TEST(SiteSettingsBaseTest, IdentityAndPorts) {
  TestSite site;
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
  EXPECT_EQ(site.GetDefaultRule(), nullptr);
}

TEST(SiteSettingsBaseTest, SnapshotFollowsPublishedChangesOnly) {
  TZvThreadList table;
  EXPECT_TRUE(table.Snapshot()->empty());
  URLRuleList& rules = table.LockList();
  rules.push_back(nullptr);
  // Not yet published: readers still see the old table.
  EXPECT_TRUE(table.Snapshot()->empty());
  table.ListChanged();
  table.UnlockList();
  auto snap = table.Snapshot();
  EXPECT_EQ(snap->size(), 1u);
  table.LockList().clear();
  table.ListChanged();
  table.UnlockList();
  // An older snapshot stays valid and unchanged for whoever holds it.
  EXPECT_EQ(snap->size(), 1u);
  EXPECT_TRUE(table.Snapshot()->empty());
}

}  // namespace
}  // namespace zv
