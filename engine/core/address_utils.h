// IPv4 address and host-name functions: the machine's own addresses, address classes, the
// zero-padded octet form the access lists compare, the quick WAN-address test, and the two
// pattern matchers of the URL rules.
//
// Stateless; callable from any thread. Addresses are dotted decimal texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/vcl/string_list.h"
#include "protocol/shared_utils.h"

namespace zv {

// The four bytes of an address in network byte order, lowest address byte first: "a.b.c.d".
std::string FormatIPv4Address(uint32_t networkOrderAddress);
// Empties `list` and adds every own IPv4 address except "0.0.0.0", in address order.
void FillLocalIPAddresses(platform::TStringList& list);
// A sorted list (duplicates ignored) of the own addresses; "127.0.0.1" when none is found.
std::unique_ptr<platform::TStringList> GetLocalIPAddresses();
// Stores each own address in turn in `address` and answers true at the first public one;
// false when none is public (`address` then holds the last one tried).
bool GetLocalIPAddress(std::string& address);

// Address class codes.
enum IPAddressClass : int {
  IPClassLoopback = 0,    // exactly "127.0.0.1" or "0.0.0.0"
  IPClassPrivate192 = 1,  // 192.168.0.0/16
  IPClassPrivate172 = 2,  // 172.16.0.0/12
  IPClassLinkLocal = 3,   // 169.254.0.0/16
  IPClassPrivate10 = 4,   // 10.0.0.0/8
  IPClassPublic = 5,      // anything else
  IPClassMalformed = 6,   // one of the first four parts is not an octet
};
int ClassifyIPAddress(std::string_view address);
// Longer than 6 characters and of class 5.
bool IsPublicIP(std::string_view address);
// Whether a detected address can be the machine's public one: not empty, not loopback or
// unspecified, not private (RFC 1918) and not link-local.
bool IsWANAddress(std::string_view address);
// A numeric dotted IPv4 address ("1.2.3.4").
bool IsDottedIPAddress(std::string_view text);

// A host name as a resolver takes it: dot-separated labels of 1..63 letters, digits and "-"
// (not first or last in a label), 253 characters at most, one trailing dot allowed, the last
// label not a number (such a text is an address or malformed, see CanonicalHostAddress).
bool IsHostName(std::string_view text);
// A numeric IPv6 address in any spelling inet_pton takes.
bool IsIPv6Address(std::string_view text);
// A host name, a dotted IPv4 address or an IPv6 address: what a host field may hold.
bool IsHostNameOrAddress(std::string_view text);

// What a request's host name (lower-cased, no trailing dot, no brackets) is as an address.
enum class HostAddressForm {
  Name,       // a name: looked up as it is
  Address,    // an address: `canonical` holds its one spelling
  Malformed,  // reads as an address but is none
};
// The resolver takes an IPv4 address in more spellings than "a.b.c.d": one number, hex and
// octal parts, fewer than four parts ("2130706433", "0x7f.1", "0177.0.0.1", "127.1"), and IPv6
// in any spelling, IPv4-mapped ("::ffff:127.0.0.1") included. Each becomes the text a list or
// a key compares: the dotted quad (also for a mapped address) or the shortest IPv6 form. A host
// whose last label is a number is an IPv4 address or malformed, as a browser reads it.
HostAddressForm CanonicalHostAddress(std::string_view host, std::string& canonical);

// Splits "low-high" at the first "-"; without "-" both get the whole text.
void SplitIPRange(std::string_view text, std::string& low, std::string& high);
// Pads an octet or range to three digits per number: 5 -> 005, 1-20 -> 001-020.
void ZeroPadIPOctet(std::string& octet);
// ZeroPadIPOctet(FetchDotPart(address)).
std::string FetchPaddedIPOctet(std::string& address);

// Label-wise wildcard match from the right: "*.b.c" matches "a.b.c", "x.a.b.c" and "b.c";
// "w*.b.c" matches "wxy.b.c". An empty pattern matches every host. Ignores case.
bool MatchHostWildcard(std::string_view host, std::string_view pattern);
// The text after the last "."; `text` keeps what stands before it (or becomes empty).
std::string PopLastLabel(std::string& text);
// Whether `path` matches the file mask `pattern` + "*" ("*", "?", "[set]", case ignored).
// Throws the mask error of platform/vcl for a malformed mask.
bool MatchPathPrefixMask(std::string_view pattern, std::string_view path);

}  // namespace zv
