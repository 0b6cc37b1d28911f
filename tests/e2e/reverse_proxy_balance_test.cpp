// How the real engine spreads a site's requests over its back ends, seen from outside: Python
// back ends that name themselves in every answer ("X-Server"), a port where nothing listens for
// a server that is down, and curl asking through the site with a Host of each rule's own.
#include "tests/e2e/engine_fixture.h"

#include <map>

#include "platform/vcl/string_list.h"

namespace zv::e2e {
namespace {

class ReverseProxyBalanceTest : public EngineProcessTest {
 protected:
  struct Server {
    int Port;
    int Capacity;
    std::string Path = "/";  // one pool record per host, port and path
    std::string Host = "127.0.0.1";
    std::string Probe = "";  // the probe URL; empty: the server's own "echo"
    // Its connection options; "Yes" first: a TLS server, "ssl://" in its rule.
    std::string Options = "No***0**0***0*0****";
  };
  struct Rule {
    std::string Host;
    std::vector<Server> Servers;
  };
  static std::string Address(const Server& s) {
    return s.Host + ":" + std::to_string(s.Port) + s.Path;
  }
  // "Shop" on SitePort with one rule per host, each sending its requests to its own servers;
  // `siteKeys` go into the site's "HTTPServerData" section.
  void StartShop(const std::vector<Rule>& rules, const std::string& siteKeys) {
    WriteAdminSection();
    std::map<std::string, const Server*> servers;  // by address and path
    for (const Rule& rule : rules)
      for (const Server& s : rule.Servers) servers[Address(s)] = &s;
    std::string pool, settings;
    for (const auto& [address, s] : servers) {
      // The health probe asks for a page the back end has: a failed probe counts as a failure.
      pool += (pool.empty() ? "" : ",") + address + "*" + std::to_string(s->Capacity) +
              "*-2*128*0*0*" + (s->Probe.empty() ? "http://" + address + "echo" : s->Probe);
      settings += (settings.empty() ? "" : ",") + s->Options;
    }
    std::string text = "[HTTPServerData]\nDomain Count=" + std::to_string(rules.size() + 1) + "\n";
    for (size_t i = 0; i < rules.size(); ++i)
      text += "Domain" + std::to_string(i) + "=*://" + rules[i].Host + "/\n";
    text += "Domain" + std::to_string(rules.size()) + "=*://*\nServers=" + pool +
            "\nSettings=" + settings + "\n" + siteKeys;
    for (const Rule& rule : rules) {
      text += "[HTTPServerData-*://" + rule.Host + "/]\nTargetServers=";
      for (size_t i = 0; i < rule.Servers.size(); ++i) {
        text += std::string(i == 0 ? "" : ",") +
                (rule.Servers[i].Options.rfind("Yes", 0) == 0 ? "ssl://" : "http://") +
                Address(rule.Servers[i]);
      }
      text += "\n";
    }
    WriteShopSite(text);
    Engine = StartReadyEngine();
    ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  }
  // Who answers `count` requests for `path` of `host`, each for a page of its own (no cached
  // copy answers): the back end's name, or the status of an answer no back end gave.
  std::map<std::string, int> Answers(const std::string& host, int count,
                                     const std::string& path = "/echo") {
    std::map<std::string, int> who;
    const std::string own = path + (path.find('?') == std::string::npos ? "?n=" : "&n=");
    for (int i = 0; i < count; ++i) {
      const SiteAnswer a = CurlSite(host, own + std::to_string(++Asked));
      const size_t p = a.Head.find("X-Server: ");
      if (p != std::string::npos) {
        ++who[a.Head.substr(p + 10, a.Head.find('\r', p) - p - 10)];
      } else if (a.Head.size() > 12) {
        ++who["status " + a.Head.substr(9, 3)];
      } else {
        ++who["no answer"];
      }
    }
    return who;
  }

  // Each server's failure count as GET_SERVERS_DATA gives it, by address and path.
  std::map<std::string, std::string> FailureCounts() {
    std::map<std::string, std::string> counts;
    const std::string data =
        Field(SendCommand("GET_SERVERS_DATA", "<serverName>Shop</serverName>"), "serversData");
    for (const std::string& item : platform::ParseCommaText(data)) {
      std::vector<std::string> parts;
      for (size_t at = 0, star; at <= item.size(); at = star + 1) {
        star = std::min(item.find('*', at), item.size());
        parts.push_back(item.substr(at, star - at));
      }
      counts[parts[0]] = parts.size() > 5 ? parts[5] : "(none in " + item + ")";
    }
    return counts;
  }

  // The connections a TLS back end of rproxy_backend.py accepted before the one that asks.
  static int Accepted(const PythonBackend& server) {
    const ProcessResult r = RunClient({"curl", "-sk", "--max-time", "20",
                                       "https://127.0.0.1:" + std::to_string(server.Port()) +
                                           "/accepted"},
                                      25s);
    return r.Output.empty() ? -1 : std::stoi(r.Output);
  }

  PythonBackend A{"a"}, B{"b"};
  int Down = FreePorts().first;  // nothing listens here
  int Asked = 0;
  std::unique_ptr<ChildProcess> Engine;
};

// A server that has failed as often as the site allows stays out of the choice, wherever it
// stands in its rule's list: every request goes to the live server, none gets the 503 page.
// No server is preferred here (the probe limit is below any measured time), as when every
// back end answers its probe more slowly than the limit: each request is a draw over all.
TEST_F(ReverseProxyBalanceTest, AFailedServerLeavesItsShareToTheLiveOnesWhereverItStands) {
  ASSERT_NE(A.Port(), 0);
  StartShop({{"last", {{A.Port(), 50}, {Down, 50}}}, {"first", {{Down, 50}, {A.Port(), 50}}}},
            "Max Failure Limit=3\nPreferred Server Ping Limit=-1\n");
  for (const char* host : {"last", "first"}) {
    SCOPED_TRACE(host);
    // The first requests that draw the failed server are moved to the live one (fail-over);
    // once the server is at its limit, the draw itself passes it over.
    EXPECT_EQ(Answers(host, 40), (std::map<std::string, int>{{"a", 40}}));
  }
  ExpectCleanStop(Engine);
}

// Capacities are shares of the requests, each request drawn anew, however large they are; a
// server of capacity 1 stands in for one that is down, one of capacity 0 never serves on its own;
// with every server down the client gets the 503 page. The back end serves "/app/..." as "/..."
// and answers at any of its names: more records of one back end.
TEST_F(ReverseProxyBalanceTest, CapacitiesShareTheRequestsAndBackupsWaitTheirTurn) {
  ASSERT_NE(A.Port(), 0);
  ASSERT_NE(B.Port(), 0);
  StartShop({{"shares", {{A.Port(), 75}, {B.Port(), 25}}},
             {"large", {{A.Port(), 50000, "/app/"}, {B.Port(), 50000, "/app/"}}},
             {"standby", {{Down, 75}, {B.Port(), 1, "/", "localhost"}}},
             {"zero", {{A.Port(), 0, "/app/app/"}}},
             {"none", {{Down, 75}}}},
            "Preferred Server Ping Limit=-1\n");
  std::map<std::string, int> shares = Answers("shares", 200);
  EXPECT_EQ(shares["a"] + shares["b"], 200);
  EXPECT_GT(shares["b"], 20);  // 50 expected; these bounds are more than four deviations off
  EXPECT_LT(shares["b"], 80);
  // Capacities far above the 32768 values of one draw share as small ones do.
  std::map<std::string, int> large = Answers("large", 100);
  EXPECT_EQ(large["a"] + large["b"], 100);
  EXPECT_GT(large["b"], 20);  // 50 expected; more than six deviations off
  EXPECT_LT(large["b"], 80);
  EXPECT_EQ(Answers("standby", 20), (std::map<std::string, int>{{"b", 20}}));
  EXPECT_EQ(Answers("zero", 3), (std::map<std::string, int>{{"status 503", 3}}));
  EXPECT_EQ(Answers("none", 3), (std::map<std::string, int>{{"status 503", 3}}));
  ExpectCleanStop(Engine);
}

// A request fails alone: whatever the back end answers to what the client chose (its path here,
// or its Host through a rule that keeps it), a failing status, an answer that is no HTTP or a
// close without one, the client gets the 503 page or another server's answer, and the server's
// failure count stays as it is, so the next client is served. Only a server no request could
// reach (a refused connection) counts, up to the failure limit, and is then passed over.
TEST_F(ReverseProxyBalanceTest, AServerCountsAsFailingOnlyWhenNoRequestCouldReachIt) {
  ASSERT_NE(A.Port(), 0);
  ASSERT_NE(B.Port(), 0);
  // The dead server's probe asks a live page: only requests count its failures here.
  const std::string liveProbe = "http://127.0.0.1:" + std::to_string(A.Port()) + "/echo?probe";
  StartShop({{"one", {{A.Port(), 50}}},
             {"two", {{A.Port(), 50}, {B.Port(), 50}}},
             {"down", {{Down, 50, "/", "127.0.0.1", liveProbe}}}},
            "Max Failure Limit=3\nPreferred Server Ping Limit=-1\n");
  const std::map<std::string, int> page = {{"status 503", 20}};
  const struct {
    const char* Host;
    const char* Path;
    std::map<std::string, int> Answered;
  } cases[] = {
      {"one", "/status?code=503", page},
      {"one", "/status?code=500", page},  // a failing status too while accept500AsError is on
      {"one", "/raw?name=nothing", page},  // closes without an answer
      {"one", "/raw?name=garbage", page},
      // "a" fails these, "b" serves them: every request drawn to "a" goes on to "b".
      {"two", "/status?code=503&at=a", {{"b", 20}}},
      {"two", "/status?code=500&at=a", {{"b", 20}}},
      {"down", "/echo", page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Host) + c.Path);
    EXPECT_EQ(Answers(c.Host, 20, c.Path), c.Answered);
  }
  EXPECT_EQ(Answers("one", 3), (std::map<std::string, int>{{"a", 3}})) << Stderr();
  const std::string live = "127.0.0.1:" + std::to_string(A.Port()) + "/";
  EXPECT_EQ(FailureCounts(),
            (std::map<std::string, std::string>{{live, "0"},
                                                {"127.0.0.1:" + std::to_string(B.Port()) + "/", "0"},
                                                {"127.0.0.1:" + std::to_string(Down) + "/", "3"}}));
  ExpectCleanStop(Engine);
}

// A request that names its server ("zvrptarget=") with another scheme than the pool's gets the
// pool's server as the pool has it: a TLS server is asked over TLS, its certificate checked as
// its options say, and each server of the pool once per request, so one client request costs a
// back end one connection and the client its answer, never a round of fail-overs without end.
TEST_F(ReverseProxyBalanceTest, ARequestedServerIsAskedAsThePoolHasItAndOnce) {
  ASSERT_NE(A.Port(), 0);
  ASSERT_TRUE(MakeTestCertificate(Home + "/tls", "127.0.0.1"));
  ASSERT_TRUE(MakeTestCertificate(Home + "/ca", "Another Authority"));  // did not sign "tls"
  PythonBackend plain("tls", Home + "/tls.pem", Home + "/tls.key");
  PythonBackend checked("checked", Home + "/tls.pem", Home + "/tls.key");
  ASSERT_NE(plain.Port(), 0);
  ASSERT_NE(checked.Port(), 0);
  // The probes ask the live plain server: only the requests reach the TLS ones.
  const std::string liveProbe = "http://127.0.0.1:" + std::to_string(A.Port()) + "/echo?probe";
  StartShop({{"plain", {{plain.Port(), 50, "/", "127.0.0.1", liveProbe, "Yes***0**0***0*0****"}}},
             {"checked",
              {{checked.Port(), 50, "/", "127.0.0.1", liveProbe, "Yes***1*ca.pem*0***0*0****"}}}},
            "Preferred Server Ping Limit=-1\n");
  const struct {
    const char* Host;
    const PythonBackend& Server;
    const char* Failover;  // "zvrpfailover=" added when not empty
    std::map<std::string, int> Answered;
  } cases[] = {
      {"plain", plain, "", {{"tls", 1}}},
      {"plain", plain, "false", {{"tls", 1}}},
      // A certificate its options do not trust: the 503 page, at once.
      {"checked", checked, "", {{"status 503", 1}}},
  };
  for (const auto& c : cases) {
    const std::string named = "http://127.0.0.1:" + std::to_string(c.Server.Port()) + "/";
    SCOPED_TRACE(std::string(c.Host) + " " + named + " " + c.Failover);
    const int before = Accepted(c.Server);
    std::string path = "/echo?zvrptarget=" + named;
    if (*c.Failover != '\0') path += std::string("&zvrpfailover=") + c.Failover;
    // An answer, where the round of fail-overs gave none within curl's 20 s.
    EXPECT_EQ(Answers(c.Host, 1, path), c.Answered);
    // The request's one connection (the one that asked "before" is not counted).
    EXPECT_EQ(Accepted(c.Server) - before - 1, 1) << Stderr();
  }
  ExpectCleanStop(Engine);
}

}  // namespace
}  // namespace zv::e2e
