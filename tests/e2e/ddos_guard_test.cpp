// The DDoS guard and the access lists of a site in the real engine, asked with curl from several
// loopback source addresses through to a Python back end: a client whose 404 answers (or whose
// answers of one URL) reach the limit is refused without an answer while other addresses are
// answered, an excluded address never is, and a listener that starts again forgives every
// client; the lists and the guard set by command act at once, log their refusals and survive an
// engine restart.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "tests/e2e/held_listener.h"
#include "tests/e2e/site_command_fixture.h"

namespace zv::e2e {
namespace {

class DDoSGuardProcessTest : public SiteCommandTest {
 protected:
  // A Python file server on a port of its own serving "/a.txt" and "/b.txt"; "Shop" sends every
  // request there, `siteText` added to its site section. The engine is started on it.
  void StartShop(const std::string& siteText = "") {
    const std::string docs = Home + "/docs";
    ASSERT_EQ(mkdir(docs.c_str(), 0700), 0);
    std::ofstream(docs + "/a.txt") << "a";
    std::ofstream(docs + "/b.txt") << "b";
    const int backendPort = FreePorts().first;
    Backend = StartFileServer(backendPort, docs);
    WriteAdminSection();
    WriteShopSite("[HTTPServerData]\n" + OneBackendRule(backendPort) + siteText);
    Engine = StartReadyEngine();
    ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  }
  void RestartEngine() {
    ExpectCleanStop(Engine);
    Engine = StartReadyEngine();
    ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  }

  std::unique_ptr<ChildProcess> Backend;
  std::unique_ptr<ChildProcess> Engine;
};

TEST_F(DDoSGuardProcessTest, ClientsOverTheLimitsAreRefusedUntilTheListenerStartsAgain) {
  StartShop("DDoSFirewallEnabled=1\nDDoSFirewall404Times=4\nDDoSFirewallValidURLTimes=3\n"
            "DDoSFirewallExcludedIPs=127.0.0.3\n");

  // 404s: the fifth connection from the same address is refused at connect time.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(SiteStatus("127.0.0.2", "/none" + std::to_string(i)), "404");
  EXPECT_EQ(SiteStatus("127.0.0.2", "/a.txt"), "000");
  EXPECT_EQ(SiteStatus("127.0.0.4", "/none"), "404");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(SiteStatus("127.0.0.3", "/none"), "404") << i;

  // Answers of one URL, its query string ignored: the fourth request is refused, another URL
  // of the same client is still answered.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SiteStatus("127.0.0.5", "/a.txt?n=" + std::to_string(i)), "200");
  EXPECT_EQ(SiteStatus("127.0.0.5", "/a.txt"), "000");
  EXPECT_EQ(SiteStatus("127.0.0.5", "/b.txt"), "200");

  RestartEngine();
  EXPECT_EQ(SiteStatus("127.0.0.2", "/a.txt"), "200");
  EXPECT_EQ(SiteStatus("127.0.0.5", "/a.txt"), "200");
  ExpectCleanStop(Engine);
}

TEST_F(DDoSGuardProcessTest, ListsAndGuardSetByCommandActAreLoggedAndSurviveARestart) {
  SiteName = "Shop";
  const std::string logs = Home + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
  StartShop("HTTPLogMode=1\nFileLoggingEnabled=1\nHTTPLogFile=" + logs + "/shop.log\n");

  // The guard: two 404s and the client is refused, the excluded address never is; switched
  // off with its settings, it forgives.
  const Fields guard = {{"ddosFirewallEnabled", "true"}, {"ddos404Times", "2"}};
  EXPECT_EQ(Result("SET_RPROXY_DDOS_FIREWALL_SETTINGS", guard), "");  // its reply leaves it empty
  EXPECT_EQ(Result("SET_RPROXY_DDOS_EXCEPTIONS", {{"IPList", "127.0.0.3"}}), "true");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(SiteStatus("127.0.0.2", "/none"), "404");
  EXPECT_EQ(SiteStatus("127.0.0.2", "/a.txt"), "000");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SiteStatus("127.0.0.3", "/none"), "404");
  EXPECT_EQ(SiteStatus("127.0.0.4", "/a.txt"), "200");
  // A request refused while its body is still unread closes in order too: the body is read
  // and dropped, never left in the socket to turn the close into a reset.
  {
    const int fd = ConnectFrom("127.0.0.6", SitePort);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 2; ++i) {
      const std::string answer = Exchange(fd, "GET /none HTTP/1.1\r\nHost: shop\r\n\r\n");
      EXPECT_NE(answer.find(" 404 "), std::string::npos) << answer;
    }
    const std::string post =
        "POST /a.txt HTTP/1.1\r\nHost: shop\r\nContent-Length: 204800\r\n\r\n" +
        std::string(204800, 'p');
    EXPECT_EQ(send(fd, post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));
    char byte;
    ASSERT_TRUE(PeerSpoke(fd, 20000));
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "not an orderly close: " << std::strerror(errno);
    close(fd);
  }
  EXPECT_EQ(Result("SET_RPROXY_DDOS_FIREWALL_SETTINGS",
                   {{"ddosFirewallEnabled", "false"}, {"ddos404Times", "2"}}),
            "");
  EXPECT_EQ(SiteStatus("127.0.0.2", "/a.txt"), "200");

  // Each list refuses the loopback client at once, then lets it in again. The client's country
  // is "LAN Subnet" (not a public address); 127.0.0.1 is "localhost" without asking the DNS.
  const auto list = [](const char* mode, const char* data) {
    return Fields{{"filterMode", mode}, {"filterData", data}};
  };
  const struct {
    const char* Set;
    Fields Refusing;
    Fields Admitting;
  } lists[] = {
      {"SET_RPROXY_IP_FIREWALL_MODE_DATA", list("1", "127.0.0.1"), list("1", "10.0.0.x")},
      {"SET_RPROXY_COUNTRY_FIREWALL_MODE_DATA", list("1", "\"LAN Subnet\""), list("1", "Germany")},
      {"SET_RPROXY_DOMAIN_FIREWALL_MODE_DATA", list("1", "localhost"), list("0", "localhost")},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.Set);
    EXPECT_EQ(Result(l.Set, l.Refusing), "true");
    EXPECT_EQ(SiteStatus("127.0.0.1", "/a.txt"), "000");
    EXPECT_EQ(Result(l.Set, l.Admitting), "true");
    EXPECT_EQ(SiteStatus("127.0.0.1", "/a.txt"), "200");
  }
  EXPECT_EQ(Result("SET_RPROXY_DDOS_FIREWALL_ENABLED", {{"ddosFirewallEnabled", "true"}}), "true");
  EXPECT_EQ(Result("SET_RPROXY_ENABLE_SYN_FIREWALL", {{"enableSYNFirewall", "false"}}), "true");
  Send("SET_RPROXY_SYN_FIREWALL_SETTINGS", {{"SYNSettings", "300*2,400*3"}});  // a reply without fields

  // What each command set, read back after an engine restart.
  RestartEngine();
  const struct {
    const char* Command;
    const char* Field;
    const char* Expected;
  } kept[] = {
      {"GET_RPROXY_IP_FIREWALL_MODE_DATA", "filterMode", "1"},
      {"GET_RPROXY_IP_FIREWALL_MODE_DATA", "filterData", "10.0.0.x"},
      {"GET_RPROXY_COUNTRY_FIREWALL_MODE_DATA", "filterMode", "1"},
      {"GET_RPROXY_COUNTRY_FIREWALL_MODE_DATA", "filterData", "Germany"},
      {"GET_RPROXY_DOMAIN_FIREWALL_MODE_DATA", "filterMode", "0"},
      {"GET_RPROXY_DOMAIN_FIREWALL_MODE_DATA", "filterData", "localhost"},
      {"GET_RPROXY_DDOS_FIREWALL_SETTINGS", "ddosFirewallEnabled", "true"},
      {"GET_RPROXY_DDOS_FIREWALL_SETTINGS", "ddos404Times", "2"},
      {"GET_RPROXY_DDOS_EXCEPTIONS", "IPList", "127.0.0.3"},
      {"GET_RPROXY_ENABLE_SYN_FIREWALL", "enableSYNFirewall", "false"},
      {"GET_RPROXY_SYN_FIREWALL_SETTINGS", "SYNSettings", "300*2,400*3"},
  };
  for (const auto& k : kept) {
    SCOPED_TRACE(std::string(k.Command) + " " + k.Field);
    EXPECT_EQ(Field(Send(k.Command), k.Field), k.Expected);
  }
  // In force after the restart: the domain allow list admits 127.0.0.1, the guard counts again
  // and refuses the third request of a kept-alive connection without an answer.
  const int fd = ConnectTo(SitePort);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 2; ++i) {
    const std::string answer = Exchange(fd, "GET /none HTTP/1.1\r\nHost: shop\r\n\r\n");
    EXPECT_NE(answer.find(" 404 "), std::string::npos) << answer;
  }
  EXPECT_EQ(Exchange(fd, "GET /a.txt HTTP/1.1\r\nHost: shop\r\n\r\n"), "");
  close(fd);
  EXPECT_EQ(SiteStatus("127.0.0.1", "/a.txt"), "000");
  ExpectCleanStop(Engine);

  // Every refusal has its line in the site's access log: 127.0.0.2 by the guard at connect
  // time; 127.0.0.1 (named "localhost" once the host-name list is on) by each list, then by the
  // guard at request time and at connect time.
  const std::vector<std::string> lines = LogLines(logs, "shop");
  const struct {
    const char* Client;
    int Refusals;
  } refused[] = {
      {"127\\.0\\.0\\.2", 1}, {"127\\.0\\.0\\.6", 1}, {"(127\\.0\\.0\\.1|localhost)", 5}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.Client);
    const std::regex refusal(std::string("< 403 returned for ") + r.Client +
                             "( from LAN)? since it is refused due to IP/domain/country/DDoS "
                             "firewall rules at .*");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return std::regex_match(l, refusal); }),
              r.Refusals)
        << ::testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace zv::e2e
