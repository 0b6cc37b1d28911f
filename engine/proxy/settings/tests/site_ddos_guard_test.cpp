/*
 * Checks a site's firewall settings together with the DDoS guard attached to it. Settings flow
 * from the site file into the guard, and refusals flow back through the site to a driver that
 * records its calls as text. The ports and the driver are set before a test loads the settings.
 */
#include "engine/proxy/settings/site_ddos_guard.h"

#include <gtest/gtest.h>

#include "engine/proxy/settings/tests/family_test_util.h"

namespace zv {
namespace {

// The family first: the guard's callback gets the family's address.
class Site : public FirewallSettings, public SiteIdentity {
 public:
  // The base order builds FirewallSettings before SiteIdentity, so its constructor may keep this
  // reference but must not use the identity yet.
  Site() : FirewallSettings(static_cast<SiteIdentity&>(*this)), SiteIdentity("Guarded") {}
};

class SiteDDoSGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.SetPortTexts(8080, 8443);
    site.SetFirewallDriver(&driver);
  }
  // Refuses the client at connect time: every limit is 0.
  bool Refused(const char* ip) { return !guard.CheckClientLimits(ip, 0, 0, 0); }

  zv::testing::ProgramFolder folder;
  zv::testing::RecordingDriver driver;
  Site site;
  // Must follow site, because members are initialised in declaration order and the guard is
  // attached to a finished site.
  proxyPerClientIPDataContainer& guard = AttachSiteDDoSGuard(site);
};

TEST_F(SiteDDoSGuardTest, RefusedClientsReachTheDriverWhileSYNProtectionIsOn) {
  folder.WriteSiteFile("Guarded",
                       "[HTTPServerData]\r\nDDoSFirewallExcludedIPs=10.0.0.1,203.0.113.7\r\n");
  site.LoadFirewallSettings();
  // Drops anything recorded while loading, so the comparison sees only the refusals.
  driver.Calls.clear();
  EXPECT_TRUE(Refused("203.0.113.9"));
  EXPECT_FALSE(Refused("203.0.113.7"));  // excluded by the settings file
  EXPECT_TRUE(Refused("127.0.0.1"));     // refused, but the machine's own address is not blocked
  // One refusal gives one call for each of the site's two ports.
  EXPECT_EQ(driver.Calls,
            (std::vector<std::string>{"BLOCK 203.0.113.9 8080", "BLOCK 203.0.113.9 8443"}));

  site.SetSYNFirewallEnabled(false);
  driver.Calls.clear();
  EXPECT_TRUE(Refused("203.0.113.9"));
  EXPECT_TRUE(driver.Calls.empty());
}

TEST_F(SiteDDoSGuardTest, SwitchingTheFirewallOffForgivesEveryone) {
  site.LoadFirewallSettings();
  DDoSFirewallSettings ddos = site.GetDDoSFirewallSettings();
  ddos.Enabled = true;
  site.SetDDoSFirewallSettings(ddos);
  // A single recorded 404 is enough to refuse this client under the limits below; the same check
  // passes once the records are gone.
  guard.Record404Answer("203.0.113.9");
  EXPECT_FALSE(guard.CheckClientLimits("203.0.113.9", 1000, 10, 1));
  ddos.Enabled = false;
  site.SetDDoSFirewallSettings(ddos);
  EXPECT_EQ(guard.ClientCount(), 0u);
  EXPECT_TRUE(guard.CheckClientLimits("203.0.113.9", 1000, 10, 1));
}

TEST_F(SiteDDoSGuardTest, ExcludedAddressesAreTheGuardsAndAreSaved) {
  site.LoadFirewallSettings();
  // The repeated, unsorted input shows that the list is kept sorted and without duplicates.
  site.SetDDoSExcludedIPs({"10.0.0.2", "10.0.0.1", "10.0.0.2"});
  EXPECT_EQ(guard.GetExcludedIPs(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(site.GetDDoSExcludedIPs(), guard.GetExcludedIPs());
  site.SaveFirewallSettings();
  EXPECT_EQ(
      folder.ReadSiteFile("Guarded").ReadString("HTTPServerData", "DDoSFirewallExcludedIPs", ""),
      "10.0.0.1,10.0.0.2");
}

}  // namespace
}  // namespace zv
