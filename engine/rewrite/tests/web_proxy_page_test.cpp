// Web-proxy rewriting: the fixture page with its toolbar, the four options, CSS bodies, and the
// steps that only this mode takes.
#include <gtest/gtest.h>

#include "engine/rewrite/page.h"
#include "engine/rewrite/tests/fixture_files.h"

namespace zv {
namespace {

WebProxyPageSettings ProxySettings() {
  WebProxyPageSettings s;
  s.backEndAddress = "site.example:80";
  s.publicAddress = "proxy.local:8000/browse";
  s.browsedScheme = "http";
  s.toolbarHTML = "<b>ZvProxy</b>";
  s.folder = "http://site.example/dir/";
  return s;
}

// Constructing the Page does all the work and changes body in place; the object itself is not
// needed afterwards.
std::string Rewrite(std::string body, const WebProxyPageSettings& s) {
  const Page page(body, s);
  return body;
}

TEST(PageWebProxyMode, FixturePageMatchesItsExpectedOutput) {
  const std::string expected =
      Page::NormaliseLineBreaks(test::ReadFixture("webproxy_page.expected.html"));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Rewrite(test::ReadFixture("webproxy_page.html"), ProxySettings()), expected);
}

// Turns on one option at a time and checks all four boxes, so a switch wired to the wrong box
// fails twice: once for the missing mark and once for the extra one.
TEST(PageWebProxyMode, ToolbarShowsTheOptions) {
  const char* Names[] = {"RemoveCookies", "RemoveReferer", "RemoveUserAgent", "RemoveScripts"};
  for (int on = 0; on < 4; ++on) {
    SCOPED_TRACE(Names[on]);
    WebProxyPageSettings s = ProxySettings();
    // The order must match Names, since the same index picks the switch and the box.
    bool* switches[] = {&s.RemoveCookies, &s.RemoveReferer, &s.RemoveUserAgent, &s.RemoveScripts};
    *switches[on] = true;
    const std::string out = Rewrite("<html><body><script>x()</script><p>t</p></body></html>", s);
    for (int i = 0; i < 4; ++i) {
      const std::string box =
          std::string("<input name=\"") + Names[i] + "\" type=\"checkbox\" " + (i == on ? "checked" : "") + ">";
      EXPECT_NE(out.find(box), std::string::npos) << box;
    }
    // Compares two truths: the page's script is gone exactly when RemoveScripts is the option that
    // is on. This also needs the toolbar to contain no plain "<script>" of its own.
    EXPECT_EQ(out.find("<script>") == std::string::npos, on == 3);
  }
}

// The folder contains a quotation mark and a tag that would end the toolbar's value attribute
// early. It must appear there with references in place of those characters.
TEST(PageWebProxyMode, RequestValuesAreEscapedInTheToolbar) {
  WebProxyPageSettings s = ProxySettings();
  s.folder = "http://x/\"><script>alert(1)</script>/";
  const std::string out = Rewrite("<body>", s);
  EXPECT_EQ(out.find("<script>"), std::string::npos);
  EXPECT_NE(out.find("value=\"http://x/&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;/\""),
            std::string::npos);
}

// One marker string stands for what is put into the head and another for what follows the body
// tag, so each page shows that one insertion does not depend on the other.
TEST(PageWebProxyMode, NothingIsInsertedWhereHeadOrBodyIsMissing) {
  EXPECT_EQ(Rewrite("<p>plain</p>", ProxySettings()), "<p>plain</p>\r\n");
  const std::string headOnly = Rewrite("<head></head>", ProxySettings());
  EXPECT_NE(headOnly.find("ZVFontClass"), std::string::npos);
  EXPECT_EQ(headOnly.find("RERizAvuvoZevi"), std::string::npos);
  const std::string bodyOnly = Rewrite("<BODY class=x>", ProxySettings());
  EXPECT_EQ(bodyOnly.find("<style"), std::string::npos);
  // Position 0 proves that the body tag keeps its case and attributes and that the table comes
  // right after it.
  EXPECT_EQ(bodyOnly.find("<BODY class=x>\r\n\r\n<table"), 0u);
}

// The relative address is joined to the folder before it is encoded, and the apostrophes around it
// are dropped. No toolbar or style is added.
TEST(PageWebProxyMode, CssBodiesGetTheirUrlsOnly) {
  WebProxyPageSettings s = ProxySettings();
  s.isCSS = true;
  EXPECT_EQ(Rewrite("body { background: url('img/b.png'); }", s),
            "body { background: url(http://proxy.local:8000/browse?url="
            "http%3A%2F%2Fsite%2Eexample%2Fdir%2Fimg%2Fb%2Epng); }\r\n");
}

// A root path is joined to the back-end address, port included, so "%3A80" shows up, while a
// relative link takes the folder, which has no port. The client's scheme changes only the proxy's
// own address, not the wrapped one. "&amp;" is turned into "&" before encoding, giving "%26", and
// a link that already goes through the proxy is not wrapped twice.
TEST(PageWebProxyMode, LinkTranslation) {
  const struct {
    const char* Name;
    bool Https;
    const char* Link;
    const char* Output;
  } Cases[] = {
      {"absolute", false, "http://S/x?y=1", "http://proxy.local:8000/browse?url=http%3A%2F%2FS%2Fx%3Fy%3D1"},
      {"https client", true, "https://S/", "https://proxy.local:8000/browse?url=https%3A%2F%2FS%2F"},
      {"root path", false, "/a b", "http://proxy.local:8000/browse?url=http%3A%2F%2Fsite%2Eexample%3A80%2Fa%20b"},
      {"relative", false, "img/a.png", "http://proxy.local:8000/browse?url=http%3A%2F%2Fsite%2Eexample%2Fdir%2Fimg%2Fa%2Epng"},
      {"dot segments", false, "./x/../y", "http://proxy.local:8000/browse?url=http%3A%2F%2Fsite%2Eexample%2Fdir%2Fy"},
      {"non-ASCII as UTF-8", false, "http://S/\xC3\xA9", "http://proxy.local:8000/browse?url=http%3A%2F%2FS%2F%C3%A9"},
      {"other scheme", false, "data:text/plain,x", "data:text/plain,x"},
      {"ftp", false, "ftp://S/f", "ftp://S/f"},
      {"fragment", false, "#x", "#x"},
      {"scheme-relative", false, "//cdn.example/x.js",
       "http://proxy.local:8000/browse?url=http%3A%2F%2Fcdn%2Eexample%2Fx%2Ejs"},
      {"already through the proxy", false, "http://proxy.local:8000/browse?url=http%3A%2F%2FS%2F",
       "http://proxy.local:8000/browse?url=http%3A%2F%2FS%2F"},
      {"entity in the value", false, "http://S/a?x=1&amp;y=2",
       "http://proxy.local:8000/browse?url=http%3A%2F%2FS%2Fa%3Fx%3D1%26y%3D2"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    WebProxyPageSettings s = ProxySettings();
    s.clientUsesHTTPS = c.Https;
    EXPECT_EQ(Rewrite(std::string("<a href=\"") + c.Link + "\">", s),
              std::string("<a href=\"") + c.Output + "\">\r\n");
  }
}

// Links wrapped by the tag pass contain "?url=" themselves, so the later search for "url=" must
// pass over them. Only the address in the running text is wrapped, once.
TEST(PageWebProxyMode, UrlPassLeavesProxiedLinksAlone) {
  const std::string out = Rewrite(
      "<a href=\"http://S/a\">x</a> url=http://S/b <a href=\"http://T/c\">", ProxySettings());
  EXPECT_EQ(out,
            "<a href=\"http://proxy.local:8000/browse?url=http%3A%2F%2FS%2Fa\">x</a> "
            "url=http://proxy.local:8000/browse?url=http%3A%2F%2FS%2Fb "
            "<a href=\"http://proxy.local:8000/browse?url=http%3A%2F%2FT%2Fc\">\r\n");
}

// A "</script>" inside a quoted script string does not end the element, yet the apostrophe in "//
// don't" must not be taken for an opening quote, or the text up to "it's" would be lost. An
// element that is never closed stays whole.
TEST(PageWebProxyMode, RemoveScriptElements) {
  const struct {
    const char* Input;
    const char* Output;
  } Cases[] = {
      {"a<script>x()</script>b", "ab"},
      {"a<script src=\"s.js\" />b", "ab"},
      {"a<SCRIPT>s='</script>';</SCRIPT>b", "ab"},
      {"a<script>// don't</script>b<p>it's</p>", "ab<p>it's</p>"},
      {"a<script>1</script><script>2</script>b", "ab"},
      {"a<noscript>shown</noscript>b", "ashownb"},
      {"a<script>never closed", "a<script>never closed"},
      {"<scripts>x</script>", "<scripts>x</script>"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Input);
    std::string text = c.Input;
    Page::RemoveScriptElements(text);
    EXPECT_EQ(text, c.Output);
  }
}

// The "." after the tag matters: "<form action=a>." gains a post method and the hidden field,
// while the same form at the very end of the text gains only the field. A form without attributes
// is left alone.
TEST(PageWebProxyMode, ConvertGetFormsToPost) {
  const std::string Hidden = "<input type=\"hidden\" name=\"convertGET\" value=\"1\">";
  const struct {
    const char* Input;
    std::string Output;
  } Cases[] = {
      {"<form method=GET action=a>.", "<form method=\"post\" action=a>" + Hidden + "."},
      {"<form action=a>.", "<form method=\"post\" action=a>" + Hidden + "."},
      {"<form method=\"get\">.", "<form method=\"get\">" + Hidden + "."},
      {"<form action=a>", "<form action=a>" + Hidden},
      {"<form>.", "<form>."},
      {"<formx a=b>.", "<formx a=b>."},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Input);
    std::string text = c.Input;
    Page::ConvertGetFormsToPost(text);
    EXPECT_EQ(text, c.Output);
  }
}

TEST(PageWebProxyMode, ByteOrderMarks) {
  WebProxyPageSettings s = ProxySettings();
  s.isCSS = true;
  EXPECT_EQ(Rewrite("\xEF\xBB\xBFp{}", s), "p{}\r\n");
  // The length is given because the zero bytes would otherwise end the string: two bytes of mark
  // and three characters of two bytes each.
  EXPECT_EQ(Rewrite(std::string("\xFF\xFEp\0{\0}\0", 8), s), "p{}\r\n");
  EXPECT_EQ(Rewrite(std::string("\xFE\xFF\0p\0\xE9", 6), s), "p\xC3\xA9\r\n");
}

TEST(PageWebProxyMode, Helpers) {
  // Letters and digits alone stay plain here; even "-", "_", "." and "~" are encoded.
  EXPECT_EQ(WebProxyURLEncode("a-Z_9.~ /"), "a%2DZ%5F9%2E%7E%20%2F");
  const struct {
    const char* In;
    const char* Out;
  } Folders[] = {
      {"http://s/a/b.htm", "http://s/a/"}, {"http://s", "http://s/"}, {"http://s/", "http://s/"},
      {"http://s?q=/x", "http://s/"}, {"http://s/a?q=/x", "http://s/"},
  };
  // The query is cut off before the last slash is looked for, so the slash in "?q=/x" does not
  // count. A bare host gains a slash.
  for (const auto& f : Folders) EXPECT_EQ(BrowsedPageFolder(f.In), f.Out) << f.In;
  const struct {
    const char* In;
    const char* Out;
  } Paths[] = {
      {"/a/./b/../c", "/a/c"}, {"/../x", "/x"}, {"/a/..", "/"}, {"/a/b/", "/a/b/"}, {"/a/.", "/a/"},
  };
  // A ".." at the root is dropped, and a final "." or ".." leaves a path ending in a slash.
  for (const auto& p : Paths) EXPECT_EQ(RemoveDotSegments(p.In), p.Out) << p.In;
}

}  // namespace
}  // namespace zv
