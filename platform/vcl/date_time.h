// TDateTime as the class library keeps it: days since 1899-12-30 with the time of day as the
// fraction. Texts use the process-wide formats: short date "yyyy-mm-dd", long time "hh:mm:ss".
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace zv::platform {

using TDateTime = double;

constexpr double kHoursPerDay = 24;
constexpr double kMinsPerDay = 24 * 60;
constexpr double kSecsPerDay = 24 * 60 * 60;
constexpr double kMSecsPerDay = 24.0 * 60 * 60 * 1000;
// Day number of 1970-01-01.
constexpr double kUnixDateDelta = 25569;

// Local date and time now. Tests may replace the clock with SetNowForTesting.
TDateTime Now();
TDateTime Date();  // Now() without the time of day
TDateTime Time();  // the time of day of Now()
// Replaces the clock behind Now/Date/Time for the whole process; an empty function restores the
// system clock. Set it before the threads that read the clock start.
void SetNowForTesting(std::function<TDateTime()> now);

// Current UTC date-time from the system clock (not affected by SetNowForTesting).
TDateTime NowUTC();

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// Year 1..9999, month 1..12, day valid for the month; false for anything else.
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
// Hour 0..23, minute and second 0..59, millisecond 0..999; false for anything else.
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result);
TDateTime EncodeDate(int year, int month, int day);                // throws EConvertError
TDateTime EncodeTime(int hour, int minute, int second, int msec);  // throws EConvertError
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int msec);  // throws EConvertError

void DecodeDate(TDateTime value, int& year, int& month, int& day);
// Rounded to the nearest millisecond.
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime value);

// Conversions to and from the C library's time (seconds since 1970, UTC, no zone applied).
TDateTime UnixToDateTime(int64_t seconds);
int64_t DateTimeToUnix(TDateTime value);  // truncated to whole seconds
// Local broken-down time, and back.
TDateTime TmToDateTime(const std::tm& tm);

// Whole units between two date-times (truncated toward zero, never negative).
int64_t MilliSecondsBetween(TDateTime a, TDateTime b);
int64_t SecondsBetween(TDateTime a, TDateTime b);
int64_t HoursBetween(TDateTime a, TDateTime b);
int64_t DaysBetween(TDateTime a, TDateTime b);

// Format tokens: yyyy yy, m mm (month; minutes right after h/hh), mmm mmmm (English month names),
// d dd, ddd dddd (English day names), h hh, n nn, s ss, z zzz, "..." or '...' literal text;
// any other character is copied.
std::string FormatDateTime(std::string_view format, TDateTime value);
// "yyyy-mm-dd hh:mm:ss"; the time is left out when it is exactly midnight (class library rule).
std::string DateTimeToStr(TDateTime value);
std::string DateToStr(TDateTime value);  // "yyyy-mm-dd"
std::string TimeToStr(TDateTime value);  // "hh:mm:ss"
// Reads "yyyy-mm-dd", optionally followed by a blank and "hh:mm" or "hh:mm:ss".
bool TryStrToDateTime(std::string_view text, TDateTime& value);
TDateTime StrToDateTime(std::string_view text);  // throws EConvertError

}  // namespace zv::platform
