/*
 * Checks the date and time functions on day serials: a double whose whole part counts days from
 * 1899-12-30 and whose fraction is the time of day. Known dates go through encoding, decoding,
 * text and Unix seconds, often in both directions, and refused input is tried just past the edges
 * of the parts. The last test replaces the clock and puts it back.
 */
#include "platform/vcl/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/vcl/exceptions.h"

namespace zv::platform {
namespace {

TEST(DateTimeTest, EncodeDecodeKnownDays) {
  // Dates before the base are negative, down to -693593 for 0001-01-01, the first date accepted.
  // 2000-02-29 checks the leap day of a century year divisible by 400.
  const struct {
    int y, m, d;
    double serial;
  } cases[] = {
      {1899, 12, 30, 0},   {1899, 12, 31, 1}, {1900, 1, 1, 2},     {1970, 1, 1, 25569},
      {2000, 2, 29, 36585}, {2026, 12, 12, 46368}, {1, 1, 1, -693593}, {9999, 12, 31, 2958465},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_DOUBLE_EQ(EncodeDate(c.y, c.m, c.d), c.serial);
    int y, m, d;
    DecodeDate(c.serial, y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
}

TEST(DateTimeTest, InvalidPartsAreRefused) {
  // 2023 has no leap day, April has 30 days, and years run from 1 to 9999.
  const struct {
    int y, m, d;
  } dates[] = {{2023, 2, 29}, {2026, 13, 1}, {2026, 0, 1}, {2026, 4, 31}, {0, 1, 1}, {10000, 1, 1}};
  for (const auto& c : dates) {
    TDateTime r = 0;
    EXPECT_FALSE(TryEncodeDate(c.y, c.m, c.d, r));
    EXPECT_THROW(EncodeDate(c.y, c.m, c.d), EConvertError);
  }
  TDateTime r = 0;
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, r));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, r));
  EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, r));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, r));
  EXPECT_THROW(EncodeTime(-1, 0, 0, 0), EConvertError);
  EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);
}

TEST(DateTimeTest, TimeRoundTripsToTheMillisecond) {
  // 999 is the largest millisecond: a fraction truncated slightly low would come back as 998, and
  // rounding up would carry into second 50.
  const TDateTime t = EncodeDateTime(2026, 12, 12, 17, 35, 49, 999);
  int h, n, s, ms;
  DecodeTime(t, h, n, s, ms);
  EXPECT_EQ(h, 17);
  EXPECT_EQ(n, 35);
  EXPECT_EQ(s, 49);
  EXPECT_EQ(ms, 999);
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 13)), 1);  // a Sunday
  EXPECT_EQ(DayOfWeek(EncodeDate(1899, 12, 30)), 7);  // a Saturday
}

TEST(DateTimeTest, DaysBefore1899KeepTheTimeAsAPositiveFraction) {
  // Before 1899-12-30 the whole part is the day and the fraction, taken as positive, the time.
  const struct {
    int y, m, d, h, n;
    // -1.75 is later in time than -1.25 though the smaller number: day -1 with 0.75 of a day is
    // 18:00, with 0.25 it is 06:00. Comparing serials as plain numbers does not follow time within
    // such a day.
    double serial;
    const char* text;
  } cases[] = {
      {1899, 12, 29, 6, 0, -1.25, "1899-12-29 06:00:00"},
      {1899, 12, 29, 18, 0, -1.75, "1899-12-29 18:00:00"},
      {1899, 12, 28, 12, 0, -2.5, "1899-12-28 12:00:00"},
      {1899, 12, 30, 6, 0, 0.25, "1899-12-30 06:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(EncodeDateTime(c.y, c.m, c.d, c.h, c.n, 0, 0), c.serial);
    int y, m, d, h, n, s, ms;
    DecodeDate(c.serial, y, m, d);
    DecodeTime(c.serial, h, n, s, ms);
    EXPECT_EQ((std::vector<int>{y, m, d, h, n}), (std::vector<int>{c.y, c.m, c.d, c.h, c.n}));
    EXPECT_EQ(DateTimeToStr(c.serial), c.text);
    TDateTime back = 0;
    ASSERT_TRUE(TryStrToDateTime(c.text, back));
    EXPECT_DOUBLE_EQ(back, c.serial);
  }
  EXPECT_EQ(DayOfWeek(-1.25), 6);  // 1899-12-29 was a Friday
  // 1899-12-29 23:59:59.99999 rounds to the next midnight, which is 1899-12-30.
  EXPECT_EQ(DateTimeToStr(-1.9999999999), "1899-12-30");
  // Day -2 is 1899-12-28; its time rounds up to midnight, so the date moves on to day -1, and a
  // midnight time is left out of the text.
  EXPECT_EQ(DateTimeToStr(-2.9999999999), "1899-12-29");
}

TEST(DateTimeTest, ValuesOutsideTheCalendarFormatWithoutFault) {
  // Before 0001-01-01 or absurdly large: nothing valid to show, but no out-of-range read or
  // undefined conversion either.
  for (const double v : {-700000.0, -1e300, 1e300, std::nan("")}) {
    SCOPED_TRACE(v);
    EXPECT_NO_THROW(FormatDateTime("ddd d mmm mmmm yyyy hh:nn:ss.zzz", v));
  }
  // -700000 lies before -693593, the serial of 0001-01-01, so there is no month to name.
  EXPECT_EQ(FormatDateTime("mmm", -700000.0), "");
}

TEST(DateTimeTest, ProcessFormats) {
  const TDateTime t = EncodeDateTime(2026, 12, 12, 17, 35, 49, 0);
  EXPECT_EQ(DateTimeToStr(t), "2026-12-12 17:35:49");
  EXPECT_EQ(DateTimeToStr(EncodeDate(2026, 12, 12)), "2026-12-12");
  EXPECT_EQ(DateToStr(t), "2026-12-12");
  EXPECT_EQ(TimeToStr(t), "17:35:49");
  // mm right after hh means minutes here (35), while mmm is the month name.
  EXPECT_EQ(FormatDateTime("ddd, d mmm yyyy hh:mm:ss", t), "Sat, 12 Dec 2026 17:35:49");
  EXPECT_EQ(FormatDateTime("yy/m/d h:n:s.zzz \"at\"", t), "26/12/12 17:35:49.000 at");
  TDateTime back = 0;
  ASSERT_TRUE(TryStrToDateTime("2026-12-12 17:35:49", back));
  EXPECT_EQ(DateTimeToStr(back), "2026-12-12 17:35:49");
  ASSERT_TRUE(TryStrToDateTime("2026-12-12", back));
  EXPECT_DOUBLE_EQ(back, EncodeDate(2026, 12, 12));
  for (const char* bad : {"", "2026-13-01", "2026-12-12 25:00:00", "12/12/2026", "2026-12-12 x",
                          "2026-12-12x", "2026-12-12 17:35x", "2026-12-12 17:35:49x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(TryStrToDateTime(bad, back));
  }
}

TEST(DateTimeTest, UnixConversionsAndSpans) {
  EXPECT_DOUBLE_EQ(UnixToDateTime(0), 25569);
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(1765560949)), 1765560949);
  const TDateTime a = EncodeDateTime(2026, 1, 1, 23, 59, 0, 0);
  const TDateTime b = EncodeDateTime(2026, 1, 2, 5, 59, 0, 0);
  EXPECT_EQ(HoursBetween(a, b), 6);
  EXPECT_EQ(HoursBetween(b, a), 6);
  // The date changes but only six hours pass, and whole days of 24 hours are counted.
  EXPECT_EQ(DaysBetween(a, b), 0);
  EXPECT_EQ(SecondsBetween(a, b), 6 * 3600);
}

TEST(DateTimeTest, InjectedClock) {
  const TDateTime fixed = EncodeDateTime(2026, 12, 12, 23, 59, 0, 0);
  SetNowForTesting([fixed] { return fixed; });
  EXPECT_DOUBLE_EQ(Now(), fixed);
  // Date() drops the 23:59 of the replaced clock.
  EXPECT_DOUBLE_EQ(Date(), EncodeDate(2026, 12, 12));
  // Without this, later tests in the same process would still see the fixed time.
  SetNowForTesting(nullptr);
  EXPECT_GT(Now(), EncodeDate(2020, 1, 1));
}

}  // namespace
}  // namespace zv::platform
