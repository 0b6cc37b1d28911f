// A reverse-proxy site in the real engine: its port listens from the engine's start until
// SIGTERM, a deny-listed client gets no answer, the client above the limit gets the overload
// answer, and many short and kept-alive connections in parallel all come back (the stop waits
// for every connection object) with nothing leaked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/vcl/mem_ini_file.h"
#include "tests/e2e/process.h"

namespace zv::e2e {
namespace {

using namespace std::chrono_literals;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// Connects to 127.0.0.1:port; -1 when refused.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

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

class ReverseProxySiteProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_e2e_site_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Home = pattern;
    // Three ports held together, so the kernel cannot hand out one twice.
    int fds[3];
    int* ports[3] = {&AdminPort, &SecurePort, &SitePort};
    for (int i = 0; i < 3; ++i) {
      fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = Loopback(0);
      ASSERT_EQ(bind(fds[i], reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      socklen_t length = sizeof address;
      getsockname(fds[i], reinterpret_cast<sockaddr*>(&address), &length);
      *ports[i] = ntohs(address.sin_port);
    }
    for (int fd : fds) close(fd);
    NotifyPath = Home + "/notify";
    NotifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, NotifyPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(NotifyFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override {
    close(NotifyFd);
    const std::string cmd = "rm -rf '" + Home + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // "ZV.ini" naming the one site "Shop", and Shop's own file with `siteText` added.
  void WriteSettings(const std::string& siteText) {
    platform::TMemIniFile ini(Home + "/ZV.ini");
    ini.SetText("[AdminServer]\nIP=127.0.0.1\nPort=" + std::to_string(AdminPort) +
                "\nSecurePort=" + std::to_string(SecurePort) +
                "\n[Web Listeners]\nCount=1\n0=Shop\n[Content Web Listeners]\nCount=0\n");
    ini.UpdateFile();
    platform::TMemIniFile site(Home + "/ZV - Shop.ini");
    site.SetText("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" +
                 std::to_string(SitePort) + "\n" + siteText);
    site.UpdateFile();
  }
  void StartEngine() {
    Engine = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZVENGINE_PATH},
        std::map<std::string, std::string>{{"ZV_HOME", Home}, {"NOTIFY_SOCKET", NotifyPath}},
        Home + "/stderr.txt");
    pollfd p{NotifyFd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 60000), 0) << Stderr();
    char buffer[64];
    const ssize_t n = recv(NotifyFd, buffer, sizeof buffer, 0);
    ASSERT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "READY=1") << Stderr();
  }
  // SIGTERM; the engine must end cleanly (every connection back) and without sanitizer reports.
  void StopEngine() {
    Engine->Signal(SIGTERM);
    const ProcessResult end = Engine->Wait(60s);
    EXPECT_EQ(end.ExitCode, 0) << Stderr();
    EXPECT_EQ(Stderr().find("Sanitizer"), std::string::npos) << Stderr();
  }
  std::string Stderr() {
    std::ifstream in(Home + "/stderr.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string SiteKey(const std::string& section, const std::string& key) {
    const platform::TMemIniFile ini(Home + "/ZV - Shop.ini");
    return ini.ReadString(section, key, "");
  }

  std::string Home;
  std::string NotifyPath;
  int NotifyFd = -1;
  int AdminPort = 0;
  int SecurePort = 0;
  int SitePort = 0;
  std::unique_ptr<ChildProcess> Engine;
};

TEST_F(ReverseProxySiteProcessTest, ThePortListensFromStartToSigterm) {
  WriteSettings("SecureWebServerPort=" + std::to_string(SecurePort) + "\n");
  StartEngine();
  const int fd = Connect(SitePort);
  ASSERT_GE(fd, 0) << Stderr();
  const std::string request = "GET / HTTP/1.0\r\nHost: shop\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(Read(fd).substr(0, 9), "HTTP/1.0 ");
  close(fd);
  StopEngine();
  EXPECT_EQ(Connect(SitePort), -1);
  EXPECT_EQ(SiteKey("ServerData", "WebServerPort"), std::to_string(SitePort));
  EXPECT_EQ(SiteKey("ServerData", "RunWebServerNextTime"), "1");
  // The site has no certificate: its HTTPS listener did not start and stays off next time.
  EXPECT_EQ(SiteKey("ServerData", "RunSecureWebServerNextTime"), "0");
}

TEST_F(ReverseProxySiteProcessTest, ADenyListedClientGetsNoAnswer) {
  WriteSettings("[HTTPServerData]\nIPListMode=1\nIPListCount=1\nIPListData0=127.0.0.1\n");
  StartEngine();
  const int fd = Connect(SitePort);
  ASSERT_GE(fd, 0);
  const std::string request = "GET / HTTP/1.0\r\nHost: shop\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(Read(fd), "");
  close(fd);
  StopEngine();
}

TEST_F(ReverseProxySiteProcessTest, TheClientAboveTheLimitGetsTheOverloadAnswer) {
  WriteSettings("WebServerConnections65=1\n");
  StartEngine();
  const int first = Connect(SitePort);  // holds the one place
  ASSERT_GE(first, 0);
  const int second = Connect(SitePort);
  ASSERT_GE(second, 0);
  EXPECT_EQ(Read(second),
            "HTTP/1.0 503 Service Unavailable\r\nContent-type: text/plain\r\nContent-length: 48\r\n"
            "\r\nProxy server overloaded. Please try again later.");
  close(second);
  close(first);
  StopEngine();
}

TEST_F(ReverseProxySiteProcessTest, ManyShortAndKeptAliveConnectionsAllComeBack) {
  WriteSettings("ClientsPerThread=4\nMaxThreadsPooled=16\n");
  StartEngine();
  std::atomic<int> answers{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([this, t, &answers] {
      for (int i = 0; i < 20; ++i) {
        const int fd = Connect(SitePort);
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
  const int silent = Connect(SitePort);
  ASSERT_GE(silent, 0);
  StopEngine();
  close(silent);
}

}  // namespace
}  // namespace zv::e2e
