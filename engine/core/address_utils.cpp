#include "engine/core/address_utils.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/os/local_addresses.h"
#include "platform/vcl/ascii.h"
#include "platform/vcl/ipv4_text.h"
#include "platform/vcl/mask.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// One pattern label against one host label (see MatchHostWildcard).
bool MatchLabel(std::string_view hostLabel, std::string_view patternLabel) {
  if (patternLabel.find('*') == std::string_view::npos)
    return platform::AsciiEqualNoCase(hostLabel, patternLabel);
  std::string_view rest = patternLabel;
  size_t star = 0;
  while ((star = rest.rfind('*')) != std::string_view::npos) {
    // Every piece after a "*" is measured from the end of the whole host label.
    if (!platform::AsciiEndsWithNoCase(hostLabel, rest.substr(star + 1))) return false;
    rest = rest.substr(0, star);
  }
  return platform::AsciiStartsWithNoCase(hostLabel, rest);
}

}  // namespace

std::string FormatIPv4Address(uint32_t networkOrderAddress) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&networkOrderAddress);
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

void FillLocalIPAddresses(platform::TStringList& list) {
  list.Clear();
  std::vector<uint32_t> addresses;
  if (!platform::GetIpAddrTable(addresses)) return;
  for (uint32_t address : addresses) {
    std::string text = FormatIPv4Address(address);
    if (text != "0.0.0.0") list.Add(std::move(text));
  }
}

std::unique_ptr<platform::TStringList> GetLocalIPAddresses() {
  auto list = std::make_unique<platform::TStringList>();
  list->SetSorted(true);
  list->SetDuplicates(platform::TDuplicates::dupIgnore);
  FillLocalIPAddresses(*list);
  if (list->Count() == 0) list->Add("127.0.0.1");
  return list;
}

bool GetLocalIPAddress(std::string& address) {
  const auto list = GetLocalIPAddresses();
  for (int i = 0; i < list->Count(); ++i) {
    address = list->Strings(i);
    if (IsPublicIP(address)) return true;
  }
  return false;
}

int ClassifyIPAddress(std::string_view address) {
  std::string parts(address);
  for (int i = 0; i < 4; ++i)
    if (IsInvalidIPOctet(FetchPaddedIPOctet(parts))) return IPClassMalformed;
  if (address == "127.0.0.1" || address == "0.0.0.0") return IPClassLoopback;
  if (address.substr(0, 3) == "172") {
    std::string rest(address);
    FetchDotPart(rest);
    const std::string second = FetchDotPart(rest);
    if (second.size() == 2) {
      const int n = OctetNumber(second);
      if (n >= 16 && n <= 31) return IPClassPrivate172;
    }
  }
  if (address.substr(0, 7) == "192.168") return IPClassPrivate192;
  if (address.substr(0, 7) == "169.254") return IPClassLinkLocal;
  if (address.substr(0, 3) == "10.") return IPClassPrivate10;
  return IPClassPublic;
}

bool IsPublicIP(std::string_view address) {
  return address.size() > 6 && ClassifyIPAddress(address) == IPClassPublic;
}

bool IsWANAddress(std::string_view address) {
  if (address.empty()) return false;
  const int cls = ClassifyIPAddress(address);
  return cls != IPClassLoopback && cls != IPClassPrivate192 && cls != IPClassPrivate172 &&
         cls != IPClassLinkLocal && cls != IPClassPrivate10;
}

bool IsDottedIPAddress(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  char copy[16];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  in_addr parsed{};
  return platform::ParseIPv4Text(copy, parsed);
}

namespace {

// A label the resolver reads as a number: decimal digits, or "0x" and hex digits.
bool IsNumericLabel(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return std::all_of(label.begin() + 2, label.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  }
  return !label.empty() &&
         std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One part of a numeric IPv4 spelling: hex after "0x", octal after a leading "0", else
// decimal; false past 32 bits or on a digit outside the base.
bool ParseAddressPart(std::string_view part, uint64_t& value) {
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  } else if (part.empty()) {
    return false;
  }
  value = 0;
  for (const char c : part) {
    const auto u = static_cast<unsigned char>(c);
    unsigned digit = 0;
    if (std::isdigit(u) != 0) digit = static_cast<unsigned>(c - '0');
    else if (std::isxdigit(u) != 0) digit = static_cast<unsigned>(std::tolower(u) - 'a' + 10);
    else return false;
    if (digit >= base) return false;
    value = value * base + digit;
    if (value > 0xFFFFFFFFu) return false;
  }
  return true;
}

}  // namespace

HostAddressForm CanonicalHostAddress(std::string_view host, std::string& canonical) {
  if (host.find(':') != std::string_view::npos) {
    const std::string text(host);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return HostAddressForm::Malformed;
    char buffer[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, &v6.s6_addr[12], buffer, sizeof buffer);
    } else {
      inet_ntop(AF_INET6, &v6, buffer, sizeof buffer);
    }
    canonical = buffer;
    return HostAddressForm::Address;
  }
  const size_t lastDot = host.rfind('.');
  if (!IsNumericLabel(lastDot == std::string_view::npos ? host : host.substr(lastDot + 1))) {
    return HostAddressForm::Name;
  }
  // Up to four parts; each but the last is one byte, the last fills the bytes that remain.
  uint64_t parts[4];
  size_t count = 0;
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == 4 || !ParseAddressPart(part, parts[count])) return HostAddressForm::Malformed;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  uint32_t address = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return HostAddressForm::Malformed;
    address |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
  }
  const unsigned lastBits = 8 * static_cast<unsigned>(5 - count);
  if (lastBits < 32 && parts[count - 1] >> lastBits != 0) return HostAddressForm::Malformed;
  address |= static_cast<uint32_t>(parts[count - 1]);
  canonical = FormatIPv4Address(htonl(address));
  return HostAddressForm::Address;
}

void SplitIPRange(std::string_view text, std::string& low, std::string& high) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    low = std::string(text);
    high = low;
    return;
  }
  low = std::string(text.substr(0, dash));
  high = std::string(text.substr(dash + 1));
}

void ZeroPadIPOctet(std::string& octet) {
  std::string low;
  std::string high;
  SplitIPRange(octet, low, high);
  if (low.size() < 3) low.insert(0, 3 - low.size(), '0');
  if (octet.find('-') == std::string::npos) {
    octet = low;
    return;
  }
  if (high != low && high.size() < 3) high.insert(0, 3 - high.size(), '0');
  octet = low + "-" + high;
}

std::string FetchPaddedIPOctet(std::string& address) {
  std::string part = FetchDotPart(address);
  ZeroPadIPOctet(part);
  return part;
}

std::string PopLastLabel(std::string& text) {
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos) {
    std::string label = std::move(text);
    text.clear();
    return label;
  }
  std::string label = text.substr(dot + 1);
  text.resize(dot);
  return label;
}

bool MatchHostWildcard(std::string_view host, std::string_view pattern) {
  if (pattern.empty()) return true;
  std::string hostRest(host);
  std::string patternRest(pattern);
  std::string hostLabel = PopLastLabel(hostRest);
  std::string patternLabel = PopLastLabel(patternRest);
  while (!patternLabel.empty()) {
    if (!MatchLabel(hostLabel, patternLabel)) return false;
    hostLabel = PopLastLabel(hostRest);
    patternLabel = PopLastLabel(patternRest);
  }
  return true;
}

bool MatchPathPrefixMask(std::string_view pattern, std::string_view path) {
  return platform::MatchesMask(path, std::string(pattern) + "*");
}

}  // namespace zv
