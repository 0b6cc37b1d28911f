/*
 * Pins the text of a content proxy's object key, built from proxy name, scheme, user, host with
 * port, path and query, and checks that keys stay apart when one of the first three differs.
 */
#include "engine/content_proxy/object_key.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(ContentProxyObjectKeyTest, NamesProxyUserAndFullURL) {
  const struct {
    const char *Proxy, *Scheme, *User, *HostPort, *Path, *Query, *Key;
  } Cases[] = {
      {"Default", "http", "guest", "10.0.0.5:80", "/a/b.html", "x=1",
       "<CProxy:Default>http://guest@10.0.0.5:80/a/b.html?x=1"},
      {"Default", "http", "guest", "10.0.0.5:80", "/", "", "<CProxy:Default>http://guest@10.0.0.5:80/"},
      {"fwd", "https", "alice", "example.test:443", "/p", "",
       "<CProxy:fwd>https://alice@example.test:443/p"},
      {"fwd", "http", "guest", "[::1]:8081", "/v6", "q", "<CProxy:fwd>http://guest@[::1]:8081/v6?q"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Key);
    // The port stays in the key even where it is the scheme's default, and an empty query adds no
    // question mark.
    EXPECT_EQ(ContentProxyObjectKey(c.Proxy, c.Scheme, c.User, c.HostPort, c.Path, c.Query), c.Key);
  }
}

TEST(ContentProxyObjectKeyTest, KeysNeverMeetAcrossSchemesProxiesOrUsers) {
  // Port 8443 is kept for both schemes, so only the scheme text can separate http from https.
  const std::string base = ContentProxyObjectKey("fwd", "http", "guest", "h:8443", "/o", "");
  EXPECT_NE(base, ContentProxyObjectKey("fwd", "https", "guest", "h:8443", "/o", ""));
  EXPECT_NE(base, ContentProxyObjectKey("other", "http", "guest", "h:8443", "/o", ""));
  EXPECT_NE(base, ContentProxyObjectKey("fwd", "http", "bob", "h:8443", "/o", ""));
}

}  // namespace
}  // namespace zv
