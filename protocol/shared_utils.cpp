/*
 * Joins URL paths, inverts bytes, renders byte counts and checks client-address rules, each from
 * its arguments alone. An address rule passes down a chain: IsValidIPRule cuts it into parts with
 * FetchDotPart, IsInvalidIPOctet judges each part, and OctetNumber gives a number or 500, which
 * fails every below-256 test.
 */
#include "protocol/shared_utils.h"

#include <algorithm>

#include "platform/vcl/sys_utils.h"

namespace zv {

std::string JoinURLPath(std::string_view base, std::string_view tail) {
  std::string joined(base);
  if (joined.empty() || joined.back() != '/') joined += '/';
  if (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  joined.append(tail);
  return joined;
}

std::string InvertTextBytes(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(255 - static_cast<unsigned char>(c));
  return out;
}

std::string FormatByteSize(bool exact, int64_t bytes) {
  constexpr int64_t KiB = int64_t{1} << 10;
  constexpr int64_t MiB = int64_t{1} << 20;
  constexpr int64_t GiB = int64_t{1} << 30;
  constexpr int64_t TiB = int64_t{1} << 40;
  constexpr int64_t PiB = int64_t{1} << 50;
  if (bytes < KiB) {
    if (exact) return std::to_string(bytes) + "Bytes";
    return bytes >= 1 ? "1KB" : "0KB";
  }
  if (bytes < MiB) {
    if (exact) return platform::FormatNumber(static_cast<double>(bytes) / KiB, 2) + "KB";
    // Integer division drops the remainder: 1536 bytes give "1KB" here and "1.50KB" when exact.
    return std::to_string(bytes / KiB) + "KB";
  }
  const auto scaled = [bytes](int64_t unit) { return static_cast<double>(bytes) / unit; };
  if (bytes < GiB) return platform::FormatNumber(scaled(MiB), 2) + "MB";
  if (bytes < TiB) return platform::FormatNumber(scaled(GiB), 2) + "GB";
  if (bytes < PiB) return platform::FormatNumber(scaled(TiB), 2) + "TB";
  return platform::FormatNumber(scaled(PiB), 2) + "PB";
}

int OctetNumber(std::string_view text) {
  if (text.empty() || text.size() > 3) return 500;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 500;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string FetchDotPart(std::string& text) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos) {
    std::string part = std::move(text);
    text.clear();
    return part;
  }
  std::string part = text.substr(0, dot);
  text.erase(0, dot + 1);
  return part;
}

bool IsInvalidIPOctet(std::string_view padded) {
  // A start shorter than three digits cannot open a range: "10-20" is cut to "10-", which counts
  // as 500.
  const int start = OctetNumber(padded.substr(0, 3));
  if (padded.size() >= 4 && padded[3] == '-') {
    // A range: both ends numbers below 256, the end not below the start (else it holds none).
    const int end = OctetNumber(padded.substr(4));
    return start >= 256 || end >= 256 || end < start;
  }
  // Only three characters were read above, so without the length test "1234" would pass as 123.
  return start >= 256 || padded.size() > 3;
}

bool IsValidIPRule(std::string_view text) {
  if (std::count(text.begin(), text.end(), '.') != 3) return false;
  std::string rest(text);
  // With exactly three dots counted, four fetches use up the whole text; an empty part, as in
  // "1..2.3", is refused as 500.
  for (int i = 0; i < 4; ++i) {
    std::string part = FetchDotPart(rest);
    for (char& c : part) {
      // "25x" is judged as 250 and passes; "26x" becomes 260 and fails.
      if (c == 'x' || c == 'X') c = '0';
    }
    if (IsInvalidIPOctet(part)) return false;
  }
  return true;
}

}  // namespace zv
