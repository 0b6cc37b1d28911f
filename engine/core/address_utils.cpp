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

}  // namespace

bool IsHostName(std::string_view text) {
  constexpr size_t kLongestName = 253;
  constexpr size_t kLongestLabel = 63;
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > kLongestName) return false;
  std::string_view label;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t dot = rest.find('.');
    label = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (dot != std::string_view::npos && rest.empty()) return false;  // "name..": an empty label
    if (label.empty() || label.size() > kLongestLabel || label.front() == '-' ||
        label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') return false;
    }
  }
  return !IsNumericLabel(label);
}

bool IsIPv6Address(std::string_view text) {
  in6_addr parsed{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &parsed) == 1;
}

bool IsHostNameOrAddress(std::string_view text) {
  return IsHostName(text) || IsDottedIPAddress(text) || IsIPv6Address(text);
}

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
  // The C library's own reader of the resolver's spellings: one to four parts, each decimal,
  // octal after a leading "0" or hex after "0x", the last filling the bytes that remain.
  const std::string text(host);
  in_addr parsed{};
  if (inet_aton(text.c_str(), &parsed) == 0) return HostAddressForm::Malformed;
  canonical = FormatIPv4Address(parsed.s_addr);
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
