/*
 * Checks the string, URL, sorted-list and date functions of zv_string against tables of inputs and
 * expected results. The RfcDateTest tests run with a fixed current day, because RFCToDateTime
 * widens two-digit years relative to it. The ZvStringDates tests read the real zone bias instead
 * and take it out of their inputs, so their expected texts hold in whichever zone the machine is
 * set to.
 */
#include "engine/core/zv_string.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(ZvString, QuickCaseLengthAndPos) {
  EXPECT_EQ(QuickUpperCase("abc\xE9Z1"), "ABC\xE9Z1");
  EXPECT_EQ(QuickLowerCase("ABC\xC9z1"), "abc\xC9z1");
  EXPECT_EQ(QuickUpperCase(""), "");
  EXPECT_EQ(QuickLength("abc"), 3);
  EXPECT_EQ(QuickLength(""), 0);
  // Positions are 1-based and 0 means no match, so the CR after the four letters of "line" is at
  // 5. An empty pattern gives 0 too.
  const struct {
    const char* Text;
    const char* Pattern;
    int Pos;
  } Cases[] = {{"line\r\n", "\r\n", 5}, {"abc", "abcd", 0}, {"abc", "", 0},   {"", "a", 0},
               {"abcabc", "ca", 3},     {"abc", "ABC", 0},  {"abc", "abc", 1}};
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(QuickPos(c.Text, c.Pattern), c.Pos);
  }
}

TEST(ZvString, ParseURL) {
  const struct {
    const char* Url;
    const char* Current;
    const char* Scheme;
    const char* User;
    const char* Password;
    const char* Host;
    const char* Port;
    const char* Path;
  } Cases[] = {
      {"HTTPS://joe:pw@Example.com:8443/a/b?q=1", "", "https", "joe", "pw", "Example.com", "8443",
       "/a/b?q=1"},
      {"http://host?x=1", "", "http", "", "", "host", "", "?x=1"},
      {"http://host", "", "http", "", "", "host", "", ""},
      {"ht_tp://h/p", "", "http", "", "", "ht_tp", "", "//h/p"},
      {"/just/a/path", "", "http", "", "", "", "", "/just/a/path"},
      {"mailto:joe@example.com", "", "mailto", "joe", "", "example.com", "", ""},
      {"mailto:postmaster", "", "mailto", "", "", "postmaster", "", ""},
      {"host.example:8080", "", "", "", "", "host.example", "8080", ""},
      {"http:/rel", "", "http", "", "", "", "", "/rel"},
      {"ftp://u@files:21/x", "", "ftp", "u", "", "files", "21", "/x"},
      {"./img.png", "/a/b/page.htm", "", "", "", "", "", "/a/b/img.png"},
      {"./x", "nofolder", "", "", "", "", "", "/x"},
      {"../x", "/a/b/page.htm", "", "", "", "", "", "/a/x"},
      {"../../x", "/a/b/page.htm", "", "", "", "", "", "/x"},
      {"../../../../x", "/a/b/page.htm", "", "", "", "", "", "/x"},
      {"", "/keep", "", "", "", "", "", ""},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Url);
    // The outputs start non-empty so that a part left uncleared shows up as a mismatch. The path
    // goes in as the current path: for "../x", "/a/b/page.htm" is cut to "/a/b/", then to "/a/",
    // and "x" is appended.
    std::string scheme = "s", user = "u", password = "p", host = "h", port = "1";
    std::string path = c.Current;
    ParseURL(c.Url, scheme, user, password, host, port, path);
    EXPECT_EQ(scheme, c.Scheme);
    EXPECT_EQ(user, c.User);
    EXPECT_EQ(password, c.Password);
    EXPECT_EQ(host, c.Host);
    EXPECT_EQ(port, c.Port);
    EXPECT_EQ(path, c.Path);
  }
}

TEST(ZvString, SortedListSearches) {
  // The lines are added in ascending order, which both bisections need. For the repeated "kiwi"
  // the lower index 1 is expected, because a match still moves the upper bound down and the search
  // continues to the left.
  platform::TStringList list;
  for (const char* s : {"apple", "kiwi", "kiwi", "pear"}) list.Add(s);
  EXPECT_EQ(seekIndexToInsertForSortedStringList(list, "kiwi", false), 1);
  EXPECT_EQ(seekIndexToInsertForSortedStringList(list, "zzz", false), 4);
  EXPECT_EQ(seekIndexToInsertForSortedStringList(list, "a", false), 0);
  EXPECT_EQ(seekIndexOfStringFromSortedStringList(list, "kiwi", 0, 3, false), 1);
  EXPECT_EQ(seekIndexOfStringFromSortedStringList(list, "fig", 0, 3, false), -1);
  EXPECT_EQ(seekIndexOfStringFromSortedStringList(list, "KIWI", 0, 3, true), 1);
  EXPECT_EQ(seekIndexOfStringFromSortedStringList(list, "KIWI", 0, 3, false), -1);
  EXPECT_EQ(seekIndexOfStringFromSortedStringList(list, "pear", 0, 3, false), 3);

  platform::TStringList empty;
  EXPECT_EQ(seekIndexToInsertForSortedStringList(empty, "x", true), 0);
  EXPECT_EQ(seekIndexOfStringFromSortedStringList(empty, "x", 0, -1, true), -1);
}

class RfcDateTest : public ::testing::Test {
 protected:
  // With the year fixed at 2026, a two-digit year can reach 2076 at most, whatever day the tests
  // run.
  void SetUp() override {
    platform::SetNowForTesting([] { return platform::EncodeDate(2026, 12, 13); });
  }
  void TearDown() override { platform::SetNowForTesting({}); }
};

TEST_F(RfcDateTest, ThreeFormsOfOneMoment) {
  const platform::TDateTime expected = platform::EncodeDateTime(1994, 11, 6, 8, 49, 37, 0);
  const char* Forms[] = {
      "Sun, 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37 GMT",
      "Sun Nov  6 08:49:37 1994",
      "sun, 06 nov 1994 08:49:37 gmt",
      "Sun, 06 Nov 1994 08:49:37 GMT; length=1234",
      "  Sun, 06 Nov 1994 09:49:37 +0100",
      "Sun, 06 Nov 1994 03:49:37 EST",
      "Sun, 06 Nov 1994 08:49:37",
  };
  // Texts of exactly 29 bytes ending in GMT, counted after the cut at ";", take the fixed-position
  // reader; the others go through the token reader. EST lies five hours west, so 03:49:37 becomes
  // 08:49:37, and a missing zone counts as GMT.
  for (const char* form : Forms) {
    SCOPED_TRACE(form);
    const auto parsed = RFCToDateTime(form);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_NEAR(*parsed, expected, 0.5 / platform::kMSecsPerDay);
  }
}

TEST_F(RfcDateTest, TwoDigitYearsFollowTheFiftyYearRule) {
  // The digits are first put into the current century: 76 gives 2076, which is just 2026 + 50 and
  // stays, while 77 gives 2077 and drops to 1977.
  const struct {
    const char* Text;
    int Year;
  } Cases[] = {
      {"Sunday, 06-Nov-94 08:49:37 GMT", 1994}, {"Monday, 01-Jan-30 00:00:00 GMT", 2030},
      {"Monday, 01-Jan-76 00:00:00 GMT", 2076}, {"Monday, 01-Jan-77 00:00:00 GMT", 1977},
      {"Monday, 01-Jan-00 00:00:00 GMT", 2000},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Text);
    const auto parsed = RFCToDateTime(c.Text);
    ASSERT_TRUE(parsed.has_value());
    int y = 0, m = 0, d = 0;
    platform::DecodeDate(*parsed, y, m, d);
    EXPECT_EQ(y, c.Year);
  }
}

TEST_F(RfcDateTest, UnparsableTextsReportFailure) {
  // The rows fail at different stages: "Sun Nov  6 08:49:37" splits into tokens but leaves the
  // year empty, and "+01" lacks two of the four digits a numeric zone needs.
  const char* Bad[] = {
      "",
      "   ",
      "; only params",
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Sun, 31 Feb 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 25:49:37 GMT",
      "Sun, 06 Nov 1994",
      "yesterday",
      "Sun Nov  6 08:49:37",
      "Sun, xx Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 +01",
      // Moments the calendar cannot hold once the zone is applied.
      "Mon, 01 Jan 0001 00:30:00 +0100",
      "Fri, 31 Dec 9999 23:30:00 -0100",
  };
  for (const char* text : Bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(RFCToDateTime(text).has_value());
  }
}

TEST(ZvStringDates, Rfc822DateTimeWritesGmt) {
  const platform::TDateTime gmt = platform::EncodeDateTime(1994, 11, 6, 8, 49, 37, 0);
  const platform::TDateTime local = gmt - TimeZoneBiasDT();
  EXPECT_EQ(Rfc822DateTime(local), "Sun, 6 Nov 1994 08:49:37 GMT");
  // The day is written without a leading zero, so this text has 28 bytes and comes back through
  // the token reader.
  const auto back = RFCToDateTime(Rfc822DateTime(local));
  ASSERT_TRUE(back.has_value());
  EXPECT_NEAR(*back, gmt, 0.5 / platform::kMSecsPerDay);
}

TEST(ZvStringDates, Rfc822DateTimeKeepsToTheCalendar) {
  // Outside years 1 to 9999 there is no day or month name to write: the nearest moment the
  // calendar holds is written instead.
  const double bias = TimeZoneBiasDT();
  const struct {
    platform::TDateTime Local;
    const char* Text;
  } Cases[] = {
      {platform::EncodeDate(1, 1, 1) - 10.0 - bias, "Mon, 1 Jan    1 00:00:00 GMT"},
      {-1e300, "Mon, 1 Jan    1 00:00:00 GMT"},
      {platform::EncodeDate(9999, 12, 31) + 10.0 - bias, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {1e300, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : Cases) EXPECT_EQ(Rfc822DateTime(c.Local), c.Text) << c.Local;
}

}  // namespace
}  // namespace zv
