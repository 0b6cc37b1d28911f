// Content proxies in the real engine, as an administrator and a browser's user meet them: a
// proxy added by command listens on loopback, survives engine restarts, stops and restarts by
// command; curl -x reaches a recording Python back end through it with every method and body
// byte-exact; refused targets, unreachable targets, unknown methods, framing errors, the
// overload answer (and who gets it when one address holds the proxy) and the client lists answer
// as the proxy's pages say.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/vcl/string_list.h"
#include "tests/e2e/content_proxy_fixture.h"
#include "tests/e2e/held_listener.h"
#include "tests/e2e/kept_alive_client.h"

namespace zv::e2e {
namespace {

using namespace std::chrono_literals;

using ContentProxyTest = ContentProxyFixture;

TEST_F(ContentProxyTest, LifecycleCommandsAndEngineRestarts) {
  StartProxy();
  EXPECT_EQ(Active(), "true");
  EXPECT_EQ(Field(SendCommand("ADD_NEW_CPROXY_SERVER", "<serverName>FWD</serverName>"), "result"),
            "false")
      << "the same name in other letter case";
  EXPECT_EQ(Field(SendCommand("ADD_NEW_CPROXY_SERVER", "<serverName>a/b</serverName>"), "result"),
            "false");
  const std::string ini = ReadFile(ProgramFolder + "/ZV.ini");
  EXPECT_NE(ini.find("=fwd"), std::string::npos) << "ZV.ini names the new proxy at once";
  EXPECT_EQ(ini.find("a/b"), std::string::npos);

  // The statistics history by stamp: a read from a reply's stamp holds only entries that came
  // after it, none of those already read. The history gains an entry each second, also between
  // two reads, so both reads are measured against the whole history read after them: it begins
  // with the first read, and the entries after those are at least as many as the second read.
  const auto stats = [this](const std::string& since) {
    return Command("GET_CPROXY_STATS", "<lastReadTime>" + since + "</lastReadTime>");
  };
  const auto entries = [](const std::string& reply) {
    return platform::ParseCommaText(Field(reply, "httpStats"));
  };
  std::string all;
  ASSERT_TRUE(Within(20s, [&] { return entries(all = stats("0")).size() >= 2; })) << all;
  EXPECT_NE(Field(all, "httpStats"), "") << all;
  const std::string newer = stats(Field(all, "lastReadTime"));
  const std::string whole = stats("0");
  const std::vector<std::string> read = entries(all);
  const std::vector<std::string> history = entries(whole);
  ASSERT_GE(history.size(), read.size()) << all << "\n" << whole;
  EXPECT_EQ(std::vector<std::string>(history.begin(), history.begin() + read.size()), read)
      << all << "\n" << whole;
  EXPECT_LE(entries(newer).size(), history.size() - read.size())
      << "entries already read came again:\n" << all << "\n" << newer << "\n" << whole;

  // STOP: the port closes, the state is saved and kept over an engine restart.
  EXPECT_EQ(Field(SendCommand("STOP_CPROXY_SERVER", "<serverName>fwd</serverName>"), "result"), "true");
  EXPECT_EQ(ConnectTo(ProxyPort), -1);
  EXPECT_EQ(Active(), "false");
  ExpectCleanStop(Engine);
  Engine = StartReadyEngine();
  EXPECT_EQ(Active(), "false");
  EXPECT_EQ(ConnectTo(ProxyPort), -1);

  // RESTART: listening again, also after the next engine restart.
  EXPECT_EQ(Field(SendCommand("RESTART_CPROXY_SERVER", "<serverName>fwd</serverName>"), "result"), "true");
  EXPECT_TRUE(WaitForPort(ProxyPort));
  ExpectCleanStop(Engine);
  Engine = StartReadyEngine();
  EXPECT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  EXPECT_EQ(StatusOf(Origin() + "/echo"), "200");
  // The listener binds where the file says: 127.0.0.1 was written at the first save.
  EXPECT_NE(ReadFile(ProgramFolder + "/ZV - fwd.ini").find("UserSetHTTPServerIP=127.0.0.1"),
            std::string::npos);

  EXPECT_EQ(Field(SendCommand("DELETE_CPROXY_SERVER", "<serverName>fwd</serverName>"), "result"), "true");
  EXPECT_EQ(ConnectTo(ProxyPort), -1);
  {
    platform::TMemIniFile list(ProgramFolder + "/ZV.ini");
    EXPECT_EQ(list.ReadString("Content Web Listeners", "Count", ""), "1") << "only \"Default\"";
  }
  EXPECT_EQ(Field(SendCommand("GET_CPROXY_STATUS", "<serverName>fwd</serverName>"), "serverRunning"), "");
}

// A port taken at start is said with the address, the port and the system's reason, on
// standard error and in the proxy's log; the failed starts (at the add, by RESTART) leave the
// switch of the next start on, so the proxy listens at the next engine start once the port is
// free.
TEST_F(ContentProxyTest, PortInUseStopsOnlyThatProxyUntilTheNextStart) {
  const int held = ListenOn(ProxyPort);
  ASSERT_GE(held, 0);
  WriteProxyFile();
  Engine = StartReadyEngine();
  EXPECT_EQ(Field(SendCommand("ADD_NEW_CPROXY_SERVER", "<serverName>fwd</serverName>"), "result"), "true");
  EXPECT_EQ(Active(), "false");
  EXPECT_NE(Stderr().find("Content proxy \"fwd\": port cannot be started: cannot listen on 127.0.0.1:" +
                          std::to_string(ProxyPort) + ": Address already in use"),
            std::string::npos)
      << Stderr();
  EXPECT_NE(Field(Command("GET_CPROXY_LOG_TEXT", "<lastReadTime>0</lastReadTime>"), "logLines")
                .find("! Content proxy server cannot be started. Possible reason: the listening port "
                      "is already used"),
            std::string::npos);
  EXPECT_EQ(Field(CheckConnection().Output, "result"), "true") << "the engine goes on";
  EXPECT_EQ(Field(Command("RESTART_CPROXY_SERVER"), "result"), "true");
  EXPECT_EQ(Active(), "false");
  ExpectCleanStop(Engine);
  EXPECT_NE(ReadFile(ProgramFolder + "/ZV - fwd.ini").find("RunWebServerNextTime=1\r\n"),
            std::string::npos)
      << ReadFile(ProgramFolder + "/ZV - fwd.ini");

  close(held);
  Engine = StartReadyEngine();
  EXPECT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  EXPECT_EQ(Active(), "true");
}

// A proxy open to every client still starts and serves: that is said as a warning, not as an
// error. Its listener binds every address, so the engine runs in a network namespace of its own
// that has only loopback.
TEST_F(ContentProxyTest, AnOpenProxyIsAWarningNotAnError) {
  ASSERT_EQ(geteuid(), 0u) << "the test needs root for a network namespace of its own";
  WriteAdminSection("[Content Web Listeners]\nCount=1\n0=fwd\n");
  WriteProxyFile("UserSetHTTPServerIP=0.0.0.0\n");
  ChildProcess engine({"unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\"",
                       ZVENGINE_PATH},
                      {{"ZV_HOME", ProgramFolder}, {"NOTIFY_SOCKET", NotifyPath}},
                      Home + "/stderr.txt");
  ASSERT_EQ(NextNotification(60s), "READY=1") << Stderr();
  const std::string open = "Content proxy \"fwd\" listens on 0.0.0.0:" + std::to_string(ProxyPort) +
                           " without client lists or authentication";
  EXPECT_TRUE(Within(20s, [&] { return Stderr().find(open) != std::string::npos; })) << Stderr();
  engine.Signal(SIGTERM);
  EXPECT_EQ(NextNotification(30s), "STOPPING=1");
  EXPECT_EQ(engine.Wait(60s).ExitCode, 0) << Stderr();
  const std::string err = Stderr();
  EXPECT_NE(err.find("Warning: " + open), std::string::npos) << err;
  EXPECT_EQ(err.find("Error: " + open), std::string::npos) << err;
  EXPECT_EQ(err.find("Content proxy \"fwd\": port cannot be started"), std::string::npos)
      << "it served: " << err;
}

TEST_F(ContentProxyTest, MethodsAndBodiesReachTheTargetByteExact) {
  StartProxy();
  const std::string big(1 << 20, 'x');
  std::string pattern;
  for (int i = 0; i < (1 << 20); ++i) pattern += static_cast<char>((i * 7 + 3) & 0xFF);
  { std::ofstream(Home + "/body.bin", std::ios::binary) << pattern; }
  { std::ofstream(Home + "/one.bin", std::ios::binary) << "z"; }
  for (const char* method : {"POST", "PUT", "PROPFIND"}) {
    for (const char* file : {"one.bin", "body.bin"}) {
      SCOPED_TRACE(std::string(method) + " " + file);
      const std::string out = Curl({"-X", method, "--data-binary", "@" + Home + "/" + file,
                                    "-H", "Content-Type: application/octet-stream", Origin() + "/echo"});
      const std::string sent = ReadFile(Home + "/" + file);
      ASSERT_GE(out.size(), sent.size());
      EXPECT_EQ(out.substr(out.size() - sent.size()), sent);
      EXPECT_EQ(out.rfind(std::string(method) + " /echo HTTP/1.1", 0), 0u) << out.substr(0, 80);
    }
  }
  // GET of 1 MiB and of 1 byte, HEAD header only.
  EXPECT_EQ(Curl({Origin() + "/big?bytes=1048576"}), pattern);
  EXPECT_EQ(Curl({Origin() + "/big?bytes=1"}), pattern.substr(0, 1));
  const std::string head = Curl({"-I", Origin() + "/big?bytes=5000"});
  EXPECT_NE(head.find("Content-Length: 5000"), std::string::npos) << head;

  // A chunked answer is re-chunked for HTTP/1.1 and de-chunked (then closed) for HTTP/1.0.
  const std::string raw = Curl({"--raw", "-i", Origin() + "/chunked?n=3&size=10"});
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos) << raw;
  EXPECT_NE(raw.find("A\r\naaaaaaaaaa\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("0\r\n\r\n"), std::string::npos);
  const std::string old = Curl({"-0", "-i", Origin() + "/chunked?n=3&size=10"});
  EXPECT_EQ(old.find("Transfer-Encoding"), std::string::npos) << old;
  EXPECT_NE(old.find("\r\n\r\naaaaaaaaaabbbbbbbbbbcccccccccc"), std::string::npos) << old;

  // Two URLs on one client connection ride one upstream connection.
  const std::string two = Curl({"-i", Origin() + "/echo?n=1", Origin() + "/echo?n=2"});
  const size_t first = two.find("X-Conn: ");
  const size_t second = two.find("X-Conn: ", first + 1);
  ASSERT_NE(second, std::string::npos) << two;
  EXPECT_EQ(two.substr(first, 10), two.substr(second, 10));
}

TEST_F(ContentProxyTest, ParallelShortAndKeptAliveConnectionsAllComeBack) {
  StartProxy();
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(std::async(std::launch::async, [this, i] {
      // Every second client asks three URLs on one kept-alive connection.
      std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}",
                                       Origin() + "/big?bytes=" + std::to_string(1000 + i)};
      if (i % 2 == 0) {
        for (const std::string& url : {Origin() + "/echo?again", Origin() + "/big?bytes=70000"}) {
          args.insert(args.end(), {"-o", "/dev/null", url});
        }
      }
      return Curl(args);
    }));
  }
  for (auto& client : clients) {
    const std::string codes = client.get();
    EXPECT_TRUE(codes == "200" || codes == "200200200") << codes;
  }
  // Every connection is handed back: the client count the listener reports returns to 0.
  std::string count;
  for (int i = 0; i < 50 && count != "0"; ++i) {
    std::this_thread::sleep_for(200ms);
    count = Field(SendCommand("GET_CPROXY_STATUS", "<serverName>fwd</serverName>"), "clientCount");
  }
  EXPECT_EQ(count, "0");
  // The listener reports its request count once a second: wait for that report.
  std::string hits = "0";
  for (int i = 0; i < 50 && hits == "0"; ++i) {
    hits = Field(SendCommand("GET_CPROXY_STATUS", "<serverName>fwd</serverName>"), "httpHitsCount");
    if (hits == "0") std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(hits, "0");
}

TEST_F(ContentProxyTest, AProxyWithoutAReadableGeoIPStaysStoppedUntilStarted) {
  Backend = std::make_unique<PythonBackend>("origin");
  WriteProxyFile();
  // Debian's database stands in for a missing one of the program folder, not for one that
  // cannot be read.
  ASSERT_EQ(std::remove((ProgramFolder + "/GeoIP.dat").c_str()), 0);
  ASSERT_EQ(mkdir((ProgramFolder + "/GeoIP.dat").c_str(), 0700), 0);
  Engine = StartReadyEngine();
  EXPECT_EQ(Field(SendCommand("ADD_NEW_CPROXY_SERVER", "<serverName>fwd</serverName>"), "result"), "true");
  EXPECT_EQ(Active(), "false");
  EXPECT_NE(Stderr().find("GeoIP.dat cannot be read"), std::string::npos) << Stderr();
  EXPECT_EQ(Field(SendCommand("RESTART_CPROXY_SERVER", "<serverName>fwd</serverName>"), "result"),
            "false")
      << "nothing is saved over a file that did not load";
  ASSERT_EQ(rmdir((ProgramFolder + "/GeoIP.dat").c_str()), 0);
  EXPECT_EQ(Field(SendCommand("RESTART_CPROXY_SERVER", "<serverName>fwd</serverName>"), "result"), "true");
  EXPECT_TRUE(WaitForPort(ProxyPort));
}

TEST_F(ContentProxyTest, WhatTheTargetSees) {
  StartProxy();
  const std::string seen =
      Curl({"-H", "Host: elsewhere.example", "-H", "Proxy-Authorization: Basic dTpw", "-H",
            "Proxy-Connection: keep-alive", "-H", "X-Forwarded-For: 10.9.8.7", Origin() + "/echo"});
  const struct { std::string Line; bool Present; } Cases[] = {
      {"GET /echo HTTP/1.1", true},
      {"Host: 127.0.0.1:" + std::to_string(Backend->Port()) + "\r\n", true},
      {"Proxy-Authorization", false},
      {"Proxy-Connection", false},
      {"X-Forwarded-For: 10.9.8.7\r\n", true},
      {"Accept-Encoding", false},
      {"elsewhere.example", false},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(seen.find(c.Line) != std::string::npos, c.Present) << seen;
  }
  // (Each URL asked once: a repeated one may be answered from the proxy cache.)
  const std::string gzip = Curl({"-H", "Accept-Encoding: gzip", Origin() + "/echo?accept=gzip"});
  EXPECT_NE(gzip.find("Accept-Encoding: gzip"), std::string::npos) << gzip;
  // One reading of the path: the target is asked for the normalised one; a path above the root
  // or an encoded NUL is refused before any connect.
  const struct { const char* Path; const char* Seen; } Paths[] = {
      {"/x/../echo?n=1", "GET /echo?n=1 HTTP/1.1"}, {"/./%65cho?n=2", "GET /echo?n=2 HTTP/1.1"},
      {"/../echo", nullptr}, {"/echo%00", nullptr},
  };
  for (const auto& c : Paths) {
    SCOPED_TRACE(c.Path);
    const std::string url = Origin() + c.Path;
    if (c.Seen == nullptr) {
      EXPECT_EQ(StatusOf(url, {"--path-as-is"}), "400");
    } else {
      const std::string echoed = Curl({"--path-as-is", url});
      EXPECT_NE(echoed.find(c.Seen), std::string::npos) << echoed;
    }
  }
}

TEST_F(ContentProxyTest, RefusedAndUnreachableTargets) {
  StartProxy();
  const std::string self = "http://127.0.0.1:" + std::to_string(ProxyPort) + "/";
  const std::string admin = "http://127.0.0.1:" + std::to_string(AdminPort) + "/";
  const struct { std::string URL; const char* Status; } Cases[] = {
      {admin, "403"},
      {self, "403"},
      {"http://169.254.1.1/", "403"},
      {"http://localhost:" + std::to_string(AdminPort) + "/", "403"},
      {Origin() + "/echo", "200"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.URL);
    EXPECT_EQ(StatusOf(c.URL), c.Status);
  }
  // A closed port: the 404 page, padded to 1025 bytes; HEAD gets its header only.
  const int closed = FreePortList(1)[0];
  const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/a?<script>";
  const std::string page = Curl({"-i", "-g", url});
  EXPECT_EQ(page.rfind("HTTP/1.1 404 Server Not Found", 0), 0u) << page;
  EXPECT_NE(page.find("Content-Length: 1025"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << "escaped on the page";
  EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
  const std::string head = Curl({"-I", url});
  EXPECT_NE(head.find("Content-Length: 1025"), std::string::npos);
  EXPECT_EQ(head.find("<HTML>"), std::string::npos);
  EXPECT_EQ(StatusOf(Origin() + "/echo", {"-X", "FOO"}), "501");
}

TEST_F(ContentProxyTest, StrictFramingInExactBytes) {
  StartProxy();
  const std::string host = "127.0.0.1:" + std::to_string(Backend->Port());
  const std::string hidden = "GET http://" + host + "/echo?hidden HTTP/1.0\r\n\r\n";
  const struct { std::string Request; const char* Status; } Cases[] = {
      {"GET http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
           "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "411"},
      {"POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
      {"POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400"},
      {"POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: -1\r\n\r\n", "400"},
      {"GET http://" + host + "/" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "431"},
      {"GET http://" + host + "/echo HTTP/1.1\r\nHost: " + host + "\r\nX: a\rb\r\n\r\n", "400"},
      {"CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "403"},
      // A body on a method that relays none would be read as a second request.
      {"GET http://" + host + "/echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
           std::to_string(hidden.size()) + "\r\n\r\n" + hidden, "400"},
      {"HEAD http://" + host + "/echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
           std::to_string(hidden.size()) + "\r\n\r\n" + hidden, "400"},
      {"DELETE http://" + host + "/echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
           std::to_string(hidden.size()) + "\r\n\r\n" + hidden, "400"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Request.substr(0, 60));
    const int fd = ConnectTo(ProxyPort);
    ASSERT_GE(fd, 0);
    const std::string answer = Exchange(fd, c.Request);
    EXPECT_EQ(answer.size() > 12 ? answer.substr(9, 3) : answer, c.Status) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("hidden"), std::string::npos) << answer;
    close(fd);
  }
  // Pipelined requests from one raw socket are answered in order.
  const int fd = ConnectTo(ProxyPort);
  ASSERT_GE(fd, 0);
  const std::string two = "GET http://" + host + "/echo?first HTTP/1.1\r\nHost: " + host +
                          "\r\n\r\nGET http://" + host + "/echo?second HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  std::string in;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t a = in.find("GET /echo?first");
  const size_t b = in.find("GET /echo?second");
  ASSERT_NE(a, std::string::npos) << in;
  ASSERT_NE(b, std::string::npos) << in;
  EXPECT_LT(a, b);
}

// The content proxy reads a request head by the framework's grammar: a value with a control
// character other than HTAB is refused (never forwarded), a major version above 1 is 505, and an
// absolute-form target that names no host or carries user information is 400; any letter case
// of the version, 1.2 and a missing version are read.
TEST_F(ContentProxyTest, TheHeadGrammarRefusesWhatTheFrameworkRefuses) {
  StartProxy();
  const std::string host = "127.0.0.1:" + std::to_string(Backend->Port());
  const std::string echo = "GET http://" + host + "/echo";
  const struct {
    std::string Request;
    const char* Status;
  } Cases[] = {
      {echo + " HTTP/1.1\r\nHost: " + host + "\r\nX-Ctl: a\x01" "b\r\n\r\n", "400"},
      {echo + " HTTP/1.1\r\nHost: " + host + "\r\nX-Del: a\x7f" "b\r\n\r\n", "400"},
      {echo + " HTTP/2.0\r\nHost: " + host + "\r\n\r\n", "505"},
      {echo + " HTTP/3.0\r\nHost: " + host + "\r\n\r\n", "505"},
      {"GET http://:" + std::to_string(Backend->Port()) + "/echo HTTP/1.1\r\nHost: " + host +
           "\r\n\r\n", "400"},
      {"GET http:///echo HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "400"},
      {"GET http://user@" + host + "/echo HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "400"},
      {"GET http://user:pw@" + host + "/echo HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "400"},
      {echo + " HTTP/1.1\r\nHost: " + host + "\r\nX-Tab: a\tb\r\n\r\n", "200"},
      {echo + " http/1.1\r\nHost: " + host + "\r\n\r\n", "200"},
      {echo + " HTTP/1.2\r\nHost: " + host + "\r\n\r\n", "200"},
      {echo + "\r\nHost: " + host + "\r\n\r\n", "200"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Request.substr(0, 80));
    const int fd = ConnectTo(ProxyPort);
    ASSERT_GE(fd, 0);
    const std::string answer = Exchange(fd, c.Request);
    close(fd);
    EXPECT_EQ(answer.substr(0, 7), "HTTP/1.") << answer.substr(0, 300);
    EXPECT_EQ(answer.substr(std::min<size_t>(answer.size(), 9), 3), c.Status) << answer.substr(0, 300);
    if (std::string(c.Status) != "200") {
      // Refused before the target was asked: the echo of the request never comes back.
      EXPECT_EQ(answer.find("GET /echo"), std::string::npos) << answer.substr(0, 300);
    }
  }
}

// One address holding every place of the proxy with heads it never finishes keeps nobody else
// out: a client from another address is served in the place of that address's oldest unfinished
// head, while the address itself is refused a further connection.
TEST_F(ContentProxyTest, OneAddressWithUnfinishedHeadsKeepsNobodyElseOut) {
  constexpr int Cap = 4;
  // The heads stay in time however slowly the machine runs (the default is 5 s).
  StartProxy("WebServerConnections65=" + std::to_string(Cap) +
             "\nRequest Timeout=60\nRequest Total Time=300\n");
  const std::string target = "127.0.0.1:" + std::to_string(Backend->Port());
  const std::string start = "GET http://" + target + "/echo HTTP/1.1\r\nHost: " + target + "\r\n";
  HeldListener heads("127.0.0.2", ProxyPort, Cap, start);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(heads.FillUntilRefused(start + "Connection: close\r\n\r\n", 30s))
        << "the address's own next connection is refused while its heads are in time" << Stderr();
    EXPECT_EQ(StatusOf(Origin() + "/echo"), "200") << Stderr();
    heads.ExpectOnlyTheOldestClosed();
  }
}

TEST_F(ContentProxyTest, OverloadAnswerAndDenyList) {
  StartProxy("WebServerConnections65=1\n");
  // The one place is held by a request being served (a target that never answers): an idle or
  // trickling holder would be closed to make room for the newcomer.
  PythonBackend hung("h", "", "", "hostile_backend.py");
  ASSERT_NE(hung.Port(), 0);
  const std::string target = "127.0.0.1:" + std::to_string(hung.Port());
  HeldListener held("127.0.0.1", ProxyPort, 1,
                    "GET http://" + target + "/hang HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  ASSERT_TRUE(held.Fill([&] { return RequestsSeen(hung.Port(), "/hang") >= 1; }, 30s)) << Stderr();
  const int second = ConnectTo(ProxyPort);
  ASSERT_GE(second, 0);
  const std::string answer = ReadToClose(second);
  close(second);
  held.Release();
  EXPECT_EQ(answer.rfind("HTTP/1.0 503", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\nProxy server overloaded. Please try again later."), std::string::npos);
  EXPECT_NE(answer.find("Content-length: 48"), std::string::npos);
  ExpectCleanStop(Engine);

  // A deny list holding 127.0.0.1: the connection closes unanswered.
  WriteProxyFile("IPListMode=1\nIPListCount=1\nIPListData0=127.0.0.1\n");
  Engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(ProxyPort));
  EXPECT_EQ(StatusOf(Origin() + "/echo"), "000");
}

TEST_F(ContentProxyTest, TimeOutsAndTheClientLimit) {
  StartProxy("Request Total Time=2\nServer Transfer Timeout=2\nConnectionsPerIP=1\n");
  // Half a request line: closed after "Request Total Time".
  const int fd = ConnectTo(ProxyPort);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "GET http://", 11, MSG_NOSIGNAL), 11);
  const auto start = std::chrono::steady_clock::now();
  char c;
  pollfd p{fd, POLLIN, 0};
  EXPECT_GT(poll(&p, 1, 15000), 0);
  EXPECT_LE(recv(fd, &c, 1, 0), 0) << "closed without an answer";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  close(fd);
  // A silent target (it accepts and never answers): the 404 page after the server transfer
  // time-out; a second request of the same client meanwhile is over its limit of one.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  socklen_t length = sizeof address;
  getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string silentURL = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  auto first = std::async(std::launch::async, [&] { return StatusOf(silentURL); });
  // The proxy's connection to the silent target waits in its queue: the first request is in
  // progress, and counts against the client's limit until its time-out.
  pollfd pending{silent, POLLIN, 0};
  EXPECT_GT(poll(&pending, 1, 30000), 0) << "gave up waiting for the proxy to connect to the silent target";
  EXPECT_EQ(StatusOf(Origin() + "/echo"), "403");
  EXPECT_EQ(first.get(), "404");
  close(silent);
  EXPECT_EQ(StatusOf(Origin() + "/echo"), "200") << "the count went back with the answer";
}

// A kept-alive connection serves as many requests as the proxy allows, and the last of them is
// answered "close" (the ones before it "keep-alive"): a client never sends a request on a
// connection that the proxy then closes without an answer.
TEST_F(ContentProxyTest, TheLastRequestTheLimitAllowsIsAnsweredClose) {
  StartProxy("Keep-Alive Max Requests=3\n");
  const int fd = ConnectTo(ProxyPort);
  ASSERT_GE(fd, 0);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const std::string answer = Exchange(
        fd, "GET " + Origin() + "/echo?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << answer;
    const std::string connection = n < 3 ? "keep-alive" : "close";
    EXPECT_NE(head.find("\r\nConnection: " + connection + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nProxy-Connection: " + connection + "\r\n"), std::string::npos) << head;
  }
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // and the connection ends with that answer
  close(fd);
}


// ---- CONNECT tunnels ------------------------------------------------------------------------

// Reads from fd until `want` bytes came, the peer closed, or 10 s of silence.
std::string ReadBytes(int fd, size_t want) {
  std::string in;
  char buffer[65536];
  pollfd p{fd, POLLIN, 0};
  while (in.size() < want && poll(&p, 1, 10000) > 0) {
    const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, want - in.size()), 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<size_t>(n));
  }
  return in;
}

// True when the peer closes fd within 10 s (what it still sends is read and dropped).
bool ClosedByPeer(int fd) {
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

// `pattern` written into a tunnel to an echo server while its echo is read back: "" when the
// echo is the same bytes, else what went wrong.
std::string EchoThrough(int fd, const std::string& pattern) {
  auto writer = std::async(std::launch::async, [fd, &pattern] {
    size_t sent = 0;
    while (sent < pattern.size()) {
      const ssize_t n = send(fd, pattern.data() + sent, std::min<size_t>(65536, pattern.size() - sent),
                             MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  });
  const std::string back = ReadBytes(fd, pattern.size());
  if (!writer.get()) return "the write failed";
  if (back.size() != pattern.size()) return "the echo ended after " + std::to_string(back.size()) + " bytes";
  return back == pattern ? "" : "the echo differs";
}

// Asks the proxy connected at `fd` for a tunnel to 127.0.0.1:`port`: true once it answered 200
// and its header ended.
bool OpenTunnel(int fd, int port) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  std::string head;
  if (send(fd, connect.data(), connect.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(connect.size())) {
    // Read byte by byte: nothing after the header is taken from the tunnel.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
      const std::string more = ReadBytes(fd, 1);
      if (more.empty()) break;
      head += more;
    }
  }
  return head.rfind("HTTP/1.1 200 ", 0) == 0 && head.find("\r\n\r\n") != std::string::npos;
}

TEST_F(ContentProxyTest, TunnelsToATLSServerAndAnEchoServerByteExact) {
  const ProcessResult made = RunClient(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", Home + "/tls.key", "-out", Home + "/tls.pem", "-subj", "/CN=localhost",
       "-days", "2"},
      20s);
  ASSERT_EQ(made.ExitCode, 0);
  const int tlsPort = FreePortList(1)[0];
  ChildProcess tls({"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(tlsPort), "-cert",
                    Home + "/tls.pem", "-key", Home + "/tls.key"},
                   {}, Home + "/s_server.err");
  ASSERT_TRUE(WaitForPort(tlsPort));
  PythonBackend echo("echo", "", "", "echo_server.py");
  ASSERT_NE(echo.Port(), 0);
  const std::string ports = std::to_string(tlsPort) + "," + std::to_string(echo.Port()) + "-" +
                            std::to_string(echo.Port());
  StartProxy("ConnectAllowedPorts=" + ports + "\n");
  EXPECT_NE(ReadFile(ProgramFolder + "/ZV - fwd.ini").find("ConnectAllowedPorts=" + ports),
            std::string::npos)
      << "the list is kept by the save";

  // curl through the tunnel: TLS end to end, the server's own page.
  const std::string page = Curl({"-p", "-k", "https://localhost:" + std::to_string(tlsPort) + "/"});
  EXPECT_NE(page.find("Ciphers supported in s_server binary"), std::string::npos) << page.substr(0, 300);

  // The CONNECT and the first bytes in one write: the 200 line, then the echo of those bytes.
  const int fd = ConnectTo(ProxyPort);
  ASSERT_GE(fd, 0);
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  const std::string first = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                            "\r\n\r\nearly bytes";
  ASSERT_EQ(send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  const std::string reply = ReadBytes(fd, 39);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 Connection Established\r\n", 0), 0u) << reply;
  std::string head = reply;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
    const std::string more = ReadBytes(fd, 1);
    if (more.empty()) break;
    head += more;
  }
  const size_t end = head.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << head;
  const std::string after = head.substr(end + 4);
  EXPECT_EQ(after + ReadBytes(fd, 11 - after.size()), "early bytes");

  // 4 MB each way, written while the echo comes back, byte-exact.
  std::string pattern(4 << 20, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 31 + i / 4099) & 0xFF);
  EXPECT_EQ(EchoThrough(fd, pattern), "");
  close(fd);
  tls.Signal(SIGTERM);
  tls.Wait(10s);
}

// Kept-alive clients and tunnels at once, spread over several workers: every answer is the one
// asked for and every tunnelled byte comes back, exact.
TEST_F(ContentProxyTest, ParallelKeptAliveClientsAndTunnelsByteExact) {
  PythonBackend echo("echo", "", "", "echo_server.py");
  ASSERT_NE(echo.Port(), 0);
  StartProxy("ClientsPerThread=3\nConnectAllowedPorts=" + std::to_string(echo.Port()) + "\n");
  constexpr int kClients = 8, kRequests = 10, kTunnels = 4;
  const std::string origin = Origin();
  std::atomic<int> exact{0};
  std::vector<std::string> failures(kClients + kTunnels);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([this, c, &origin, &exact, &failures] {
      const int fd = ConnectTo(ProxyPort);
      failures[c] = fd < 0 ? "connect"
                           : KeptAliveExchanges(fd, c, kRequests, origin, origin.substr(7), exact);
    });
  }
  for (int t = 0; t < kTunnels; ++t) {
    threads.emplace_back([this, t, &echo, &failures] {
      const int fd = ConnectTo(ProxyPort);
      failures[kClients + t] = fd < 0 || !OpenTunnel(fd, echo.Port())
                                   ? "no tunnel"
                                   : EchoThrough(fd, NoiseBytes((1 << 20) + t * 4099, 17 + t));
      if (fd >= 0) close(fd);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(exact.load(), kClients * kRequests);
}

TEST_F(ContentProxyTest, RefusedConnectsGetTheirPageAndTheClose) {
  const std::vector<int> free = FreePortList(2);
  const int closedPort = free[0], unlisted = free[1];
  StartProxy("ConnectAllowedPorts=443," + std::to_string(AdminPort) + "," +
             std::to_string(closedPort) + "\n");
  struct Case {
    std::string Target;
    std::string Status;
  };
  const std::vector<Case> Cases = {
      {"127.0.0.1:" + std::to_string(unlisted), "403"},        // port not listed
      {"127.0.0.1:" + std::to_string(AdminPort), "403"},       // the engine's own port
      {"localhost:" + std::to_string(AdminPort), "403"},
      {"127.0.0.1:" + std::to_string(closedPort), "404"},      // nothing listens
      {"no-such-host.invalid:443", "404"},                     // the name is unknown
  };
  const auto refused = [this](const Case& c) {
    SCOPED_TRACE(c.Target);
    const int fd = ConnectTo(ProxyPort);
    ASSERT_GE(fd, 0);
    const std::string answer =
        Exchange(fd, "CONNECT " + c.Target + " HTTP/1.1\r\nHost: " + c.Target + "\r\n\r\nhello");
    EXPECT_EQ(answer.substr(9, 3), c.Status) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer.substr(0, 400);
    EXPECT_TRUE(ClosedByPeer(fd));
    close(fd);
  };
  for (const Case& c : Cases) refused(c);

  // A list with a bad item is ignored whole at load: only 443 then, the reason logged.
  ExpectCleanStop(Engine);
  WriteProxyFile("ConnectAllowedPorts=" + std::to_string(closedPort) + ",0\n");
  Engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  EXPECT_NE(Stderr().find("\"ConnectAllowedPorts\""), std::string::npos) << Stderr();
  refused({"127.0.0.1:" + std::to_string(closedPort), "403"});
}

}  // namespace
}  // namespace zv::e2e
