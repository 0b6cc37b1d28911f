#include "engine/proxy/settings/access_lists.h"

#include <gtest/gtest.h>

#include "engine/proxy/settings/tests/family_test_util.h"

namespace zv {
namespace {

// The access lists with the families they stand on, composed as a store composes them.
class Site : public SiteIdentity, public FirewallSettings, public ClientAccessLists {
 public:
  Site()
      : SiteIdentity("Access"),
        FirewallSettings(static_cast<SiteIdentity&>(*this)),
        ClientAccessLists(*this, *this) {}
};

class AccessListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.CopyGeoIPDatabase();
    site.SetPortTexts(8080, 8443);
    site.SetFirewallDriver(&driver);
    site.OpenGeoIPDatabase();
  }
  zv::testing::ProgramFolder folder;
  zv::testing::RecordingDriver driver;
  Site site;
};

struct Decision {
  int ipMode;
  std::vector<std::string> ipEntries;
  int domainMode;
  std::vector<std::string> domainEntries;
  int countryMode;
  std::vector<std::string> countries;
  std::string address, country, host;
  bool admitted;
};

TEST_F(AccessListsTest, DecisionTable) {
  const Decision cases[] = {
      // All lists off: everyone in.
      {-1, {}, -1, {}, -1, {}, "8.8.8.8", "United States", "-", true},
      // "x" patterns and allow lists: a listed address skips the other lists.
      {0, {"192.168.1.xxx"}, 0, {"nothing.lan"}, 0, {"Germany"}, "192.168.1.77", "LAN", "-", true},
      {0, {"192.168.1.xxx"}, -1, {}, -1, {}, "192.168.2.1", "LAN", "-", false},
      {0, {"192.168.1.x"}, -1, {}, -1, {}, "192.168.1.7", "LAN", "-", true},
      {0, {"192.168.1.x"}, -1, {}, -1, {}, "192.168.1.77", "LAN", "-", false},
      // Ranges compare numerically and inclusively.
      {0, {"010-020.1.1.1"}, -1, {}, -1, {}, "15.1.1.1", "-", "-", true},
      {0, {"010-020.1.1.1"}, -1, {}, -1, {}, "20.1.1.1", "-", "-", true},
      {0, {"010-020.1.1.1"}, -1, {}, -1, {}, "21.1.1.1", "-", "-", false},
      {0, {"01x-02x.0.0.1"}, -1, {}, -1, {}, "29.0.0.1", "-", "-", true},
      {0, {"01x-02x.0.0.1"}, -1, {}, -1, {}, "30.0.0.1", "-", "-", false},
      // Deny list.
      {1, {"10.0.0.1"}, -1, {}, -1, {}, "10.0.0.1", "LAN", "-", false},
      {1, {"10.0.0.1"}, -1, {}, -1, {}, "10.0.0.2", "LAN", "-", true},
      // A malformed client address fails the IP test in either mode.
      {1, {"10.0.0.1"}, -1, {}, -1, {}, "10.0.1", "LAN", "-", false},
      // A domain allow list admits a matching name even when the IP deny list refuses it.
      {1, {"10.0.0.1"}, 0, {"*.example.*"}, -1, {}, "10.0.0.1", "LAN", "host.example.org", true},
      {-1, {}, 0, {"*.example.*"}, -1, {}, "10.0.0.5", "LAN", "-", false},
      {-1, {}, 1, {"*.example.*"}, -1, {}, "10.0.0.5", "LAN", "Error : timeout", true},
      {-1, {}, 0, {"*.example.*"}, -1, {}, "10.0.0.5", "LAN", "Error : timeout", false},
      // Countries: private addresses count as "LAN Subnet"; "-" fails an allow list.
      {-1, {}, -1, {}, 0, {"Germany"}, "192.168.1.5", "LAN", "-", false},
      {-1, {}, -1, {}, 0, {"Germany", "LAN Subnet"}, "192.168.1.5", "LAN", "-", true},
      {-1, {}, -1, {}, 0, {"Germany"}, "81.169.145.105", "Germany", "-", true},
      {-1, {}, -1, {}, 0, {"Germany"}, "8.8.8.8", "-", "-", false},
      {-1, {}, -1, {}, 1, {"LAN Subnet"}, "10.1.1.1", "LAN", "-", false},
      {-1, {}, -1, {}, 1, {"LAN Subnet"}, "8.8.8.8", "United States", "-", true},
      {-1, {}, -1, {}, 1, {"Germany"}, "8.8.8.8", "-", "-", true},
  };
  int row = 0;
  for (const Decision& c : cases) {
    site.ClearIPList();
    site.ClearDomainList();
    site.ClearCountryList();
    site.SetIPListMode(c.ipMode);
    site.SetDomainListMode(c.domainMode);
    site.SetCountryListMode(c.countryMode);
    for (const auto& e : c.ipEntries) ASSERT_TRUE(site.AddIPListEntry(e)) << e;
    for (const auto& e : c.domainEntries) site.AddDomainListEntry(e);
    for (const auto& e : c.countries) site.AddCountryListEntry(e);
    EXPECT_EQ(site.CheckClientAccess(c.address, c.country, c.host), c.admitted) << "row " << row;
    ++row;
  }
}

TEST_F(AccessListsTest, AddIPListEntryValidates) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.xxx", true}, {"192.168.1", false}, {"300.1.1.1", false}, {"10-20.1.1.1", false},
      {"010-020.1.1.1", true}, {"", false},          {"1.2.3.4.5", false}};
  for (const auto& [pattern, ok] : cases) EXPECT_EQ(site.AddIPListEntry(pattern), ok) << pattern;
  EXPECT_TRUE(site.AddIPListEntry("192.168.1.xxx"));
  platform::TStringList list;
  site.GetIPList(list);
  EXPECT_EQ(list.Count(), 2);  // the duplicate was not added twice
}

TEST_F(AccessListsTest, CountryLookupAndDatabaseGaps) {
  EXPECT_EQ(site.LookupClientCountryName("8.8.8.8"), "United States");
  EXPECT_EQ(site.LookupClientCountryName("10.1.1.1"), "LAN");
  EXPECT_EQ(site.LookupClientCountryName("not an address"), "LAN");
  site.CloseGeoIPDatabase();
  EXPECT_EQ(site.LookupClientCountryName("8.8.8.8"), "LAN");
}

TEST_F(AccessListsTest, RefusedClientsAreBlockedOnlyWithSYNFirewall) {
  site.SetIPListMode(1);
  site.AddIPListEntry("10.0.0.1");
  site.AddIPListEntry("127.0.0.1");
  driver.Calls.clear();
  site.SetSYNFirewallEnabled(false);
  driver.Calls.clear();
  EXPECT_FALSE(site.CheckClientAccess("10.0.0.1", "LAN", "-"));
  EXPECT_TRUE(driver.Calls.empty());
  site.SetSYNFirewallEnabled(true);
  driver.Calls.clear();
  EXPECT_FALSE(site.CheckClientAccess("10.0.0.1", "LAN", "-"));
  EXPECT_EQ(driver.Calls, (std::vector<std::string>{"BLOCK 10.0.0.1 8080", "BLOCK 10.0.0.1 8443"}));
  // The machine's own address is never blocked.
  driver.Calls.clear();
  EXPECT_FALSE(site.CheckClientAccess("127.0.0.1", "LAN", "-"));
  EXPECT_TRUE(driver.Calls.empty());
  // Switching a list off lifts the blocks of both ports.
  site.SetDomainListMode(-1);
  EXPECT_EQ(driver.Calls, (std::vector<std::string>{"RESET 8080", "RESET 8443"}));
}

TEST_F(AccessListsTest, BlockOneClientAddress) {
  // Allow list: the address leaves it; the list stays an allow list.
  site.SetIPListMode(0);
  site.AddIPListEntry("10.0.0.1");
  site.AddIPListEntry("10.0.0.2");
  site.BlockClientIPAddress("10.0.0.1");
  EXPECT_EQ(site.GetIPListMode(), 0);
  EXPECT_FALSE(site.CheckClientAccess("10.0.0.1", "LAN", "-"));
  EXPECT_TRUE(site.CheckClientAccess("10.0.0.2", "LAN", "-"));
  EXPECT_FALSE(site.CheckClientAccess("10.0.0.3", "LAN", "-"));
  // List off: it becomes a deny list with the address.
  site.ClearIPList();
  site.SetIPListMode(-1);
  site.BlockClientIPAddress("10.0.0.9");
  EXPECT_EQ(site.GetIPListMode(), 1);
  EXPECT_FALSE(site.CheckClientAccess("10.0.0.9", "LAN", "-"));
  EXPECT_TRUE(site.CheckClientAccess("10.0.0.8", "LAN", "-"));
}

TEST_F(AccessListsTest, HostNamesCountOnlyWhenForwardConfirmed) {
  site.SetForwardResolver([](const std::string& name) {
    if (name == "good.example.org") return std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
    if (name == "liar.example.org") return std::vector<std::string>{"10.9.9.9"};
    return std::vector<std::string>{};
  });
  site.CacheClientHostName("10.0.0.2", "good.example.org");
  site.CacheClientHostName("10.0.0.3", "liar.example.org");
  site.CacheClientHostName("10.0.0.4", "-");
  EXPECT_EQ(site.GetCachedClientHostName("10.0.0.2"), "good.example.org");
  EXPECT_EQ(site.GetCachedClientHostName("10.0.0.3"), "-");
  EXPECT_EQ(site.GetCachedClientHostName("10.0.0.4"), "-");
  EXPECT_EQ(site.GetCachedClientHostName("10.0.0.5"), "");
  site.CacheClientHostName("10.0.0.2", "liar.example.org");
  EXPECT_EQ(site.GetCachedClientHostName("10.0.0.2"), "-");
  site.ClearClientHostNameCache();
  EXPECT_EQ(site.GetCachedClientHostName("10.0.0.3"), "");
}

TEST_F(AccessListsTest, TheCheckAfterALookupUsesOnlyAConfirmedName) {
  // The connection caches its reverse-DNS answer and checks the client with the same name at
  // once: a name that did not resolve back to the client must not pass a domain rule.
  site.SetForwardResolver([](const std::string& name) {
    if (name == "good.example.org") return std::vector<std::string>{"10.0.0.2"};
    return std::vector<std::string>{"10.9.9.9"};
  });
  struct Case {
    int mode;
    const char* address;
    const char* name;
    bool admitted;
  };
  const Case cases[] = {
      {0, "10.0.0.2", "good.example.org", true},
      {0, "10.0.0.3", "liar.example.org", false},
      {1, "10.0.0.2", "good.example.org", false},
      {1, "10.0.0.3", "liar.example.org", true},
  };
  site.AddDomainListEntry("*.example.*");
  for (const Case& c : cases) {
    site.SetDomainListMode(c.mode);
    site.CacheClientHostName(c.address, c.name);
    EXPECT_EQ(site.CheckClientAccess(c.address, "-", c.name), c.admitted) << c.name;
  }
}

TEST_F(AccessListsTest, ListsRoundTripAndOldKeysGo) {
  folder.WriteSiteFile(
      "Access",
      "[HTTPServerData]\r\nIPListMode=0\r\nIPListCount=2\r\nIPListData0=10.0.0.1\r\n"
      "IPListData1=10.0.0.2\r\nDomainListMode=1\r\nDomainListCount=3\r\n"
      "DomainListData0=b.lan\r\nDomainListData1=A.lan\r\nDomainListData2=c.lan\r\n"
      "CountryListMode=1\r\nCountryListCount=1\r\nCountryListData0=Germany\r\n");
  site.LoadIPList();
  site.LoadDomainList();
  site.LoadCountryList();
  EXPECT_EQ(site.GetIPListMode(), 0);
  EXPECT_EQ(site.GetDomainListMode(), 1);
  platform::TStringList domains;
  site.GetDomainList(domains);
  EXPECT_EQ(domains.CommaText(), "A.lan,b.lan,c.lan");
  site.ClearDomainList();
  site.AddDomainListEntry("z.lan");
  EXPECT_FALSE(site.AddDomainListEntry("Z.LAN"));
  site.SaveIPList();
  site.SaveDomainList();
  site.SaveCountryList();
  platform::TMemIniFile ini = folder.ReadSiteFile("Access");
  EXPECT_EQ(ini.ReadString("HTTPServerData", "DomainListCount", ""), "1");
  EXPECT_EQ(ini.ReadString("HTTPServerData", "DomainListData0", ""), "z.lan");
  EXPECT_FALSE(ini.ValueExists("HTTPServerData", "DomainListData2"));

  Site again;
  again.LoadIPList();
  again.LoadDomainList();
  again.LoadCountryList();
  platform::TStringList ips, countries;
  again.GetIPList(ips);
  again.GetCountryList(countries);
  EXPECT_EQ(ips.CommaText(), "10.0.0.1,10.0.0.2");
  EXPECT_EQ(countries.CommaText(), "Germany");
  EXPECT_EQ(again.GetCountryListMode(), 1);
}

TEST_F(AccessListsTest, AnEntryWithALineBreakIsNotStoredAndCostsNoOtherEntry) {
  site.SetDomainListMode(1);
  site.AddDomainListEntry("a.lan");
  site.AddDomainListEntry("b.lan\r\nIPListMode=0");
  site.AddDomainListEntry("c.lan");
  site.SetIPListMode(1);
  site.AddIPListEntry("10.0.0.1");
  site.SaveDomainList();
  site.SaveIPList();
  Site again;
  again.LoadIPList();
  again.LoadDomainList();
  platform::TStringList domains, ips;
  again.GetDomainList(domains);
  again.GetIPList(ips);
  // An entry left empty would match every host; the entry that cannot be stored is left out.
  EXPECT_EQ(domains.CommaText(), "a.lan,c.lan");
  EXPECT_EQ(again.GetDomainListMode(), 1);
  EXPECT_EQ(ips.CommaText(), "10.0.0.1");
  EXPECT_EQ(again.GetIPListMode(), 1);
}

// What the list commands would refuse is not loaded either: an entry that is no address pattern
// (it would match nothing) is dropped and a mode they do not have switches the list off, each
// said once on standard error with the file and the key, so no GET answers what its SET refuses.
TEST_F(AccessListsTest, WhatTheListCommandsRefuseIsSaidAtLoadAndNotKept) {
  folder.WriteSiteFile("Access",
                       "[HTTPServerData]\r\nIPListMode=0\r\nIPListCount=4\r\n"
                       "IPListData0=10.0.0.1\r\nIPListData1=10.0.0.l\r\n"
                       "IPListData2=10.0.0.010-\r\nIPListData3=10.0.0.x\r\n"
                       "DomainListMode=7\r\nDomainListCount=1\r\nDomainListData0=a.lan\r\n");
  ::testing::internal::CaptureStderr();
  site.LoadIPList();
  site.LoadDomainList();
  const std::string said = ::testing::internal::GetCapturedStderr();
  platform::TStringList ips;
  site.GetIPList(ips);
  EXPECT_EQ(ips.CommaText(), "10.0.0.1,10.0.0.x");
  EXPECT_EQ(site.GetIPListMode(), 0);
  EXPECT_EQ(site.GetDomainListMode(), -1);
  for (const char* line :
       {":5: [HTTPServerData] IPListData1: \"10.0.0.l\" is not an address pattern (",
        ":6: [HTTPServerData] IPListData2: \"10.0.0.010-\" is not an address pattern (",
        ":8: [HTTPServerData] DomainListMode=7 is outside what its command takes (-1..1): -1 is "
        "used instead"}) {
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  }
  EXPECT_NE(said.find("): the entry is dropped"), std::string::npos) << said;
}

TEST_F(AccessListsTest, ACorruptCountReadsOnlyTheKeysPresent) {
  // Every missing key reads as the same default: one stands for all, however large the count.
  folder.WriteSiteFile("Access",
                       "[HTTPServerData]\r\nDomainListMode=1\r\nDomainListCount=200000\r\n"
                       "DomainListData0=a.lan\r\nDomainListData1=b.lan\r\n"
                       "IPListMode=1\r\nIPListCount=2000000000\r\nIPListData0=10.0.0.1\r\n");
  site.LoadDomainList();
  site.LoadIPList();
  platform::TStringList domains, ips;
  site.GetDomainList(domains);
  site.GetIPList(ips);
  EXPECT_EQ(domains.Count(), 3);
  EXPECT_EQ(domains.IndexOf("a.lan") >= 0 && domains.IndexOf("b.lan") >= 0, true);
  EXPECT_EQ(ips.CommaText(), "10.0.0.1,xxx.xxx.xxx.xxx");
  site.SaveIPList();
  platform::TMemIniFile ini = folder.ReadSiteFile("Access");
  EXPECT_EQ(ini.ReadString("HTTPServerData", "IPListCount", ""), "2");
}

}  // namespace
}  // namespace zv
