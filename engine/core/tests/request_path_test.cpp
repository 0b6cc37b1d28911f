#include "engine/core/request_path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zv {
namespace {

TEST(RequestPath, OnePathOneMeaning) {
  // Refused: nullptr.
  const struct {
    const char* In;
    const char* Path;
    const char* Match;
  } Cases[] = {
      {"/", "/", "/"},
      {"*", "*", "*"},
      {"/admin/secret.txt", "/admin/secret.txt", "/admin/secret.txt"},
      {"/public/../admin/secret.txt", "/admin/secret.txt", "/admin/secret.txt"},
      {"/public/%2e%2e/admin/x", "/admin/x", "/admin/x"},
      {"/public/%2E%2E/admin/x", "/admin/x", "/admin/x"},
      {"/./admin/x", "/admin/x", "/admin/x"},
      {"/%61dmin/%7Euser/%41-%5F", "/admin/~user/A-_", "/admin/~user/A-_"},
      {"/a/b/.", "/a/b/", "/a/b/"},
      {"/a/b/..", "/a/", "/a/"},
      {"/a/./b/../c/", "/a/c/", "/a/c/"},
      {"/a//../b", "/a/b", "/a/b"},
      // Separators a back end may decode: forwarded as they came, matched as "/".
      {"/admin%2fsecret.txt", "/admin%2fsecret.txt", "/admin/secret.txt"},
      {"/admin%5Csecret.txt", "/admin%5Csecret.txt", "/admin/secret.txt"},
      {"/admin\\secret.txt", "/admin\\secret.txt", "/admin/secret.txt"},
      {"//admin///x", "//admin///x", "/admin/x"},
      // Reserved and other encodings stay as written.
      {"/a%20b/%3Bc%25", "/a%20b/%3Bc%25", "/a%20b/%3Bc%25"},
      {"/%C3%A9t%C3%A9", "/%C3%A9t%C3%A9", "/%C3%A9t%C3%A9"},
      {"/a..b/.c/..d", "/a..b/.c/..d", "/a..b/.c/..d"},
      // Path parameters (";..." in a segment), which many back ends drop before they read the
      // segment: forwarded as they came, matched without them.
      {"/admin;x/secret.txt", "/admin;x/secret.txt", "/admin/secret.txt"},
      {"/admin;/x;a=b;c", "/admin;/x;a=b;c", "/admin/x"},
      {"/a;b%2fadmin;c/x", "/a;b%2fadmin;c/x", "/a/admin/x"},
      {"/;x/a", "/;x/a", "/a"},
      // Above the root, broken or NUL encodings, dot segments hidden behind encoded separators
      // or before path parameters.
      {"/public/..;/admin/x", nullptr, nullptr},
      {"/public/.;x/admin", nullptr, nullptr},
      {"/public/..;", nullptr, nullptr},
      {"/..", nullptr, nullptr},
      {"/../admin", nullptr, nullptr},
      {"/app/./../../secret", nullptr, nullptr},
      {"/a/%2e%2e/%2E%2E/b", nullptr, nullptr},
      {"/a%00b", nullptr, nullptr},
      {"/a%2", nullptr, nullptr},
      {"/a%zz", nullptr, nullptr},
      {"/public/..%2fadmin/x", nullptr, nullptr},
      {"/public/%2e%2e%2Fadmin/x", nullptr, nullptr},
      {"/public\\..\\admin/x", nullptr, nullptr},
      {"/a/.%5C", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"a/b", nullptr, nullptr},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.In);
    NormalisedRequestPath out;
    const bool ok = NormaliseRequestPath(c.In, out);
    ASSERT_EQ(ok, c.Path != nullptr) << out.Path << " | " << out.Match;
    if (!ok) continue;
    EXPECT_EQ(out.Path, c.Path);
    EXPECT_EQ(out.Match, c.Match);
  }
}

// The quick check lets a caller skip the full reading: it may take a path only when the full
// reading gives that path back unchanged as both forms.
void ExpectQuickAgreesWithFull(std::string_view in) {
  NormalisedRequestPath out;
  const bool full = NormaliseRequestPath(in, out);
  if (!IsNormalRequestPath(in)) return;
  ASSERT_TRUE(full) << in;
  EXPECT_EQ(out.Path, in);
  EXPECT_EQ(out.Match, in);
}

TEST(RequestPath, QuickCheckTakesOnlyPathsTheFullReadingKeeps) {
  const struct {
    const char* In;
    bool Quick;
  } Cases[] = {
      {"/", true},
      {"/1k.bin", true},
      {"/a/b/c.html", true},
      {"/a/", true},
      {"/a.b/c..d/e.", true},
      {"/~user/A-_:@!$&'()*+,=", true},
      // Each class that needs the full reading.
      {"", false},
      {"*", false},
      {"a/b", false},
      {"http://host/a", false},
      {"/a%41", false},       // an encoding (decoded or kept)
      {"/a%2fb", false},      // an encoded separator
      {"/a%2e%2e/b", false},  // encoded dots
      {"/a%", false},         // a broken encoding
      {"/a\\b", false},       // a backslash separator
      {"//a", false},         // a doubled slash
      {"/a//b", false},
      {"/./a", false},  // dot segments
      {"/a/..", false},
      {"/a/.", false},
      {"/../a", false},
      {"/.well-known/x", false},  // a segment starting with a dot: read fully, kept
      {"/a/.b", false},
      {"/a;b/c", false},  // a path parameter
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(IsNormalRequestPath(c.In), c.Quick);
    ExpectQuickAgreesWithFull(c.In);
  }
  // Random short paths over the characters that matter to the reading.
  constexpr std::string_view kAlphabet = "/.%2e5cfA\\;";
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7FFF;
  };
  int quick = 0;
  for (int n = 0; n < 200000; ++n) {
    std::string in = next() % 8 == 0 ? "" : "/";
    const size_t length = next() % 9;
    for (size_t i = 0; i < length; ++i) in += kAlphabet[next() % kAlphabet.size()];
    quick += IsNormalRequestPath(in) ? 1 : 0;
    ExpectQuickAgreesWithFull(in);
    if (HasFailure()) break;
  }
  EXPECT_GT(quick, 1000);  // the loop reaches the quick path too
}

TEST(RequestPath, HostComparedWithoutCaseAndTrailingDot) {
  const struct {
    const char* In;
    const char* Out;  // nullptr: refused
  } Cases[] = {
      {"probe.", "probe"}, {"Shop.Example.", "shop.example"}, {"SHOP", "shop"}, {"", ""},
      {"127.0.0.1", "127.0.0.1"}, {"[::1]", "[::1]"}, {"a..b", nullptr}, {".a", nullptr},
      {"a..", nullptr}, {".", ""},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.In);
    std::string out;
    ASSERT_EQ(NormaliseRequestHost(c.In, out), c.Out != nullptr) << out;
    if (c.Out != nullptr) {
      EXPECT_EQ(out, c.Out);
      // A normalised name is its own form (the reverse proxy takes a host equal to the last
      // one's form without normalising it again).
      std::string again = "stale";
      EXPECT_TRUE(NormaliseRequestHost(out, again));
      EXPECT_EQ(again, out);
    }
  }
}

TEST(RequestPath, RulePrefixCutWhereTheRuleSawItEnd) {
  const struct {
    const char* Path;
    std::size_t Count;
    const char* Rest;
  } Cases[] = {
      {"/app/x/y", 1, "x/y"},         {"/app", 1, ""},           {"/app/", 1, ""},
      {"/app%2Fx/y", 1, "x/y"},       {"//app//x", 1, "x"},      {"/a/b/c", 0, "a/b/c"},
      {"/app\\x%5cy", 1, "x%5cy"},    {"/a/b/c", 5, ""},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.Path) + " " + std::to_string(c.Count));
    EXPECT_EQ(SkipPathSegments(c.Path, c.Count), c.Rest);
  }
}

}  // namespace
}  // namespace zv
