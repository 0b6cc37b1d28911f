/*
 * Reads the caching headers of a stored response and decides whether the copy may answer a request
 * without asking the origin again. Small text helpers split a header block into lines and list
 * values into items; on them rest the Cache-Control reader, the date parser and the entity tag
 * matcher. ReadCacheFreshness turns a header block and its time of receipt into a CacheFreshness,
 * CurrentCacheAge adds the time spent in the cache, and MayReuseWithoutValidation weighs both
 * against the settings in its argument. The only state kept between calls is the last reading of
 * each thread. Malformed lifetimes and dates lead towards "stale", not towards reuse.
 */
#include "engine/cache/cache_freshness.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace zv {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Also drops "\r", because header blocks are split at "\n" alone and a CRLF line would otherwise
// keep it at the end of its value.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Folds ASCII letters only, so the result doesn't depend on the process locale.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Digits only, at most CacheDeltaSecondsLimit (a larger value counts as the limit, and
// `overflow` tells so). False for anything else.
bool ParseDeltaSeconds(std::string_view text, int64_t& seconds, bool& overflow) {
  text = Trim(text);
  seconds = 0;
  overflow = false;
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // After an overflow the loop still checks the remaining characters, so a huge number with a
    // letter at its end is refused and not taken as the limit. On failure `seconds` may hold the
    // digits read so far: "12x" leaves 12.
    if (!overflow) seconds = seconds * 10 + (c - '0');
    if (seconds > CacheDeltaSecondsLimit) {
      overflow = true;
      seconds = CacheDeltaSecondsLimit;
    }
  }
  return true;
}

// Whole seconds from `from` to `to` (negative when `to` is earlier), saturated to the limit.
int64_t SecondsFromTo(platform::TDateTime from, platform::TDateTime to) {
  // TDateTime counts days, so a difference of whole seconds can come out a hair too small; the
  // added microsecond keeps 59.9999999 from being floored to 59. The clamp comes before the cast
  // because converting a double that int64_t can't hold is undefined.
  const double seconds = std::floor((to - from) * 86400.0 + 1e-6);
  return static_cast<int64_t>(std::clamp(seconds, -static_cast<double>(CacheDeltaSecondsLimit),
                                         static_cast<double>(CacheDeltaSecondsLimit)));
}

// The list items of a header value, separated by commas outside quoted strings. An item is
// handed over as its name (before "=") and its value (after it, unquoted, escapes kept).
template <class Visit>
void ForEachListItem(std::string_view value, Visit&& visit) {
  size_t i = 0;
  const size_t n = value.size();
  while (i < n) {
    while (i < n && (IsBlank(value[i]) || value[i] == ',')) ++i;
    const size_t nameStart = i;
    while (i < n && value[i] != '=' && value[i] != ',' && value[i] != '"' && !IsBlank(value[i])) ++i;
    // The name may be empty, as in "=5" or a lone quoted string; such an item is still consumed up
    // to its comma but isn't visited.
    const std::string_view name = value.substr(nameStart, i - nameStart);
    while (i < n && IsBlank(value[i])) ++i;
    std::string_view itemValue;
    bool hasValue = false;
    if (i < n && value[i] == '=') {
      hasValue = true;
      ++i;
      while (i < n && IsBlank(value[i])) ++i;
      if (i < n && value[i] == '"') {
        const size_t start = ++i;
        while (i < n && value[i] != '"') i += value[i] == '\\' ? 2 : 1;
        // A backslash steps over two characters, so one at the very end leaves `i` at n + 1; hence
        // the min. An unclosed string runs to the end of the value.
        itemValue = value.substr(start, std::min(i, n) - start);
        if (i < n) ++i;  // the closing quote
      } else {
        const size_t start = i;
        while (i < n && value[i] != ',' && !IsBlank(value[i])) ++i;
        itemValue = value.substr(start, i - start);
      }
    }
    // Anything else up to the next comma belongs to this item; a quoted string in it is skipped
    // whole, so a comma inside it separates nothing.
    while (i < n && value[i] != ',') {
      if (value[i] == '"') {
        ++i;
        while (i < n && value[i] != '"') i += value[i] == '\\' ? 2 : 1;
      }
      if (i < n) ++i;
    }
    if (!name.empty()) visit(name, hasValue, itemValue);
  }
}

// The lines of a header block as name and value; a line without ":" (the status line) is
// skipped.
template <class Visit>
void ForEachHeaderLine(std::string_view header, Visit&& visit) {
  while (!header.empty()) {
    const size_t end = header.find('\n');
    std::string_view line = header.substr(0, end);
    // A last line without "\n" is still handled: `line` took the whole rest and `header` becomes
    // empty, which ends the loop.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    visit(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Years are counted from March, which puts the leap day at the end of the year and lets one
  // formula give the month offsets. An era is 400 years, or 146097 days. For 1970-01-01 the year
  // becomes 1969, era 4, year of era 369, day of year 306, day of era 135080: 4 * 146097 + 135080
  // - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

int DaysInMonth(int year, int month) {
  static constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` runs from 1 to 12 and indexes the table unchecked, so callers must rule out an unknown
  // month first.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : Days[month - 1];
}

constexpr std::array<std::string_view, 7> ShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> LongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> Months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The index of `name` in `names`, or -1.
template <size_t N>
int IndexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// `count` digits at `at` (a blank first counts as a 0 where `blankFirst` allows it).
bool Digits(std::string_view text, size_t at, size_t count, int& value, bool blankFirst = false) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (blankFirst && i == at && c == ' ') continue;
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// "HH:MM:SS" at `at`.
bool TimeOfDay(std::string_view text, size_t at, int& hour, int& minute, int& second) {
  // The length test must stay first, since it guards the two index reads after it. Second 60 is
  // let through for leap seconds and simply counts into the next minute.
  return at + 8 <= text.size() && text[at + 2] == ':' && text[at + 5] == ':' &&
         Digits(text, at, 2, hour) && Digits(text, at + 3, 2, minute) &&
         Digits(text, at + 6, 2, second) && hour <= 23 && minute <= 59 && second <= 60;
}

}  // namespace

// Position of the comma and total length select one of three fixed layouts, so the index reads in
// each branch stay inside the text. Day and month names must match in exact case. `nowGMT` matters
// only for the two-digit year form.
std::optional<platform::TDateTime> ParseHttpDate(std::string_view text, platform::TDateTime nowGMT) {
  int weekday = -1, day = 0, month = -1, year = 0, hour = 0, minute = 0, second = 0;
  const size_t comma = text.find(',');
  if (comma == 3 && text.size() == 29) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    weekday = IndexOf(ShortDays, text.substr(0, 3));
    month = IndexOf(Months, text.substr(8, 3));
    if (text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[25] != ' ' || text.substr(26) != "GMT" || !Digits(text, 5, 2, day) ||
        !Digits(text, 12, 4, year) || !TimeOfDay(text, 17, hour, minute, second)) {
      return std::nullopt;
    }
  } else if (comma != std::string_view::npos && comma > 3 && text.size() == comma + 24) {
    // rfc850-date: "Sunday, 06-Nov-94 08:49:37 GMT"
    weekday = IndexOf(LongDays, text.substr(0, comma));
    const std::string_view rest = text.substr(comma + 1);  // " 06-Nov-94 08:49:37 GMT"
    month = IndexOf(Months, rest.substr(4, 3));
    int shortYear = 0;
    if (rest[0] != ' ' || rest[3] != '-' || rest[7] != '-' || rest[10] != ' ' || rest[19] != ' ' ||
        rest.substr(20) != "GMT" || !Digits(rest, 1, 2, day) || !Digits(rest, 8, 2, shortYear) ||
        !TimeOfDay(rest, 11, hour, minute, second)) {
      return std::nullopt;
    }
    int nowYear = 0, nowMonth = 0, nowDay = 0;
    platform::DecodeDate(nowGMT, nowYear, nowMonth, nowDay);
    // The year is first placed in the current century, then moved back if it lies over 50 years
    // ahead. With 2025 as the current year, "94" gives 2094, past 2075, so 1994; "70" stays 2070.
    year = nowYear / 100 * 100 + shortYear;
    if (year > nowYear + 50) year -= 100;
  } else if (comma == std::string_view::npos && text.size() == 24) {
    // asctime-date: "Sun Nov  6 08:49:37 1994"
    weekday = IndexOf(ShortDays, text.substr(0, 3));
    month = IndexOf(Months, text.substr(4, 3));
    if (text[3] != ' ' || text[7] != ' ' || text[10] != ' ' || text[19] != ' ' ||
        !Digits(text, 8, 2, day, true) || !TimeOfDay(text, 11, hour, minute, second) ||
        !Digits(text, 20, 4, year)) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // The month test has to precede the DaysInMonth call, which would otherwise read before its
  // table for an unknown name (month -1).
  if (weekday < 0 || month < 0 || year < 1 || day < 1 || day > DaysInMonth(year, month + 1)) {
    return std::nullopt;
  }
  const int64_t days = DaysFromCivil(year, month + 1, day);
  // Adding 11 (4 + 7) keeps the sum positive for dates before 1970, where the remainder can be -6.
  // For 1994-11-06, days is 9075, remainder 3, and (3 + 11) % 7 = 0, Sunday.
  if (((days % 7) + 11) % 7 != weekday) return std::nullopt;  // 1970-01-01 was a Thursday (4)
  const int64_t seconds = (days * 24 + hour) * 3600 + minute * 60 + second;
  return platform::kUnixDateDelta + static_cast<double>(seconds) / 86400.0;
}

// Adds to `d` without resetting it, so several Cache-Control lines can be merged by one call each.
// Flags are only ever switched on, and a negative MaxAge or SMaxAge means not given yet. Unknown
// directives are ignored.
void AddCacheControl(CacheControlDirectives& d, std::string_view value) {
  ForEachListItem(value, [&d](std::string_view name, bool hasValue, std::string_view v) {
    int64_t seconds = 0;
    bool overflow = false;
    if (SameName(name, "public")) {
      d.Public = true;
    } else if (SameName(name, "private")) {
      d.Private = true;
    } else if (SameName(name, "no-cache")) {
      d.NoCache = true;
    } else if (SameName(name, "no-store")) {
      d.NoStore = true;
    } else if (SameName(name, "must-revalidate") || SameName(name, "proxy-revalidate")) {
      d.MustRevalidate = true;
    } else if (SameName(name, "max-age")) {
      if (d.MaxAge >= 0) return;  // the first occurrence counts
      const bool valid = hasValue && ParseDeltaSeconds(v, seconds, overflow);
      // An unreadable value counts as 0, which makes the response stale instead of leaving it
      // without a lifetime. MaxAgeZero tells the cases apart: it is set for "max-age=0", "max-age"
      // and "max-age=", but not for "max-age=abc".
      d.MaxAge = valid ? seconds : 0;
      d.MaxAgeZero = valid ? seconds == 0 : !hasValue || Trim(v).empty();
    } else if (SameName(name, "s-maxage")) {
      if (d.SMaxAge >= 0) return;
      d.SMaxAge = hasValue && ParseDeltaSeconds(v, seconds, overflow) ? seconds : 0;
    }
  });
}

CacheControlDirectives ParseCacheControl(std::string_view value) {
  CacheControlDirectives d;
  AddCacheControl(d, value);
  return d;
}

namespace {

CacheFreshness ReadFreshnessOf(std::string_view header, platform::TDateTime receivedGMT);

}  // namespace

CacheFreshness ReadCacheFreshness(std::string_view header, platform::TDateTime receivedGMT) {
  // A cache hit reads its copy's header twice (the reuse check, then the Age it answers with),
  // and the next hit on the copy reads it again: each thread keeps its last reading.
  thread_local struct {
    // An owned copy, because the caller's view may not outlive the call.
    std::string Header;
    platform::TDateTime Received = 0;
    CacheFreshness Result;
    bool Valid = false;
  } last;
  // The receipt time is part of the key since the age, and a lifetime counted from it, depend on
  // it. The cheap comparison runs before the one over the whole header.
  if (last.Valid && last.Received == receivedGMT && last.Header == header) return last.Result;
  last.Result = ReadFreshnessOf(header, receivedGMT);
  last.Header.assign(header);
  last.Received = receivedGMT;
  last.Valid = true;
  return last.Result;
}

namespace {

CacheFreshness ReadFreshnessOf(std::string_view header, platform::TDateTime receivedGMT) {
  CacheControlDirectives cc;
  // Both views point into `header`; they are parsed after the loop, once the number of lines for
  // each field is known.
  std::string_view expires, date;
  int expiresLines = 0, dateLines = 0;
  bool setCookie = false;
  int64_t ageValue = 0;
  bool ageFound = false;
  ForEachHeaderLine(header, [&](std::string_view name, std::string_view value) {
    if (SameName(name, "cache-control")) {
      AddCacheControl(cc, value);
    } else if (SameName(name, "expires")) {
      expires = value;
      ++expiresLines;
    } else if (SameName(name, "date")) {
      date = value;
      ++dateLines;
    } else if (SameName(name, "age")) {
      // The first member that is delta-seconds counts; the others are passed over.
      for (size_t at = 0; !ageFound && at <= value.size();) {
        // The last member ends at the value's end, and `at` then passes it and stops the loop. For
        // "x, 30" the first member fails and the second gives 30; later Age lines are then
        // ignored.
        const size_t comma = std::min(value.find(',', at), value.size());
        bool overflow = false;
        ageFound = ParseDeltaSeconds(value.substr(at, comma - at), ageValue, overflow);
        at = comma + 1;
      }
    } else if (SameName(name, "set-cookie")) {
      setCookie = true;
    }
  });

  CacheFreshness f;
  // A date given once and valid; two lines of a field that takes one value give none.
  const std::optional<platform::TDateTime> dateValue =
      dateLines == 1 ? ParseHttpDate(date, receivedGMT) : std::nullopt;
  // Expires is measured from the sender's own Date, so a clock difference between the two machines
  // doesn't change the lifetime. Date 10:00:00 with Expires 10:05:00 gives 300.
  const platform::TDateTime base = dateValue.value_or(receivedGMT);
  // The order is the precedence: s-maxage, then max-age, then Expires. With none of them Lifetime
  // keeps its initial value, which MayReuseWithoutValidation tells from a real one by its sign.
  if (cc.SMaxAge >= 0) {
    f.Lifetime = cc.SMaxAge;
  } else if (cc.MaxAge >= 0) {
    f.Lifetime = cc.MaxAge;
  } else if (expiresLines > 0) {
    // An Expires that is not one valid date means already expired.
    const std::optional<platform::TDateTime> expiresValue =
        expiresLines == 1 ? ParseHttpDate(expires, receivedGMT) : std::nullopt;
    f.Lifetime = expiresValue ? std::max<int64_t>(0, SecondsFromTo(base, *expiresValue)) : 0;
  }
  // Comes after the lifetime is chosen, so no-cache overrides even a long max-age.
  if (cc.NoCache) f.Lifetime = 0;
  f.Shared = cc.Public || cc.SMaxAge >= 0 || cc.MaxAge >= 0 || expiresLines > 0;
  f.Reusable = !cc.Private && !cc.NoStore && !setCookie;

  // A failed parse can leave digits behind in `ageValue`.
  if (!ageFound) ageValue = 0;
  // A Date later than the receipt, from a sender whose clock runs ahead, counts as age 0.
  const int64_t apparentAge = dateValue ? std::max<int64_t>(0, SecondsFromTo(*dateValue, receivedGMT)) : 0;
  f.InitialAge = std::max(apparentAge, ageValue);
  return f;
}

}  // namespace

// With an InitialAge of 20 and 30 seconds since receipt the age is 50. If the clock was set back,
// the time in the cache counts as 0, so the age doesn't fall below InitialAge.
int64_t CurrentCacheAge(const CacheFreshness& freshness, platform::TDateTime receivedGMT,
                        platform::TDateTime nowGMT) {
  const int64_t resident = std::max<int64_t>(0, SecondsFromTo(receivedGMT, nowGMT));
  return std::min(freshness.InitialAge + resident, CacheDeltaSecondsLimit);
}

// An empty value gives true, as no item contradicts it; "*" gives false, being a name other than
// accept-encoding.
bool VaryIsOnlyAcceptEncoding(std::string_view vary) {
  bool other = false;
  ForEachListItem(vary, [&other](std::string_view name, bool, std::string_view) {
    other = other || !SameName(name, "accept-encoding");
  });
  return !other;
}

bool IsHeuristicallyCacheable(std::string_view status) {
  static constexpr std::array<std::string_view, 12> Statuses = {
      "200", "203", "204", "206", "300", "301", "308", "404", "405", "410", "414", "501"};
  return std::find(Statuses.begin(), Statuses.end(), status) != Statuses.end();
}

bool MayReuseWithoutValidation(const CacheReuseCheck& c) {
  const CacheFreshness& f = c.Freshness;
  // Checked before the settings, so no VerifyInterval can release a private, no-store or
  // Set-Cookie response, nor an unshared one to a request with credentials.
  if (!f.Reusable || (c.Credentialed && !f.Shared)) return false;
  // Without a lifetime of its own ("public" alone, or nothing) the status decides.
  const bool headerFresh = f.Lifetime >= 0 ? c.CurrentAge < f.Lifetime
                                           : f.Shared || IsHeuristicallyCacheable(c.Status);
  const bool justStored = c.SecondsSinceStored < CacheShortReuseSeconds;
  // Revalidate outranks VerifyInterval and still lets through a copy that is both just stored and
  // fresh.
  if (c.Revalidate) return justStored && headerFresh;
  // A configured interval replaces the header's lifetime altogether: at 60, a copy stored 59
  // seconds ago is reused and one of 60 seconds is not, whatever its max-age.
  if (c.VerifyInterval >= 0) return c.VerifyInterval > c.SecondsSinceStored;
  // A copy without a lifetime of its own is reused only during the short period after storing.
  return headerFresh && (f.Lifetime >= 0 || justStored);
}

// Uses weak comparison: the W/ prefix is dropped on both sides, so W/"a" matches "a". A "*"
// matches before the stored tag is looked at, even if that is empty.
bool IfNoneMatchMatches(std::string_view ifNoneMatch, std::string_view storedETag) {
  ifNoneMatch = Trim(ifNoneMatch);
  if (ifNoneMatch == "*") return true;
  auto opaque = [](std::string_view tag) {
    tag = Trim(tag);
    if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/') tag.remove_prefix(2);
    return tag;
  };
  const std::string_view stored = opaque(storedETag);
  // A stored tag without its quotes matches nothing in a list.
  if (stored.size() < 2 || stored.front() != '"' || stored.back() != '"') return false;
  size_t i = 0;
  const size_t n = ifNoneMatch.size();
  while (i < n) {
    while (i < n && (IsBlank(ifNoneMatch[i]) || ifNoneMatch[i] == ',')) ++i;
    const size_t start = i;
    if (i + 1 < n && ifNoneMatch[i] == 'W' && ifNoneMatch[i + 1] == '/') i += 2;
    if (i >= n || ifNoneMatch[i] != '"') {
      // Not an entity tag: skip to the next comma.
      while (i < n && ifNoneMatch[i] != ',') ++i;
      continue;
    }
    // Entity tags have no escapes, so the next quote closes the tag, and a comma inside the quotes
    // belongs to it. Without a closing quote the rest can't be split, and the search ends as no
    // match.
    const size_t close = ifNoneMatch.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if (opaque(ifNoneMatch.substr(start, close + 1 - start)) == stored) return true;
    i = close + 1;
  }
  return false;
}

}  // namespace zv
