/*
 * Drives the server container through recording fakes and checks which sites and proxies it
 * touches, and when. A test may write a ZV.ini first, then calls Make() to build the container,
 * acts on it and reads the shared call log. The log is usually cleared between steps, so an
 * expectation sees the calls of one step only. Saves to disk are checked through ZV.ini itself,
 * and firewall calls through the fake driver's recorded rules.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "engine/service/tests/fakes.h"

namespace zv {
namespace {

using testing_fakes::ContainerFixture;

class ServerContainerTest : public ContainerFixture {};

TEST_F(ServerContainerTest, StartStopAndLifecycleOrder) {
  WriteIni("[Web Listeners]\nCount=2\n0=A\n1=B\n[Content Web Listeners]\nCount=1\n0=C\n");
  Make();
  EXPECT_FALSE(Container->TimerEnabled());
  Container->StartAll();
  EXPECT_TRUE(Container->TimerEnabled());
  // The three counts are summed, so the order of the starts is left open, unlike the order of the
  // stops below.
  EXPECT_EQ(Log.Count("StartSite:A") + Log.Count("StartSite:B") + Log.Count("StartProxy:C"), 3);
  Log.calls.clear();
  Container->StopAllAndSave();
  // Stops follow the configured order, with both sites before the content proxy.
  EXPECT_EQ(Log.calls, (std::vector<std::string>{"StopSite:A", "StopSite:B", "StopProxy:C"}));
  Log.calls.clear();
  Container.reset();
  EXPECT_EQ(Log.calls, std::vector<std::string>{"DynDnsDestroyed"}) << "destroyed, not stopped again";
}

TEST_F(ServerContainerTest, AddRemoveFind) {
  Make();
  Container->StartAll();
  Log.calls.clear();
  EXPECT_TRUE(Container->AddReverseProxy("Shop", true));
  EXPECT_EQ(Log.Count("StartSite:Shop"), 1) << "administration adds start at once";
  // Names are compared without regard to case, so "SHOP" collides with the existing "Shop".
  EXPECT_FALSE(Container->AddReverseProxy("SHOP", true));
  // The added site is listed before "Default", although "Default" was there first.
  EXPECT_EQ(Container->GetReverseProxyNames(), (std::vector<std::string>{"Shop", "Default"}));
  ASSERT_NE(Container->FindReverseProxy("shop"), nullptr);
  // The lookup ignores case too, but the site keeps the spelling it was added with.
  EXPECT_EQ(Container->FindReverseProxy("shop")->name, "Shop");
  EXPECT_EQ(Container->FindReverseProxy("none"), nullptr);
  EXPECT_TRUE(Container->AddContentProxy("Shop", false)) << "a content proxy may share a site's name";

  Container->RemoveReverseProxy("sHoP");
  EXPECT_EQ(Log.Count("StopSite:Shop"), 1);
  EXPECT_EQ(Container->GetReverseProxyNames(), std::vector<std::string>{"Default"});
  // Removing an unknown name must simply do nothing.
  Container->RemoveReverseProxy("none");
  Container->RemoveContentProxy("Shop");
  EXPECT_EQ(Log.Count("StopProxy:Shop"), 1);
  EXPECT_EQ(Container->GetContentProxyNames(), std::vector<std::string>{"Default"});
}

TEST_F(ServerContainerTest, SaveAfterAdminCommand) {
  WriteIni("[Web Listeners]\nCount=1\n0=Shop\n[Content Web Listeners]\nCount=1\n0=Shop\n");
  Make();
  // The first row shows that the engine's settings are saved even when the named server does not
  // exist, the second that a pure status query saves nothing, and the third that the server name
  // is matched ignoring case.
  const struct {
    const char* server;
    const char* type;
    bool savesProxy;
    bool savesEngine;
  } cases[] = {
      {"notFound", "GET_CACHE_DATA", false, true},
      {"Shop", "GET_RPROXY_STATUS", false, false},
      {"shop", "GET_RPROXY_LOG_SETTINGS", true, true},
      {"Shop", "GET_RPROXY_ENABLE_SYN_FIREWALL", true, true},
      {"Shop", "IMPORT_RULES", true, true},
      {"Shop", "set_lower_case", false, false},  // the test is case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + c.type);
    Log.calls.clear();
    // With the file gone, its presence after the call proves that this very row wrote it.
    std::remove((Home + "/ZV.ini").c_str());
    Container->SaveAfterAdminCommand(c.server, c.type);
    // True only when the site and the content proxy named Shop each saved both settings and
    // permissions exactly once.
    EXPECT_EQ(Log.Count("SaveSiteSettings:Shop") == 1 && Log.Count("SavePermissions:Shop") == 1 &&
                  Log.Count("SaveProxySettings:Shop") == 1 && Log.Count("SaveCPPermissions:Shop") == 1,
              c.savesProxy);
    EXPECT_EQ(Log.Count("DynDnsSave"), c.savesEngine ? 1 : 0);
    EXPECT_EQ(access((Home + "/ZV.ini").c_str(), F_OK) == 0, c.savesEngine);
  }
}

// Holds just the four fields the test reads back. The preset proxy and port show whether a field
// was overwritten or left alone.
struct FakeHttpClient {
  std::string Proxy = "old";
  std::string ProxyPort = "1080";
  std::string ProxyUsername;
  std::string ProxyPassword;
};

TEST_F(ServerContainerTest, ProxyChainIsAppliedToClients) {
  Make();
  // The second row shows that a port that is no number falls back to 8080.
  const struct {
    bool enabled;
    const char* port;
    const char* expectedProxy;
    const char* expectedPort;
  } cases[] = {
      {true, "3128", "10.0.0.9", "3128"},
      {true, "abc", "10.0.0.9", "8080"},
      {false, "3128", "", "1080"},  // no proxy; the port stays as it was
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    Container->SetHttpClientProxyData(c.enabled, "10.0.0.9", c.port, "user", "pass");
    // A new client for each row brings the preset values back, so no row sees what an earlier one
    // applied.
    FakeHttpClient client;
    Container->ApplyProxyChain(client);
    EXPECT_EQ(client.Proxy, c.expectedProxy);
    EXPECT_EQ(client.ProxyPort, c.expectedPort);
    EXPECT_EQ(client.ProxyUsername, "user") << "credentials are copied either way";
    EXPECT_EQ(client.ProxyPassword, "pass");
  }
}

TEST_F(ServerContainerTest, CacheLimitsAndDriverForwarders) {
  Make();
  Log.calls.clear();
  Container->SetCacheTotalLimits(0, 5 << 20);
  EXPECT_EQ(Log.calls, (std::vector<std::string>{"MakeRoomInRAM:0", "MakeRoomOnDisk:1"}));
  // Both variables start with values other than the expected ones, so the getter has to write each
  // of them.
  std::uint64_t ram = 1, disk = 0;
  Container->GetCacheTotalLimits(ram, disk);
  EXPECT_EQ(ram, 0u);
  EXPECT_EQ(disk, 5u << 20);

  Container->SetFirewallRule("192.168.1.20", 8080);
  // Text that is no address must add no rule, hence the single entry expected below.
  Container->SetFirewallRule("not an address", 8080);
  ASSERT_EQ(Driver.Rules.size(), 1u);
  // The driver gets address and port in network byte order: 443 is 0x01BB and reads as 0xBB01 on a
  // little-endian machine.
  EXPECT_EQ(Driver.Rules[0].first, inet_addr("192.168.1.20"));
  EXPECT_EQ(Driver.Rules[0].second, htons(8080));
  Container->ResetFirewallPort(443);
  EXPECT_EQ(Driver.ResetPorts, std::vector<std::uint16_t>{htons(443)});
}

TEST_F(ServerContainerTest, PublicOwnAddressRunsDynamicDnsAtStart) {
  Make();
  Container->StartAll();
  // Test machines have private or loopback addresses only: no check, no WAN address.
  if (Container->wanAddress.empty()) {
    EXPECT_EQ(Log.Count("DynDnsSave"), 0);
    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    for (const auto& call : Log.calls) EXPECT_NE(call.rfind("CheckForUpdates:", 0), 0u) << call;
  } else {
    EXPECT_EQ(Log.Count("CheckForUpdates:" + Container->wanAddress), 1);
  }
}

}  // namespace
}  // namespace zv
