// The HTTP server framework end to end: a small server made from the framework (listener and
// worker threads, the default request steps, a test connection that authenticates) against
// real clients: curl, openssl s_client and a raw socket client for exact protocol bytes.
#include "engine/mtserver/http_server.h"
#include "engine/mtserver/listening_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "engine/mtserver/http_util.h"
#include "engine/mtserver/tests/http_test_host.h"
#include "platform/net/ssl_context.h"

namespace zv {
namespace {

// The owner's part of authentication: one user "joe" with the password "secret".
class TTestConnection : public THttpMTConnection {
 public:
  void TriggerBeforeProcessRequest() override {
    switch (FAuthType) {
      case TAuthType::atBasic:
        FAuthenticated = AuthBasicGetParams() && FRequestFields->FAuthUserName == "joe" &&
                         AuthBasicCheckPassword("secret");
        break;
      case TAuthType::atDigest:
        FAuthenticated = AuthDigestGetParams() && FRequestFields->FAuthUserName == "joe" &&
                         AuthDigestCheckPassword("secret");
        break;
      default: FAuthenticated = true; break;
    }
    THttpMTConnection::TriggerBeforeProcessRequest();
  }
};

struct Result {
  int Status = -1;
  std::string Out;
};

// Runs a shell command (our own fixed text with numbers and temp paths only), bounded in time.
Result Shell(const std::string& command) {
  Result r;
  FILE* p = ::popen(("timeout 20 " + command).c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.Out.append(buf, n);
  const int rc = ::pclose(p);
  r.Status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// A plain blocking loopback client for exact request bytes.
// How long a raw client waits for the server's next bytes or its close: far beyond what a loaded
// machine takes, so that only a server that never answers or never closes runs it out.
constexpr int kReadLimitSeconds = 30;

class RawClient {
 public:
  explicit RawClient(int port) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{kReadLimitSeconds, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(FFd); }
  bool Connected() const { return FConnected; }
  void Send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(FFd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // One response: the head, then a body of its Content-Length (none for HEAD or without one).
  bool ReadResponse(std::string& head, std::string& body, bool headOnly = false) {
    head.clear();
    body.clear();
    std::size_t end;
    while ((end = FBuf.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    head = FBuf.substr(0, end + 4);
    FBuf.erase(0, end + 4);
    std::smatch m;
    std::size_t length = 0;
    if (std::regex_search(head, m, std::regex("\r\nContent-Length: ([0-9]+)\r\n", std::regex::icase))) {
      length = std::stoul(m[1]);
    }
    if (headOnly) length = 0;
    while (FBuf.size() < length) {
      if (!Fill()) return false;
    }
    body = FBuf.substr(0, length);
    FBuf.erase(0, length);
    return true;
  }
  // Everything until the server closes (its end of the stream, or a reset); a failure when no
  // byte and no close came for kReadLimitSeconds.
  std::string ReadToClose() {
    while (Fill()) {
    }
    if (FTimedOut) {
      ADD_FAILURE() << "gave up after " << kReadLimitSeconds
                    << " s waiting for the server to close the connection";
    }
    return std::exchange(FBuf, std::string());
  }
  // True when the server has closed its side (EOF within timeoutMs, nothing else pending).
  bool ClosedByPeer(int timeoutMs = kReadLimitSeconds * 1000) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    return ::recv(FFd, &c, 1, MSG_PEEK) == 0;
  }
  // True while nothing has come from the server since the last read and it has not closed.
  bool QuietAndOpen() {
    pollfd p{FFd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // The client's own port, which names the connection on the server's side.
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return -1;
    return ntohs(a.sin_port);
  }

 private:
  bool Fill() {
    char buf[65536];
    const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    FTimedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n <= 0) return false;
    FBuf.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int FFd;
  bool FTimedOut = false;  // the last read ended at the read limit
  bool FConnected = false;
  std::string FBuf;
};

// Waits, boundedly, for a state the test has set in motion; false when it did not come in time.
bool WaitUntil(const std::function<bool()>& state) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(kReadLimitSeconds);
  while (!state()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The kernel's queues of the server's end of a loopback connection, from /proc/net/tcp: bytes the
// server has not read yet and bytes it sent that the client's side has not taken yet. Found by
// the server's port and the client's; false when no such connection is listed.
bool ServerSocketQueues(int serverPort, int clientPort, unsigned long& unread, unsigned long& unacked) {
  std::ifstream table("/proc/net/tcp");
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", serverPort);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", clientPort);
  std::string line;
  while (std::getline(table, line)) {
    char l[64], r[64];
    unsigned state;
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %lx:%lx", l, r, &state, &unacked, &unread) == 5 &&
        std::string(l) == local && std::string(r) == remote) {
      return true;
    }
  }
  return false;
}

// The workers' clock in tests of time-outs: it moves only when the test moves it.
struct ManualLoopClock : platform::LoopClock {
  std::atomic<uint64_t> Ms{1000};
  uint64_t NowMs() override { return Ms.load(); }
};

class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zv_http_test_XXXXXX";
    Root = ::mkdtemp(tmpl);
    Www = Root + "/www";
    ::mkdir(Www.c_str(), 0755);
    WriteFile(Www + "/a.txt", "0123456789abcdefghij");
    WriteFile(Www + "/index.html", "<p>index</p>");
    WriteFile(Www + "/UPPER.HTM", "<b>up</b>");
    WriteFile(Www + "/noext", "raw");
    std::mt19937 rng(7);
    std::string big(300000, '\0');
    for (auto& c : big) c = static_cast<char>(rng());
    WriteFile(Www + "/big.bin", big);
    ::mkdir((Www + "/sub").c_str(), 0755);
    ::mkdir((Www + "/sub/d1").c_str(), 0755);
    ::mkdir((Www + "/sub/D2").c_str(), 0755);
    WriteFile(Www + "/sub/y.txt", "yy");
    WriteFile(Www + "/sub/X.txt", "xxx");
    WriteFile(Www + "/sub/z <z>.txt", "zzzz");
    WriteFile(Www + "/sub/.ro", "r");
    ::chmod((Www + "/sub/.ro").c_str(), 0444);
    ::mkdir((Www + "/empty").c_str(), 0755);
    ::mkdir((Www + "/huge").c_str(), 0755);
    WriteFile(Www + "/huge/huge.bin", "");
    ASSERT_EQ(::truncate((Www + "/huge/huge.bin").c_str(), HugeSize), 0);
    ::mkfifo((Www + "/fifo").c_str(), 0644);
    WriteFile(Root + "/outside.txt", "secret outside");
    ::symlink("../outside.txt", (Www + "/link.txt").c_str());
    // A certificate for 127.0.0.1, made for this run.
    const Result cert = Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                            " -addext subjectAltName=IP:127.0.0.1 -keyout " + Root + "/key.pem -out " +
                            Root + "/cert.pem 2>/dev/null");
    ASSERT_EQ(cert.Status, 0);
  }

  static void TearDownTestSuite() { Shell("rm -rf " + Root); }

  // Starts a server with the given authentication (and TLS when tls is set), 2 workers.
  void StartServer(TAuthType auth = TAuthType::atNone, bool tls = false) {
    Host = std::make_unique<testing::THttpTestHost>();
    if (tls) {
      Ssl = std::make_unique<platform::TSslContext>();
      Ssl->SslCertFile = Root + "/cert.pem";
      Ssl->SslPrivKeyFile = Root + "/key.pem";
      Ssl->InitContext();
      Host->SslContext = Ssl.get();
      Host->MakeServer = [] { return std::make_unique<TSslHttpMTServer>(); };
    }
    Host->MakeConnection = [] { return new TTestConnection(); };
    if (ManualTime) Host->Clock = &Clock;
    Host->Configure = [this, auth](THttpMTServer& s) {
      s.SetDocDir(Www + "/");
      s.Options = hoAllowDirList;
      s.AuthType = auth;
      s.AuthRealm = "zv \"test\"";
      s.FClock = [this] { return FakeNow.load(); };
      s.Timeouts = Timeouts;
      s.OnGetDocument = [](THttpMTServer*, THttpMTConnection* c, THttpGetFlag& flags) {
        if (c->Path() == "/hello") c->AnswerString(flags, "", "text/plain", "X-Test: 1\r\n", "hello");
        if (c->Path() == "/fields") {
          c->AnswerString(flags, "", "", "",
                          c->FMethod + "|" + c->Path() + "|" + c->Params() + "|" + c->FVersion +
                              "|" + c->FRequestFields->FRequestHostName + "|" +
                              c->FRequestFields->FRequestHostPort + "|" +
                              std::to_string(c->FRequestFields->FRequestHeader.size()) + "|" +
                              c->FRequestFields->FRequestUserAgent);
        }
      };
      s.OnPostDocument = [](THttpMTServer*, THttpMTConnection* c, THttpGetFlag& flags) {
        if (c->Path() == "/big-answer") {
          c->AnswerString(flags, "", "", "", std::string(300000, 'b'));  // the body is not read
        } else if (c->Path() == "/echo-length") {
          c->AnswerString(flags, "", "text/plain", "",
                          std::to_string(c->FRequestFields->FRequestContentLength));
        } else if (c->Path() == "/upload") {
          // The owner takes the body itself, in binary mode, and answers once it is complete.
          flags = hgAcceptData;
          c->SetLineMode(false);
          c->FRequestFields->FAuthDigestBody.clear();
        }
      };
      s.OnPostedData = [](THttpMTServer*, THttpMTConnection* c, uint16_t) {
        char buf[1024];
        int n;
        while ((n = c->Receive(buf, sizeof buf)) > 0)
          c->FRequestFields->FAuthDigestBody.append(buf, static_cast<std::size_t>(n));
        if (static_cast<int64_t>(c->FRequestFields->FAuthDigestBody.size()) >=
            c->FRequestFields->FRequestContentLength) {
          c->PostedDataReceived();
          THttpGetFlag flags;
          c->AnswerString(flags, "201 Created", "", "",
                          "got:" + c->FRequestFields->FAuthDigestBody);
        }
      };
    };
    Port = Host->Start(2);
    ASSERT_GT(Port, 0);
  }

  void TearDown() override {
    if (Host) Host->Stop();
    Host.reset();
    Ssl.reset();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port) + path;
  }

  // curl with the given options on url; returns "status" from -w plus the body in Body.
  Result Curl(const std::string& options, const std::string& path) {
    return Shell("curl -sS --max-time 10 " + options + " '" + Url(path) + "'");
  }

  static inline std::string Root, Www;
  static constexpr int64_t HugeSize = 5LL << 30;  // sparse: sizes beyond 32 bits
  std::unique_ptr<testing::THttpTestHost> Host;
  std::unique_ptr<platform::TSslContext> Ssl;
  std::atomic<std::time_t> FakeNow{std::time(nullptr)};
  THttpTimeouts Timeouts;  // the server's, set before StartServer
  bool ManualTime = false;  // the workers' loops run on Clock (set before StartServer)
  ManualLoopClock Clock;    // outlives Host
  int Port = 0;

  // Waits until the server has set up the client's connection, taken in every byte the client
  // sent, and every byte it sent has reached the client, then until its workers have handled all
  // that: the connection's time stamps are final.
  void WaitUntilServerCaughtUp(const RawClient& client) {
    const int clientPort = client.LocalPort();
    ASSERT_TRUE(WaitUntil([&] {
      unsigned long unread = 0, unacked = 0;
      return Host->LiveConnections() == 1 && ServerSocketQueues(Port, clientPort, unread, unacked) &&
             unread == 0 && unacked == 0;
    })) << "gave up waiting for the server to take the connection and every byte sent on it";
    ASSERT_TRUE(Host->Settle(std::chrono::seconds(kReadLimitSeconds)))
        << "gave up waiting for the workers to handle what came";
  }

  // Moves the workers' clock on by ms and waits until they have run the timers due by then.
  void MoveClock(uint64_t ms) {
    Clock.Ms += ms;
    ASSERT_TRUE(Host->Settle(std::chrono::seconds(kReadLimitSeconds)))
        << "gave up waiting for the workers to run their timers at the clock's new time";
  }

  // The connection's time-out, exactly: from the moment the server has caught up with the
  // client, open and silent until limitMs has passed on the workers' clock bar a millisecond,
  // ended (after `answer`) when it has; then released by the server.
  void ExpectEndsAfter(RawClient& client, uint32_t limitMs, const std::string& answer) {
    ASSERT_NO_FATAL_FAILURE(WaitUntilServerCaughtUp(client));
    ASSERT_NO_FATAL_FAILURE(MoveClock(limitMs - 1));
    EXPECT_TRUE(client.QuietAndOpen()) << "ended or answered before its time-out of " << limitMs << " ms";
    ASSERT_NO_FATAL_FAILURE(MoveClock(1));
    EXPECT_EQ(client.ReadToClose(), answer);
    ASSERT_TRUE(WaitUntil([&] { return Host->LiveConnections() == 0; }))
        << "gave up waiting for the server to release the ended connection";
  }
};

TEST(HttpServerSettingsTest, DefaultsStartStopAndRestart) {
  THttpMTServer s;
  EXPECT_EQ(s.Port(), "80");
  EXPECT_EQ(s.Addr(), "0.0.0.0");
  EXPECT_EQ(s.ListenBacklog, 5);
  EXPECT_EQ(s.MaxClients, 0);
  EXPECT_EQ(s.Options, 0u);
  EXPECT_EQ(s.AuthType, TAuthType::atNone);
  EXPECT_EQ(s.DefaultDoc, "index.html");
  EXPECT_STREQ(THttpMTServer::SrcVersion, "1.00");
  s.SetDocDir("/tmp/a/../b/");
  EXPECT_EQ(s.DocDir(), "/tmp/b");

  int started = 0, stopped = 0;
  s.OnServerStarted = [&](THttpMTServer*) { ++started; };
  s.OnServerStopped = [&](THttpMTServer*) { ++stopped; };
  s.SetAddr("127.0.0.1");
  s.SetPortValue("0");
  const auto listed = [](const std::string& port) {
    const std::vector<uint16_t> ports = EngineListeningPorts();
    return std::find(ports.begin(), ports.end(), std::stoi(port)) != ports.end();
  };
  s.Start();
  EXPECT_EQ(started, 1);
  EXPECT_NE(s.Port(), "0");
  EXPECT_TRUE(listed(s.Port()));
  const std::string body = "Server overloaded. Retry later.\r\n";
  EXPECT_EQ(body.size(), 33u);
  EXPECT_EQ(s.WSocketServer()->BannerTooBusy,
            "HTTP/1.0 503 Service Unavailable\r\nContent-type: text/plain\r\nContent-length: 33\r\n"
            "Server: Morvane Zv Reverse Proxy\r\n\r\n" + body);
  const std::string secret = s.FAuthDigestServerSecret;
  EXPECT_EQ(secret.size(), HttpDigestSecretSize);
  s.Start();  // already listening: nothing changes
  s.SetPortValue(s.Port());
  EXPECT_EQ(started, 1);
  EXPECT_EQ(s.FAuthDigestServerSecret, secret);
  const std::string firstPort = s.Port();
  s.SetPortValue("0");  // a different value while listening: closed and opened again
  EXPECT_EQ(started, 2);
  EXPECT_EQ(stopped, 1);
  EXPECT_TRUE(listed(s.WSocketServer()->GetXPort()));
  if (s.WSocketServer()->GetXPort() != firstPort) {
    EXPECT_FALSE(listed(firstPort));
  }
  const std::string secondPort = s.WSocketServer()->GetXPort();
  EXPECT_NE(s.FAuthDigestServerSecret, secret);
  s.Stop();
  EXPECT_EQ(stopped, 2);
  EXPECT_EQ(s.WSocketServer()->State(), platform::wsClosed);
  EXPECT_FALSE(listed(secondPort));
  s.Stop();  // without a listening socket: nothing
}

TEST_F(HttpServerTest, CurlKeepsTheConnectionForTwoUrls) {
  StartServer();
  const Result r = Shell("curl -sS --max-time 10 -H 'Connection: keep-alive' -w '%{http_code} %{num_connects}\\n' -o /dev/null '" +
                       Url("/a.txt") + "' -o /dev/null '" + Url("/hello") + "'");
  EXPECT_EQ(r.Out, "200 1\n200 0\n");
  // Without a Connection line the answer says Close and the connection ends after it.
  RawClient c(Port);
  c.Send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head, body;
  ASSERT_TRUE(c.ReadResponse(head, body));
  EXPECT_NE(head.find("Connection: Close\r\n"), std::string::npos);
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(HttpServerTest, Http10WithAndWithoutKeepAlive) {
  StartServer();
  {
    RawClient c(Port);
    c.Send("\r\n\r\nGET /a.txt HTTP/1.0\r\n\r\n");  // blank lines before the request are skipped
    const std::string all = c.ReadToClose();
    EXPECT_EQ(all.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << all;
    EXPECT_NE(all.find("Content-Type: text/plain\r\nContent-Length: 20\r\nAccept-Ranges: bytes\r\n"), std::string::npos);
    EXPECT_NE(all.find("Connection: Close\r\n\r\n0123456789abcdefghij"), std::string::npos);
  }
  {
    RawClient c(Port);
    std::string head, body;
    c.Send("GET /a.txt HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n\r\n");
    ASSERT_TRUE(c.ReadResponse(head, body));
    EXPECT_NE(head.find("Connection: Keep-Alive\r\n"), std::string::npos);
    EXPECT_EQ(body, "0123456789abcdefghij");
    c.Send("GET /hello HTTP/1.0\n\n");  // bare LF line ends
    ASSERT_TRUE(c.ReadResponse(head, body));
    EXPECT_EQ(body, "hello");
    EXPECT_NE(head.find("X-Test: 1\r\n"), std::string::npos);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    // HTTP/1.1 closes on "close" anywhere in the token list.
    RawClient c(Port);
    std::string head, body;
    c.Send("GET /a.txt HTTP/1.1\r\nConnection: TE, close\r\n\r\n");
    ASSERT_TRUE(c.ReadResponse(head, body));
    EXPECT_NE(head.find("Connection: Close\r\n"), std::string::npos);
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST_F(HttpServerTest, RequestFieldsAndDefaultAnswerString) {
  StartServer();
  RawClient c(Port);
  std::string head, body;
  c.Send("get /fields?a=1?b HTTP/1.1\r\nHost: example.org:8080\r\nX-Other: ignored\r\n"
         "user-agent:  ua 1 \r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(c.ReadResponse(head, body));
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: Keep-Alive\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  // Every header line is recorded, recognised or not.
  EXPECT_EQ(body, "GET|/fields|a=1?b|HTTP/1.1|example.org|8080|4|ua 1 ");
  c.Send("GET /fields HTTP/1.1\r\nHost: example.org\r\n\r\n");
  ASSERT_TRUE(c.ReadResponse(head, body));
  EXPECT_EQ(body, "GET|/fields||HTTP/1.1|example.org|" + std::to_string(Port) + "|1|");
  EXPECT_NE(head.find("Connection: Close\r\n"), std::string::npos);
}

TEST_F(HttpServerTest, PostedDataGoesToTheOwner) {
  StartServer();
  const Result r = Curl("--data-binary 'a b\nc' -w ' %{http_code}'", "/upload");
  EXPECT_EQ(r.Out, "got:a b\nc 201");
  // Without an owner for the body the default answer is 404.
  EXPECT_EQ(Curl("--data-binary x -o /dev/null -w '%{http_code}'", "/nowhere").Out, "404");
}

TEST_F(HttpServerTest, UnauthenticatedByDefault) {
  // The framework never authenticates by itself: a plain connection answers 401.
  Host = std::make_unique<testing::THttpTestHost>();
  Host->Configure = [](THttpMTServer& s) { s.SetDocDir(Www); };
  Port = Host->Start(1);
  ASSERT_GT(Port, 0);
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}'", "/a.txt").Out, "401");
}

TEST_F(HttpServerTest, UnknownMethodIs501) {
  StartServer();
  const Result r = Curl("-X FOO -w ' %{http_code}'", "/a.txt");
  EXPECT_EQ(r.Out, "501 Unimplemented 501");
}

TEST_F(HttpServerTest, DocumentsHeadAndContentTypes) {
  StartServer();
  const struct {
    const char* Path;
    const char* Type;
  } Cases[] = {{"/UPPER.HTM", "text/html"}, {"/noext", "application/binary"}, {"/a.txt", "text/plain"}};
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Path);
    const Result r = Curl("-o /dev/null -w '%{http_code} %{content_type}'", c.Path);
    EXPECT_EQ(r.Out, std::string("200 ") + c.Type);
  }
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}'", "/missing.txt").Out, "404");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}'", "/fifo").Out, "404");  // not a document
  EXPECT_EQ(Curl("-I -o /dev/null -w '%{http_code}'", "/fifo").Out, "404");
  EXPECT_EQ(Curl("", "/big.bin").Out, ReadFile(Www + "/big.bin"));

  RawClient c(Port);
  std::string head, body;
  c.Send("HEAD /a.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(c.ReadResponse(head, body, /*headOnly=*/true));
  EXPECT_NE(head.find("Content-Length: 20\r\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(head, std::regex("\r\nLast-Modified: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), "
                                                 "[0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n")))
      << head;
  // Nothing follows the head: the next answer starts right away.
  c.Send("GET /hello HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(c.ReadResponse(head, body));
  EXPECT_EQ(body, "hello");
}

TEST_F(HttpServerTest, PipelinedRequestsKeepTheirOrder) {
  StartServer();
  RawClient c(Port);
  c.Send("GET /big.bin HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
         "GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
         "POST /nothing HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nab\ncd"
         "POST /echo-length HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nxyz"
         "POST /big-answer HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nxyz"
         "GET /hello HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  std::string head, body;
  ASSERT_TRUE(c.ReadResponse(head, body));
  EXPECT_EQ(body, ReadFile(Www + "/big.bin"));
  ASSERT_TRUE(c.ReadResponse(head, body));
  EXPECT_EQ(body, "0123456789abcdefghij");
  // The unwanted body of a refused POST is dropped, so the next request is read right.
  ASSERT_TRUE(c.ReadResponse(head, body));
  EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
  ASSERT_TRUE(c.ReadResponse(head, body));
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_EQ(body, "3");
  // A large answer that leaves the body unread: the body is dropped after the answer is out.
  ASSERT_TRUE(c.ReadResponse(head, body));
  EXPECT_EQ(body, std::string(300000, 'b'));
  ASSERT_TRUE(c.ReadResponse(head, body));
  EXPECT_EQ(body, "hello");
}

TEST_F(HttpServerTest, BasicAuthentication) {
  StartServer(TAuthType::atBasic);
  EXPECT_EQ(Curl("--basic -u joe:secret -w ' %{http_code}'", "/a.txt").Out, "0123456789abcdefghij 200");
  EXPECT_EQ(Curl("--basic -u joe:wrong -o /dev/null -w '%{http_code}'", "/a.txt").Out, "401");
  const Result r = Curl("-D - -o /dev/null", "/a.txt");
  EXPECT_NE(r.Out.find("WWW-Authenticate: Basic Realm=\"zv \\\"test\\\"\"\r\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("Digest"), std::string::npos);
}

TEST_F(HttpServerTest, DigestAuthenticationAndForgedNonces) {
  StartServer(TAuthType::atDigest);
  EXPECT_EQ(Curl("--digest -u joe:secret -w ' %{http_code}'", "/a.txt").Out, "0123456789abcdefghij 200");
  EXPECT_EQ(Curl("--digest -u joe:wrong -o /dev/null -w '%{http_code}'", "/a.txt").Out, "401");

  // Take a real challenge, answer it by hand: right nonce accepted, forged nonce refused.
  RawClient c(Port);
  std::string head, body;
  c.Send("GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(c.ReadResponse(head, body));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(head, m, std::regex("WWW-Authenticate: Digest realm=\"zv \\\\\"test\\\\\"\", "
                                                    "qop=\"auth\", nonce=\"([0-9a-f]+)\", opaque=\"([A-Za-z0-9]{34})\"\r\n"
                                                    "WWW-Authenticate: Basic Realm=")))
      << head;
  const std::string nonce = m[1];
  auto answer = [&](const std::string& n) {
    THttpDigestParams p;
    p.UserName = "joe";
    p.Realm = "zv \"test\"";
    p.Nonce = n;
    p.Uri = "/a.txt";
    p.Qop = "auth";
    p.Nc = "00000001";
    p.Cnonce = "c0ffee";
    const std::string response = DigestExpectedResponse(p, "GET", "secret", "");
    c.Send("GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\nAuthorization: Digest username=\"joe\", realm=" +
           QuoteString(p.Realm) + ", nonce=\"" + n + "\", uri=\"/a.txt\", qop=auth, nc=00000001, "
           "cnonce=\"c0ffee\", response=\"" + response + "\"\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse(head, body));
    return head.substr(9, 3);
  };
  EXPECT_EQ(answer(nonce), "200");
  EXPECT_EQ(answer(MakeDigestNonce(RandomBytes(HttpDigestSecretSize), std::time(nullptr))), "401");
  std::string tampered = nonce;
  tampered[3] = tampered[3] == 'f' ? 'e' : 'f';
  EXPECT_EQ(answer(tampered), "401");
  // The same right answer 3601 minutes later is stale: refused, and the challenge says so.
  FakeNow += 3601 * 60;
  EXPECT_EQ(answer(nonce), "401");
  EXPECT_NE(head.find(", stale=\"true\"\r\n"), std::string::npos) << head;
}

TEST_F(HttpServerTest, ByteRanges) {
  StartServer();
  Result r = Curl("-r 2-5 -D -", "/a.txt");
  EXPECT_NE(r.Out.find("HTTP/1.1 206 Partial Content\r\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("Content-Length: 4\r\nContent-Range: bytes 2-5/20\r\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.substr(r.Out.size() - 4), "2345");

  r = Curl("-r 0-1,-3 -D -", "/a.txt");
  const std::size_t split = r.Out.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string head = r.Out.substr(0, split + 2), body = r.Out.substr(split + 4);
  const std::string boundary(HttpRangeBoundary);
  EXPECT_NE(head.find("Content-Type: multipart/byteranges; boundary=" + boundary + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
  // Parse the parts: each has its own Content-Range and the bytes of that range.
  std::vector<std::pair<std::string, std::string>> parts;
  std::size_t pos = 0;
  const std::string delim = "--" + boundary;
  while ((pos = body.find(delim, pos)) != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    const std::size_t headEnd = body.find("\r\n\r\n", pos);
    ASSERT_NE(headEnd, std::string::npos);
    const std::string partHead = body.substr(pos, headEnd - pos);
    const std::size_t next = body.find("\r\n" + delim, headEnd);
    ASSERT_NE(next, std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(partHead, m, std::regex("Content-Range: bytes ([0-9-]+/20)")));
    EXPECT_NE(partHead.find("Content-Type: text/plain"), std::string::npos);
    parts.emplace_back(m[1], body.substr(headEnd + 4, next - headEnd - 4));
    pos = next;
  }
  const std::vector<std::pair<std::string, std::string>> expected = {{"0-1/20", "01"}, {"17-19/20", "hij"}};
  EXPECT_EQ(parts, expected);

  EXPECT_EQ(Curl("-r 100-200 -o /dev/null -w '%{http_code} %{size_download}'", "/a.txt").Out, "416 0");
  // Overlapping ranges worth more than the file are not served piece by piece: the whole file once.
  std::string many = "0-";
  for (std::size_t i = 1; i < MaxHttpRanges; ++i) many += ",0-";
  EXPECT_EQ(Curl("-r " + many + " -w ' %{http_code}'", "/a.txt").Out, "0123456789abcdefghij 200");
}

TEST_F(HttpServerTest, SizesBeyond4GiB) {
  StartServer();
  const std::string size = std::to_string(HugeSize);
  Result r = Curl("-I", "/huge/huge.bin");
  EXPECT_NE(r.Out.find("Content-Length: " + size + "\r\n"), std::string::npos) << r.Out;
  r = Curl("-r " + std::to_string(HugeSize - 2) + "- -D - -o /dev/null", "/huge/huge.bin");
  EXPECT_NE(r.Out.find("Content-Range: bytes " + std::to_string(HugeSize - 2) + "-" +
                       std::to_string(HugeSize - 1) + "/" + size + "\r\n"),
            std::string::npos)
      << r.Out;
  r = Curl("", "/huge/");
  EXPECT_NE(r.Out.find("<TD ALIGN=\"right\">" + size + "</TD>"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("Total: 1 file(s), " + size + " byte(s)"), std::string::npos);
}

TEST_F(HttpServerTest, DirectoryListing) {
  StartServer();
  Result r = Curl("-w ' %{http_code} %{content_type}'", "/sub/");
  EXPECT_NE(r.Out.find(" 200 text/html"), std::string::npos);
  const std::string& page = r.Out;
  EXPECT_NE(page.find("Directory of /sub:"), std::string::npos);
  EXPECT_NE(page.find("<A HREF=\"/\">[To Parent Directrory]</A>"), std::string::npos);
  // Folders first, each group sorted without regard to case; names escaped, links encoded.
  const std::size_t d1 = page.find(">d1</A>"), d2 = page.find(">D2</A>"), x = page.find(">X.txt</A>"),
                    y = page.find(">y.txt</A>"), z = page.find(">z &lt;z&gt;.txt</A>");
  ASSERT_NE(z, std::string::npos) << page;
  EXPECT_TRUE(d1 < d2 && d2 < x && x < y && y < z) << page;
  EXPECT_NE(page.find("<A HREF=\"/sub/z%20%3Cz%3E.txt\">"), std::string::npos);
  EXPECT_NE(page.find("<TD>drw--</TD><TD ALIGN=\"right\"></TD>"), std::string::npos) << page;
  EXPECT_NE(page.find("<TD>-r--h</TD><TD ALIGN=\"right\">1</TD>"), std::string::npos) << page;
  EXPECT_NE(page.find("Total: 6 file(s), 10 byte(s)"), std::string::npos);

  r = Curl("", "/empty");
  EXPECT_NE(r.Out.find("<TR><TD>No file</TD></TR>"), std::string::npos);
  EXPECT_NE(r.Out.find("<A HREF=\"/\">"), std::string::npos);
  r = Curl("", "/");
  EXPECT_EQ(r.Out.find("To Parent"), std::string::npos);
  r = Curl("", "/sub/d1/");
  EXPECT_NE(r.Out.find("<A HREF=\"/sub\">[To Parent Directrory]</A>"), std::string::npos) << r.Out;
  // The root: no parent link, entry links from "/".
  RawClient c(Port);
  c.Send("GET / HTTP/1.0\r\n\r\n");
  const std::string all = c.ReadToClose();
  EXPECT_EQ(all.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << all;
  EXPECT_EQ(all.find("To Parent"), std::string::npos);
  EXPECT_NE(all.find("<A HREF=\"/a.txt\">a.txt</A>"), std::string::npos);
}

TEST_F(HttpServerTest, PathsThatLeaveTheFolderAreRefused) {
  StartServer();
  const char* Paths[] = {"/../outside.txt", "/sub/../../outside.txt", "/%2e%2e/outside.txt",
                         "/..%2foutside.txt", "/link.txt", "/a.txt%00.html"};
  for (const char* p : Paths) {
    SCOPED_TRACE(p);
    const Result r = Curl("--path-as-is -w ' %{http_code}'", p);
    EXPECT_EQ(r.Out.find("secret outside"), std::string::npos);
    EXPECT_NE(r.Out.find(" 403"), std::string::npos) << r.Out;
  }
  EXPECT_EQ(Curl("--path-as-is -o /dev/null -w '%{http_code}'", "/sub/../a.txt").Out, "200");
}

TEST_F(HttpServerTest, FramingErrorsAnswerAndClose) {
  StartServer();
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H 'X-Long: " + std::string(HttpMaxLineLength + 100, 'x') + "'",
                 "/a.txt").Out, "431");
  const struct {
    std::string Request;
    const char* Status;
  } Cases[] = {
      {"GET /a.txt HTTP/1.1\r\nX-Long: " + std::string(HttpMaxLineLength * 2, 'x') + "\r\n\r\n", "431"},
      {"GET /" + std::string(HttpMaxLineLength * 2, 'x') + " HTTP/1.1\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "411"},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Request.substr(0, 60));
    RawClient client(Port);
    client.Send(c.Request + "GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    const std::string all = client.ReadToClose();
    EXPECT_EQ(all.substr(0, 12), std::string("HTTP/1.1 ") + c.Status) << all.substr(0, 200);
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
    // Nothing after the error answer is served.
    EXPECT_EQ(all.find("0123456789abcdefghij"), std::string::npos);
  }
}

// The answer to a refused head, byte for byte: the status line never echoes the client's version.
std::string RefusalBytes(const std::string& status) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(status.size() + 2) + "\r\nConnection: close\r\n\r\n" + status + "\r\n";
}

TEST_F(HttpServerTest, HeadSyntaxOutsideTheGrammarIsRefusedAndClosed) {
  using namespace std::string_literals;
  StartServer();
  const std::string bad = RefusalBytes("400 Bad Request");
  const std::string version = RefusalBytes("505 HTTP Version Not Supported");
  const struct {
    std::string Request;
    std::string Answer;
  } Cases[] = {
      // White space before the colon: read leniently, the body would become a second request.
      {"POST /echo-length HTTP/1.1\r\nContent-Length : 40\r\n\r\n", bad},
      {"GET /a.txt HTTP/1.1\r\nno colon\r\n\r\n", bad},
      {"GET /a.txt HTTP/1.1\r\n: empty name\r\n\r\n", bad},
      {"GET /a.txt HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", bad},
      {"GET /a.txt HTTP/1.1\r\nX-Nul: a\0b\r\n\r\n"s, bad},
      {"GET /a.txt HTTP/1.1\r\nX-Cr: a\rb\r\n\r\n", bad},
      {"GET /a.txt HTTP/1.1\r\nX-Esc: \x1b[0m\r\n\r\n", bad},
      {"GET /a\0.txt HTTP/1.1\r\n\r\n"s, bad},
      {"GET /a\r.txt HTTP/1.1\r\n\r\n", bad},
      {"GET /a.txt \r\n\r\n", bad},
      {"GET\r\n\r\n", bad},
      {"GET /a.txt HTTP/1.1\r\nX-Ctl: a\x01b\r\n\r\n", bad},
      {"GET /a.txt HTTP/1.1\r\nX-Del: a\x7f\r\n\r\n", bad},
      {"GET /a.txt HTTP/1.x\r\n\r\n", bad},
      {"GET  /a.txt HTTP/1.1\r\n\r\n", bad},
      {"GET /a.txt HTTP/1.1 x\r\n\r\n", bad},
      {"GET /a.txt HTTP/2.0\r\n\r\n", version},
      {"GET /a.txt HTTP/3.0\r\n\r\n", version},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Request);
    RawClient client(Port);
    client.Send(c.Request + "GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    // The refusal alone, then the close: nothing after it is served.
    EXPECT_EQ(client.ReadToClose(), c.Answer);
  }
  // A version other than 1.1 that is not refused, and a missing one, are read as HTTP/1.0 and
  // answered so, never with the client's own text; the name may come in any letter case.
  const struct {
    const char* Request;
    const char* StatusLine;
  } Read[] = {
      {"GET /a.txt HTTP/1.7\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
      {"GET /a.txt HTTP/1.2\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
      {"GET /a.txt HTTP/0.9\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
      {"GET /a.txt\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
      {"GET /a.txt http/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& r : Read) {
    SCOPED_TRACE(r.Request);
    RawClient c(Port);
    std::string head, body;
    c.Send(r.Request);
    ASSERT_TRUE(c.ReadResponse(head, body));
    EXPECT_EQ(head.rfind(r.StatusLine, 0), 0u) << head;
  }
}

TEST_F(HttpServerTest, ExpectContinue) {
  StartServer();
  {
    // The owner reads the body: "100 Continue" first, then the body goes in, then the answer.
    RawClient c(Port);
    std::string head, body;
    c.Send("POST /upload HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
           "Connection: keep-alive\r\n\r\n");
    ASSERT_TRUE(c.ReadResponse(head, body));
    EXPECT_EQ(head, "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("abc");
    ASSERT_TRUE(c.ReadResponse(head, body));
    EXPECT_EQ(head.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << head;
    EXPECT_EQ(body, "got:abc");
    // Still kept alive.
    c.Send("GET /hello HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(c.ReadResponse(head, body));
    EXPECT_EQ(body, "hello");
  }
  {
    // A body nobody reads: the final status at once, and the connection ends after it.
    RawClient c(Port);
    c.Send("POST /nowhere HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
           "Connection: keep-alive\r\n\r\n");
    const std::string all = c.ReadToClose();
    EXPECT_EQ(all.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << all;
    EXPECT_EQ(all.find("100 Continue"), std::string::npos);
  }
  // curl sends its body as soon as the 100 comes (it would wait a whole minute otherwise).
  const Result r = Curl("--expect100-timeout 60 -H 'Expect: 100-continue' --data-binary 'a b' -w ' %{http_code}'",
                        "/upload");
  EXPECT_EQ(r.Out, "got:a b 201");
}

TEST_F(HttpServerTest, TimeOutsEndSlowAndIdleConnections) {
  // The workers run on the test's clock: each time-out is checked to the millisecond, and the
  // test's own steps may take as long as a loaded machine makes them. Three limits that differ
  // tell which one ended a connection.
  ManualTime = true;
  Timeouts.HeaderMs = 200;
  Timeouts.BodyMs = 300;
  Timeouts.IdleMs = 400;
  StartServer();
  const std::string timedOut = "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\n"
                               "Content-Length: 21\r\nConnection: close\r\n\r\n408 Request Timeout\r\n";
  const struct {
    const char* Name;
    std::string Request;
    uint32_t LimitMs;    // the time-out that ends it
    std::string Answer;  // everything the client receives before the server closes
  } Cases[] = {
      {"nothing sent", "", Timeouts.HeaderMs, ""},
      {"half a request line", "GET /a.txt HTT", Timeouts.HeaderMs, timedOut},
      {"a head without its empty line", "GET /a.txt HTTP/1.1\r\nHost: x\r\n", Timeouts.HeaderMs,
       timedOut},
      {"a body shorter than its length", "POST /upload HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       Timeouts.BodyMs, timedOut},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    RawClient client(Port);
    client.Send(c.Request);
    ExpectEndsAfter(client, c.LimitMs, c.Answer);
  }
  {
    SCOPED_TRACE("an unread body shorter than its length, after the answer");
    RawClient client(Port);
    client.Send("POST /nowhere HTTP/1.1\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\nabc");
    std::string head, body;
    ASSERT_TRUE(client.ReadResponse(head, body));
    EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
    ExpectEndsAfter(client, Timeouts.BodyMs, "");
  }
  {
    SCOPED_TRACE("kept alive after an answer, then idle: closed without a word");
    RawClient client(Port);
    client.Send("GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    std::string head, body;
    ASSERT_TRUE(client.ReadResponse(head, body));
    EXPECT_EQ(body, "0123456789abcdefghij");
    ExpectEndsAfter(client, Timeouts.IdleMs, "");
  }
  // A client that keeps up is not cut off: a large answer taken at once, then the next request
  // just within the idle time-out.
  RawClient client(Port);
  std::string head, body;
  client.Send("GET /big.bin HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(client.ReadResponse(head, body));
  EXPECT_EQ(body.size(), 300000u);
  ASSERT_NO_FATAL_FAILURE(WaitUntilServerCaughtUp(client));
  ASSERT_NO_FATAL_FAILURE(MoveClock(Timeouts.IdleMs - 1));
  client.Send("GET /hello HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(client.ReadResponse(head, body));
  EXPECT_EQ(body, "hello");
}

TEST_F(HttpServerTest, ClientsLeavingInTheMiddleOfAFile) {
  StartServer();
  // The file goes out straight from the page cache; a client that leaves makes that write fail
  // (and would raise SIGPIPE, which kills a process that has not set it aside).
  for (int i = 0; i < 20; ++i) {
    RawClient c(Port);
    c.Send("GET /huge/huge.bin HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    std::string head, body;
    ASSERT_TRUE(c.ReadResponse(head, body, /*headOnly=*/true));
  }
  EXPECT_EQ(Curl("", "/a.txt").Out, "0123456789abcdefghij");
}

TEST_F(HttpServerTest, TlsWithOpenSslAndCurl) {
  StartServer(TAuthType::atNone, /*tls=*/true);
  const std::string port = std::to_string(Port);
  Result r = Shell("sh -c \"printf 'GET /hello HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet -connect 127.0.0.1:" +
                 port + " 2>/dev/null\"");
  EXPECT_NE(r.Out.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.substr(r.Out.size() - 5), "hello");
  r = Shell("curl -sS --max-time 10 --cacert " + Root + "/cert.pem -w ' %{http_code}' https://127.0.0.1:" + port +
          "/a.txt");
  EXPECT_EQ(r.Out, "0123456789abcdefghij 200");
  r = Shell("curl -sS --max-time 10 -H 'Connection: keep-alive' --cacert " + Root +
          "/cert.pem -w '%{num_connects}' -o /dev/null https://127.0.0.1:" + port + "/a.txt -o /dev/null https://127.0.0.1:" +
          port + "/big.bin");
  EXPECT_EQ(r.Out, "10");
}

}  // namespace
}  // namespace zv
