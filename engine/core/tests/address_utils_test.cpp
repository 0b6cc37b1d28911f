/*
 * Pins down the address helpers with tables of inputs and expected results: address classes,
 * octets, host names, numeric spellings, wildcards and path masks. Each table is walked by a loop
 * whose SCOPED_TRACE names the failing row, and EXPECT checks let later rows still run. The tests
 * share no state, and only the local-address test depends on the machine it runs on.
 */
#include "engine/core/address_utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "platform/vcl/exceptions.h"

namespace zv {
namespace {

TEST(AddressUtils, ClassifyAndPublicTests) {
  const struct {
    const char* Address;
    int Class;
    bool Public;
    bool Wan;
  } Cases[] = {
      {"192.168.1.5", 1, false, false}, {"172.20.0.1", 2, false, false},
      {"172.16.0.1", 2, false, false},  {"172.31.255.1", 2, false, false},
      {"172.17.0.1", 2, false, false},  {"172.32.0.1", 5, true, true},
      {"169.254.3.4", 3, false, false}, {"10.1.2.3", 4, false, false},
      {"127.0.0.2", 5, true, true},     {"0.0.0.0", 0, false, false},
      {"127.0.0.1", 0, false, false},   {"256.1.1.1", 6, false, true},
      {"1.2.3", 5, false, true},        {"8.8.8.8", 5, true, true},
      {"abc", 6, false, true},          {"", 5, false, false},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Address);
    EXPECT_EQ(ClassifyIPAddress(c.Address), c.Class);
    EXPECT_EQ(IsPublicIP(c.Address), c.Public);
    EXPECT_EQ(IsWANAddress(c.Address), c.Wan);
  }
}

// Padding works on each side of a dash separately, so "1-20" becomes "001-020", and an empty octet
// becomes "000".
TEST(AddressUtils, OctetsAndRanges) {
  const struct {
    const char* In;
    const char* Padded;
  } Pads[] = {{"5", "005"}, {"1-20", "001-020"},    {"123", "123"},
              {"", "000"},  {"010-200", "010-200"}, {"7-7", "007-007"}};
  for (const auto& c : Pads) {
    SCOPED_TRACE(c.In);
    std::string s = c.In;
    ZeroPadIPOctet(s);
    EXPECT_EQ(s, c.Padded);
  }
  // The calls below share this string and must stay in order, since each one removes the part it
  // returns together with the dot after it. The last part has no dot, so it is returned whole and
  // leaves the text empty.
  std::string address = "1.22.3";
  EXPECT_EQ(FetchPaddedIPOctet(address), "001");
  EXPECT_EQ(address, "22.3");
  EXPECT_EQ(FetchDotPart(address), "22");
  EXPECT_EQ(FetchDotPart(address), "3");
  EXPECT_EQ(address, "");
  std::string low, high;
  SplitIPRange("10-20", low, high);
  EXPECT_EQ(low + "|" + high, "10|20");
  // A single number is a range of one, so it fills both ends. Reusing the variables also shows
  // that both old values, 10 and 20, are overwritten.
  SplitIPRange("7", low, high);
  EXPECT_EQ(low + "|" + high, "7|7");
}

TEST(AddressUtils, DottedAddressesAndFormatting) {
  EXPECT_TRUE(IsDottedIPAddress("1.2.3.4"));
  EXPECT_FALSE(IsDottedIPAddress("1.2.3"));
  EXPECT_FALSE(IsDottedIPAddress("host.example"));
  EXPECT_FALSE(IsDottedIPAddress(""));
  in_addr a{};
  // inet_pton stores the address in network byte order, so FormatIPv4Address must take s_addr as
  // it is, without a byte swap.
  inet_pton(AF_INET, "192.168.7.9", &a);
  EXPECT_EQ(FormatIPv4Address(a.s_addr), "192.168.7.9");
}

TEST(AddressUtils, HostNames) {
  const struct {
    std::string Text;
    bool Name;
  } Cases[] = {
      {"proxy.corp.example", true},
      {"proxy", true},
      {"PROXY-1.example.", true},
      {"xn--bcher-kva.example", true},
      {"192.168.1.l", true},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {"", false},
      {".", false},
      {"a..b", false},
      {"a.b..", false},
      {"-a.example", false},
      {"a-.example", false},
      {"a_b.example", false},
      {"proxy corp", false},
      {"10.0.0.1", false},
      {"10.0.0.300", false},
      {"host.0x1f", false},
      {"host:80", false},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(IsHostName(c.Text), c.Name);
  }
  // Fifty rounds of five characters give exactly 250, so adding "abc" reaches the longest accepted
  // length, 253, and "abcd" goes one past it.
  std::string longest;
  while (longest.size() < 250) longest += "abcd.";
  EXPECT_TRUE(IsHostName(longest + "abc"));
  EXPECT_FALSE(IsHostName(longest + "abcd"));
}

// Every spelling the resolver takes for an address reads as that address, so a list naming
// "127.0.0.1" meets "2130706433" too; what only looks numeric is refused, never looked up.
TEST(AddressUtils, HostAddressSpellings) {
  const struct {
    const char* Host;
    HostAddressForm Form;
    const char* Canonical;
  } Cases[] = {
      {"127.0.0.1", HostAddressForm::Address, "127.0.0.1"},
      {"2130706433", HostAddressForm::Address, "127.0.0.1"},
      {"0x7f000001", HostAddressForm::Address, "127.0.0.1"},
      {"0177.0.0.1", HostAddressForm::Address, "127.0.0.1"},
      {"0x7f.1", HostAddressForm::Address, "127.0.0.1"},
      {"127.1", HostAddressForm::Address, "127.0.0.1"},
      {"10.0x10.65535", HostAddressForm::Address, "10.16.255.255"},
      {"0", HostAddressForm::Address, "0.0.0.0"},
      {"4294967295", HostAddressForm::Address, "255.255.255.255"},
      {"::ffff:127.0.0.1", HostAddressForm::Address, "127.0.0.1"},
      {"::ffff:7f00:1", HostAddressForm::Address, "127.0.0.1"},
      {"0:0:0:0:0:0:0:1", HostAddressForm::Address, "::1"},
      {"2001:DB8:0:0::1", HostAddressForm::Address, "2001:db8::1"},
      {"4294967296", HostAddressForm::Malformed, ""},
      {"1.2.3.256", HostAddressForm::Malformed, ""},
      {"1.2.3.4.5", HostAddressForm::Malformed, ""},
      {"256.1", HostAddressForm::Malformed, ""},
      {"08.1.1.1", HostAddressForm::Malformed, ""},
      {"blocked.1", HostAddressForm::Malformed, ""},
      {"::1%25eth0", HostAddressForm::Malformed, ""},
      {"example.com", HostAddressForm::Name, ""},
      {"1.2.3.com", HostAddressForm::Name, ""},
      {"0x7f.example", HostAddressForm::Name, ""},
      {"123abc", HostAddressForm::Name, ""},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Host);
    std::string canonical;
    EXPECT_EQ(CanonicalHostAddress(c.Host, canonical), c.Form);
    if (c.Form == HostAddressForm::Address) {
      EXPECT_EQ(canonical, c.Canonical);
    }
    // Whatever the C library's own reader takes is read as the same address here.
    in_addr library{};
    // The check runs one way: text inet_aton refuses, such as the IPv6 rows, is skipped. ASSERT
    // ends the test on a wrong form, as comparing the canonical text would then mean nothing.
    if (inet_aton(c.Host, &library) != 0) {
      ASSERT_EQ(c.Form, HostAddressForm::Address);
      EXPECT_EQ(canonical, FormatIPv4Address(library.s_addr));
    }
  }
}

TEST(AddressUtils, LocalAddressesAlwaysHoldOne) {
  const auto list = GetLocalIPAddresses();
  // Without this check an empty list would pass the loop below unnoticed.
  ASSERT_GT(list->Count(), 0);
  for (int i = 0; i < list->Count(); ++i) {
    EXPECT_NE(list->Strings(i), "0.0.0.0");
    EXPECT_TRUE(IsDottedIPAddress(list->Strings(i)));
  }
  std::string address;
  // The result tells whether the address is public, not whether one was found; the address must be
  // filled in either way.
  const bool isPublic = GetLocalIPAddress(address);
  EXPECT_EQ(isPublic, IsPublicIP(address));
  EXPECT_FALSE(address.empty());
}

TEST(AddressUtils, HostWildcards) {
  const struct {
    const char* Host;
    const char* Pattern;
    bool Match;
  } Cases[] = {
      {"a.b.c", "*.b.c", true},
      {"x.a.b.c", "*.b.c", true},
      {"b.c", "*.b.c", true},
      {"a.b.c", "b.c", true},
      {"wxy.b.c", "w*.b.c", true},
      {"mail.b.c", "w*.b.c", false},
      {"a.b.d", "*.b.c", false},
      {"anything.at.all", "", true},
      {"host", "*", true},
      {"WWW.Example.COM", "www.example.com", true},
      {"www.example.com", "*.EXAMPLE.com", true},
      {"abc.example", "a*c.example", true},
      {"ab.example", "a*bc.example", false},
      {"example.com", "www.example.com", false},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.Host) + " ~ " + c.Pattern);
    EXPECT_EQ(MatchHostWildcard(c.Host, c.Pattern), c.Match);
  }
  std::string text = "a.b.c";
  EXPECT_EQ(PopLastLabel(text), "c");
  EXPECT_EQ(text, "a.b");
  // Without a dot the whole text is the last label, so repeated calls end with an empty string.
  text = "single";
  EXPECT_EQ(PopLastLabel(text), "single");
  EXPECT_EQ(text, "");
}

TEST(AddressUtils, PathPrefixMasks) {
  const struct {
    const char* Pattern;
    const char* Path;
    bool Match;
  } Cases[] = {
      {"/images/", "/images/a.png", true},
      {"/images/", "/IMAGES/a.png", true},
      {"/images/", "/img/a.png", false},
      {"/a?c", "/abc/d", true},
      {"/[a-c]x", "/bx/1", true},
      {"/[a-c]x", "/dx/1", false},
      {"", "/anything", true},
      {"/*.php", "/x/y.php?z", true},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.Pattern) + " ~ " + c.Path);
    EXPECT_EQ(MatchPathPrefixMask(c.Pattern, c.Path), c.Match);
  }
  // An unclosed set raises an exception instead of counting as no match, so a caller passing masks
  // from outside must be ready to catch it.
  EXPECT_THROW(MatchPathPrefixMask("/[abc", "/a"), platform::EMaskException);
}

}  // namespace
}  // namespace zv
