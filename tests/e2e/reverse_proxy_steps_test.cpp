// Steps of a published site's road seen from outside, through the real engine with curl and the
// Python back ends: rules limited to countries (the country database Debian ships; loopback is
// "LAN Subnet"), the site's own error pages, the lines the back end receives, a gzip page
// whose links are rewritten, the engine's cache statistics, the access log of a quiet site, and
// a listener whose port is taken at start.
#include <algorithm>
#include <filesystem>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

class ReverseProxyStepsTest : public EngineProcessTest {
 protected:
  struct Rule {
    std::string Name;
    int Backend;        // port
    std::string Extra;  // keys of the rule's own section
  };
  using Answer = SiteAnswer;

  static std::string Server(int port) {
    return EchoProbedServer("127.0.0.1:" + std::to_string(port));
  }
  // "Shop" on SitePort: `rules` first, then "*://*" to `defaultBackend`; `siteText` goes into
  // its "HTTPServerData" section (the site's keys and the default rule's).
  void StartShop(const std::vector<Rule>& rules, int defaultBackend,
                 const std::string& siteText = "") {
    WriteAdminSection();
    std::string text = "[HTTPServerData]\nDomain Count=" + std::to_string(rules.size() + 1) + "\n";
    std::string servers = Server(defaultBackend), settings = "No***0**0***0*0****";
    for (size_t i = 0; i < rules.size(); ++i) {
      text += "Domain" + std::to_string(i) + "=" + rules[i].Name + "\n";
      if (servers.find(Server(rules[i].Backend)) == std::string::npos) {
        servers += "," + Server(rules[i].Backend);
      }
      settings += ",No***0**0***0*0****";
    }
    text += "Domain" + std::to_string(rules.size()) + "=*://*\nServers=" + servers +
            "\nSettings=" + settings +
            "\nTargetServers=http://127.0.0.1:" + std::to_string(defaultBackend) + "/\n" + siteText;
    for (const Rule& rule : rules) {
      text += "[HTTPServerData-" + rule.Name +
              "]\nTargetServers=http://127.0.0.1:" + std::to_string(rule.Backend) + "/\n" +
              rule.Extra;
    }
    WriteShopSite(text);
    Engine = StartReadyEngine();
    ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  }
  // curl with the host "shop" (or another name) resolved to the site.
  Answer Curl(const std::string& path, const std::vector<std::string>& options = {},
              const std::string& host = "shop") {
    return CurlSite(host, path, options);
  }

  std::unique_ptr<ChildProcess> Engine;
};

TEST_F(ReverseProxyStepsTest, RulesLimitedToCountriesKnowTheClientsCountry) {
  std::filesystem::create_symlink("/usr/share/GeoIP/GeoIP.dat", Home + "/GeoIP.dat");
  PythonBackend a("a"), b("b");
  ASSERT_NE(a.Port(), 0);
  ASSERT_NE(b.Port(), 0);
  const auto limited = [](int mode, const std::string& countries) {
    return "Enable URL Rule Country Restriction=1\nURL Rule Country Restriction Mode=" +
           std::to_string(mode) + "\nURL Rule Country Restriction Country List=" + countries + "\n";
  };
  // Mode 0 admits only the listed countries, mode 1 all others; a client a rule does not admit
  // goes on to the next rule, here the default one on "b".
  StartShop({{"/^http://shop/lan/", a.Port(), limited(0, "\"LAN Subnet\"")},
             {"/^http://shop/france/", a.Port(), limited(0, "France")},
             {"/^http://shop/notlan/", a.Port(), limited(1, "\"LAN Subnet\"")},
             {"/^http://shop/notfrance/", a.Port(), limited(1, "France")}},
            b.Port());
  const struct {
    const char* Path;
    const char* Server;
  } cases[] = {
      {"/lan/echo", "a"}, {"/france/echo", "b"}, {"/notlan/echo", "b"}, {"/notfrance/echo", "a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const Answer answer = Curl(c.Path);
    EXPECT_NE(answer.Head.find(std::string("X-Server: ") + c.Server + "\r\n"), std::string::npos)
        << answer.Head;
  }
  ExpectCleanStop(Engine);
}

TEST_F(ReverseProxyStepsTest, TheSitesOwnErrorPagesAndTheBuiltInOnesWhenTheyCannotBeRead) {
  PythonBackend backend("one");
  ASSERT_NE(backend.Port(), 0);
  std::ofstream(Home + "/403.htm") << "<p>our 403</p>";
  std::ofstream(Home + "/503.htm") << "<p>our 503</p>";
  std::ofstream(Home + "/501.txt") << "our 501";
  const int dead = FreePorts().first;
  StartShop(
      {{"*://dead/", dead, ""}}, backend.Port(),
      "WebServerError403Answer=" + Home + "/403.htm\nWebServerError404Answer=" + Home +
          "/503.htm\nWebServerError501Answer=" + Home +
          "/501.txt\n"
          "Anti Hot-Link Enabled=1\nAnti Hot-Link Extensions=png\nAnti Hot-Link Whitelist=\n");
  const struct {
    const char* Name;
    std::vector<std::string> Options;
    const char* Host;
    const char* Status;
    const char* Type;
    const char* Body;
  } cases[] = {
      {"hot-link",
       {"-H", "Referer: http://elsewhere.test/"},
       "shop",
       "HTTP/1.1 403 Blocked\r\n",
       "Content-Type: text/html\r\n",
       "<p>our 403</p>"},
      {"no server",
       {},
       "dead",
       "HTTP/1.1 503 Server Unavailable\r\n",
       "Content-Type: text/html\r\n",
       "<p>our 503</p>"},
      {"unknown method",
       {"-X", "TRACE"},
       "shop",
       "HTTP/1.1 501 Not Implemented\r\n",
       "Content-Type: text/plain\r\n",
       "our 501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Answer answer = Curl("/logo.png", c.Options, c.Host);
    EXPECT_EQ(answer.Head.rfind(c.Status, 0), 0u) << answer.Head;
    EXPECT_NE(answer.Head.find(c.Type), std::string::npos) << answer.Head;
    EXPECT_EQ(answer.Body, c.Body);
  }

  // A page that cannot be read: the built-in page goes out, and standard error says why.
  std::filesystem::remove(Home + "/403.htm");
  const Answer builtIn = Curl("/logo.png", {"-H", "Referer: http://elsewhere.test/"});
  EXPECT_EQ(builtIn.Head.rfind("HTTP/1.1 403 Blocked\r\n", 0), 0u) << builtIn.Head;
  EXPECT_NE(builtIn.Head.find("Content-Length: 1025\r\n"), std::string::npos) << builtIn.Head;
  EXPECT_NE(Stderr().find("\"" + Home + "/403.htm\" cannot be sent"), std::string::npos)
      << Stderr();
  ExpectCleanStop(Engine);
}

TEST_F(ReverseProxyStepsTest, TheBackEndGetsTheCountryNameAndOnlyDatesItCanRead) {
  PythonBackend backend("one");
  ASSERT_NE(backend.Port(), 0);
  StartShop({}, backend.Port(), "X-Client-Country Header Mode=2\n");
  const struct {
    const char* Sent;
    bool Forwarded;
  } dates[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Thu, 31 Feb 1994 08:49:37 GMT", false},  // no such day
      {"yesterday", false},
  };
  for (const auto& d : dates) {
    SCOPED_TRACE(d.Sent);
    const Answer echo = Curl("/echo", {"-H", std::string("If-Modified-Since: ") + d.Sent});
    // Loopback has no country in the database: the name is the site's "LAN".
    EXPECT_NE(echo.Body.find("X-Client-Country: LAN\r\n"), std::string::npos) << echo.Body;
    EXPECT_EQ(
        echo.Body.find(std::string("If-Modified-Since: ") + d.Sent + "\r\n") != std::string::npos,
        d.Forwarded)
        << echo.Body;
  }
  ExpectCleanStop(Engine);
}

TEST_F(ReverseProxyStepsTest, AGzipPageIsInflatedRewrittenAndCompressedAgain) {
  PythonBackend backend("one");
  ASSERT_NE(backend.Port(), 0);
  StartShop({}, backend.Port(),
            "Link Translation=1\nContent Translation=1\nPreserveRequestHost=1\n"
            "Compression Type Count=1\nCompression Type 0=text/html*6\n");
  // The back end is named by its address and is sent the client's host name: its links name
  // either that host or its address, with its own port.
  const std::string port = ":" + std::to_string(backend.Port());
  const std::string site = "shop:" + std::to_string(SitePort);
  const struct {
    const char* Name;
    std::string Query;
    std::vector<std::string> Options;
    bool Compressed;
  } cases[] = {
      {"plain, own address", "", {}, false},
      {"plain, client's host", "&host=shop", {}, false},
      {"gzip, client without gzip", "&host=shop&gzip=1", {}, false},
      {"gzip, client with gzip", "&host=shop&gzip=1", {"--compressed"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Answer page = Curl("/links?pad=3000" + c.Query, c.Options);
    EXPECT_EQ(page.Head.rfind("HTTP/1.1 200", 0), 0u) << page.Head;
    EXPECT_NE(page.Body.find("href=\"http://" + site + "/docs/a.html\""), std::string::npos)
        << page.Body.substr(0, 400);
    EXPECT_EQ(page.Body.find(port + "/"), std::string::npos) << page.Body.substr(0, 400);
    EXPECT_EQ(page.Head.find("Content-Encoding: gzip\r\n") != std::string::npos, c.Compressed)
        << page.Head;
  }
  ExpectCleanStop(Engine);
}

TEST_F(ReverseProxyStepsTest, CacheStatisticsCountEveryHitOnce) {
  PythonBackend backend("cache", "", "", "cache_backend.py");
  ASSERT_NE(backend.Port(), 0);
  StartShop({}, backend.Port(), "RAMCacheEnabled=1\nDiskCacheEnabled=0\n");
  for (int i = 0; i < 4; ++i) {
    const Answer a = Curl("/a?bytes=500");
    ASSERT_EQ(a.Head.rfind("HTTP/1.1 200", 0), 0u) << a.Head;
  }
  // One miss and three hits; the workers hand their counts over once a second.
  std::string rate;
  EXPECT_TRUE(Within(5s, [&] {
    rate = Field(SendCommand("GET_CACHE_DATA"), "ramCacheHitRate");
    return rate == "75%";
  })) << rate;
  ExpectCleanStop(Engine);
}

TEST_F(ReverseProxyStepsTest, AnAccessLogLineIsWrittenWithinTwoSeconds) {
  PythonBackend backend("one");
  ASSERT_NE(backend.Port(), 0);
  const std::string logs = Home + "/logs";
  StartShop({}, backend.Port(),
            "HTTPLogMode=1\nFileLoggingEnabled=1\nHTTPLogFile=" + logs + "/access.log\n");
  ASSERT_EQ(Curl("/echo").Head.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(Within(2s, [&] {
    for (const std::string& line : LogLines(logs, "access")) {
      if (line.find("/echo") != std::string::npos) return true;
    }
    return false;
  }));
  ExpectCleanStop(Engine);
}

// A connection object serves one client after another (the listener keeps it for the next) and
// one request after another: a log line and the site's connection list name only what their own
// client asked. A request refused before its head was read names no method, host or path of an
// earlier one and goes to no earlier rule's log; a client that has not finished its first request
// shows no earlier client's host or back end. Each client comes from an address of its own, so a
// line is known by its address.
TEST_F(ReverseProxyStepsTest, LogAndConnectionLinesNameOnlyWhatTheirOwnClientAsked) {
  PythonBackend backend("one");
  ASSERT_NE(backend.Port(), 0);
  const std::string logs = Home + "/logs";
  // "/admin/" logs into a file of its own.
  StartShop({{"*://shop/admin/", backend.Port(),
              "HTTPLogMode=1\nFileLoggingEnabled=1\nHTTPLogFile=" + logs + "/admin.log\n"}},
            backend.Port(),
            "HTTPLogMode=1\nFileLoggingEnabled=1\nHTTPLogFile=" + logs + "/access.log\n");
  const auto connectFrom = [this](const std::string& address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(SitePort));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  const std::string asked = "GET /echo?secret=alice HTTP/1.1\r\nHost: private.example\r\n\r\n";
  const struct {
    const char* From;
    std::vector<std::string> Requests;  // on one connection, in turn
    std::vector<std::string> Statuses;
  } clients[] = {
      {"127.0.0.2", {asked}, {"200"}},
      // A host refused, then a head refused before its end.
      {"127.0.0.3", {"GET /x HTTP/1.1\r\nHost: a..b\r\n\r\n"}, {"400"}},
      {"127.0.0.4", {"GET /y HTTP/1.1\r\nHost: ok\r\nBad line\r\n\r\n"}, {"400"}},
      {"127.0.0.5", {asked, "GET /z HTTP/1.1\r\nHost: ok\r\nBad line\r\n\r\n"}, {"200", "400"}},
      // A head refused after a request of another method and rule.
      {"127.0.0.7",
       {"POST /admin/echo HTTP/1.1\r\nHost: shop\r\nContent-Length: 1\r\n\r\nx",
        "GET /z HTTP/1.1\r\nHost: ok\r\nBad line\r\n\r\n"},
       {"200", "400"}},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.From);
    const int fd = connectFrom(c.From);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < c.Requests.size(); ++i) {
      EXPECT_EQ(Exchange(fd, c.Requests[i]).substr(9, 3), c.Statuses[i]);
    }
    close(fd);
  }
  // A client that has sent the start of its first request only.
  const int waiting = connectFrom("127.0.0.6");
  ASSERT_GE(waiting, 0);
  ASSERT_EQ(send(waiting, "GET /slo", 8, MSG_NOSIGNAL), 8);

  // The lines of each client's requests, in order.
  const struct {
    const char* From;
    std::vector<std::string> Lines;  // what follows "< " up to " to <address>"
  } expected[] = {
      {"127.0.0.2", {"200 returned for GET private.example/echo?secret=alice"}},
      {"127.0.0.3", {"400 returned for GET /x"}},
      {"127.0.0.4", {"400 returned for GET "}},
      {"127.0.0.5",
       {"200 returned for GET private.example/echo?secret=alice", "400 returned for GET "}},
      {"127.0.0.7", {"400 returned for GET "}},
  };
  std::vector<std::string> lines;
  EXPECT_TRUE(Within(5s, [&] {
    lines = LogLines(logs, "access");
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.rfind("< ", 0) == 0 && l.find(" to 127.0.0.") != std::string::npos;
           }) >= 6;
  }));
  for (const auto& e : expected) {
    SCOPED_TRACE(e.From);
    std::vector<std::string> own;
    for (const std::string& line : lines) {
      const size_t to = line.find(std::string(" to ") + e.From + " at ");
      if (line.rfind("< ", 0) == 0 && to != std::string::npos)
        own.push_back(line.substr(2, to - 2));
    }
    EXPECT_EQ(own, e.Lines);
  }
  // The refused head after the "/admin/" request is not that rule's.
  std::vector<std::string> admin = LogLines(logs, "admin");
  std::erase_if(admin, [](const std::string& l) { return l.rfind("< ", 0) != 0; });
  ASSERT_EQ(admin.size(), 1u) << ::testing::PrintToString(admin);
  EXPECT_EQ(admin[0].rfind("< 200 returned for POST shop/admin/echo to 127.0.0.7 at ", 0), 0u)
      << admin[0];

  // The site's connection list: the waiting client's line names no host and no back end yet.
  std::string list;
  EXPECT_TRUE(Within(5s, [&] {
    list = Field(SendCommand("GET_RPROXY_ACTIONS_DATA", "<serverName>Shop</serverName>"),
                 "actionsData");
    return list.find("127.0.0.6*") != std::string::npos;
  })) << list;
  const size_t start = list.find("127.0.0.6*");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(
      list.substr(start, list.find('"', start) - start).rfind("127.0.0.6*-**Proxy Cached*", 0), 0u)
      << list;
  close(waiting);
  ExpectCleanStop(Engine);
}

// A head refused after a request that passed a rule's login, on the same connection: its W3C
// line names no user and no back end, for that request checked no credentials and reached no
// back end.
TEST_F(ReverseProxyStepsTest, AHeadRefusedAfterALoginNamesNoUserOrBackEnd) {
  PythonBackend backend("one");
  ASSERT_NE(backend.Port(), 0);
  const std::string logs = Home + "/logs";
  std::string password = "pw";
  for (char& c : password) c = static_cast<char>(255 - static_cast<unsigned char>(c));
  std::string fields;
  for (int i = 0; i < 22; ++i) fields += "LogField " + std::to_string(i) + "=1\n";
  StartShop({{"*://shop/basic/", backend.Port(), "AuthType=1\nAuthUserData=alice*" + password + "\n"}},
            backend.Port(),
            "HTTPLogMode=2\nFileLoggingEnabled=1\nHTTPLogFileELFF=" + logs + "/w3c.log\n" + fields);
  const int fd = ConnectTo(SitePort);
  ASSERT_GE(fd, 0);
  // "alice:pw"
  EXPECT_EQ(Exchange(fd, "GET /basic/echo HTTP/1.1\r\nHost: shop\r\n"
                         "Authorization: Basic YWxpY2U6cHc=\r\n\r\n").substr(9, 3), "200");
  EXPECT_EQ(Exchange(fd, "GET /z HTTP/1.1\r\nHost: shop\r\nBad line\r\n\r\n").substr(9, 3), "400");
  close(fd);
  std::vector<std::string> refused;
  EXPECT_TRUE(Within(5s, [&] {
    refused.clear();
    for (const std::string& line : LogLines(logs, "w3c")) {
      if (line.find(" 400 ") != std::string::npos) refused.push_back(line);
    }
    return !refused.empty();
  }));
  ASSERT_EQ(refused.size(), 1u) << ::testing::PrintToString(LogLines(logs, "w3c"));
  std::vector<std::string> words;
  std::istringstream in(refused[0]);
  for (std::string word; in >> word;) words.push_back(word);
  ASSERT_EQ(words.size(), 22u) << refused[0];
  EXPECT_EQ(words[4], "-") << refused[0];  // cs-username
  EXPECT_EQ(words[7], "-") << refused[0];  // the back end's address
  EXPECT_EQ(words[8], "-") << refused[0];  // ... and port
  ExpectCleanStop(Engine);
}

// A port taken at start: standard error names the site, address, port and reason, the status
// shows the listener down, and the next start (port free again) brings the site back.
TEST_F(ReverseProxyStepsTest, AListenerWhosePortIsTakenIsReportedAndTriedAgainNextStart) {
  PythonBackend backend("one");
  ASSERT_NE(backend.Port(), 0);
  const int blocker = ListenOn(SitePort);
  ASSERT_GE(blocker, 0);
  WriteAdminSection();
  WriteShopSite("[HTTPServerData]\n" + OneBackendRule(backend.Port()));
  Engine = StartReadyEngine();
  const std::string status = SendCommand("GET_RPROXY_STATUS", "<serverName>Shop</serverName>");
  EXPECT_EQ(Field(status, "serverRunning"), "false") << status;
  const std::string stderrText = Stderr();
  EXPECT_NE(stderrText.find("Site Shop: HTTP reverse proxy port cannot be started: cannot listen "
                            "on 127.0.0.1:" +
                            std::to_string(SitePort)),
            std::string::npos)
      << stderrText;
  EXPECT_NE(stderrText.find("in use"), std::string::npos) << stderrText;
  ASSERT_TRUE(StopEngine(Engine)) << Stderr();
  close(blocker);
  EXPECT_EQ(platform::TMemIniFile(Home + "/ZV - Shop.ini")
                .ReadString("ServerData", "RunWebServerNextTime", ""),
            "1");

  Engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  EXPECT_EQ(
      Field(SendCommand("GET_RPROXY_STATUS", "<serverName>Shop</serverName>"), "serverRunning"),
      "true");
  EXPECT_EQ(Curl("/echo").Head.rfind("HTTP/1.1 200", 0), 0u);
  ExpectCleanStop(Engine);
}

}  // namespace
}  // namespace zv::e2e
