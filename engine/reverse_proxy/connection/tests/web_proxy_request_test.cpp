// The web-proxy form's request side: the browsed address of "url=", the options from the query
// and from the settings cookie.
#include "engine/reverse_proxy/connection/web_proxy_request.h"

#include <gtest/gtest.h>

#include "engine/mtserver/http_util.h"

namespace zv {
namespace {

// Each row goes through ParseWebProxyTarget. Where Address is nullptr the other columns are not
// compared, so they are left empty.
TEST(WebProxyRequest, BrowsedAddresses) {
  const struct {
    const char* Input;
    const char* Address;  // nullptr: refused
    const char* HostPort;
    const char* Path;
    const char* Query;
  } Cases[] = {
      {"http://s.example/a/b.htm?x=1&y=2#top", "http://s.example/a/b.htm?x=1&y=2", "s.example:80",
       "/a/b.htm", "x=1&y=2"},
      {"  s.example ", "http://s.example/", "s.example:80", "/", ""},
      {"HTTPS://S.example:443", "https://S.example/", "S.example:443", "/", ""},
      {"http://127.0.0.1:8081?q", "http://127.0.0.1:8081/?q", "127.0.0.1:8081", "/", "q"},
      {"http://user:pw@s.example/p", "http://s.example/p", "s.example:80", "/p", ""},
      {"http://[::1]:8080/p", "http://[::1]:8080/p", "[::1]:8080", "/p", ""},
      {"ftp://s.example/", nullptr, "", "", ""},
      {"javascript:alert(1)", nullptr, "", "", ""},
      {"http:///p", nullptr, "", "", ""},
      {"http://s.example:0/", nullptr, "", "", ""},
      {"http://s.example:65536/", nullptr, "", "", ""},
      {"http://s.example:8x/", nullptr, "", "", ""},
      {"http://s ex/", nullptr, "", "", ""},
      {"http://s.example\r\nX-Injected: 1/", nullptr, "", "", ""},
      {"http://[::1/", nullptr, "", "", ""},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Input);
    const std::optional<WebProxyTarget> t = ParseWebProxyTarget(c.Input);
    // ASSERT_EQ leaves the test at the first row whose acceptance differs, so the fields below are
    // read just for a target that exists.
    ASSERT_EQ(t.has_value(), c.Address != nullptr);
    if (!t) continue;
    EXPECT_EQ(t->Address, c.Address);
    EXPECT_EQ(t->HostPort, c.HostPort);
    EXPECT_EQ(t->Path, c.Path);
    EXPECT_EQ(t->Query, c.Query);
  }
}

// Covers both sources of the options and the round trip between them, then the lookup of the
// "url=" item.
TEST(WebProxyRequest, OptionsFromTheQueryAndTheCookie) {
  // "ON" counts as on because the value is compared without letter case. "xRemoveScripts" does not
  // switch scripts off, since an item's name is compared from its first character.
  const WebProxyOptions q = WebProxyOptionsFromQuery(
      "convertGET=1&url=http%3A%2F%2Fs&RemoveCookies=on&removereferer=ON&xRemoveScripts=on");
  EXPECT_TRUE(q.RemoveCookies);
  EXPECT_TRUE(q.RemoveReferer);
  EXPECT_FALSE(q.RemoveScripts);
  EXPECT_FALSE(q.RemoveUserAgent);

  // Two options on and two off, so that an option lost or swapped on the way through the cookie
  // would show.
  WebProxyOptions o;
  o.RemoveScripts = true;
  o.RemoveUserAgent = true;
  const std::string value = WebProxyOptionsCookieValue(o);
  // The exact text is pinned, with its leading "&" and the order of the names. A value that failed
  // to decode would turn into "" and miss the comparison.
  EXPECT_EQ(Base64Decode(value).value_or(""),
            "&RemoveScripts=On&RemoveCookies=Off&RemoveUserAgent=On&RemoveReferer=Off");
  const WebProxyOptions back = WebProxyOptionsFromCookieValue(value);
  EXPECT_TRUE(back.RemoveScripts && back.RemoveUserAgent);
  EXPECT_FALSE(back.RemoveCookies || back.RemoveReferer);
  // The blank and the "!" are outside the Base64 alphabet, so decoding fails and the default
  // options come back.
  const WebProxyOptions bad = WebProxyOptionsFromCookieValue("not base64!");
  EXPECT_FALSE(bad.RemoveScripts || bad.RemoveCookies || bad.RemoveUserAgent || bad.RemoveReferer);

  std::string url;
  // The item is found behind another one and in capitals, and its value stays percent-encoded:
  // decoding is left to the caller.
  EXPECT_TRUE(FindWebProxyURLItem("a=1&URL=http%3A%2F%2Fs&b", url));
  EXPECT_EQ(url, "http%3A%2F%2Fs");
  // Both names end in "url=", yet neither item begins with it.
  EXPECT_FALSE(FindWebProxyURLItem("myurl=x&curl=y", url));
}

}  // namespace
}  // namespace zv
