// A reverse-proxy site in the real engine: its port listens from the engine's start until
// SIGTERM, a deny-listed client gets no answer and an orderly close, the client above the limit
// gets the overload answer, and many short and kept-alive connections in parallel all come back
// (the stop waits for every connection object) with nothing leaked.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>
#include <vector>

#include "tests/e2e/engine_fixture.h"
#include "tests/e2e/held_listener.h"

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

// A deny-listed client that has sent its request gets no answer and an orderly close: it reads
// the end of the connection, not a reset (its request unread by the proxy would make a close
// into a reset). Its access-log line says 403.
TEST_F(ReverseProxySiteProcessTest, ADenyListedClientGetsNoAnswerAndAnOrderlyClose) {
  const std::string logs = Home + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
  // The W3C line: c-ip and sc-status.
  std::string fields;
  for (int i = 0; i < 22; ++i) {
    fields += "LogField " + std::to_string(i) + "=" + (i == 2 || i == 12 ? "1" : "0") + "\n";
  }
  // The listed address is not the one the start waits on the port from.
  Start("[HTTPServerData]\nIPListMode=1\nIPListCount=1\nIPListData0=127.0.0.2\nHTTPLogMode=2\n"
        "FileLoggingEnabled=1\nHTTPLogFileELFF=" + logs + "/w3c.log\n" + fields);
  const int fd = ConnectFrom("127.0.0.2", SitePort);
  ASSERT_GE(fd, 0);
  const timeval limit{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET / HTTP/1.1\r\nHost: shop\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  const std::string end = n == 0 ? "end" : std::strerror(errno);
  close(fd);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(end, "end");
  ExpectCleanStop(Engine);
  const std::vector<std::string> lines = LogLines(logs, "w3c");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "127.0.0.2 403 "), 1)
      << ::testing::PrintToString(lines);
}

// A back end that takes connections and never answers: a request it holds keeps its client's
// connection busy (in progress, so the full listener cannot close it for room).
class SilentBackEnd {
 public:
  SilentBackEnd() {
    FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(FListener, 16) != 0 ||
        getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    FPort = ntohs(address.sin_port);
  }
  ~SilentBackEnd() {
    for (const int fd : FTaken) close(fd);
    if (FListener >= 0) close(FListener);
  }
  int Port() const { return FPort; }
  // True once a request line naming `path` has come on any connection (within 15 s); false
  // when `client` is answered (or closed) first.
  bool WaitForRequest(const std::string& path, int client) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> polls{{client, POLLIN, 0}, {FListener, POLLIN, 0}};
      for (const int fd : FTaken) polls.push_back({fd, POLLIN, 0});
      if (poll(polls.data(), polls.size(), 100) <= 0) continue;
      if (polls[0].revents != 0) return false;
      if ((polls[1].revents & POLLIN) != 0) {
        const int fd = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) FTaken.push_back(fd);
      }
      for (std::size_t i = 2; i < polls.size(); ++i) {
        if ((polls[i].revents & POLLIN) == 0) continue;
        char buffer[4096];
        const ssize_t n = recv(polls[i].fd, buffer, sizeof buffer, 0);
        if (n > 0) FSeen.append(buffer, static_cast<std::size_t>(n));
      }
      if (FSeen.find("GET " + path + " ") != std::string::npos) return true;
    }
    return false;
  }

 private:
  int FListener = -1;
  int FPort = 0;
  std::vector<int> FTaken;
  std::string FSeen;
};

TEST_F(ReverseProxySiteProcessTest, TheClientAboveTheLimitGetsTheOverloadAnswer) {
  SilentBackEnd backEnd;
  ASSERT_NE(backEnd.Port(), 0);
  Start("WebServerConnections65=1\n[HTTPServerData]\n" + OneBackendRule(backEnd.Port()));
  // The one place is held by a request being served (an idle or silent holder would be closed
  // to make room for the newcomer). The port probe's connection may still hold it for a moment:
  // then the holder itself gets the overload answer and tries again.
  int first = -1;
  for (int attempt = 0; attempt < 50 && first < 0; ++attempt) {
    first = ConnectTo(SitePort);
    ASSERT_GE(first, 0);
    const std::string request = "GET /held HTTP/1.1\r\nHost: shop\r\n\r\n";
    send(first, request.data(), request.size(), MSG_NOSIGNAL);
    if (!backEnd.WaitForRequest("/held", first)) {
      close(first);
      first = -1;
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_GE(first, 0) << Stderr();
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
