/*
 * Checks the HTTP helpers for escaping, paths, content types, dates and digests against fixed
 * answers. Table rows run under SCOPED_TRACE with EXPECT, so a failure names its input and the
 * remaining rows still run. The tests share no state, so their order doesn't matter.
 */
#include "engine/mtserver/http_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zv {
namespace {

TEST(HttpUtilTest, UrlEncodeAndDecode) {
  EXPECT_EQ(UrlEncode("a b/é~.-_"), "a%20b%2F%C3%A9~.-_");
  // A percent sign without two hex digits after it is kept as text, so 100% and %zz%4 come back
  // unchanged.
  const struct {
    const char* In;
    const char* Out;
  } Cases[] = {
      {"/a%20b", "/a b"}, {"%2e%2E", ".."}, {"100%", "100%"}, {"%zz%4", "%zz%4"},
      {"a+b", "a+b"},     {"%C3%A9", "é"},  {"", ""},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(UrlDecode(c.In), c.Out);
  }
  EXPECT_EQ(UrlDecode("a+b", true), "a b");
  EXPECT_EQ(UrlDecode(UrlEncode("x y\xff\x01/?")), "x y\xff\x01/?");
}

TEST(HttpUtilTest, AbsolutisePathFoldsDots) {
  // At the root a further .. is dropped: /www/../../../etc/passwd reaches / at the first .., stays
  // there for the next two, and ends as /etc/passwd.
  const struct {
    const char* In;
    const char* Out;
  } Cases[] = {
      {"/", "/"},
      {"/www/", "/www"},
      {"/www//a/./b", "/www/a/b"},
      {"/www/a/../b", "/www/b"},
      {"/www/../../../etc/passwd", "/etc/passwd"},
      {"/..", "/"},
      {"/www/a/..", "/www"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(AbsolutisePath(c.In), c.Out);
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(AbsolutisePath("sub/x"), AbsolutisePath(std::string(cwd) + "/sub/x"));
}

TEST(HttpUtilTest, PathIsInsideComparesWholeSegments) {
  EXPECT_TRUE(PathIsInside("/www", "/www"));
  EXPECT_TRUE(PathIsInside("/www", "/www/a"));
  EXPECT_TRUE(PathIsInside("/www/", "/www/a"));
  // A plain prefix comparison would accept this one; the match has to end at a slash or at the end
  // of the path.
  EXPECT_FALSE(PathIsInside("/www", "/wwwx"));
  EXPECT_FALSE(PathIsInside("/www", "/ww"));
  EXPECT_FALSE(PathIsInside("/www", "/etc"));
  EXPECT_TRUE(PathIsInside("/", "/etc"));
}

TEST(HttpUtilTest, HtmlEscapeAndQuotedString) {
  EXPECT_EQ(TextToHtmlText("<a href=\"x\">&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(QuoteString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // CR and LF are dropped so the quoted text can't break a header line, while the tab stays.
  EXPECT_EQ(QuoteString("x\r\ny\tz"), "\"xy\tz\"");
}

TEST(HttpUtilTest, ContentTypeByExtension) {
  const struct {
    const char* Name;
    const char* Type;
  } Cases[] = {
      {"/d/INDEX.HTM", "text/html"},  {"a.html", "text/html"},   {"p.JPeG", "image/jpeg"},
      {"x.wmlscriptc", "application/vnd.wap.wmlscriptc"},        {"r.txt", "text/plain"},
      {"noext", "application/binary"}, {"a.tar.gz", "application/binary"},
      {"/dir.htm/file", "application/binary"},                   {"z.pdf", "application/pdf"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_STREQ(DocumentToContentType(c.Name), c.Type);
  }
}

TEST(HttpUtilTest, DatesAreGmt) {
  EXPECT_EQ(RFC1123_Date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(RFC1123_Date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpUtilTest, Base64AndDigests) {
  // Lengths 0 to 6 cover each remainder of three, and so results with no, one and two padding
  // characters.
  const char* Plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", "a:b:c"};
  for (const char* p : Plain) {
    SCOPED_TRACE(p);
    const auto back = Base64Decode(Base64Encode(p));
    // Stops the test here, because reading an empty optional on the next line would be undefined.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(*Base64Decode(" Zm9vYg== "), "foob");
  EXPECT_FALSE(Base64Decode("Zm9v!mFy").has_value());
  EXPECT_FALSE(Base64Decode("Zm9").has_value());
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HexText(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(HttpUtilTest, RandomAlnumUsesLettersAndDigitsOnly) {
  const std::string a = RandomAlnum(34);
  ASSERT_EQ(a.size(), 34u);
  // The cast matters where char is signed: isalnum has undefined behaviour for negative values
  // other than EOF.
  for (char c : a) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_NE(a, RandomAlnum(34));
}

}  // namespace
}  // namespace zv
