// Published-site rewriting: fixture pages against their expected output, and a table of the
// cases a forgiving scanner gets wrong most easily.
#include "engine/rewrite/page.h"

#include <gtest/gtest.h>

#include "engine/rewrite/tests/fixture_files.h"

namespace zv {
namespace {

ReverseProxyPageSettings SiteSettings() {
  ReverseProxyPageSettings s;
  s.backEndAddress = "backend.local:8080";
  s.publicAddress = "www.example.com:80";
  s.backEndPath = "/app/";
  s.folder = "/pub/docs";
  s.rulePath = "/pub/";
  return s;
}

// The rewriter changes body and charset in place. Both are copies here, so callers can pass
// literals, and a test that needs the charset written back has to call RewriteForReverseProxy
// itself.
std::string Rewrite(std::string body, const ReverseProxyPageSettings& settings,
                    std::string charset = "utf-8") {
  Page::RewriteForReverseProxy(body, settings, charset);
  return body;
}

TEST(PageSiteMode, FixturePagesMatchTheirExpectedOutput) {
  for (const char* name : {"site_links.html", "site_style.css"}) {
    SCOPED_TRACE(name);
    std::string expectedName(name);
    // The insertion goes before the last dot: "site_links.html" is compared with
    // "site_links.expected.html".
    expectedName.insert(expectedName.rfind('.'), ".expected");
    const std::string expected =
        Page::NormaliseLineBreaks(test::ReadFixture(expectedName));
    // ReadFixture returns an empty string when the file is missing, and normalising keeps it
    // empty, so stop here instead of comparing against nothing.
    ASSERT_FALSE(expected.empty());
    std::string charset;
    std::string body = test::ReadFixture(name);
    Page::RewriteForReverseProxy(body, SiteSettings(), charset);
    EXPECT_EQ(body, expected);
  }
}

// The charset goes in empty and comes back as the page declares it, with its case kept. The first
// row has quotation marks nested inside the quoted content and must still give utf-8. A meta with
// only a name, or the same words in running text, must leave it empty.
TEST(PageSiteMode, CharsetComesFromThePageWhenNotGiven) {
  const struct {
    const char* Page;
    const char* Charset;
  } Cases[] = {
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=\"utf-8\"\">", "utf-8"},
      {"<META HTTP-EQUIV='content-type' CONTENT='text/html; charset=ISO-8859-1'>", "ISO-8859-1"},
      {"<meta charset=\"shift_jis\">", "shift_jis"},
      {"<meta name=\"x\" content=\"charset=koi8-r\">", ""},
      {"<p>charset=utf-8</p>", ""},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Page);
    std::string charset;
    std::string body = c.Page;
    Page::RewriteForReverseProxy(body, SiteSettings(), charset);
    EXPECT_EQ(charset, c.Charset);
  }
}

// Rows whose link is translated show the value in quotation marks even if the input had
// apostrophes or none, because RewriteAttributeValue replaces the old quotes along with the value.
// Rows that expect no change guard against rewriting too much, which would break links to other
// hosts and schemes.
TEST(PageSiteMode, TrickyCases) {
  const struct {
    const char* Input;
    const char* Output;
  } Cases[] = {
      // srcset and hreflang are other attributes, not the start of src and href.
      {"<img srcset=\"http://backend.local:8080/app/a.png 2x\" src=\"http://backend.local:8080/app/b.png\">",
       "<img srcset=\"http://backend.local:8080/app/a.png 2x\" src=\"http://www.example.com:80/pub/b.png\">"},
      {"<a hreflang=\"en\" href=\"http://backend.local:8080/app/x\">",
       "<a hreflang=\"en\" href=\"http://www.example.com:80/pub/x\">"},
      // A ">" inside a quoted value ends nothing; an attribute inside a value is not one.
      {"<a title=\"a > b\" href=\"http://backend.local:8080/app/x\">",
       "<a title=\"a > b\" href=\"http://www.example.com:80/pub/x\">"},
      {"<a title=' href=\"http://backend.local:8080/app/x\"' href=\"y.htm\">",
       "<a title=' href=\"http://backend.local:8080/app/x\"' href=\"/pub/docs/y.htm\">"},
      // Other schemes stay as they are.
      {"<a href=\"mailto:me@backend.local\">", "<a href=\"mailto:me@backend.local\">"},
      {"<img src=\"data:image/png;base64,iVBORw0=\">", "<img src=\"data:image/png;base64,iVBORw0=\">"},
      {"<a href=\"tel:+4912345\">", "<a href=\"tel:+4912345\">"},
      {"<a href=\"javascript:go('/x')\">", "<a href=\"javascript:go('/x')\">"},
      {"<a href=\"#top\">", "<a href=\"#top\">"},
      // "//" links: the back end's become the public site's, other hosts stay.
      {"<script src=\"//cdn.example.org/x.js\"></script>", "<script src=\"//cdn.example.org/x.js\"></script>"},
      {"<script src=\"//backend.local:8080/app/y.js\"></script>",
       "<script src=\"//www.example.com:80/pub/y.js\"></script>"},
      // Upper-case tags, attribute names and host; apostrophes and no quotes.
      {"<A HREF='http://BACKEND.local:8080/app/x'>", "<A HREF=\"http://www.example.com:80/pub/x\">"},
      {"<a href=http://backend.local:8080/app/x>", "<a href=\"http://www.example.com:80/pub/x\">"},
      // A tag spread over several lines.
      {"<img\r\n  src=\"http://backend.local:8080/app/a.png\"\r\n  alt=\"x\">",
       "<img\r\n  src=\"http://www.example.com:80/pub/a.png\"\r\n  alt=\"x\">"},
      // Paths: under the rule path, relative to the folder, or left alone.
      {"<img src=\"/img/a.png\">", "<img src=\"/pub/img/a.png\">"},
      {"<a href=\"/q?a=1&amp;b=2\">", "<a href=\"/pub/q?a=1&amp;b=2\">"},
      {"<img src=\"/app/img/a.png\">", "<img src=\"/pub/img/a.png\">"},
      {"<a href=\"b.htm\">", "<a href=\"/pub/docs/b.htm\">"},
      {"<a href=\"./b.htm\"><a href=\"../c.htm\">", "<a href=\"./b.htm\"><a href=\"../c.htm\">"},
      {"<a href=\"?page=2\">", "<a href=\"?page=2\">"},
      // Only the back end at its own port; other hosts stay.
      {"<a href=\"http://backend.local/app/x\">", "<a href=\"http://backend.local/app/x\">"},
      {"<a href=\"http://other.example/app/x\">", "<a href=\"http://other.example/app/x\">"},
      // Tags that carry no links, and tags written inside a script.
      {"<br><p class=x></p><!-- <a b> -->", "<br><p class=x></p><!-- <a b> -->"},
      {"<script>s='<img src=\"http://backend.local:8080/app/i.png\">';</script>",
       "<script>s='<img src=\"http://backend.local:8080/app/i.png\">';</script>"},
      // The "url=" pass: after a blank, outside scripts, not when empty.
      {"<p>go url=http://backend.local:8080/app/z</p>", "<p>go url=http://www.example.com:80/pub/z</p>"},
      {"<meta http-equiv=\"refresh\" content=\"0;url='http://backend.local:8080/app/z'\">",
       "<meta http-equiv=\"refresh\" content=\"0;url='http://backend.local:8080/app/z'\">"},
      {"<meta http-equiv=refresh content=0;url=http://backend.local:8080/app/r>",
       "<meta http-equiv=refresh content=0;url=http://www.example.com:80/pub/r>"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Input);
    // The output ends in a line break even when the input has none, so it is added here and left
    // out of the table.
    EXPECT_EQ(Rewrite(c.Input, SiteSettings()), std::string(c.Output) + "\r\n");
  }
}

// Each row changes the base settings in one respect. For /app/a/b.htm the default gives
// /pub/a/b.htm, preserving the path keeps /app/a/b.htm, and a file path drops the prefix to leave
// /a/b.htm. "/application" only shares letters with "/app/", so nothing is cut from it and the
// whole path goes after /pub.
TEST(PageSiteMode, TranslationSwitches) {
  const struct {
    const char* Name;
    bool Https, Preserve, FilePath;
    const char* BackEnd;
    const char* Link;
    const char* Output;
  } Cases[] = {
      {"https client", true, false, false, "backend.local:8080",
       "http://backend.local:8080/app/a/b.htm", "https://www.example.com:80/pub/a/b.htm"},
      {"preserve path", false, true, false, "backend.local:8080",
       "http://backend.local:8080/app/a/b.htm", "http://www.example.com:80/app/a/b.htm"},
      {"file path", false, false, true, "backend.local:8080",
       "http://backend.local:8080/app/a/b.htm", "http://www.example.com:80/a/b.htm"},
      {"localhost names 127.0.0.1", false, false, false, "localhost:8080",
       "http://127.0.0.1:8080/app/a.htm", "http://www.example.com:80/pub/a.htm"},
      {"whole path segments only", false, false, false, "backend.local:8080",
       "http://backend.local:8080/application/a.htm", "http://www.example.com:80/pub/application/a.htm"},
      {"preserve path keeps relative links", false, true, false, "backend.local:8080", "b.htm",
       "b.htm"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    // Built anew for each row so that a switch set by one case cannot leak into the next.
    ReverseProxyPageSettings s = SiteSettings();
    s.clientUsesHTTPS = c.Https;
    s.preservePath = c.Preserve;
    s.isFilePath = c.FilePath;
    s.backEndAddress = c.BackEnd;
    EXPECT_EQ(Rewrite(std::string("<a href=\"") + c.Link + "\">", s),
              std::string("<a href=\"") + c.Output + "\">\r\n");
  }
}

// A lone LF, a lone CR and a CR LF pair each count as one break. A last line without a break gains
// one, but empty text stays empty and "\n\n" does not get a third.
TEST(PageSiteMode, LineBreaksComeOutAsCrLf) {
  EXPECT_EQ(Page::NormaliseLineBreaks("a\nb\rc\r\nd"), "a\r\nb\r\nc\r\nd\r\n");
  EXPECT_EQ(Page::NormaliseLineBreaks(""), "");
  EXPECT_EQ(Page::NormaliseLineBreaks("\n\n"), "\r\n\r\n");
}

TEST(PageSiteMode, Latin1AndUtf8PagesKeepTheirEncoding) {
  ReverseProxyPageSettings s = SiteSettings();
  // The literal is split because "c" is a hex digit: written in one piece, the escape would run on
  // as \xB3c. The expected strings below are split for the same reason.
  s.folder = "/pub/d\xC3\xB3" "cs";  // "/pub/docs" with o-acute, as the engine's UTF-8
  // Latin-1: the page's own bytes stay, the engine's text is written in Latin-1.
  {
    // Two sources meet in one link: the folder arrives as UTF-8 and its o-acute C3 B3 must be
    // written as F3, while the E9 already in the page must come out as the same single byte.
    std::string charset;
    std::string body =
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\n"
        "<p>caf\xE9</p><a href=\"caf\xE9.htm\">\n";
    Page::RewriteForReverseProxy(body, s, charset);
    EXPECT_EQ(charset, "iso-8859-1");
    EXPECT_EQ(body,
              "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\r\n"
              "<p>caf\xE9</p><a href=\"/pub/d\xF3" "cs/caf\xE9.htm\">\r\n");
  }
  // UTF-8 declared the HTML5 way.
  {
    // Here page and folder share an encoding, so both accented letters keep their two-byte form.
    std::string charset;
    std::string body = "<meta charset=\"utf-8\">\n<a href=\"caf\xC3\xA9.htm\">\n";
    Page::RewriteForReverseProxy(body, s, charset);
    EXPECT_EQ(charset, "utf-8");
    EXPECT_EQ(body,
              "<meta charset=\"utf-8\">\r\n<a href=\"/pub/d\xC3\xB3" "cs/caf\xC3\xA9.htm\">\r\n");
  }
  // No charset at all: windows-1252, and bytes it cannot show survive.
  {
    // Bytes 81 and 8D have no character in windows-1252 and must still pass through unchanged. The
    // charset stays empty afterwards, so the caller is not told about the fallback.
    std::string charset;
    std::string body = "\x81\x8D\xE9\x80<a href=\"/x\">\n";
    Page::RewriteForReverseProxy(body, SiteSettings(), charset);
    EXPECT_EQ(charset, "");
    EXPECT_EQ(body, "\x81\x8D\xE9\x80<a href=\"/pub/x\">\r\n");
  }
}

// In UTF-16 a zero byte follows each ASCII letter, so a search for "<a" or "href" cannot match.
// Such a body is handed back as it came, without even the final line break that other bodies get.
TEST(PageSiteMode, BodiesInCharsetsWithoutAsciiStayUnchanged) {
  std::string charset = "utf-16le";
  std::string original;
  // The string_view leaves out the literal's own terminator, and the braced pair appends the
  // character together with its zero byte.
  for (const char c : std::string_view("<a href=\"/x\">\n")) original += {c, '\0'};
  std::string body = original;
  Page::RewriteForReverseProxy(body, SiteSettings(), charset);
  EXPECT_EQ(body, original);
}

TEST(PageSiteMode, LinkKinds) {
  const struct {
    const char* Link;
    int32_t Kind;
  } Cases[] = {
      {"http://h/", LinkKindHttp},   {"HTTPS://h/", LinkKindHttps}, {"ftp://h/", LinkKindFtp},
      {"mail://h", LinkKindMail},    {"gopher://h", LinkKindGopher}, {"file:///c", LinkKindFile},
      {"=http://h/", LinkKindHttp},  {"xhttp://h/", LinkKindPath}, {"mailto:a@b", LinkKindPath},
      {"//h/x", LinkKindPath},       {"/x", LinkKindPath},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Link);
    EXPECT_EQ(GetLinkKind(c.Link), c.Kind);
  }
}

// The first block covers indexes 1 to 18, from the "<" of the opening tag to the ">" of the
// closing one, with "c" at 19.
TEST(PageSiteMode, ScriptBlocks) {
  const std::string text = "a<script>b</script>c<script src=x />d<script>e";
  const ScriptBlocks blocks(text);
  EXPECT_FALSE(blocks.Contains(0));
  EXPECT_TRUE(blocks.Contains(1));
  // ContainsAfterStart leaves out the block's first character. That tells the opening script tag,
  // whose src still has to be rewritten, from tags written inside the script.
  EXPECT_FALSE(blocks.ContainsAfterStart(1));
  EXPECT_TRUE(blocks.ContainsAfterStart(2));
  EXPECT_TRUE(blocks.Contains(18));  // the ">" of "</script>"
  EXPECT_FALSE(blocks.Contains(19));
  // A script tag closed with "/>" is a block of its own, from 20 to 35, so the "d" at 36 is
  // outside it.
  EXPECT_TRUE(blocks.Contains(text.find("src")));
  EXPECT_FALSE(blocks.Contains(text.find('d')));
  EXPECT_FALSE(blocks.Contains(text.find('e')));  // a "<script" never closed is no block
}

}  // namespace
}  // namespace zv
