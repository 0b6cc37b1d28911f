// Hostile clients against the real engine, each with the probe's own request: path and host
// forms that name a protected page another way (curl --path-as-is, a back end that decodes and
// normalises paths as most do and says what it was asked), a captured Digest header replayed,
// an oversized login post, a full listener held by kept-alive and by trickling clients (raw
// sockets), one address holding the listener with unfinished heads, and a damaged site file.
#include <poll.h>

#include <thread>

#include "tests/e2e/held_listener.h"
#include "tests/e2e/site_command_fixture.h"

namespace zv::e2e {
namespace {

constexpr char Credentials[] = "alice:wonder";

// Stored passwords keep their bytes inverted.
std::string Inverted(std::string text) {
  for (char& c : text) c = static_cast<char>(255 - static_cast<unsigned char>(c));
  return text;
}

class ReverseProxySecurityTest : public SiteCommandTest {
 protected:
  // Site "Shop" on 127.0.0.1:SitePort for host "probe": Basic on /admin/ (its path forwarded
  // as it is), Digest on /digest/, the form login on /form/, /app/ mapped to the back end's
  // /internal/, the rest open. `serverData` and `siteKeys` go into the two sections.
  void WriteSite(int backendPort, const std::string& serverData = "",
                 const std::string& siteKeys = "") {
    const std::string b = "127.0.0.1:" + std::to_string(backendPort);
    const std::string users = "AuthUserData=alice*" + Inverted("wonder") + "\n";
    std::ofstream(Home + "/form.htm") << "<html>LOGIN</html>";
    WriteAdminSection("[Web Listeners]\nCount=1\n0=Shop\n[Content Web Listeners]\nCount=0\n");
    std::ofstream(ProgramFolder + "/ZV - Shop.ini", std::ios::binary)
        << "[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << SitePort << "\n"
        << serverData << "[HTTPServerData]\n" << siteKeys << "Domain Count=5\nDomain0=*://probe/admin/\n"
        << "Domain1=*://probe/digest/\nDomain2=*://probe/form/\nDomain3=*://probe/app/\n"
        << "Domain4=*://*\nServers=" << EchoProbedServer(b) << ","
        << EchoProbedServer(b, "/internal/") << "\n"
        << "Settings=No***0**0***0*0****,No***0**0***0*0****\nTargetServers=http://" << b << "/\n"
        << "[HTTPServerData-*://probe/admin/]\nTargetServers=http://" << b << "/\nAuthType=1\nPreservePath=1\n"
        << users << "[HTTPServerData-*://probe/digest/]\nTargetServers=http://" << b
        << "/\nAuthType=2\n" << users << "[HTTPServerData-*://probe/form/]\nTargetServers=http://"
        << b << "/\nAuthType=5\n" << users << "AuthHTMLFormPath=" << Home << "/form.htm\n"
        << "[HTTPServerData-*://probe/app/]\nTargetServers=http://" << b << "/internal/\n";
  }
  // Status and body of one request sent as written (curl --path-as-is).
  HttpAnswer Get(const std::string& path, const std::string& host,
                 const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {"curl", "-s", "--path-as-is", "--max-time", "10", "-H",
                                     "Host: " + host, "-o", "-", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(SitePort) + path);
    const ProcessResult r = RunClient(argv, 15s);
    const size_t end = r.Output.rfind('\n');
    if (end == std::string::npos) return {"000", ""};
    return {r.Output.substr(end + 1), r.Output.substr(0, end)};
  }
  // The answer to a GET of path for host "probe" on a connection of its own, with `lines`
  // (each ending in CRLF) in its header; "" when the connection is refused.
  std::string AskAlone(const std::string& path, const std::string& lines) {
    const int fd = ConnectTo(SitePort);
    if (fd < 0) return "";
    const std::string answer =
        Exchange(fd, "GET " + path + " HTTP/1.1\r\nHost: probe\r\n" + lines + "\r\n");
    close(fd);
    return answer;
  }
  // The status code of a raw answer ("" when none came).
  static std::string StatusOf(const std::string& answer) {
    return answer.size() >= 12 && answer.rfind("HTTP/1.", 0) == 0 ? answer.substr(9, 3) : "";
  }
  // True when the peer has closed fd (or reset it) within the limit.
  static bool ClosedByPeer(int fd, int limitMs = 5000) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, limitMs) > 0) {
      char c;
      const ssize_t n = recv(fd, &c, 1, 0);
      if (n <= 0) return true;
    }
    return false;
  }
};

TEST_F(ReverseProxySecurityTest, OnePathOneMeaningCredentialsOnceAndSmallLoginPosts) {
  PythonBackend backend("n", "", "", "normalising_backend.py");
  ASSERT_NE(backend.Port(), 0);
  WriteSite(backend.Port());
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();

  // Every form that a normalising back end reads as the protected file needs the credentials;
  // the back end is asked for the normalised path, an encoded separator as it came.
  struct PathCase {
    const char* Path;
    const char* Host;
    bool WithCredentials;
    const char* Status;
    const char* BackendSaw;  // the back end's answer; "" when it must not be asked
  };
  const PathCase cases[] = {
      {"/admin/secret.txt", "probe", false, "401", ""},
      {"/public/../admin/secret.txt", "probe", false, "401", ""},
      {"/public/%2e%2e/admin/secret.txt", "probe", false, "401", ""},
      {"/./admin/secret.txt", "probe", false, "401", ""},
      {"/%61dmin/secret.txt", "probe", false, "401", ""},
      {"/admin%2fsecret.txt", "probe", false, "401", ""},
      {"/admin%5Csecret.txt", "probe", false, "401", ""},
      {"//admin//secret.txt", "probe", false, "401", ""},
      {"/admin;x/secret.txt", "probe", false, "401", ""},
      {"/public/..;/admin/secret.txt", "probe", false, "400", ""},
      {"/admin/secret.txt", "probe.", false, "401", ""},
      {"/admin/secret.txt", "PROBE", false, "401", ""},
      {"/admin/secret.txt", "probe:1", false, "401", ""},
      {"/public/../admin/secret.txt", "probe", true, "200", "ADMIN SECRET asked=/admin/secret.txt"},
      {"/admin%2fsecret.txt", "probe", true, "200", "ADMIN SECRET asked=/admin%2fsecret.txt"},
      {"/public/%70age", "probe", false, "200", "public page asked=/public/page"},
      {"/app/page", "probe", false, "200", "internal page asked=/internal/page"},
      {"/app//x/../page", "probe", false, "200", "internal page asked=/internal/page"},
      {"/app/%2e%2e/secret", "probe", false, "200", "ROOT SECRET asked=/secret"},
      {"/app/./../../secret", "probe", false, "400", ""},
      {"/../secret", "probe", false, "400", ""},
      {"/public/..%2fadmin/secret.txt", "probe", false, "400", ""},
      {"/public/%00/x", "probe", false, "400", ""},
      {"/public/%zz", "probe", false, "400", ""},
      {"/public/page", "probe..", false, "400", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string(c.Host) + " " + c.Path);
    std::vector<std::string> options;
    if (c.WithCredentials) options = {"-u", Credentials};
    const HttpAnswer a = Get(c.Path, c.Host, options);
    EXPECT_EQ(a.Status, c.Status) << a.Body;
    if (*c.BackendSaw != '\0') {
      EXPECT_EQ(a.Body, c.BackendSaw);
    } else {
      EXPECT_EQ(a.Body.find("asked="), std::string::npos) << a.Body;
    }
  }

  // A Digest header curl sent (and that passed) opens nothing again: not on another
  // connection, not for another path.
  const std::string trace = Home + "/digest-trace";
  const HttpAnswer first = Get("/digest/page", "probe",
                               {"--digest", "-u", Credentials, "-v", "--stderr", trace});
  ASSERT_EQ(first.Status, "200") << first.Body;
  const std::string verbose = ReadFile(trace);
  const size_t at = verbose.find("> Authorization: Digest ");
  ASSERT_NE(at, std::string::npos) << verbose;
  const std::string captured =
      verbose.substr(at + 2, verbose.find_first_of("\r\n", at) - at - 2);
  EXPECT_NE(captured.find("nc=00000001"), std::string::npos) << captured;
  for (const char* path : {"/digest/page", "/digest/other"}) {
    SCOPED_TRACE(path);
    const std::string answer = AskAlone(path, captured + "\r\n");
    EXPECT_EQ(StatusOf(answer), "401") << answer;
    EXPECT_EQ(answer.find("asked="), std::string::npos) << answer;
  }
  // curl's next login (a new challenge, a new nonce) passes again.
  EXPECT_EQ(Get("/digest/page", "probe", {"--digest", "-u", Credentials}).Status, "200");

  // A login post of 100 KB is answered 413 (and the connection closes); a small one is taken.
  const std::string bigBody = Home + "/big-login";
  std::ofstream(bigBody) << "Username=alice&Password=wonder&Pad=" << std::string(100 * 1024, 'x');
  EXPECT_EQ(Get("/form/HTMLAuthLogin.do?/form/page", "probe",
                {"--data-binary", "@" + bigBody, "-H", "Expect:"}).Status, "413");
  EXPECT_EQ(Get("/form/HTMLAuthLogin.do?/form/page", "probe",
                {"--data-binary", "Username=alice&Password=wonder&Submit=1"}).Status, "302");
  ExpectCleanStop(engine);
}

// A query that names its back end ("zvrptarget=") picks one of the rule's servers and nothing
// more: it reaches no back-end path but the one the rule maps (not a shorter one, not one with
// dot segments, not one in another case), and so leaves no other page in the cache.
TEST_F(ReverseProxySecurityTest, ANamedBackEndStaysInsideItsRuleAndOutOfTheCache) {
  PythonBackend backend("n", "", "", "normalising_backend.py");
  ASSERT_NE(backend.Port(), 0);
  WriteSite(backend.Port());
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const std::string b = "127.0.0.1:" + std::to_string(backend.Port());
  struct NamedCase {
    std::string Target;   // the value of "zvrptarget="
    bool NoFailover;      // "zvrpfailover=false" added
    const char* BackendSaw;  // the back end's answer; "" when it must not be asked
  };
  // The refused ones first: an answer cached for the URL would hide whether the back end was asked.
  const NamedCase cases[] = {
      {"http://" + b + "/", true, ""},
      {"http://" + b, true, ""},
      {"http://" + b + "/internal/../", true, ""},
      {"http://" + b + "/internal/%2e%2e/", true, ""},
      {"http://" + b + "/internal/%252e%252e/", true, ""},
      {"http://" + b + "/internal/..%5c", true, ""},
      {"http://" + b + "/internal/deeper/", true, ""},
      {"http://" + b + "/internal/", true, "internal page asked=/internal/page"},
      {"http://" + b + "/internal", true, "internal page asked=/internal/page"},
      {"http://" + b + "/INTERNAL/", true, "internal page asked=/internal/page"},
      // Without "zvrpfailover=false" the rule's own choice stands in.
      {"http://" + b + "/", false, "internal page asked=/internal/page"},
  };
  for (const NamedCase& c : cases) {
    SCOPED_TRACE(c.Target);
    const HttpAnswer a = Get("/app/page?zvrptarget=" + c.Target +
                                 (c.NoFailover ? "&zvrpfailover=false" : ""), "probe");
    if (*c.BackendSaw != '\0') {
      EXPECT_EQ(a.Status, "200");
      EXPECT_EQ(a.Body, c.BackendSaw);
    } else {
      EXPECT_EQ(a.Body.find("asked="), std::string::npos) << a.Status << " " << a.Body;
    }
  }
  // None of them left its page in the cache for the URL without the query item.
  EXPECT_EQ(Get("/app/page", "probe").Body, "internal page asked=/internal/page");
  ExpectCleanStop(engine);
}

// The login session's cookie is the proxy's own: whichever spelling of the cookie list the
// proxy reads the token from, the back end never sees it; the other cookies it does.
TEST_F(ReverseProxySecurityTest, TheLoginTokenThatPassedNeverReachesTheBackEnd) {
  PythonBackend backend("n");
  ASSERT_NE(backend.Port(), 0);
  WriteSite(backend.Port());
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const std::string headers = Home + "/login-headers";
  const HttpAnswer login = Get("/form/HTMLAuthLogin.do?/form/echo", "probe",
                               {"--data-binary", "Username=alice&Password=wonder&Submit=1", "-D",
                                headers});
  ASSERT_EQ(login.Status, "302") << login.Body;
  const std::string answer = ReadFile(headers);
  const size_t at = answer.find("ZVRPAuthLogin=");
  ASSERT_NE(at, std::string::npos) << answer;
  const std::string token = answer.substr(at + 14, answer.find(';', at) - at - 14);
  ASSERT_FALSE(token.empty());
  const std::string cookieLists[] = {
      "ZVRPAuthLogin=" + token + "; a=1",
      "a=1; ZVRPAuthLogin=" + token + "; b=2",
      "a=1, ZVRPAuthLogin=" + token,
      "a=1,ZVRPAuthLogin=" + token + "; ZVRPAuthLogin=" + token,
  };
  int n = 0;
  for (const std::string& cookies : cookieLists) {
    SCOPED_TRACE(cookies);
    // A query of its own per case: no answer comes from the cache.
    const HttpAnswer a =
        Get("/form/echo?n=" + std::to_string(++n), "probe", {"-H", "Cookie: " + cookies});
    EXPECT_EQ(a.Status, "200");
    EXPECT_NE(a.Body.find("GET /echo"), std::string::npos) << a.Body;
    EXPECT_NE(a.Body.find("a=1"), std::string::npos) << a.Body;
    EXPECT_EQ(a.Body.find(token), std::string::npos) << a.Body;
  }
  ExpectCleanStop(engine);
}

// Clients that close after each request hand one back-end connection on from request to
// request: one of a rule that maps its path, then one of a rule that keeps the path as it came
// (its path reaches the back end in one piece) are both answered, and the engine stays up.
TEST_F(ReverseProxySecurityTest, OneBackEndConnectionServesRulesWithAndWithoutTheirOwnPath) {
  PythonBackend backend("n", "", "", "normalising_backend.py");
  ASSERT_NE(backend.Port(), 0);
  WriteSite(backend.Port());
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  struct Step {
    const char* Path;
    const char* Answer;
  };
  const Step steps[] = {
      {"/public/page?n=1", "public page"},
      {"/public/page?n=2", "public page"},
      {"/admin/secret.txt?n=3", "ADMIN SECRET"},
      {"/public/page?n=4", "public page"},
      {"/admin/secret.txt?n=5", "ADMIN SECRET"},
  };
  // alice:wonder
  const std::string credentials = "Authorization: Basic YWxpY2U6d29uZGVy\r\n";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Path);
    const std::string answer = AskAlone(step.Path, credentials + "Connection: close\r\n");
    EXPECT_EQ(StatusOf(answer), "200") << answer << Stderr();
    EXPECT_NE(answer.find(step.Answer), std::string::npos) << answer;
  }
  ExpectCleanStop(engine);
}

// A full listener makes room for a new client: first from clients idle between kept-alive
// requests, the oldest first; then from clients that trickle one header line at a time, once
// their head has been arriving for longer than "Request Timeout".
TEST_F(ReverseProxySecurityTest, FullListenerMakesRoomFromIdleAndTricklingClients) {
  PythonBackend backend("n", "", "", "normalising_backend.py");
  ASSERT_NE(backend.Port(), 0);
  constexpr int Cap = 4;
  for (const bool trickling : {false, true}) {
    SCOPED_TRACE(trickling ? "trickling heads" : "idle kept-alive");
    WriteSite(backend.Port(), "WebServerConnections65=" + std::to_string(Cap) + "\n",
              "Request Timeout=2\nRequest Total Time=300\n");
    auto engine = StartReadyEngine();
    ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
    std::vector<int> occupants;
    for (int i = 0; i < Cap; ++i) {
      const int fd = ConnectTo(SitePort);
      ASSERT_GE(fd, 0);
      occupants.push_back(fd);
      if (trickling) {
        const std::string start = "GET /public/page HTTP/1.1\r\nHost: probe\r\n";
        ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
      } else {
        EXPECT_EQ(StatusOf(Exchange(fd, "GET /public/page HTTP/1.1\r\nHost: probe\r\n\r\n")), "200");
      }
      std::this_thread::sleep_for(100ms);  // the occupants' ages differ
    }
    if (trickling) {
      // Young heads are requests in progress: nobody is closed for the newcomer yet.
      EXPECT_EQ(Get("/public/page", "probe").Status, "503");
      for (int step = 0; step < 6; ++step) {  // one header line each, every 0.5 s
        std::this_thread::sleep_for(500ms);
        for (int fd : occupants) send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      }
    }
    const HttpAnswer newcomer = Get("/public/page", "probe");
    EXPECT_EQ(newcomer.Status, "200") << newcomer.Body;
    EXPECT_TRUE(ClosedByPeer(occupants[0])) << "the oldest occupant makes room";
    for (size_t i = 1; i < occupants.size(); ++i) {
      EXPECT_FALSE(ClosedByPeer(occupants[i], 200)) << "occupant " << i << " stays";
    }
    if (!trickling) {
      EXPECT_EQ(StatusOf(Exchange(occupants[1], "GET /public/page HTTP/1.1\r\nHost: probe\r\n\r\n")),
                "200");
    }
    for (int fd : occupants) close(fd);
    ExpectCleanStop(engine);
  }
}

// One address holding every place of the listener with heads it never finishes keeps nobody
// else out: a client from another address is served in the place of that address's oldest
// unfinished head, while the address itself is refused a further connection. A listener full of
// requests being served (a back end that does not answer) still answers the overload page.
TEST_F(ReverseProxySecurityTest, OneAddressWithUnfinishedHeadsKeepsNobodyElseOut) {
  PythonBackend backend("h", "", "", "hostile_backend.py");
  ASSERT_NE(backend.Port(), 0);
  constexpr int Cap = 4;
  WriteSite(backend.Port(), "WebServerConnections65=" + std::to_string(Cap) + "\n",
            "Request Timeout=60\nRequest Total Time=300\n");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const std::string start = "GET /public/page HTTP/1.1\r\nHost: probe\r\n";
  HeldListener heads("127.0.0.2", SitePort, Cap, start);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(heads.FillUntilRefused(start + "Connection: close\r\n\r\n", 30s))
        << "the address's own next connection is refused while its heads are in time" << Stderr();
    const HttpAnswer other = Get("/public/page", "probe");
    EXPECT_EQ(other.Status, "200") << other.Body << Stderr();
    heads.ExpectOnlyTheOldestClosed();
  }
  heads.Release();

  // Whole requests the back end never answers: nothing to close for room.
  const std::string hang = "GET /hang HTTP/1.1\r\nHost: probe\r\n\r\n";
  HeldListener served("127.0.0.2", SitePort, Cap, hang);
  ASSERT_TRUE(served.Fill([&] { return RequestsSeen(backend.Port(), "/hang") >= Cap; }, 30s)) << Stderr();
  const int other = ConnectTo(SitePort);
  ASSERT_GE(other, 0);
  const std::string page = "GET /public/page HTTP/1.1\r\nHost: probe\r\n\r\n";
  send(other, page.data(), page.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadToClose(other), OverloadAnswer);
  close(other);
  EXPECT_FALSE(served.AnyClosed()) << "the requests being served stay";
  served.Release();
  ExpectCleanStop(engine);
}

// A site whose settings file is damaged is not published on its defaults (every address, port
// 80): it stays stopped until an administrator starts it, and stays as the administrator left
// it over a restart.
TEST_F(ReverseProxySecurityTest, DamagedSiteFileKeepsTheSiteStopped) {
  SiteName = "Shop";
  WriteAdminSection("[Web Listeners]\nCount=1\n0=Shop\n[Content Web Listeners]\nCount=0\n");
  std::ofstream(ProgramFolder + "/ZV - Shop.ini", std::ios::binary) << NoiseBytes(2048, 11);
  auto engine = StartReadyEngine();
  std::string active = Send("RPROXY_SERVER_ACTIVE");
  EXPECT_EQ(Field(active, "serverRunning"), "false") << active;
  EXPECT_EQ(Field(active, "secureServerRunning"), "false") << active;
  EXPECT_NE(Stderr().find("Site Shop: its settings file was damaged; the site stays stopped until "
                          "an administrator starts it."),
            std::string::npos)
      << Stderr();

  // The administrator gives it an address and starts it.
  EXPECT_EQ(Result("SET_RPROXY_SERVER_OPTIONS", {{"ip", "127.0.0.1"},
                                                 {"listeningPort", std::to_string(SitePort)},
                                                 {"secureServerPort", std::to_string(SecurePort)},
                                                 {"connectionLimit", "100"}}),
            "true");
  EXPECT_EQ(Result("RESTART_RPROXY_SERVER"), "true");
  EXPECT_EQ(Field(Send("RPROXY_SERVER_ACTIVE"), "serverRunning"), "true");
  EXPECT_TRUE(WaitForPort(SitePort));
  ExpectCleanStop(engine);

  engine = StartReadyEngine();
  active = Send("RPROXY_SERVER_ACTIVE");
  EXPECT_EQ(Field(active, "serverRunning"), "true") << active;
  EXPECT_EQ(Field(active, "secureServerRunning"), "false") << active;
  ExpectCleanStop(engine);
}

}  // namespace
}  // namespace zv::e2e
