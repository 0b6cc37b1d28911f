/*
 * Converts text to numbers and back, and trims, folds and compares text by ASCII rules. Both
 * integer widths go through one parser that takes the range limits as arguments; the TryStrTo
 * functions wrap it or std::from_chars and write their result only on success. The throwing and
 * default-returning variants are built on those, so a change to the accepted notation reaches them
 * too. Floating-point output goes through snprintf, whose decimal separator follows the C locale.
 */
#include "platform/vcl/sys_utils.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/vcl/exceptions.h"

namespace zv::platform {

namespace {

char FoldUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char FoldLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// The cast keeps bytes from 0x80 up out of the blanks: where char is signed they would be negative
// and compare below ' '.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an integer in the class library's notation into a 64-bit value with range limits.
bool ParseInteger(std::string_view text, int64_t low, int64_t high, int64_t& value) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return false;
  // Accumulate as unsigned magnitude; the most negative value needs one more than the maximum.
  const uint64_t limit = negative ? static_cast<uint64_t>(-(low + 1)) + 1 : static_cast<uint64_t>(high);
  uint64_t magnitude = 0;
  // A hexadecimal number is a magnitude under the same limit, not a bit pattern: "$80000000" is
  // out of range for 32 bits, "-$80000000" is not.
  const uint64_t base = hex ? 16 : 10;
  for (; i < text.size(); ++i) {
    const int d = hex ? HexDigit(text[i]) : ((text[i] >= '0' && text[i] <= '9') ? text[i] - '0' : -1);
    if (d < 0) return false;
    // Tests before multiplying, so magnitude cannot overflow. With limit 2147483647 and 214748364
    // read so far, a 7 gives 2147483640 / 10 = 214748364 and passes, an 8 gives 214748363 and is
    // refused.
    if (magnitude > (limit - static_cast<uint64_t>(d)) / base) return false;
    magnitude = magnitude * base + static_cast<uint64_t>(d);
  }
  if (negative) {
    // The magnitude may be 2^63, which int64_t cannot hold, so one is taken off before the cast
    // and again after negating. Zero ("-0") is kept apart because magnitude - 1 would wrap.
    value = magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
  } else {
    value = static_cast<int64_t>(magnitude);
  }
  return true;
}

}  // namespace

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = FoldUpper(c);
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = FoldLower(c);
  return out;
}

std::string Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }

std::string TrimLeft(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  return std::string(text.substr(i));
}

std::string TrimRight(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && IsBlank(text[n - 1])) --n;
  return std::string(text.substr(0, n));
}

int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Folding to lower case places '_' (0x5F) before the letters; folding to upper case would put
    // it after them and change the sort order.
    const auto x = static_cast<unsigned char>(FoldLower(a[i]));
    const auto y = static_cast<unsigned char>(FoldLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int CompareStr(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

size_t Pos(std::string_view needle, std::string_view text) {
  if (needle.empty() || text.empty()) return 0;
  const size_t at = text.find(needle);
  return at == std::string_view::npos ? 0 : at + 1;
}

bool TryStrToInt(std::string_view text, int32_t& value) {
  int64_t v = 0;
  if (!ParseInteger(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v)) {
    return false;
  }
  value = static_cast<int32_t>(v);
  return true;
}

bool TryStrToInt64(std::string_view text, int64_t& value) {
  return ParseInteger(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                      value);
}

int32_t StrToInt(std::string_view text) {
  int32_t v = 0;
  if (!TryStrToInt(text, v)) throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return v;
}

int64_t StrToInt64(std::string_view text) {
  int64_t v = 0;
  if (!TryStrToInt64(text, v)) throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return v;
}

int32_t StrToIntDef(std::string_view text, int32_t defaultValue) {
  int32_t v = 0;
  return TryStrToInt(text, v) ? v : defaultValue;
}

int64_t StrToInt64Def(std::string_view text, int64_t defaultValue) {
  int64_t v = 0;
  return TryStrToInt64(text, v) ? v : defaultValue;
}

std::string IntToStr(int64_t value) { return std::to_string(value); }
std::string UIntToStr(uint64_t value) { return std::to_string(value); }

std::string IntToHex(uint64_t value, int digits) {
  char buf[32];
  // Sixteen digits hold all 64 bits, so the clamped width leaves room in buf. A negative width
  // would be read by printf as left alignment.
  std::snprintf(buf, sizeof buf, "%0*llX", digits < 0 ? 0 : (digits > 16 ? 16 : digits),
                static_cast<unsigned long long>(value));
  return buf;
}

bool TryStrToFloat(std::string_view text, double& value) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  const char* begin = t.data();
  const char* end = t.data() + t.size();
  // from_chars reads a "-" but no "+": one sign is taken here, and the digits must follow it
  // ("+-5" and "--5" are not numbers).
  const bool negative = *begin == '-';
  if (negative || *begin == '+') ++begin;
  if (begin == end || *begin == '-' || *begin == '+') return false;
  double v = 0;
  const auto r = std::from_chars(begin, end, v);
  // from_chars also reads "inf" and "nan", which isfinite refuses; r.ptr short of end means
  // trailing text, as in "1.5x".
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) return false;
  value = negative ? -v : v;
  return true;
}

double StrToFloat(std::string_view text) {
  double v = 0;
  if (!TryStrToFloat(text, v)) throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
  return v;
}

double StrToFloatDef(std::string_view text, double defaultValue) {
  double v = 0;
  return TryStrToFloat(text, v) ? v : defaultValue;
}

std::string FloatToStr(double value) {
  char buf[64];
  int precision = 1;
  // Tries one more digit at a time until the text reads back as value. When 15 do not suffice,
  // precision leaves the loop as 16 and buf keeps the 15-digit text: 0.1 + 0.2 gives "0.3".
  for (; precision <= 15; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, value);
    if (std::strtod(buf, nullptr) == value) break;
  }
  // Whole digits are written out up to 15 of them: 50 is "50", not "5e+01".
  const double magnitude = std::fabs(value);
  // 50 reads back at precision 1 as "5e+01"; log10 gives 2 whole digits, and %.2g writes "50".
  // Values below 1 keep the %g form, so 0.00001 stays "1e-05".
  if (precision <= 15 && magnitude >= 1 && magnitude < 1e15) {
    const int digits = static_cast<int>(std::floor(std::log10(magnitude))) + 1;
    if (digits > precision) std::snprintf(buf, sizeof buf, "%.*g", digits, value);
  }
  return buf;
}

std::string FormatNumber(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string digits(buf);
  std::string sign;
  // The sign comes off before grouping, which counts characters: "-123" would otherwise become
  // "-,123".
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  const size_t dot = digits.find('.');
  std::string whole = digits.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : digits.substr(dot);
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // in 1234567 at i = 1 (6 left) and i = 4 (3 left).
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  return sign + grouped + fraction;
}

}  // namespace zv::platform
