// A reverse-proxy site in the real engine: its port listens from the engine's start until
// SIGTERM, a deny-listed client gets no answer, the client above the limit gets the overload
// answer, and many short and kept-alive connections in parallel all come back (the stop waits
// for every connection object) with nothing leaked.
#include <atomic>
#include <cctype>
#include <thread>
#include <vector>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

// What the peer sends until it closes, until one whole answer (head and Content-Length body) has
// come when `oneAnswer`, or until 15 s have passed.
std::string Read(int fd, bool oneAnswer = false) {
  std::string data;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    const std::size_t headEnd = data.find("\r\n\r\n");
    if (!oneAnswer || headEnd == std::string::npos) continue;
    std::string head = data.substr(0, headEnd);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t length = head.find("content-length:");
    const std::size_t body = length == std::string::npos ? 0 : std::stoul(head.substr(length + 15));
    if (data.size() >= headEnd + 4 + body) break;
  }
  return data;
}

class ReverseProxySiteProcessTest : public EngineProcessTest {
 protected:
  // The one site "Shop" with `siteText` added to its settings, and the engine started on it.
  void Start(const std::string& siteText) {
    WriteAdminSection();
    WriteShopSite(siteText);
    Engine = StartReadyEngine();
    ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  }
  std::string SiteKey(const std::string& section, const std::string& key) {
    const platform::TMemIniFile ini(Home + "/ZV - Shop.ini");
    return ini.ReadString(section, key, "");
  }

  std::unique_ptr<ChildProcess> Engine;
};

TEST_F(ReverseProxySiteProcessTest, ThePortListensFromStartToSigterm) {
  Start("SecureWebServerPort=" + std::to_string(SecurePort) + "\n");
  const int fd = ConnectTo(SitePort);
  ASSERT_GE(fd, 0) << Stderr();
  const std::string request = "GET / HTTP/1.0\r\nHost: shop\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(Read(fd).substr(0, 9), "HTTP/1.0 ");
  close(fd);
  ExpectCleanStop(Engine);
  EXPECT_EQ(ConnectTo(SitePort), -1);
  EXPECT_EQ(SiteKey("ServerData", "WebServerPort"), std::to_string(SitePort));
  EXPECT_EQ(SiteKey("ServerData", "RunWebServerNextTime"), "1");
  // The site has no certificate: its HTTPS listener did not start, and the switch keeps the
  // administrator's choice (on unless stopped by command), so the next start tries again.
  EXPECT_EQ(SiteKey("ServerData", "RunSecureWebServerNextTime"), "1");
}

TEST_F(ReverseProxySiteProcessTest, ADenyListedClientGetsNoAnswer) {
  Start("[HTTPServerData]\nIPListMode=1\nIPListCount=1\nIPListData0=127.0.0.1\n");
  const int fd = ConnectTo(SitePort);
  ASSERT_GE(fd, 0);
  const std::string request = "GET / HTTP/1.0\r\nHost: shop\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(Read(fd), "");
  close(fd);
  ExpectCleanStop(Engine);
}

TEST_F(ReverseProxySiteProcessTest, TheClientAboveTheLimitGetsTheOverloadAnswer) {
  Start("WebServerConnections65=1\n");
  const int first = ConnectTo(SitePort);  // holds the one place
  ASSERT_GE(first, 0);
  const int second = ConnectTo(SitePort);
  ASSERT_GE(second, 0);
  EXPECT_EQ(Read(second),
            "HTTP/1.0 503 Service Unavailable\r\nContent-type: text/plain\r\nContent-length: 48\r\n"
            "\r\nProxy server overloaded. Please try again later.");
  close(second);
  close(first);
  ExpectCleanStop(Engine);
}

TEST_F(ReverseProxySiteProcessTest, ManyShortAndKeptAliveConnectionsAllComeBack) {
  Start("ClientsPerThread=4\nMaxThreadsPooled=16\n");
  std::atomic<int> answers{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([this, t, &answers] {
      for (int i = 0; i < 20; ++i) {
        const int fd = ConnectTo(SitePort);
        if (fd < 0) continue;
        // Odd clients ask twice on one kept-alive connection, then hang up themselves.
        const bool keepAlive = t % 2 == 1;
        const std::string request = std::string("GET /") + std::to_string(i) +
                                    (keepAlive ? " HTTP/1.1" : " HTTP/1.0") + "\r\nHost: shop\r\n\r\n";
        for (int r = 0; r < (keepAlive ? 2 : 1); ++r) {
          send(fd, request.data(), request.size(), MSG_NOSIGNAL);
          if (Read(fd, keepAlive).rfind("HTTP/1.", 0) == 0) ++answers;
        }
        close(fd);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(answers.load(), 4 * 20 + 4 * 20 * 2);
  // A client that connects and goes silent is closed by the stop as well.
  const int silent = ConnectTo(SitePort);
  ASSERT_GE(silent, 0);
  ExpectCleanStop(Engine);
  close(silent);
}

}  // namespace
}  // namespace zv::e2e
