// The content proxy's store without a settings file: the per-client request counts and the
// forward-DNS cache (bounded, letter case ignored, cleared).
#include "engine/content_proxy/content_proxy_permissions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zv {
namespace {

TEST(ContentProxyPermissionsTest, PerClientCountsFollowTheLimit) {
  ContentProxyPermissions store("counts");
  // No limit: nothing is counted.
  EXPECT_TRUE(store.AddClientConnection("10.0.0.1"));
  EXPECT_EQ(store.ClientConnectionCount("10.0.0.1"), 0);
  store.SetConnectionsPerIP(2);
  const struct { const char* Step; bool Result; int Count; } Cases[] = {
      {"add", true, 1}, {"add", true, 2}, {"add", false, 3}, {"release", true, 2},
      {"add", false, 3}, {"release", true, 2}, {"release", true, 1}, {"add", true, 2},
      {"release", true, 1}, {"release", true, 0}, {"release", true, 0},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.Step) + " -> " + std::to_string(c.Count));
    if (std::string(c.Step) == "add") {
      EXPECT_EQ(store.AddClientConnection("10.0.0.1"), c.Result);
    } else {
      store.ReleaseClientConnection("10.0.0.1");
    }
    EXPECT_EQ(store.ClientConnectionCount("10.0.0.1"), c.Count);
  }
  EXPECT_EQ(store.ClientConnectionCount("10.0.0.2"), 0) << "another client is counted apart";
}

int64_t gSecond = 0;
int64_t FakeSeconds() { return gSecond; }

// With Bandwidth 100 the quota is reached at 102,400 bytes of one second and stays reached until
// the count starts again; with 0 nothing is ever over.
TEST(ContentProxyPermissionsTest, TrafficQuotaOfOneSecond) {
  ContentProxyPermissions store("quota");
  store.SetSecondsSource(FakeSeconds);
  gSecond = 5;
  EXPECT_FALSE(store.AddTraffic(int64_t{1} << 40)) << "no quota";
  EXPECT_FALSE(store.IsOverQuota());
  store.SetBandwidthLimit(100);
  store.ResetTrafficCounter();
  EXPECT_FALSE(store.AddTraffic(102399));
  EXPECT_FALSE(store.IsOverQuota());
  EXPECT_TRUE(store.AddTraffic(1));
  EXPECT_TRUE(store.IsOverQuota());
  EXPECT_TRUE(store.AddTraffic(1));
  store.ResetTrafficCounter();
  EXPECT_FALSE(store.IsOverQuota());
  EXPECT_TRUE(store.AddTraffic(102400));
  gSecond = 6;  // a new second starts a new count
  EXPECT_FALSE(store.IsOverQuota());
  EXPECT_FALSE(store.AddTraffic(1000));
  store.SetBandwidthLimit(int64_t{1} << 62);  // bytes beyond 64 bits: no cap
  EXPECT_FALSE(store.AddTraffic(int64_t{1} << 61));
}

// The quota counted is the one set last, whichever way it was set: the options command stores
// all general values at once, and a change to 0 ends the quota at once.
TEST(ContentProxyPermissionsTest, TrafficQuotaFollowsTheGeneralValues) {
  ContentProxyPermissions store("quota-values");
  store.SetSecondsSource(FakeSeconds);
  gSecond = 9;
  ContentProxyGeneralValues values = store.GetGeneralValues();
  values.Bandwidth = 100;
  store.SetGeneralValues(values);
  EXPECT_EQ(store.GetBandwidthLimit(), 100);
  EXPECT_FALSE(store.AddTraffic(102399));
  EXPECT_TRUE(store.AddTraffic(1)) << "the quota set with the general values counts";
  EXPECT_EQ(store.QuotaLeft(), 0);
  values.Bandwidth = 200;
  store.SetGeneralValues(values);
  EXPECT_FALSE(store.IsOverQuota()) << "a larger quota leaves room in the same second";
  EXPECT_EQ(store.QuotaLeft(), 204800 - 102400);
  store.SetBandwidthLimit(1);
  EXPECT_TRUE(store.IsOverQuota());
  EXPECT_EQ(store.QuotaLeft(), 0);
  values.Bandwidth = 0;
  store.SetGeneralValues(values);
  EXPECT_FALSE(store.IsOverQuota());
  EXPECT_FALSE(store.AddTraffic(int64_t{1} << 40));
  EXPECT_EQ(store.QuotaLeft(), INT64_MAX) << "no quota: no bound";
  gSecond = 100;
  store.SetBandwidthLimit(2);
  EXPECT_EQ(store.QuotaLeft(), 2048) << "a new second's whole share";
  EXPECT_FALSE(store.AddTraffic(2047));
  EXPECT_EQ(store.QuotaLeft(), 1);
  // A piece counted once moved may pass the quota: the seconds after pay for it.
  EXPECT_TRUE(store.AddTraffic(2953));  // 5000: 2952 beyond the quota
  gSecond = 101;
  EXPECT_TRUE(store.IsOverQuota()) << "2952 left to count, over the 2048 of this second";
  EXPECT_EQ(store.QuotaLeft(), 0);
  gSecond = 102;
  EXPECT_EQ(store.QuotaLeft(), 2048 - 904);
  gSecond = 110;
  EXPECT_EQ(store.QuotaLeft(), 2048);
  // A new quota: what passed the old one is no debt beyond the current second.
  EXPECT_TRUE(store.AddTraffic(100000));
  store.SetBandwidthLimit(1);
  EXPECT_EQ(store.QuotaLeft(), 0);
  gSecond = 111;
  EXPECT_EQ(store.QuotaLeft(), 1024);
}

TEST(ContentProxyPermissionsTest, ForwardDNSCacheIsBoundedAndIgnoresCase) {
  ContentProxyPermissions store("dns");
  store.CacheHostAddress("Example.COM", "192.0.2.1");
  EXPECT_EQ(store.GetCachedHostAddress("example.com"), "192.0.2.1");
  store.CacheHostAddress("EXAMPLE.com", "192.0.2.2");
  EXPECT_EQ(store.GetCachedHostAddress("example.com"), "192.0.2.2") << "replaced, not added";
  for (std::size_t i = 0; i < ContentProxyPermissions::MaxTableEntries; ++i) {
    store.CacheHostAddress("h" + std::to_string(i), "192.0.2.3");
  }
  EXPECT_EQ(store.GetCachedHostAddress("example.com"), "") << "the oldest entry went first";
  EXPECT_EQ(store.GetCachedHostAddress("h0"), "192.0.2.3");
  store.ClearDNSCaches();
  EXPECT_EQ(store.GetCachedHostAddress("h0"), "");
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

TEST(ContentProxyPermissionsTest, ClientHostNamesCountOnlyWhenConfirmedAndAreBounded) {
  ContentProxyPermissions store("names");
  ClientAccessLists& lists = store.GetClientAccessLists();
  // A resolver double: what each name resolves to.
  lists.SetForwardResolver([](const std::string& name) -> std::vector<std::string> {
    if (name == "good.example") return {"10.0.0.9", "10.0.0.5"};
    if (name == "liar.example") return {"10.9.9.9"};
    return {};
  });
  const struct { const char* Address; const char* Reverse; const char* Cached; } Cases[] = {
      {"10.0.0.5", "good.example", "good.example"},
      {"10.0.0.6", "liar.example", "-"},
      {"10.0.0.7", "-", "-"},
      {"10.0.0.8", "Error : no name", "-"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Address);
    lists.CacheClientHostName(c.Address, c.Reverse);
    EXPECT_EQ(lists.GetCachedClientHostName(c.Address), c.Cached);
  }
  for (std::size_t i = 0; i < ClientAccessLists::MaxHostNameCacheEntries; ++i) {
    lists.CacheClientHostName("a" + std::to_string(i), "-");
  }
  EXPECT_EQ(lists.GetCachedClientHostName("10.0.0.5"), "") << "the oldest address went first";
  EXPECT_EQ(lists.GetCachedClientHostName("a0"), "-");
  store.ClearDNSCaches();
  EXPECT_EQ(lists.GetCachedClientHostName("a0"), "");
}

}  // namespace
}  // namespace zv
