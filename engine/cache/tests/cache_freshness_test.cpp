#include "engine/cache/cache_freshness.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/zv_string.h"

namespace zv {
namespace {

TEST(CacheFreshnessTest, CacheControlDirectives) {
  const struct {
    const char* Value;
    int64_t MaxAge;
    int64_t SMaxAge;
    bool MaxAgeZero, Public, Private, NoCache;
  } Cases[] = {
      {"max-age=600", 600, -1, false, false, false, false},
      {"MAX-AGE=0", 0, -1, true, false, false, false},
      {"max-age=010", 10, -1, true, false, false, false},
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
    EXPECT_EQ(d.Private, c.Private);
    EXPECT_EQ(d.NoCache, c.NoCache);
  }
}

// The received time of the table below and HTTP dates around it.
const platform::TDateTime Received = *RFCToDateTime("Sun, 06 Nov 1994 08:49:37 GMT");
const std::string At = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string Minus30 = "Sun, 06 Nov 1994 08:49:07 GMT";
const std::string Plus30 = "Sun, 06 Nov 1994 08:50:07 GMT";
const std::string Plus60 = "Sun, 06 Nov 1994 08:50:37 GMT";

TEST(CacheFreshnessTest, LifetimeAgeAndSharingFromTheHeader) {
  const struct {
    std::string Header;
    int64_t Lifetime;
    int64_t InitialAge;
    bool Shared, Reusable;
  } Cases[] = {
      {"HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n", 600, 0, true, true},
      {"Cache-Control: max-age=60\r\nCache-Control: max-age=5\r\n", 60, 0, true, true},
      {"Content-Type: text/plain\r\n", -1, 0, false, true},
      {"Cache-Control: foo=\"max-age=10\"\r\n", -1, 0, false, true},
      {"Cache-Control: public\r\n", -1, 0, true, true},
      // Age: the larger of the received value and Date to receipt; a bad one is stale.
      {"Cache-Control: max-age=600\r\nAge: 30\r\n", 600, 30, true, true},
      {"Cache-Control: max-age=600\r\nAge: 10\r\nDate: " + Minus30 + "\r\n", 600, 30, true, true},
      {"Cache-Control: max-age=600\r\nAge: -1\r\n", 600, CacheDeltaSecondsLimit, true, true},
      {"Cache-Control: max-age=600\r\nAge: 99999999999\r\n", 600, CacheDeltaSecondsLimit, true, true},
      {"Cache-Control: max-age=600\r\nAge: 1\r\nAge: 2\r\n", 600, CacheDeltaSecondsLimit, true, true},
      {"Cache-Control: max-age=600\r\nDate: " + Plus30 + "\r\n", 600, 0, true, true},  // skewed clock
      // Expires against the answer's own Date, or the receipt without a valid Date.
      {"Date: " + Minus30 + "\r\nExpires: " + Plus30 + "\r\n", 60, 30, true, true},
      {"Expires: " + Plus60 + "\r\n", 60, 0, true, true},
      {"Date: nonsense\r\nExpires: " + Plus60 + "\r\n", 60, 0, true, true},
      {"Date: " + At + "\r\nExpires: " + Minus30 + "\r\n", 0, 0, true, true},
      {"Date: " + At + "\r\nExpires: 0\r\n", 0, 0, true, true},
      {"Expires: next week\r\n", 0, 0, true, true},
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
    EXPECT_EQ(f.InitialAge, c.InitialAge);
    EXPECT_EQ(f.Shared, c.Shared);
    EXPECT_EQ(f.Reusable, c.Reusable);
  }
  CacheFreshness f;
  f.InitialAge = 30;
  EXPECT_EQ(CurrentCacheAge(f, Received, Received + 10.0 / 86400), 40);
  EXPECT_EQ(CurrentCacheAge(f, Received, Received - 10.0 / 86400), 30);
}

TEST(CacheFreshnessTest, ReuseWithoutTheBackEnd) {
  auto check = [](int64_t lifetime, int64_t age, int64_t sinceStored) {
    CacheReuseCheck c;
    c.Freshness.Lifetime = lifetime;
    c.Freshness.Shared = lifetime >= 0;
    c.Status = "200";
    c.CurrentAge = age;
    c.SecondsSinceStored = sinceStored;
    return c;
  };
  auto with = [](CacheReuseCheck c, auto change) {
    change(c);
    return c;
  };
  const struct {
    const char* Name;
    CacheReuseCheck Check;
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
    EXPECT_EQ(MayReuseWithoutValidation(c.Check), c.Reuse);
  }
}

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
    SCOPED_TRACE(std::string(c.IfNoneMatch) + " / " + c.ETag);
    EXPECT_EQ(IfNoneMatchMatches(c.IfNoneMatch, c.ETag), c.Match);
  }
}

}  // namespace
}  // namespace zv
