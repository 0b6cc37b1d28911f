#include "engine/reverse_proxy/rules/server_pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/proxy/settings/tests/family_test_util.h"

namespace zv {
namespace {

// A site with two rules: "*://shop/" served by A and B, and the default rule served by A only.
const char kSite[] =
    "[HTTPServerData]\r\n"
    "v6.0+=1\r\n"
    "Domain Count=2\r\nDomain0=*://shop/\r\nDomain1=*://*\r\n"
    "Servers=10.0.0.5:8080/app*50*-2*128*0*0*http://10.0.0.5:8080/health,"
    "10.0.0.6:80/*50*-2*128*0*0*http://10.0.0.6:80/\r\n"
    "Settings=No***0**0***0*0****,No***0**0***0*0****\r\n"
    "Redirection Servers=www.example.org:443/*10*-2*Yes*No*302*https://www.example.org:443/*0\r\n"
    "[HTTPServerData-*://shop/]\r\n"
    "TargetServers=http://10.0.0.5:8080/app,http://10.0.0.6:80/\r\n"
    "[HTTPServerData-*://*]\r\n"
    "TargetServers=http://10.0.0.5:8080/app,http://10.0.0.5:8080/app\r\n";

class ServerPoolsTest : public ::testing::Test {
 protected:
  void Load(const std::string& text) {
    folder.WriteSiteFile("Pool", text);
    site = std::make_unique<ReverseProxyPermissions>("Pool");
    site->LoadSettings(8080, 8443);
    shop = site->FindURLRule("*://shop/");
    fallback = site->FindURLRule("*://*");
  }
  // Makes a target server preferred (probed within the ping limit).
  void Probe(const std::string& pingURL, int ms) { site->SetServerPingTime(pingURL, ms); }

  zv::testing::ProgramFolder folder;
  std::unique_ptr<ReverseProxyPermissions> site;
  URLRulePtr shop, fallback;
};

TEST_F(ServerPoolsTest, StoredFormsRoundTrip) {
  Load(kSite);
  ASSERT_TRUE(shop);
  const std::vector<std::string> servers = platform::ParseCommaText(site->GetServersData());
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], "10.0.0.5:8080/app*50*-2*128*0*0*No*http://10.0.0.5:8080/health");
  const RouteServerEntryList entries = shop->GetTargetServers();
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(entries[0].Server);
  EXPECT_EQ(entries[0].Server->Address, "http://10.0.0.5:8080/app");
  EXPECT_EQ(entries[0].Server->ServerId, "BF4714598CCAB78C6FF9896228D8542E");
  EXPECT_EQ(site->GetRedirectServersData(),
            "www.example.org:443/*10*-2*Yes*No*302*https://www.example.org:443/*0");

  site->SaveSettings();
  platform::TMemIniFile ini = folder.ReadSiteFile("Pool");
  EXPECT_EQ(platform::ParseCommaText(ini.ReadString("HTTPServerData", "Servers", ""))[0],
            "10.0.0.5:8080/app*50*-2*128*0*0*http://10.0.0.5:8080/health");
  EXPECT_EQ(platform::ParseCommaText(ini.ReadString("HTTPServerData", "Settings", ""))[0],
            "No***0*TrustedCABundle.pem*0***0*0****");
}

TEST_F(ServerPoolsTest, OlderFilesKeepThePoolsInServerData) {
  Load(
      "[ServerData]\r\nServers=10.0.0.7:81/*50*-2*128*0*0*http://10.0.0.7:81/\r\n"
      "Settings=Yes***0**0***0*0****\r\n[HTTPServerData]\r\nDomain Count=0\r\n");
  const std::vector<std::string> servers = platform::ParseCommaText(site->GetServersData());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0], "10.0.0.7:81/*50*-2*128*0*0*Yes*http://10.0.0.7:81/");

  // "Settings" falls back on its own: only when the site section lacks the key.
  Load(
      "[ServerData]\r\nSettings=Yes***0**0***0*0****\r\n[HTTPServerData]\r\n"
      "Servers=10.0.0.7:81/*50*-2*128*0*0*http://10.0.0.7:81/\r\n");
  EXPECT_EQ(site->GetServersData(), "10.0.0.7:81/*50*-2*128*0*0*Yes*http://10.0.0.7:81/");
  Load(
      "[ServerData]\r\nSettings=Yes***0**0***0*0****\r\n[HTTPServerData]\r\n"
      "Servers=10.0.0.7:81/*50*-2*128*0*0*http://10.0.0.7:81/\r\n"
      "Settings=No***0**0***0*0****\r\n");
  EXPECT_EQ(site->GetServersData(), "10.0.0.7:81/*50*-2*128*0*0*No*http://10.0.0.7:81/");

  // Present but empty: no servers and no fallback.
  Load(
      "[ServerData]\r\nServers=10.0.0.7:81/*50*-2*128*0*0*http://10.0.0.7:81/\r\n"
      "[HTTPServerData]\r\nServers=\r\n");
  EXPECT_EQ(site->GetServersData(), "");
}

// Rule entries may carry "*"-separated numbers after the address; a rebinding keeps them and
// only the address follows the server that took over.
TEST_F(ServerPoolsTest, RebindingKeepsTheNumbersOfAnEntry) {
  std::string text = kSite;
  const std::string shopEntries = "TargetServers=http://10.0.0.5:8080/app,http://10.0.0.6:80/";
  text.replace(text.find(shopEntries), shopEntries.size(),
               "TargetServers=http://10.0.0.5:8080/app*3,http://10.0.0.6:80/*1*2");
  Load(text);
  std::vector<std::string> pool = platform::ParseCommaText(site->GetServersData());
  pool[0] = "10.0.0.5:8080/app*70*-2*128*0*0*No*http://10.0.0.5:8080/health";
  site->SetServersData(platform::CommaTextOf(pool), true);
  RouteServerEntryList entries = shop->GetTargetServers();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Text, "http://10.0.0.5:8080/app*3");
  ASSERT_TRUE(entries[0].Server);
  EXPECT_EQ(entries[0].Server->Capacity, 70);
  EXPECT_EQ(entries[1].Text, "http://10.0.0.6:80/*1*2");

  // A server replaced by one at another address: the entry names the new address.
  pool = platform::ParseCommaText(site->GetServersData());
  pool[0] = "10.0.0.6:80/*50*-2*128*0*0*No*http://10.0.0.6:80/";
  pool[1] = "10.0.0.9:81/x*50*-2*128*0*0*No*http://10.0.0.9:81/x";
  site->SetServersData(platform::CommaTextOf(pool), true);
  entries = shop->GetTargetServers();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Text, "http://10.0.0.9:81/x*3");
  ASSERT_TRUE(entries[0].Server);
  EXPECT_EQ(entries[0].Server->Host, "10.0.0.9");

  site->SaveSettings();
  EXPECT_EQ(folder.ReadSiteFile("Pool").ReadString("HTTPServerData-*://shop/", "TargetServers", ""),
            "http://10.0.0.9:81/x*3,http://10.0.0.6:80/*1*2");
}

TEST_F(ServerPoolsTest, OneRemovalAndOneAdditionRebindEveryEntry) {
  Load(kSite);
  const std::string original = site->GetServersData();
  std::weak_ptr<ReverseProxyRouteData> oldA = shop->GetTargetServers()[0].Server;

  // The same list changes nothing.
  site->SetServersData(original, true);
  EXPECT_EQ(site->GetServersData(), original);
  EXPECT_EQ(shop->GetTargetServers()[0].Server, oldA.lock());

  // A's capacity edited: A leaves, the edited server joins at the end, and every rule entry
  // that named A now names the new record.
  std::vector<std::string> edited = platform::ParseCommaText(original);
  edited[0] = "10.0.0.5:8080/app*70*-2*128*0*0*No*http://10.0.0.5:8080/health";
  site->SetServersData(platform::CommaTextOf(edited), true);
  const std::vector<std::string> now = platform::ParseCommaText(site->GetServersData());
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1], edited[0]);
  for (const URLRulePtr& rule : {shop, fallback}) {
    for (const RouteServerEntry& entry : rule->GetTargetServers()) {
      if (entry.Text.find("10.0.0.5") == std::string::npos) continue;
      ASSERT_TRUE(entry.Server);
      EXPECT_EQ(entry.Server->Capacity, 70);
    }
  }
  // Nothing refers to the dropped record any more: it is gone.
  EXPECT_TRUE(oldA.expired());

  // Only counters differ: nothing changes.
  std::vector<std::string> counters = platform::ParseCommaText(site->GetServersData());
  counters[0] = "10.0.0.6:80/*50*17*128*9*2*No*http://10.0.0.6:80/";
  site->SetServersData(platform::CommaTextOf(counters), true);
  EXPECT_EQ(site->GetServersData(), platform::CommaTextOf(now));

  // An added server whose port is outside 1..65535 is refused, never cut to 16 bits.
  std::vector<std::string> badPort = platform::ParseCommaText(site->GetServersData());
  badPort.push_back("10.0.0.8:70000/*50*-2*128*0*0*No*http://10.0.0.8:70000/");
  site->SetServersData(platform::CommaTextOf(badPort), true);
  EXPECT_EQ(site->GetServersData(), platform::CommaTextOf(now));

  // Two servers missing: only the later one (pool order) goes; no addition drops its entries.
  site->SetServersData("", true);
  EXPECT_EQ(platform::ParseCommaText(site->GetServersData()).size(), 1u);
  EXPECT_EQ(fallback->GetTargetServers().size(), 0u);
  EXPECT_EQ(shop->GetTargetServers().size(), 1u);
  site->SetServersData("", true);
  EXPECT_EQ(site->GetServersData(), "");
  EXPECT_EQ(shop->GetTargetServers().size(), 0u);
}

// An edit that could not be saved is put back: the pools with their records, each server's
// options, and every rule's entries bound as before.
TEST_F(ServerPoolsTest, AKeptEditComesBack) {
  Load(kSite);
  BackendServerPools& pools = site->GetServerPools();
  const std::string servers = site->GetServersData();
  const std::string redirections = site->GetRedirectServersData();
  const std::string settings = site->GetServerSettings("http://10.0.0.5:8080/app");
  const RouteServerEntryList entries = shop->GetTargetServers();
  const BackendServerPools::EditState kept = pools.KeepForEdit();
  std::vector<std::string> edited = platform::ParseCommaText(servers);
  edited[0] = "10.0.0.5:8080/app*70*-2*128*0*0*No*http://10.0.0.5:8080/health";
  site->SetServersData(platform::CommaTextOf(edited), true);
  site->SetRedirectServersData("", true);
  site->SetServerSettings("http://10.0.0.6:80/", "Yes*c.pem*k.pem*1*ca.pem*0***0*0****");
  ASSERT_NE(site->GetServersData(), servers);
  pools.PutBack(kept);
  EXPECT_EQ(site->GetServersData(), servers);
  EXPECT_EQ(site->GetRedirectServersData(), redirections);
  EXPECT_EQ(site->GetServerSettings("http://10.0.0.5:8080/app"), settings);
  EXPECT_FALSE(site->GetServerConnectionOptions("http://10.0.0.6/").UseSsl);
  const RouteServerEntryList now = shop->GetTargetServers();
  ASSERT_EQ(now.size(), entries.size());
  for (size_t i = 0; i < now.size(); ++i) {
    EXPECT_EQ(now[i].Text, entries[i].Text);
    EXPECT_EQ(now[i].Server, entries[i].Server);
  }
}

TEST_F(ServerPoolsTest, ServerSettingsByURL) {
  Load(kSite);
  site->SetServerSettings("http://10.0.0.5:8080/app", "Yes*c.pem*k.pem*1*ca.pem*0***0*0****");
  EXPECT_EQ(site->GetServerSettings("https://10.0.0.5:8080/app"),
            "Yes*c.pem*k.pem*1*ca.pem*0***0*0****");
  EXPECT_EQ(site->GetServerSettings("HTTP://10.0.0.5:8080/app"), "");
  EXPECT_EQ(site->GetServerSettings("http://10.0.0.9:80/"), "");
  const HTTPClientConnectionOptions options = site->GetServerConnectionOptions("http://10.0.0.6/");
  EXPECT_FALSE(options.UseSsl);
  EXPECT_EQ(options.CAFile, "TrustedCABundle.pem");
  EXPECT_EQ(site->GetServerConnectionOptions("https://10.0.0.6/").CAFile, "");
  // An "https" URL names the "ssl" server on port 443.
  Load(
      "[HTTPServerData]\r\nServers=10.0.0.9:443/*50*-2*128*0*0*https://10.0.0.9:443/\r\n"
      "Settings=Yes***1*my-ca.pem*0***0*0****\r\n");
  const HTTPClientConnectionOptions tls = site->GetServerConnectionOptions("https://10.0.0.9/");
  EXPECT_TRUE(tls.UseSsl);
  EXPECT_TRUE(tls.VerifyPeer);
  EXPECT_EQ(tls.CAFile, "my-ca.pem");
}

TEST_F(ServerPoolsTest, AServerThatCannotBeStoredLeavesTheOthersWithTheirOwnSettings) {
  // "Servers" and "Settings" pair up by position: a server whose settings hold a line break
  // is left out of both, never out of one only.
  Load(kSite);
  site->SetServerSettings("http://10.0.0.5:8080/app", "No*a\n.pem*k.pem*1*ca.pem*0***0*0****");
  site->SetServerSettings("http://10.0.0.6:80/", "No*b.pem*k.pem*1*ca.pem*0***0*0****");
  site->SaveSettings();
  Load(folder.ReadSiteFile("Pool").GetText());
  const std::vector<std::string> servers = platform::ParseCommaText(site->GetServersData());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].substr(0, 12), "10.0.0.6:80/");
  EXPECT_EQ(site->GetServerSettings("http://10.0.0.6:80/"), "No*b.pem*k.pem*1*ca.pem*0***0*0****");
}

// Each server's share of the draws is its capacity's share of the total, small capacities and
// large ones (far above the 32768 values one draw of the generator gives), for the draw among
// the preferred servers (probed) and the one among all (never probed).
TEST_F(ServerPoolsTest, WeightedChoiceDistribution) {
  const struct {
    int CapacityA, CapacityB;
    bool Probed;
  } cases[] = {
      {50, 50, true},          {50, 50, false},          {30000, 90000, true},
      {50000, 50000, false},   {2000000, 6000000, true}, {2000000000, 2000000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.CapacityA) + "/" + std::to_string(c.CapacityB) +
                 (c.Probed ? " probed" : ""));
    std::string file = kSite;
    file.replace(file.find("/app*50*"), 8, "/app*" + std::to_string(c.CapacityA) + "*");
    file.replace(file.find(":80/*50*"), 8, ":80/*" + std::to_string(c.CapacityB) + "*");
    Load(file);
    if (c.Probed) {
      Probe("http://10.0.0.5:8080/health", 3);
      Probe("http://10.0.0.6:80/", 4);
    }
    BackendServerPools::SeedSelectionRandom(12345);
    std::map<std::string, int> counts;
    const int draws = 10000;
    for (int i = 0; i < draws; ++i) {
      ServerSelection result;
      site->SelectBalancedServer(shop.get(), {}, result);
      ++counts[result.Host];
    }
    const double shareA = static_cast<double>(c.CapacityA) / (c.CapacityA + static_cast<double>(c.CapacityB));
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_NEAR(counts["10.0.0.5"], draws * shareA, draws / 20);
    EXPECT_NEAR(counts["10.0.0.6"], draws * (1 - shareA), draws / 20);
  }
}

TEST_F(ServerPoolsTest, SeededDrawsGiveTheSameSequence) {
  // Both servers preferred with capacity 50: each draw r = rand() % 100 takes A below 50.
  Load(kSite);
  Probe("http://10.0.0.5:8080/health", 3);
  Probe("http://10.0.0.6:80/", 4);
  BackendServerPools::SeedSelectionRandom(12345);
  std::string sequence;
  for (int i = 0; i < 16; ++i) {
    ServerSelection result;
    site->SelectBalancedServer(shop.get(), {}, result);
    sequence += result.Host == "10.0.0.5" ? 'A' : result.Host == "10.0.0.6" ? 'B' : '?';
  }
  EXPECT_EQ(sequence, "BBABAAAAABBBBBBB");
}

// Each edit is followed by a choice on the same thread, which must already see it.
TEST_F(ServerPoolsTest, TheNextChoiceSeesEveryEdit) {
  Load(kSite);
  Probe("http://10.0.0.5:8080/health", 3);
  const std::string idA = MakeServerId("http://10.0.0.5:8080/app");
  auto stickyA = [&] {
    ServerSelection result;
    site->SelectStickyServer(shop.get(), idA, {}, result);
    return result;
  };
  ServerSelection before = stickyA();
  EXPECT_EQ(before.Scheme, "http");
  EXPECT_EQ(before.ConnectionOptions->CertFile, "");

  // The connection options, edited in place.
  site->SetServerSettings("http://10.0.0.5:8080/app", "No*c.pem*k.pem*1*ca.pem*0***0*0****");
  const ServerSelection withCertificate = stickyA();
  EXPECT_EQ(withCertificate.Host, "10.0.0.5");
  EXPECT_EQ(withCertificate.ConnectionOptions->CertFile, "c.pem");
  // A choice made before the edit keeps the options it was made with; the same selection,
  // reset and chosen again (as a thread reuses its own), takes the edited ones.
  EXPECT_EQ(before.ConnectionOptions->CertFile, "");
  before.Reset();
  site->SelectStickyServer(shop.get(), idA, {}, before);
  EXPECT_EQ(before.ConnectionOptions->CertFile, "c.pem");
  EXPECT_EQ(before.ConnectionOptions->PrivateKeyFile, "k.pem");
  ServerSelection requested;
  requested.Host = "10.0.0.5";
  requested.Port = "8080";
  requested.Path = "/app";
  site->SelectRequestedServer(shop.get(), {}, true, requested);
  EXPECT_EQ(requested.ConnectionOptions->CertFile, "c.pem");
  site->SetServerSettings("http://10.0.0.5:8080/app", "Yes*c.pem*k.pem*1*ca.pem*0***0*0****");
  ServerSelection tls;
  site->SelectBalancedServer(fallback.get(), {}, tls);
  EXPECT_EQ(tls.Host, "10.0.0.5");
  EXPECT_EQ(tls.Scheme, "ssl");
  EXPECT_TRUE(tls.ConnectionOptions->UseSsl);
  site->SetServerSettings("http://10.0.0.5:8080/app", "No***0**0***0*0****");

  // The failover values: one failure is enough at a limit of 1.
  site->RecordServerFailure("10.0.0.5", "8080", "/app", true);
  EXPECT_EQ(stickyA().Host, "10.0.0.5");
  site->SetServerFailoverSettings(1, 600, 10);
  EXPECT_EQ(stickyA().Host, "10.0.0.6") << "A at its failure limit: the weighted choice";
  ServerSelection none;
  site->SelectBalancedServer(fallback.get(), {}, none);
  EXPECT_EQ(none.Host, "");
  site->SetServerFailoverSettings(3, 600, 10);
  site->SelectBalancedServer(fallback.get(), {}, none);
  EXPECT_EQ(none.Host, "10.0.0.5");

  // The rule's own entries.
  shop->SetTargetServers({"http://10.0.0.6:80/"});
  for (int i = 0; i < 20; ++i) {
    ServerSelection result;
    site->SelectBalancedServer(shop.get(), {}, result);
    ASSERT_EQ(result.Host, "10.0.0.6");
  }

  // A pool edit that removes A rebinds the default rule's entries to the server added.
  site->SetServersData(
      "10.0.0.7:80/*50*-2*128*0*0*http://10.0.0.7:80/,10.0.0.6:80/*50*-2*128*0*0*http://10.0.0.6:80/",
      true);
  for (int i = 0; i < 20; ++i) {
    ServerSelection result;
    site->SelectBalancedServer(fallback.get(), {}, result);
    ASSERT_EQ(result.Host, "10.0.0.7");
  }

  // A site loaded again (perhaps at the same address) is chosen from as loaded.
  Load(kSite);
  ServerSelection reloaded;
  site->SelectBalancedServer(fallback.get(), {}, reloaded);
  EXPECT_EQ(reloaded.Host, "10.0.0.5");
  EXPECT_EQ(reloaded.Scheme, "http");
}

struct ChoiceCase {
  const char* name;
  int capacityA, capacityB;
  int pingA, pingB;      // -2: never probed
  int failuresA;         // failure limit is 3
  const char* expected;  // host chosen every time
  int failuresB = 0;
};

TEST_F(ServerPoolsTest, WeightedChoiceCases) {
  const ChoiceCase cases[] = {
      {"A failing: B takes A's slice", 50, 50, 3, 3, 3, "10.0.0.6"},
      {"capacity 1 waits behind a usable preferred server", 50, 1, 3, 3, 0, "10.0.0.5"},
      {"capacity 1 serves when A is unusable", 50, 1, 3, 3, 3, "10.0.0.6"},
      {"capacity 0 takes the slice of an unusable server", 50, 0, -2, -2, 3, "10.0.0.6"},
      {"slow servers are not preferred but still serve", 50, 50, 500, 500, 3, "10.0.0.6"},
      // The line wraps: a draw in the slice of a failed server at its end goes to its start.
      {"B failing: A takes B's slice", 50, 50, -2, -2, 0, "10.0.0.5", 3},
      {"B failing, slow servers: A takes B's slice", 50, 50, 500, 500, 0, "10.0.0.5", 3},
      {"capacity 0 in front takes the slice of an unusable server behind", 0, 50, -2, -2, 0,
       "10.0.0.5", 3},
      {"both failing: no server", 50, 50, -2, -2, 3, "", 3},
      {"every capacity 0: no slice, no server", 0, 0, -2, -2, 0, ""},
  };
  for (const ChoiceCase& c : cases) {
    std::string text = std::string("10.0.0.5:8080/app*") + std::to_string(c.capacityA) +
                       "*-2*128*0*0*http://10.0.0.5:8080/health,10.0.0.6:80/*" +
                       std::to_string(c.capacityB) + "*-2*128*0*0*http://10.0.0.6:80/";
    std::string file = kSite;
    file.replace(file.find("Servers=10.0.0.5"),
                 file.find("\r\n", file.find("Servers=10.0.0.5")) - file.find("Servers=10.0.0.5"),
                 "Servers=" + text);
    Load(file);
    if (c.pingA != -2) Probe("http://10.0.0.5:8080/health", c.pingA);
    if (c.pingB != -2) Probe("http://10.0.0.6:80/", c.pingB);
    for (int i = 0; i < c.failuresA; ++i)
      site->RecordServerFailure("10.0.0.5", "8080", "/app", true);
    for (int i = 0; i < c.failuresB; ++i) site->RecordServerFailure("10.0.0.6", "80", "/", true);
    BackendServerPools::SeedSelectionRandom(7);
    for (int i = 0; i < 200; ++i) {
      ServerSelection result;
      site->SelectBalancedServer(shop.get(), {}, result);
      ASSERT_EQ(result.Host, c.expected) << c.name;
    }
  }
}

TEST_F(ServerPoolsTest, StickyRequestedAndExcluded) {
  Load(kSite);
  Probe("http://10.0.0.5:8080/health", 3);  // A is the preferred server of the weighted choice
  const std::string idB = MakeServerId("http://10.0.0.6:80/");
  ServerSelection sticky;
  site->SelectStickyServer(shop.get(), idB, {}, sticky);
  EXPECT_EQ(sticky.Host, "10.0.0.6");
  EXPECT_EQ(sticky.ServerId, idB);
  EXPECT_EQ(sticky.Scheme, "http");
  // At its failure limit the id no longer binds: the weighted choice decides.
  for (int i = 0; i < 3; ++i) site->RecordServerFailure("10.0.0.6", "80", "/any/page", false);
  ServerSelection fallbackChoice;
  site->SelectStickyServer(shop.get(), idB, {}, fallbackChoice);
  EXPECT_EQ(fallbackChoice.Host, "10.0.0.5");

  // A server that already failed for this request is not chosen again, even when alone.
  site->ResetServerFailureCounts();
  ServerSelection excluded;
  site->SelectBalancedServer(fallback.get(), {"http://10.0.0.5:8080/app"}, excluded);
  EXPECT_EQ(excluded.Host, "");

  // Requested server: the entry's path must begin with the requested path.
  ServerSelection requested;
  requested.Host = "10.0.0.5";
  requested.Port = "8080";
  requested.Path = "/app";
  site->SelectRequestedServer(shop.get(), {}, true, requested);
  EXPECT_EQ(requested.Host, "10.0.0.5");
  EXPECT_EQ(requested.Path, "/app");
  ServerSelection missing;
  missing.Host = "10.0.0.6";
  missing.Port = "80";
  missing.Path = "/shop";
  site->SelectRequestedServer(shop.get(), {}, true, missing);
  EXPECT_EQ(missing.Host, "");
  missing.Host = "10.0.0.6";
  missing.Port = "80";
  missing.Path = "/shop";
  site->SelectRequestedServer(shop.get(), {}, false, missing);
  EXPECT_FALSE(missing.Host.empty());  // fail-over to the weighted choice
}

// A server is tried once per request as the pool's server: one that failed is left out by its
// record, however a rule entry writes it, and a server the request names comes with the pool's
// scheme and certificate check, whatever scheme the request wrote.
TEST_F(ServerPoolsTest, ARequestTriesEachPoolServerOnce) {
  std::string text = kSite;
  const std::string settings = "Settings=No***0**0***0*0****,";
  text.replace(text.find(settings), settings.size(), "Settings=Yes***1*ca.pem*0***0*0****,");
  const std::string shopEntries = "TargetServers=http://10.0.0.5:8080/app,http://10.0.0.6:80/";
  text.replace(text.find(shopEntries), shopEntries.size(),
               "TargetServers=SSL://10.0.0.5:8080/app,HTTP://10.0.0.6:80*1");
  Load(text);
  const std::string addressA = "ssl://10.0.0.5:8080/app";
  const std::string addressB = "http://10.0.0.6:80/";
  ServerSelection respelled;
  site->SelectBalancedServer(shop.get(), {addressB}, respelled);
  EXPECT_EQ(respelled.Host, "10.0.0.5");
  respelled.Reset();
  site->SelectBalancedServer(shop.get(), {addressA, addressB}, respelled);
  EXPECT_EQ(respelled.Host, "");

  const struct {
    const char* Scheme;  // as the request named it
    bool NoFallback;
    const char* AfterFailure;  // the host chosen once A failed for the request
  } cases[] = {
      {"http", true, ""}, {"ssl", true, ""}, {"rdhttp", true, ""}, {"http", false, "10.0.0.6"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Scheme) + (c.NoFallback ? " without fall-back" : ""));
    ServerSelection requested;
    auto ask = [&](const ServerExclusionList& tried) {
      requested.Reset();
      requested.Scheme = c.Scheme;
      requested.Host = "10.0.0.5";
      requested.Port = "8080";
      requested.Path = "/APP";
      site->SelectRequestedServer(shop.get(), tried, c.NoFallback, requested);
    };
    ask({});
    EXPECT_EQ(requested.Scheme, "ssl");
    EXPECT_EQ(requested.Host, "10.0.0.5");
    EXPECT_EQ(requested.Path, "/app");
    ASSERT_TRUE(requested.ConnectionOptions);
    EXPECT_TRUE(requested.ConnectionOptions->UseSsl);
    EXPECT_TRUE(requested.ConnectionOptions->VerifyPeer);
    EXPECT_EQ(requested.ConnectionOptions->CAFile, "ca.pem");
    ASSERT_NE(requested.Chosen, nullptr);
    EXPECT_EQ(requested.Chosen->Address, addressA);
    ask({addressA});
    EXPECT_EQ(requested.Host, c.AfterFailure);
  }
}

TEST_F(ServerPoolsTest, CountersAndPeriodicReset) {
  Load(kSite);
  site->SetServerPingTime("HTTP://10.0.0.5:8080/HEALTH", -1);
  site->RecordServerPingFailure("http://10.0.0.5:8080/health");
  std::vector<std::string> servers = platform::ParseCommaText(site->GetServersData());
  EXPECT_EQ(servers[0], "10.0.0.5:8080/app*50*-1*128*0*1*No*http://10.0.0.5:8080/health");
  site->RecordServerFailure("10.0.0.5", "8080", "/APP/x", false);
  site->RecordServerFailure("10.0.0.5", "8080", "/app/x", true);  // exact path: no match
  site->CountServerConnection("10.0.0.6", "80", "/", true);
  site->CountServerConnection("", "80", "/", true);
  servers = platform::ParseCommaText(site->GetServersData());
  EXPECT_EQ(servers[0], "10.0.0.5:8080/app*50*-1*128*0*2*No*http://10.0.0.5:8080/health");
  EXPECT_EQ(servers[1], "10.0.0.6:80/*50*-2*128*1*0*No*http://10.0.0.6:80/");
  site->ResetServerConnectionCounts();

  int32_t limit = 0, expiry = 0, ping = 0;
  site->GetServerFailoverSettings(limit, expiry, ping);
  EXPECT_EQ(limit, 3);
  EXPECT_EQ(expiry, 600);
  EXPECT_EQ(ping, 10);
  EXPECT_FALSE(site->ResetServerFailureCountsIfDue(599));
  EXPECT_TRUE(site->ResetServerFailureCountsIfDue(1200));
  EXPECT_EQ(platform::ParseCommaText(site->GetServersData())[0],
            "10.0.0.5:8080/app*50*-1*128*0*0*No*http://10.0.0.5:8080/health");
  // A period of 0 or less never resets (and never divides by zero).
  site->SetServerFailoverSettings(3, 0, 10);
  site->RecordServerFailure("10.0.0.5", "8080", "/app", true);
  EXPECT_FALSE(site->ResetServerFailureCountsIfDue(600));
  site->SetServerFailoverSettings(3, -5, 10);
  EXPECT_FALSE(site->ResetServerFailureCountsIfDue(600));
  EXPECT_EQ(site->GetFailureExpirePeriod(), -5);
  site->SaveSettings();
  platform::TMemIniFile ini = folder.ReadSiteFile("Pool");
  EXPECT_EQ(ini.ReadString("HTTPServerData", "Failure Expire Period", ""), "-5");
}

TEST_F(ServerPoolsTest, ChoicesStaySafeWhileThePoolIsEdited) {
  Load(kSite);
  Probe("http://10.0.0.5:8080/health", 3);
  const std::string original = site->GetServersData();
  std::vector<std::string> edited = platform::ParseCommaText(original);
  edited[0] = "10.0.0.5:8080/app*60*-2*128*0*0*No*http://10.0.0.5:8080/health";
  const std::string other = platform::CommaTextOf(edited);
  const std::string idA = MakeServerId("http://10.0.0.5:8080/app");
  const std::string idB = MakeServerId("http://10.0.0.6:80/");
  constexpr int kWorkers = 3;
  constexpr int kEdits = 200;
  constexpr int kChoicesDuringEdits = 50;  // per worker, at the least
  std::atomic<bool> editing{false}, stop{false};
  std::atomic<int> ready{0}, choices{0}, chosen{0}, consistent{0}, choicesDuringEdits{0};
  // A chosen target is one of the two servers as a whole: its address, its id, and a scheme
  // that agrees with the connection options it came with.
  auto isConsistent = [&](const ServerSelection& r) {
    const bool tls = r.Scheme == "ssl";
    if (!r.ConnectionOptions || tls != r.ConnectionOptions->UseSsl ||
        (!tls && r.Scheme != "http")) {
      return false;
    }
    if (r.Host == "10.0.0.5") return r.Port == "8080" && r.Path == "/app" && r.ServerId == idA;
    return r.Host == "10.0.0.6" && r.Port == "80" && r.Path == "/" && r.ServerId == idB;
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) {
    workers.emplace_back([&, t] {
      BackendServerPools::SeedSelectionRandom(static_cast<uint32_t>(t + 1));
      ++ready;
      for (int n = 0; !stop; ++n) {
        const bool duringEdits = editing;
        // The listener's recount runs beside the choices, so no server fills up and every
        // choice has a server to find, in whichever version of the pool it meets.
        site->ResetServerConnectionCounts();
        ServerSelection result;
        switch (n % 3) {
          case 0: site->SelectBalancedServer(shop.get(), {}, result); break;
          case 1: site->SelectStickyServer(shop.get(), n % 2 ? idA : idB, {}, result); break;
          default:
            result.Host = "10.0.0.6";
            result.Port = "80";
            result.Path = "/";
            site->SelectRequestedServer(shop.get(), {}, false, result);
            if (!result.Host.empty() && result.ServerId.empty()) result.ServerId = idB;
            break;
        }
        site->CountServerConnection(result.Host, result.Port, result.Path, false);
        ++choices;
        if (!result.Host.empty()) ++chosen;
        if (isConsistent(result)) ++consistent;
        if (duringEdits) ++choicesDuringEdits;
      }
    });
  }
  // The edits start once every worker is choosing and go on until the workers have made their
  // choices against them, however the threads are scheduled: the pool (a removal and an
  // addition that rebind the rules' entries), a server's connection options in place, the
  // failover values and the rule's own entries.
  while (ready < kWorkers) std::this_thread::yield();
  editing = true;
  for (int i = 0; i < kEdits || choicesDuringEdits < kWorkers * kChoicesDuringEdits; ++i) {
    site->SetServersData(i % 2 == 0 ? other : original, true);
    site->SetServerSettings("http://10.0.0.6:80/", i % 2 == 0 ? "Yes*c.pem*k.pem*0**0***0*0****"
                                                              : "No***0**0***0*0****");
    site->SetServerFailoverSettings(3 + i % 2, 600, 10);
    shop->SetTargetServers(i % 3 == 0 ? std::vector<std::string>{"http://10.0.0.6:80/", "http://10.0.0.5:8080/app"}
                                      : std::vector<std::string>{"http://10.0.0.5:8080/app", "http://10.0.0.6:80/"});
  }
  editing = false;
  stop = true;
  for (std::thread& worker : workers) worker.join();
  EXPECT_GE(choicesDuringEdits.load(), kWorkers * kChoicesDuringEdits);
  EXPECT_EQ(chosen.load(), choices.load());
  EXPECT_EQ(consistent.load(), choices.load());
  EXPECT_EQ(platform::ParseCommaText(site->GetServersData()).size(), 2u);
}

}  // namespace
}  // namespace zv
