/*
 * Checks MayStoreResponse, which decides from the facts of one response whether the cache may keep
 * it. Each row starts from a bare status, changes the few facts it is about and names the expected
 * answer. Rows that differ in one fact sit close together, so a failing name points to the rule
 * that broke.
 */
#include "engine/cache/cache_store_decision.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(CacheStoreDecisionTest, Table) {
  struct Case {
    const char* Name;
    CacheStoreFacts Facts;
    bool Store;
  };
  // Sets only the status; the other facts keep the defaults of CacheStoreFacts, so the plain rows
  // also pin what those defaults lead to.
  auto facts = [](const char* status) {
    CacheStoreFacts f;
    f.Status = status;
    return f;
  };
  // Works on its own copy of the facts and returns it, which lets a row state its change inline.
  // The generic parameter accepts a different lambda from each row.
  auto with = [](CacheStoreFacts f, auto change) {
    change(f);
    return f;
  };
  // The rows fix which fact wins. s-maxage outranks max-age both ways: "max-age=0, s-maxage=60" is
  // stored, "s-maxage=0, max-age=60" is not. The site's override lifts no-cache but neither
  // private nor no-store. 302 and 403 need a sign of freshness such as max-age, Expires or the
  // override, while 200 and 404 need none. A request with credentials needs public or s-maxage;
  // max-age alone is not enough.
  const Case Cases[] = {
      {"plain 200", facts("200"), true},
      {"404 is stored", facts("404"), true},
      {"304 never", facts("304"), false},
      {"401 never", facts("401"), false},
      {"other status", facts("418"), false},
      {"no status", facts(""), false},
      {"proxy refuses", with(facts("200"), [](auto& f) { f.NotCacheable = true; }), false},
      {"back end no-cache", with(facts("200"), [](auto& f) { f.CacheControl = "no-cache"; }), false},
      {"no-cache with the site's override",
       with(facts("200"), [](auto& f) { f.CacheControl = "no-cache"; f.VerifyFrequencyOverride = true; }), true},
      {"Pragma no-cache", with(facts("200"), [](auto& f) { f.Pragma = "no-cache"; }), false},
      {"max-age=0", with(facts("200"), [](auto& f) { f.CacheControl = "max-age=0"; }), false},
      {"max-age=000", with(facts("200"), [](auto& f) { f.CacheControl = "max-age=000"; }), false},
      {"max-age=0060", with(facts("200"), [](auto& f) { f.CacheControl = "max-age=0060"; }), true},
      {"max-age=0 under a positive s-maxage",
       with(facts("200"), [](auto& f) { f.CacheControl = "max-age=0, s-maxage=60"; }), true},
      {"s-maxage=0", with(facts("200"), [](auto& f) { f.CacheControl = "s-maxage=0, max-age=60"; }), false},
      {"max-age=0 inside a quoted string",
       with(facts("200"), [](auto& f) { f.CacheControl = "x=\"max-age=0\", max-age=60"; }), true},
      {"private", with(facts("200"), [](auto& f) { f.CacheControl = "private, max-age=60"; }), false},
      {"private even with the override",
       with(facts("200"), [](auto& f) { f.CacheControl = "private"; f.VerifyFrequencyOverride = true; }), false},
      {"403 without freshness", facts("403"), false},
      {"403 with max-age", with(facts("403"), [](auto& f) { f.CacheControl = "max-age=60"; }), true},
      {"302 with Expires", with(facts("302"), [](auto& f) { f.HasExpires = true; }), true},
      {"302 with the site's override", with(facts("302"), [](auto& f) { f.VerifyFrequencyOverride = true; }), true},
      {"no-store", with(facts("200"), [](auto& f) { f.CacheControl = "max-age=60, No-Store"; }), false},
      {"no-store even with the override",
       with(facts("200"), [](auto& f) { f.CacheControl = "no-store"; f.VerifyFrequencyOverride = true; }), false},
      {"credentials", with(facts("200"), [](auto& f) { f.RequestHadCredentials = true; }), false},
      {"credentials and public",
       with(facts("200"), [](auto& f) { f.RequestHadCredentials = true; f.CacheControl = "public, max-age=60"; }), true},
      {"credentials and s-maxage",
       with(facts("200"), [](auto& f) { f.RequestHadCredentials = true; f.CacheControl = "s-maxage=30"; }), true},
      {"credentials and max-age only",
       with(facts("200"), [](auto& f) { f.RequestHadCredentials = true; f.CacheControl = "max-age=30"; }), false},
      {"Vary Accept-Encoding", with(facts("200"), [](auto& f) { f.Vary = " Accept-Encoding "; }), true},
      {"Vary Cookie", with(facts("200"), [](auto& f) { f.Vary = "Accept-Encoding, Cookie"; }), false},
      {"Vary *", with(facts("200"), [](auto& f) { f.Vary = "*"; }), false},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    // A non-fatal check, so one wrong row does not hide the results of the rows after it.
    EXPECT_EQ(MayStoreResponse(c.Facts), c.Store);
  }
}

}  // namespace
}  // namespace zv
