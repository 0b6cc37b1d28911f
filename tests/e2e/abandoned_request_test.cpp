// A client that leaves while its request waits for a back end that never answers: the proxy
// closes the back-end connection soon after the client's close (or its FIN alone), on a site
// (over HTTP and over HTTPS, where the client may say goodbye with TLS's closing alert first)
// and on a content proxy, for a client's first request and for one on a kept-alive connection,
// for a GET and for a POST or PUT that sent its whole body, although every time-out is a minute
// or more; the request is logged once, at once. The back end here is the test itself, on a
// socket of its own.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

// Every time-out of both proxies, a minute or more.
constexpr char kLongTimeouts[] =
    "Request Timeout=60\nRequest Total Time=60\nTransfer Timeout=60\n"
    "Server Transfer Timeout=60\nKeep-Alive Timeout=60\n";

// The W3C access log of both proxies into `file`: client address, method, path and status.
std::string W3CLog(const std::string& file) {
  std::string keys = "HTTPLogMode=2\nFileLoggingEnabled=1\nHTTPLogFileELFF=" + file + "\n";
  for (int i = 0; i < 22; ++i) {
    keys += "LogField " + std::to_string(i) + "=" +
            (i == 2 || i == 9 || i == 10 || i == 12 ? "1" : "0") + "\n";
  }
  return keys;
}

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

// How a client leaves.
enum class Leaving {
  Close,                 // closes its socket (over TLS: without the closing alert)
  CloseNotifyThenClose,  // TLS: the closing alert, then the socket closed
  CloseNotifyOnly,       // TLS: the closing alert, its socket left open (it waits for the answer's)
  HalfClose,             // plain: its FIN, its socket left open
};

// A client connection to a loopback port, plain or (given a TLS context) TLS.
class ClientConnection {
 public:
  ClientConnection(int fd, SSL_CTX* tls) : FFd(fd) {
    if (fd < 0) return;
    // A read that waits 20 s gives up, so a lost answer fails the test instead of hanging it.
    const timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (tls == nullptr) return;
    FSsl = SSL_new(tls);
    SSL_set_fd(FSsl, fd);
    if (SSL_connect(FSsl) != 1) {
      SSL_free(FSsl);
      FSsl = nullptr;
      close(FFd);
      FFd = -1;
    }
  }
  ~ClientConnection() {
    if (FSsl != nullptr) SSL_free(FSsl);
    if (FFd >= 0) close(FFd);
  }
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  bool Connected() const { return FFd >= 0; }
  bool Send(const std::string& text) {
    const int size = static_cast<int>(text.size());
    if (FSsl != nullptr) return SSL_write(FSsl, text.data(), size) == size;
    return send(FFd, text.data(), text.size(), MSG_NOSIGNAL) == size;
  }
  // TLS: `text` and the closing alert at once, in one segment (the client half-closes with its
  // request and waits for the answer).
  bool SendWithClosingAlert(const std::string& text) {
    int on = 1;
    setsockopt(FFd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    const bool sent = Send(text) && SSL_shutdown(FSsl) >= 0;
    on = 0;
    setsockopt(FFd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    return sent;
  }
  // One answer, as far as its Content-Length; what came when the connection ends first.
  std::string ReadAnswer() {
    std::string in;
    char buffer[4096];
    const auto read = [&] {
      return FSsl != nullptr ? SSL_read(FSsl, buffer, sizeof buffer)
                             : static_cast<int>(recv(FFd, buffer, sizeof buffer, 0));
    };
    for (int n; (n = read()) > 0;) {
      in.append(buffer, static_cast<size_t>(n));
      if (ContentLengthAnswerWhole(in)) break;
    }
    return in;
  }
  void Leave(Leaving how) {
    if (how == Leaving::HalfClose) {
      shutdown(FFd, SHUT_WR);
      return;
    }
    if (FSsl != nullptr) {
      // What the proxy sent unasked (TLS 1.3's session tickets) is read first: a socket closed
      // with unread data would end with a reset, not with an orderly close.
      fcntl(FFd, F_SETFL, fcntl(FFd, F_GETFL) | O_NONBLOCK);
      char buffer[4096];
      while (SSL_read(FSsl, buffer, sizeof buffer) > 0) {
      }
      // The closing alert goes out at once; the client does not wait for the proxy's.
      if (how != Leaving::Close) SSL_shutdown(FSsl);
    }
    if (how == Leaving::CloseNotifyOnly) return;
    close(FFd);
    FFd = -1;
  }

 private:
  int FFd;
  SSL* FSsl = nullptr;
};

class AbandonedRequestTest : public EngineProcessTest {
 protected:
  void SetUp() override {
    EngineProcessTest::SetUp();
    const std::vector<int> ports = FreePortList(3);
    ProxyPort = ports[0];
    BackendPort = ports[1];
    TlsPort = ports[2];
    // The site's certificate, made by openssl itself (an EC key: quick to make).
    const std::string certificate = Home + "/shop";
    ASSERT_EQ(RunClient({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", certificate + ".key",
                         "-out", certificate + ".pem", "-subj", "/CN=shop", "-days", "2"},
                        20s)
                  .ExitCode,
              0);
    Tls = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(Tls, nullptr);
    const int listener = ListenOn(BackendPort);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 16), 0);
    Backend = std::make_unique<SilentBackend>(listener);
    ASSERT_EQ(std::system(("cp /usr/share/GeoIP/GeoIP.dat '" + ProgramFolder + "/'").c_str()), 0);
    WriteAdminSection("[Web Listeners]\nCount=1\n0=Shop\n[Content Web Listeners]\nCount=1\n0=fwd\n");
    std::ofstream(ProgramFolder + "/ZV - Shop.ini", std::ios::binary)
        << "[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << SitePort
        << "\nSecureWebServerPort=" << TlsPort << "\nRunSecureWebServerNextTime=1\n"
        << "[EncryptionSettings]\nSNIDomainCount=1\nSNIDomainName0=*\n[SNIDomain-*]\nCertFile="
        << certificate << ".pem\nPrivateKey=" << certificate << ".key\n"
        << "[HTTPServerData]\n" << OneBackendRule(BackendPort) << "Max Failure Limit=100000\n" << kLongTimeouts
        << W3CLog(ProgramFolder + "/site.log");
    std::ofstream(ProgramFolder + "/ZV - fwd.ini", std::ios::binary)
        << "[CProxyServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << ProxyPort << "\n"
        << kLongTimeouts << W3CLog("fwd.log");
    Engine = StartReadyEngine();
    ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
    ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
    ASSERT_TRUE(WaitForPort(TlsPort)) << Stderr();
  }
  void TearDown() override {
    if (Engine) ExpectCleanStop(Engine);
    Backend.reset();
    if (Tls != nullptr) SSL_CTX_free(Tls);
    EngineProcessTest::TearDown();
  }

  int ProxyPort = 0;
  int BackendPort = 0;
  int TlsPort = 0;
  SSL_CTX* Tls = nullptr;  // the clients' (no certificate check)
  std::unique_ptr<SilentBackend> Backend;
  std::unique_ptr<ChildProcess> Engine;
};

// Whatever the method: a POST or PUT that has sent its whole body has left as a GET has when
// its end comes, and is let go in the same way, its request logged once.
TEST_F(AbandonedRequestTest, TheBackEndConnectionClosesSoonAfterTheClientLeaves) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(BackendPort);
  enum Listener { Site, SiteTls, ContentProxy };
  const std::string small = "a small body";
  const std::string large(200 * 1024, 'b');  // more than a socket takes at once
  const struct {
    const char* Name;
    Listener To;
    bool KeptAlive;  // a first request is answered on the connection before
    Leaving How;
    const char* Method = "GET";
    const std::string* Body = nullptr;  // sent whole before the client leaves
  } cases[] = {
      {"site, first request", Site, false, Leaving::Close},
      {"site, kept-alive connection", Site, true, Leaving::Close},
      {"content proxy, first request", ContentProxy, false, Leaving::Close},
      {"content proxy, kept-alive connection", ContentProxy, true, Leaving::Close},
      {"content proxy, first request, half-close", ContentProxy, false, Leaving::HalfClose},
      {"content proxy, kept-alive connection, half-close", ContentProxy, true, Leaving::HalfClose},
      {"site, first request, half-close", Site, false, Leaving::HalfClose},
      {"HTTPS site, first request, closing alert", SiteTls, false, Leaving::CloseNotifyThenClose},
      {"HTTPS site, kept-alive connection, closing alert", SiteTls, true,
       Leaving::CloseNotifyThenClose},
      {"HTTPS site, closing alert, socket left open", SiteTls, false, Leaving::CloseNotifyOnly},
      {"HTTPS site, kept-alive connection, no closing alert", SiteTls, true, Leaving::Close},
      {"site, POST, half-close", Site, false, Leaving::HalfClose, "POST", &small},
      {"site, large PUT, kept-alive connection, close", Site, true, Leaving::Close, "PUT", &large},
      {"HTTPS site, POST, closing alert", SiteTls, false, Leaving::CloseNotifyThenClose, "POST",
       &small},
      {"content proxy, POST, half-close", ContentProxy, false, Leaving::HalfClose, "POST", &small},
      {"content proxy, large PUT, kept-alive connection, close", ContentProxy, true,
       Leaving::Close, "PUT", &large},
  };
  // The access-log lines of both proxies for the request "/hang<tag>".
  const auto linesOf = [this](const std::string& tag) {
    std::vector<std::string> lines = LogLines(ProgramFolder, "site");
    for (const std::string& line : LogLines(ProgramFolder, "fwd")) lines.push_back(line);
    std::vector<std::string> own;
    for (const std::string& line : lines) {
      if (line.find("/hang" + tag + " ") != std::string::npos) own.push_back(line);
    }
    return own;
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string target = c.To == ContentProxy ? origin : "";
    char tag[8];
    std::snprintf(tag, sizeof tag, "%02d", ++round);
    ClientConnection client(ConnectTo(c.To == Site ? SitePort : c.To == SiteTls ? TlsPort : ProxyPort),
                            c.To == SiteTls ? Tls : nullptr);
    ASSERT_TRUE(client.Connected());
    if (c.KeptAlive) {
      ASSERT_TRUE(client.Send("GET " + target + "/first" + tag + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      const int fd = Backend->WaitForRequest(std::string("/first") + tag, 20s);
      ASSERT_GE(fd, 0);
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      ASSERT_EQ(send(fd, ok.data(), ok.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ok.size()));
      const std::string answer = client.ReadAnswer();
      ASSERT_NE(answer.find(" 200 OK\r\n"), std::string::npos) << answer;
    }
    std::string request = std::string(c.Method) + " " + target + "/hang" + tag +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // The back end has the whole request, body and all, when the client leaves.
    std::string whole = request;
    if (c.Body != nullptr) {
      const std::string body = *c.Body + " of request " + tag;
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      whole = body;
    } else {
      request += "\r\n";
      whole = std::string("/hang") + tag;
    }
    ASSERT_TRUE(client.Send(request));
    const int fd = Backend->WaitForRequest(whole, 20s);
    ASSERT_GE(fd, 0);
    client.Leave(c.How);  // the client gives up
    // A minute when only the time-outs end it.
    const double seconds = SilentBackend::SecondsToClose(fd, 10s);
    EXPECT_GE(seconds, 0) << "the back-end connection is still open 10 s after the client left";
    std::printf("[ figures  ] %s: back-end connection closed %.2f s after the client\n", c.Name,
                seconds);
    // The request is finished with its line at once (lines reach the files within a second),
    // not when a time-out or the engine's stop ends the connection.
    EXPECT_TRUE(Within(10s, [&] { return !linesOf(tag).empty(); })) << "no line for /hang" << tag;
  }
  // Each abandoned request has one line, as the site or the content proxy logs a request whose
  // client left before its answer.
  ExpectCleanStop(Engine);  // the pending lines reach the files
  Engine.reset();
  round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    char tag[8];
    std::snprintf(tag, sizeof tag, "%02d", ++round);
    const std::vector<std::string> own = linesOf(tag);
    ASSERT_EQ(own.size(), 1u) << ::testing::PrintToString(own);
    EXPECT_TRUE(std::regex_match(
        own[0], std::regex(std::string("127\\.0\\.0\\.1 ") + c.Method + " (http://[^ ]*)?/hang" +
                               tag + " 500 ?")))
        << own[0];
  }
}

// The closing alert that comes with the request is a half-close, as a FIN with it is: the
// client still gets its answer.
TEST_F(AbandonedRequestTest, AnHttpsClientThatSendsItsClosingAlertWithItsRequestGetsTheAnswer) {
  ClientConnection client(ConnectTo(TlsPort), Tls);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.SendWithClosingAlert("GET /half HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const int fd = Backend->WaitForRequest("/half", 20s);
  ASSERT_GE(fd, 0);
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhalf";
  ASSERT_EQ(send(fd, ok.data(), ok.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ok.size()));
  const std::string answer = client.ReadAnswer();
  EXPECT_NE(answer.find(" 200 OK\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 4), "half") << answer;
}

}  // namespace
}  // namespace zv::e2e
