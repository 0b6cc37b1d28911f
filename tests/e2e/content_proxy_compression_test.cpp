// A content proxy's answers taken whole, in the real engine with curl -x: bodies compressed for
// clients that take gzip as the compression rules and size limits say (set by command through
// the administration server), and HTML pages searched for the content keywords before the client
// sees any of them, also when the server sent them gzip-encoded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/content_proxy_fixture.h"

namespace zv::e2e {
namespace {

class ContentProxyCompressionTest : public ContentProxyFixture {
 protected:
  struct Answer {
    std::string Head, Body;
    bool Has(const std::string& line) const { return Head.find(line + "\r\n") != std::string::npos; }
    std::string Status() const { return Head.size() > 12 ? Head.substr(9, 3) : ""; }
  };
  // GET through the proxy: the head and the body as they arrived (not decoded).
  Answer Get(const std::string& path, std::vector<std::string> options = {}) {
    const std::string base = Home + "/answer";
    std::remove((base + ".h").c_str());
    std::remove((base + ".b").c_str());
    std::vector<std::string> args = {"-D", base + ".h", "-o", base + ".b"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(Origin() + path);
    Curl(args);
    return {ReadFile(base + ".h"), ReadFile(base + ".b")};
  }
  std::string SetCompression(const std::string& types, const std::string& levels,
                             const std::string& minKB, const std::string& maxKB) {
    return Field(Command("SET_CPROXY_COMPRESSION_TYPES",
                         "<compressionExtensions>" + types + "</compressionExtensions>" +
                             "<compressionLevels>" + levels + "</compressionLevels>" +
                             "<compressionMinSize>" + minKB + "</compressionMinSize>" +
                             "<compressionMaxSize>" + maxKB + "</compressionMaxSize>"),
                 "result");
  }
  std::string SetContentKeywords(const std::string& words) {
    return Field(Command("SET_CPROXY_CONTENT_FILTER_SETTINGS",
                         "<urlFilterEnabled>false</urlFilterEnabled>"
                         "<contentFilterEnabled>true</contentFilterEnabled>"
                         "<urlFilterData></urlFilterData><contentFilterData>" +
                             words + "</contentFilterData>"),
                 "result");
  }
};

TEST_F(ContentProxyCompressionTest, BodiesAreCompressedByTypeAndSize) {
  StartProxy();
  // The rules and limits by command: a negative size is refused and changes nothing.
  ASSERT_EQ(SetCompression("text/html,text/css", "6,9", "1", "64"), "true");
  EXPECT_EQ(SetCompression("image/png", "5", "-1", "64"), "false");
  const std::string got = Command("GET_CPROXY_COMPRESSION_TYPES");
  EXPECT_EQ(Field(got, "compressionExtensions"), "text/html,text/css");
  EXPECT_EQ(Field(got, "compressionLevels"), "6,9");
  EXPECT_EQ(Field(got, "compressionMinSize"), "1");
  EXPECT_EQ(Field(got, "compressionMaxSize"), "64");
  // The listener takes the size limits when it starts.
  ASSERT_EQ(Field(Command("RESTART_CPROXY_SERVER"), "result"), "true");
  ASSERT_TRUE(WaitForPort(ProxyPort));

  const std::vector<std::string> gzip = {"-H", "Accept-Encoding: gzip"};
  const struct {
    const char* Path;
    size_t Size;
    bool Compressed;
  } cases[] = {
      {"/page?bytes=5000", 5000, true},
      {"/page?bytes=5000&type=text/css", 5000, true},
      {"/page?bytes=5000&type=image/png", 5000, false},  // no rule for the type
      {"/page?bytes=500", 500, false},                   // below the smallest size
      {"/page?bytes=100000", 100000, false},             // above the largest size
  };
  for (int round = 0; round < 2; ++round) {  // fetched, then from the cache
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Path) + (round == 0 ? " fetched" : " stored"));
      const Answer a = Get(c.Path, gzip);
      ASSERT_EQ(a.Status(), "200") << a.Head << Stderr();
      EXPECT_EQ(a.Has("Content-Encoding: gzip"), c.Compressed) << a.Head;
      EXPECT_EQ(a.Has("Vary: Accept-Encoding"), c.Compressed) << a.Head;
      EXPECT_TRUE(a.Has("Content-Length: " + std::to_string(a.Body.size()))) << a.Head;
      if (c.Compressed) {
        ASSERT_GE(a.Body.size(), 3u);
        EXPECT_EQ(a.Body.substr(0, 3), std::string("\x1f\x8b\x08"));
        EXPECT_LT(a.Body.size(), c.Size);
        EXPECT_EQ(Get(c.Path, {"--compressed"}).Body.size(), c.Size) << "inflates to the page";
      } else {
        EXPECT_EQ(a.Body.size(), c.Size);
      }
    }
  }
  // A client that does not take gzip gets the page as it is; one that gives gzip the weight 0
  // refuses it, also for a page whose compressed copy is stored.
  const Answer plain = Get("/page?bytes=6000");
  EXPECT_FALSE(plain.Has("Content-Encoding: gzip")) << plain.Head;
  EXPECT_EQ(plain.Body.size(), 6000u);
  for (const char* refusal : {"Accept-Encoding: gzip;q=0", "Accept-Encoding: br, gzip; q=0.0"}) {
    SCOPED_TRACE(refusal);
    const Answer refused = Get("/page?bytes=5000", {"-H", refusal});
    EXPECT_FALSE(refused.Has("Content-Encoding: gzip")) << refused.Head;
    EXPECT_EQ(refused.Body.size(), 5000u);
  }

  // An engine restart keeps the rules.
  ExpectCleanStop(Engine);
  Engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  EXPECT_EQ(Field(Command("GET_CPROXY_COMPRESSION_TYPES"), "compressionLevels"), "6,9");
}

TEST_F(ContentProxyCompressionTest, PagesHoldingAContentKeywordAreBlocked) {
  StartProxy();
  ASSERT_EQ(SetContentKeywords("nothing here;LAZY Dog"), "true");
  const struct {
    const char* Path;
    const char* Status;
  } cases[] = {
      {"/page?bytes=2000", "403"},
      {"/page?bytes=2000&gzip=1", "403"},             // searched inflated
      {"/page?bytes=2000&type=text/plain", "200"},    // only HTML pages are searched
      {"/page?bytes=2000&type=none", "403"},          // a page of no type is taken for HTML
      {"/page?bytes=2000&gzip=2", "403"},             // two codings: not readable, not passed
      {"/page?bytes=2000&gzip=1&split=20", "403"},    // the word in the second gzip member
      {"/webpage", "200"},                            // no keyword in it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    for (const auto& options : {std::vector<std::string>{}, std::vector<std::string>{"--compressed"}}) {
      const Answer a = Get(c.Path, options);
      EXPECT_EQ(a.Status(), c.Status) << a.Head;
      if (std::string(c.Status) == "403") {
        EXPECT_NE(a.Body.find("Content Blocked"), std::string::npos) << a.Body;
      }
    }
  }
  // A searched page of two gzip members reaches a client that takes no gzip whole.
  ASSERT_EQ(SetContentKeywords("nothing here"), "true");
  const Answer twoMembers = Get("/page?bytes=2000&gzip=1&split=20");
  EXPECT_EQ(twoMembers.Status(), "200") << twoMembers.Head;
  EXPECT_EQ(twoMembers.Body.size(), 2000u);
  ASSERT_EQ(SetContentKeywords("nothing here;LAZY Dog"), "true");
  // A page larger than a page may be searched is never relayed unsearched.
  EXPECT_NE(StatusOf(Origin() + "/page?bytes=3000000&x=1"), "200");
  // The keyword list ends at its first empty entry.
  ASSERT_EQ(SetContentKeywords("nothing here;;lazy dog"), "true");
  EXPECT_EQ(StatusOf(Origin() + "/page?bytes=2000"), "200");
}

}  // namespace
}  // namespace zv::e2e
