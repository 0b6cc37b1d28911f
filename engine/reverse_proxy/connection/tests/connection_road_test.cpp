// The request road of ReverseProxyClientClass driven in-process: the framework's HTTP server on
// a loopback port accepts, a small harness plays listener and worker on one thread (the site
// module plays them in the engine), real Python back ends from tests/fixtures answer, and curl
// or a raw socket is the client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/settings_file.h"
#include "engine/reverse_proxy/auth/login_sessions.h"
#include "engine/mtserver/http_server.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "platform/loop/event_loop.h"
#include "platform/loop/timer.h"
#include "tests/e2e/python_backend.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

// How long a wait for something the test set in motion may take: far beyond a loaded machine's
// slowest, so that only a fault runs it out.
constexpr std::chrono::milliseconds kReadLimit = 30000ms;

// Waits, boundedly, for a state the test has set in motion; false when it did not come in time.
template <class State>
bool WaitUntil(State state) {
  const auto giveUp = std::chrono::steady_clock::now() + kReadLimit;
  while (!state()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A Python back end from tests/fixtures that has started (its port is known).
class Backend : public e2e::PythonBackend {
 public:
  explicit Backend(const std::string& name, const std::string& certificate = "",
                   const std::string& key = "")
      : PythonBackend(name, certificate, key), Port(PythonBackend::Port()) {
    if (Port == 0) throw std::runtime_error("back end " + name + " did not start");
  }
  const int Port;
};

// A loopback port that refuses connections (bound, never listening).
int RefusingPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  static std::vector<int> keep;  // held for the test's life so the port stays unused
  keep.push_back(fd);
  return ntohs(a.sin_port);
}

// A loopback port that accepts connections (the kernel's backlog) and never answers.
int SilentPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  static std::vector<int> keep;
  keep.push_back(fd);
  return ntohs(a.sin_port);
}

// Listener and worker of the connections, on one thread of its own.
class RoadHarness : public ReverseProxyListenerLink, public ReverseProxyWorkerLink {
 public:
  RoadHarness(ReverseProxyPermissions* site, ReverseProxySiteSnapshot snapshot)
      : FSettings(site), FSnapshot(std::move(snapshot)) {
    FDefault = site->FindURLRule("*://*");
    std::promise<int> port;
    auto ready = port.get_future();
    FThread = std::thread([this, &port] { Run(port); });
    Port = ready.get();
  }
  ~RoadHarness() override {
    platform::PostThreadMessage(FThreadId, platform::WM_QUIT, 0, 0);
    FThread.join();
  }

  // ReverseProxyListenerLink
  const ReverseProxySiteSnapshot& SiteSnapshot() override { return FSnapshot; }
  ReverseProxyPermissions* SiteSettings() override { return FSettings; }
  URLRulePtr DefaultRule() override { return FDefault; }
  LoginSessionStore* LoginSessions() override { return &Sessions; }
  void PostConnectionFinished(ReverseProxyClientClass* c, rproxyClient* b) override {
    platform::PostThreadMessage(FThreadId, WM_CONNECTION_FINISHED, c, b);
  }
  // Each finished request's totals, in order (bytes to the client, bytes from it).
  void AddTraffic(uint64_t sent, uint64_t received) override {
    std::lock_guard<std::mutex> hold(FDDoSLock);
    FTraffic.emplace_back(sent, received);
  }
  std::vector<std::pair<uint64_t, uint64_t>> TakeTraffic() {
    std::lock_guard<std::mutex> hold(FDDoSLock);
    return std::exchange(FTraffic, {});
  }
  bool CheckClientConnectLimits(const std::string&) override { return true; }
  // The DDoS calls, recorded ("check <url>", "answer <url> <status>", "4xx", "404").
  bool CheckClientRequestLimits(const std::string&, const std::string& url, int, int, int,
                                int) override {
    RecordDDoSCall("check " + url);
    return true;
  }
  void RecordAnswer(const std::string&, const std::string& url, const std::string& status) override {
    RecordDDoSCall("answer " + url + " " + status);
  }
  void Record4xxAnswer(const std::string&) override { RecordDDoSCall("4xx"); }
  void Record404Answer(const std::string&) override { RecordDDoSCall("404"); }
  std::vector<std::string> TakeDDoSCalls() {
    std::lock_guard<std::mutex> hold(FDDoSLock);
    return std::exchange(FDDoSCalls, {});
  }
  // The connection-status lines built at the ticks since the last call.
  std::vector<std::string> TakeStatusLines() {
    std::lock_guard<std::mutex> hold(FDDoSLock);
    return std::exchange(FStatusLines, {});
  }
  // ReverseProxyWorkerLink
  void CountRequest() override { ++Requests; }
  void CountRAMHit() override {}
  void CountDiskHit() override {}
  void AddBytes(int64_t) override {}
  void RemoveConnection(ReverseProxyClientClass*) override {}

  int Port = 0;
  LoginSessionStore Sessions;
  std::atomic<int> Requests{0};
  std::atomic<int> Finished{0};
  std::atomic<int> Live{0};
  std::atomic<int> Lookups{0};
  // At the last tick: live connections waiting for a request, and those of them that hold a
  // request's state.
  std::atomic<int> IdleConnections{-1};
  std::atomic<int> IdleHolding{-1};
  std::atomic<int> IdleHoldingTexts{-1};  // idle connections with a text block of their own

 private:
  void RecordDDoSCall(std::string call) {
    std::lock_guard<std::mutex> hold(FDDoSLock);
    FDDoSCalls.push_back(std::move(call));
  }
  void RecordStatusLine(std::string line) {
    std::lock_guard<std::mutex> hold(FDDoSLock);
    FStatusLines.push_back(std::move(line));
  }
  std::mutex FDDoSLock;
  std::vector<std::string> FDDoSCalls;
  std::vector<std::string> FStatusLines;
  std::vector<std::pair<uint64_t, uint64_t>> FTraffic;

  void Run(std::promise<int>& port) {
    FThreadId = platform::GetCurrentThreadId();
    THttpMTServer server;
    server.SetAddr("127.0.0.1");
    server.SetPortValue("0");
    std::set<ReverseProxyClientClass*> live;
    server.OnCreateClient = [&](platform::TSocket handle) {
      auto* conn = new ReverseProxyClientClass(*this);
      conn->FBackendClient = new rproxyClient();
      conn->FWorkerThread = this;
      conn->Dup(handle);
      server.WSocketServer()->AddClientToList(conn);
      live.insert(conn);
      ++Live;
      conn->PrepareForConnection();
      server.WSocketServer()->AfterClientCreated(conn, 0, handle);
    };
    server.OnClientConnect = [this](THttpMTServer*, TWSocketMTClient* client, uint16_t) {
      auto* conn = static_cast<ReverseProxyClientClass*>(client);
      // The listener's connect-time admission (the site module's, in the engine).
      const std::string name = conn->ResolveClientHostName();
      if (name == "-1") {
        ++Lookups;
      } else if (!FSettings->CheckClientAccess(conn->ClientIP(), conn->FClientCountry, name)) {
        conn->RefuseClient();
      }
    };
    server.OnClientDisconnect = [](THttpMTServer*, TWSocketMTClient* client, uint16_t) {
      static_cast<ReverseProxyClientClass*>(client)->RequestRelease();
    };
    server.Start();
    // The worker's once-a-second step (faster here: the limits are whole seconds anyway).
    platform::TTimer tick;
    tick.SetInterval(200);
    tick.OnTimer = [&](platform::TTimer*) {
      int idle = 0, holding = 0, texts = 0;
      for (auto* conn : live) {
        if (conn->IsLive()) conn->CheckTimeouts();
        if (conn->IsLive()) RecordStatusLine(conn->BuildConnectionStatusLine());
        if (conn->IsLive() && conn->WaitsForRequest()) {
          ++idle;
          if (conn->HoldsRequestState()) ++holding;
          if (conn->HoldsTextsOfItsOwn()) ++texts;
        }
      }
      IdleHolding = holding;
      IdleHoldingTexts = texts;
      IdleConnections = idle;
    };
    tick.SetEnabled(true);
    port.set_value(std::stoi(server.Port()));
    platform::EventLoop::Current().RunMessageLoop([&](platform::Message& msg) {
      if (msg.message != WM_CONNECTION_FINISHED) return;
      auto* conn = reinterpret_cast<ReverseProxyClientClass*>(msg.wParam);
      auto* backend = reinterpret_cast<rproxyClient*>(msg.lParam);
      conn->ThreadAttach();
      server.WSocketServer()->RemoveClientFromList(conn);
      live.erase(conn);
      delete conn;
      if (backend != nullptr) {
        backend->ThreadAttach();
        delete backend;
      }
      --Live;
      ++Finished;
    });
    for (auto* conn : live) {
      server.WSocketServer()->RemoveClientFromList(conn);
      delete conn->FBackendClient;
      delete conn;
    }
    server.Stop();
  }

  ReverseProxyPermissions* FSettings;
  ReverseProxySiteSnapshot FSnapshot;
  URLRulePtr FDefault;
  std::thread FThread;
  platform::ThreadId FThreadId = 0;
};

struct CurlResult {
  int Exit = -1;
  std::string Head;  // response header lines
  std::string Body;
};

// Runs curl with the given arguments against the harness; the header and body are captured.
CurlResult Curl(const std::string& args) {
  static std::atomic<int> counter{0};
  const std::string base = ::testing::TempDir() + "/road_" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter++);
  const std::string cmd = "curl -s -S --max-time 20 -D " + base + ".h -o " + base + ".b " + args +
                          " 2>" + base + ".e";
  CurlResult r;
  r.Exit = WEXITSTATUS(std::system(cmd.c_str()));
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  r.Head = slurp(base + ".h");
  r.Body = slurp(base + ".b");
  for (const char* ext : {".h", ".b", ".e"}) std::remove((base + ext).c_str());
  return r;
}

// A blocking loopback client for raw exchanges.
class RawClient {
 public:
  explicit RawClient(int port, const char* from = nullptr) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() { ::close(FFd); }
  int Fd() const { return FFd; }
  void Send(const std::string& s) { ASSERT_EQ(::send(FFd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Reads until `done(what was read)`, the peer closes or `limit` passes.
  template <class Done>
  std::string ReadUntil(Done done, std::chrono::milliseconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end && !done(out)) {
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until the peer closes or `limit` passes.
  std::string ReadAll(std::chrono::milliseconds limit = kReadLimit) {
    return ReadUntil([](const std::string&) { return false; }, limit);
  }
  // Reads until at least `count` bytes are in: the start of a long answer (at most one read of
  // 64 KiB more), however fast the proxy relays the rest.
  std::string ReadAtLeast(size_t count, std::chrono::milliseconds limit = 30000ms) {
    return ReadUntil([count](const std::string& s) { return s.size() >= count; }, limit);
  }
  // Reads until `count` answers ("HTTP/1.1 " status lines with complete Content-Length bodies).
  std::string ReadAnswers(int count, std::chrono::milliseconds limit = kReadLimit) {
    return ReadUntil([count](const std::string& s) { return CompleteAnswers(s) >= count; }, limit);
  }
  static int CompleteAnswers(const std::string& s) {
    int count = 0;
    size_t pos = 0;
    while (true) {
      const size_t headEnd = s.find("\r\n\r\n", pos);
      if (headEnd == std::string::npos) return count;
      const size_t cl = s.find("Content-Length: ", pos);
      if (cl == std::string::npos || cl > headEnd) return count;
      const size_t len = std::stoul(s.substr(cl + 16));
      if (s.size() < headEnd + 4 + len) return count;
      ++count;
      pos = headEnd + 4 + len;
    }
  }

 private:
  int FFd = -1;
};

std::string Gunzip(const std::string& data) {
  z_stream s{};
  inflateInit2(&s, 16 + 15);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int r;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    r = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  } while (r == Z_OK);
  inflateEnd(&s);
  return r == Z_STREAM_END ? out : "<not gzip>";
}

class ConnectionRoadTest : public ::testing::Test {
 protected:
  // The back ends and the site are made once for all suites of this file (SharedCleanup ends
  // them after the last test).
  static void SetUpTestSuite() {
    if (Site != nullptr) return;
    char pattern[] = "/tmp/zv_road_XXXXXX";
    Folder = ::mkdtemp(pattern);
    ::setenv("ZV_HOME", Folder.c_str(), 1);
    CreateSettingsFileGlobals();
    One = new Backend("one");
    Two = new Backend("two");
    const std::string cert = Folder + "/tls-cert.pem", key = Folder + "/tls-key.pem";
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                             key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl req failed");
    Tls = new Backend("tls", cert, key);
    const std::string a = "127.0.0.1:" + std::to_string(One->Port);
    const std::string b = "127.0.0.1:" + std::to_string(Two->Port);
    const std::string dead = "127.0.0.1:" + std::to_string(RefusingPort());
    const std::string silent = "127.0.0.1:" + std::to_string(SilentPort());
    const std::string tls = "127.0.0.1:" + std::to_string(Tls->Port);
    // The first back end by a name, and an IPv6 address where nothing listens.
    const std::string named = "localhost:" + std::to_string(One->Port);
    const std::string six = "[::1]:" + std::to_string(One->Port);
    const std::string site =
        "[HTTPServerData]\r\n"
        "Domain Count=7\r\nDomain0=*://failover/\r\nDomain1=*://dead/\r\nDomain2=*://redir/\r\n"
        "Domain3=*://both/\r\nDomain4=*://silent/\r\nDomain5=*://tls/\r\nDomain6=*://*\r\n"
        "Servers=" + a + "/*50*-2*128*0*0*http://" + a + "/," + b + "/*50*-2*128*0*0*http://" + b +
        "/," + dead + "/*50*-2*128*0*0*http://" + dead + "/," + silent + "/*50*-2*128*0*0*http://" +
        silent + "/," + tls + "/*50*-2*128*0*0*https://" + tls + "/," + a +
        "/app/*50*-2*128*0*0*http://" + a + "/app/," + named + "/app/*50*-2*128*0*0*http://" +
        named + "/app/," + six + "/*50*-2*128*0*0*http://" + six + "/\r\n"
        "Settings=No***0**0***0*0****,No***0**0***0*0****,No***0**0***0*0****,"
        "No***0**0***0*0****,Yes***0**0***0*0****,No***0**0***0*0****,No***0**0***0*0****,"
        "No***0**0***0*0****\r\n"
        "Redirection Servers=www.example.org:80/*10*-2*No*No*302*http://www.example.org:80/*0\r\n"
        "Compression Type Count=1\r\nCompression Type 0=text/html text/plain*6\r\n"
        // The default rule keeps its settings in the site's own section.
        "TargetServers=http://" + a + "/\r\nLink Translation=1\r\n"
        "[HTTPServerData-*://failover/]\r\nTargetServers=http://" + dead + "/\r\n"
        "[HTTPServerData-*://dead/]\r\nTargetServers=http://" + dead + "/\r\n"
        "[HTTPServerData-*://redir/]\r\nTargetRedirServers=rdhttp://www.example.org:80/\r\n"
        "[HTTPServerData-*://both/]\r\nTargetServers=http://" + a + "/,http://" + b + "/\r\n"
        "[HTTPServerData-*://silent/]\r\nTargetServers=http://" + silent + "/\r\n"
        "[HTTPServerData-*://tls/]\r\nTargetServers=ssl://" + tls + "/\r\n";
    std::ofstream(SettingsFilePath("Road"), std::ios::binary) << site;
    Site = new ReverseProxyPermissions("Road");
    Site->LoadSettings(8080, 8443);
    // The fail-over rule lists the dead server and then the live one.
    Site->FindURLRule("*://failover/")->SetTargetServers({"http://" + dead + "/", "http://" + a + "/"});
  }
 public:
  static void Cleanup() {
    delete Site;
    Site = nullptr;
    delete One;
    delete Two;
    delete Tls;
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }
 protected:
  void SetUp() override {
    ReverseProxySiteSnapshot& snap = Snapshot;
    snap.SiteName = "Road";
    snap.LocalPort = "8080";
    snap.HTTPPortText = "8080";
    snap.HTTPSPortText = "8443";
    snap.AdminEmailAddress = "admin@example.org";
    snap.TransferTimeout = 1;  // a back end that says nothing for a second has failed
    Harness = std::make_unique<RoadHarness>(Site, snap);
  }
  void TearDown() override {
    // Every connection, whatever ended it, is handed back with its back-end client.
    EXPECT_TRUE(WaitUntil([&] { return Harness->Live == 0; }))
        << "gave up waiting for every connection to be handed back; still out: " << Harness->Live;
    Harness.reset();
  }

  std::string Url(const std::string& host, const std::string& path) const {
    return "--resolve " + host + ":" + std::to_string(Harness->Port) + ":127.0.0.1 'http://" + host +
           ":" + std::to_string(Harness->Port) + path + "'";
  }

  static inline std::string Folder;
  static inline Backend* One = nullptr;
  static inline Backend* Two = nullptr;
  static inline Backend* Tls = nullptr;
  static inline ReverseProxyPermissions* Site = nullptr;
  ReverseProxySiteSnapshot Snapshot;  // subclasses change it in their constructor
  std::unique_ptr<RoadHarness> Harness;
};

bool HeadHas(const std::string& head, const std::string& line) {
  return head.find(line + "\r\n") != std::string::npos;
}

TEST_F(ConnectionRoadTest, GetHeadAndPostAreRelayedByteExact) {
  const CurlResult get = Curl(Url("www.site", "/big?bytes=300000"));
  ASSERT_EQ(get.Exit, 0);
  EXPECT_TRUE(HeadHas(get.Head, "HTTP/1.1 200 OK")) << get.Head;
  ASSERT_EQ(get.Body.size(), 300000u);
  for (size_t i = 0; i < get.Body.size(); ++i) {
    ASSERT_EQ(static_cast<unsigned char>(get.Body[i]), ((i % 65536) * 7 + 3) & 0xFF) << i;
  }
  const CurlResult head = Curl("-I " + Url("www.site", "/big?bytes=12345"));
  EXPECT_TRUE(HeadHas(head.Head, "Content-Length: 12345")) << head.Head;
  EXPECT_EQ(head.Body, head.Head);  // with -I curl writes the header as its output: no body came

  std::string body;
  for (int i = 0; i < 70000; ++i) body += static_cast<char>('a' + i % 26);
  body += std::string("\0\r\n\xff", 4);
  const std::string file = ::testing::TempDir() + "/road_post_body";
  std::ofstream(file, std::ios::binary) << body;
  const CurlResult post = Curl("--data-binary @" + file + " " + Url("www.site", "/echo?q=1"));
  ASSERT_EQ(post.Exit, 0);
  const size_t split = post.Body.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(post.Body.substr(split + 4), body);
  EXPECT_NE(post.Body.find("POST /echo?q=1 HTTP/1.1"), std::string::npos) << post.Body.substr(0, split);
  EXPECT_NE(post.Body.find("X-Forwarded-For: 127.0.0.1"), std::string::npos);
  std::remove(file.c_str());
}

TEST_F(ConnectionRoadTest, KeepAliveReusesOneBackendConnectionAndPipelinedAnswersComeInOrder) {
  RawClient client(Harness->Port);
  client.Send("GET /echo?n=1 HTTP/1.1\r\nHost: www.site\r\n\r\n");
  const std::string first = client.ReadAnswers(1);
  client.Send("GET /echo?n=2 HTTP/1.1\r\nHost: www.site\r\n\r\n");
  const std::string second = client.ReadAnswers(1);
  auto conn = [](const std::string& s) {
    const size_t p = s.find("X-Conn: ");
    return p == std::string::npos ? std::string("?") : s.substr(p + 8, s.find("\r\n", p) - p - 8);
  };
  EXPECT_NE(conn(first), "?") << first;
  EXPECT_EQ(conn(first), conn(second));  // the same back-end connection served both

  client.Send("GET /echo?p=1 HTTP/1.1\r\nHost: www.site\r\n\r\nGET /big?bytes=5 HTTP/1.1\r\nHost: www.site\r\n\r\n"
              "GET /echo?p=3 HTTP/1.1\r\nHost: www.site\r\n\r\n");
  const std::string piped = client.ReadAnswers(3);
  const size_t a = piped.find("GET /echo?p=1");
  const size_t b = piped.find("Content-Length: 5\r\n");
  const size_t c = piped.find("GET /echo?p=3");
  ASSERT_NE(a, std::string::npos) << piped;
  ASSERT_NE(b, std::string::npos) << piped;
  ASSERT_NE(c, std::string::npos) << piped;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

// Each request on a kept-alive connection is routed by its own Host, read as rules read it (no
// case, no trailing dot, no port or user part), whether it repeats the last one's form or not:
// "redir" names a redirecting rule, "www.site" the default one.
TEST_F(ConnectionRoadTest, EachKeptAliveRequestIsRoutedByItsOwnHost) {
  const std::pair<std::string_view, int> steps[] = {
      {"www.site", 200},   {"REDIR.", 302},   {"redir", 302},    {"www.site", 200},
      {"Redir:8080", 302}, {"www.site", 200}, {"www.site", 200}, {"user@rEdIr.:8080", 302},
      {"redir", 302},      {"WWW.Site", 200}, {"a..b", 400},
  };
  RawClient client(Harness->Port);
  for (const auto& [host, status] : steps) {
    SCOPED_TRACE(host);
    client.Send("GET /echo HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
    const std::string answer = client.ReadAnswers(1);
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(status)) << answer;
  }
}

// Requests each with headers the one before had not, or without the ones it had: a cookie, a
// compressed (buffered) answer, a range (which rules compression out). `close` asks for a new
// connection per request (the connection object and its request groups come from the pools,
// recycled); else they share one kept-alive connection.
void ExpectEachRequestStartsFromTheDefaults(int port, bool close) {
  struct Case {
    std::string Request, Expected;
    bool Gzip;  // the answer is compressed
  };
  const std::string gzip = "Accept-Encoding: gzip\r\n";
  const std::string last = close ? "Connection: close\r\n\r\n" : "\r\n";
  const Case cases[] = {
      {"GET /page?bytes=200000 HTTP/1.1\r\nHost: www.site\r\n" + gzip + "Cookie: a=1\r\n" + last,
       "Content-Type: text/html", true},
      {"GET /echo?n=2 HTTP/1.1\r\nHost: www.site\r\n" + last, "GET /echo?n=2 HTTP/1.1", false},
      {"GET /page?bytes=5000 HTTP/1.1\r\nHost: www.site\r\n" + gzip + "Range: bytes=0-99\r\n" +
           last,
       "Content-Type: text/html", false},
      {"GET /page?bytes=200000 HTTP/1.1\r\nHost: www.site\r\n" + gzip + last,
       "Content-Type: text/html", true},
      {"GET /echo?n=5 HTTP/1.1\r\nHost: www.site\r\nCookie: b=2\r\n" + last, "Cookie: b=2", false},
      {"GET /echo?n=6 HTTP/1.1\r\nHost: www.site\r\n" + last, "GET /echo?n=6 HTTP/1.1", false},
  };
  std::unique_ptr<RawClient> client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Request);
    if (!client || close) client = std::make_unique<RawClient>(port);
    client->Send(c.Request);
    const std::string answer = client->ReadAnswers(1);
    const size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer;
    const std::string head = answer.substr(0, headEnd + 2);
    EXPECT_NE(answer.find(c.Expected), std::string::npos) << head;
    EXPECT_EQ(HeadHas(head, "Content-Encoding: gzip"), c.Gzip) << head;
    EXPECT_EQ(answer.find("Cookie: a=1"), std::string::npos) << head;
    if (c.Request.find("Cookie: b=2") == std::string::npos) {
      EXPECT_EQ(answer.find("Cookie: b=2"), std::string::npos) << head;
    }
  }
}

TEST_F(ConnectionRoadTest, EachKeptAliveRequestStartsFromTheDefaults) {
  ExpectEachRequestStartsFromTheDefaults(Harness->Port, /*close=*/false);
}

TEST_F(ConnectionRoadTest, EachNewConnectionStartsFromTheDefaults) {
  ExpectEachRequestStartsFromTheDefaults(Harness->Port, /*close=*/true);
}

TEST_F(ConnectionRoadTest, AnIdleKeptAliveConnectionHoldsNoRequestState) {
  // A rule whose answer without credentials is a Digest challenge: its realm, nonce and
  // opaque are written for that answer only.
  URLRulePtr rule = Site->AddURLRule("*://digest/", false, true);
  ASSERT_TRUE(rule);
  rule->SetTargetServers({"http://127.0.0.1:" + std::to_string(One->Port) + "/"});
  rule->SetAuthType(AuthDigest);
  ASSERT_TRUE(rule->AddAuthUser("ann", "pw"));
  struct Case {
    std::string Request, Expected, NextHost;
    int Holding;  // idle connections that hold some of it
  };
  const Case cases[] = {
      {"GET /echo?n=1 HTTP/1.1\r\nHost: www.site\r\nCookie: a=1\r\n\r\n", "GET /echo?n=1",
       "www.site", 0},
      {"GET /echo?n=1 HTTP/1.1\r\nHost: digest\r\n\r\n", "WWW-Authenticate: Digest ", "www.site",
       0},
      // An https back end: the connection keeps its TLS context for the next request to the
      // same back end, and its back-end client the server name its connection was verified
      // for (a setting text of its own); then a request to a plain back end.
      {"GET /echo?n=1 HTTP/1.1\r\nHost: tls\r\n\r\n", "X-Server: tls", "tls", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Request);
    RawClient client(Harness->Port);
    client.Send(c.Request);
    const std::string answer = client.ReadAnswers(1);
    ASSERT_NE(answer.find(c.Expected), std::string::npos) << answer;
    Harness->IdleConnections = -1;
    ASSERT_TRUE(WaitUntil([&] { return Harness->IdleConnections == 1; }))
        << "gave up waiting for the connection to go idle; idle ones: " << Harness->IdleConnections;
    EXPECT_EQ(Harness->IdleHolding, c.Holding);
    // A GET answered 200 or 401, from a plain or an https back end: the texts it keeps are the
    // shared constants of their usual values.
    EXPECT_EQ(Harness->IdleHoldingTexts, 0);
    // The next request on it borrows again and is served as usual.
    client.Send("GET /echo?n=2 HTTP/1.1\r\nHost: " + c.NextHost + "\r\n\r\n");
    const std::string next = client.ReadAnswers(1);
    EXPECT_NE(next.find("GET /echo?n=2"), std::string::npos) << next;
    EXPECT_NE(next.find("X-Server: " + std::string(c.NextHost == "tls" ? "tls" : "one")),
              std::string::npos) << next;
    if (c.NextHost == "tls") {
      client.Send("GET /echo?n=3 HTTP/1.1\r\nHost: www.site\r\n\r\n");
      const std::string plain = client.ReadAnswers(1);
      EXPECT_NE(plain.find("GET /echo?n=3"), std::string::npos) << plain;
      EXPECT_NE(plain.find("X-Server: one"), std::string::npos) << plain;
    }
  }
  Site->RemoveURLRule("*://digest/");
}

TEST_F(ConnectionRoadTest, AHeadInPiecesAndARequestSentDuringAnAnswerAreServedInOrder) {
  RawClient client(Harness->Port);
  // A head arriving a few bytes at a time: what came so far waits for the rest of its line.
  const std::string head = "GET /echo?n=1 HTTP/1.1\r\nHost: www.site\r\n\r\n";
  for (size_t i = 0; i < head.size(); i += 7) {
    client.Send(head.substr(i, 7));
    std::this_thread::sleep_for(2ms);  // most pieces arrive in reads of their own
  }
  const std::string first = client.ReadAnswers(1);
  EXPECT_NE(first.find("GET /echo?n=1"), std::string::npos) << first;

  // The next request is sent while the answer before it is still streaming: it waits in the
  // socket and is answered after that answer's last byte.
  constexpr size_t Size = 20000000;
  client.Send("GET /big?bytes=" + std::to_string(Size) + " HTTP/1.1\r\nHost: www.site\r\n\r\n");
  // Read a part of the answer: its status line and what came with it (reading for a while
  // instead took the whole answer on a quiet machine).
  std::string all = client.ReadAtLeast(16);
  ASSERT_EQ(all.rfind("HTTP/1.1 200 OK", 0), 0u) << all.substr(0, 200);
  ASSERT_LT(all.size(), Size);
  client.Send("GET /echo?n=2 HTTP/1.1\r\nHost: www.site\r\n\r\n");
  // A bound for a failure only: 20 MB under the sanitizers on a loaded machine.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (RawClient::CompleteAnswers(all) < 2 && std::chrono::steady_clock::now() < end) {
    all += client.ReadAll(200ms);
  }
  ASSERT_EQ(RawClient::CompleteAnswers(all), 2);
  const size_t second = all.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(all.find("\r\n\r\n") + 4 + Size, second);  // the whole body came first
  EXPECT_NE(all.find("GET /echo?n=2", second), std::string::npos);
}

TEST_F(ConnectionRoadTest, FailoverAndThe503Page) {
  const CurlResult over = Curl(Url("failover", "/echo"));
  EXPECT_TRUE(HeadHas(over.Head, "HTTP/1.1 200 OK")) << over.Head;
  EXPECT_TRUE(HeadHas(over.Head, "X-Server: one"));
  const CurlResult dead = Curl(Url("dead", "/x?<script>"));
  EXPECT_TRUE(HeadHas(dead.Head, "HTTP/1.1 503 Server Unavailable")) << dead.Head;
  EXPECT_TRUE(HeadHas(dead.Head, "Content-Length: " + std::to_string(dead.Body.size())));
  EXPECT_GE(dead.Body.size(), 1025u);
  EXPECT_EQ(dead.Body.find("<script>"), std::string::npos);  // escaped
  const CurlResult shortUrl = Curl(Url("dead", "/"));
  EXPECT_TRUE(HeadHas(shortUrl.Head, "Content-Length: 1025")) << shortUrl.Head;
  // A back end that accepts and never answers, and one that closes without an answer.
  const auto start = std::chrono::steady_clock::now();
  const CurlResult silent = Curl(Url("silent", "/"));
  EXPECT_TRUE(HeadHas(silent.Head, "HTTP/1.1 503 Server Unavailable")) << silent.Head;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const CurlResult garbage = Curl(Url("www.site", "/raw?name=garbage"));
  EXPECT_TRUE(HeadHas(garbage.Head, "HTTP/1.1 503 Server Unavailable")) << garbage.Head;
  // A back end's own 502 is a failing back end too.
  const CurlResult bad = Curl(Url("www.site", "/status?code=502"));
  EXPECT_TRUE(HeadHas(bad.Head, "HTTP/1.1 503 Server Unavailable")) << bad.Head;
}

// With the site's DDoS firewall on, a request is checked once and its answer counted once, also
// when a fail-over sent it to a second server; the URL key has no query string.
TEST_F(ConnectionRoadTest, EachRequestIsCheckedOnceAndItsAnswerCountedOnce) {
  const DDoSFirewallSettings before = Site->GetDDoSFirewallSettings();
  DDoSFirewallSettings ddos = before;
  ddos.Enabled = true;
  ddos.IgnoreURLQueryString = true;
  Site->SetDDoSFirewallSettings(ddos);
  const struct {
    const char* Host;
    const char* Path;
    std::vector<std::string> Counts;  // after the check, with "<url>" for the checked URL
  } Cases[] = {
      {"failover", "/echo?q=1", {"answer <url> 200"}},
      {"www.site", "/status?code=403", {"answer <url> 403"}},
      {"www.site", "/status?code=404", {"answer <url> 404"}},
      {"redir", "/a/b", {"answer <url> 302"}},
      // The 503 page, when no server is left, counts as a 404.
      {"dead", "/x", {"404"}},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.Host) + c.Path);
    (void)Curl(Url(c.Host, c.Path));
    const std::vector<std::string> calls = Harness->TakeDDoSCalls();
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls[0].rfind("check ", 0), 0u) << calls[0];
    const std::string url = calls[0].substr(6);
    EXPECT_EQ(url.find('?'), std::string::npos) << url;
    std::vector<std::string> expected = {calls[0]};
    for (std::string count : c.Counts) {
      if (const size_t at = count.find("<url>"); at != std::string::npos) count.replace(at, 5, url);
      expected.push_back(count);
    }
    EXPECT_EQ(calls, expected);
  }
  Site->SetDDoSFirewallSettings(before);
}

TEST_F(ConnectionRoadTest, RedirectRuleAndLocationAndCookieRewriting) {
  const CurlResult redir = Curl(Url("redir", "/a/b"));
  EXPECT_TRUE(HeadHas(redir.Head, "HTTP/1.1 302 Found")) << redir.Head;
  EXPECT_TRUE(HeadHas(redir.Head, "Location: http://www.example.org/")) << redir.Head;

  const std::string backendUrl = "http://127.0.0.1:" + std::to_string(One->Port) + "/next";
  const CurlResult moved = Curl(Url("www.site", "/redirect?code=302&to=" + backendUrl));
  EXPECT_TRUE(HeadHas(moved.Head, "Location: http://www.site:8080/next")) << moved.Head;

  const CurlResult cookie = Curl(Url("www.site", "/cookie"));
  EXPECT_NE(cookie.Head.find("Set-Cookie: sid=1; Path=/; domain=www.site; HttpOnly"), std::string::npos)
      << cookie.Head;
  EXPECT_NE(cookie.Head.find("Set-Cookie: pref=2; path=/app/x"), std::string::npos);
}

TEST_F(ConnectionRoadTest, EachKeptAliveRequestReachesItsOwnServersPathAndCookieBase) {
  // One server with a base path, one without, in turns on one kept-alive connection: the path
  // sent and a cookie's path rewritten by the base path are each of their own request's server.
  URLRulePtr rule = Site->AddURLRule("*://base/", false, true);
  ASSERT_TRUE(rule);
  rule->SetTargetServers({"http://127.0.0.1:" + std::to_string(One->Port) + "/app/"});
  const struct {
    const char* Host;
    const char* Path;
    const char* Expected;  // in the answer
  } steps[] = {
      {"www.site", "/cookie", "Set-Cookie: pref=2; path=/app/x\r\n"},
      {"base", "/cookie", "Set-Cookie: pref=2; path=/x\r\n"},
      {"www.site", "/cookie", "Set-Cookie: pref=2; path=/app/x\r\n"},
      {"base", "/echo?n=4", "\r\n\r\nGET /app/echo?n=4 HTTP/1.1\r\n"},
      {"base", "/echo", "\r\n\r\nGET /app/echo HTTP/1.1\r\n"},
      {"www.site", "/echo?n=6", "\r\n\r\nGET /echo?n=6 HTTP/1.1\r\n"},
      {"base", "/cookie", "Set-Cookie: pref=2; path=/x\r\n"},
      {"base", "/echo?a=%20b&c=%23d", "\r\n\r\nGET /app/echo?a=%20b&c=%23d HTTP/1.1\r\n"},
      {"www.site", "/echo?n=9", "\r\n\r\nGET /echo?n=9 HTTP/1.1\r\n"},
  };
  RawClient client(Harness->Port);
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.Host) + s.Path);
    client.Send(std::string("GET ") + s.Path + " HTTP/1.1\r\nHost: " + s.Host + "\r\n\r\n");
    const std::string answer = client.ReadAnswers(1);
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
    EXPECT_NE(answer.find(s.Expected), std::string::npos) << answer;
  }
  Site->RemoveURLRule("*://base/");
}

TEST_F(ConnectionRoadTest, EachKeptAliveRequestHasItsOwnRulePathAndHost) {
  // On one kept-alive connection, requests in turns under rules whose paths have one length and
  // differ in one byte, under the site's rule and under another host's rule, the host written
  // in other cases and with a port: each cookie path and each rewritten Location is that of its
  // own request's rule and host (the texts a request's head writes are its own request's).
  const std::string target = "http://127.0.0.1:" + std::to_string(One->Port) + "/";
  for (const char* pattern : {"*://www.site/pub/", "*://www.site/puc/"}) {
    URLRulePtr rule = Site->AddURLRule(pattern, false, true);
    ASSERT_TRUE(rule);
    rule->SetTargetServers({target});
  }
  const std::string moved = "/redirect?code=302&to=" + target + "next";
  const struct {
    const char* Host;
    std::string Path;
    const char* Expected;  // in the answer
  } steps[] = {
      {"www.site", "/pub/cookie", "Set-Cookie: pref=2; path=/pub/app/x\r\n"},
      {"www.site", "/puc/cookie", "Set-Cookie: pref=2; path=/puc/app/x\r\n"},
      {"www.site", "/cookie", "Set-Cookie: pref=2; path=/app/x\r\n"},
      {"WWW.SITE:8080", moved, "Location: http://www.site:8080/next\r\n"},
      {"www.site", "/puc/cookie", "Set-Cookie: pref=2; path=/puc/app/x\r\n"},
      {"redir", "/a/b", "Location: http://www.example.org/\r\n"},
      {"www.site", moved, "Location: http://www.site:8080/next\r\n"},
      {"www.site", "/pub/cookie", "Set-Cookie: pref=2; path=/pub/app/x\r\n"},
  };
  RawClient client(Harness->Port);
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.Host) + s.Path);
    client.Send("GET " + s.Path + " HTTP/1.1\r\nHost: " + s.Host + "\r\n\r\n");
    const std::string answer = client.ReadAnswers(1);
    EXPECT_NE(answer.find(s.Expected), std::string::npos) << answer;
  }
  Site->RemoveURLRule("*://www.site/pub/");
  Site->RemoveURLRule("*://www.site/puc/");
}

TEST_F(ConnectionRoadTest, KeptAliveRequestsInTurnsToANumberANameAndAnUnreachableAddress) {
  // One kept-alive client asks in turns for back ends named by a number, by a name and by an
  // IPv6 number where nothing listens: each served request reaches its own back end with its
  // own path, the refused one fails alone, and the next requests are served as before.
  const std::string port = std::to_string(One->Port);
  const struct {
    const char* Pattern;
    std::string Target;
  } rules[] = {{"*://num/", "http://127.0.0.1:" + port + "/app/"},
               {"*://name/", "http://localhost:" + port + "/app/"},
               {"*://six/", "http://[::1]:" + port + "/"}};
  for (const auto& r : rules) {
    URLRulePtr rule = Site->AddURLRule(r.Pattern, false, true);
    ASSERT_TRUE(rule);
    rule->SetTargetServers({r.Target});
  }
  const struct {
    const char* Host;
    const char* Path;
    const char* Expected;  // in the answer; nullptr: a refusal of the server's
  } steps[] = {
      {"num", "/echo?n=1", "\r\n\r\nGET /app/echo?n=1 HTTP/1.1\r\n"},
      {"name", "/echo?n=2", "\r\n\r\nGET /app/echo?n=2 HTTP/1.1\r\n"},
      {"num", "/echo?n=3", "\r\n\r\nGET /app/echo?n=3 HTTP/1.1\r\n"},
      {"six", "/echo?n=4", nullptr},
      {"name", "/echo?n=5", "\r\n\r\nGET /app/echo?n=5 HTTP/1.1\r\n"},
      {"six", "/echo?n=6", nullptr},
      {"num", "/echo?n=7", "\r\n\r\nGET /app/echo?n=7 HTTP/1.1\r\n"},
  };
  auto client = std::make_unique<RawClient>(Harness->Port);
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.Host) + s.Path);
    client->Send(std::string("GET ") + s.Path + " HTTP/1.1\r\nHost: " + s.Host + "\r\n\r\n");
    const std::string answer = client->ReadAnswers(1);
    if (s.Expected == nullptr) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 5", 0), 0u) << answer;
      if (answer.find("Connection: close") != std::string::npos) {
        client = std::make_unique<RawClient>(Harness->Port);
      }
      continue;
    }
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
    EXPECT_NE(answer.find("X-Server: one"), std::string::npos) << answer;
    EXPECT_NE(answer.find(s.Expected), std::string::npos) << answer;
  }
  for (const auto& r : rules) Site->RemoveURLRule(r.Pattern);
}

TEST_F(ConnectionRoadTest, ChunkedBodiesAndCompression) {
  const CurlResult chunked = Curl(Url("www.site", "/chunked?n=50&size=1000"));
  EXPECT_TRUE(HeadHas(chunked.Head, "Transfer-Encoding: chunked")) << chunked.Head;
  EXPECT_EQ(chunked.Body.size(), 50000u);
  EXPECT_EQ(chunked.Body.substr(1000, 3), "bbb");

  // An HTTP/1.0 client gets the body de-chunked and the connection closed at its end.
  const CurlResult old = Curl("--http1.0 " + Url("www.site", "/chunked?n=5&size=10"));
  EXPECT_TRUE(HeadHas(old.Head, "HTTP/1.0 200 OK")) << old.Head;
  EXPECT_EQ(old.Head.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(old.Body, std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c') +
                          std::string(10, 'd') + std::string(10, 'e'));

  const CurlResult plain = Curl(Url("www.site", "/page?bytes=200000"));
  const CurlResult gz = Curl("-H 'Accept-Encoding: gzip' " + Url("www.site", "/page?bytes=200000"));
  EXPECT_TRUE(HeadHas(gz.Head, "Content-Encoding: gzip")) << gz.Head;
  EXPECT_LT(gz.Body.size(), 20000u);
  EXPECT_EQ(Gunzip(gz.Body), plain.Body);
  const CurlResult compressed = Curl("--compressed " + Url("www.site", "/page?bytes=5000"));
  EXPECT_EQ(compressed.Body, Curl(Url("www.site", "/page?bytes=5000")).Body);
}

TEST_F(ConnectionRoadTest, PagesOfATranslatingRuleLinkToThePublicSite) {
  const std::string backEnd = "127.0.0.1:" + std::to_string(One->Port);
  for (const char* encoding : {"", "--compressed "}) {
    SCOPED_TRACE(encoding);
    const CurlResult page = Curl(encoding + Url("www.site", "/links"));
    ASSERT_TRUE(HeadHas(page.Head, "HTTP/1.1 200 OK")) << page.Head;
    EXPECT_EQ(page.Body.find(backEnd), std::string::npos) << page.Body;
    EXPECT_NE(page.Body.find("href=\"http://www.site:8080/docs/a.html\""), std::string::npos)
        << page.Body;
    EXPECT_NE(page.Body.find("src=\"http://www.site:8080/img/b.png\""), std::string::npos);
    EXPECT_NE(page.Body.find("href=\"http://www.site:8080/css/site.css\""), std::string::npos);
    EXPECT_NE(page.Body.find("href=\"mailto:info@example.com\""), std::string::npos);
    EXPECT_NE(page.Body.find("srcset=\"x.png 2x\""), std::string::npos);
  }
}

TEST_F(ConnectionRoadTest, AnHttpsBackEndIsReachedOverTls) {
  const CurlResult get = Curl(Url("tls", "/echo?over=tls"));
  EXPECT_TRUE(HeadHas(get.Head, "HTTP/1.1 200 OK")) << get.Head;
  EXPECT_TRUE(HeadHas(get.Head, "X-Server: tls"));
  EXPECT_NE(get.Body.find("GET /echo?over=tls HTTP/1.1"), std::string::npos) << get.Body;
}

// The back end's hop-by-hop lines (the fixed names in any case, and those its Connection value
// names) and its Server and Content-Length stay behind; every other line is relayed as it came.
TEST_F(ConnectionRoadTest, TheBackEndsHopByHopLinesStayBehind) {
  const CurlResult get = Curl(Url("www.site", "/raw?name=hop-by-hop&keep=1"));
  ASSERT_EQ(get.Exit, 0);
  EXPECT_EQ(get.Body, "ok");
  for (const char* kept :
       {"X-Kept: 1", "Content-Type: text/plain", "X-Privat: kept", "Content-Length: 2"}) {
    EXPECT_TRUE(HeadHas(get.Head, kept)) << kept << "\n" << get.Head;
  }
  for (const char* dropped :
       {"connection: X-Private", "X-Private:", "KEEP-ALIVE:", "TE:", "Upgrade:", "Trailer:",
        "Proxy-Connection:", "Proxy-Authenticate:", "Server: origin"}) {
    EXPECT_EQ(get.Head.find(dropped), std::string::npos) << dropped << "\n" << get.Head;
  }
}

// On one kept-alive connection to one back end, each answer's status line and lines are its
// own, whole or in one-byte pieces, after an answer of another form: a reason phrase of the back
// end's, none, an HTTP/1.0 back end, an HTTP/1.0 client, names in odd case, values with blanks
// around them, a repeated name and a line ended by a bare LF.
TEST_F(ConnectionRoadTest, EachAnswerOnAKeptConnectionHasItsOwnStatusLineAndLines) {
  const struct {
    const char* Answer;  // the back end's (tests/fixtures/http_cli_backend.py)
    bool Pieces;         // sent one byte at a time
    const char* Client;  // the client's version
    std::string Status;
    std::vector<std::string> Lines;  // among the client's, each whole
  } steps[] = {
      {"reason", false, "HTTP/1.1", "HTTP/1.1 200 Fine Indeed", {}},
      {"no-reason", true, "HTTP/1.1", "HTTP/1.1 200", {}},
      {"odd-lines",
       true,
       "HTTP/1.1",
       "HTTP/1.1 299 Odd",
       {"x-a:  one  ", "X-A: two", "cOnTeNt-TyPe: text/x-odd", "Content-Length: 2"}},
      {"reason", true, "HTTP/1.0", "HTTP/1.0 200 Fine Indeed", {"Connection: keep-alive"}},
      {"old-kept", false, "HTTP/1.1", "HTTP/1.1 200 OK", {}},
      {"no-reason", false, "HTTP/1.0", "HTTP/1.0 200", {}},
      {"odd-lines", false, "HTTP/1.1", "HTTP/1.1 299 Odd", {"X-A: two"}},
      {"old-kept", true, "HTTP/1.1", "HTTP/1.1 200 OK", {}},
      {"reason", false, "HTTP/1.1", "HTTP/1.1 200 Fine Indeed", {}},
  };
  RawClient client(Harness->Port);
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(n) + " " + s.Answer);
    client.Send("GET /raw?keep=1&n=" + std::to_string(n++) + "&name=" + s.Answer +
                (s.Pieces ? "&pieces=1 " : " ") + s.Client +
                "\r\nHost: www.site\r\nConnection: keep-alive\r\n\r\n");
    const std::string answer = client.ReadAnswers(1);
    const size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer;
    const std::string head = answer.substr(0, headEnd + 2);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), s.Status) << head;
    for (const std::string& line : s.Lines)
      EXPECT_TRUE(HeadHas(head, line)) << line << "\n" << head;
    EXPECT_EQ(head.find("content-length:"), std::string::npos) << head;  // the proxy's own
    EXPECT_EQ(answer.substr(headEnd + 4), "ok");
  }
}

// A server's connection options as an administrator edits them: each request is sent with the
// options of its moment (here: chained through an HTTP proxy, the back end "one", and back).
TEST_F(ConnectionRoadTest, AnEditedServerSettingAppliesFromTheNextRequest) {
  URLRulePtr rule = Site->AddURLRule("*://chain/", false, true);
  ASSERT_TRUE(rule);
  const std::string two = "127.0.0.1:" + std::to_string(Two->Port);
  rule->SetTargetServers({"http://" + two + "/"});
  const std::string direct = "No***0**0***0*0****";
  const std::string viaOne = "No***0**0***0*1*1.1*127.0.0.1*" + std::to_string(One->Port) + "*";
  const struct {
    const std::string* Settings;
    const char* Server;
    std::string RequestLine;
  } cases[] = {
      {&direct, "two", "GET /echo?n=0 HTTP/1.1"},
      {&viaOne, "one", "GET http://" + two + "/echo?n=1 HTTP/1.1"},
      {&viaOne, "one", "GET http://" + two + "/echo?n=2 HTTP/1.1"},
      {&direct, "two", "GET /echo?n=3 HTTP/1.1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Site->SetServerSettings("http://" + two + "/", *c.Settings);
    const CurlResult get = Curl(Url("chain", "/echo?n=" + std::to_string(n++)));
    EXPECT_TRUE(HeadHas(get.Head, std::string("X-Server: ") + c.Server)) << n << get.Head;
    EXPECT_EQ(get.Body.rfind(c.RequestLine + "\r\n", 0), 0u) << n << get.Body;
  }
  Site->SetServerSettings("http://" + two + "/", direct);
  Site->RemoveURLRule("*://chain/");
}

TEST_F(ConnectionRoadTest, WebDavMethodsAreRelayedAndTraceIsNotImplemented) {
  const CurlResult propfind = Curl("-X PROPFIND -H 'Depth: 1' --data-binary '<x/>' " + Url("www.site", "/echo"));
  EXPECT_NE(propfind.Body.find("PROPFIND /echo HTTP/1.1"), std::string::npos) << propfind.Body;
  EXPECT_NE(propfind.Body.find("<x/>"), std::string::npos);
  const CurlResult del = Curl("-X DELETE " + Url("www.site", "/echo"));
  EXPECT_NE(del.Body.find("DELETE /echo HTTP/1.1"), std::string::npos) << del.Body;
  const CurlResult trace = Curl("-X TRACE " + Url("www.site", "/echo"));
  EXPECT_TRUE(HeadHas(trace.Head, "HTTP/1.1 501 Not Implemented")) << trace.Head;
}

TEST_F(ConnectionRoadTest, SmugglingAttemptsAreRefusedAndClosed) {
  const struct { const char* Name; std::string Request; const char* Status; } cases[] = {
      {"CL+TE", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"TE", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "411"},
      {"double CL", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
      {"GET with body", "GET /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", "400"},
      {"long line", "GET /echo HTTP/1.1\r\nHost: a\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", "431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RawClient client(Harness->Port);
    client.Send(c.Request + "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string answer = client.ReadAll();
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.Status, 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos);  // nothing smuggled through
  }
}

TEST_F(ConnectionRoadTest, ALargeBodyReachesASlowReaderByteExact) {
  // curl's receive rate limit makes the client slower than the back end: the relay must pause
  // the back end instead of buffering the body. The body is checked from the file as it lies.
  constexpr size_t Size = 100000000;
  const std::string file = ::testing::TempDir() + "/road_large_" + std::to_string(::getpid());
  const std::string cmd = "curl -s --max-time 60 --limit-rate 50M -o " + file + " " +
                          Url("www.site", "/big?bytes=" + std::to_string(Size));
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> piece(1 << 20);
  size_t at = 0;
  bool exact = true;
  while (in && exact) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const size_t n = static_cast<size_t>(in.gcount());
    for (size_t i = 0; i < n && exact; ++i, ++at) {
      exact = static_cast<unsigned char>(piece[i]) == (((at % 65536) * 7 + 3) & 0xFF);
    }
  }
  std::remove(file.c_str());
  EXPECT_TRUE(exact) << "first difference at " << at;
  EXPECT_EQ(at, Size);
}

TEST_F(ConnectionRoadTest, TheStatusLineShowsTheRequestAndItsProgress) {
  // A 20 MB answer read at 10 MB/s: the ticks see it in flight, then the connection idle.
  constexpr int64_t Size = 20000000;
  Harness->TakeStatusLines();
  const std::string cmd = "curl -s --max-time 60 --limit-rate 10M -o /dev/null " +
                          Url("www.site", "/big?bytes=" + std::to_string(Size));
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string front =
      "127.0.0.1*-*www.site*127.0.0.1:" + std::to_string(One->Port) + "*GET /big*";
  const std::string total = "/" + std::to_string(Size);
  int inFlight = 0;
  for (const std::string& line : Harness->TakeStatusLines()) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.rfind("127.0.0.1*-*www.site*", 0), 0u);
    if (line.rfind(front, 0) != 0 || line.size() <= front.size() + total.size() ||
        line.compare(line.size() - total.size(), total.size(), total) != 0) {
      continue;
    }
    const std::string sent = line.substr(front.size(), line.size() - front.size() - total.size());
    ASSERT_EQ(sent.find_first_not_of("0123456789"), std::string::npos);
    const int64_t count = std::stoll(sent);
    EXPECT_LE(count, Size);
    if (count > 0 && count < Size) ++inFlight;
  }
  EXPECT_GT(inFlight, 0);
}

TEST_F(ConnectionRoadTest, AClientThatLeavesMidAnswerReleasesTheConnection) {
  {
    RawClient client(Harness->Port);
    client.Send("GET /big?bytes=50000000 HTTP/1.1\r\nHost: www.site\r\n\r\n");
    const std::string some = client.ReadAtLeast(16);
    EXPECT_EQ(some.rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_LT(some.size(), 50000000u);
  }  // closed with most of the body unread
  EXPECT_TRUE(WaitUntil([&] { return Harness->Finished >= 1; }))
      << "gave up waiting for the connection to finish its request";
  EXPECT_EQ(Harness->Finished, 1);
  // The next client is served as usual.
  const CurlResult next = Curl(Url("www.site", "/echo"));
  EXPECT_TRUE(HeadHas(next.Head, "HTTP/1.1 200 OK")) << next.Head;
}

// A client that asked for the close and sent nothing more is not waited for: the connection is
// handed back once the answer is out, its end left to the kernel. One that sent more after its
// request may still be sending: its connection reads and drops what comes until it closes, so
// it never meets a reset (which could take the answer it has not read yet with it).
TEST_F(ConnectionRoadTest, AClientThatAskedToCloseIsNotWaitedForUnlessItMaySendMore) {
  const std::string closing = "GET /echo?n=1 HTTP/1.1\r\nHost: www.site\r\nConnection: close\r\n\r\n";
  const std::string behind = "GET /echo?n=2 HTTP/1.1\r\nHost: www.site\r\n\r\n";
  const struct {
    const char* Name;
    std::string Send;
    bool MaySendMore;
  } cases[] = {
      {"Connection: close", closing, false},
      {"HTTP/1.0", "GET /echo?n=1 HTTP/1.0\r\nHost: www.site\r\n\r\n", false},
      {"Connection: close, a request behind it", closing + behind, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int before = Harness->Finished;
    RawClient client(Harness->Port);
    client.Send(c.Send);
    const std::string answer = client.ReadAll();  // to the proxy's end of the stream
    EXPECT_EQ(RawClient::CompleteAnswers(answer), 1) << answer.substr(0, 300);
    if (!c.MaySendMore) {
      // The client keeps its socket open; the connection is released all the same.
      EXPECT_TRUE(WaitUntil([&] { return Harness->Finished != before; }))
          << "gave up waiting for the connection to be released";
      EXPECT_EQ(Harness->Finished, before + 1);
      continue;
    }
    client.Send(behind);  // met by a reset had the proxy closed its socket
    std::this_thread::sleep_for(200ms);
    int error = 0;
    socklen_t length = sizeof error;
    ASSERT_EQ(::getsockopt(client.Fd(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(Harness->Finished, before);  // waits for the client's end
    ::shutdown(client.Fd(), SHUT_WR);
    EXPECT_TRUE(WaitUntil([&] { return Harness->Finished != before; }))
        << "gave up waiting for the connection to be released after the client's end";
    EXPECT_EQ(Harness->Finished, before + 1);
  }
}

// The end of each answer finishes its request once, before the next request on the connection
// is read: kept-alive answers one after another, pipelined ones (the next request waiting in the
// socket when the answer's last bytes leave) and a client that half-closes after its requests.
// Each request's totals are the bytes that went each way.
TEST_F(ConnectionRoadTest, EachAnswersEndFinishesItsRequestOnceWithItsBytes) {
  const std::string echo = "GET /echo?n=1 HTTP/1.1\r\nHost: www.site\r\n\r\n";
  const std::string big = "GET /big?bytes=70000 HTTP/1.1\r\nHost: www.site\r\n\r\n";
  const std::string last = "GET /echo?n=3 HTTP/1.1\r\nHost: www.site\r\n\r\n";
  struct Case {
    const char* Name;
    std::vector<std::string> Sends;  // each sent after the answers to the ones before
    bool HalfClose;                  // the client shuts its side after the last send
  };
  const Case cases[] = {
      {"one after another", {echo, big, last}, false},
      {"pipelined", {echo + big + last}, false},
      {"pipelined, then half-closed", {echo + big + last}, true},
      {"small answers pipelined after a large one", {big + echo + last}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Harness->TakeTraffic();
    std::string received;
    size_t sent = 0;
    {
      RawClient client(Harness->Port);
      int answers = 0;
      for (size_t i = 0; i < c.Sends.size(); ++i) {
        client.Send(c.Sends[i]);
        sent += c.Sends[i].size();
        answers += c.Sends.size() == 1 ? 3 : 1;
        if (i + 1 == c.Sends.size() && c.HalfClose) ::shutdown(client.Fd(), SHUT_WR);
        received += client.ReadAnswers(answers - RawClient::CompleteAnswers(received), 10000ms);
      }
      ASSERT_EQ(RawClient::CompleteAnswers(received), 3) << received.substr(0, 300);
      if (c.HalfClose) received += client.ReadAll();  // the proxy closes after the last
    }
    // In order: the first request's answer, then the second's, then the third's.
    const size_t second = received.find("HTTP/1.1 200 OK", 1);
    const size_t third = received.find("HTTP/1.1 200 OK", second + 1);
    ASSERT_NE(third, std::string::npos);
    EXPECT_EQ(received.find("HTTP/1.1 200 OK", third + 1), std::string::npos);
    EXPECT_NE(received.find("GET /echo?n=3", third), std::string::npos);
    // Each request finished once, with the bytes of its answer and of its head.
    std::vector<std::pair<uint64_t, uint64_t>> traffic;
    for (int i = 0; i < 500 && traffic.size() < 3; ++i) {
      for (const auto& t : Harness->TakeTraffic()) traffic.push_back(t);
      if (traffic.size() < 3) std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
    for (const auto& t : Harness->TakeTraffic()) traffic.push_back(t);
    ASSERT_EQ(traffic.size(), 3u);
    EXPECT_EQ(traffic[0].first, second);
    EXPECT_EQ(traffic[1].first, third - second);
    EXPECT_EQ(traffic[2].first, received.size() - third);
    uint64_t fromClient = 0;
    for (const auto& t : traffic) fromClient += t.second;
    EXPECT_EQ(fromClient, sent);
  }
}

// The back end's TLS settings edited between two requests of one client: the second is not sent
// on the TLS connection the first opened under the settings before. Here the peer check is
// turned on with a CA that did not sign the back end's certificate, so it is refused; with the
// settings turned back the back end serves again.
TEST_F(ConnectionRoadTest, AnEditedTLSSettingIsNotServedByAConnectionOpenedBeforeIt) {
  const std::string tls = "127.0.0.1:" + std::to_string(Tls->Port);
  const std::string otherCa = Folder + "/other-ca.pem", otherKey = Folder + "/other-key.pem";
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + otherKey +
      " -out " + otherCa + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string unchecked = "Yes***0**0***0*0****";
  const std::string checked = "Yes***1*" + otherCa + "*0***0*0****";
  const auto ask = [](RawClient& client, int n) {
    client.Send("GET /echo?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: tls\r\n\r\n");
    return client.ReadAnswers(1);
  };
  {
    RawClient client(Harness->Port);
    const std::string first = ask(client, 1);
    EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
    EXPECT_NE(first.find("X-Server: tls"), std::string::npos) << first;
    Site->SetServerSettings("https://" + tls + "/", checked);
    const std::string second = ask(client, 2);
    EXPECT_NE(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;
    EXPECT_EQ(second.find("X-Server: tls"), std::string::npos) << second;
  }
  Site->SetServerSettings("https://" + tls + "/", unchecked);
  RawClient again(Harness->Port);
  const std::string third = ask(again, 3);
  EXPECT_NE(third.find("X-Server: tls"), std::string::npos) << third;
}

class SharedCleanup : public ::testing::Environment {
 public:
  void TearDown() override { ConnectionRoadTest::Cleanup(); }
};
::testing::Environment* const RoadEnvironment = ::testing::AddGlobalTestEnvironment(new SharedCleanup);

class StickyRoadTest : public ConnectionRoadTest {
 protected:
  StickyRoadTest() { Snapshot.PersistentCookies = true; }
};

TEST_F(StickyRoadTest, TheStickyCookieKeepsAClientOnOneServer) {
  const CurlResult first = Curl(Url("both", "/echo"));
  const size_t p = first.Head.find("Set-Cookie: ZVDomain=");
  ASSERT_NE(p, std::string::npos) << first.Head;
  const std::string id = first.Head.substr(p + 21, 32);
  const std::string server = first.Head.find("X-Server: one") != std::string::npos ? "one" : "two";
  for (int i = 0; i < 6; ++i) {
    const CurlResult again = Curl("-H 'Cookie: ZVDomain=" + id + "; other=1' " + Url("both", "/echo"));
    EXPECT_TRUE(HeadHas(again.Head, "X-Server: " + server)) << again.Head;
    EXPECT_EQ(again.Body.find("ZVDomain"), std::string::npos);  // the proxy's own cookie stays here
    EXPECT_NE(again.Body.find("Cookie: other=1"), std::string::npos);
  }
}

// A chosen server's texts are read from its pool record: on one kept-alive connection each
// request goes where its own choice sends it, with that server's port, id and options, also when
// the rule's server list or the server's settings changed since the request before.
TEST_F(StickyRoadTest, EachKeptAliveRequestGoesWhereItsOwnChoiceSendsIt) {
  URLRulePtr rule = Site->AddURLRule("*://swap/", false, true);
  ASSERT_TRUE(rule);
  const std::string onePort = std::to_string(One->Port), twoPort = std::to_string(Two->Port);
  const std::string one = "127.0.0.1:" + onePort, two = "127.0.0.1:" + twoPort;
  const std::string direct = "No***0**0***0*0****";
  const std::string viaOne = "No***0**0***0*1*1.1*127.0.0.1*" + onePort + "*";
  const struct {
    const std::string* Target;
    const std::string* Settings;  // of "two"
    const char* Server;           // the back end that answers
    std::string Head;             // how the back end is asked
  } steps[] = {
      {&one, &direct, "one", "GET /echo?n=0 HTTP/1.1\r\nHost: swap:" + onePort},
      {&one, &direct, "one", "GET /echo?n=1 HTTP/1.1\r\nHost: swap:" + onePort},
      {&two, &direct, "two", "GET /echo?n=2 HTTP/1.1\r\nHost: swap:" + twoPort},
      {&two, &viaOne, "one", "GET http://" + two + "/echo?n=3 HTTP/1.1\r\nHost: swap:" + twoPort},
      {&two, &direct, "two", "GET /echo?n=4 HTTP/1.1\r\nHost: swap:" + twoPort},
      {&one, &direct, "one", "GET /echo?n=5 HTTP/1.1\r\nHost: swap:" + onePort},
  };
  RawClient client(Harness->Port);
  std::string ids[2];  // the sticky id each target server was given
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(n);
    rule->SetTargetServers({"http://" + *s.Target + "/"});
    Site->SetServerSettings("http://" + two + "/", *s.Settings);
    client.Send("GET /echo?n=" + std::to_string(n++) + " HTTP/1.1\r\nHost: swap\r\n\r\n");
    const std::string answer = client.ReadAnswers(1);
    const size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer;
    const std::string head = answer.substr(0, headEnd + 2);
    EXPECT_TRUE(HeadHas(head, std::string("X-Server: ") + s.Server)) << head;
    EXPECT_EQ(answer.find(s.Head + "\r\n", headEnd), headEnd + 4) << answer;
    const size_t p = head.find("Set-Cookie: ZVDomain=");
    ASSERT_NE(p, std::string::npos) << head;
    std::string& id = ids[s.Target == &one ? 0 : 1];
    if (id.empty()) id = head.substr(p + 21, 32);
    EXPECT_EQ(head.substr(p + 21, 32), id);
  }
  EXPECT_NE(ids[0], ids[1]);
  Site->SetServerSettings("http://" + two + "/", direct);
  Site->RemoveURLRule("*://swap/");
}

TEST_F(StickyRoadTest, ARequestAfterAnotherOnTheConnectionReachesTheBackEndAsIfItCameFirst) {
  URLRulePtr rule = Site->AddURLRule("*://rw/", false, true);
  ASSERT_TRUE(rule);
  rule->SetTargetServers({"http://127.0.0.1:" + std::to_string(One->Port) + "/"});
  rule->SetRewriteRules(true, "\"^/old(.*) /echo$1\"", false);
  std::string many;
  for (int i = 0; i < 40; ++i)
    many += "X-Line-" + std::to_string(i) + ": " + std::string(i * 3, 'v') + "\r\n";
  struct Case {
    const char* Name;
    std::string First;
  };
  const Case cases[] = {
      {"many lines",
       "GET /echo?n=1 HTTP/1.1\r\nHost: www.site\r\n" + many +
           "X-Forwarded-For: 10.1.1.1\r\nAccept-Encoding: gzip\r\nCookie: a=1\r\n"
           "Authorization: Basic dXNlcjpwdw==\r\nConnection: keep-alive, X-Line-3\r\n\r\n"},
      {"rewritten URL", "GET /old?n=1 HTTP/1.1\r\nHost: rw\r\nRange: bytes=0-3\r\n\r\n"},
      {"sticky cookie",
       "GET /echo?n=1 HTTP/1.1\r\nHost: both\r\n"
       "Cookie: ZVDomain=0123456789abcdef0123456789abcdef; other=1\r\n\r\n"},
  };
  const std::string plain = "GET /echo?n=2 HTTP/1.1\r\nHost: www.site\r\n\r\n";
  const std::string expected =
      "GET /echo?n=2 HTTP/1.1\r\nHost: www.site:" + std::to_string(One->Port) +
      "\r\nConnection: keep-alive\r\n"
      "X-Forwarded-For: 127.0.0.1\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RawClient client(Harness->Port);
    // Twice: the second time the connection has asked before and keeps its groups and head.
    for (int round = 0; round < 2; ++round) {
      client.Send(c.First);
      const std::string first = client.ReadAnswers(1);
      ASSERT_NE(first.find("HTTP/1.1 2"), std::string::npos) << first;
      client.Send(plain);
      const std::string answer = client.ReadAnswers(1);
      const size_t headEnd = answer.find("\r\n\r\n");
      ASSERT_NE(headEnd, std::string::npos) << answer;
      EXPECT_EQ(answer.substr(headEnd + 4), expected) << answer;
    }
  }
  Site->RemoveURLRule("*://rw/");
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

class LimitsRoadTest : public ConnectionRoadTest {
 protected:
  LimitsRoadTest() {
    Snapshot.KeepAliveTimeout = 1;
    Snapshot.KeepAliveMaxRequests = 2;
  }
};

TEST_F(LimitsRoadTest, IdleKeptAliveConnectionsEndAndMaxRequestsClose) {
  RawClient idle(Harness->Port);
  idle.Send("GET /echo HTTP/1.1\r\nHost: www.site\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = idle.ReadAll(6000ms);  // ends when the proxy closes
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  RawClient two(Harness->Port);
  two.Send("GET /echo?a HTTP/1.1\r\nHost: www.site\r\n\r\nGET /echo?b HTTP/1.1\r\nHost: www.site\r\n\r\n"
           "GET /echo?c HTTP/1.1\r\nHost: www.site\r\n\r\n");
  const std::string both = two.ReadAll();  // ends when the proxy closes
  EXPECT_NE(both.find("GET /echo?b"), std::string::npos);
  EXPECT_EQ(both.find("GET /echo?c"), std::string::npos);  // the second answer ended the connection
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// The site's host-name list is on (a deny list naming nobody): every client is looked up, and
// let in.
class AdmissionRoadTest : public ConnectionRoadTest {
 protected:
  void SetUp() override {
    Site->SetDomainListMode(1);
    ConnectionRoadTest::SetUp();
  }
  void TearDown() override {
    ConnectionRoadTest::TearDown();
    Site->SetDomainListMode(-1);
  }
};

TEST_F(AdmissionRoadTest, ARequestThatArrivesDuringTheReverseLookupIsServedAfterIt) {
  RawClient client(Harness->Port, "127.0.0.2");
  client.Send("GET /echo HTTP/1.1\r\nHost: www.site\r\n\r\n");
  const std::string answer = client.ReadAnswers(1);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_EQ(Harness->Lookups, 1);
  // The loopback address itself needs no lookup.
  RawClient local(Harness->Port);
  local.Send("GET /echo HTTP/1.1\r\nHost: www.site\r\n\r\n");
  EXPECT_EQ(local.ReadAnswers(1).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(Harness->Lookups, 1);
}

TEST_F(ConnectionRoadTest, AFormLoginPassesUntilItsUserIsRemovedOrRepassworded) {
  URLRulePtr rule = Site->AddURLRule("*://login/", false, true);
  ASSERT_TRUE(rule);
  rule->SetTargetServers({"http://127.0.0.1:" + std::to_string(One->Port) + "/"});
  rule->SetAuthType(AuthHTMLForm);
  ASSERT_TRUE(rule->AddAuthUser("ann", "pw one"));
  const std::string form = Folder + "/login_form.htm";
  std::ofstream(form) << "FORM";
  rule->SetAuthHTMLFormPath(form);
  const std::string jar = Folder + "/login_jar";
  const auto login = [&] {
    std::remove(jar.c_str());
    return Curl("-c " + jar + " --data-binary 'Username=ann&Password=pw+one&x=1' " +
                Url("login", "/HTMLAuthLogin.do?/echo"));
  };
  const auto page = [&] { return Curl("-b " + jar + " " + Url("login", "/echo")); };
  ASSERT_NE(login().Head.find("Set-Cookie: ZVRPAuthLogin="), std::string::npos);
  EXPECT_TRUE(HeadHas(page().Head, "X-Server: one"));
  // A changed password ends the session; so does a removed user.
  ASSERT_TRUE(rule->SetAuthUserPassword("ann", "pw two"));
  EXPECT_EQ(page().Body, "FORM");
  ASSERT_TRUE(rule->SetAuthUserPassword("ann", "pw one"));
  ASSERT_NE(login().Head.find("Set-Cookie: ZVRPAuthLogin="), std::string::npos);
  EXPECT_TRUE(HeadHas(page().Head, "X-Server: one"));
  ASSERT_TRUE(rule->RemoveAuthUser("ann"));
  EXPECT_EQ(page().Body, "FORM");
  // A login body above MaxRequestSize is answered 413, and the connection closes.
  const std::string body = Folder + "/login_body";
  std::ofstream(body) << std::string(40000, 'a');
  const CurlResult big = Curl("--data-binary @" + body + " " + Url("login", "/HTMLAuthLogin.do"));
  EXPECT_EQ(big.Head.rfind("HTTP/1.1 413 ", 0), 0u) << big.Head;
  EXPECT_TRUE(HeadHas(big.Head, "Connection: close")) << big.Head;
  Site->RemoveURLRule("*://login/");
}

}  // namespace
}  // namespace zv
