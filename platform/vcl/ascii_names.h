// Header names compared without regard to case a word at a time: a known name of lower-case
// letters and '-' against a received one, as AsciiEqualNoCase does byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zv::platform {

namespace ascii_detail {
// `count` (at most 8) bytes of `p` as one word, the first byte lowest; the rest zero.
inline uint64_t LoadWord(const char* p, std::size_t count) {
  uint64_t w = 0;
  std::memcpy(&w, p, count);
  return w;
}
// Whether the `count` bytes of `text` are those of `lower` (lower-case letters and '-') in any
// case: the case bit is set in each byte of `text` where `lower` has a letter (bit 6 set, which
// '-' lacks), then the words are compared.
inline bool EqualsLowerWord(const char* text, const char* lower, std::size_t count) {
  const uint64_t known = LoadWord(lower, count);
  const uint64_t caseBits = (known >> 1) & 0x2020202020202020u;
  return (LoadWord(text, count) | caseBits) == known;
}
}  // namespace ascii_detail

// AsciiEqualNoCase(text, lower) for a name of lower-case letters and '-' only (a header name
// such as "content-length"), eight bytes at a time.
template <std::size_t N>
inline bool AsciiEqualsLowerName(std::string_view text, const char (&lower)[N]) {
  constexpr std::size_t n = N - 1;
  if (text.size() != n) return false;
  if constexpr (n < 8) {
    return ascii_detail::EqualsLowerWord(text.data(), lower, n);
  } else {
    std::size_t at = 0;
    for (; at + 8 < n; at += 8) {
      if (!ascii_detail::EqualsLowerWord(text.data() + at, lower + at, 8)) return false;
    }
    // The last word ends with the name (it may overlap the one before).
    return ascii_detail::EqualsLowerWord(text.data() + n - 8, lower + n - 8, 8);
  }
}

}  // namespace zv::platform
