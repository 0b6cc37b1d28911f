// ASCII text helpers for protocol text (HTTP names and tokens, host names, schemes): case
// folding of the letters A-Z only, case-insensitive comparisons, blank trimming and the RFC 9110
// token characters. Header-only and locale-free, so every floor (the parsers of platform/net
// included, which link nothing else) can use the same ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::platform {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline std::string AsciiLowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline std::string AsciiUpperCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

constexpr bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

constexpr bool AsciiStartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && AsciiEqualNoCase(text.substr(0, prefix.size()), prefix);
}

constexpr bool AsciiEndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         AsciiEqualNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// Whether word occurs anywhere in text, letters compared without regard to ASCII case.
constexpr bool AsciiContainsNoCase(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (AsciiEqualNoCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// Space or horizontal tab (the blanks of HTTP's optional white space).
constexpr bool IsAsciiBlank(char c) { return c == ' ' || c == '\t'; }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// s without the spaces and tabs at both ends.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsAsciiBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The value of a hexadecimal digit in either case; -1 for any other character.
constexpr int AsciiHexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unreserved character of RFC 3986 (never needs percent-encoding in a URL).
constexpr bool IsUriUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// A token character of RFC 9110 (method names, header names, parameter names).
constexpr bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsAsciiDigit(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace zv::platform
