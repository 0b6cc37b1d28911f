// Both proxies in front of broken or hostile servers (tests/fixtures/hostile_backend.py, raw
// sockets): answers framed wrongly (a second answer after the body, two lengths, length and
// chunks at once, bodies after 204, 304 and HEAD, interim answers, bare LF, NUL, CR, folded and
// oversized lines, garbage) never reach the client's next request; bodies cut short are neither
// passed on as whole nor stored, nor is a part that no client asked for; and a request that is
// not idempotent is never sent to a second back end once one has taken it, while a refused
// connection still passes it on.
#include <poll.h>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

// One answer read from fd as its header frames it: no body for HEAD, 204 and 304, else the
// Content-Length, the chunks up to the last one, or everything up to the close. `closed` says
// whether the peer closed the connection (or nothing more came within ten seconds).
std::string ReadAnswer(int fd, bool head, bool& closed) {
  std::string in;
  closed = false;
  auto more = [&]() {
    pollfd p{fd, POLLIN, 0};
    char buffer[65536];
    const ssize_t n = poll(&p, 1, 10000) > 0 ? recv(fd, buffer, sizeof buffer, 0) : 0;
    if (n <= 0) closed = true;
    if (n > 0) in.append(buffer, static_cast<size_t>(n));
    return n > 0;
  };
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return in;
  }
  const std::string header = in.substr(0, end + 4);
  const std::string status = in.size() > 12 ? in.substr(9, 3) : "";
  if (head || status == "204" || status == "304") return in;
  const size_t length = header.find("\r\nContent-Length: ");
  if (length != std::string::npos) {
    const size_t want = end + 4 + std::stoul(header.substr(length + 18));
    while (in.size() < want && more()) {
    }
    return in;
  }
  if (header.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
    while (in.size() < end + 9 || in.compare(in.size() - 5, 5, "0\r\n\r\n") != 0) {
      if (!more()) return in;
    }
    return in;
  }
  while (more()) {
  }
  return in;
}

class BrokenBackendTest : public EngineProcessTest {
 protected:
  void SetUp() override {
    EngineProcessTest::SetUp();
    ASSERT_NE(X.Port(), 0);
    ASSERT_NE(Y.Port(), 0);
    const std::vector<int> ports = FreePortList(2);
    ProxyPort = ports[0];
    DeadPort = ports[1];  // nothing listens there
    ASSERT_EQ(std::system(("cp /usr/share/GeoIP/GeoIP.dat '" + ProgramFolder + "/'").c_str()), 0);
    // "Shop" balances between the two back ends and the dead port; no failure marks a server
    // down during a test.
    std::string servers, settings, targets;
    for (int port : {X.Port(), Y.Port(), DeadPort}) {
      const std::string s = "127.0.0.1:" + std::to_string(port);
      servers += (servers.empty() ? "" : ",") + s + "/*50*-2*128*0*0*http://" + s + "/";
      settings += std::string(settings.empty() ? "" : ",") + "No***0**0***0*0****";
      targets += (targets.empty() ? "" : ",") + std::string("http://") + s + "/";
    }
    Engine = StartSiteAndProxy("Domain Count=1\nDomain0=*://*\nServers=" + servers + "\nSettings=" +
                                   settings + "\nTargetServers=" + targets +
                                   "\nMax Failure Limit=100000\n",
                               ProxyPort);
  }
  void TearDown() override {
    if (Engine) ExpectCleanStop(Engine);
    EngineProcessTest::TearDown();
  }
  // How many times the back ends together received `requestLine` (without its version).
  int Received(const std::string& requestLine) {
    int count = 0;
    for (const PythonBackend* b : {&X, &Y}) {
      std::istringstream log(HttpGet("http://127.0.0.1:" + std::to_string(b->Port()) + "/_log").Body);
      for (std::string line; std::getline(log, line);) {
        const std::string seen = line.substr(line.find(' ') + 1);
        if (seen.rfind(requestLine + " HTTP/1.1", 0) == 0) ++count;
      }
    }
    return count;
  }

  // Each answer the table names, asked on a kept-alive connection of its own and followed by a
  // plain request there (or on a new connection when the proxy closed that one): no byte of a
  // broken answer reaches the next request, and no line a back end tried to slip in passes.
  // `target` goes before each path (the origin for the content proxy); `failed` is the status
  // of the proxy's own page for a back end that gave no usable answer.
  void ExpectNoAnswerReachesTheNextRequest(int port, const std::string& target,
                                           const std::string& failed) {
    struct Case {
      const char* Method;
      const char* Path;
      const char* Status;  // nullptr: the proxy's page for a failed back end
      const char* Body;    // what the body holds; nullptr: not looked at
    };
    const Case cases[] = {
        {"GET", "/surplus", "200", "hello"},
        {"GET", "/clte", "200", "chunk"},
        {"GET", "/twocl", nullptr, nullptr},
        {"GET", "/interim", "200", "after interim"},
        {"GET", "/nobody204", "204", ""},
        {"GET", "/nobody304", "304", ""},
        {"HEAD", "/headbody", "200", ""},
        {"GET", "/barelf", "200", "barelf"},
        {"GET", "/nul", nullptr, nullptr},
        {"GET", "/fold", nullptr, nullptr},
        {"GET", "/cr", nullptr, nullptr},
        {"GET", "/longstatus", nullptr, nullptr},
        {"GET", "/longheader", nullptr, nullptr},
        {"GET", "/garbage", nullptr, nullptr},
        {"GET", "/badchunk", "200", nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
      int fd = ConnectTo(port);
      ASSERT_GE(fd, 0);
      const std::string host = "Host: 127.0.0.1\r\n\r\n";
      std::string request = std::string(c.Method) + " " + target + c.Path + " HTTP/1.1\r\n" + host;
      ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      bool closed = false;
      const std::string answer = ReadAnswer(fd, std::string(c.Method) == "HEAD", closed);
      EXPECT_EQ(answer.substr(9, 3), c.Status != nullptr ? c.Status : failed) << answer.substr(0, 300);
      const size_t end = answer.find("\r\n\r\n");
      if (c.Body != nullptr && end != std::string::npos) {
        const std::string body = answer.substr(end + 4);
        EXPECT_NE(body.find(c.Body), std::string::npos) << body;
        if (*c.Body == '\0') {
          EXPECT_EQ(body, "");
        }
      }
      for (const char* slipped : {"SMUGGLED", "X-Smuggled", "folded=1", "cr=1"}) {
        EXPECT_EQ(answer.find(slipped), std::string::npos) << answer.substr(0, 300);
      }
      if (closed) {
        close(fd);
        fd = ConnectTo(port);
        ASSERT_GE(fd, 0);
      }
      request = "GET " + target + "/ok HTTP/1.1\r\n" + host;
      ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      const std::string next = ReadAnswer(fd, false, closed);
      close(fd);
      EXPECT_EQ(next.substr(0, 12), "HTTP/1.1 200") << next.substr(0, 300);
      EXPECT_NE(next.find("\r\n\r\nfine "), std::string::npos) << next.substr(0, 300);
    }
  }

  // A body cut short (a length of 100 with 10 bytes, chunks without their last) reaches the
  // client as cut, and the next client's request goes to a back end again.
  void ExpectCutBodiesPassedCutAndNotStored(const std::vector<std::string>& proxyOption,
                                            const std::string& base) {
    for (const char* path : {"/short", "/shortchunk"}) {
      SCOPED_TRACE(path);
      for (int round = 0; round < 2; ++round) {
        std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w",
                                         "%{http_code} %{size_download}"};
        argv.insert(argv.end(), proxyOption.begin(), proxyOption.end());
        argv.push_back(base + path);
        const ProcessResult r = RunClient(argv, 25s);
        EXPECT_NE(r.ExitCode, 0) << "a cut body went out as whole";
        EXPECT_EQ(r.Output, "200 10");
      }
      EXPECT_EQ(Received(std::string("GET ") + path), 2);
    }
  }

  PythonBackend X{"x", "", "", "hostile_backend.py"};
  PythonBackend Y{"y", "", "", "hostile_backend.py"};
  int ProxyPort = 0;
  int DeadPort = 0;
  std::unique_ptr<ChildProcess> Engine;
};

TEST_F(BrokenBackendTest, ReverseProxyAnswersReachNoOtherRequestAndCutBodiesStayCut) {
  ExpectNoAnswerReachesTheNextRequest(SitePort, "", "503");
  ExpectCutBodiesPassedCutAndNotStored({}, "http://127.0.0.1:" + std::to_string(SitePort));
}

TEST_F(BrokenBackendTest, ContentProxyAnswersReachNoOtherRequestAndCutBodiesStayCut) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(X.Port());
  ExpectNoAnswerReachesTheNextRequest(ProxyPort, origin, "404");
  ExpectCutBodiesPassedCutAndNotStored({"-x", "http://127.0.0.1:" + std::to_string(ProxyPort)},
                                       origin);
}

// A back end that answers a plain GET with a part (206 and a Content-Range): each client gets
// that answer whole (the reverse proxy writes its status as 200), and none gets a copy of the
// part whose rest the back end will not give.
TEST_F(BrokenBackendTest, APartThatNoClientAskedForIsNotStored) {
  const std::string site = "http://127.0.0.1:" + std::to_string(SitePort);
  const std::string origin = "http://127.0.0.1:" + std::to_string(X.Port());
  const struct {
    std::vector<std::string> Options;
    std::string URL;
    const char* Status;
  } proxies[] = {
      {{}, site + "/partial206?via=site", "200"},
      {{"-x", "http://127.0.0.1:" + std::to_string(ProxyPort)}, origin + "/partial206?via=proxy", "206"},
  };
  for (const auto& p : proxies) {
    SCOPED_TRACE(p.URL);
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "-w", " %{http_code}"};
      argv.insert(argv.end(), p.Options.begin(), p.Options.end());
      argv.push_back(p.URL);
      const ProcessResult r = RunClient(argv, 25s);
      EXPECT_EQ(r.ExitCode, 0) << "answer " << i << " cut";
      EXPECT_EQ(r.Output, std::string("part ") + p.Status) << "answer " << i;
    }
  }
}

TEST_F(BrokenBackendTest, ARequestThatIsNotIdempotentReachesOneBackEndAtMost) {
  const std::string x = "http://127.0.0.1:" + std::to_string(X.Port()) + "/";
  const std::string dead = "http://127.0.0.1:" + std::to_string(DeadPort) + "/";
  struct Case {
    const char* Method;
    const char* Path;
    std::string First;  // the back end asked first ("zvrptarget=")
    const char* Status;
    int Received;       // by the back ends together
  };
  const Case cases[] = {
      // Taken by a back end that failed: it may have acted, so no other is asked.
      {"POST", "/garbage", x, "503", 1},
      {"POST", "/bad-gateway", x, "503", 1},
      {"LOCK", "/bad-gateway", x, "503", 1},
      // An idempotent request goes on to the next back end (which fails the same way here).
      {"GET", "/garbage", x, "503", 2},
      {"DELETE", "/bad-gateway", x, "503", 2},
      // A refused connection took nothing: another back end takes the request.
      {"POST", "/ok", dead, "200", 1},
      {"LOCK", "/ok", dead, "200", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path + " first at " + c.First);
    const std::string path = std::string(c.Path) + "?case=" + std::to_string(++n);
    const ProcessResult r = RunClient(
        {"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-X", c.Method,
         "-H", "Content-Length: 0",
         "http://127.0.0.1:" + std::to_string(SitePort) + path + "&zvrptarget=" + c.First},
        25s);
    EXPECT_EQ(r.Output, c.Status);
    EXPECT_EQ(Received(std::string(c.Method) + " " + path), c.Received);
  }
}

}  // namespace
}  // namespace zv::e2e
