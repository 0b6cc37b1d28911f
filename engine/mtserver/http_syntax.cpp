#include "engine/mtserver/http_syntax.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/vcl/ascii.h"

namespace zv {

namespace {

// The classes of a byte in a request head, one table look-up for each byte of a name or method.
enum : unsigned char {
  TokenByte = 1,   // a token character of RFC 9110 (methods, field names)
  TargetByte = 2,  // visible ASCII or any byte above 127
  ValueByte = 4,   // a field value's: visible ASCII, bytes above 127, space and tab
};

constexpr std::array<unsigned char, 256> ByteClasses = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    unsigned char classes = 0;
    if (platform::IsTokenChar(static_cast<char>(c))) classes |= TokenByte;
    if (c > 0x20 && c != 0x7f) classes |= TargetByte;
    if ((c >= 0x20 && c != 0x7f) || c == '\t') classes |= ValueByte;
    table[static_cast<std::size_t>(c)] = classes;
  }
  return table;
}();

bool IsOf(char c, unsigned char classes) {
  return (ByteClasses[static_cast<unsigned char>(c)] & classes) != 0;
}

// The end of the run of token characters from the line's start.
std::size_t TokenEnd(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && IsOf(line[i], TokenByte)) ++i;
  return i;
}

// The bytes of `word` below `below` (at most 128) or equal to DEL, flagged by their high bit;
// bytes above 127 never are. The lowest flag is exact (a borrow carries a flag into a higher byte
// only from a flagged byte below it), and none is set when no byte is below or DEL.
constexpr std::uint64_t BelowOrDel(std::uint64_t word, unsigned below) {
  constexpr std::uint64_t Ones = 0x0101010101010101ULL;
  constexpr std::uint64_t Highs = 0x8080808080808080ULL;
  const std::uint64_t del = word ^ (Ones * 0x7f);
  return (((word - Ones * below) & ~word) | ((del - Ones) & ~del)) & Highs;
}

// The end of the run from `i` of bytes of `classes` (TargetByte or ValueByte), whose bytes are
// those at or above `below` but DEL (and, for a value, the tab): the first byte below or DEL
// ends the run unless it is of the class (a value's tab). Read eight bytes at a time; the last
// word of a line ends with the line and may overlap bytes already read, which are taken as
// passed.
std::size_t RunEndByWords(std::string_view line, std::size_t i, unsigned below,
                          unsigned char classes) {
  static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
  const char* p = line.data();
  const std::size_t size = line.size();
  if (size < 8) {
    while (i < size && IsOf(p[i], classes)) ++i;
    return i;
  }
  while (i < size) {
    std::uint64_t word;
    std::size_t at = i;
    if (size - i >= 8) {
      std::memcpy(&word, p + at, sizeof word);
    } else {
      at = size - 8;
      std::memcpy(&word, p + at, sizeof word);
      word |= (std::uint64_t{1} << (8 * (i - at))) - 1;  // 0xff: neither below nor DEL
    }
    const std::uint64_t flags = BelowOrDel(word, below);
    if (flags == 0) {
      i = at + 8;
      continue;
    }
    const std::size_t first = at + static_cast<std::size_t>(std::countr_zero(flags)) / 8;
    if (!IsOf(p[first], classes)) return first;
    i = first + 1;
  }
  return size;
}

// RunEndByWords, sixteen bytes at a time where the target has SSE2 (every x86-64 one) and the
// line is long enough. Inlined into its two callers.
[[gnu::always_inline]] inline std::size_t RunEnd(std::string_view line, std::size_t i,
                                                 unsigned below, unsigned char classes) {
#if defined(__SSE2__)
  const char* p = line.data();
  const std::size_t size = line.size();
  if (size >= 16) {
    const __m128i lows = _mm_set1_epi8(static_cast<char>(below - 1));
    const __m128i dels = _mm_set1_epi8(0x7f);
    while (i < size) {
      const std::size_t at = std::min(i, size - 16);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      // Unsigned: a byte is at most below - 1 where the smaller of the two is the byte.
      const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, lows), v);
      const auto flags = static_cast<unsigned>(
                             _mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(v, dels)))) &
                         (~0u << (i - at));
      if (flags == 0) {
        i = at + 16;
        continue;
      }
      const std::size_t first = at + static_cast<std::size_t>(std::countr_zero(flags));
      if (!IsOf(p[first], classes)) return first;
      i = first + 1;
    }
    return size;
  }
#endif
  return RunEndByWords(line, i, below, classes);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

THttpSyntaxStatus CheckRequestLine(std::string_view line, THttpRequestLineParts* parts) {
  using platform::IsAsciiDigit;
  const std::size_t sp1 = TokenEnd(line);
  if (sp1 == 0 || sp1 == line.size() || line[sp1] != ' ') return THttpSyntaxStatus::BadRequest;
  const std::string_view method = line.substr(0, sp1);
  const std::size_t targetStart = sp1 + 1;
  const std::size_t i = RunEnd(line, targetStart, 0x21, TargetByte);
  if (i == targetStart) return THttpSyntaxStatus::BadRequest;
  const std::string_view target = line.substr(targetStart, i - targetStart);
  int minor = 0;  // no version: read as HTTP/1.0
  if (i < line.size()) {
    if (line[i] != ' ') return THttpSyntaxStatus::BadRequest;
    const std::string_view version = line.substr(i + 1);
    if (version.size() != 8) return THttpSyntaxStatus::BadRequest;
    if (std::memcmp(version.data(), "HTTP/1.1", 8) == 0) {
      minor = 1;  // the usual version, as most clients write it
    } else {
      if (!platform::AsciiEqualNoCase(version.substr(0, 5), "HTTP/") ||
          !IsAsciiDigit(version[5]) || version[6] != '.' || !IsAsciiDigit(version[7])) {
        return THttpSyntaxStatus::BadRequest;
      }
      if (version[5] > '1') return THttpSyntaxStatus::VersionNotSupported;
      minor = version[5] == '1' && version[7] == '1' ? 1 : 0;
    }
  }
  if (parts != nullptr) {
    parts->Method = method;
    parts->Target = target;
    parts->Minor = minor;
  }
  return THttpSyntaxStatus::Ok;
}

THttpSyntaxStatus CheckHeaderLine(std::string_view line, THttpHeaderLineParts* parts) {
  const std::size_t colon = TokenEnd(line);
  if (colon == 0 || colon == line.size() || line[colon] != ':') return THttpSyntaxStatus::BadRequest;
  if (RunEnd(line, colon + 1, 0x20, ValueByte) != line.size()) return THttpSyntaxStatus::BadRequest;
  if (parts != nullptr) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
    parts->Name = line.substr(0, colon);
    parts->Value = value;
  }
  return THttpSyntaxStatus::Ok;
}

bool SplitAbsoluteTarget(std::string_view target, THttpAbsoluteTarget& parts) {
  // "http://" or "https://", the scheme in any letter case. This runs for every request to a
  // forward proxy: the authority's end is found by two single-character searches (memchr), not
  // by a set search, which tries each character of the set at every position.
  if (target.size() < 7 || !platform::AsciiEqualNoCase(target.substr(0, 4), "http")) return false;
  std::size_t at = 4;
  const bool https = platform::AsciiLower(target[at]) == 's';
  if (https) ++at;
  if (target.substr(at, 3) != "://") return false;
  const std::string_view rest = target.substr(at + 3);
  std::size_t end = rest.find('/');
  const std::size_t query = rest.substr(0, end).find('?');
  if (query != std::string_view::npos) end = query;
  parts.Https = https;
  parts.Authority = rest.substr(0, end);
  parts.Rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return true;
}

bool SplitAuthority(std::string_view authority, std::string_view& host, std::string_view& port,
                    int* number) {
  // User information needs no search of its own: its "@" is neither a host's nor a port's
  // character.
  host = authority;
  port = std::string_view();
  bool bracketed = false;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    bracketed = true;
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (!(IsOf(c, TokenByte) || (bracketed && c == ':'))) return false;
  }
  int value = 0;
  if (!port.empty()) {
    if (port.size() > 5) return false;
    for (char c : port) {
      if (!platform::IsAsciiDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
  }
  if (number != nullptr) *number = value;
  return true;
}

THttpSyntaxStatus CheckRequestTarget(std::string_view target) {
  THttpAbsoluteTarget absolute;
  std::string_view host, port;
  if (SplitAbsoluteTarget(target, absolute) && !SplitAuthority(absolute.Authority, host, port)) {
    return THttpSyntaxStatus::BadRequest;
  }
  return THttpSyntaxStatus::Ok;
}

std::string_view HttpSyntaxStatusText(THttpSyntaxStatus status) {
  switch (status) {
    case THttpSyntaxStatus::Ok: return "200 OK";
    case THttpSyntaxStatus::VersionNotSupported: return "505 HTTP Version Not Supported";
    case THttpSyntaxStatus::BadRequest: break;
  }
  return "400 Bad Request";
}

std::string_view HttpAnswerVersion(int minor) { return minor == 0 ? "HTTP/1.0" : "HTTP/1.1"; }

}  // namespace zv
