// The content proxy's store without a settings file: the per-client request counts and the
// forward-DNS cache (bounded, letter case ignored, cleared).
#include "engine/content_proxy/content_proxy_permissions.h"

#include <gtest/gtest.h>

#include <string>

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
