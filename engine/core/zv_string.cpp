#include "engine/core/zv_string.h"

#include <cstdio>

#include "platform/os/system.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// 1-based position of the last `c` in `text`, 0 when absent.
size_t LastPos(std::string_view text, char c) {
  const size_t at = text.rfind(c);
  return at == std::string_view::npos ? 0 : at + 1;
}

// 1-based position of the first `pattern`, 0 when absent.
size_t FirstPos(std::string_view text, std::string_view pattern) {
  const size_t at = text.find(pattern);
  return at == std::string_view::npos ? 0 : at + 1;
}

// The current path cut after its last "/" ("/" when it has none); `p` gets that position.
std::string CutToFolder(const std::string& current, size_t& p) {
  p = LastPos(current, '/');
  return p == 0 ? std::string("/") : current.substr(0, p);
}

// The first and the last moment of the calendar the date functions write (years 1 to 9999).
platform::TDateTime FirstCalendarMoment() {
  return platform::EncodeDate(1, 1, 1);
}
platform::TDateTime LastCalendarMoment() {
  return platform::EncodeDate(9999, 12, 31) + (platform::kSecsPerDay - 1) / platform::kSecsPerDay;
}

int CompareForSearch(std::string_view a, std::string_view b, bool caseInsensitive) {
  return caseInsensitive ? platform::CompareText(a, b) : platform::CompareStr(a, b);
}

}  // namespace

std::string QuickUpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string QuickLowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

int QuickLength(std::string_view text) {
  return static_cast<int>(text.size());
}

int QuickPos(std::string_view text, std::string_view pattern) {
  if (text.empty() || pattern.empty() || pattern.size() > text.size()) return 0;
  return static_cast<int>(FirstPos(text, pattern));
}

void ParseURL(std::string_view url, std::string& scheme, std::string& user, std::string& password,
              std::string& host, std::string& port, std::string& path) {
  const std::string current = path;
  scheme.clear();
  user.clear();
  password.clear();
  host.clear();
  port.clear();
  path.clear();
  if (url.empty()) return;

  if (url.substr(0, 2) == "./") {
    size_t p = 0;
    path = CutToFolder(current, p) + std::string(url.substr(2));
    return;
  }
  if (url.substr(0, 3) == "../") {
    size_t p = 0;
    std::string folder = CutToFolder(current, p);
    std::string_view rest = url.substr(3);
    while (true) {
      // One folder up from the current one, never above "/".
      const std::string shorter = p > 1 ? folder.substr(0, p - 1) : std::string();
      folder = CutToFolder(shorter, p);
      if (rest.substr(0, 3) != "../") break;
      rest.remove_prefix(3);
    }
    path = folder + std::string(rest);
    return;
  }

  size_t p = FirstPos(url, "://");
  std::string lowered;
  if (p > 0) {
    lowered = QuickLowerCase(url.substr(0, p - 1));
    for (char c : lowered) {
      if (!IsSchemeChar(c)) {
        p = 0;
        scheme = "http";
        break;
      }
    }
  }
  if (p == 0) {
    if (url[0] == '/') {
      scheme = "http";
      p = 1;
      if (url.size() > 1 && url[1] != '/') {
        path = std::string(url);
        return;
      }
    } else if (platform::SameText(url.substr(0, 5), "http:")) {
      scheme = "http";
      p = 6;
      if (url.size() > 6 && url[6] != '/') {
        path = std::string(url.substr(5));
        return;
      }
    } else if (platform::SameText(url.substr(0, 7), "mailto:")) {
      scheme = "mailto";
      p = FirstPos(url, ":");
    }
  } else {
    scheme = lowered;
    p += 2;
  }

  std::string s(url.substr(std::min(p, url.size())));
  size_t a = FirstPos(s, "/");
  const size_t b = FirstPos(s, "?");
  if (b > 0 && (b < a || a == 0)) a = b;
  if (a == 0) a = s.size() + 1;
  path = s.substr(a - 1);
  s.resize(a - 1);

  const size_t c = LastPos(s, ':');
  const size_t d = LastPos(s, '@');
  if (c == 0 && d == 0) {
    host = s;
    return;
  }
  if (d < c) {
    port = s.substr(c);
    host = s.substr(d, c - d - 1);
    if (d == 0) return;
    s.resize(d - 1);
  } else {
    host = s.substr(d);
    s.resize(d - 1);
  }
  const size_t colon = s.find(':');
  if (colon != std::string::npos) {
    user = s.substr(0, colon);
    password = s.substr(colon + 1);
  } else {
    user = s;
  }
}

int seekIndexToInsertForSortedStringList(const platform::TStringList& list, std::string_view text,
                                         bool caseInsensitive) {
  int lo = 0;
  int hi = list.Count() - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    if (CompareForSearch(list.Strings(mid), text, caseInsensitive) < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return lo;
}

int seekIndexOfStringFromSortedStringList(const platform::TStringList& list, std::string_view text,
                                          int /*low*/, int high, bool caseInsensitive) {
  if (list.Count() == 0) return -1;
  if (high > list.Count() - 1) high = list.Count() - 1;
  bool found = false;
  int lo = 0;
  int hi = high;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int cmp = CompareForSearch(list.Strings(mid), text, caseInsensitive);
    if (cmp < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (cmp == 0) found = true;
    }
  }
  return found ? lo : -1;
}

platform::TDateTime TimeZoneBiasDT() {
  const int bias = platform::GetTimeZoneBias();
  const int magnitude = bias < 0 ? -bias : bias;
  const double offset = (magnitude / 60) / 24.0 + (magnitude % 60) / platform::kMinsPerDay;
  return bias < 0 ? -offset : offset;
}

std::string Rfc822DateTime(platform::TDateTime localTime) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  platform::TDateTime u = localTime + TimeZoneBiasDT();
  // Outside the calendar there is no day or month name: the nearest moment it holds is written.
  if (!(u >= FirstCalendarMoment())) u = FirstCalendarMoment();
  if (u > LastCalendarMoment()) u = LastCalendarMoment();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  platform::DecodeDate(u, year, month, day);
  platform::DecodeTime(u, hour, minute, second, msec);
  const int dow = platform::DayOfWeek(u);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %4d %02d:%02d:%02d GMT", kDays[(dow - 1) % 7], day,
                kMonths[(month - 1) % 12], year, hour, minute, second);
  return buf;
}

}  // namespace zv

namespace zv {

namespace {

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal field of at most `maxDigits` digits; nothing for anything else.
std::optional<int> DateNumber(std::string_view text, size_t maxDigits) {
  if (!AllDigits(text) || text.size() > maxDigits) return std::nullopt;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// Month number from the table "  JANFEB...DEC" (position / 3); 0 when not a month name.
int MonthNumber(std::string_view token) {
  static constexpr std::string_view kMonths = "  JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
  if (token.size() != 3) return 0;
  const size_t at = kMonths.find(token);
  if (at == std::string_view::npos || (at + 1) % 3 != 0) return 0;
  return static_cast<int>((at + 1) / 3);
}

// Minutes east of GMT of a zone text; nothing for a malformed numeric zone. Unknown names
// count as GMT, which HTTP prescribes anyway.
std::optional<int> ZoneOffsetMinutes(std::string_view zone) {
  if (zone.empty() || zone == "GMT" || zone == "UT" || zone == "UTC" || zone == "Z") return 0;
  if (zone[0] == '+' || zone[0] == '-') {
    const auto digits = DateNumber(zone.substr(1), 4);
    if (!digits || zone.size() != 5) return std::nullopt;
    const int hours = *digits / 100;
    const int minutes = *digits % 100;
    if (hours > 23 || minutes > 59) return std::nullopt;
    const int offset = hours * 60 + minutes;
    return zone[0] == '-' ? -offset : offset;
  }
  static constexpr struct {
    std::string_view name;
    int hours;
  } kNamed[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto& z : kNamed)
    if (zone == z.name) return z.hours * 60;
  return 0;
}

// Cursor over the upper-cased date text, taking tokens as the date forms need them.
class DateTokens {
 public:
  explicit DateTokens(std::string text) : FText(std::move(text)) {}

  // The text before the first `x`; it and `x` are removed and the rest trimmed.
  bool UpTo(char x, std::string& token) {
    const size_t at = FText.find(x);
    if (at == std::string::npos) return false;
    token = FText.substr(0, at);
    FText = platform::Trim(std::string_view(FText).substr(at + 1));
    return true;
  }
  // The next two characters; they and one following character are removed, the rest trimmed.
  bool Two(std::string& token) {
    if (FText.size() < 2) return false;
    token = FText.substr(0, 2);
    FText = platform::Trim(std::string_view(FText).substr(std::min<size_t>(3, FText.size())));
    return true;
  }
  void DropFirst(size_t n) {
    FText = platform::Trim(std::string_view(FText).substr(std::min(n, FText.size())));
  }
  bool DropThroughBlank() {
    const size_t at = FText.find(' ');
    if (at == std::string::npos) return false;
    DropFirst(at + 1);
    return true;
  }
  const std::string& Rest() const { return FText; }

 private:
  std::string FText;
};

// The moment of a date and time given in a zone `zone` minutes east of GMT; nothing when no
// such date or time exists.
std::optional<platform::TDateTime> EncodeGMT(int year, int month, int day, int hour, int minute,
                                             int second, int zone) {
  platform::TDateTime date = 0;
  platform::TDateTime time = 0;
  if (!platform::TryEncodeDate(year, month, day, date) ||
      !platform::TryEncodeTime(hour, minute, second, 0, time))
    return std::nullopt;
  const platform::TDateTime gmt = date + time - zone / platform::kMinsPerDay;
  // The zone can carry a moment out of the calendar the date-time holds.
  if (gmt < FirstCalendarMoment() || gmt >= LastCalendarMoment() + 1.0 / platform::kSecsPerDay)
    return std::nullopt;
  return gmt;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" exactly, the form every current server sends, read in place
// (the general reading below gives the same moment for it); false for any other text.
bool ReadFixDate(std::string_view t, std::optional<platform::TDateTime>& result) {
  if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' ||
      t[16] != ' ' || t[19] != ':' || t[22] != ':' || t[25] != ' ')
    return false;
  for (size_t i = 0; i < 3; ++i)
    if (static_cast<unsigned char>(t[i]) <= ' ') return false;
  auto upper = [&t](size_t i) { return t[i] >= 'a' && t[i] <= 'z' ? char(t[i] - 32) : t[i]; };
  if (upper(26) != 'G' || upper(27) != 'M' || upper(28) != 'T') return false;
  auto number = [&t](size_t at, size_t digits, int& value) {
    value = 0;
    for (size_t i = at; i < at + digits; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      value = value * 10 + (t[i] - '0');
    }
    return true;
  };
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!number(5, 2, day) || !number(12, 4, year) || !number(17, 2, hour) ||
      !number(20, 2, minute) || !number(23, 2, second))
    return false;
  const char monthText[3] = {upper(8), upper(9), upper(10)};
  const int month = MonthNumber(std::string_view(monthText, 3));
  result = month == 0 ? std::nullopt : EncodeGMT(year, month, day, hour, minute, second, 0);
  return true;
}

}  // namespace

std::optional<platform::TDateTime> RFCToDateTime(std::string_view text) {
  const size_t semi = text.find(';');
  if (semi != std::string_view::npos) text = text.substr(0, semi);
  if (std::optional<platform::TDateTime> fixed; ReadFixDate(text, fixed)) return fixed;
  const std::string upper = QuickUpperCase(platform::Trim(text));
  if (upper.empty()) return std::nullopt;

  DateTokens tokens(upper);
  std::string dayText, monthText, yearText, hourText, minuteText, secondText, zoneText;
  const char form = upper.size() >= 4 ? upper[3] : '\0';
  if (form == ' ') {
    // asctime: "SUN NOV  6 08:49:37 1994" (GMT)
    tokens.DropFirst(4);
    if (!tokens.UpTo(' ', monthText) || !tokens.UpTo(' ', dayText)) return std::nullopt;
    if (tokens.Rest().size() < 3 || tokens.Rest()[2] != ':') {
      if (!tokens.UpTo(' ', yearText)) return std::nullopt;
    }
    if (!tokens.UpTo(':', hourText) || !tokens.Two(minuteText) || !tokens.Two(secondText))
      return std::nullopt;
    if (!tokens.Rest().empty()) {
      if (!yearText.empty() || tokens.Rest()[0] < '0' || tokens.Rest()[0] > '9')
        return std::nullopt;
      yearText = tokens.Rest();
    }
  } else {
    // RFC 1123: "SUN, 06 NOV 1994 08:49:37 GMT"; RFC 850: "SUNDAY, 06-NOV-94 08:49:37 GMT"
    if (!tokens.DropThroughBlank()) return std::nullopt;
    char separator = ' ';
    if (form != ',') {
      const size_t dash = tokens.Rest().find('-');
      if (dash != std::string::npos && dash < 4) separator = '-';
    }
    if (!tokens.UpTo(separator, dayText) || !tokens.UpTo(separator, monthText) ||
        !tokens.UpTo(' ', yearText) || !tokens.UpTo(':', hourText) || !tokens.Two(minuteText) ||
        !tokens.Two(secondText))
      return std::nullopt;
    zoneText = tokens.Rest();
  }

  const auto day = DateNumber(dayText, 2);
  const int month = MonthNumber(monthText);
  auto year = DateNumber(yearText, 4);
  const auto hour = DateNumber(hourText, 2);
  const auto minute = DateNumber(minuteText, 2);
  const auto second = DateNumber(secondText, 2);
  const auto zone = ZoneOffsetMinutes(zoneText);
  if (!day || month == 0 || !year || !hour || !minute || !second || !zone) return std::nullopt;

  if (yearText.size() <= 2) {
    // A two-digit year is the most recent year with those digits that is not more than
    // 50 years ahead.
    int thisYear = 0, thisMonth = 0, thisDay = 0;
    platform::DecodeDate(platform::Now(), thisYear, thisMonth, thisDay);
    int widened = thisYear / 100 * 100 + *year;
    if (widened > thisYear + 50) widened -= 100;
    year = widened;
  }
  return EncodeGMT(*year, month, *day, *hour, *minute, *second, *zone);
}

}  // namespace zv
