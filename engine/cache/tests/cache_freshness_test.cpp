/*
 * Checks the cache's HTTP freshness rules against tables of inputs and expected results, from
 * single Cache-Control values up to the decision to answer without asking the back end. Rows run
 * in loops under SCOPED_TRACE, so a failure names its input. The current time is passed in as an
 * argument, which keeps the results independent of the day the tests run. In the directive and
 * header tables -1 means that nothing was stated, which differs from a stated 0.
 */
#include "engine/cache/cache_freshness.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/zv_string.h"

namespace zv {
namespace {

TEST(CacheFreshnessTest, CacheControlDirectives) {
  const struct {
    // The parser has to follow quoted strings, including escapes. In the ext row the escaped quote
    // does not close the string, so no-cache still belongs to the value and is ignored, while
    // s-maxage=30 after the real closing quote counts.
    const char* Value;
    int64_t MaxAge;
    int64_t SMaxAge;
    // MaxAgeZero is not the same as MaxAge == 0. A bare max-age and max-age=000 set it, but
    // max-age=abc gives MaxAge 0 with the flag clear.
    bool MaxAgeZero, Public, Private, NoCache;
  } Cases[] = {
      {"max-age=600", 600, -1, false, false, false, false},
      {"MAX-AGE=0", 0, -1, true, false, false, false},
      {"max-age=010", 10, -1, false, false, false, false},  // leading zeros: still delta-seconds
      {"max-age=000", 0, -1, true, false, false, false},
      {"max-age", 0, -1, true, false, false, false},
      {"max-age=10, max-age=0", 10, -1, false, false, false, false},  // the first one counts
      {"max-age=\"20\"", 20, -1, false, false, false, false},
      {"max-age=abc", 0, -1, false, false, false, false},
      {"max-age=99999999999", CacheDeltaSecondsLimit, -1, false, false, false, false},
      {"foo=\"max-age=10\"", -1, -1, false, false, false, false},  // inside a quoted string
      {"foo=\"a, max-age=10, private\", public", -1, -1, false, true, false, false},
      {"ext=\"x\\\"y, no-cache\",s-maxage=30", -1, 30, false, false, false, false},
      {"s-maxage=30, max-age=0", 0, 30, true, false, false, false},
      {"private=\"Set-Cookie\", no-cache", -1, -1, false, false, true, true},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Value);
    const CacheControlDirectives d = ParseCacheControl(c.Value);
    EXPECT_EQ(d.MaxAge, c.MaxAge);
    EXPECT_EQ(d.SMaxAge, c.SMaxAge);
    EXPECT_EQ(d.MaxAgeZero, c.MaxAgeZero);
    EXPECT_EQ(d.Public, c.Public);
    // A field name as argument does not narrow the directive: private="Set-Cookie" is expected to
    // count as plain private.
    EXPECT_EQ(d.Private, c.Private);
    EXPECT_EQ(d.NoCache, c.NoCache);
  }
}

// The received time of the table below and HTTP dates around it.
const platform::TDateTime Received = *RFCToDateTime("Sun, 06 Nov 1994 08:49:37 GMT");
// The same instant as Received. Minus30 as Date with Plus30 as Expires therefore gives a lifetime
// of 60 seconds, of which 30 are already used up at receipt.
const std::string At = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string Minus30 = "Sun, 06 Nov 1994 08:49:07 GMT";
const std::string Plus30 = "Sun, 06 Nov 1994 08:50:07 GMT";
const std::string Plus60 = "Sun, 06 Nov 1994 08:50:37 GMT";

// Each row is a block of header lines, with or without a status line. Repeated Cache-Control lines
// act as one list in order, so max-age=60 followed by a second line with max-age=5 gives 60.
TEST(CacheFreshnessTest, LifetimeAgeAndSharingFromTheHeader) {
  const struct {
    std::string Header;
    // A lifetime of 0 is stated but already over, as with no-cache beside max-age=600; with -1 the
    // header gave none.
    int64_t Lifetime;
    int64_t InitialAge;
    // The two flags are independent. A stated lifetime or public makes a copy Shared, and private
    // with max-age=60 leaves that true while clearing Reusable. Set-Cookie clears Reusable too,
    // even beside public.
    bool Shared, Reusable;
  } Cases[] = {
      {"HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n", 600, 0, true, true},
      {"Cache-Control: max-age=60\r\nCache-Control: max-age=5\r\n", 60, 0, true, true},
      {"Content-Type: text/plain\r\n", -1, 0, false, true},
      {"Cache-Control: foo=\"max-age=10\"\r\n", -1, 0, false, true},
      {"Cache-Control: public\r\n", -1, 0, true, true},
      // Age: the larger of the received value and Date to receipt; the first member that is
      // delta-seconds counts, others are passed over; one too large is the limit (stale).
      {"Cache-Control: max-age=600\r\nAge: 30\r\n", 600, 30, true, true},
      {"Cache-Control: max-age=600\r\nAge: 10\r\nDate: " + Minus30 + "\r\n", 600, 30, true, true},
      {"Cache-Control: max-age=600\r\nAge: -1\r\n", 600, 0, true, true},
      {"Cache-Control: max-age=600\r\nAge: 1.5\r\n", 600, 0, true, true},
      {"Cache-Control: max-age=600\r\nAge: 10s\r\n", 600, 0, true, true},
      {"Cache-Control: max-age=600\r\nAge: 99999999999\r\n", 600, CacheDeltaSecondsLimit, true, true},
      {"Cache-Control: max-age=600\r\nAge: 1\r\nAge: 2\r\n", 600, 1, true, true},
      {"Cache-Control: max-age=600\r\nAge: x\r\nAge: 7\r\n", 600, 7, true, true},
      {"Cache-Control: max-age=600\r\nAge: , +3, 8, 9\r\n", 600, 8, true, true},
      {"Cache-Control: max-age=600\r\nDate: " + Plus30 + "\r\n", 600, 0, true, true},  // skewed clock
      // Expires against the answer's own Date, or the receipt without a valid Date.
      {"Date: " + Minus30 + "\r\nExpires: " + Plus30 + "\r\n", 60, 30, true, true},
      {"Expires: " + Plus60 + "\r\n", 60, 0, true, true},
      {"Date: nonsense\r\nExpires: " + Plus60 + "\r\n", 60, 0, true, true},
      {"Date: " + At + "\r\nExpires: " + Minus30 + "\r\n", 0, 0, true, true},
      {"Date: " + At + "\r\nExpires: 0\r\n", 0, 0, true, true},
      {"Expires: next week\r\n", 0, 0, true, true},
      // An Expires that is not one valid date is already expired.
      {"Expires: " + Plus60 + "\r\nExpires: " + Plus60 + "\r\n", 0, 0, true, true},
      {"Expires: Sun, 06 Nov 1994 08:50:37 UTC\r\n", 0, 0, true, true},
      {"Date: Sun, 06 Nov 1994 08:49:07 UTC\r\nExpires: " + Plus60 + "\r\n", 60, 0, true, true},
      // s-maxage speaks for the shared cache over max-age and Expires.
      {"Cache-Control: s-maxage=5, max-age=600\r\n", 5, 0, true, true},
      {"Cache-Control: s-maxage=20, max-age=0\r\nExpires: " + Minus30 + "\r\n", 20, 0, true, true},
      {"Cache-Control: max-age=0\r\n", 0, 0, true, true},
      {"Cache-Control: no-cache, max-age=600\r\n", 0, 0, true, true},
      {"Cache-Control: private, max-age=60\r\n", 60, 0, true, false},
      {"Cache-Control: no-store\r\n", -1, 0, false, false},
      {"Set-Cookie: a=1\r\nCache-Control: public, max-age=60\r\n", 60, 0, true, false},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Header);
    const CacheFreshness f = ReadCacheFreshness(c.Header, Received);
    EXPECT_EQ(f.Lifetime, c.Lifetime);
    // A Date 30 seconds after receipt must yield 0 here, not -30, or the copy would count as fresh
    // for longer than its lifetime.
    EXPECT_EQ(f.InitialAge, c.InitialAge);
    EXPECT_EQ(f.Shared, c.Shared);
    EXPECT_EQ(f.Reusable, c.Reusable);
  }
  CacheFreshness f;
  f.InitialAge = 30;
  // TDateTime counts days, so 10.0 / 86400 is ten seconds: 30 at receipt plus 10 held makes 40.
  EXPECT_EQ(CurrentCacheAge(f, Received, Received + 10.0 / 86400), 40);
  // A clock set back must not make the copy younger: the age stays 30 instead of dropping to 20.
  EXPECT_EQ(CurrentCacheAge(f, Received, Received - 10.0 / 86400), 30);
}

TEST(CacheFreshnessTest, HttpDatesInTheThreeFormsOnly) {
  // Matters for the two-digit year: 2094 would be 68 years ahead of 2026, so 94 is read as 1994.
  const platform::TDateTime now = platform::EncodeDateTime(2026, 1, 1, 0, 0, 0, 0);
  const platform::TDateTime expected = platform::EncodeDateTime(1994, 11, 6, 8, 49, 37, 0);
  for (const char* valid : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                            "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    SCOPED_TRACE(valid);
    const auto parsed = ParseHttpDate(valid, now);
    // ASSERT leaves the test here, because dereferencing an empty optional below would be
    // undefined.
    ASSERT_TRUE(parsed.has_value());
    // Times are fractions of a day held in a double, so they are compared within half a
    // millisecond.
    EXPECT_NEAR(*parsed, expected, 0.5 / platform::kMSecsPerDay);
  }
  // Second 60 is accepted as a leap second and rolls over, here past midnight into 1 March. Second
  // 61 is refused in the list below.
  const auto leap = ParseHttpDate("Thu, 29 Feb 2024 23:59:60 GMT", now);
  ASSERT_TRUE(leap.has_value());
  EXPECT_NEAR(*leap, platform::EncodeDateTime(2024, 3, 1, 0, 0, 0, 0), 0.5 / platform::kMSecsPerDay);
  // Two-digit years: the latest with those digits no more than 50 years after now.
  const auto later = ParseHttpDate("Wednesday, 01-Jan-76 00:00:00 GMT", now);
  ASSERT_TRUE(later.has_value());
  // Exactly 50 years after now is still allowed, so 76 becomes 2076.
  EXPECT_NEAR(*later, platform::EncodeDateTime(2076, 1, 1, 0, 0, 0, 0), 0.5 / platform::kMSecsPerDay);
  const auto earlier = ParseHttpDate("Saturday, 01-Jan-77 00:00:00 GMT", now);
  ASSERT_TRUE(earlier.has_value());
  // One year further would be 51 years ahead, so 77 falls back a century to 1977.
  EXPECT_NEAR(*earlier, platform::EncodeDateTime(1977, 1, 1, 0, 0, 0, 0), 0.5 / platform::kMSecsPerDay);

  // Near misses of the valid forms: another zone or letter case, extra or absent spaces and
  // digits, parts of two forms mixed, and days that do not exist. The weekday must fit as well: 6
  // November 1994 was a Sunday, so Mon is refused.
  for (const char* invalid : {
           "", "0", "-1", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 +0000",
           "Sun, 06 Nov 1994 08:49:37 gmt", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun,  06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994  08:49:37 GMT",
           " Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT ",
           "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 8:49:37 GMT", "Sun, 06 Nov 1994 08:49:61 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT", "Mon, 06 Nov 1994 08:49:37 GMT", "sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 31 Nov 1994 08:49:37 GMT", "Thu, 29 Feb 2023 08:49:37 GMT", "Sat, 01 Jan 0000 00:00:00 GMT",
           "Sun, 06 Nov 1994 08:49:37 GMT, Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06-Nov-94 08:49:37 GMT",
           "Sunday, 06-Nov-1994 08:49:37 GMT", "Sunday, 06 Nov 94 08:49:37 GMT", "Sun Nov 6 08:49:37 1994",
           "Sun Nov  6 08:49:37 94", "Sun Nov  6 08:49:37 1994 GMT", "Sun, 06 Nov 1994 08:49:37 GMT; x=1"}) {
    SCOPED_TRACE(invalid);
    // Strictness has consequences in the header table: a date ending in UTC makes Expires already
    // expired, but as Date it is passed over in favour of the receipt time.
    EXPECT_FALSE(ParseHttpDate(invalid, now).has_value());
  }
}

TEST(CacheFreshnessTest, ReuseWithoutTheBackEnd) {
  // Age and time since storing are separate inputs, since a copy may arrive already aged. The
  // lifetime is held against the age, the site's interval against the time since storing.
  auto check = [](int64_t lifetime, int64_t age, int64_t sinceStored) {
    CacheReuseCheck c;
    c.Freshness.Lifetime = lifetime;
    // Mirrors the header rules, where a stated lifetime makes the copy shared. Rows that need a
    // public answer without a lifetime set the flag themselves.
    c.Freshness.Shared = lifetime >= 0;
    c.Status = "200";
    c.CurrentAge = age;
    c.SecondsSinceStored = sinceStored;
    return c;
  };
  // Takes the check by value and returns the changed copy, so a row can alter one field inside the
  // table's initializer.
  auto with = [](CacheReuseCheck c, auto change) {
    change(c);
    return c;
  };
  const struct {
    const char* Name;
    CacheReuseCheck Check;
    // The lifetime limit is exclusive: age 59 of 60 is reused, 60 is not. Without a lifetime a 200
    // may be reused one second after storing but not two.
    bool Reuse;
  } Cases[] = {
      {"within its lifetime", check(60, 59, 59), true},
      {"at its lifetime", check(60, 60, 0), false},
      {"no lifetime, just stored", check(-1, 0, 1), true},
      {"no lifetime, 2 s after", check(-1, 0, 2), false},
      {"no lifetime, a 403", with(check(-1, 0, 0), [](auto& c) { c.Status = "403"; }), false},
      {"no lifetime, a public 403",
       with(check(-1, 0, 0), [](auto& c) { c.Status = "403"; c.Freshness.Shared = true; }), true},
      {"credentials, copy not shared", with(check(-1, 0, 0), [](auto& c) { c.Credentialed = true; }), false},
      {"credentials, shared copy", with(check(60, 0, 0), [](auto& c) { c.Credentialed = true; }), true},
      {"not reusable", with(check(60, 0, 0), [](auto& c) { c.Freshness.Reusable = false; }), false},
      {"the site's interval over the lifetime", with(check(10, 50, 50), [](auto& c) { c.VerifyInterval = 60; }), true},
      {"the site's interval ran out", with(check(600, 0, 60), [](auto& c) { c.VerifyInterval = 60; }), false},
      {"revalidate, just stored", with(check(60, 1, 1), [](auto& c) { c.Revalidate = true; }), true},
      {"revalidate, 2 s after", with(check(60, 2, 2), [](auto& c) { c.Revalidate = true; }), false},
      {"revalidate, past its lifetime", with(check(1, 1, 1), [](auto& c) { c.Revalidate = true; }), false},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    // The site's interval replaces the lifetime in both directions: 60 allows age 50 against a
    // lifetime of 10, yet refuses a copy stored 60 seconds ago with 600 to live. Revalidate needs
    // both limits to hold, so a lifetime of 1 at age 1 fails although the copy was just stored.
    EXPECT_EQ(MayReuseWithoutValidation(c.Check), c.Reuse);
  }
}

// A W/ prefix on either side is ignored. A comma inside the quotes belongs to the tag, so "a" must
// not match "a,b". The star matches even when the stored answer has no ETag.
TEST(CacheFreshnessTest, IfNoneMatchWeakComparison) {
  const struct {
    const char* IfNoneMatch;
    const char* ETag;
    bool Match;
  } Cases[] = {
      {"\"a\"", "\"a\"", true},
      {"W/\"a\"", "\"a\"", true},
      {"\"a\"", "W/\"a\"", true},
      {"\"b\", \"a\"", "\"a\"", true},
      {"\"b\"", "\"a\"", false},
      {"\"a,b\"", "\"a,b\"", true},
      {"\"a\"", "\"a,b\"", false},
      {"*", "", true},
      {"\"a\"", "", false},
      {"a", "a", false},  // not entity tags
  };
  for (const auto& c : Cases) {
    // Both values go into the trace, because several rows share the same If-None-Match or the same
    // ETag.
    SCOPED_TRACE(std::string(c.IfNoneMatch) + " / " + c.ETag);
    EXPECT_EQ(IfNoneMatchMatches(c.IfNoneMatch, c.ETag), c.Match);
  }
}

}  // namespace
}  // namespace zv
