#include "engine/core/text_utils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zv {
namespace {

TEST(TextUtils, FetchAnsiAndFetchSplitAtTheFirstDelimiter) {
  const struct {
    const char* Text;
    const char* Delimiter;
    bool Clear;
    const char* Token;
    const char* FetchAnsiLeft;
    const char* FetchLeft;
  } Cases[] = {
      {"abc*", "*", false, "abc", "abc*", ""},
      {"abc*", "*", true, "abc", "", ""},
      {"a*b*c", "*", false, "a", "b*c", "b*c"},
      {"abc", "*", false, "abc", "abc", "abc"},
      {"abc", "*", true, "abc", "", ""},
      {"a**b", "**", false, "a", "b", "b"},
      {"ab**", "**", false, "ab", "", ""},
      {"*x", "*", false, "", "x", "x"},
      {"", "*", false, "", "", ""},
      {"a*B", "b", false, "a*B", "a*B", "a*B"},  // exact compare
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.Text) + " / " + c.Delimiter);
    std::string ansi = c.Text;
    EXPECT_EQ(FetchAnsi(ansi, c.Delimiter, c.Clear), c.Token);
    EXPECT_EQ(ansi, c.FetchAnsiLeft);
    std::string wide = c.Text;
    EXPECT_EQ(Fetch(wide, c.Delimiter, c.Clear), c.Token);
    EXPECT_EQ(wide, c.FetchLeft);
  }
}

TEST(TextUtils, FetchAnsiRepeatsTheLastFieldWithoutClear) {
  std::string text = "1*2";
  EXPECT_EQ(FetchAnsi(text, "*", false), "1");
  EXPECT_EQ(FetchAnsi(text, "*", false), "2");
  EXPECT_EQ(FetchAnsi(text, "*", false), "2");
  EXPECT_EQ(text, "2");
}

TEST(TextUtils, SmallTextTests) {
  EXPECT_TRUE(HasPrefixNoCase("Content-Type", "content-"));
  EXPECT_TRUE(HasPrefixNoCase("abc", ""));
  EXPECT_FALSE(HasPrefixNoCase("ab", "abc"));
  EXPECT_FALSE(HasPrefixNoCase("xbc", "a"));

  EXPECT_TRUE(ContainsAnyKeyword("Buy CHEAP pills", "spam;cheap"));
  EXPECT_FALSE(ContainsAnyKeyword("hello", "spam;cheap"));
  EXPECT_FALSE(ContainsAnyKeyword("cheap", "spam;;cheap"));  // stops at the empty keyword
  EXPECT_FALSE(ContainsAnyKeyword("anything", ""));
  EXPECT_TRUE(ContainsAnyKeyword("x cheap", "cheap;"));

  EXPECT_EQ(ReplaceChar("a.b.c", '.', '/'), "a/b/c");
  EXPECT_EQ(StripRuleNameSuffix("images [2]"), "images");
  EXPECT_EQ(StripRuleNameSuffix("  plain  "), "plain");
  EXPECT_EQ(StripRuleNameSuffix("a[1]"), "a[1]");  // not longer than 4
  std::string dotted = "www\\.example\\.com";
  UnescapeDots(dotted);
  EXPECT_EQ(dotted, "www.example.com");
}

TEST(TextUtils, UnquoteText) {
  const struct {
    const char* In;
    const char* Out;
    int Result;
  } Cases[] = {
      {"\"abc\"", "abc", 1}, {"abc\"", "abc", 1}, {"\"abc", "abc", 1}, {"'x'", "x", 2},
      {"", "", 0},           {"abc", "abc", 0},   {"\"", "", 1},       {"'a\"", "'a", 1},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.In);
    std::string text = c.In;
    EXPECT_EQ(UnquoteText(text), c.Result);
    EXPECT_EQ(text, c.Out);
  }
}

TEST(TextUtils, HasOnlyAllowedChars) {
  const struct {
    const char* Text;
    int Class;
    bool Allowed;
  } Cases[] = {
      {"abc123", 0, true}, {"ab-c", 0, false}, {"1.2x\b", 1, true}, {"1a", 1, false},
      {"12\b", 2, true},   {"1.2", 2, false},  {"a-b9", 3, true},   {"a_b", 3, false},
      {"99", 4, true},     {"_*?", 5, true},   {"", 0, true},       {"\xE9t\xE9", 0, false},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.Text) + " class " + std::to_string(c.Class));
    EXPECT_EQ(HasOnlyAllowedChars(c.Text, c.Class), c.Allowed);
  }
}

TEST(TextUtils, FormatDuration) {
  EXPECT_EQ(FormatDuration(3725), "01:02:05");
  EXPECT_EQ(FormatDuration(0), "00:00:00");
  EXPECT_EQ(FormatDuration(360000), "100:00:00");
}

TEST(TextUtils, ReadStreamLineWalksTheLines) {
  std::istringstream stream(std::string("one\r\ntwo\nthree\rx\r\nlast"));
  int64_t position = 0;
  EXPECT_EQ(ReadStreamLine(position, stream, 1024), "one");
  EXPECT_EQ(position, 5);
  EXPECT_EQ(ReadStreamLine(position, stream, 1024), "two");
  EXPECT_EQ(ReadStreamLine(position, stream, 1024), "three\rx");
  EXPECT_EQ(ReadStreamLine(position, stream, 1024), "last");
  EXPECT_EQ(position, 22 + 1);  // one beyond the end after a last line without LF

  std::istringstream longLine(std::string(5000, 'a') + "\nnext\n");
  position = 0;
  EXPECT_EQ(ReadStreamLine(position, longLine, 1024), std::string(1024, 'a'));
  EXPECT_EQ(ReadStreamLine(position, longLine, 1024), "next");

  std::istringstream whole(std::string("a\0b", 3));
  ReadStreamLine(position = 0, whole, 10);
  EXPECT_EQ(StreamToText(whole), std::string("a\0b", 3));
}

}  // namespace
}  // namespace zv
