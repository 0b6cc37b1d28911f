/*
 * Checks the SYN and DDoS firewall settings of a site: their defaults, their stored form, and the
 * calls they cause. Loading or changing a setting reaches two collaborators, a driver that works
 * per port and an optional guard that counts clients. Both are replaced by fakes that record what
 * they are told, so the tests compare call lists. Further tests cover two threading rules: the
 * DDoS switch read without the lock must agree with the settings, and the guard must be called
 * with the access lock free.
 */
#include "engine/proxy/settings/firewall_settings.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/proxy/settings/tests/family_test_util.h"

namespace zv {
namespace {

// The family first, so that its callbacks may take the helper's address as the family's.
class Site : public FirewallSettings, public SiteIdentity {
 public:
  // FirewallSettings is built before SiteIdentity here, so its constructor may only keep the
  // reference it is given.
  Site() : FirewallSettings(static_cast<SiteIdentity&>(*this)), SiteIdentity("Firewall") {}
  // Whether another thread could take the family's lock now (it is re-entrant for this one).
  bool AccessLockFree() {
    bool free = false;
    // The attempt is made on a second thread because the calling thread would get a lock it
    // already holds. The probe also releases what it took, as a lock belongs to the thread that
    // entered it.
    std::thread probe([&] {
      free = FLock.TryEnter();
      if (free) FLock.Leave();
    });
    // The join must come before the return, since the probe writes to a local variable by
    // reference.
    probe.join();
    return free;
  }
};

// A guard that records what the store tells it.
class FakeGuard : public ClientDDoSGuard {
 public:
  // The log belongs to the test; the guard only keeps the pointer. Calls that pass the excluded
  // addresses are not logged.
  explicit FakeGuard(std::vector<std::string>* log) : FLog(log) {}
  void SetOffenderCallbackEnabled(bool enabled) override {
    FLog->push_back(enabled ? "report on" : "report off");
  }
  void Clear() override { FLog->push_back("clear"); }
  void SetExcludedIPs(const std::vector<std::string>& addresses) override { FExcluded = addresses; }
  std::vector<std::string> GetExcludedIPs() override { return FExcluded; }

 private:
  std::vector<std::string>* FLog;
  std::vector<std::string> FExcluded;
};

class FirewallSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.SetPortTexts(8080, 8443);
    site.SetFirewallDriver(&driver);
  }
  zv::testing::ProgramFolder folder;
  // The site holds only a pointer to the driver. Declared earlier, the driver is destroyed after
  // the site.
  zv::testing::RecordingDriver driver;
  Site site;
};

TEST_F(FirewallSettingsTest, DefaultsProtectBothPorts) {
  site.LoadFirewallSettings();
  EXPECT_TRUE(site.GetSYNFirewallEnabled());
  EXPECT_EQ(site.GetSYNFirewallSettings().size(), 8u);
  EXPECT_EQ(site.GetSYNFirewallSettings().front(), "500*10");
  // Loading alone passes the SYN protection to the driver, once for each port, HTTP first. The 8
  // after the port is the number of thresholds.
  EXPECT_EQ(driver.Calls, (std::vector<std::string>{"SYN 8080 8", "SYN 8443 8"}));
  const DDoSFirewallSettings ddos = site.GetDDoSFirewallSettings();
  EXPECT_FALSE(ddos.Enabled);
  EXPECT_EQ(ddos.ValidURLTimes, 20);
  EXPECT_EQ(ddos.AllValidURLTimes, 1000);
  EXPECT_EQ(ddos.FourOFourTimes, 15);
  EXPECT_EQ(ddos.FourXXTimes, 10);
  EXPECT_EQ(ddos.AllResetPeriod, 10);
  EXPECT_TRUE(ddos.IgnoreURLQueryString);
}

TEST_F(FirewallSettingsTest, StoredValuesRoundTrip) {
  // The 404 limit is not a number, so it loads as the default 15, and the save then writes 15 in
  // place of the bad text.
  folder.WriteSiteFile(
      "Firewall",
      "[HTTPServerData]\r\nSYNFirewallEnabled=0\r\nSYNFirewallSettings=100*5\r\n"
      "DDoSFirewallEnabled=1\r\nDDoSFirewall404Times=abc\r\n"
      "DDoSFirewallAllResetPeriod=3\r\nDDoSFirewallExcludedIPs=10.0.0.1,10.0.0.2\r\n");
  site.LoadFirewallSettings();
  EXPECT_FALSE(site.GetSYNFirewallEnabled());
  EXPECT_EQ(site.GetSYNFirewallSettings(), (std::vector<std::string>{"100*5"}));
  // With SYN protection stored as off, the load removes it from both ports; it does not simply
  // leave the driver alone.
  EXPECT_EQ(driver.Calls, (std::vector<std::string>{"NOSYN 8080", "NOSYN 8443"}));
  DDoSFirewallSettings ddos = site.GetDDoSFirewallSettings();
  EXPECT_TRUE(ddos.Enabled);
  EXPECT_EQ(ddos.FourOFourTimes, 15);
  EXPECT_EQ(ddos.AllResetPeriod, 3);
  // The getter returns a copy, so a change takes effect only when the whole structure is set
  // again.
  ddos.ValidURLTimes = 7;
  site.SetDDoSFirewallSettings(ddos);
  site.SaveFirewallSettings();

  Site again;
  again.LoadFirewallSettings();
  EXPECT_EQ(again.GetDDoSFirewallSettings().ValidURLTimes, 7);
  EXPECT_EQ(again.GetSYNFirewallSettings(), (std::vector<std::string>{"100*5"}));
  platform::TMemIniFile ini = folder.ReadSiteFile("Firewall");
  EXPECT_EQ(ini.ReadString("HTTPServerData", "DDoSFirewallExcludedIPs", ""), "10.0.0.1,10.0.0.2");
  EXPECT_EQ(ini.ReadString("HTTPServerData", "DDoSFirewall404Times", ""), "15");
}

// The DDoS switch that every new connection reads without the lock follows each way of setting
// it: the stored file, the whole settings and the switch alone.
TEST_F(FirewallSettingsTest, TheSwitchReadWithoutTheLockFollowsEveryWriter) {
  EXPECT_FALSE(site.GetDDoSFirewallEnabled());
  folder.WriteSiteFile("Firewall", "[HTTPServerData]\r\nDDoSFirewallEnabled=1\r\n");
  site.LoadFirewallSettings();
  EXPECT_TRUE(site.GetDDoSFirewallEnabled());
  DDoSFirewallSettings ddos = site.GetDDoSFirewallSettings();
  // The steps mix the two writers and switch both ways through each. The last one leaves the
  // switch off, so the load after the loop has something to change.
  const struct {
    bool ViaWholeSettings;
    bool On;
  } steps[] = {{true, false}, {true, true}, {false, false}, {false, true}, {true, false}};
  for (const auto& step : steps) {
    if (step.ViaWholeSettings) {
      ddos.Enabled = step.On;
      site.SetDDoSFirewallSettings(ddos);
    } else {
      site.SetDDoSFirewallEnabled(step.On);
    }
    // Two readers are compared: the switch read without the lock, and the copy inside the whole
    // settings. A writer that updated only one of them would fail here.
    EXPECT_EQ(site.GetDDoSFirewallEnabled(), step.On);
    EXPECT_EQ(site.GetDDoSFirewallSettings().Enabled, step.On);
  }
  folder.WriteSiteFile("Firewall", "[HTTPServerData]\r\nDDoSFirewallEnabled=1\r\n");
  site.LoadFirewallSettings();
  EXPECT_TRUE(site.GetDDoSFirewallEnabled());
}

TEST_F(FirewallSettingsTest, GuardFollowsSwitches) {
  std::vector<std::string> log;
  // The guard is attached before the load, so that the load can tell it whether to report.
  site.AttachDDoSGuard(std::make_unique<FakeGuard>(&log));
  site.LoadFirewallSettings();
  EXPECT_EQ(log.back(), "report on");
  // Reporting of offenders follows the SYN switch: it was on while the DDoS firewall was off by
  // default.
  site.SetSYNFirewallEnabled(false);
  EXPECT_EQ(log.back(), "report off");
  // Switching the DDoS firewall off clears the counts and lifts the blocks first.
  DDoSFirewallSettings ddos = site.GetDDoSFirewallSettings();
  ddos.Enabled = true;
  site.SetDDoSFirewallSettings(ddos);
  // Both records are emptied so that the exact comparisons below see only what switching off
  // causes.
  driver.Calls.clear();
  log.clear();
  ddos.Enabled = false;
  site.SetDDoSFirewallSettings(ddos);
  EXPECT_EQ(log, (std::vector<std::string>{"clear"}));
  EXPECT_EQ(driver.Calls, (std::vector<std::string>{"RESET 8080", "RESET 8443"}));
  EXPECT_FALSE(site.GetDDoSFirewallSettings().Enabled);
}

// A guard that notes every call made while the site's access lock is held.
class LockCheckingGuard : public ClientDDoSGuard {
 public:
  LockCheckingGuard(Site* site, std::vector<std::string>* calls) : FSite(site), FCalls(calls) {}
  void SetOffenderCallbackEnabled(bool) override { Note("report"); }
  void Clear() override { Note("clear"); }
  void SetExcludedIPs(const std::vector<std::string>& addresses) override {
    Note("set excluded");
    // The addresses are kept so that GetExcludedIPs can hand them back, and the test can compare
    // the saved list at its end.
    FExcluded = addresses;
  }
  std::vector<std::string> GetExcludedIPs() override {
    Note("get excluded");
    return FExcluded;
  }

 private:
  void Note(const std::string& call) {
    if (!FSite->AccessLockFree()) FCalls->push_back(call);
  }
  Site* FSite;
  std::vector<std::string>* FCalls;
  std::vector<std::string> FExcluded;
};

TEST_F(FirewallSettingsTest, TheGuardIsNeverCalledUnderTheAccessLock) {
  folder.WriteSiteFile("Firewall",
                       "[HTTPServerData]\r\nDDoSFirewallExcludedIPs=10.0.0.1,10.0.0.2\r\n");
  std::vector<std::string> underLock;
  site.AttachDDoSGuard(std::make_unique<LockCheckingGuard>(&site, &underLock));
  // Load, save, the whole settings and the SYN switch are run in turn, as each is a path on which
  // the guard may be called.
  site.LoadFirewallSettings();
  site.SaveFirewallSettings();
  DDoSFirewallSettings ddos = site.GetDDoSFirewallSettings();
  ddos.Enabled = false;
  site.SetDDoSFirewallSettings(ddos);
  site.SetSYNFirewallEnabled(false);
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(underLock.empty()) << underLock.front();
  platform::TMemIniFile ini = folder.ReadSiteFile("Firewall");
  EXPECT_EQ(ini.ReadString("HTTPServerData", "DDoSFirewallExcludedIPs", ""), "10.0.0.1,10.0.0.2");
}

TEST_F(FirewallSettingsTest, BlockSkipsOwnAddresses) {
  // An outside address is blocked on both ports, while the loopback address produces no driver
  // call at all.
  Site::BlockClientAddressCallback(&site, "203.0.113.9");
  Site::BlockClientAddressCallback(&site, "127.0.0.1");
  EXPECT_EQ(driver.Calls,
            (std::vector<std::string>{"BLOCK 203.0.113.9 8080", "BLOCK 203.0.113.9 8443"}));
}

TEST_F(FirewallSettingsTest, NonNumericPortsUseProtocolDefaults) {
  // No port texts are set on this site, so there is no number to use and the ports fall back to 80
  // for HTTP and 443 for HTTPS.
  Site unported;
  unported.SetFirewallDriver(&driver);
  unported.ResetFirewallPorts();
  EXPECT_EQ(driver.Calls, (std::vector<std::string>{"RESET 80", "RESET 443"}));
}

TEST_F(FirewallSettingsTest, PortsOutsideTheRangeAreRefused) {
  Site odd;
  odd.SetFirewallDriver(&driver);
  // 70000 lies above 65535 and 0 lies below 1. Neither falls back to a default port: reset, block
  // and SYN protection all leave the driver uncalled.
  odd.SetPortTexts(70000, 0);
  odd.ResetFirewallPorts();
  odd.BlockClientAddress("203.0.113.9");
  odd.SetSYNFirewallEnabled(true);
  EXPECT_TRUE(driver.Calls.empty());
  // Both ends of the valid range, 65535 and 1, are accepted.
  odd.SetPortTexts(65535, 1);
  odd.ResetFirewallPorts();
  EXPECT_EQ(driver.Calls, (std::vector<std::string>{"RESET 65535", "RESET 1"}));
  odd.SetFirewallDriver(nullptr);
}

}  // namespace
}  // namespace zv
