// The HTML tokenizer of the content-keyword check: what items a document gives (tags with their
// parameters, texts with entities decoded), the entity tables, and the body text the keyword
// check searches.
#include "engine/content_proxy/html_tag_parser.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

namespace zv {
namespace {

// One item as a short text: a tag as "<NAME KEY=value KEY=value>", a text as its Line.
std::string Describe(const THTMLItem& item) {
  if (const auto* tag = std::get_if<THTMLTag>(&item)) {
    std::string out = "<" + tag->Name();
    for (const THTMLParam& p : tag->Params) out += " " + p.Key() + "=" + p.Value();
    return out + ">";
  }
  return std::get<THTMLText>(item).Line();
}

std::vector<std::string> Items(const std::vector<std::string>& lines) {
  THTMLParser parser;
  for (const std::string& line : lines) parser.Lines.Add(line);
  parser.Execute();
  std::vector<std::string> out;
  for (const THTMLItem& item : parser.parsed) out.push_back(Describe(item));
  return out;
}

std::string Decoded(std::string_view raw) {
  THTMLText text;
  text.SetLine(raw);
  return text.Line();
}

TEST(HtmlTagParserTest, DocumentsGiveTheirItems) {
  using V = std::vector<std::string>;
  const struct {
    const char* Name;
    V Lines;
    V Expected;
  } Cases[] = {
      {"lines joined, text folded", {"a<b>c", "d"}, {"a", "<B>", "c d"}},
      {"quoted > keeps the tag open", {"<a title=\"x > y\" href=z>"}, {"<A TITLE=x > y HREF=z>"}},
      {"apostrophes too, the other quote inside",
       {"<p t='say \"hi\" >'>x"},
       {"<P T=say \"hi\" >>", "x"}},
      {"< inside a tag is dropped", {"<a<b c=1>t"}, {"<AB C=1>", "t"}},
      {"comment ends only after --", {"<!-- a > b -->x"}, {"<!-- A= >= B=>", "x"}},
      {"quotes in a comment are ignored", {"<!-- \"> -->y"}, {"<!-- \"> =>", "y"}},
      {"tag spread over lines", {"<a", "href=x>"}, {"<A HREF=x>"}},
      {"stray > is text", {"a > b"}, {"a > b"}},
      {"unfinished tag at the end", {"x<img src='a"}, {"x", "<IMG SRC='a>"}},
      {"lone < at the end is dropped", {"x<"}, {"x"}},
      {"empty tag", {"<>x"}, {"<>", "x"}},
      {"line breaks at a text's start dropped", {"<br>", "", "t"}, {"<BR>", "t"}},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Items(c.Lines), c.Expected);
  }
}

TEST(HtmlTagParserTest, ExecuteJoinsLinesAndClearsEarlierItems) {
  THTMLParser parser;
  parser.Lines.Add("a<b>c");
  parser.Lines.Add("d");
  parser.Execute();
  ASSERT_EQ(parser.parsed.size(), 3u);
  const auto& last = std::get<THTMLText>(parser.parsed[2]);
  EXPECT_EQ(last.Raw(), "c\r\nd");
  EXPECT_EQ(last.Line(), "c d");
  EXPECT_EQ(std::get<THTMLTag>(parser.parsed[1]).Raw(), "b");

  // Execute again: the items of the earlier run are gone unless asked to keep them.
  parser.Execute();
  EXPECT_EQ(parser.parsed.size(), 3u);
  parser.SetClearOnExecute(false);
  parser.Execute();
  EXPECT_EQ(parser.parsed.size(), 6u);
}

TEST(HtmlTagParserTest, FeedInPiecesEqualsFeedWhole) {
  const std::string doc = "t<a href=\"x>y\">u<!-- c > d -->v &amp; w<";
  THTMLParser whole;
  whole.Feed(doc);
  whole.FeedStop();
  for (size_t cut = 0; cut <= doc.size(); ++cut) {
    SCOPED_TRACE(cut);
    THTMLParser pieces;
    pieces.Feed(std::string_view(doc).substr(0, cut));
    pieces.Feed(std::string_view(doc).substr(cut));
    pieces.FeedStop();
    ASSERT_EQ(pieces.parsed.size(), whole.parsed.size());
    for (size_t i = 0; i < whole.parsed.size(); ++i)
      EXPECT_EQ(Describe(pieces.parsed[i]), Describe(whole.parsed[i]));
  }
  // FeedStop leaves the start state: an open quote of the last document is forgotten.
  THTMLParser parser;
  parser.Feed("<a b='c");
  parser.FeedStop();
  parser.Feed("x<i>y");
  parser.FeedStop();
  std::vector<std::string> got;
  for (const auto& item : parser.parsed) got.push_back(Describe(item));
  EXPECT_EQ(got, (std::vector<std::string>{"<A B='c>", "x", "<I>", "y"}));
}

TEST(HtmlTagParserTest, TagParameters) {
  using P = std::vector<std::vector<std::string>>;  // key, value, raw
  const struct {
    const char* Raw;
    const char* Name;
    P Params;
  } Cases[] = {
      {"input checked value = 'q'",
       "INPUT",
       {{"CHECKED", "", "checked"}, {"VALUE", "q", "value='q'"}}},
      {"a title=\"x > y\" href=z",
       "A",
       {{"TITLE", "x > y", "title=\"x > y\""}, {"HREF", "z", "href=z"}}},
      {"td  width=5   nowrap", "TD", {{"WIDTH", "5", "width=5"}, {"NOWRAP", "", "nowrap"}}},
      {"p x=\"a b\"y=1", "P", {{"X", "a b", "x=\"a b\""}, {"Y", "1", "y=1"}}},
      {"p a \"q\"", "P", {{"A", "", "a"}, {"\"Q\"", "", "\"q\""}}},
      {"p a='x\"", "P", {{"A", "'x\"", "a='x\""}}},
      {"p a=b=c", "P", {{"A", "b=c", "a=b=c"}}},
      {"p a=\"\"", "P", {{"A", "", "a=\"\""}}},
      {"p a=\"", "P", {{"A", "\"", "a=\""}}},
      {"Font\r\nFACE=x", "FONT", {{"FACE", "x", "FACE=x"}}},
      {"p\nq=1", "P\nQ=1", {}},
      {"!-- x //--", "!--", {{"X", "", "x"}}},
      {"!-- abc-- --", "!--", {{"ABC", "", "abc"}}},
      {"!-- -", "!--", {{"-", "", "-"}}},
      {"b ab--", "B", {{"AB--", "", "ab--"}}},
      {"äb c", "äB", {{"C", "", "c"}}},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Raw);
    THTMLTag tag;
    tag.Params.emplace_back().SetKey("old");
    tag.SetName(c.Raw);
    EXPECT_EQ(tag.Name(), c.Name);
    EXPECT_EQ(tag.Raw(), c.Raw);
    P got;
    for (const THTMLParam& p : tag.Params) got.push_back({p.Key(), p.Value(), p.Raw()});
    EXPECT_EQ(got, c.Params);
  }
}

TEST(HtmlTagParserTest, TextDecoding) {
  const struct {
    const char* Raw;
    const char* Line;
  } Cases[] = {
      {"AT&amp;T &lt;x&gt;", "AT&T <x>"},
      {"&quot;q&quot;", "\"q\""},
      {"&#65;&#x41;&#X41;", "AAA"},
      {"&unknown; &AMP;", "&unknown; &AMP;"},
      {"&#208;", "\xC4\x9E"},  // U+011E, the Windows-1254 character
      {"&ETH;&eth;&yuml;", "\xC4\x9E\xC4\x9F\xC3\xBF"},
      {"&#128;&#129;", "\xE2\x82\xAC\xC2\x81"},  // the euro sign; an undefined code as itself
      {"&eacute;&Eacute;", "\xC3\xA9\xC3\x89"},
      {"a&nbsp;b", "a b"},
      {"&#9;&#0;", "  "},  // control codes give blanks
      {"&#65 x", "A x"},
      {"&amp x", "& x"},
      {"x&amp", "x&"},
      {"&a&amp;", "&a&"},
      {"&&amp;;", "&&;"},
      {"&#;&#x;&#xG1;&#-1;&#+5;&#1.5;", "&#;&#x;&#xG1;&#-1;&#+5;&#1.5;"},
      {"&#", "&#"},
      {"&", "&"},
      {"&#065;&#x0041;", "AA"},
      {"&am\rp;", "&am\rp;"},
      {"\r\n\r\n a \r\n\n b\r\tc", " a b\r\tc"},
      {"x   y", "x y"},
      {"&lt;&amp;lt;", "<&lt;"},  // decoded once
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Raw);
    THTMLText text;
    text.SetLine(c.Raw);
    EXPECT_EQ(text.Line(), c.Line);
    EXPECT_EQ(text.Raw(), c.Raw);
  }
}

// Numeric entities past the character table give their Unicode character; what no character
// can be gives U+FFFD.
TEST(HtmlTagParserTest, NumericEntities) {
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    const char* Raw;
    std::string Line;
  } Cases[] = {
      {"&#115;ex", "sex"},                          // decimal
      {"&#x73;ex &#X53;EX", "sex SEX"},             // hexadecimal
      {"&#00000115;&#x000073;", "ss"},              // leading zeros
      {"&#256;", "\xC4\x80"},                       // U+0100
      {"&#1234;", "\xD3\x92"},                      // U+04D2
      {"&#8364;&#x20AC;", "\xE2\x82\xAC\xE2\x82\xAC"},  // the euro sign
      {"&#x1F600;", "\xF0\x9F\x98\x80"},              // beyond 16 bits
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},             // the last code point
      {"&#xD800;&#xDFFF;", replacement + replacement},  // surrogates
      {"&#x110000;", replacement},                         // past Unicode
      {"&#99999999999999999999999999;", replacement},      // no overflow
      {"&#0;&#31;", "  "},                          // the character table's blanks
      {"&#x73", "s"},                               // unterminated at the end
      {"&#115 ex", "s ex"},                         // ended by a blank
      {"&#115ex", "&#115ex"},                       // not a number: as written
      {"&#x73;&#xZZ;", "s&#xZZ;"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Raw);
    THTMLText text;
    text.SetLine(c.Raw);
    EXPECT_EQ(text.Line(), c.Line);
  }
}

TEST(HtmlTagParserTest, ELineEncodesBack) {
  const struct {
    std::string Line;
    const char* ELine;
  } Cases[] = {
      {"\xC3\xA9", "&eacute;"},  // U+00E9 as decoded
      {"\xE9", "&eacute;"},      // the same character as a body byte
      {"a&b<c>\"d'", "a&amp;b&lt;c&gt;&quot;d'"},
      {"\xC4\x9E\xC2\x81", "\xC4\x9E\xC2\x81"},  // outside the table: unchanged
      {"\xA0\xFF", "&nbsp;&yuml;"},
      {"\xC3", "&Atilde;"},
      {"\xC3\xA9\xE9\xC3(", "&eacute;&eacute;&Atilde;("},
      {"\xF0\x9F\x98\x80\xE2\x82\xAC", "\xF0\x9F\x98\x80\xE2\x82\xAC"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.ELine);
    THTMLText text;
    text.SetLine(c.Line);
    EXPECT_EQ(text.GetLine(), c.ELine);
  }
}

TEST(HtmlTagParserTest, EntityTable) {
  ASSERT_EQ(HTMLEntities.size(), 100u);
  EXPECT_EQ(std::string(HTMLEntities[0].Name), "&quot;");
  EXPECT_EQ(std::string(HTMLEntities[4].Name), "&nbsp;");
  EXPECT_EQ(std::string(HTMLEntities[99].Name), "&yuml;");
  for (size_t i = 4; i < HTMLEntities.size(); ++i) {
    const HTMLEntity& e = HTMLEntities[i];
    SCOPED_TRACE(e.Name);
    EXPECT_EQ(e.Code, static_cast<int>(i) + 156);
    // Every name decodes to its numeric form's character and writes back as itself; an
    // upper-cased name (where that differs) is another entity or none.
    std::string numeric = "&#" + std::to_string(e.Code) + ";";
    EXPECT_EQ(Decoded(e.Name), Decoded(numeric));
    if (e.Code != 160 && e.Code != 208 && e.Code != 222 && e.Code != 240 && e.Code != 254 &&
        e.Code != 221 && e.Code != 253) {
      THTMLText text;
      text.SetLine(e.Name);
      EXPECT_EQ(text.GetLine(), e.Name);
    }
  }
}

// The numeric-entity characters from 128 on are Windows-1254 as the C library converts it,
// apart from the codes it leaves undefined and 160.
TEST(HtmlTagParserTest, CharacterTableIsWindows1254) {
  iconv_t cd = iconv_open("UTF-16LE", "CP1254");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    if (code < 32 || code == 160) {
      EXPECT_EQ(HTMLEntityChars[code], u' ');
      continue;
    }
    if (code == 129 || code == 141 || code == 142 || code == 143 || code == 144 || code == 157 ||
        code == 158) {
      EXPECT_EQ(HTMLEntityChars[code], static_cast<char16_t>(code));
      continue;
    }
    char in = static_cast<char>(code);
    char out[4] = {};
    char* inPtr = &in;
    char* outPtr = out;
    size_t inLeft = 1, outLeft = sizeof out;
    ASSERT_NE(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<size_t>(-1));
    const auto expected = static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                                (static_cast<unsigned char>(out[1]) << 8));
    EXPECT_EQ(HTMLEntityChars[code], expected);
  }
  iconv_close(cd);
}

// The searched text: the document after the line-list round trip, then the decoded text of
// each text item.
TEST(HtmlTagParserTest, ContentScanText) {
  const struct {
    std::string Body;
    std::string Lines;  // the round trip
    std::string Items;  // the decoded text items, each ended by CR LF
  } Cases[] = {
      {"", "", ""},
      {"a", "a\r\n", "a\r\n"},
      {"a\r\n", "a\r\n", "a\r\n"},
      {"a\nb\rc\r\nd", "a\r\nb\r\nc\r\nd\r\n", "a b c d\r\n"},
      {"a\n\r", "a\r\n\r\n", "a \r\n"},                        // LF then a lone CR: two breaks
      {std::string("a\nb\0c\nd", 7), "a\r\nb\r\n", "a b\r\n"},  // ends at the first NUL
      {std::string("\0x", 2), "", ""},
      {"<p>caf&eacute; <b>x</b>", "<p>caf&eacute; <b>x</b>\r\n", "caf\xC3\xA9 \r\nx\r\n"},
      {"<a href='x\n>y", "<a href='x\r\n>y\r\n", ""},               // all one tag
      {"&#115;ex<!-- &#115;ex -->&#x73;ex", "&#115;ex<!-- &#115;ex -->&#x73;ex\r\n",
       "sex\r\nsex\r\n"},                                         // comments are tags
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Lines);
    EXPECT_EQ(ContentScanText(c.Body), c.Lines + c.Items);
  }
}

// The text-only pass makes no tag parameters: a page of one tag with a million parameters
// costs memory in proportion to its size.
TEST(HtmlTagParserTest, TextOnlyPassMakesNoItems) {
  std::string page = "<a";
  for (int i = 0; i < 200000; ++i) page += " p=1";
  page += ">x&#115;y";
  std::string sink;
  THTMLParser parser;
  parser.SetTextSink(&sink);
  parser.Feed(page);
  parser.FeedStop();
  EXPECT_TRUE(parser.parsed.empty());
  EXPECT_EQ(sink, "xsy\r\n");
}

}  // namespace
}  // namespace zv
