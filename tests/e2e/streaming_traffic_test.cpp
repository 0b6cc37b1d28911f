// Long-lived and streamed traffic through both proxies of the real engine, against a raw-socket
// back end (tests/fixtures/streaming_backend.py): event streams and bodies of unknown length
// reach the client piece by piece while the back end still holds the rest; a kept-alive
// back-end connection that the back end closes under the next request costs a repeatable
// request one more try and never sends a POST twice; a body announced with
// "Expect: 100-continue" reaches the back end once and whole.
#include <poll.h>

#include <fstream>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

class StreamingTrafficTest : public EngineProcessTest {
 protected:
  void SetUp() override {
    EngineProcessTest::SetUp();
    ASSERT_NE(Backend.Port(), 0);
    ProxyPort = FreePortList(1)[0];
    ASSERT_EQ(std::system(("cp /usr/share/GeoIP/GeoIP.dat '" + ProgramFolder + "/'").c_str()), 0);
    Engine = StartSiteAndProxy(OneBackendRule(Backend.Port()), ProxyPort);
  }
  void TearDown() override {
    if (Engine) ExpectCleanStop(Engine);
    EngineProcessTest::TearDown();
  }

  enum class Via { Site, Proxy };
  static const char* Name(Via via) { return via == Via::Site ? "site" : "proxy"; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(Backend.Port()); }
  int PortOf(Via via) const { return via == Via::Site ? SitePort : ProxyPort; }
  // A GET request for `target` (origin form) as a client of that proxy sends it.
  std::string Get(Via via, const std::string& target, const std::string& extra = "") const {
    return via == Via::Site ? "GET " + target + " HTTP/1.1\r\nHost: shop\r\n" + extra + "\r\n"
                            : "GET " + Origin() + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(Backend.Port()) + "\r\n" + extra + "\r\n";
  }
  // Reads from fd into `in` until it holds `text`; false when the peer closed or nothing came
  // for 20 s first.
  static bool ReadUntil(int fd, std::string& in, const std::string& text) {
    pollfd p{fd, POLLIN, 0};
    while (in.find(text) == std::string::npos) {
      char buffer[65536];
      if (poll(&p, 1, 20000) <= 0) return false;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      in.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  static bool SendAll(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  int Seen(const std::string& path) {
    return std::stoi("0" + HttpGet(Origin() + "/seen?p=" + path).Body);
  }

  PythonBackend Backend{"streams", "", "", "streaming_backend.py"};
  int ProxyPort = 0;
  std::unique_ptr<ChildProcess> Engine;
};

// The back end sends the header and the first event, then holds the rest until the test has
// seen that event arrive: a proxy that waited for more (a buffer to fill, the body to end) never
// shows it. For chunked, close-delimited and Content-Length bodies, to a client that takes gzip.
TEST_F(StreamingTrafficTest, EventsReachTheClientWhileTheBackEndHoldsTheRest) {
  int n = 0;
  for (Via via : {Via::Site, Via::Proxy}) {
    for (const char* mode : {"chunked", "close", "length"}) {
      SCOPED_TRACE(std::string(Name(via)) + " " + mode);
      const std::string gate = "g" + std::to_string(++n);
      const int fd = ConnectTo(PortOf(via));
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, Get(via, "/gate?name=" + gate + "&n=3&mode=" + mode,
                                  "Accept-Encoding: gzip\r\nConnection: close\r\n")));
      std::string in;
      EXPECT_TRUE(ReadUntil(fd, in, "data: 0\n\n")) << "held back: " << in;
      EXPECT_EQ(in.find("data: 1"), std::string::npos) << in;
      EXPECT_EQ(HttpGet(Origin() + "/open?name=" + gate).Body, "opened");
      EXPECT_TRUE(ReadUntil(fd, in, "data: 2\n\n")) << in;
      if (std::string(mode) == "chunked") {
        EXPECT_TRUE(ReadUntil(fd, in, "\r\n0\r\n\r\n")) << in;
      }
      EXPECT_EQ(in.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << in;
      EXPECT_NE(in.find("Content-Type: text/event-stream\r\n"), std::string::npos) << in;
      close(fd);
    }
  }
}

// The back end answers "/drop-next" on a connection it keeps, then closes the kept connection
// that the next request arrives on, without an answer. A GET is answered all the same: asked
// once more, on a new connection (not a 503 page, nor a failure of the site's only server); a
// POST reaches the back end at most once.
TEST_F(StreamingTrafficTest, ABackEndConnectionClosedUnderTheNextRequestCostsOneMoreTry) {
  const struct {
    const char* Method;
    const char* Body;
    bool Repeated;  // asked once more after the close
  } cases[] = {
      {"GET", "", true},
      {"POST", "hello", false},
  };
  for (Via via : {Via::Site, Via::Proxy}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(Name(via)) + " " + c.Method);
      const std::string path = std::string("/after-") + Name(via) + "-" + c.Method;
      const std::string body = c.Body;
      std::string request =
          Get(via, path, body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n");
      request.replace(0, 3, c.Method);
      const int fd = ConnectTo(PortOf(via));
      ASSERT_GE(fd, 0);
      EXPECT_NE(Exchange(fd, Get(via, "/drop-next")).find("\r\n\r\nkept"), std::string::npos);
      const std::string answer = Exchange(fd, request + body);
      close(fd);
      const int dropped = std::stoi("0" + HttpGet(Origin() + "/dropped?p=" + path).Body);
      if (c.Repeated) {
        EXPECT_EQ(dropped, 1) << "the request came on a new connection: nothing was tried";
        EXPECT_EQ(Seen(path), 2);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
      } else {
        EXPECT_EQ(Seen(path), 1);
      }
    }
  }
}

// A client that asks "Expect: 100-continue" sends its body once it may; the back end gets it
// once and whole, through either proxy.
TEST_F(StreamingTrafficTest, AnExpectedBodyReachesTheBackEndOnceAndWhole) {
  std::string body;
  for (int i = 0; i < 300000; ++i) body += static_cast<char>((i * 31 + 7) & 0xFF);
  std::ofstream(Home + "/body.bin", std::ios::binary) << body;
  const ProcessResult md5 = RunClient({"md5sum", Home + "/body.bin"}, 10s);
  const std::string expected = "300000 " + md5.Output.substr(0, 32) + " ";
  int count = 0;
  for (Via via : {Via::Site, Via::Proxy}) {
    SCOPED_TRACE(Name(via));
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "30", "--expect100-timeout", "25",
                                     "-H", "Expect: 100-continue", "--data-binary",
                                     "@" + Home + "/body.bin"};
    if (via == Via::Site) {
      argv.insert(argv.end(), {"-H", "Host: shop", "http://127.0.0.1:" + std::to_string(SitePort) + "/count"});
    } else {
      argv.insert(argv.end(), {"-x", "http://127.0.0.1:" + std::to_string(ProxyPort), Origin() + "/count"});
    }
    const ProcessResult r = RunClient(argv, 40s);
    EXPECT_EQ(r.Output, expected + std::to_string(++count));
    EXPECT_EQ(Seen("/count"), count);
  }
}

}  // namespace
}  // namespace zv::e2e
