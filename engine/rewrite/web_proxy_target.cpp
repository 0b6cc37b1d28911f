#include "engine/rewrite/web_proxy_target.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace zv {

namespace {

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
using Address = std::array<unsigned char, 16>;

std::optional<Address> ParseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Address a{};
  in_addr v4;
  if (inet_pton(AF_INET, buffer, &v4) == 1) {
    a[10] = 0xFF;
    a[11] = 0xFF;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, buffer, &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool IsMappedIPv4(const Address& a) {
  static constexpr unsigned char Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.data(), Prefix, 12) == 0;
}

bool IsLinkLocal(const Address& a) {
  if (IsMappedIPv4(a)) return a[12] == 169 && a[13] == 254;
  return a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
}

bool IsLoopbackOrUnspecified(const Address& a) {
  if (IsMappedIPv4(a)) return a[12] == 127 || a[12] == 0;
  static constexpr Address Any{};
  Address loopback{};
  loopback[15] = 1;
  return a == Any || a == loopback;
}

}  // namespace

bool IsRefusedWebProxyTarget(std::string_view address, uint16_t port,
                             std::span<const uint16_t> enginePorts,
                             std::span<const std::string> ownAddresses) {
  const std::optional<Address> target = ParseAddress(address);
  if (!target) return true;
  if (IsLinkLocal(*target)) return true;
  if (std::find(enginePorts.begin(), enginePorts.end(), port) == enginePorts.end()) return false;
  if (IsLoopbackOrUnspecified(*target)) return true;
  return std::any_of(ownAddresses.begin(), ownAddresses.end(), [&](const std::string& own) {
    const std::optional<Address> a = ParseAddress(own);
    return a && *a == *target;
  });
}

}  // namespace zv
