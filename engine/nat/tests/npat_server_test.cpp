/*
 * Runs an NPATServer against a driver rig that records the commands and records it receives, then
 * compares the server's public fields, its return values, the files it writes and what reached the
 * rig. The fixture gives each test a temporary home directory, and Make constructs a server over
 * the rig's socket, the fake network and a forwarding file of the test's own. Destroying the
 * server is itself a step under test: it saves the settings and withdraws what it sent, so a
 * restart is Server.reset() followed by Make(). The rig outlives the server, so its records can
 * still be read after the reset, and they add up until Stages.Clear() is called.
 */
#include "engine/nat/npat_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/core/settings_file.h"
#include "engine/nat/npat_thread.h"
#include "engine/nat/tests/driver_rig.h"
#include "platform/vcl/mem_ini_file.h"

namespace zv::nat {
namespace {

using testing::Address;
using testing::DriverRig;
using testing::FakeNetwork;
namespace k = api::code;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Takes its list by value, so the caller's copy keeps the driver's order, which the WAN list
// comparison depends on.
std::vector<std::string> Sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// Waits (bounded) until the condition holds.
template <class Done>
bool Eventually(Done done) {
  // The steady clock keeps the five-second limit unaffected by changes to the wall clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    // The deadline is looked at after the condition has failed, so a condition that already holds
    // succeeds without any wait.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Server is declared last and would be destroyed first even without TearDown, while Rig is still
// there to receive the commands it sends as it stops.
class NPATServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zv_nat_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Home = pattern;
    setenv("ZV_HOME", Home.c_str(), 1);
    CreateSettingsFileGlobals();
  }
  void TearDown() override {
    // The server goes first because its destructor writes ZV.ini under Home; removing the
    // directory before that would lose the save or leave files behind.
    Server.reset();
    DestroySettingsFileGlobals();
    unsetenv("ZV_HOME");
    std::filesystem::remove_all(Home);
  }
  // An empty path means the rig's own socket. To restart, call Server.reset() first: the
  // assignment below constructs the new server before it destroys the old one, so the old one
  // would save its settings after the new one had read the file.
  void Make(std::string socketPath = {}) {
    NatOptions options;
    options.SocketPath = socketPath.empty() ? Rig.SocketPath : socketPath;
    options.Network = Network;
    options.ForwardingPath = ForwardingPath();
    // Forwarding counts as on unless the test has already written the file, so a "0" set before
    // Make() survives, as does the value a previous server left.
    if (!std::filesystem::exists(options.ForwardingPath)) SetForwarding("1\n");
    Server = std::make_unique<NPATServer>(options);
  }
  // The forwarding switch the controller reads (a file of the test's).
  std::string ForwardingPath() const { return Home + "/ip_forward"; }
  // The temporary stream truncates the file and closes it at the end of the statement, so the
  // value is on disk before the next call reads it.
  void SetForwarding(const std::string& value) { std::ofstream(ForwardingPath()) << value; }
  // Has to come before Make() to have an effect on the server, which loads its settings while it
  // is constructed.
  void WriteIni(const std::string& text) {
    platform::TMemIniFile ini(Home + "/ZV.ini");
    ini.SetText(text);
    ini.UpdateFile();
  }
  std::string IniValue(const std::string& section, const std::string& key) {
    return platform::TMemIniFile(Home + "/ZV.ini").ReadString(section, key, "<none>");
  }

  std::string Home;
  DriverRig Rig;
  std::shared_ptr<FakeNetwork> Network = std::make_shared<FakeNetwork>();
  std::unique_ptr<NPATServer> Server;
};

TEST_F(NPATServerTest, WithoutTheDriverEverythingIsInertAndNothingIsSaved) {
  Make(Home + "/absent.sock");
  EXPECT_FALSE(Server->IsDriverLoaded());
  std::string message;
  EXPECT_FALSE(Server->SetEnabled(true, message));
  // The empty message sets a missing driver apart from the refusals that explain themselves with
  // kConfigureFirstText or kForwardingOffText.
  EXPECT_EQ(message, "");
  EXPECT_FALSE(Server->IsEnabled());
  EXPECT_FALSE(Server->SetNATSettings("lan0", {"192.0.2.9"}, ""));
  EXPECT_TRUE(Server->GetAdapterNames().empty());
  EXPECT_FALSE(Server->GetAdapterIPList("lan0").has_value());
  EXPECT_EQ(Server->GetMACByFriendlyName("lan0"), "-1");
  EXPECT_EQ(Server->FindAdapterByMAC("020000000001"), -1);
  // The counters start at 1 so that a call that left its arguments untouched would be noticed.
  uint64_t up = 1, down = 1;
  Server->GetNATCounters(up, down);
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(down, 0u);
  Server.reset();
  EXPECT_FALSE(std::filesystem::exists(Home + "/ZV.ini"));
  EXPECT_TRUE(Rig.Stages.Commands().empty());
}

TEST_F(NPATServerTest, StartExcludesOwnAddressesFillsTheWanListAndStopSavesAndWithdraws) {
  Make();
  ASSERT_TRUE(Server->IsDriverLoaded());
  // Kept for its count: after the server is gone, as many removals must have been sent as there
  // were exclusions at the start.
  const auto excluded = Rig.Stages.Inputs(k::SetProxyExclude);
  EXPECT_FALSE(excluded.empty());
  // One WAN entry per adapter with an address, in the driver's order.
  const std::vector<std::string> names = Server->GetAdapterNames();
  // Sorted because the order of the adapters is the driver's; the WAN list below is then built in
  // that same unsorted order.
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{"lan0", "wan0"}));
  EXPECT_EQ(Server->GetEthernetAdapterNames(), names);
  std::vector<std::string> wan;
  for (const std::string& name : names)
    wan.push_back(name == "lan0" ? "020000000001*192.0.2.1*1000" : "020000000002*203.0.113.5*1000");
  EXPECT_EQ(Server->wanList, wan);
  EXPECT_EQ(Server->dnsAddress, "198.51.100.53");
  EXPECT_EQ(Server->logPath, Home + "/logs/npat.log");
  EXPECT_EQ(*Server->GetAdapterIPList("wan0"), std::vector<std::string>{"203.0.113.5"});
  // With the driver present, an unknown name gives an empty string; "-1" is the answer when there
  // is no driver.
  EXPECT_EQ(Server->GetMACByFriendlyName("WAN0"), "");  // names compare exactly
  Server.reset();
  EXPECT_EQ(Rig.Stages.Inputs(k::RemoveProxyExclude).size(), excluded.size());
  EXPECT_EQ(IniValue("NAT Settings", "New PAT Format"), "0");
  EXPECT_EQ(IniValue("NAT Settings", "Enabled"), "0");
  // The WAN entries are saved in list order, joined by commas, in the MAC*address*number form they
  // have in memory.
  EXPECT_EQ(IniValue("WANLB Settings", "Assigned Adapter/IPs"), wan[0] + "," + wan[1]);
}

TEST_F(NPATServerTest, OldPortRulesGainTheWanAddressesAndReachTheAdapterThatHoldsThem) {
  WriteIni(
      "[NAT Settings]\nPATRulesList=80*192.168.0.2*8080*TCP*1\n"
      "[WANLB Settings]\nAssigned Adapter/IPs=020000000002*203.0.113.5*1000,0200000000AA*198.51.100.9*1000\n");
  Make();
  EXPECT_EQ(Server->patRules, (std::vector<std::string>{"203.0.113.5*80*192.168.0.2*8080*TCP*1",
                                                        "198.51.100.9*80*192.168.0.2*8080*TCP*1"}));
  // The second rule's address is on no adapter: only the first is installed, on wan0.
  const auto filters = Rig.Stages.FiltersOf(Rig.Handle("wan0"));
  ASSERT_EQ(filters.size(), 1u);
  // The unary plus hands the macro a promoted copy of the field instead of a reference into the
  // record.
  EXPECT_EQ(+filters[0].FilterId, 0u);
  EXPECT_EQ(+filters[0].DestPortLow, htons(80));
  EXPECT_EQ(+filters[0].RedirectAddress, Address("192.168.0.2"));
  EXPECT_EQ(+filters[0].RedirectPortLow, htons(8080));
  EXPECT_TRUE(Rig.Stages.FiltersOf(Rig.Handle("lan0")).empty());
}

TEST_F(NPATServerTest, PortRulesBecomeFiltersAndEditedRulesLeaveEveryAdapter) {
  Make();
  Server->ApplyPATRules({"203.0.113.5*8000*192.0.2.20*9000*TCP*3", "192.0.2.1*53*192.0.2.30*5353*BOTH"},
                        false);
  auto wan = Rig.Stages.FiltersOf(Rig.Handle("wan0"));
  auto lan = Rig.Stages.FiltersOf(Rig.Handle("lan0"));
  ASSERT_EQ(wan.size(), 1u);
  ASSERT_EQ(lan.size(), 1u);
  EXPECT_EQ(+wan[0].Flags, 0x18u);
  EXPECT_EQ(+wan[0].Protocol, 6);
  EXPECT_EQ(+wan[0].DestPortLow, htons(8000));
  EXPECT_EQ(+wan[0].DestPortHigh, htons(8002));
  EXPECT_EQ(+wan[0].RedirectPortLow, htons(9000));
  EXPECT_EQ(+wan[0].RedirectPortHigh, htons(9002));
  // The id is the rule's position in the whole list, not a count per adapter, so lan0's single
  // filter has id 1.
  EXPECT_EQ(+lan[0].FilterId, 1u);
  EXPECT_EQ(+lan[0].Flags, 0x08u);  // BOTH: no protocol flag
  // The record for BOTH still carries a protocol number, 17; what separates it from the TCP rule
  // is the 0x10 bit missing from Flags.
  EXPECT_EQ(+lan[0].Protocol, 17);
  EXPECT_EQ(+lan[0].DestPortHigh, htons(53));  // count 1 by default

  // The new list replaces the old one as a whole. lan0 has no rule in it, yet its filter must go
  // too, so adapters the new rules do not mention have to be cleared as well.
  Server->ApplyPATRules({"203.0.113.5*8443*192.0.2.21*443*TCP*1"}, false);
  wan = Rig.Stages.FiltersOf(Rig.Handle("wan0"));
  ASSERT_EQ(wan.size(), 1u);
  EXPECT_EQ(+wan[0].DestPortLow, htons(8443));
  EXPECT_TRUE(Rig.Stages.FiltersOf(Rig.Handle("lan0")).empty());
  EXPECT_EQ(Server->patRules.size(), 1u);
}

// The port fields as the console sends them: a port, or a range "first-last" whose length the
// count gives; a range forwards from its first port (read as a bare number it would be port 0,
// forwarding ports 0 and up to the internal host). A rule whose ports do not fit 0..65535 never
// reaches the driver: cut to 16 bits it would open another port (70000 is 4464), and a count
// below 1 would make the range wrap round to every port.
TEST_F(NPATServerTest, PortFieldsAreReadAsTheConsoleWritesThemAndOutOfRangeRulesAreNotSent) {
  Make();
  const struct {
    const char* Rule;
    bool Sent;
    uint16_t Listen, ListenLast, Internal, InternalLast;
  } cases[] = {
      {"203.0.113.5*10000-12000*192.0.2.20*20000-22000*TCP*2001", true, 10000, 12000, 20000, 22000},
      {"203.0.113.5*8080*192.0.2.20*80-90*TCP*1", true, 8080, 8080, 80, 80},
      {"203.0.113.5*65535*192.0.2.20*65535*UDP*1", true, 65535, 65535, 65535, 65535},
      {"203.0.113.5*0*192.0.2.20*0*TCP", true, 0, 0, 0, 0},
      {"203.0.113.5*65534*192.0.2.20*1000*TCP*2", true, 65534, 65535, 1000, 1001},
      {"203.0.113.5*70000*192.0.2.20*22*TCP", false, 0, 0, 0, 0},
      {"203.0.113.5*2222*192.0.2.20*70000*TCP", false, 0, 0, 0, 0},
      {"203.0.113.5*65535*192.0.2.20*22*TCP*2", false, 0, 0, 0, 0},
      {"203.0.113.5*2222*192.0.2.20*65535*TCP*2", false, 0, 0, 0, 0},
      {"203.0.113.5*0*192.0.2.20*22*TCP*0", false, 0, 0, 0, 0},
      {"203.0.113.5*8000*192.0.2.20*22*TCP*-5", false, 0, 0, 0, 0},
      {"203.0.113.5*8000*192.0.2.20*22*TCP*2147483647", false, 0, 0, 0, 0},
      {"203.0.113.5*-1*192.0.2.20*22*TCP", false, 0, 0, 0, 0},
  };
  // The count, not the written end of a range, decides its length: 10000 with 2001 ends at 10000 +
  // 2001 - 1 = 12000, while "80-90" with 1 stays at 80. Both ends are checked on both sides, so
  // 65534 with 2 just fits, but 65535 with 2 is refused whether it is the listening or the
  // internal port. The count 2147483647 is the largest signed 32-bit value, so adding the first
  // port to it does not fit that type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    Server->ApplyPATRules({c.Rule}, false);
    EXPECT_EQ(Server->patRules,
              std::vector<std::string>{c.Rule});  // kept as the administrator sent it
    const auto filters = Rig.Stages.FiltersOf(Rig.Handle("wan0"));
    // Every case replaces the one before it, so a refused rule must also leave none of the
    // previous case's filters behind.
    ASSERT_EQ(filters.size(), c.Sent ? 1u : 0u);
    if (!c.Sent) continue;
    EXPECT_EQ(ntohs(filters[0].DestPortLow), c.Listen);
    EXPECT_EQ(ntohs(filters[0].DestPortHigh), c.ListenLast);
    EXPECT_EQ(ntohs(filters[0].RedirectPortLow), c.Internal);
    EXPECT_EQ(ntohs(filters[0].RedirectPortHigh), c.InternalLast);
  }
}

TEST_F(NPATServerTest, SwitchingNatSendsBlockedRangesAndTheLanAdaptersRoles) {
  Make();
  std::string message;
  // No LAN adapter has been set yet, so the switch is refused with a text for the user, although
  // the wish to have NAT on is remembered.
  EXPECT_FALSE(Server->SetEnabled(true, message));
  EXPECT_EQ(message, kConfigureFirstText);
  EXPECT_TRUE(Server->IsEnabled());  // kept: the next start tries again

  ASSERT_TRUE(Server->SetNATSettings("lan0", {"192.0.2.50", "192.0.2.51", "192.0.2.52"}, ""));
  // An empty DNS argument keeps the address found on the network, and that address is what the LAN
  // client record carries further down.
  EXPECT_EQ(Server->dnsAddress, "198.51.100.53");
  message.clear();
  ASSERT_TRUE(Server->SetEnabled(true, message));
  EXPECT_EQ(message, "");
  const auto blocked = Rig.Stages.Records<api::IP_ADDRESS_V4>(k::SetBlockedNATAddress);
  ASSERT_EQ(blocked.size(), 3u);
  EXPECT_EQ(+blocked[1].Type, 2u);
  EXPECT_EQ(+blocked[1].Address, Address("192.0.2.51"));
  // For a single blocked address, Mask repeats the address itself and is no netmask.
  EXPECT_EQ(+blocked[1].Mask, Address("192.0.2.51"));
  const auto clients = Rig.Stages.Records<api::NAT_CLIENT>(k::SetClientToNAT);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(+clients[0].AdapterHandle, Rig.Handle("lan0"));
  EXPECT_EQ(+clients[0].DnsServer, Address("198.51.100.53"));

  // Switching on again replaces the copies the driver holds; new settings take them back.
  ASSERT_TRUE(Server->SetEnabled(true, message));
  // The rig's counts are running totals: the first switch-on sent 3 addresses, the second took
  // those 3 back and sent 3 again, which makes 3 removals and 6 additions.
  EXPECT_EQ(Rig.Stages.Inputs(k::RemoveBlockedNATAddress).size(), 3u);
  EXPECT_EQ(Rig.Stages.Inputs(k::SetBlockedNATAddress).size(), 6u);
  ASSERT_TRUE(Server->SetNATSettings("lan0", {"192.0.2.60"}, "192.0.2.53"));
  // New settings withdraw the three old addresses at once, giving 3 + 3 = 6 removals; index 5 is
  // therefore the last of the old list, 192.0.2.52.
  EXPECT_EQ(Rig.Stages.Inputs(k::RemoveBlockedNATAddress).size(), 6u);
  EXPECT_EQ(+Rig.Stages.Records<api::IP_ADDRESS_V4>(k::RemoveBlockedNATAddress)[5].Address,
            Address("192.0.2.52"));
  ASSERT_TRUE(Server->SetEnabled(false, message));
  const auto providers = Rig.Stages.Records<api::NAT_PROVIDER>(k::SetProviderToNAT);
  // One record in the whole test: switching off sends the LAN adapter as a provider without a
  // public address, and the earlier switch-ons sent none.
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(+providers[0].AdapterHandle, Rig.Handle("lan0"));
  EXPECT_EQ(+providers[0].PublicAddress, 0u);
}

// Switching off takes the public address from the first adapter that has one, the Internet
// link's from the WAN table: switching on again must give it back, or the LAN's traffic leaves
// untranslated. The first switch-on finds the table just sent and sends nothing more.
TEST_F(NPATServerTest, SwitchingOnAfterOffGivesTheInternetLinkItsPublicAddressBack) {
  Make();
  ASSERT_TRUE(Server->SetNATSettings("lan0", {}, ""));
  std::string message;
  ASSERT_TRUE(Server->SetEnabled(true, message));
  const auto sent = Rig.Stages.Records<api::LB_AdapterList>(k::AddWANLBConfiguration);
  // A single table has been sent since the server was constructed, so the first switch-on added no
  // second one.
  ASSERT_EQ(sent.size(), 1u);
  // The search covers just the first Count elements, the part of the array that is in use.
  const auto wan = std::find(sent[0].PublicAddress, sent[0].PublicAddress + sent[0].Count,
                             Address("203.0.113.5"));
  ASSERT_NE(wan, sent[0].PublicAddress + sent[0].Count) << "the WAN table names no Internet link";

  // The second round shows that the address is given back after any later switch-off too, not
  // merely after the first.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    Rig.Stages.Clear();
    ASSERT_TRUE(Server->SetEnabled(false, message));
    ASSERT_TRUE(Server->SetEnabled(true, message));
    // Other commands are left out so that the test fixes the order of these three alone: switching
    // off sends the provider record, then switching on sends the WAN table before the LAN client.
    std::vector<uint32_t> order;
    for (const auto& c : Rig.Stages.Commands())
      if (c.Code == k::SetProviderToNAT || c.Code == k::AddWANLBConfiguration ||
          c.Code == k::SetClientToNAT)
        order.push_back(c.Code);
    EXPECT_EQ(order, (std::vector<uint32_t>{k::SetProviderToNAT, k::AddWANLBConfiguration,
                                            k::SetClientToNAT}));
    const auto again = Rig.Stages.Records<api::LB_AdapterList>(k::AddWANLBConfiguration);
    ASSERT_EQ(again.size(), 1u);
    // Compares the whole record byte for byte, so the elements beyond Count have to match as well.
    EXPECT_EQ(std::memcmp(&again[0], &sent[0], sizeof(sent[0])), 0);
  }
  // On while on: the public addresses were not taken, nothing is sent again.
  Rig.Stages.Clear();
  ASSERT_TRUE(Server->SetEnabled(true, message));
  EXPECT_TRUE(Rig.Stages.Inputs(k::AddWANLBConfiguration).empty());
}

// The daemon stops (or restarts) under a running engine: its NAT state went with it and the
// engine's connection is closed, so NAT is not reported switched on and the settings the engine
// holds are not saved over as if the driver had taken them.
TEST_F(NPATServerTest, ADaemonThatGoesAwayLeavesTheDriverAbsent) {
  Make();
  ASSERT_TRUE(Server->SetNATSettings("lan0", {"192.0.2.50"}, ""));
  std::string message;
  ASSERT_TRUE(Server->SetEnabled(true, message));
  // Drops the rig's end of the connection, not the NPATServer under test. The SetEnabled call that
  // follows is the first to meet the loss.
  Rig.Server.reset();
  EXPECT_FALSE(Server->SetEnabled(true, message));
  EXPECT_FALSE(Server->IsDriverLoaded());
  EXPECT_FALSE(Server->SetNATSettings("lan0", {"192.0.2.60"}, ""));
  // The refused settings must not replace the list in memory, which still holds the last one that
  // was accepted.
  EXPECT_EQ(Server->blockedList, std::vector<std::string>{"192.0.2.50"});
  EXPECT_FALSE(Server->SaveSettings());
}

TEST_F(NPATServerTest, NatIsRefusedWhileForwardingIsOffUnlessTheControllerManagesIt) {
  SetForwarding("0\n");
  // With a LAN adapter configured, the refusal below can come from the forwarding switch and not
  // from missing settings.
  WriteIni("[NAT Settings]\nLANAdapterFriendlyName=lan0\n");
  Make();
  std::string message;
  EXPECT_FALSE(Server->SetEnabled(true, message));
  EXPECT_EQ(message, kForwardingOffText);
  EXPECT_TRUE(Server->IsEnabled());  // kept: the next start tries again
  EXPECT_TRUE(Rig.Stages.Inputs(k::SetClientToNAT).empty());
  EXPECT_EQ(ReadFile(ForwardingPath()), "0\n");  // not the controller's to change
  Server.reset();

  // Managed: forwarding goes on at start, NAT may run, the old value comes back at the end.
  WriteIni("[NAT Settings]\nLANAdapterFriendlyName=lan0\nManageIPForwarding=1\n");
  Make();
  // Compares the first character alone, so it does not matter whether a line end was written after
  // it.
  EXPECT_EQ(ReadFile(ForwardingPath()).substr(0, 1), "1");
  message.clear();
  EXPECT_TRUE(Server->SetEnabled(true, message));
  EXPECT_EQ(message, "");
  Server.reset();
  // The old content returns in full, line end included, once the server is destroyed.
  EXPECT_EQ(ReadFile(ForwardingPath()), "0\n");
}

TEST_F(NPATServerTest, SynPortRecordsFillEveryArrayTheDriverReads) {
  std::vector<std::string> twelve;
  // Entry i is "threshold*lifetime" with the values 10i and i, so the tenth, "100*10", lands at
  // index 9 as level 10 with threshold 100 and lifetime 10. Entries eleven and twelve have no
  // place and are dropped.
  for (int i = 1; i <= 12; ++i) twelve.push_back(std::to_string(i * 10) + "*" + std::to_string(i));
  api::SYN_PORT port = MakeSYNPort(8080, twelve);
  EXPECT_EQ(+port.Port, htons(8080));
  EXPECT_EQ(+port.LevelValue[9], 10u);
  EXPECT_EQ(+port.LowerThreshold[9], 100u);
  EXPECT_EQ(+port.Lifetime[9], 10u);
  EXPECT_EQ(+port.LevelValue[10], 0u);  // only ten levels
  EXPECT_EQ(+port.SynAckRetries[0], 5u);
  // Index 255 is checked to show that the retries are filled far beyond the ten levels.
  EXPECT_EQ(+port.SynAckRetries[255], 5u);

  // A number without a star serves as both threshold and lifetime, here 50 and 50. A field that is
  // empty or no number becomes 30, so "x*" gives 30 and 30, and "*7" gives 30 and 7.
  port = MakeSYNPort(80, {"50", "x*", "*7"});
  EXPECT_EQ(+port.LowerThreshold[0], 50u);
  EXPECT_EQ(+port.Lifetime[0], 50u);
  EXPECT_EQ(+port.LowerThreshold[1], 30u);
  EXPECT_EQ(+port.Lifetime[1], 30u);
  EXPECT_EQ(+port.LowerThreshold[2], 30u);
  EXPECT_EQ(+port.Lifetime[2], 7u);

  Make();
  Server->SetSYNPortThresholds(8443, {"40*20"});
  EXPECT_TRUE(Server->RemoveSYNPort(8443));
  const auto sent = Rig.Stages.Records<api::SYN_PORT>(k::SetSYNPort);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(+sent[0].Port, htons(8443));
  EXPECT_EQ(+sent[0].LowerThreshold[0], 40u);
  // Removal sends nothing but the port, in network byte order like the Port field of the record.
  EXPECT_EQ(Rig.Stages.Records<uint16_t>(k::RemoveSYNPort), std::vector<uint16_t>{htons(8443)});
}

TEST_F(NPATServerTest, NatLogGetsItsHeaderAndOneLinePerTranslation) {
  Make();
  Server->SetLogSettings(true, Home + "/logs/nat.log", 0, 0);
  ASSERT_TRUE(Server->SetNATSettings("lan0", {}, ""));
  std::string message;
  ASSERT_TRUE(Server->SetEnabled(true, message));
  // Switching NAT on with logging enabled has handed the driver an event to signal when there are
  // entries to read.
  ASSERT_NE(Rig.Driver.GlobalEventOf(driver::GlobalEvent::NatLog), nullptr);
  api::PORT_NAT_DATA entry{};
  entry.Protocol = 6;
  entry.PrivateAddress = Address("192.0.2.10");
  entry.PrivatePort = htons(40000);
  entry.RemoteAddress = Address("203.0.113.80");
  entry.RemotePort = htons(80);
  // Unlike the other two ports, this one is set in host byte order; the log line below must show
  // it as 61000.
  entry.PublicPort = 61000;
  Rig.Stages.Queue(k::GetLogEntry, entry);
  entry.Protocol = 1;
  Rig.ReportNat(entry);  // two entries, one signal: both are read
  // Two reads fetch the two entries; a third shows that the reader went on past both, so one
  // signal was enough to empty the queue.
  ASSERT_TRUE(Eventually([&] { return Rig.Stages.Inputs(k::GetLogEntry).size() >= 3; }));
  // The thread is stopped before the file is read, so that the lines are not counted while it may
  // still be writing.
  Server->StopLogThread();
  EXPECT_EQ(Rig.Driver.GlobalEventOf(driver::GlobalEvent::NatLog), nullptr);  // handed back

  const std::string file = Server->currentLogFile;
  // The log's name is derived from the configured path, with "@" and more text after "nat"; a
  // match at position 0 means that the name begins this way.
  EXPECT_EQ(file.rfind(Home + "/logs/nat@", 0), 0u) << file;
  std::istringstream lines(ReadFile(file));
  std::vector<std::string> all;
  // Cuts a carriage return off the line's end; where there is none, find gives npos and the line
  // is kept whole.
  for (std::string line; std::getline(lines, line);) all.push_back(line.substr(0, line.find('\r')));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], kNatLogHeader1);
  EXPECT_EQ(all[1], kNatLogHeader2);
  EXPECT_NE(all[2].find(" GMT 6 192.0.2.10 40000 61000 203.0.113.80 80"), std::string::npos) << all[2];
  EXPECT_NE(all[3].find(" GMT 1 192.0.2.10 40000 61000 203.0.113.80 80"), std::string::npos) << all[3];

  // A restart continues the same file with the header again.
  ASSERT_TRUE(Server->SetEnabled(true, message));
  Server->StopLogThread();
  EXPECT_EQ(Server->currentLogFile, file);
  const std::string again = ReadFile(file);
  // The first run left two header lines and two entries; the restart adds two header lines, so 4 +
  // 2 = 6.
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 6);
}

TEST_F(NPATServerTest, SettingsRoundTripThroughARestartAndNatComesBackOn) {
  Make();
  Server->SetNATSettings("lan0", {"192.0.2.50"}, "192.0.2.53");
  std::string message;
  ASSERT_TRUE(Server->SetEnabled(true, message));
  Server->ApplyPATRules({"203.0.113.5*2222*192.0.2.22*22*TCP*1"}, false);
  Server->SetLogSettings(false, Home + "/nat.log", 2, 3);
  std::vector<std::string> wan{"wan0*203.0.113.5*700", "gone0*198.51.100.1*5"};
  // The list is changed in place: a known adapter's name becomes its MAC, the form that is stored.
  // GetWANLBList turns it back into the name, as the check after the restart shows.
  Server->SetWANLBList(wan);
  EXPECT_EQ(wan[0], "020000000002*203.0.113.5*700");
  EXPECT_EQ(wan[1], "gone0*198.51.100.1*5");  // unknown adapter: kept as given
  Server.reset();
  // Cleared after the old server is gone, so its closing commands are dropped and the counts below
  // belong to the second start alone.
  Rig.Stages.Clear();

  Make();
  EXPECT_TRUE(Server->IsEnabled());
  std::string lan, dns;
  std::vector<std::string> blocked, rules;
  Server->GetNATSettings(lan, blocked, dns, rules);
  EXPECT_EQ(lan, "lan0");
  EXPECT_EQ(blocked, std::vector<std::string>{"192.0.2.50"});
  EXPECT_EQ(dns, "192.0.2.53");
  EXPECT_EQ(rules, std::vector<std::string>{"203.0.113.5*2222*192.0.2.22*22*TCP*1"});
  EXPECT_EQ(Server->logPath, Home + "/nat.log");
  EXPECT_EQ(Server->logRotationDays, 2);
  EXPECT_EQ(Server->logRotationHours, 3);
  EXPECT_EQ(Server->GetWANLBList(),
            (std::vector<std::string>{"wan0*203.0.113.5*700", "gone0*198.51.100.1*5"}));
  // The saved state is put back into the driver.
  EXPECT_EQ(Rig.Stages.Records<api::NAT_CLIENT>(k::SetClientToNAT).size(), 1u);
  EXPECT_EQ(Rig.Stages.FiltersOf(Rig.Handle("wan0")).size(), 1u);
  const auto tables = Rig.Stages.Records<api::LB_AdapterList>(k::AddWANLBConfiguration);
  ASSERT_EQ(tables.size(), 1u);
  // The entry for gone0 stays in the settings but is left out of the driver's table, as no such
  // adapter exists; wan0's third field, 700, arrives as its weight.
  EXPECT_EQ(+tables[0].Count, 1u);
  EXPECT_EQ(+tables[0].Weight[0], 700u);
}

}  // namespace
}  // namespace zv::nat
