#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace zv::platform {

// Reads a NUL-terminated dotted IPv4 address as inet_pton(AF_INET) reads it: exactly four
// decimal parts of 0-255, none with a leading zero, nothing before, between or after them but
// the three dots. Fills `address` (network order) and returns true; false leaves it untouched.
// Every back-end connection reads its address several times, and glibc's reading is several
// times this one's cost.
inline bool ParseIPv4Text(const char* text, in_addr& address) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::uint8_t parts[4];
  for (int part = 0; part < 4; ++part) {
    unsigned digit = *p - static_cast<unsigned>('0');  // a NUL or a sign wraps past 9
    if (digit > 9) return false;
    unsigned value = digit;
    ++p;
    if (value != 0) {  // a part that begins with 0 is that 0 alone
      digit = *p - static_cast<unsigned>('0');
      if (digit <= 9) {
        value = value * 10 + digit;
        ++p;
        digit = *p - static_cast<unsigned>('0');
        if (digit <= 9) {
          value = value * 10 + digit;
          ++p;
          if (value > 255) return false;
        }
      }
    }
    parts[part] = static_cast<std::uint8_t>(value);
    if (part < 3) {
      if (*p != '.') return false;
      ++p;
    }
  }
  if (*p != '\0') return false;
  std::memcpy(&address, parts, sizeof parts);
  return true;
}

}  // namespace zv::platform
