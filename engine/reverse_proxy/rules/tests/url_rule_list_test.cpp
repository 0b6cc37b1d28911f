#include "engine/reverse_proxy/rules/url_rule_list.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

class TestSite : public SiteSettingsBase {
 public:
  TestSite() : SiteSettingsBase("Main") {}
};

TEST(SiteSettingsBaseTest, IdentityWithoutRules) {
  TestSite site;
  EXPECT_EQ(site.GetProxyName(), "Main");
  EXPECT_EQ(site.GetSiteSectionName(), "HTTPServerData");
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
