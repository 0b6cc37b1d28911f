/*
 * Tests the guard through its public calls only. Counters cannot be read from outside, so a test
 * records answers and then finds a count by checking with limits at or just above the expected
 * value. Every test gets a fresh fixture and guard, with reporting off until switched on. Checks
 * leave counters alone but create a record for an unknown client that is not excluded, so the
 * expected client counts depend on the order of the calls.
 */
#include "engine/ddos/ddos_guard.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace zv {
namespace {

// Switches a limit off for these tests, as no count here comes near it.
constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();
constexpr const char* kPage = "site:http://www.example.com/index.html";

class DDoSGuardTest : public ::testing::Test {
 protected:
  // Records every reported offender; asks the guard for its size while doing so, which only
  // works when the guard has released its locks before calling out.
  static void Report(void* userData, const std::string& clientIP) {
    // The cast fits because the guard was given this fixture's own pointer as user data.
    auto* self = static_cast<DDoSGuardTest*>(userData);
    self->Reported.push_back(clientIP);
    self->CountsSeenInCallback.push_back(self->Guard.ClientCount());
  }

  // True when the client passes the connect-time check with only the named limit set.
  bool PassesWith(const char* ip, uint32_t allValid, uint32_t fourXX, uint32_t fourOFour) {
    return Guard.CheckClientLimits(ip, allValid, fourXX, fourOFour);
  }
  // The other three limits are off, so only the URL's own count can refuse.
  bool PassesURL(const char* ip, const char* url, uint32_t urlLimit) {
    return Guard.CheckClientRequestLimits(ip, url, urlLimit, kNoLimit, kNoLimit, kNoLimit);
  }

  proxyPerClientIPDataContainer Guard{&Report, this};
  std::vector<std::string> Reported;
  std::vector<size_t> CountsSeenInCallback;
};

// Which counter one answer of each status adds to.
TEST_F(DDoSGuardTest, StatusesCountWhereTheyBelong) {
  // "4041" and "4032" show that only the exact text "404" reaches the 404 counter; longer texts
  // count as other 4xx answers.
  const struct {
    const char* Status;
    bool URL, AllValid, FourXX, FourOFour;
  } Cases[] = {
      {"200", true, true, false, false},   {"206", true, true, false, false},
      {"301", true, true, false, false},   {"304", true, true, false, false},
      {"404", false, false, false, true},  {"4041", false, false, true, false},
      {"403", false, false, true, false},  {"4032", false, false, true, false},
      {"401", false, false, true, false},  {"407", false, false, true, false},
      {"500", false, false, false, false}, {"503", false, false, false, false},
      {"100", false, false, false, false}, {"", false, false, false, false},
  };
  int n = 0;
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Status);
    // One address per row keeps the rows' counts apart within the shared guard.
    const std::string ip = "10.0.0." + std::to_string(++n);
    Guard.RecordAnswer(ip, kPage, c.Status);
    // With a limit of 1, a refusal means that the counter was raised. The four checks can follow
    // each other because checking adds nothing.
    EXPECT_EQ(!Guard.CheckClientRequestLimits(ip, kPage, 1, kNoLimit, kNoLimit, kNoLimit), c.URL);
    EXPECT_EQ(!Guard.CheckClientLimits(ip, 1, kNoLimit, kNoLimit), c.AllValid);
    EXPECT_EQ(!Guard.CheckClientLimits(ip, kNoLimit, 1, kNoLimit), c.FourXX);
    EXPECT_EQ(!Guard.CheckClientLimits(ip, kNoLimit, kNoLimit, 1), c.FourOFour);
  }
}

// URL keys: the query string counts unless it is ignored; letter case always counts.
TEST_F(DDoSGuardTest, URLKeysAndQueryStrings) {
  const struct {
    const char* Counted;
    const char* Asked;
    bool IgnoreQuery;
    bool SameURL;
  } Cases[] = {
      {"s:http://h/a?x=1", "s:http://h/a?x=2", true, true},
      {"s:http://h/a?x=1", "s:http://h/a?x=2", false, false},
      {"s:http://h/a?x=1", "s:http://h/a", true, true},
      {"s:http://h/a?x=1", "s:http://h/a?x=1", false, true},
      {"s:http://h/a", "s:http://h/A", true, false},
      {"s:http://h/a", "s:http://h/b", true, false},
  };
  int n = 0;
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.Counted) + " / " + c.Asked);
    const std::string ip = "10.1.0." + std::to_string(++n);
    // Recording and asking use the same IgnoreQuery value; otherwise one key would be cut at the
    // "?" and the other not.
    Guard.RecordValidURLAnswer(ip, DDoSURLKey(c.Counted, c.IgnoreQuery));
    EXPECT_EQ(!Guard.CheckClientRequestLimits(ip, DDoSURLKey(c.Asked, c.IgnoreQuery), 1, kNoLimit,
                                              kNoLimit, kNoLimit),
              c.SameURL);
  }
}

TEST_F(DDoSGuardTest, URLLimitRefusesOneURLWhileOthersPass) {
  const char* other = "site:http://www.example.com/other.html";
  for (int i = 0; i < 20; ++i) {
    // The rounds see counts 0 to 19, all below 20. The check after the loop sees 20 and is
    // refused.
    ASSERT_TRUE(Guard.CheckClientRequestLimits("10.2.0.1", kPage, 20, 1000, 10, 15));
    Guard.RecordAnswer("10.2.0.1", kPage, "200");
  }
  EXPECT_FALSE(Guard.CheckClientRequestLimits("10.2.0.1", kPage, 20, 1000, 10, 15));
  EXPECT_TRUE(Guard.CheckClientRequestLimits("10.2.0.1", other, 20, 1000, 10, 15));
  EXPECT_TRUE(Guard.CheckClientLimits("10.2.0.1", 1000, 10, 15));
  // The all-valid limit refuses the client at connect time and for every URL.
  EXPECT_FALSE(Guard.CheckClientLimits("10.2.0.1", 20, 10, 15));
  // The other URL has a count of 0, but the client's total of 20 has reached the all-valid limit
  // of 20.
  EXPECT_FALSE(Guard.CheckClientRequestLimits("10.2.0.1", other, 20, 20, 10, 15));
}

TEST_F(DDoSGuardTest, ThresholdRefusesOnlyTheOffenderAndReportsEachRefusal) {
  Guard.SetOffenderCallbackEnabled(true);
  for (int i = 0; i < 15; ++i) {
    // The 4xx limit of 10 is never hit although 15 answers are recorded, which shows that 404
    // answers stay out of that counter.
    EXPECT_TRUE(PassesWith("10.3.0.1", 1000, 10, 15));
    Guard.RecordAnswer("10.3.0.1", kPage, "404");
  }
  EXPECT_FALSE(PassesWith("10.3.0.1", 1000, 10, 15));
  EXPECT_FALSE(Guard.CheckClientRequestLimits("10.3.0.1", kPage, 20, 1000, 10, 15));
  EXPECT_TRUE(PassesWith("10.3.0.2", 1000, 10, 15));
  EXPECT_EQ(Reported, (std::vector<std::string>{"10.3.0.1", "10.3.0.1"}));
  EXPECT_EQ(CountsSeenInCallback, (std::vector<size_t>{1, 1}));

  Guard.SetOffenderCallbackEnabled(false);
  EXPECT_FALSE(PassesWith("10.3.0.1", 1000, 10, 15));
  // The third refusal happened with reporting off and added nothing.
  EXPECT_EQ(Reported.size(), 2u);
}

TEST_F(DDoSGuardTest, FirstContactMakesAnEmptyRecordAndZeroLimitRefuses) {
  EXPECT_TRUE(PassesWith("10.4.0.1", 1, 1, 1));
  EXPECT_EQ(Guard.ClientCount(), 1u);
  // A new client has 0 valid answers, and 0 is not below 0.
  EXPECT_FALSE(PassesWith("10.4.0.2", 0, 1, 1));
  // A negative setting reaches the guard as a very large limit.
  const int32_t negative = -1;
  Guard.Record4xxAnswer("10.4.0.3");
  // Converting -1 gives 4294967295, so the one recorded 4xx answer stays below the limit.
  EXPECT_TRUE(PassesWith("10.4.0.3", 1, static_cast<uint32_t>(negative), 1));
}

TEST_F(DDoSGuardTest, ExcludedAddressesAreNeitherCountedNorRefused) {
  Guard.SetOffenderCallbackEnabled(true);
  Guard.SetExcludedIPs({"10.5.0.*", "Fe80::1", "10.5.0.1", "fe80::1", "10.5.0.1-9", "10.5.0.1"});
  EXPECT_EQ(Guard.GetExcludedIPs(),
            (std::vector<std::string>{"10.5.0.*", "10.5.0.1", "10.5.0.1-9", "Fe80::1"}));
  for (const char* ip : {"10.5.0.1", "FE80::1", "fe80::1"}) {
    SCOPED_TRACE(ip);
    Guard.RecordAnswer(ip, kPage, "404");
    Guard.RecordAnswer(ip, kPage, "200");
    // Zero limits refuse every client that is not excluded, so passing proves the exclusion.
    EXPECT_TRUE(PassesWith(ip, 0, 0, 0));
    EXPECT_TRUE(Guard.CheckClientRequestLimits(ip, kPage, 0, 0, 0, 0));
  }
  // Neither recording nor checking made a record for the excluded addresses.
  EXPECT_EQ(Guard.ClientCount(), 0u);
  EXPECT_TRUE(Reported.empty());
  // Patterns are plain texts: they exclude nothing but themselves.
  EXPECT_FALSE(PassesWith("10.5.0.2", 0, 0, 0));

  // A client excluded later keeps its record but is no longer refused.
  Guard.SetExcludedIPs({"10.5.0.2"});
  EXPECT_TRUE(PassesWith("10.5.0.2", 0, 0, 0));
  EXPECT_EQ(Guard.ClientCount(), 1u);
  EXPECT_FALSE(PassesWith("10.5.0.1", 0, 0, 0));
}

TEST_F(DDoSGuardTest, WipeForgivesOncePerDueSecond) {
  // Row order matters because the guard remembers the last wiped second: the second row with 120
  // is refused only because the one before it wiped.
  const struct {
    int64_t Second;
    int32_t PeriodMinutes;
    bool Wipes;
  } Cases[] = {
      {0, 2, false},  {60, 2, false},  {120, 2, true},  {120, 2, false},  {121, 2, false},
      {240, 2, true}, {240, 0, false}, {600, 0, false}, {600, -5, false}, {300, 5, true},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::to_string(c.Second) + " s, every " + std::to_string(c.PeriodMinutes));
    Guard.Record4xxAnswer("10.6.0.1");
    EXPECT_FALSE(PassesWith("10.6.0.1", kNoLimit, 1, kNoLimit));
    EXPECT_EQ(Guard.WipeIfDue(c.Second, c.PeriodMinutes), c.Wipes);
    // The client passes again exactly when the wipe removed its 4xx answer.
    EXPECT_EQ(PassesWith("10.6.0.1", kNoLimit, 1, kNoLimit), c.Wipes);
    // Brings the count back to 0 for the next row but leaves the remembered second alone.
    Guard.Clear();
  }
}

TEST_F(DDoSGuardTest, URLsPerClientAreBounded) {
  for (size_t i = 0; i < kMaxTrackedURLsPerClient; ++i) {
    Guard.RecordValidURLAnswer("10.7.0.1", "u" + std::to_string(i));
  }
  // This is URL number 1025: it gets no entry of its own but still adds to the total.
  Guard.RecordValidURLAnswer("10.7.0.1", "one more");
  EXPECT_FALSE(PassesURL("10.7.0.1", "u0", 1));
  EXPECT_TRUE(PassesURL("10.7.0.1", "one more", 1));
  // The total is 1025, so a limit of 1025 refuses; had the extra answer been lost, 1024 would
  // pass.
  EXPECT_FALSE(PassesWith("10.7.0.1", static_cast<uint32_t>(kMaxTrackedURLsPerClient) + 1, kNoLimit,
                          kNoLimit));
}

// Workers of one site count the same and different clients at once; no answer is lost.
TEST_F(DDoSGuardTest, ConcurrentCountingLosesNothing) {
  constexpr int kThreads = 4;
  constexpr uint32_t kAnswers = 2000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    workers.emplace_back([this, t] {
      const std::string own = "10.8.1." + std::to_string(t);
      for (uint32_t i = 0; i < kAnswers; ++i) {
        Guard.RecordAnswer("10.8.0.1", kPage, "200");
        Guard.RecordAnswer(own, kPage, "403");
        // The result is ignored; the call only makes checks compete with the counting.
        Guard.CheckClientRequestLimits(own, kPage, kNoLimit, kNoLimit, kNoLimit, kNoLimit);
      }
    });
  }
  // All workers must have finished before the counts are compared.
  for (std::thread& worker : workers) worker.join();
  // Passing at 8001 and being refused at 8000 pins the count to exactly 4 x 2000 answers.
  EXPECT_TRUE(PassesURL("10.8.0.1", kPage, kThreads * kAnswers + 1));
  EXPECT_FALSE(PassesURL("10.8.0.1", kPage, kThreads * kAnswers));
  for (int t = 0; t < kThreads; ++t) {
    const std::string own = "10.8.1." + std::to_string(t);
    EXPECT_TRUE(Guard.CheckClientLimits(own, kNoLimit, kAnswers + 1, kNoLimit));
    EXPECT_FALSE(Guard.CheckClientLimits(own, kNoLimit, kAnswers, kNoLimit));
  }
}

}  // namespace
}  // namespace zv
