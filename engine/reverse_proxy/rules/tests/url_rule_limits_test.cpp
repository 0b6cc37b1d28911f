#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/proxy/settings/tests/rules_test_util.h"

namespace zv {
namespace {

class UrlRuleLimitsTest : public rulestest::SiteFolder {};

TEST_F(UrlRuleLimitsTest, BandwidthBudgetPerSecond) {
  ReverseProxyPermissions site("Main");
  site.LoadSettings(80, 443);
  URLRulePtr rule = site.GetDefaultRule();
  rule->SetBandwidthLimit(1);
  EXPECT_FALSE(rule->AddBandwidthUsage(1023));
  EXPECT_FALSE(rule->IsBandwidthLimitReached());
  EXPECT_TRUE(rule->AddBandwidthUsage(1));
  EXPECT_TRUE(rule->IsBandwidthLimitReached());
  site.ResetRuleBandwidthCounters();  // the next second's budget
  EXPECT_FALSE(rule->IsBandwidthLimitReached());
  // Without a limit the budget is never used up; a counted byte still reports "reached".
  rule->SetBandwidthLimit(0);
  EXPECT_FALSE(rule->AddBandwidthUsage(int64_t{1} << 40));
  EXPECT_TRUE(rule->IsBandwidthLimitReached());
  // The budget is computed in 64 bits.
  rule->SetBandwidthUsage(0);
  rule->SetBandwidthLimit(int64_t{3} << 30);  // 3 TiB per second
  EXPECT_FALSE(rule->AddBandwidthUsage((int64_t{3} << 40) - 1));
  // A stored limit too large to count in bytes is a budget never used up, one below any
  // negative number always used up.
  for (const auto& [limit, usedUp] : {std::pair{INT64_MAX, false}, std::pair{INT64_MIN, true}}) {
    rule->SetBandwidthUsage(0);
    rule->SetBandwidthLimit(limit);
    EXPECT_EQ(rule->AddBandwidthUsage(int64_t{1} << 20), usedUp) << limit;
    EXPECT_EQ(rule->IsBandwidthLimitReached(), usedUp) << limit;
  }
}

TEST_F(UrlRuleLimitsTest, ConnectionsPerAddress) {
  ReverseProxyURLPermissions rule("Main", "*://a/");
  EXPECT_TRUE(rule.AddClientIPConnection("10.0.0.1"));  // no limit: nothing counted
  rule.SetConnectionsPerIP(2);
  EXPECT_TRUE(rule.AddClientIPConnection("10.0.0.2"));
  EXPECT_TRUE(rule.AddClientIPConnection("10.0.0.2"));
  EXPECT_FALSE(rule.AddClientIPConnection("10.0.0.2"));  // counted until released
  EXPECT_TRUE(rule.AddClientIPConnection("10.0.0.3"));   // addresses count apart
  rule.RemoveClientIPConnection("10.0.0.2");
  rule.RemoveClientIPConnection("10.0.0.2");
  EXPECT_TRUE(rule.AddClientIPConnection("10.0.0.2"));   // back at 2
  EXPECT_FALSE(rule.AddClientIPConnection("10.0.0.2"));  // 3 > 2
  rule.RemoveClientIPConnection("10.9.9.9");             // never counted: nothing changes
  // A limit of 0 freezes the counts; they apply again when a limit returns.
  rule.SetConnectionsPerIP(0);
  rule.RemoveClientIPConnection("10.0.0.2");
  rule.SetConnectionsPerIP(3);
  EXPECT_FALSE(rule.AddClientIPConnection("10.0.0.2"));  // 4 > 3
  for (int i = 0; i < 4; ++i) rule.RemoveClientIPConnection("10.0.0.2");
  EXPECT_TRUE(rule.AddClientIPConnection("10.0.0.2"));  // the entry was deleted at 0
}

TEST_F(UrlRuleLimitsTest, CountingIsExactAcrossThreads) {
  ReverseProxyURLPermissions rule("Main", "*://a/");
  rule.SetConnectionsPerIP(100000);
  rule.SetBandwidthLimit(1000000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        rule.AddClientIPConnection("10.0.0.1");
        rule.AddBandwidthUsage(1024);
      }
    });
  }
  for (auto& t : threads) t.join();
  rule.SetConnectionsPerIP(4000);
  EXPECT_FALSE(rule.AddClientIPConnection("10.0.0.1"));  // 4001
  EXPECT_FALSE(rule.AddBandwidthUsage(int64_t{1024} * (1000000 - 4000) - 1));
  EXPECT_TRUE(rule.AddBandwidthUsage(1));
}

}  // namespace
}  // namespace zv
