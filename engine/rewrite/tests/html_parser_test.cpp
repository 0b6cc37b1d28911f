// The tag tokenizer and the parser's per-tag steps.
#include "engine/rewrite/html_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv {
namespace {

// Copies each tag out of the text. End is the index of the closing ">" itself, so the length needs
// the + 1.
std::vector<std::string> Tags(std::string_view text) {
  std::vector<std::string> tags;
  HtmlTagScanner scanner(text);
  HtmlTag tag;
  while (scanner.Next(tag)) tags.emplace_back(text.substr(tag.Start, tag.End - tag.Start + 1));
  return tags;
}

TEST(HtmlTagScanner, FindsTagsAsABrowserWould) {
  const struct {
    const char* Text;
    std::vector<std::string> Tags;
  } Cases[] = {
      {"<a href=x>t</a>", {"<a href=x>", "</a>"}},
      {"<a title=\"1 > 0\" href=x>", {"<a title=\"1 > 0\" href=x>"}},
      {"<a title='<b>'>", {"<a title='<b>'>"}},
      {"1 < 2 and 3 > 2 <br>", {"<br>"}},
      {"<<a href=x>", {"<a href=x>"}},
      {"<p <a href=x>", {"<a href=x>"}},
      {"<!-- <a href=\"x\"> -->", {"<!-- <a href=\"x\">"}},
      {"<a\r\nhref=x\r\n>", {"<a\r\nhref=x\r\n>"}},
      {"<a title=\"open>x", {"<a title=\"open>"}},
      {"<a href=x", {}},
      {"<a b=\"c\"d'e>", {"<a b=\"c\"d'e>"}},
  };
  // A "<" inside an unfinished tag starts over, so "<p <a href=x>" yields only the second tag. A
  // quotation mark that is never closed does not hide the ">" after it.
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Tags(c.Text), c.Tags);
  }
}

TEST(HtmlTagScanner, AttributesByWholeName) {
  // Three decoys come before the real attribute: SRCSET begins with the name, data-src ends with
  // it, and the value of alt contains "src=".
  const std::string tag = "<IMG SRCSET=\"a 2x\" data-src=b alt='src=c' Src = \"d\" usemap>";
  HtmlAttribute a;
  ASSERT_TRUE(THTMLParserForReverseProxy::FindAttribute(tag, "src", a));
  EXPECT_EQ(tag.substr(a.ValueStart, a.ValueEnd - a.ValueStart), "d");
  EXPECT_EQ(a.Quote, '"');
  ASSERT_TRUE(THTMLParserForReverseProxy::FindAttribute(tag, "usemap", a));
  // An attribute without "=" is found but has no value, which RewriteAttributeValue checks before
  // it touches the tag.
  EXPECT_FALSE(a.HasValue);
  EXPECT_FALSE(THTMLParserForReverseProxy::FindAttribute(tag, "data", a));
  EXPECT_FALSE(THTMLParserForReverseProxy::FindAttribute(tag, "alt=", a));
}

}  // namespace
}  // namespace zv
