// The request road through the real engine: a site configured in "ZV.ini" relays curl's
// requests to a Python back end from tests/fixtures and back, for each body mode, and answers
// the 503 page when its only server refuses.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/e2e/engine_fixture.h"
#include "tests/e2e/kept_alive_client.h"

namespace zv::e2e {
namespace {

class ReverseProxyRoadProcessTest : public EngineProcessTest {
 protected:
  // "Shop" with two rules: "*://dead/" sent to a port where nothing listens, every other
  // request to the Python back end; `serverData` is added to the site's "ServerData" section,
  // `siteKeys` to its "HTTPServerData" section.
  void StartEngine(const std::string& serverData = "", const std::string& siteKeys = "") {
    ASSERT_NE(Backend.Port(), 0);
    const std::string a = "127.0.0.1:" + std::to_string(Backend.Port());
    const std::string dead = "127.0.0.1:" + std::to_string(FreePorts().first);
    WriteAdminSection();
    WriteShopSite(serverData + "[HTTPServerData]\nDomain Count=2\nDomain0=*://dead/\nDomain1=*://*\n"
                  "Servers=" + EchoProbedServer(a) + "," + dead +
                  "/*50*-2*128*0*0*http://" + dead + "/\n"
                  "Settings=No***0**0***0*0****,No***0**0***0*0****\n"
                  "Compression Type Count=1\nCompression Type 0=text/html*6\n"
                  "TargetServers=http://" + a + "/\n" + siteKeys +
                  "[HTTPServerData-*://dead/]\nTargetServers=http://" + dead + "/\n");
    Engine = StartReadyEngine();
    ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  }
  using Answer = SiteAnswer;
  // `request` on a connection of its own to the site: the answer (a Content-Length one).
  std::string AskOnce(const std::string& request) {
    const int fd = ConnectTo(SitePort);
    if (fd < 0) return "";
    const std::string answer = Exchange(fd, request);
    close(fd);
    return answer;
  }
  // curl through the site with a Host of its own.
  Answer Curl(const std::string& host, const std::string& path,
              const std::vector<std::string>& options = {}) {
    return CurlSite(host, path, options);
  }

  PythonBackend Backend{"one"};
  std::unique_ptr<ChildProcess> Engine;
};

TEST_F(ReverseProxyRoadProcessTest, CurlReachesTheBackEndAndBackForEachBodyMode) {
  StartEngine();
  const Answer big = Curl("shop", "/big?bytes=1000000");
  EXPECT_NE(big.Head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << big.Head;
  ASSERT_EQ(big.Body.size(), 1000000u);
  bool exact = true;
  for (size_t i = 0; i < big.Body.size() && exact; ++i) {
    exact = static_cast<unsigned char>(big.Body[i]) == (((i % 65536) * 7 + 3) & 0xFF);
  }
  EXPECT_TRUE(exact);

  const std::string bodyFile = Home + "/post.bin";
  std::string body;
  for (int i = 0; i < 200000; ++i) body += static_cast<char>(i * 13);
  std::ofstream(bodyFile, std::ios::binary) << body;
  const Answer post = Curl("shop", "/echo", {"--data-binary", "@" + bodyFile});
  const size_t split = post.Body.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << post.Head;
  EXPECT_EQ(post.Body.substr(split + 4), body);

  const Answer head = Curl("shop", "/big?bytes=777", {"-I"});
  EXPECT_NE(head.Head.find("Content-Length: 777\r\n"), std::string::npos) << head.Head;

  const Answer chunked = Curl("shop", "/chunked?n=20&size=500");
  EXPECT_NE(chunked.Head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked.Head;
  EXPECT_EQ(chunked.Body.size(), 10000u);

  const Answer plain = Curl("shop", "/page?bytes=50000");
  const Answer compressed = Curl("shop", "/page?bytes=50000", {"--compressed"});
  EXPECT_NE(compressed.Head.find("Content-Encoding: gzip\r\n"), std::string::npos) << compressed.Head;
  EXPECT_EQ(compressed.Body, plain.Body);

  const Answer unavailable = Curl("dead", "/");
  EXPECT_NE(unavailable.Head.find("HTTP/1.1 503 Server Unavailable\r\n"), std::string::npos)
      << unavailable.Head;
  EXPECT_NE(unavailable.Head.find("Content-Length: 1025\r\n"), std::string::npos);

  const Answer trace = Curl("shop", "/echo", {"-X", "TRACE"});
  EXPECT_NE(trace.Head.find("HTTP/1.1 501 Not Implemented\r\n"), std::string::npos) << trace.Head;
  ExpectCleanStop(Engine);
}

// "gzip;q=0" refuses gzip: such a client gets the page as the back end sent it, fetched or from
// the cache after a client that takes gzip, and the back end is not asked for gzip for it.
TEST_F(ReverseProxyRoadProcessTest, AClientThatGivesGzipTheWeightZeroGetsThePagePlain) {
  StartEngine();
  const Answer plain = Curl("shop", "/page?bytes=50000");
  ASSERT_NE(plain.Head.find(" 200 OK\r\n"), std::string::npos) << plain.Head;
  const std::vector<std::string> refusals = {"gzip;q=0", "br, GZIP; Q=0.000",
                                             "identity;q=1, *;q=0"};
  for (size_t i = 0; i < refusals.size(); ++i) {
    SCOPED_TRACE(refusals[i]);
    const std::string page = "/page?bytes=50000&case=" + std::to_string(i);
    const std::vector<std::string> refusing = {"-H", "Accept-Encoding: " + refusals[i]};
    for (const char* when : {"fetched", "after a client that takes gzip"}) {
      SCOPED_TRACE(when);
      const Answer refused = Curl("shop", page, refusing);
      EXPECT_EQ(refused.Head.find("Content-Encoding"), std::string::npos) << refused.Head;
      EXPECT_TRUE(refused.Body == plain.Body) << refused.Body.size() << " bytes, not the page";
      const Answer compressed = Curl("shop", page, {"-H", "Accept-Encoding: gzip"});
      EXPECT_NE(compressed.Head.find("Content-Encoding: gzip\r\n"), std::string::npos)
          << compressed.Head;
    }
    const Answer echo = Curl("shop", "/echo", refusing);
    EXPECT_EQ(echo.Body.find("Accept-Encoding"), std::string::npos) << echo.Body;
  }
  ExpectCleanStop(Engine);
}

// The back end is asked in HTTP/1.1, which needs a Host line: a client that named no host (an
// HTTP/1.0 client, or an empty Host line) still has its request reach the back end with the
// back end's own name.
TEST_F(ReverseProxyRoadProcessTest, EveryBackEndRequestNamesAHost) {
  StartEngine();
  const std::string backendHost = "Host: 127.0.0.1:" + std::to_string(Backend.Port()) + "\r\n";
  const struct {
    const char* Request;
    std::string Host;  // the back end's Host line
  } cases[] = {
      {"GET /echo HTTP/1.0\r\n\r\n", backendHost},
      {"GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", backendHost},
      {"GET /echo HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", backendHost},
      {"GET /echo HTTP/1.1\r\nHost: shop\r\nConnection: close\r\n\r\n",
       "Host: shop:" + std::to_string(Backend.Port()) + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Request);
    const std::string answer = AskOnce(c.Request);
    ASSERT_NE(answer.find(" 200 OK\r\n"), std::string::npos) << answer;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find("\r\n" + c.Host), std::string::npos) << body;
  }
  ExpectCleanStop(Engine);
}

// A request whose target is in absolute form is matched by the target's host and sent on with
// it, whatever its Host line says: a cache or filter in front that reads the target agrees with
// the rule that serves it. ("dead" is a rule of its own whose back end refuses: 503.)
TEST_F(ReverseProxyRoadProcessTest, AnAbsoluteFormTargetNamesTheHostNotTheHostLine) {
  StartEngine();
  const std::string sentHost = "\r\nHost: shop:" + std::to_string(Backend.Port()) + "\r\n";
  const struct {
    const char* Request;
    const char* Status;
    std::string BackendSees;  // in the echoed request, when it reached the back end
  } cases[] = {
      {"GET http://dead/echo HTTP/1.1\r\nHost: shop\r\n\r\n", "503", ""},
      {"GET http://shop/echo HTTP/1.1\r\nHost: dead\r\n\r\n", "200", sentHost},
      {"GET HTTP://SHOP:8080/echo?x=1 HTTP/1.1\r\nHost: dead\r\n\r\n", "200",
       "GET /echo?x=1 HTTP/1.1" + sentHost},
      {"GET http://shop/echo HTTP/1.0\r\n\r\n", "200", sentHost},
      {"GET http:///echo HTTP/1.1\r\nHost: shop\r\n\r\n", "400", ""},
      {"GET /echo HTTP/1.1\r\nHost: dead\r\n\r\n", "503", ""},  // the origin form: Host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Request);
    const std::string answer = AskOnce(c.Request);
    EXPECT_EQ(answer.substr(0, 7), "HTTP/1.") << answer.substr(0, 300);
    EXPECT_EQ(answer.substr(std::min<size_t>(answer.size(), 9), 3), c.Status) << answer.substr(0, 300);
    const std::string body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
    if (!c.BackendSees.empty()) {
      EXPECT_NE(body.find(c.BackendSees), std::string::npos) << body;
    }
    EXPECT_EQ(body.find("Host: dead"), std::string::npos) << body;
  }
  ExpectCleanStop(Engine);
}

// The site reads a request head by the framework's grammar: a value with a control character
// other than HTAB is refused (never forwarded), a major version above 1 is 505, an absolute-form
// target that names no host (only a port) or carries user information is 400 (never routed to
// the catch-all rule), and any letter case of the version, 1.2 and a missing version are read.
TEST_F(ReverseProxyRoadProcessTest, TheHeadGrammarRefusesWhatTheFrameworkRefuses) {
  StartEngine();
  const struct {
    std::string Request;
    const char* Status;
  } cases[] = {
      {"GET /echo HTTP/1.1\r\nHost: shop\r\nX-Ctl: a\x01" "b\r\n\r\n", "400"},
      {"GET /echo HTTP/1.1\r\nHost: shop\r\nX-Del: a\x7f" "b\r\n\r\n", "400"},
      {"GET /echo HTTP/2.0\r\nHost: shop\r\n\r\n", "505"},
      {"GET /echo HTTP/3.0\r\nHost: shop\r\n\r\n", "505"},
      {"GET http://:80/echo HTTP/1.1\r\nHost: shop\r\n\r\n", "400"},
      {"GET http:///echo HTTP/1.1\r\nHost: shop\r\n\r\n", "400"},
      {"GET http://user@shop/echo HTTP/1.1\r\nHost: shop\r\n\r\n", "400"},
      {"GET http://user:pw@shop:80/echo HTTP/1.1\r\nHost: shop\r\n\r\n", "400"},
      {"GET /echo HTTP/1.1\r\nHost: shop\r\nX-Tab: a\tb\r\n\r\n", "200"},
      {"GET /echo http/1.1\r\nHost: shop\r\n\r\n", "200"},
      {"GET /echo HTTP/1.2\r\nHost: shop\r\n\r\n", "200"},
      {"GET /echo\r\nHost: shop\r\n\r\n", "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Request);
    const std::string answer = AskOnce(c.Request);
    EXPECT_EQ(answer.substr(0, 7), "HTTP/1.") << answer.substr(0, 300);
    EXPECT_EQ(answer.substr(std::min<size_t>(answer.size(), 9), 3), c.Status) << answer.substr(0, 300);
    if (std::string(c.Status) != "200") {
      // Refused before any back end: the echo of the request never comes back.
      EXPECT_EQ(answer.find("GET /echo"), std::string::npos) << answer.substr(0, 300);
    }
  }
  ExpectCleanStop(Engine);
}

// A kept-alive connection serves as many requests as the site allows, and the last of them is
// answered "Connection: close" (the ones before it "keep-alive"): a client never sends a request
// on a connection that the proxy then closes without an answer.
TEST_F(ReverseProxyRoadProcessTest, TheLastRequestTheLimitAllowsIsAnsweredClose) {
  StartEngine("", "Keep-Alive Max Requests=3\n");
  const int fd = ConnectTo(SitePort);
  ASSERT_GE(fd, 0);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const std::string answer =
        Exchange(fd, "GET /echo?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: shop\r\n\r\n");
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(head.find(n < 3 ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n"),
              std::string::npos)
        << head;
  }
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // and the connection ends with that answer
  close(fd);
  ExpectCleanStop(Engine);
}

// Many kept-alive clients at once, spread over several workers: every answer is the one asked
// for, byte for byte (a GET of a length of its own, a POST echoing a body of its own).
TEST_F(ReverseProxyRoadProcessTest, ParallelKeptAliveClientsGetTheirOwnBodies) {
  StartEngine("ClientsPerThread=3\n");
  constexpr int kClients = 8, kRequests = 10;
  std::atomic<int> exact{0};
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([this, c, &exact, &failures] {
      const int fd = ConnectTo(SitePort);
      failures[c] = fd < 0 ? "connect" : KeptAliveExchanges(fd, c, kRequests, "", "shop", exact);
    });
  }
  for (std::thread& client : clients) client.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(exact.load(), kClients * kRequests);
  ExpectCleanStop(Engine);
}

}  // namespace
}  // namespace zv::e2e
