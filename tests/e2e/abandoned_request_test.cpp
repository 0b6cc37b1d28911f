// A client that leaves while its request waits for a back end that never answers: the proxy
// closes the back-end connection soon after the client's close, on a site and on a content
// proxy, for a client's first request and for one on a kept-alive connection, although every
// time-out is a minute or more. The back end here is the test itself, on a socket of its own.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

// Every time-out of both proxies, a minute or more.
constexpr char kLongTimeouts[] =
    "Request Timeout=60\nRequest Total Time=60\nTransfer Timeout=60\n"
    "Server Transfer Timeout=60\nKeep-Alive Timeout=60\n";

// A back end that reads requests and answers only those it is told to: the connections it
// accepted, each with what it read so far.
class SilentBackend {
 public:
  explicit SilentBackend(int listener) : FListener(listener) {}
  ~SilentBackend() {
    for (const Peer& p : FPeers) close(p.Fd);
    close(FListener);
  }
  // Waits (at most `limit`) until a connection has brought a request head containing `text`;
  // that connection's descriptor, or -1.
  int WaitForRequest(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (Peer& p : FPeers) {
        if (p.Seen.find(text) != std::string::npos && p.Seen.find("\r\n\r\n") != std::string::npos) {
          p.Seen.clear();
          return p.Fd;
        }
      }
      std::vector<pollfd> fds{{FListener, POLLIN, 0}};
      for (const Peer& p : FPeers) fds.push_back({p.Fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) FPeers.push_back({fd, ""});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) FPeers[i - 1].Seen.append(buffer, static_cast<size_t>(n));
      }
    }
    return -1;
  }
  // Seconds from now until the peer of `fd` closes it (reads return the end or an error);
  // a negative figure when it is still open after `limit`.
  static double SecondsToClose(int fd, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
    return -1;
  }

 private:
  struct Peer {
    int Fd;
    std::string Seen;
  };
  int FListener;
  std::vector<Peer> FPeers;
};

class AbandonedRequestTest : public EngineProcessTest {
 protected:
  void SetUp() override {
    EngineProcessTest::SetUp();
    const std::vector<int> ports = FreePortList(2);
    ProxyPort = ports[0];
    BackendPort = ports[1];
    const int listener = ListenOn(BackendPort);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 16), 0);
    Backend = std::make_unique<SilentBackend>(listener);
    ASSERT_EQ(std::system(("cp /usr/share/GeoIP/GeoIP.dat '" + ProgramFolder + "/'").c_str()), 0);
    WriteAdminSection("[Web Listeners]\nCount=1\n0=Shop\n[Content Web Listeners]\nCount=1\n0=fwd\n");
    std::ofstream(ProgramFolder + "/ZV - Shop.ini", std::ios::binary)
        << "[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << SitePort
        << "\n[HTTPServerData]\n" << OneBackendRule(BackendPort) << "Max Failure Limit=100000\n" << kLongTimeouts;
    std::ofstream(ProgramFolder + "/ZV - fwd.ini", std::ios::binary)
        << "[CProxyServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << ProxyPort << "\n"
        << kLongTimeouts;
    Engine = StartReadyEngine();
    ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
    ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  }
  void TearDown() override {
    if (Engine) ExpectCleanStop(Engine);
    Backend.reset();
    EngineProcessTest::TearDown();
  }

  int ProxyPort = 0;
  int BackendPort = 0;
  std::unique_ptr<SilentBackend> Backend;
  std::unique_ptr<ChildProcess> Engine;
};

TEST_F(AbandonedRequestTest, TheBackEndConnectionClosesSoonAfterTheClientLeaves) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(BackendPort);
  const struct {
    const char* Name;
    bool Site;       // else the content proxy
    bool KeptAlive;  // a first request is answered on the connection before
  } cases[] = {
      {"site, first request", true, false},
      {"site, kept-alive connection", true, true},
      {"content proxy, first request", false, false},
      {"content proxy, kept-alive connection", false, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string target = c.Site ? "" : origin;
    const std::string tag = std::to_string(++round);
    const int client = ConnectTo(c.Site ? SitePort : ProxyPort);
    ASSERT_GE(client, 0);
    // Sends `text` whole on `fd`.
    const auto sendAll = [](int fd, const std::string& text) {
      return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    if (c.KeptAlive) {
      ASSERT_TRUE(sendAll(client, "GET " + target + "/first" + tag +
                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      const int fd = Backend->WaitForRequest("/first" + tag, 20s);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
      const std::string answer = Exchange(client, "");
      ASSERT_NE(answer.find(" 200 OK\r\n"), std::string::npos) << answer;
    }
    ASSERT_TRUE(
        sendAll(client, "GET " + target + "/hang" + tag + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const int fd = Backend->WaitForRequest("/hang" + tag, 20s);
    ASSERT_GE(fd, 0);
    close(client);  // the client gives up
    // A minute when only the time-outs end it.
    const double seconds = SilentBackend::SecondsToClose(fd, 10s);
    EXPECT_GE(seconds, 0) << "the back-end connection is still open 10 s after the client left";
    std::printf("[ figures  ] %s: back-end connection closed %.2f s after the client\n", c.Name,
                seconds);
  }
}

}  // namespace
}  // namespace zv::e2e
