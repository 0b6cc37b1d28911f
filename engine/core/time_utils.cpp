/*
 * Converts local time to GMT and finds, by bisection, the first stamped line newer than a given
 * stamp. Both list overloads share one search that parses only the lines it probes, so a malformed
 * line elsewhere goes unnoticed.
 */
#include "engine/core/time_utils.h"

#include <cmath>

#include "platform/os/system.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

template <typename LineAt>
int FindAfterStamp(int count, LineAt lineAt, int low, int high, int64_t stamp) {
  if (high == 0) high = count - 1;
  // Once both end checks pass, the stamp is at or above that of low and below that of high; each
  // halving keeps this, so adjacent bounds make high the answer. Stamps 10, 20, 30 searched for 20
  // move low to 1 and return 2.
  while (true) {
    if (low >= count) return -1;
    if (stamp < StampOfLine(lineAt(low))) return low;
    if (high < 0 || high >= count) return -1;
    if (stamp >= StampOfLine(lineAt(high))) return -1;
    if (high - low <= 1) return high;
    const int mid = (low + high) / 2;
    if (stamp < StampOfLine(lineAt(mid)))
      high = mid;
    else
      low = mid;
  }
}

}  // namespace

int GetTimeZoneBias() {
  return platform::GetTimeZoneBias();
}

platform::TDateTime ToGMT(platform::TDateTime local) {
  return local + static_cast<double>(GetTimeZoneBias()) / 1440.0;
}

void NowGMTPlusTwoMinutes(platform::TDateTime& result) {
  result = ToGMT(platform::Now()) + 2.0 / platform::kMinsPerDay;
}

std::string CurrentTimeStamp() {
  const double scaled = ToGMT(platform::Now()) * 100000000.0;
  return std::to_string(static_cast<int64_t>(std::trunc(scaled)));
}

int64_t StampOfLine(std::string_view line) {
  const size_t star = line.find('*');
  // Without a "*" the whole line is parsed as the number.
  return platform::StrToInt64(line.substr(0, star));
}

int FindFirstLineAfterStamp(const platform::TStringList& lines, int low, int high, int64_t stamp) {
  return FindAfterStamp(
      lines.Count(), [&](int i) -> const std::string& { return lines.Strings(i); }, low, high,
      stamp);
}

int FindFirstLineAfterStamp(const std::vector<std::string>& lines, int low, int high,
                            int64_t stamp) {
  return FindAfterStamp(
      static_cast<int>(lines.size()),
      [&](int i) -> const std::string& { return lines[static_cast<size_t>(i)]; }, low, high, stamp);
}

}  // namespace zv
