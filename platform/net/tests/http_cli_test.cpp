// The asynchronous HTTP client against real servers on loopback: the Python fixture back end,
// nginx, openssl s_server, and the Python HTTP/SOCKS proxy fixture.
#include "platform/net/http_cli.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>
#include <tuple>

#include "platform/net/http_cli_target.h"
#include "platform/net/tests/http_cli_test_support.h"
#include "platform/vcl/ascii.h"

namespace zv::platform {
namespace {

using testing::ChildProcess;
using testing::PortedChild;
using testing::RunLoopUntil;
using testing::TempDir;

std::string Fixture(const std::string& name) {
  return testing::SourceDir() + "/tests/fixtures/" + name;
}

// Records every event of a client in order.
struct Recorder {
  std::vector<std::string> Events;
  std::string Body;
  std::vector<std::string> Lines;
  int Done = 0;
  int Error = -1;
  THttpRequest Request = httpABORT;
  size_t LargestPiece = 0;

  void Bind(THttpCli& c) {
    c.OnBeforeHeaderSend = [this](THttpCli*, std::string&, std::vector<std::string>&) {
      Events.push_back("BeforeHeaderSend");
    };
    c.OnRequestHeaderBegin = [this](THttpCli*) { Events.push_back("RequestHeaderBegin"); };
    c.OnHeaderBegin = [this](THttpCli*) { Events.push_back("HeaderBegin"); };
    c.OnHeaderData = [this](THttpCli* s) {
      Events.push_back("HeaderData");
      Lines.push_back(s->LastResponse());
    };
    c.OnHeaderEnd = [this](THttpCli*) { Events.push_back("HeaderEnd"); };
    c.OnDocBegin = [this](THttpCli*) { Events.push_back("DocBegin"); };
    c.OnDocData = [this](THttpCli*, const char* d, int n) {
      if (Events.empty() || Events.back() != "DocData") Events.push_back("DocData");
      Body.append(d, static_cast<size_t>(n));
      LargestPiece = std::max(LargestPiece, static_cast<size_t>(n));
    };
    c.OnDocEnd = [this](THttpCli*) { Events.push_back("DocEnd"); };
    c.OnRequestDone = [this](THttpCli*, THttpRequest rq, std::uint16_t e) {
      Events.push_back("RequestDone");
      ++Done;
      Error = e;
      Request = rq;
    };
  }
  void Reset() {
    Events.clear();
    Body.clear();
    Lines.clear();
    Done = 0;
    Error = -1;
  }
  bool Wait(int timeoutMs = 20000) {
    return RunLoopUntil([this] { return Done > 0; }, timeoutMs);
  }
  std::string Header(const std::string& name) const {
    for (const auto& l : Lines) {
      if (l.size() > name.size() && l.compare(0, name.size(), name) == 0 && l[name.size()] == ':') {
        return l.substr(name.size() + 2);
      }
    }
    return "";
  }
};

class HttpCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Backend = new PortedChild({"python3", Fixture("http_cli_backend.py")});
  }
  static void TearDownTestSuite() {
    delete Backend;
    Backend = nullptr;
  }
  void SetUp() override { ASSERT_NE(Backend->Port(), 0) << "back-end fixture did not start"; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Backend->Port()) + path;
  }
  // One request on a fresh client; returns the recorder.
  Recorder Fetch(THttpCli& c, const std::string& path, THttpRequest rq = httpGET) {
    Recorder r;
    r.Bind(c);
    c.URL = Url(path);
    if (rq == httpHEAD) {
      c.HeadASync();
    } else {
      c.GetASync();
    }
    EXPECT_TRUE(r.Wait()) << path;
    return r;
  }
  // "/once" answers, then the server closes the connection; the owner pauses reading after the
  // answer (as the proxies do between requests), so the close is seen only when the next
  // request is under way.
  Recorder FetchOnceThenPause(THttpCli& c) {
    Recorder r;
    r.Bind(c);
    c.OnDocEnd = [](THttpCli* s) { s->CtrlSocket().Pause(); };
    c.URL = Url("/once");
    c.GetASync();
    EXPECT_TRUE(r.Wait());
    return r;
  }
  static PortedChild* Backend;
};
PortedChild* HttpCliTest::Backend = nullptr;

TEST_F(HttpCliTest, DeliversEventsInOrderAndCompletesThroughMessages) {
  THttpCli c;
  c.Agent = "ZvTest/1";
  Recorder r = Fetch(c, "/echo");
  const std::vector<std::string> head = {"BeforeHeaderSend", "RequestHeaderBegin", "HeaderBegin"};
  ASSERT_GE(r.Events.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(r.Events.begin(), r.Events.begin() + 3), head);
  const std::vector<std::string> tail = {"HeaderEnd", "DocBegin", "DocData", "DocEnd",
                                         "RequestDone"};
  EXPECT_EQ(std::vector<std::string>(r.Events.end() - 5, r.Events.end()), tail);
  EXPECT_EQ(r.Error, 0);
  EXPECT_EQ(r.Request, httpGET);
  EXPECT_EQ(c.StatusCode(), 200);
  EXPECT_EQ(c.ReasonPhrase(), "OK");
  EXPECT_EQ(c.State(), httpReady);
  EXPECT_EQ(r.Lines.front(), c.RcvdHeader().front());
  EXPECT_NE(r.Body.find("GET /echo HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(r.Body.find("User-Agent: ZvTest/1\r\n"), std::string::npos);
  EXPECT_NE(r.Body.find("Host: 127.0.0.1:" + std::to_string(Backend->Port())), std::string::npos);
  ASSERT_TRUE(c.CanReuseConnection());

  // The next request on the connection carries none of the previous one's lines; "close" in
  // any case ends the connection after it.
  c.Agent.clear();
  c.Connection = "Close";
  Recorder second = Fetch(c, "/echo?second");
  EXPECT_EQ(second.Error, 0);
  EXPECT_NE(second.Body.find("GET /echo?second HTTP/1.1\r\n"), std::string::npos);
  EXPECT_EQ(second.Body.find("User-Agent:"), std::string::npos);
  EXPECT_NE(second.Body.find("Connection: Close\r\n"), std::string::npos);
  EXPECT_FALSE(c.CanReuseConnection());
  c.Connection.clear();

  // Abort with nothing running still reports once, and never inside the call.
  bool inside = true;
  int done = 0;
  c.OnRequestDone = [&](THttpCli*, THttpRequest, std::uint16_t) {
    EXPECT_FALSE(inside);
    ++done;
  };
  c.Abort();
  inside = false;
  EXPECT_EQ(done, 0);
  RunLoopUntil([&] { return done > 0; }, 5000);
  RunLoopUntil([] { return false; }, 100);
  EXPECT_EQ(done, 1);
}

TEST_F(HttpCliTest, FramesBodiesAsTheResponseSays) {
  const struct {
    const char* Path;
    THttpRequest Rq;
    int Status;
    size_t BodySize;
    bool DocEvents;
    bool Reusable;
  } cases[] = {
      {"/chunked?n=7&size=1000", httpGET, 200, 7000, true, true},
      {"/close?size=5000", httpGET, 200, 5000, true, false},
      {"/big?bytes=300000", httpGET, 200, 300000, true, true},
      {"/status?code=204", httpGET, 204, 0, false, true},
      {"/status?code=304", httpGET, 304, 0, false, true},
      {"/big?bytes=1000", httpHEAD, 200, 0, false, true},
      {"/chunked?n=3", httpHEAD, 200, 0, false, true},
      {"/raw?name=te-and-cl", httpGET, 200, 3, true, false},
      // More bytes than the response framed, on a connection the server keeps open.
      {"/raw?name=extra-bytes&keep=1", httpGET, 200, 2, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Path);
    THttpCli c;
    Recorder r = Fetch(c, k.Path, k.Rq);
    EXPECT_EQ(r.Error, 0);
    EXPECT_EQ(c.StatusCode(), k.Status);
    EXPECT_EQ(r.Body.size(), k.BodySize);
    const bool docEvents =
        std::find(r.Events.begin(), r.Events.end(), "DocBegin") != r.Events.end();
    EXPECT_EQ(docEvents, k.DocEvents);
    EXPECT_EQ(c.CanReuseConnection(), k.Reusable);
  }
  // The de-chunked body is exactly the pieces' bytes.
  THttpCli c;
  Recorder r = Fetch(c, "/chunked?n=3&size=4");
  EXPECT_EQ(r.Body, "aaaabbbbcccc");
}

TEST_F(HttpCliTest, SkipsInterimResponses) {
  THttpCli c;
  Recorder r = Fetch(c, "/raw?name=interim");
  EXPECT_EQ(r.Error, 0);
  ASSERT_FALSE(r.Lines.empty());
  EXPECT_EQ(r.Lines.front(), "HTTP/1.1 100 Continue");
  EXPECT_EQ(c.StatusCode(), 200);
  EXPECT_EQ(r.Body, "ok");
  EXPECT_EQ(std::count(r.Events.begin(), r.Events.end(), "HeaderBegin"), 1);
}

TEST_F(HttpCliTest, FailsCleanlyOnMalformedResponses) {
  const struct {
    const char* Name;
    int Error;
  } cases[] = {
      {"bad-chunk-size", httperrBadResponse}, {"chunk-overflow", httperrBadResponse},
      {"long-header", httperrOverflow},       {"bad-length", httperrBadResponse},
      {"truncated", httperrTruncated},        {"garbage", httperrBadResponse},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    THttpCli c;
    Recorder r = Fetch(c, std::string("/raw?name=") + k.Name);
    EXPECT_EQ(r.Error, k.Error);
    EXPECT_EQ(r.Done, 1);
    EXPECT_FALSE(c.CanReuseConnection());
    EXPECT_FALSE(c.Connected());
  }
}

TEST_F(HttpCliTest, ReusesTheConnectionUnlessEitherSideSaysClose) {
  THttpCli c;
  Recorder a = Fetch(c, "/echo");
  Recorder b = Fetch(c, "/echo");
  EXPECT_EQ(a.Header("X-Conn"), b.Header("X-Conn"));
  EXPECT_TRUE(c.CanReuseConnection());
  for (int i = 0; i < 50; ++i) {
    Recorder again = Fetch(c, i % 2 ? "/chunked?n=2&size=10" : "/status?code=204");
    ASSERT_EQ(again.Error, 0);
    ASSERT_EQ(again.Header("X-Conn"), a.Header("X-Conn"));
  }

  c.Connection = "close";
  Recorder d = Fetch(c, "/echo");
  EXPECT_NE(d.Body.find("Connection: close"), std::string::npos);
  EXPECT_FALSE(c.CanReuseConnection());
  c.Connection.clear();
  Recorder e = Fetch(c, "/echo");
  EXPECT_NE(d.Header("X-Conn"), e.Header("X-Conn"));

  // The owner drops an idle connection; the next request opens a new one.
  c.CloseConnection();
  Recorder f = Fetch(c, "/echo");
  EXPECT_NE(e.Header("X-Conn"), f.Header("X-Conn"));
}

// Parts handed over for a start that is refused before it begins are not taken by a later start
// (the owner's parts live only as long as the call it made them for).
TEST_F(HttpCliTest, PartsForARefusedStartAreNotTakenByTheNextOne) {
  THttpCli c;
  Recorder first = Fetch(c, "/echo");
  ASSERT_EQ(first.Error, 0);
  {
    const std::string port = std::to_string(Backend->Port());
    THttpCli::TargetParts parts;
    parts.Scheme = "http";
    parts.Host = "127.0.0.1";
    parts.Port = port;
    parts.Path = "/status";
    parts.Query = "code=204";
    c.SetNextTarget(&parts);
    EXPECT_THROW(c.CustomASync("BAD METHOD"), EHttpException);
  }
  Recorder next = Fetch(c, "/echo?after=refused");
  ASSERT_EQ(next.Error, 0);
  EXPECT_NE(next.Body.find("GET /echo?after=refused"), std::string::npos) << next.Body;
}

TEST_F(HttpCliTest, AKeptConnectionServesOnlyTheTargetAndSettingsItWasOpenedWith) {
  // Each step's URL and SNI name, and whether it goes on the connection of the step before.
  const std::string port = std::to_string(Backend->Port());
  const std::string ip = "http://127.0.0.1:" + port, name = "http://localhost:" + port;
  struct Step {
    std::string Base;
    const char* ServerName;
    bool SameConnection;
  };
  const Step steps[] = {
      {ip, "", false}, {ip, "", true}, {ip, "name.test", false}, {ip, "name.test", true},
      {ip, "", false}, {ip, "", true}, {name, "", false},        {name, "", true},
      {ip, "", false}, {ip, "", true},
  };
  THttpCli c;
  std::string last;
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    Recorder r;
    r.Bind(c);
    c.SslServerName = s.ServerName;
    c.URL = s.Base + "/echo?step=" + std::to_string(i);
    c.GetASync();
    ASSERT_TRUE(r.Wait());
    ASSERT_EQ(r.Error, 0);
    ASSERT_NE(r.Header("X-Conn"), "");
    EXPECT_EQ(r.Header("X-Conn") == last, s.SameConnection);
    last = r.Header("X-Conn");
  }
  // A start refused after its URL was read (another authority, a SOCKS level that does not
  // exist) leaves the open connection as it was: the next request to that authority opens its
  // own, and the first authority's next one does too.
  c.SocksServer = "127.0.0.1";
  c.SocksLevel = "9";
  c.URL = name + "/echo";
  EXPECT_THROW(c.GetASync(), EHttpException);
  c.SocksServer.clear();
  c.SocksLevel = "5";
  const std::string before = last;
  for (const Step& s : {Step{name, "", false}, Step{name, "", true}, Step{ip, "", false}}) {
    SCOPED_TRACE(s.Base);
    Recorder r;
    r.Bind(c);
    c.URL = s.Base + "/echo";
    c.GetASync();
    ASSERT_TRUE(r.Wait());
    ASSERT_EQ(r.Error, 0);
    EXPECT_EQ(r.Header("X-Conn") == last, s.SameConnection);
    EXPECT_NE(r.Header("X-Conn"), before);
    last = r.Header("X-Conn");
  }
}

TEST_F(HttpCliTest, RetriesAnIdempotentRequestOnceWhenAKeptConnectionWasAlreadyClosed) {
  const struct {
    const char* Method;  // started with GetASync, PostASync or CustomASync
    bool WithBody;
    bool Retried;
  } cases[] = {
      {"GET", false, true},
      {"DELETE", false, true},
      {"OPTIONS", false, true},
      {"POST", true, false},   // a body-carrying request is never sent twice
      {"PUT", true, false},
      {"LOCK", false, false},  // not idempotent
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Method);
    THttpCli c;
    Recorder first = FetchOnceThenPause(c);
    ASSERT_EQ(first.Error, 0);
    RunLoopUntil([] { return false; }, 200);
    ASSERT_TRUE(c.CanReuseConnection());
    c.CtrlSocket().Resume();
    Recorder r;
    r.Bind(c);
    c.URL = Url("/echo");
    std::stringstream body("hello");
    c.SendStream = k.WithBody ? &body : nullptr;
    if (std::string_view(k.Method) == "GET") {
      c.GetASync();
    } else if (std::string_view(k.Method) == "POST") {
      c.PostASync();
    } else {
      c.CustomASync(k.Method);
    }
    ASSERT_TRUE(r.Wait());
    if (k.Retried) {
      EXPECT_EQ(r.Error, 0);
      EXPECT_EQ(c.StatusCode(), 200);
      EXPECT_NE(r.Header("X-Conn"), first.Header("X-Conn"));
    } else {
      EXPECT_NE(r.Error, 0);  // the failure is reported, the request not sent again
    }
  }
}

TEST_F(HttpCliTest, AClientThatGaveBackItsRequestStateServesItsNextRequests) {
  // Between requests the reverse proxy gives a kept-alive client's request state back
  // (ReleaseIdleMemory), with the time-out timer, the read buffer and the counters in it. The
  // next request borrows it again: on the same connection, and once more on a new connection
  // when the server had dropped the idle one.
  for (const int bufSize : {8192, 128 * 1024}) {  // above 64 KiB reads go to a lent heap buffer
    SCOPED_TRACE(bufSize);
    THttpCli c;
    c.Timeout = 30;  // the timer runs from each request's start to its first check after the end
    c.CtrlSocket().BufSize = bufSize;
    Recorder a = Fetch(c, "/echo");
    ASSERT_EQ(a.Error, 0);
    c.ReleaseIdleMemory();
    EXPECT_FALSE(c.HoldsExchange());
    RunLoopUntil([] { return false; }, 600);  // time-out checks would have been due
    EXPECT_FALSE(c.HoldsExchange());
    ASSERT_TRUE(c.CanReuseConnection());

    Recorder b = Fetch(c, "/chunked?n=4&size=70000");
    ASSERT_EQ(b.Error, 0);
    EXPECT_EQ(b.Body, std::string(70000, 'a') + std::string(70000, 'b') + std::string(70000, 'c') +
                          std::string(70000, 'd'));
    EXPECT_EQ(b.Header("X-Conn"), a.Header("X-Conn"));  // the same connection
    c.ReleaseIdleMemory();

    // The server drops the connection; the next request on the given-back client sees it.
    Recorder once = FetchOnceThenPause(c);
    ASSERT_EQ(once.Error, 0);
    c.ReleaseIdleMemory();
    RunLoopUntil([] { return false; }, 200);
    ASSERT_TRUE(c.CanReuseConnection());
    c.CtrlSocket().Resume();
    Recorder d = Fetch(c, "/echo");
    EXPECT_EQ(d.Error, 0);
    EXPECT_EQ(c.StatusCode(), 200);
    EXPECT_NE(d.Header("X-Conn"), once.Header("X-Conn"));
    EXPECT_NE(d.Header("X-Conn"), a.Header("X-Conn"));
    c.ReleaseIdleMemory();
    EXPECT_FALSE(c.HoldsExchange());
  }
}

TEST_F(HttpCliTest, AClientsSocketKeepsNoAddressTextOnceItsConnectionStarted) {
  // The socket's address and port are read only while its connection starts: a client waiting
  // between requests keeps neither, whether the host was an address or a name it resolved (with
  // a second address tried), and a connection that failed keeps none either.
  struct Case {
    const char* Name;
    std::string Host;  // empty: a port nobody listens on
  };
  const Case cases[] = {{"address", "127.0.0.1"}, {"name", "localhost"}, {"refused", ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    THttpCli c;
    Recorder r;
    r.Bind(c);
    if (k.Host.empty()) {
      c.URL = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/echo";
    } else {
      c.URL = "http://" + k.Host + ":" + std::to_string(Backend->Port()) + "/echo";
    }
    c.GetASync();
    ASSERT_TRUE(r.Wait());
    if (k.Host.empty()) {
      EXPECT_NE(r.Error, 0);
    } else {
      EXPECT_EQ(r.Error, 0);
      EXPECT_EQ(c.StatusCode(), 200);
    }
    EXPECT_TRUE(c.CtrlSocket().Addr.empty());
    EXPECT_TRUE(c.CtrlSocket().Port.empty());
  }
}

TEST_F(HttpCliTest, AnIPv6AddressIsReachedOnItsPort) {
  // A numeric host is parsed once for the connect: an IPv6 address gets its port too. A one-shot
  // server on [::1] reads the request and answers; where the machine has no IPv6 loopback the
  // test is skipped.
  const int listener = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 1) != 0) {
    if (listener >= 0) close(listener);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string request;
  std::thread server([&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nv6";
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
  });
  THttpCli c;
  Recorder r;
  r.Bind(c);
  c.URL = "http://[::1]:" + std::to_string(ntohs(a.sin6_port)) + "/six";
  c.GetASync();
  const bool done = r.Wait();
  shutdown(listener, SHUT_RDWR);  // ends the server's accept when nothing came
  server.join();
  close(listener);
  ASSERT_TRUE(done);
  EXPECT_EQ(r.Error, 0);
  EXPECT_EQ(c.StatusCode(), 200);
  EXPECT_EQ(r.Body, "v6");
  EXPECT_EQ(request.rfind("GET /six HTTP/1.1\r\n", 0), 0u);
}

TEST_F(HttpCliTest, FollowsRelocationOnlyWhenAskedAndSendsUrlCredentials) {
  {
    THttpCli c;
    Recorder r = Fetch(c, "/redirect?to=/echo&code=302");
    EXPECT_EQ(c.StatusCode(), 302);
    EXPECT_EQ(c.Location(), "/echo");
    EXPECT_EQ(r.Body, "moved");
  }
  {
    THttpCli c;
    c.FollowRelocation = true;
    int moves = 0;
    Recorder r;
    r.Bind(c);
    c.OnLocationChange = [&](THttpCli*) { ++moves; };
    c.URL = Url("/redirect?to=/redirect%3Fto%3D/echo%26code%3D307&code=301");
    c.GetASync();
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.Done, 1);
    EXPECT_EQ(moves, 2);
    EXPECT_EQ(c.StatusCode(), 200);
    EXPECT_EQ(c.URL, Url("/echo"));
    EXPECT_EQ(r.Body.rfind("GET /echo HTTP/1.1", 0), 0u);
  }
  for (const bool noBasic : {false, true}) {
    THttpCli c;
    if (noBasic) c.Options = httpoNoBasicAuth;
    Recorder r;
    r.Bind(c);
    c.URL = "http://user:pw@127.0.0.1:" + std::to_string(Backend->Port()) + "/echo";
    c.GetASync();
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.Body.find("Authorization: Basic dXNlcjpwdw==") != std::string::npos, !noBasic);
  }
}

TEST_F(HttpCliTest, PostsStreamAndRelaysOwnerBodyWithAnyMethod) {
  {
    THttpCli c;
    std::istringstream body("field=value&x=1");
    c.SendStream = &body;
    Recorder r;
    r.Bind(c);
    c.URL = Url("/echo");
    c.PostASync();
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.Request, httpPOST);
    EXPECT_NE(r.Body.find("POST /echo HTTP/1.1"), std::string::npos);
    EXPECT_NE(r.Body.find("Content-Length: 15"), std::string::npos);
    EXPECT_EQ(r.Body.substr(r.Body.size() - 15), "field=value&x=1");
  }
  // As the proxies do: the library is asked for POST, the owner rewrites the request line and
  // writes the body itself, piece by piece, paced by the data-sent step.
  struct RelayClient : THttpCli {
    std::vector<std::string> Pieces = {"<propfind>", "<prop/>", "</propfind>"};
    size_t Next = 0;
    int DataSentCalls = 0;
    void SocketDataSent(TWSocket*, std::uint16_t error) override {
      ++DataSentCalls;
      if (error == 0 && Next < Pieces.size()) CtrlSocket().SendStr(Pieces[Next++]);
    }
  } c;
  Recorder r;
  r.Bind(c);
  c.OnBeforeHeaderSend = [](THttpCli*, std::string& method, std::vector<std::string>& lines) {
    const std::string line = lines.front();
    lines.clear();
    lines.push_back("PROPFIND" + line.substr(line.find(' ')));
    lines.push_back("Host: backend");
    lines.push_back("Content-Length: 28");
    method = "PROPFIND";
  };
  c.URL = Url("/echo");
  c.PostASync();
  ASSERT_TRUE(r.Wait());
  EXPECT_EQ(r.Error, 0);
  EXPECT_NE(r.Body.find("PROPFIND /echo HTTP/1.1"), std::string::npos);
  EXPECT_NE(r.Body.find("Host: backend"), std::string::npos);
  EXPECT_EQ(r.Body.substr(r.Body.size() - 28), "<propfind><prop/></propfind>");
  EXPECT_GE(c.DataSentCalls, 4);
}

TEST_F(HttpCliTest, AHeadWrittenByItsOwnerIsSentAsWritten) {
  struct Case {
    std::string Path;
    THttpRequest Request;
    std::string Lines;  // after the request line
    bool SaysClose;
    std::string Echoed;  // "" for HEAD (no body is read)
  };
  const std::string port = std::to_string(Backend->Port());
  const std::string edge = "/echo?n=6&pad=" + std::string(232, 'p');  // 256 with " HTTP/1.1"
  const std::string beyond = "/echo?n=7&pad=" + std::string(300, 'p');
  const Case cases[] = {
      {"/echo?n=1", httpGET, "Host: backend\r\nX-A: 1\r\n\r\n", false,
       "GET /echo?n=1 HTTP/1.1\r\nHost: backend\r\nX-A: 1\r\n\r\n"},
      {"/echo?n=2", httpHEAD, "Host: backend\r\n\r\n", false, ""},
      {"/echo?n=3", httpGET, "Host: b\r\n\r\n", false, "GET /echo?n=3 HTTP/1.1\r\nHost: b\r\n\r\n"},
      // Request lines whose tail fills the client's stack room exactly, and one beyond it.
      {edge, httpGET, "Host: b\r\n\r\n", false, "GET " + edge + " HTTP/1.1\r\nHost: b\r\n\r\n"},
      {beyond, httpGET, "Host: b\r\n\r\n", false, "GET " + beyond + " HTTP/1.1\r\nHost: b\r\n\r\n"},
      {"/echo?n=4", httpGET, "Host: b\r\nConnection: close\r\n\r\n", true,
       "GET /echo?n=4 HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n"},
  };
  THttpCli c;
  std::string firstConn;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Path);
    Recorder r;
    r.Bind(c);
    int lineCalls = 0;
    c.OnBeforeHeaderSend = [&](THttpCli*, std::string&, std::vector<std::string>&) { ++lineCalls; };
    c.OnWriteRequestHead = [&](THttpCli* sender, std::string& text, bool& saysClose) {
      EXPECT_TRUE(text.empty());
      text = k.Request == httpHEAD ? "HEAD" : "GET";
      sender->AppendRequestLineTail(text);
      text += "\r\n" + k.Lines;
      saysClose = k.SaysClose;
    };
    c.URL = Url(k.Path);
    if (k.Request == httpHEAD) {
      c.HeadASync();
    } else {
      c.GetASync();
    }
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.Error, 0);
    EXPECT_EQ(lineCalls, 0);  // the owner's head replaces the lines
    EXPECT_EQ(r.Body, k.Echoed);
    // Kept alive unless the head said "close", and a HEAD's answer ends at its head.
    if (firstConn.empty()) firstConn = r.Header("X-Conn");
    EXPECT_EQ(r.Header("X-Conn"), firstConn);
    EXPECT_EQ(c.CanReuseConnection(), !k.SaysClose);
  }
  // Through an HTTP proxy the line's target is the absolute URL.
  std::string tail;
  c.OnWriteRequestHead = [&](THttpCli* sender, std::string& text, bool&) {
    text = "GET";
    sender->AppendRequestLineTail(tail);
    sender->AppendRequestLineTail(text);
    text += "\r\nHost: b\r\n\r\n";
  };
  c.Proxy = "127.0.0.1";
  c.ProxyPort = port;
  Recorder viaProxy = Fetch(c, "/echo?n=5");
  EXPECT_EQ(tail, " http://127.0.0.1:" + port + "/echo?n=5 HTTP/1.1");
  DetachHttpClientEvents(&c);
  EXPECT_FALSE(c.OnWriteRequestHead);
}

TEST_F(HttpCliTest, AbortMidBodyReportsOnceAndTheClientGoesOn) {
  THttpCli c;
  Recorder r;
  r.Bind(c);
  c.OnDocData = [&](THttpCli* s, const char*, int) {
    r.Events.push_back("DocData");
    s->Abort();
  };
  c.URL = Url("/slow?bytes=1000000&ms=20");
  c.GetASync();
  ASSERT_TRUE(r.Wait());
  RunLoopUntil([] { return false; }, 200);
  EXPECT_EQ(r.Done, 1);
  EXPECT_EQ(r.Error, httperrAborted);
  EXPECT_EQ(std::count(r.Events.begin(), r.Events.end(), "DocData"), 1);
  EXPECT_FALSE(c.Connected());

  Recorder next = Fetch(c, "/status?code=200");
  EXPECT_EQ(next.Error, 0);
  EXPECT_EQ(c.StatusCode(), 200);
}

TEST_F(HttpCliTest, AbortAtAnyStepCompletesExactlyOnce) {
  const char* steps[] = {"Start",     "SessionConnected", "BeforeHeaderSend", "RequestHeaderBegin",
                         "HeaderBegin", "HeaderData",     "HeaderEnd",        "DocBegin",
                         "DocData",   "DocEnd"};
  for (const std::string step : steps) {
    SCOPED_TRACE(step);
    THttpCli c;
    Recorder r;
    r.Bind(c);
    auto abortAt = [&](const char* here) {
      if (step == here) c.Abort();
    };
    c.OnSessionConnected = [&](THttpCli*, std::uint16_t) { abortAt("SessionConnected"); };
    c.OnBeforeHeaderSend = [&](THttpCli*, std::string&, std::vector<std::string>&) {
      abortAt("BeforeHeaderSend");
    };
    c.OnRequestHeaderBegin = [&](THttpCli*) { abortAt("RequestHeaderBegin"); };
    c.OnHeaderBegin = [&](THttpCli*) { abortAt("HeaderBegin"); };
    c.OnHeaderData = [&](THttpCli*) { abortAt("HeaderData"); };
    c.OnHeaderEnd = [&](THttpCli*) { abortAt("HeaderEnd"); };
    c.OnDocBegin = [&](THttpCli*) { abortAt("DocBegin"); };
    c.OnDocData = [&](THttpCli*, const char*, int) { abortAt("DocData"); };
    c.OnDocEnd = [&](THttpCli*) { abortAt("DocEnd"); };
    c.URL = Url("/chunked?n=4&size=100");
    c.GetASync();
    abortAt("Start");
    ASSERT_TRUE(r.Wait());
    RunLoopUntil([] { return false; }, 50);
    EXPECT_EQ(r.Done, 1);
    EXPECT_EQ(r.Error, httperrAborted);
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(c.State(), httpReady);
    DetachHttpClientEvents(&c);
    Recorder next = Fetch(c, "/echo");
    EXPECT_EQ(next.Error, 0);
    EXPECT_EQ(c.StatusCode(), 200);
  }
}

TEST_F(HttpCliTest, AnExceptionInAHandlerEndsTheRequestNotTheLoop) {
  THttpCli c;
  Recorder r;
  r.Bind(c);
  int bgExceptions = 0;
  c.OnBgException = [&](THttpCli*, const std::exception&, bool& canClose) {
    ++bgExceptions;
    EXPECT_TRUE(canClose);
  };
  c.OnDocData = [](THttpCli*, const char*, int) { throw std::runtime_error("owner failed"); };
  c.URL = Url("/big?bytes=200000");
  c.GetASync();
  ASSERT_TRUE(r.Wait());
  RunLoopUntil([] { return false; }, 50);
  EXPECT_EQ(r.Done, 1);
  EXPECT_NE(r.Error, 0);
  EXPECT_EQ(bgExceptions, 1);
  c.OnDocData = nullptr;
  Recorder next = Fetch(c, "/echo");
  EXPECT_EQ(next.Error, 0);

  // The request-done handler runs in the loop's own set-ready step: what it throws reaches the
  // same handler, and the loop and the client go on.
  Recorder late;
  late.Bind(c);
  int lateDone = 0;
  c.OnRequestDone = [&](THttpCli*, THttpRequest, std::uint16_t) {
    ++lateDone;
    throw std::runtime_error("owner failed at the end");
  };
  c.URL = Url("/echo");
  c.GetASync();
  RunLoopUntil([&] { return bgExceptions == 2; }, 10000);
  EXPECT_EQ(lateDone, 1);
  EXPECT_EQ(bgExceptions, 2);
  EXPECT_EQ(c.State(), httpReady);
  Recorder after = Fetch(c, "/echo");
  EXPECT_EQ(after.Error, 0);
  EXPECT_EQ(after.Done, 1);
}

TEST_F(HttpCliTest, ReportsSocketErrorsAndTimeOuts) {
  {
    THttpCli c;
    Recorder r;
    r.Bind(c);
    c.URL = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/";
    c.GetASync();
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.Error, WSAECONNREFUSED);
  }
  {
    // A manual clock: the body stalls after its first piece and time jumps past the limit.
    struct JumpClock : LoopClock {
      std::uint64_t Offset = 0;
      std::uint64_t NowMs() override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count()) +
               Offset;
      }
    } clock;
    EventLoop::Current().SetClock(&clock);
    THttpCli c;
    c.Timeout = 5;
    Recorder r;
    r.Bind(c);
    c.OnDocData = [&](THttpCli*, const char*, int) { clock.Offset += 6000; };
    c.URL = Url("/slow?bytes=100000&ms=60000");
    c.GetASync();
    ASSERT_TRUE(r.Wait());
    EventLoop::Current().SetClock(nullptr);
    EXPECT_EQ(r.Error, WSAETIMEDOUT);
  }
  {
    // "localhost" may resolve to ::1 first, where nobody listens: the next address is tried.
    THttpCli c;
    Recorder r;
    r.Bind(c);
    c.URL = "http://localhost:" + std::to_string(Backend->Port()) + "/echo";
    c.GetASync();
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.Error, 0);
    EXPECT_EQ(c.StatusCode(), 200);
  }
  {
    THttpCli c;
    c.URL = "ftp://127.0.0.1/";
    EXPECT_THROW(c.GetASync(), EHttpException);
    c.URL = "http://bad host/";
    EXPECT_THROW(c.GetASync(), EHttpException);
    c.URL = "http://127.0.0.1:70000/";
    EXPECT_THROW(c.GetASync(), EHttpException);
    c.URL = "https://127.0.0.1/";  // no TLS context
    EXPECT_THROW(c.GetASync(), EHttpException);
    c.URL = Url("/slow?bytes=100000&ms=50");
    c.GetASync();
    EXPECT_THROW(c.GetASync(), EHttpException);  // busy
    c.Abort();
  }
}

TEST_F(HttpCliTest, RelaysALargeBodyThroughPauseAndResumeWithBoundedBuffering) {
  // As a proxy relays: every body piece goes to a relay socket; while that socket still holds
  // queued bytes the client's reading is paused, and its data-sent event resumes it. A consumer
  // on loopback reads and checks every byte. Nothing may arrive while paused, no piece may be
  // larger than one receive buffer, and the relay never queues more than one piece.
  constexpr int64_t Total = 100LL * 1024 * 1024;
  constexpr int Piece = 65536;
  std::string pattern(Piece, '\0');
  for (int i = 0; i < Piece; ++i) pattern[i] = static_cast<char>((i * 7 + 3) & 0xFF);

  TWSocket listener, consumer, relay;
  int64_t consumed = 0;
  bool consumedOk = true;
  listener.Addr = "127.0.0.1";
  listener.Port = "0";
  listener.OnSessionAvailable = [&](TWSocket* s, std::uint16_t) {
    const TSocket h = s->Accept();
    if (h != INVALID_SOCKET) consumer.Dup(h);
  };
  consumer.OnDataAvailable = [&](TWSocket* s, std::uint16_t) {
    char buf[Piece];
    int n;
    while ((n = s->Receive(buf, sizeof buf)) > 0) {
      for (int done = 0; done < n;) {
        const int64_t at = (consumed + done) % Piece;
        const int len = static_cast<int>(std::min<int64_t>(n - done, Piece - at));
        if (std::memcmp(buf + done, pattern.data() + at, static_cast<size_t>(len)) != 0) {
          consumedOk = false;
        }
        done += len;
      }
      consumed += n;
    }
  };
  listener.Listen();
  bool relayConnected = false;
  relay.OnSessionConnected = [&](TWSocket*, std::uint16_t e) { relayConnected = e == 0; };
  relay.Addr = "127.0.0.1";
  relay.Port = listener.GetXPort();
  relay.Connect();
  ASSERT_TRUE(RunLoopUntil([&] { return relayConnected; }, 10000));
  // Small kernel buffers on the relay side, so that it must queue and pause now and then.
  relay.SetSocketSndBufSize(32768);
  consumer.SetSocketRcvBufSize(32768);

  THttpCli c;
  c.CtrlSocket().BufSize = Piece;
  bool paused = false;
  bool deliveredWhilePaused = false;
  size_t largestPiece = 0;
  size_t largestQueue = 0;
  int done = 0;
  int error = -1;
  int pauses = 0;
  c.OnDocData = [&](THttpCli* s, const char* d, int n) {
    if (s->CtrlSocket().Paused()) deliveredWhilePaused = true;
    largestPiece = std::max(largestPiece, static_cast<size_t>(n));
    const bool queued = relay.BufferedByteCount() > 0;
    relay.Send(d, n);
    largestQueue = std::max(largestQueue, relay.BufferedByteCount());
    if (queued || relay.BufferedByteCount() > 0) {
      s->CtrlSocket().Pause();
      paused = true;
      ++pauses;
    }
  };
  relay.OnDataSent = [&](TWSocket*, std::uint16_t) {
    if (paused) {
      paused = false;
      c.CtrlSocket().Resume();
    }
  };
  c.OnRequestDone = [&](THttpCli*, THttpRequest, std::uint16_t e) {
    ++done;
    error = e;
  };
  c.URL = Url("/big?bytes=" + std::to_string(Total));
  c.GetASync();
  ASSERT_TRUE(RunLoopUntil([&] { return done > 0 && consumed == Total; }, 120000));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(consumed, Total);
  EXPECT_TRUE(consumedOk);
  EXPECT_FALSE(deliveredWhilePaused);
  EXPECT_LE(largestPiece, static_cast<size_t>(Piece));
  EXPECT_LE(largestQueue, 2u * Piece);
  EXPECT_GT(pauses, 0);
}

TEST_F(HttpCliTest, MovesBetweenThreadsWithItsConnection) {
  auto c = std::make_unique<THttpCli>();
  Recorder first = Fetch(*c, "/echo");
  ASSERT_TRUE(c->CanReuseConnection());
  c->ThreadDetach();
  std::string secondConn;
  int secondError = -1;
  std::thread worker([&] {
    c->ThreadAttach();
    Recorder r;
    r.Bind(*c);
    c->URL = Url("/echo");
    c->GetASync();
    r.Wait();
    secondConn = r.Header("X-Conn");
    secondError = r.Error;
    c->ThreadDetach();
  });
  worker.join();
  c->ThreadAttach();
  EXPECT_EQ(secondError, 0);
  EXPECT_EQ(secondConn, first.Header("X-Conn"));
}

TEST_F(HttpCliTest, OverridableStepsAndDetachedEvents) {
  struct CountingClient : THttpCli {
    int CheckDelay = 0, Ready = 0, Trigger = 0;
    bool Posted = false;
    void CheckDelaySetReady() override {
      ++CheckDelay;
      SetReady();
      SetReady();  // a second set-ready for the same request posts nothing
    }
    void SetReady() override {
      ++Ready;
      if (!Posted) {
        Posted = true;
        THttpCli::SetReady();
      }
    }
    void TriggerRequestDone() override {
      ++Trigger;
      THttpCli::TriggerRequestDone();
    }
  } c;
  Recorder r = Fetch(c, "/echo");
  RunLoopUntil([] { return false; }, 100);
  EXPECT_EQ(r.Done, 1);
  EXPECT_EQ(c.CheckDelay, 1);
  EXPECT_EQ(c.Ready, 2);
  EXPECT_EQ(c.Trigger, 1);
  EXPECT_EQ(c.MsgHandlersCount(), 2);

  Recorder quiet;
  quiet.Bind(c);
  EXPECT_EQ(DetachHttpClientEvents(&c), &c);
  EXPECT_EQ(DetachHttpClientEvents(nullptr), nullptr);
  EXPECT_FALSE(c.OnRequestDone);
  EXPECT_FALSE(c.OnDocData);
  EXPECT_FALSE(c.OnBeforeHeaderSend);
  c.Posted = false;
  c.URL = Url("/echo");
  c.GetASync();
  RunLoopUntil([&] { return c.State() == httpReady && c.Trigger == 2; }, 10000);
  EXPECT_TRUE(quiet.Events.empty());
}

// --- nginx: keep-alive seen from the server ------------------------------------------------------

TEST(HttpCliNginxTest, TwoRequestsShareOneTcpConnection) {
  // Debian installs nginx in /usr/sbin, which is not on every PATH.
  std::string nginxPath = "nginx";
  if (testing::RunCommand("command -v nginx >/dev/null 2>&1") != 0) {
    if (access("/usr/sbin/nginx", X_OK) != 0) FAIL() << "nginx is not installed: scripts/install-deps.sh installs it";
    nginxPath = "/usr/sbin/nginx";
  }
  TempDir dir;
  const int port = testing::FreeLoopbackPort();
  std::ofstream(dir.File("nginx.conf"))
      << "daemon off; master_process off; error_log " << dir.File("error.log") << ";\n"
      << "pid " << dir.File("nginx.pid") << ";\nevents { worker_connections 64; }\n"
      << "http { access_log off; client_body_temp_path " << dir.Path() << ";\n"
      << " server { listen 127.0.0.1:" << port << ";\n"
      << "  location / { add_header X-Conn $connection always; return 200 \"hello\"; } } }\n";
  ChildProcess nginx({nginxPath, "-p", dir.Path(), "-c", dir.File("nginx.conf")});
  THttpCli c;
  c.URL = "http://127.0.0.1:" + std::to_string(port) + "/";
  Recorder a, b;
  // nginx needs a moment to listen: retry the first request while it is refused.
  for (int i = 0; i < 100; ++i) {
    a.Reset();
    a.Bind(c);
    c.GetASync();
    ASSERT_TRUE(a.Wait());
    if (a.Error != WSAECONNREFUSED) break;
    RunLoopUntil([] { return false; }, 50);
  }
  ASSERT_EQ(a.Error, 0);
  b.Bind(c);
  c.GetASync();
  ASSERT_TRUE(b.Wait());
  EXPECT_EQ(b.Error, 0);
  EXPECT_EQ(a.Body, "hello");
  EXPECT_EQ(b.Body, "hello");
  EXPECT_FALSE(a.Header("X-Conn").empty());
  EXPECT_EQ(a.Header("X-Conn"), b.Header("X-Conn"));
}

// --- TLS with openssl s_server --------------------------------------------------------------------

class HttpCliTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new TempDir;
    const std::string d = Dir->Path();
    // A test CA, a server certificate for sni.test signed by it, and an unrelated CA.
    const std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=TestCA "
        "-days 2 >/dev/null 2>&1 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem "
        "-subj /CN=OtherCA -days 2 >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=sni.test "
        ">/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:sni.test\\n' > ext.cnf && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
        "-days 2 -extfile ext.cnf >/dev/null 2>&1 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout dflt.key -out dflt.pem "
        "-subj /CN=default.test -days 2 >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout ip.key -out ip.csr -subj /CN=loopback "
        ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ip.cnf && "
        "openssl x509 -req -in ip.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out ip.pem "
        "-days 2 -extfile ip.cnf >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout cli.key -out cli.csr -subj /CN=client "
        ">/dev/null 2>&1 && "
        "openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem "
        "-days 2 >/dev/null 2>&1";
    Ready = testing::RunCommand(script) == 0;
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
  }
  // s_server answers only the SNI name sni.test (with the CA-signed certificate); any other
  // name gets a fatal alert, so success proves the server saw our SNI.
  std::unique_ptr<ChildProcess> StartServer(int& port) {
    const std::string d = Dir->Path();
    auto server = std::make_unique<ChildProcess>(std::vector<std::string>{
        "openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-cert", d + "/dflt.pem", "-key",
        d + "/dflt.key", "-servername", "sni.test", "-cert2", d + "/srv.pem", "-key2",
        d + "/srv.key", "-servername_fatal"});
    const std::string line = server->WaitForLine("ACCEPT", 15000);
    port = line.empty() ? 0 : std::atoi(line.substr(line.rfind(':') + 1).c_str());
    return server;
  }
  // One GET of "/" from 127.0.0.1:port over TLS with that context and server name.
  static Recorder FetchTls(THttpCli& c, TSslContext& ctx, int port,
                           const std::string& serverName = "") {
    c.SslContext = &ctx;
    c.SslServerName = serverName;
    c.URL = "https://127.0.0.1:" + std::to_string(port) + "/";
    Recorder r;
    r.Bind(c);
    c.GetASync();
    EXPECT_TRUE(r.Wait());
    return r;
  }
  static TempDir* Dir;
  static bool Ready;
};
TempDir* HttpCliTlsTest::Dir = nullptr;
bool HttpCliTlsTest::Ready = false;

TEST_F(HttpCliTlsTest, VerifiesPeerAndNameAndSendsSni) {
  ASSERT_TRUE(Ready);
  int port = 0;
  auto server = StartServer(port);
  ASSERT_NE(port, 0);
  const struct {
    const char* Name;
    const char* CaFile;
    bool Verify;
    const char* ServerName;
    bool Ok;
  } cases[] = {
      {"right CA and name", "ca.pem", true, "sni.test", true},
      {"wrong CA", "other.pem", true, "sni.test", false},
      {"SNI the server does not serve", "ca.pem", false, "unknown.test", false},
      {"no verification", "", false, "sni.test", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TSslContext ctx;
    if (*k.CaFile) ctx.SslCAFile = Dir->File(k.CaFile);
    ctx.SslVerifyPeer = k.Verify;
    ctx.InitContext();
    THttpCli c;
    Recorder r = FetchTls(c, ctx, port, k.ServerName);
    if (k.Ok) {
      EXPECT_EQ(r.Error, 0);
      EXPECT_EQ(c.StatusCode(), 200);
      EXPECT_NE(r.Body.find("s_server"), std::string::npos);
    } else {
      EXPECT_EQ(r.Error, httperrSslHandshake);
    }
  }
  // The host name is checked: a certificate for sni.test does not pass for another name that
  // the server also answers (no fatal alert for the default certificate here).
  TSslContext ctx;
  ctx.SslCAFile = Dir->File("ca.pem");
  ctx.SslVerifyPeer = true;
  ctx.InitContext();
  ChildProcess plain({"openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-cert",
                      Dir->File("srv.pem"), "-key", Dir->File("srv.key")});
  const std::string line = plain.WaitForLine("ACCEPT", 15000);
  ASSERT_FALSE(line.empty());
  const int plainPort = std::atoi(line.substr(line.rfind(':') + 1).c_str());
  for (const char* name : {"sni.test", "other.test"}) {
    SCOPED_TRACE(name);
    THttpCli c;
    Recorder r = FetchTls(c, ctx, plainPort, name);
    EXPECT_EQ(r.Error, std::string(name) == "sni.test" ? 0 : httperrSslHandshake);
  }
}

// --- Proxies ---------------------------------------------------------------------------------------

TEST_F(HttpCliTest, GoesThroughHttpProxyAndSocks) {
  PortedChild httpProxy({"python3", Fixture("http_cli_proxy.py"), "http", "--user", "pu",
                         "--password", "pp"});
  PortedChild socks({"python3", Fixture("http_cli_proxy.py"), "socks", "--user", "su",
                     "--password", "sp"});
  ASSERT_NE(httpProxy.Port(), 0);
  ASSERT_NE(socks.Port(), 0);
  const std::string port = std::to_string(Backend->Port());

  {  // plain http through the proxy: absolute URI and Basic proxy credentials
    THttpCli c;
    c.Proxy = "127.0.0.1";
    c.ProxyPort = std::to_string(httpProxy.Port());
    c.ProxyUsername = "pu";
    c.ProxyPassword = "pp";
    Recorder r = Fetch(c, "/echo");
    EXPECT_EQ(r.Error, 0);
    EXPECT_NE(r.Body.find("GET http://127.0.0.1:" + port + "/echo HTTP/1.1"), std::string::npos);
    EXPECT_NE(httpProxy.Child().WaitForLine("HTTP GET http://127.0.0.1:" + port +
                                            "/echo auth=Basic cHU6cHA="),
              "");
    // Wrong credentials: the proxy's 407 is the response.
    c.ProxyPassword = "wrong";
    c.CloseConnection();
    Recorder refused = Fetch(c, "/echo");
    EXPECT_EQ(refused.Error, 0);
    EXPECT_EQ(c.StatusCode(), 407);
  }
  const struct {
    const char* Level;
    const char* Host;
    const char* Seen;
  } socksCases[] = {
      {"5", "127.0.0.1", "SOCKS5 127.0.0.1:"},
      {"5", "localhost", "SOCKS5 localhost:"},
      {"4A", "localhost", "SOCKS4A localhost:"},
      {"4", "localhost", "SOCKS4 127.0.0.1:"},
  };
  for (const auto& k : socksCases) {
    SCOPED_TRACE(std::string(k.Level) + " " + k.Host);
    THttpCli c;
    c.SocksServer = "127.0.0.1";
    c.SocksPort = std::to_string(socks.Port());
    c.SocksLevel = k.Level;
    c.SocksUsercode = "su";
    c.SocksPassword = "sp";
    Recorder r;
    r.Bind(c);
    c.URL = std::string("http://") + k.Host + ":" + port + "/echo";
    c.GetASync();
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.Error, 0);
    EXPECT_EQ(c.StatusCode(), 200);
    EXPECT_NE(socks.Child().WaitForLine(std::string(k.Seen) + port), "");
  }
  {  // SOCKS5 with a wrong password is refused
    THttpCli c;
    c.SocksServer = "127.0.0.1";
    c.SocksPort = std::to_string(socks.Port());
    c.SocksUsercode = "su";
    c.SocksPassword = "bad";
    Recorder r = Fetch(c, "/echo");
    EXPECT_EQ(r.Error, WSAEACCES);
  }
}

// Runs s_server with the given extra arguments and returns its port (0 when it did not start).
int StartPlainServer(std::unique_ptr<ChildProcess>& server, std::vector<std::string> args) {
  args.insert(args.begin(), {"openssl", "s_server", "-accept", "127.0.0.1:0", "-www"});
  server = std::make_unique<ChildProcess>(args);
  const std::string line = server->WaitForLine("ACCEPT", 15000);
  return line.empty() ? 0 : std::atoi(line.substr(line.rfind(':') + 1).c_str());
}

TEST_F(HttpCliTlsTest, ChecksAddressesAndPresentsClientCertificates) {
  ASSERT_TRUE(Ready);
  const std::string d = Dir->Path();
  std::unique_ptr<ChildProcess> ipServer, nameServer, mutualServer;
  const int ipPort = StartPlainServer(ipServer, {"-cert", d + "/ip.pem", "-key", d + "/ip.key"});
  const int namePort =
      StartPlainServer(nameServer, {"-cert", d + "/srv.pem", "-key", d + "/srv.key"});
  const int mutualPort = StartPlainServer(
      mutualServer, {"-cert", d + "/ip.pem", "-key", d + "/ip.key", "-Verify", "1", "-CAfile",
                     d + "/ca.pem"});
  ASSERT_TRUE(ipPort && namePort && mutualPort);
  const struct {
    const char* Name;
    int Port;
    bool ClientCert;
    bool Ok;
  } cases[] = {
      {"certificate names the address", ipPort, false, true},
      {"certificate names only a host", namePort, false, false},
      {"client certificate required and given", mutualPort, true, true},
      {"client certificate required, none given", mutualPort, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TSslContext ctx;
    ctx.SslCAFile = d + "/ca.pem";
    ctx.SslVerifyPeer = true;
    if (k.ClientCert) {
      ctx.SslCertFile = d + "/cli.pem";
      ctx.SslPrivKeyFile = d + "/cli.key";
    }
    ctx.InitContext();
    THttpCli c;
    Recorder r = FetchTls(c, ctx, k.Port);
    if (k.Ok) {
      EXPECT_EQ(r.Error, 0);
      EXPECT_EQ(c.StatusCode(), 200);
    } else {
      EXPECT_NE(r.Error, 0);
      EXPECT_NE(c.StatusCode(), 200);
    }
  }
}

TEST_F(HttpCliTlsTest, TunnelsHttpsThroughConnect) {
  ASSERT_TRUE(Ready);
  int port = 0;
  auto server = StartServer(port);
  ASSERT_NE(port, 0);
  PortedChild proxy({"python3", Fixture("http_cli_proxy.py"), "http", "--user", "pu",
                     "--password", "pp"});
  ASSERT_NE(proxy.Port(), 0);
  TSslContext ctx;
  ctx.SslCAFile = Dir->File("ca.pem");
  ctx.SslVerifyPeer = true;
  ctx.InitContext();
  for (const char* password : {"pp", "wrong"}) {
    SCOPED_TRACE(password);
    THttpCli c;
    c.Proxy = "127.0.0.1";
    c.ProxyPort = std::to_string(proxy.Port());
    c.ProxyUsername = "pu";
    c.ProxyPassword = password;
    Recorder r = FetchTls(c, ctx, port, "sni.test");
    if (std::string(password) == "pp") {
      EXPECT_EQ(r.Error, 0);
      EXPECT_EQ(c.StatusCode(), 200);
      EXPECT_NE(proxy.Child().WaitForLine("CONNECT 127.0.0.1:" + std::to_string(port)), "");
    } else {
      EXPECT_EQ(r.Error, httperrProxyRefused);
      EXPECT_EQ(c.StatusCode(), 407);
    }
  }
}

// The URL splitter as it was before it wrote into kept texts and walked the authority once:
// the reference the current one is held to.
bool ReferenceParseTargetURL(const std::string& url, std::string& scheme, std::string& user,
                             std::string& password, std::string& host, std::string& port,
                             std::string& path) {
  auto validPort = [](const std::string& p) {
    if (p.empty() || p.size() > 5) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= 65535;
  };
  auto hasUnsafeChar = [](std::string_view s) {
    for (char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7F) return true;
    }
    return false;
  };
  std::string_view u = TrimBlanks(url);
  std::string_view rest = u;
  const size_t sep = u.find("://");
  if (sep == std::string_view::npos) {
    scheme = "http";
  } else {
    scheme = AsciiLowerCopy(u.substr(0, sep));
    rest = u.substr(sep + 3);
  }
  if (scheme != "http" && scheme != "https") return false;
  const size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view target = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);
  target = target.substr(0, target.find('#'));
  path = (target.empty() || target.front() == '?') ? "/" + std::string(target)
                                                   : std::string(target);
  const size_t at = authority.rfind('@');
  user.clear();
  password.clear();
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const size_t colon = info.find(':');
    user = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) password = std::string(info.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  port.clear();
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = std::string(after.substr(1));
    }
  } else {
    const size_t colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(authority.substr(colon + 1));
  }
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (host.empty() || hasUnsafeChar(host) || host.find_first_of("/\\") != std::string::npos ||
      !validPort(port) || hasUnsafeChar(path)) {
    return false;
  }
  return true;
}

const char* const TargetURLs[] = {
    "http://127.0.0.1:8080/1k.bin",
    "http://127.0.0.1/",
    "http://example.com",
    "HTTPS://Example.com:8443/a/b?x=1&y=2#frag",
    "https://example.com?q",
    "http://example.com#only-fragment",
    "http://example.com/#",
    "  http://example.com/padded  ",
    "example.com:81/no-scheme",
    "ftp://example.com/",
    "http://user:pa:ss@example.com:82/p",
    "http://user@example.com/p",
    "http://a@b@example.com/p",
    "http://@example.com/",
    "http://[::1]:8080/v6",
    "http://[::1]/v6",
    "http://[::1]x/bad",
    "http://[::1/bad",
    "http://[]/empty",
    "http://example.com:/empty-port",
    "http://example.com:0/",
    "http://example.com:65535/",
    "http://example.com:65536/",
    "http://example.com:123456/",
    "http://example.com:8a/",
    "http://:80/",
    "http:///no-host",
    "http://exa mple.com/",
    "http://example.com/a b",
    "http://example.com/a\x7f",
    "http://ex\\ample.com/",
    "http://example.com?/a/b",
    "http://example.com/a?b#c?d",
    "",
    "://",
    "http://",
    "https://x:443",
};

TEST(HttpCliTargetTest, SplitsEveryURLAsTheReferenceDoes) {
  // Texts that hold blocks and other values from a longer target, as a client's exchange does
  // from one request to the next.
  const std::string held = "a text long enough to have a block of its own, from before";
  for (const char* url : TargetURLs) {
    SCOPED_TRACE(url);
    std::string rs, ru, rp, rh, rpo, rpa;
    const bool want = ReferenceParseTargetURL(url, rs, ru, rp, rh, rpo, rpa);
    std::string s = held, u = held, p = held, h = held, po = held, pa = held;
    const bool got = ParseTargetURL(url, s, u, p, h, po, pa);
    ASSERT_EQ(got, want);
    if (!want) continue;
    EXPECT_EQ(std::tie(s, u, p, h, po, pa), std::tie(rs, ru, rp, rh, rpo, rpa));
  }
}

TEST(HttpCliTargetTest, ANextURLSplitsAsItsOwnSplitDoes) {
  // Every URL after every other into the same texts, and after the URL itself; besides the
  // table, URLs that begin as another does and end their authority elsewhere or not at all.
  std::vector<std::string> urls(std::begin(TargetURLs), std::end(TargetURLs));
  for (const char* extra :
       {"http://127.0.0.1:8080", "http://127.0.0.1:8080?q=1", "http://127.0.0.1:8080#f",
        "http://127.0.0.1:8080/a/b://c", "http://127.0.0.1:80800/", "http://127.0.0.1:8080@x/",
        "http://127.0.0.1:8080/bad path", "HTTP://127.0.0.1:8080/upper", "example.com:81",
        "example.com:81/x://y", "example.com:81?q", " http://127.0.0.1:8080/1k.bin "}) {
    urls.push_back(extra);
  }
  for (const std::string& first : urls) {
    for (const std::string& next : urls) {
      SCOPED_TRACE(first + " then " + next);
      std::string known, s, u, p, h, po, pa;
      ParseNextTargetURL(first, known, s, u, p, h, po, pa);
      const bool got = ParseNextTargetURL(next, known, s, u, p, h, po, pa);
      std::string rs, ru, rp, rh, rpo, rpa;
      const bool want = ParseTargetURL(next, rs, ru, rp, rh, rpo, rpa);
      ASSERT_EQ(got, want);
      if (!want) {
        EXPECT_EQ(known, "");
        continue;
      }
      EXPECT_EQ(std::tie(s, u, p, h, po, pa), std::tie(rs, ru, rp, rh, rpo, rpa));
    }
  }
}

TEST(HttpCliTargetTest, PartsTakeTheTargetTheirURLParsesTo) {
  // Parts that stand for the same authority with other paths, and parts whose URL the parse
  // reads otherwise than they were meant (a host with ":" and no port, brackets, "@", blanks,
  // a path that does not start the path, bytes the parse refuses or cuts).
  const TargetURLParts table[] = {
      {"http", "127.0.0.1", "8080", "/1k.bin", "", ""},
      {"http", "127.0.0.1", "8080", "/a/b", "", "x=1&y=2"},
      {"http", "127.0.0.1", "8080", "", "", "q"},
      {"http", "127.0.0.1", "8080", "", "", ""},
      {"http", "127.0.0.1", "8080", "/a b", "", ""},
      {"http", "127.0.0.1", "8080", "/a", "", "b c"},
      {"http", "127.0.0.1", "8080", "/a\x7f", "", ""},
      {"http", "127.0.0.1", "8080", "/a#f", "", ""},
      {"http", "127.0.0.1", "8080", "/a", "", "b#f"},
      {"http", "127.0.0.1", "8080", "/a\t", "", ""},
      {"http", "127.0.0.1", "8080", "/a ", "", ""},
      {"http", "127.0.0.1", "8080", "a/b", "", ""},
      {"http", "127.0.0.1", "8080", "?x", "", ""},
      {"http", "127.0.0.1", "8080", "/\xc3\xa9", "", "\xff"},
      {"http", "127.0.0.1", "80", "/1k.bin", "", ""},
      {"http", "127.0.0.1", "", "/1k.bin", "", ""},
      {"http", "127.0.0.1", "", "/x", "", "1"},
      {"https", "127.0.0.1", "8080", "/1k.bin", "", ""},
      {"https", "127.0.0.1", "", "/1k.bin", "", ""},
      {"HTTP", "127.0.0.1", "8080", "/1k.bin", "", ""},
      {"ftp", "127.0.0.1", "8080", "/", "", ""},
      {" http", "127.0.0.1", "8080", "/", "", ""},
      {"http", "127.0.0.2", "8080", "/1k.bin", "", ""},
      {"http", "127.0.0.1 ", "", "", "", ""},
      {"http", "a:b", "80", "/", "", ""},
      {"http", "a:b", "", "/", "", ""},
      {"http", "::", "1", "/", "", ""},
      {"http", "::1", "", "/", "", ""},
      {"http", "[::1]", "8080", "/", "", ""},
      {"http", "u@h", "8080", "/", "", ""},
      {"http", "u:p@h", "", "/", "", ""},
      {"http", "h/x", "", "/", "", ""},
      {"http", "h?x", "8080", "/", "", ""},
      {"http", "h", "80x", "/", "", ""},
      {"http", "h", "8080", "/", "", ""},
      {"http", "", "8080", "/", "", ""},
      // The path in two pieces.
      {"http", "127.0.0.1", "8080", "/app/", "1k.bin", ""},
      {"http", "127.0.0.1", "8080", "/app", "/1k.bin", "n=1"},
      {"http", "127.0.0.1", "8080", "", "/1k.bin", ""},
      {"http", "127.0.0.1", "8080", "", "1k.bin", ""},
      {"http", "127.0.0.1", "8080", "/a", "b c", ""},
      {"http", "127.0.0.1", "8080", "/a", "#b", "q"},
      {"http", "127.0.0.1", "8080", "/a", "b", "\x01"},
  };
  const auto urlOf = [](const TargetURLParts& p) {
    std::string url = std::string(p.Scheme) + "://" + std::string(p.Host);
    if (!p.Port.empty()) url += ":" + std::string(p.Port);
    url += std::string(p.Path) + std::string(p.PathRest);
    if (!p.Query.empty()) url += "?" + std::string(p.Query);
    return url;
  };
  // Each parts after every other, also after a take of the other's own parts again (a path
  // taken alone before).
  for (const TargetURLParts& first : table) {
    for (const TargetURLParts& next : table) {
      for (const int repeats : {1, 2}) {
        SCOPED_TRACE(urlOf(first) + " x" + std::to_string(repeats) + " then " + urlOf(next));
        TargetTexts t;
        std::string url = "http://left.over/from/before";
        for (int i = 0; i < repeats; ++i) TakeNextTargetParts(first, url, t);
        const bool got = TakeNextTargetParts(next, url, t);
        std::string s, u, p, h, po, pa;
        const bool want = ParseTargetURL(urlOf(next), s, u, p, h, po, pa);
        ASSERT_EQ(got, want);
        if (!want) continue;
        EXPECT_EQ(std::tie(t.Scheme, t.User, t.Password, t.Host, t.Port, t.Path),
                  std::tie(s, u, p, h, po, pa));
      }
    }
  }
  // Empty pieces as callers hand them over: views of nothing, with no pointer at all.
  const TargetURLParts first = {"http", "127.0.0.1", "8080", "/a", "b", ""};
  const TargetURLParts withNothing[] = {{"http", "127.0.0.1", "8080", "/c", {}, {}},
                                        {"http", "127.0.0.1", "8080", {}, "/c", {}}};
  for (const TargetURLParts& next : withNothing) {
    TargetTexts t;
    std::string url;
    TakeNextTargetParts(first, url, t);
    ASSERT_TRUE(TakeNextTargetParts(next, url, t));
    EXPECT_EQ(t.Path, "/c");
  }
  // One byte of every kind at every place of paths and queries of up to 20 bytes (the scan
  // reads them a word at a time), after parts that took the same authority.
  const TargetURLParts known = {"http", "127.0.0.1", "8080", "/", "", ""};
  for (const char c : {'\0', '\x01', '\t', ' ', '!', '"', '#', '$', '~', '\x7f', '\x80', '\xff'}) {
    for (size_t size = 1; size <= 20; ++size) {
      for (size_t at = 0; at < size; ++at) {
        for (const int where : {0, 1, 2}) {
          std::string text(size, 'a');
          text[0] = '/';
          if (at > 0 || where != 0) text[at] = c;
          SCOPED_TRACE(std::to_string(size) + " " + std::to_string(at) + " " +
                       std::to_string(static_cast<unsigned char>(c)) + " " + std::to_string(where));
          TargetURLParts next = known;
          if (where == 0) next.Path = text;
          if (where == 1) next.PathRest = text;
          if (where == 2) next.Query = text;
          TargetTexts t;
          std::string url;
          TakeNextTargetParts(known, url, t);
          const bool got = TakeNextTargetParts(next, url, t);
          std::string s, u, p, h, po, pa;
          const bool want = ParseTargetURL(urlOf(next), s, u, p, h, po, pa);
          ASSERT_EQ(got, want);
          if (want) {
            EXPECT_EQ(t.Path, pa);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zv::platform
