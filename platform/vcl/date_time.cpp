/*
 * Converts between a day count held in a double and calendar fields, C library times and text, and
 * supplies the current time. Encoding checks the fields and joins day and time in Combine; the
 * decoders first round to whole milliseconds in ToMilliseconds, so the date, time and weekday read
 * from one value agree on the day. FormatDateTime builds on the decoders, and the other text
 * output builds on it. The Try functions report bad input by returning false, their plain
 * counterparts by throwing EConvertError. The shared state is a replaceable clock, guarded by a
 * mutex and an atomic flag, which Now, Date and Time follow and NowUTC ignores.
 */
#include "platform/vcl/date_time.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "platform/vcl/exceptions.h"

namespace zv::platform {

namespace {

// TryEncodeDate counts 0001-01-01 as day 1; on that count 1899-12-30 is this number, so
// subtracting it makes that date zero.
constexpr int kDateDelta = 693594;  // days from 0001-01-01 to 1899-12-30

const char* const kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonthNames[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};
const char* const kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// Far beyond 9999-12-31 either way, yet small enough that the milliseconds fit in 64 bits.
constexpr double kMaxDays = 1e7;

// The day as the whole part and the time of day as the fraction taken as positive (the class
// library's rule, so 1899-12-29 06:00 is -1.25), in milliseconds and rounded, so decoding never
// shows 59.9999 s. A time that rounds up to midnight moves to the next day.
int64_t ToMilliseconds(TDateTime value) {
  // std::clamp lets a NaN through and llround has no defined result for one, so NaN is read as day
  // zero. Infinities are caught by the clamp.
  if (std::isnan(value)) value = 0;
  value = std::clamp(value, -kMaxDays, kMaxDays);
  double days = std::trunc(value);
  int64_t fraction = std::llround(std::fabs(value - days) * kMSecsPerDay);
  if (fraction == 86400000LL) {
    // Adding one also holds before day zero: the last instant of day -1 rolls over to day 0, not
    // to day -2.
    days += 1;
    fraction = 0;
  }
  // Day and time carry the same sign: -1.25 gives -86400000 - 21600000 = -108000000. Callers
  // divide by 86400000 with truncation to get day -1 back, and the size of the remainder is 06:00.
  return static_cast<int64_t>(days) * 86400000LL + fraction * (value < 0 ? -1 : 1);
}

// A date and a time of day as one value: before 1899-12-30 the time is subtracted, so the
// fraction still reads as the time of that day.
TDateTime Combine(TDateTime date, TDateTime time) { return date < 0 ? date - time : date + time; }

std::mutex& ClockMutex() {
  static std::mutex m;
  return m;
}
std::function<TDateTime()>& ClockOverride() {
  static std::function<TDateTime()> f;
  return f;
}
// Set while a test clock is installed, so the ordinary Now() takes no lock.
std::atomic<bool> clockOverridden{false};

TDateTime SystemNowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  const time_t secs = ts.tv_sec;
  localtime_r(&secs, &tm);
  TDateTime d = 0;
  TDateTime t = 0;
  TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, d);
  // A leap second arrives as 60, which TryEncodeTime refuses; without the cap t would stay zero
  // and the clock would jump to midnight.
  TryEncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec,
                static_cast<int>(ts.tv_nsec / 1000000), t);
  return Combine(d, t);
}

void Append2(std::string& out, int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  out += buf;
}

}  // namespace

TDateTime Now() {
  if (clockOverridden.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(ClockMutex());
    // Tested again because the function may have been cleared between reading the flag and taking
    // the lock. It runs with the mutex held, so a replacement clock must not call Now, Date, Time
    // or SetNowForTesting itself.
    if (ClockOverride()) return ClockOverride()();
  }
  return SystemNowLocal();
}

// Truncation keeps the day on both sides of day zero: -1.25 gives -1, where rounding down would
// give -2.
TDateTime Date() { return std::trunc(Now()); }

TDateTime Time() {
  const TDateTime n = Now();
  return n - std::trunc(n);
}

void SetNowForTesting(std::function<TDateTime()> now) {
  std::lock_guard<std::mutex> lock(ClockMutex());
  ClockOverride() = std::move(now);
  // Stored last and still under the mutex, so a thread that sees the flag set finds the function
  // already in place.
  clockOverridden.store(static_cast<bool>(ClockOverride()), std::memory_order_release);
}

TDateTime NowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return kUnixDateDelta + (static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9) / kSecsPerDay;
}

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The result is written only on success. SystemNowLocal and TmToDateTime ignore the return value
// and rely on this: a refused part keeps the zero they start with.
bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return false;
  }
  int dayOfYear = day;
  for (int m = 1; m < month; ++m) dayOfYear += DaysInMonth(year, m);
  const int y = year - 1;
  // For 1970-01-01 the 1969 full years hold 719162 days; adding day 1 and subtracting 693594 gives
  // 25569, which is kUnixDateDelta.
  result = static_cast<double>(y * 365 + y / 4 - y / 100 + y / 400 + dayOfYear - kDateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      msec < 0 || msec > 999) {
    return false;
  }
  // The largest time, 23:59:59.999, is 86399999 / 86400000, still below 1, so a time added to a
  // date cannot reach the next day.
  result = ((hour * 3600 + minute * 60 + second) * 1000.0 + msec) / kMSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r = 0;
  if (!TryEncodeDate(year, month, day, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime r = 0;
  if (!TryEncodeTime(hour, minute, second, msec, r)) throw EConvertError("Invalid argument to time encode");
  return r;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  return Combine(EncodeDate(year, month, day), EncodeTime(hour, minute, second, msec));
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  const int64_t days = ToMilliseconds(value) / 86400000LL;  // the whole part is the day
  int64_t n = days + kDateDelta - 1;  // days since 0001-01-01
  if (n < 0) {
    // Zeros stand for a day before 0001-01-01; FormatDateTime checks the month before using it as
    // an index.
    year = month = day = 0;
    return;
  }
  // 400-, 100-, 4- and 1-year cycles of the proleptic Gregorian calendar.
  int64_t y = 1;
  // Day 25569 starts with n = 719162. Four 400-year cycles leave 134774, three centuries leave
  // 25202, seventeen 4-year cycles leave 365 and one year leaves 0, so y is 1 + 1600 + 300 + 68 +
  // 1 = 1970 and the date January 1.
  y += (n / 146097) * 400;
  n %= 146097;
  int64_t c = n / 36524;
  // The last century of a cycle is one day longer. On 2000-12-31 n is 146096 and the division
  // gives 4, which without the cap would move the date into 2001.
  if (c == 4) c = 3;
  y += c * 100;
  n -= c * 36524;
  y += (n / 1461) * 4;
  n %= 1461;
  int64_t a = n / 365;
  // The same for the last day of a leap year, where n is 1460 and the division gives 4.
  if (a == 4) a = 3;
  y += a;
  n -= a * 365;
  year = static_cast<int>(y);
  int m = 1;
  while (n >= DaysInMonth(year, m)) {
    n -= DaysInMonth(year, m);
    ++m;
  }
  month = m;
  day = static_cast<int>(n) + 1;
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
  int64_t ms = ToMilliseconds(value) % 86400000LL;
  if (ms < 0) ms = -ms;
  hour = static_cast<int>(ms / 3600000);
  minute = static_cast<int>(ms / 60000 % 60);
  second = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
}

int DayOfWeek(TDateTime value) {
  // 1899-12-30 was a Saturday.
  int64_t days = ToMilliseconds(value) / 86400000LL;
  // The 7 lifts a negative remainder above zero and the 6 puts day 0 on Saturday. Day 25569 leaves
  // 5, (5 + 13) % 7 is 4, and the result 5 is Thursday.
  return static_cast<int>(((days % 7) + 7 + 6) % 7) + 1;
}

TDateTime UnixToDateTime(int64_t seconds) {
  return kUnixDateDelta + static_cast<double>(seconds) / kSecsPerDay;
}

int64_t DateTimeToUnix(TDateTime value) {
  const int64_t ms = ToMilliseconds(value) - static_cast<int64_t>(kUnixDateDelta) * 86400000LL;
  // Integer division truncates toward zero, so a negative count is rounded away from it to reach
  // the second that contains the instant: -1 and -1000 ms give -1, -1001 ms gives -2.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

TDateTime TmToDateTime(const std::tm& tm) {
  TDateTime d = 0;
  TDateTime t = 0;
  TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, d);
  TryEncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec, 0, t);
  return Combine(d, t);
}

int64_t MilliSecondsBetween(TDateTime a, TDateTime b) {
  const int64_t d = ToMilliseconds(a) - ToMilliseconds(b);
  return d < 0 ? -d : d;
}
int64_t SecondsBetween(TDateTime a, TDateTime b) { return MilliSecondsBetween(a, b) / 1000; }
int64_t HoursBetween(TDateTime a, TDateTime b) { return MilliSecondsBetween(a, b) / 3600000; }
// Counts elapsed time, not changes of date: from 23:59 to 00:01 the next day is 0 days.
int64_t DaysBetween(TDateTime a, TDateTime b) { return MilliSecondsBetween(a, b) / 86400000; }

std::string FormatDateTime(std::string_view format, TDateTime value) {
  int year, month, day, hour, minute, second, msec;
  DecodeDate(value, year, month, day);
  DecodeTime(value, hour, minute, second, msec);
  std::string out;
  // Stays true across separators, quoted text and unknown letters, so the mm of "hh:mm" is
  // minutes. Any other token clears it, so the mm of "hh:nn mm" is the month.
  bool lastWasHour = false;
  size_t i = 0;
  // Length of the run of one letter starting at i, in either case; c must be given in lower case.
  auto run = [&](char c) {
    size_t n = 0;
    while (i + n < format.size() && (format[i + n] | 0x20) == c) ++n;
    return n;
  };
  while (i < format.size()) {
    const char c = format[i];
    const char lc = static_cast<char>(c | 0x20);
    if (c == '"' || c == '\'') {
      const size_t close = format.find(c, i + 1);
      // A quote that is never closed makes the rest of the format literal.
      const size_t end = close == std::string_view::npos ? format.size() : close;
      out.append(format.substr(i + 1, end - i - 1));
      i = close == std::string_view::npos ? format.size() : close + 1;
      continue;
    }
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
      out += c;
      ++i;
      continue;
    }
    const size_t n = run(lc);
    bool hourToken = false;
    switch (lc) {
      case 'y':
        if (n <= 2) {
          Append2(out, year % 100);
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "%04d", year);
          out += buf;
        }
        break;
      case 'm':
        if (lastWasHour && n <= 2) {
          if (n == 1) out += std::to_string(minute); else Append2(out, minute);
        } else if (n == 1) {
          out += std::to_string(month);
        } else if (n == 2) {
          Append2(out, month);
        } else if (month < 1 || month > 12) {
          // Before 0001-01-01: no month to name.
        } else if (n == 3) {
          out += kShortMonthNames[month - 1];
        } else {
          out += kLongMonthNames[month - 1];
        }
        break;
      case 'd':
        if (n == 1) out += std::to_string(day);
        else if (n == 2) Append2(out, day);
        else if (n == 3) out += kShortDayNames[DayOfWeek(value) - 1];
        else out += kLongDayNames[DayOfWeek(value) - 1];
        break;
      case 'h':
        if (n == 1) out += std::to_string(hour); else Append2(out, hour);
        hourToken = true;
        break;
      case 'n':
        if (n == 1) out += std::to_string(minute); else Append2(out, minute);
        break;
      case 's':
        if (n == 1) out += std::to_string(second); else Append2(out, second);
        break;
      case 'z': {
        if (n >= 3) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "%03d", msec);
          out += buf;
        } else {
          out += std::to_string(msec);
        }
        break;
      }
      default:
        out.append(format.substr(i, n));
        break;
    }
    i += n;
    lastWasHour = hourToken ? true : (lc == 'm' || lc == 'n' || lc == 's' || lc == 'y' || lc == 'd' || lc == 'z') ? false : lastWasHour;
  }
  return out;
}

std::string DateTimeToStr(TDateTime value) {
  int64_t ms = ToMilliseconds(value) % 86400000LL;
  // The value is rounded first, so less than half a millisecond past midnight still counts as
  // midnight.
  if (ms == 0) return DateToStr(value);
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

std::string DateToStr(TDateTime value) { return FormatDateTime("yyyy-mm-dd", value); }
std::string TimeToStr(TDateTime value) { return FormatDateTime("hh:nn:ss", value); }

bool TryStrToDateTime(std::string_view text, TDateTime& value) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  const std::string t(text);
  // Each step records how far it read (%n), so text after the date or the time is refused.
  int used = 0;
  // The widths are upper limits, so "2024-1-5" is read too. The count returned by sscanf leaves
  // out %n, hence 3.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3) return false;
  size_t p = static_cast<size_t>(used);
  // A time is looked for only after exactly one blank. Trailing blanks go to the loop below, which
  // also refuses a time set off by two blanks.
  if (p < t.size() && t[p] == ' ' && p + 1 < t.size() && t[p + 1] != ' ') {
    used = 0;
    if (std::sscanf(t.c_str() + p, " %2d:%2d%n", &h, &mi, &used) != 2) return false;
    p += static_cast<size_t>(used);
    if (p < t.size() && t[p] == ':') {
      used = 0;
      if (std::sscanf(t.c_str() + p, ":%2d%n", &s, &used) != 1) return false;
      p += static_cast<size_t>(used);
    }
  }
  for (; p < t.size(); ++p) {
    if (t[p] != ' ') return false;
  }
  TDateTime date = 0;
  TDateTime time = 0;
  // The scan checked only the shape; ranges such as month 13 are refused here, before value is
  // touched.
  if (!TryEncodeDate(y, mo, d, date) || !TryEncodeTime(h, mi, s, 0, time)) return false;
  value = Combine(date, time);
  return true;
}

TDateTime StrToDateTime(std::string_view text) {
  TDateTime v = 0;
  if (!TryStrToDateTime(text, v)) throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
  return v;
}

}  // namespace zv::platform
