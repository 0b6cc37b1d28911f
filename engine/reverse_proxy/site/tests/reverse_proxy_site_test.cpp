// A site in this process with real sockets: "ServerData" round trips, the listener's port from
// start to stop and again after a restart, the pools after many connections, and the site's
// DDoS guard (refusals, exceptions, the wipe, offenders reported to the driver).
#include "engine/reverse_proxy/site/reverse_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/settings_file.h"
#include "engine/ddos/ddos_guard.h"
#include "engine/mtserver/listener_reports.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/site/site_messages.h"
#include "platform/loop/event_loop.h"
#include "platform/vcl/mem_ini_file.h"

namespace zv {
namespace {

// Connects to 127.0.0.1:port from the loopback address `from`; -1 when refused.
int Connect(int port, const char* from = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes, until `answers` status lines have come (0: no
// limit), or until 10 s have passed.
std::string ReadToEnd(int fd, int answers = 0) {
  std::string data;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    int seen = 0;
    for (std::size_t at = data.find("HTTP/1."); at != std::string::npos; at = data.find("HTTP/1.", at + 1)) {
      ++seen;
    }
    if (answers > 0 && seen >= answers) break;
  }
  return data;
}

// One request on a new connection; the answer up to the close.
std::string Exchange(int port, const std::string& request, const char* from = "127.0.0.1") {
  const int fd = Connect(port, from);
  if (fd < 0) return "refused";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = ReadToEnd(fd);
  ::close(fd);
  return answer;
}

// Two requests, one after the other's answer, on one kept-alive connection; the client closes.
std::string ExchangeTwice(int port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return "refused";
  std::string answers;
  for (int i = 0; i < 2; ++i) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    answers += ReadToEnd(fd, 1);
  }
  ::close(fd);
  return answers;
}

class ReverseProxySiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_site_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Home = pattern;
    setenv("ZV_HOME", Home.c_str(), 1);
    CreateSettingsFileGlobals();
  }
  void TearDown() override {
    Site.reset();
    DestroySettingsFileGlobals();
    unsetenv("ZV_HOME");
    const std::string cmd = "rm -rf '" + Home + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void WriteSiteFile(const std::string& text) {
    platform::TMemIniFile ini(Home + "/ZV - Shop.ini");
    ini.SetText(text);
    ini.UpdateFile();
  }
  std::string StoredKey(const std::string& key) {
    const platform::TMemIniFile ini(Home + "/ZV - Shop.ini");
    return ini.ReadString("ServerData", key, "");
  }
  // A free loopback port (bound a moment ago).
  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }
  void StartShop(const std::string& extra = "") {
    Port = FreePort();
    WriteSiteFile("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" +
                  std::to_string(Port) + "\n" + extra);
    Site = std::make_unique<ReverseProxy>("Shop");
    Site->SetWorkerCount(2);
    Site->StartSite();
  }

  // Ticks the listener until every connection object is back and at least `ticks` ticks were
  // handled; the pools' counts then. The ticks come every 200 ms as the container's timer sends
  // them, so the connections' own time-outs run as they do in the engine.
  PoolCounts TickUntilEveryObjectIsBack(std::uint64_t ticks) {
    const platform::ThreadId listener = Site->HTTPListenerThreadId();
    PoolCounts counts;
    // A generous bound: on a loaded two-core machine the hand-backs can take seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::uint64_t ms = 0;
    do {
      platform::PostThreadMessage(listener, WM_LISTENER_TICK, std::make_unique<std::uint64_t>(ms),
                                  0);
      ms += 200;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms <= 3200 ? 0 : 200));
      counts = Site->HTTPListenerPoolCounts();
    } while ((counts.ObjectsInUse != 0 || counts.Ticks < ticks) &&
             std::chrono::steady_clock::now() < deadline);
    return counts;
  }

  std::string Home;
  std::unique_ptr<ReverseProxy> Site;
  int Port = 0;
};

TEST_F(ReverseProxySiteTest, ServerDataDefaultsAndRefusedValues) {
  const struct { const char* Text; std::uint16_t Port; bool RunHttp; std::int32_t Limit; } Cases[] = {
      {"", 80, true, 4000},
      {"[ServerData]\nWebServerPort=abc\nRunWebServerNextTime=0\n", 80, false, 4000},
      {"[ServerData]\nWebServerPort=70000\nWebServerConnections65=x\n", 80, true, 4000},
      {"[ServerData]\nWebServerPort=0\nRunWebServerNextTime=7\n", 80, true, 4000},
      {"[ServerData]\nWebServerPort=8080\nWebServerConnections65=100\n", 8080, true, 100},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Text);
    WriteSiteFile(c.Text);
    ReverseProxy site("Shop");
    site.LoadSiteSettings();
    EXPECT_EQ(site.Settings.WebServerPort, c.Port);
    EXPECT_EQ(site.RunWebServerNextTime, c.RunHttp);
    EXPECT_EQ(site.Settings.WebServerConnections65, c.Limit);
    EXPECT_EQ(site.Settings.SecureWebServerPort, 443);
    EXPECT_EQ(site.Settings.UserSetHTTPServerIP, "0.0.0.0");
    EXPECT_EQ(site.Settings.ClientsPerThread, 512);
    EXPECT_EQ(site.Settings.MaxThreadsPooled, 64);
    EXPECT_EQ(site.Settings.AdminEmailAddress, "No webmaster email specified");
  }
}

TEST_F(ReverseProxySiteTest, ServerDataIsWrittenInItsOrder) {
  ReverseProxy site("Shop");
  site.Settings.WebServerPort = 8081;
  site.RunSecureWebServerNextTime = false;
  site.SaveSiteSettings();
  const platform::TMemIniFile ini(Home + "/ZV - Shop.ini");
  EXPECT_EQ(ini.ReadSection("ServerData"), (std::vector<std::string>{
                      "UserSetHTTPServerIP", "WebServerPort", "WebServerConnections65",
                      "RunWebServerNextTime", "SecureWebServerPort", "RunSecureWebServerNextTime",
                      "AdminEmailAddress", "ClientsPerThread", "MaxThreadsPooled", "TCPWindowSize",
                      "SendBufferSize", "ReceiveBufferSize", "SendBulkSize"}));
  EXPECT_EQ(ini.ReadString("ServerData", "WebServerPort", ""), "8081");
  EXPECT_EQ(ini.ReadString("ServerData", "RunSecureWebServerNextTime", ""), "0");
}

// A file from before SNI domains: its single certificate becomes the default "*" entry, and the
// next save writes the domain list after "ServerData", keeping what the file held.
TEST_F(ReverseProxySiteTest, AnOldSingleCertificateFileRoundTripsAsTheDefaultDomain) {
  WriteSiteFile(
      "[ServerData]\nWebServerPort=8081\n"
      "[EncryptionSettings]\nCertFile=/etc/zv/shop.pem\nPrivateKey=/etc/zv/shop.key\n");
  {
    ReverseProxy site("Shop");
    site.LoadSiteSettings();
    SNIDomainsInfoContainer& domains = site.SNIDomains();
    EXPECT_EQ(domains.GetDomainNames(), "*");
    EncryptionSettings settings;
    {
      // The domains' lock is left before the save: the settings-file lock comes first.
      std::lock_guard<platform::TCriticalSection> lock(domains.Lock());
      ASSERT_TRUE(domains.GetDomainSettings("www.example.com", settings));
    }
    EXPECT_EQ(settings.certFile, "/etc/zv/shop.pem");
    EXPECT_EQ(settings.privateKey, "/etc/zv/shop.key");
    EXPECT_EQ(settings.acceptedHosts, "localhost");
    EXPECT_TRUE(settings.useSSLv2 && settings.useSSLv3 && settings.useTLSv1);
    site.SaveSiteSettings();
  }
  const platform::TMemIniFile ini(Home + "/ZV - Shop.ini");
  EXPECT_EQ(ini.ReadString("ServerData", "WebServerPort", ""), "8081");
  EXPECT_EQ(ini.ReadString("EncryptionSettings", "SNIDomainCount", ""), "1");
  EXPECT_EQ(ini.ReadString("EncryptionSettings", "SNIDomainName0", ""), "*");
  EXPECT_EQ(ini.ReadString("SNIDomain-*", "CertFile", ""), "/etc/zv/shop.pem");
  EXPECT_EQ(ini.ReadString("SNIDomain-*", "PrivateKey", ""), "/etc/zv/shop.key");

  // Loaded again from the new form: the same single domain.
  ReverseProxy again("Shop");
  again.SNIDomains().AddDomain("Shop.Example.com");
  again.LoadSiteSettings();
  EXPECT_EQ(again.SNIDomains().GetDomainNames(), "*");
}

// The driver seam of the site's store, recording its calls ("block <address> <port>",
// "reset <port>"); called from worker threads.
class RecordingDriver : public SiteFirewallDriver {
 public:
  void SetSYNPort(int32_t, const std::vector<std::string>&) override {}
  void RemoveSYNPort(int32_t) override {}
  void SetFirewallRule(const std::string& address, int32_t port) override {
    Record("block " + address + " " + std::to_string(port));
  }
  void ResetFirewallPort(int32_t port) override { Record("reset " + std::to_string(port)); }
  // The calls so far, forgotten here.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(FLock);
    return std::exchange(FCalls, {});
  }

 private:
  void Record(std::string call) {
    std::lock_guard<std::mutex> hold(FLock);
    FCalls.push_back(std::move(call));
  }
  std::mutex FLock;
  std::vector<std::string> FCalls;
};

TEST_F(ReverseProxySiteTest, TheDDoSWipeRunsOncePerDueSecondWhileTheFirewallIsOn) {
  const struct {
    bool Enabled;
    std::int32_t Period;
    std::vector<std::uint64_t> Seconds;
    int Wipes;
  } Cases[] = {
      {true, 10, {0, 0, 1, 599, 600, 600, 600, 600, 600, 601, 1200, 1200}, 2},
      {true, 0, {0, 1, 60, 600}, 0},
      {true, -5, {0, 300, 600}, 0},
      {false, 10, {600, 1200}, 0},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(testing::Message() << c.Enabled << " " << c.Period);
    ReverseProxy site("Shop");
    site.Settings.WebServerPort = 8080;
    site.Permissions().LoadSettings(8080, 8443);
    DDoSFirewallSettings ddos;
    ddos.Enabled = c.Enabled;
    ddos.AllResetPeriod = c.Period;
    site.Permissions().SetDDoSFirewallSettings(ddos);
    RecordingDriver driver;
    site.SetFirewallDriver(&driver);
    int wipes = 0;
    for (std::uint64_t second : c.Seconds) {
      site.DDoSGuard().Record404Answer("192.0.2.1");
      site.ResetDDoSDataIfDue(second);
      if (site.DDoSGuard().ClientCount() == 0) ++wipes;
    }
    EXPECT_EQ(wipes, c.Wipes);
    // Each wipe also lifts the driver blocks of both ports.
    std::vector<std::string> lifts;
    for (int i = 0; i < c.Wipes; ++i) lifts.insert(lifts.end(), {"reset 8080", "reset 8443"});
    EXPECT_EQ(driver.Take(), lifts);
    site.SetFirewallDriver(nullptr);
  }
}

// With at most 3 answers of 404 (the target-unavailable page counts as one: the site has no
// back end) per address: the connect check and the request check refuse without an answer, the
// offender is blocked in the driver on both ports, an excluded address and other addresses are
// still answered, and after the wipe the refused address is answered again.
TEST_F(ReverseProxySiteTest, TheDDoSGuardRefusesReportsAndForgives) {
  RecordingDriver driver;
  Port = FreePort();
  WriteSiteFile("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" +
                std::to_string(Port) +
                "\nSecureWebServerPort=8443\n[HTTPServerData]\nSYNFirewallEnabled=1\n"
                "DDoSFirewallEnabled=1\nDDoSFirewall404Times=3\nDDoSFirewallAllResetPeriod=10\n"
                "DDoSFirewallExcludedIPs=127.0.0.3\n");
  Site = std::make_unique<ReverseProxy>("Shop");
  Site->SetWorkerCount(2);
  Site->SetFirewallDriver(&driver);
  Site->StartSite();
  ASSERT_TRUE(Site->IsHTTPListenerRunning());
  const std::string request = "GET /a HTTP/1.0\r\nHost: shop\r\n\r\n";
  auto answered = [&](const char* from) {
    return Exchange(Port, request, from).rfind("HTTP/1.0 503", 0) == 0;
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(answered("127.0.0.2")) << i;
  (void)driver.Take();  // the listener's start lifted the blocks of both ports

  EXPECT_EQ(Exchange(Port, request, "127.0.0.2"), "");
  EXPECT_EQ(driver.Take(), (std::vector<std::string>{"block 127.0.0.2 " + std::to_string(Port),
                                                     "block 127.0.0.2 8443"}));
  EXPECT_TRUE(answered("127.0.0.4"));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(answered("127.0.0.3")) << i;

  // The request check: on one kept-alive connection the fourth request gets no answer.
  const int fd = Connect(Port, "127.0.0.5");
  ASSERT_GE(fd, 0);
  const std::string keptAlive = "GET /b HTTP/1.1\r\nHost: shop\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    (void)::send(fd, keptAlive.data(), keptAlive.size(), MSG_NOSIGNAL);
    EXPECT_EQ(ReadToEnd(fd, 1).rfind("HTTP/1.1 503", 0), 0u) << i;
  }
  (void)::send(fd, keptAlive.data(), keptAlive.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadToEnd(fd), "");
  ::close(fd);
  EXPECT_EQ(driver.Take(), (std::vector<std::string>{"block 127.0.0.5 " + std::to_string(Port),
                                                     "block 127.0.0.5 8443"}));

  Site->ResetDDoSDataIfDue(599);
  EXPECT_EQ(Exchange(Port, request, "127.0.0.2"), "");
  Site->ResetDDoSDataIfDue(600);
  EXPECT_TRUE(answered("127.0.0.2"));
  EXPECT_EQ(driver.Take(), (std::vector<std::string>{"block 127.0.0.2 " + std::to_string(Port),
                                                     "block 127.0.0.2 8443",
                                                     "reset " + std::to_string(Port), "reset 8443"}));
  Site->StopSite();
  Site.reset();
}

TEST_F(ReverseProxySiteTest, TheListenerServesFromStartToStopAndAgainAfterARestart) {
  StartShop();
  ASSERT_TRUE(Site->IsHTTPListenerRunning());
  EXPECT_EQ(Site->HTTPListeningPort(), std::to_string(Port));
  EXPECT_EQ(Exchange(Port, "GET / HTTP/1.0\r\nHost: shop\r\n\r\n").substr(0, 7), "HTTP/1.");

  Site->StopSite();
  EXPECT_FALSE(Site->IsHTTPListenerRunning());
  EXPECT_EQ(Connect(Port), -1);
  EXPECT_EQ(StoredKey("RunWebServerNextTime"), "1");

  Site->StartSite();
  ASSERT_TRUE(Site->IsHTTPListenerRunning());
  EXPECT_EQ(Exchange(Port, "GET / HTTP/1.0\r\nHost: shop\r\n\r\n").substr(0, 7), "HTTP/1.");

  // Stopped by command (which clears the switch), the listener stays stopped at the next start.
  Site->StopHTTPListener();
  Site->RunWebServerNextTime = false;
  Site->StopSite();
  EXPECT_EQ(StoredKey("RunWebServerNextTime"), "0");
  Site->StartSite();
  EXPECT_FALSE(Site->IsHTTPListenerRunning());
}

// The port is taken for a while: the listener stays stopped, but the switch of the next start
// keeps the administrator's choice, so the site is back once the port is free again.
TEST_F(ReverseProxySiteTest, APortInUseLeavesTheListenerStoppedUntilTheNextStart) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  WriteSiteFile("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" +
                std::to_string(ntohs(address.sin_port)) + "\n");
  Site = std::make_unique<ReverseProxy>("Shop");
  Site->StartSite();
  EXPECT_FALSE(Site->IsHTTPListenerRunning());
  Site->StopSite();
  EXPECT_EQ(StoredKey("RunWebServerNextTime"), "1");
  ::close(blocker);
  Site->StartSite();
  EXPECT_TRUE(Site->IsHTTPListenerRunning());
  Site->StopSite();
}

TEST_F(ReverseProxySiteTest, ManyConnectionsComeBackAndTheIdleObjectsAreTrimmed) {
  StartShop("ClientsPerThread=4\nMaxThreadsPooled=16\n");
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([this, &answered, t] {
      for (int i = 0; i < 25; ++i) {
        // Every other client asks twice on one kept-alive connection.
        const std::string path = "/" + std::to_string(i);
        const std::string answer =
            t % 2 == 0 ? Exchange(Port, "GET " + path + " HTTP/1.0\r\nHost: shop\r\n\r\n")
                       : ExchangeTwice(Port, "GET " + path + " HTTP/1.1\r\nHost: shop\r\n\r\n");
        if (answer.rfind("HTTP/1.", 0) == 0) ++answered;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(answered.load(), 200);

  // Every connection object is back; ticks of quiet seconds trim the idle ones to 32.
  const PoolCounts counts = TickUntilEveryObjectIsBack(16);
  EXPECT_EQ(counts.ObjectsInUse, 0u);
  EXPECT_LE(counts.ObjectsTotal, 33u);
  EXPECT_LE(counts.ClientsTotal, 33u);
  Site->StopSite();
}

// A pooled connection object keeps the switches it took from a URL rule and from the site for
// its next client, as long as their stamps say they are current. Each step below changes the
// rules (an edit, a reload of a rule's section, a new rule, a removal) or asks for another rule's
// URL, between two clients served one after the other by the same object: the answer must be the
// rules' of the moment (a rule asking for a login answers 401 without asking a back end).
TEST_F(ReverseProxySiteTest, APooledObjectsNextClientIsServedByTheRulesOfTheMoment) {
  StartShop();
  ReverseProxyPermissions& rules = Site->Permissions();
  const URLRulePtr fallback = rules.GetDefaultRule();
  ASSERT_TRUE(fallback);
  const auto asksLogin = [this](const std::string& path) {
    const std::string answer =
        Exchange(Port, "GET " + path + " HTTP/1.1\r\nHost: shop\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 7), "HTTP/1.") << path;
    // Every object back before the next client, so the next one takes this one's object.
    EXPECT_EQ(TickUntilEveryObjectIsBack(0).ObjectsInUse, 0u);
    return answer.substr(0, answer.find("\r\n")).find(" 401 ") != std::string::npos;
  };
  URLRulePtr closed;
  const struct {
    const char* What;
    std::function<void()> Change;
    const char* Path;
    bool Login;
  } Steps[] = {
      {"first client", [] {}, "/a", false},
      {"rule edited", [&] { fallback->SetAuthType(AuthBasic); }, "/a", true},
      {"edited back", [&] { fallback->SetAuthType(AuthNone); }, "/a", false},
      {"rule added", [&] { closed = rules.AddURLRule("*://shop/closed", false, true); },
       "/closed/x", false},
      {"rule reloaded",
       [&] {
         {
           IniHold ini("Shop");
           ini->WriteString(closed->GetSectionName(), "AuthType", "1");
           UpdateIniFile(ini);
         }
         closed->ReadSettings();
       },
       "/closed/x", true},
      {"another rule's URL", [] {}, "/a", false},
      {"that rule's URL again", [] {}, "/closed/x", true},
      {"rule removed", [&] { rules.RemoveURLRule(closed->GetRuleName()); }, "/closed/x", false},
  };
  for (const auto& step : Steps) {
    step.Change();
    EXPECT_EQ(asksLogin(step.Path), step.Login) << step.What;
  }
  // The clients were served by pooled objects (the pool made one or two for all of them).
  EXPECT_LE(Site->HTTPListenerPoolCounts().ObjectsTotal, 2u);
  Site->StopSite();
}

// A burst of connects, accepted in one pass and handed to the workers together: each connection
// is served once (one answer, then the close), the admission checks run for every one of them
// (an address on the deny list and an address the DDoS guard blocked get no answer on any of
// their connections), connections their clients reset before sending anything come back too,
// and every object returns to its pool.
TEST_F(ReverseProxySiteTest, ABurstOfConnectsIsServedOnceEachAndEachIsChecked) {
  Port = FreePort();
  WriteSiteFile(
      "[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" + std::to_string(Port) +
      "\n[HTTPServerData]\nDDoSFirewallEnabled=1\nDDoSFirewall404Times=3\n"
      "DDoSFirewallAllResetPeriod=10\nDDoSFirewallExcludedIPs=127.0.0.1,127.0.0.4\n");
  Site = std::make_unique<ReverseProxy>("Shop");
  Site->SetWorkerCount(2);
  Site->StartSite();
  ASSERT_TRUE(Site->IsHTTPListenerRunning());
  Site->Permissions().SetIPListMode(1);  // a deny list
  ASSERT_TRUE(Site->Permissions().AddIPListEntry("127.0.0.2"));
  const std::string request = "GET /a HTTP/1.0\r\nHost: shop\r\n\r\n";
  // 127.0.0.3 is answered three times (the site has no back end: each answer counts as a 404),
  // then blocked.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Exchange(Port, request, "127.0.0.3").rfind("HTTP/1.0 503", 0), 0u) << i;
  }
  EXPECT_EQ(Exchange(Port, request, "127.0.0.3"), "");

  const char* const from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  const bool admitted[] = {true, false, false, true};
  struct Client {
    int Fd;
    int From;
    bool Reset;  // reset by the client at once, before it sends anything
  };
  std::vector<Client> burst;
  for (int i = 0; i < 96; ++i) {
    burst.push_back({Connect(Port, from[i % 4]), i % 4, i % 6 == 0});
    ASSERT_GE(burst.back().Fd, 0) << i;
  }
  for (const Client& client : burst) {
    if (client.Reset) {
      const linger abort{1, 0};
      ::setsockopt(client.Fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(client.Fd);
    } else {
      (void)::send(client.Fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
  }
  int served = 0;
  for (const Client& client : burst) {
    if (client.Reset) continue;
    const std::string answer = ReadToEnd(client.Fd);
    ::close(client.Fd);
    SCOPED_TRACE(from[client.From]);
    if (!admitted[client.From]) {
      EXPECT_EQ(answer, "");
      continue;
    }
    EXPECT_EQ(answer.rfind("HTTP/1.0 503", 0), 0u);
    EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << "answered twice";
    ++served;
  }
  EXPECT_EQ(served, 40);  // 48 from the two admitted addresses, 8 of them reset
  EXPECT_EQ(TickUntilEveryObjectIsBack(1).ObjectsInUse, 0u);
  Site->StopSite();
}

// The report window of a test: the status lines of the reports that came, each report's lines.
class StatusWindow : public platform::MessageWindow {
 public:
  void WndProc(platform::Message& msg) override {
    if (msg.message != WM_RP_STATUS_LINES) return;
    auto blocks = msg.TakeWParam<StatusLineBlocks>();
    if (blocks) Reports.push_back(StatusLinesOf(*blocks, 100));
  }
  std::vector<std::vector<std::string>> Reports;
};

// Each worker's lines travel in one block to the listener and on to the container: every live
// connection is in the second's report once, its own line whole (here idle clients from three
// addresses on two workers).
TEST_F(ReverseProxySiteTest, EveryLiveConnectionHasItsOwnLineInTheSecondsReport) {
  StatusWindow window;
  window.AllocateHWnd();
  Site = std::make_unique<ReverseProxy>("Shop");
  Site->SetReportTarget({window.Handle(), Site.get()});
  Port = FreePort();
  WriteSiteFile("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" +
                std::to_string(Port) + "\n");
  Site->SetWorkerCount(2);
  Site->StartSite();
  const std::vector<std::string> from = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::vector<int> held;
  for (const std::string& address : from) held.push_back(Connect(Port, address.c_str()));
  for (const int fd : held) ASSERT_GE(fd, 0);

  const platform::ThreadId listener = Site->HTTPListenerThreadId();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::string> names;
  // A report may hold a worker's lines of two seconds or none (the threads' ticks race): the
  // ticks go on until one holds each connection once.
  for (std::uint64_t ms = 0; names != from && std::chrono::steady_clock::now() < deadline;
       ms += 200) {
    platform::PostThreadMessage(listener, WM_LISTENER_TICK, std::make_unique<std::uint64_t>(ms), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::Message msg;
    while (platform::EventLoop::Current().PeekMessage(msg)) {
      if (msg.hwnd != 0) platform::EventLoop::DispatchMessage(msg);
    }
    if (window.Reports.empty()) continue;
    names.clear();
    for (const std::string& line : window.Reports.back()) {
      EXPECT_EQ(std::count(line.begin(), line.end(), '*'), 5) << line;
      names.push_back(line.substr(0, line.find('*')));
    }
    std::sort(names.begin(), names.end());
  }
  EXPECT_EQ(names, from);
  for (const int fd : held) ::close(fd);
  Site->StopSite();
  window.DeallocateHWnd();
}

}  // namespace
}  // namespace zv
