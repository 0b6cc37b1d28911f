// A site in this process with real sockets: "ServerData" round trips, the listener's port from
// start to stop and again after a restart, and the pools after many connections.
#include "engine/reverse_proxy/site/reverse_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/settings_file.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/site/site_messages.h"
#include "platform/vcl/mem_ini_file.h"

namespace zv {
namespace {

// Connects to 127.0.0.1:port; -1 when refused.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
std::string Exchange(int port, const std::string& request) {
  const int fd = Connect(port);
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

// Counts the wipes of the site's DDoS data.
class CountingGuard : public ClientDDoSGuard {
 public:
  explicit CountingGuard(int* clears) : FClears(clears) {}
  void SetOffenderCallbackEnabled(bool) override {}
  void Clear() override { ++*FClears; }
  void SetExcludedIPs(const std::vector<std::string>&) override {}
  std::vector<std::string> GetExcludedIPs() override { return {}; }

 private:
  int* FClears;
};

TEST_F(ReverseProxySiteTest, TheDDoSWipeRunsOncePerDueSecondAndAPeriodOfZeroIsOff) {
  const struct { std::int32_t Period; std::vector<std::uint64_t> Seconds; int Clears; } Cases[] = {
      {10, {0, 0, 1, 599, 600, 600, 600, 600, 600, 601, 1200, 1200}, 2},
      {0, {0, 1, 60, 600}, 0},
      {-5, {0, 300, 600}, 0},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Period);
    int clears = 0;
    ReverseProxy site("Shop");
    site.Permissions().AttachDDoSGuard(std::make_unique<CountingGuard>(&clears));
    DDoSFirewallSettings ddos;
    ddos.Enabled = true;
    ddos.AllResetPeriod = c.Period;
    site.Permissions().SetDDoSFirewallSettings(ddos);
    clears = 0;
    for (std::uint64_t second : c.Seconds) site.ResetDDoSDataIfDue(second);
    EXPECT_EQ(clears, c.Clears);
  }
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

  // Stopped by command, the listener stays stopped at the next start.
  Site->StopHTTPListener();
  Site->StopSite();
  EXPECT_EQ(StoredKey("RunWebServerNextTime"), "0");
  Site->StartSite();
  EXPECT_FALSE(Site->IsHTTPListenerRunning());
}

TEST_F(ReverseProxySiteTest, APortInUseLeavesTheListenerStoppedAndTheSiteJoinsIt) {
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
  ::close(blocker);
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
  const platform::ThreadId listener = Site->HTTPListenerThreadId();
  for (std::uint64_t ms = 0; ms <= 3000; ms += 200) {
    platform::PostThreadMessage(listener, WM_LISTENER_TICK, std::make_unique<std::uint64_t>(ms), 0);
  }
  PoolCounts counts;
  // A generous bound: on a loaded two-core machine the hand-backs can take seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    counts = Site->HTTPListenerPoolCounts();
  } while ((counts.ObjectsInUse != 0 || counts.Ticks < 16) &&
           std::chrono::steady_clock::now() < deadline && (std::this_thread::yield(), true));
  EXPECT_EQ(counts.ObjectsInUse, 0u);
  EXPECT_LE(counts.ObjectsTotal, 33u);
  EXPECT_LE(counts.ClientsTotal, 33u);
  Site->StopSite();
}

}  // namespace
}  // namespace zv
