// Proxy users of a content proxy in the real engine: curl with --proxy-basic, --proxy-digest and
// --proxy-ntlm against every AuthType, plain requests and CONNECT tunnels; the 407 answer's
// challenges and their order; HEAD; a refused POST whose body is dropped so the kept-alive
// connection goes on; credentials in the Host line; a captured Digest answer replayed; and the
// user commands over the administration server, each surviving an engine restart. The flood
// protection: the DDoS guard set by command refuses a client over its per-URL limit (never an
// excluded address), and the DDoS and SYN commands answer, refuse bad DDoS values, store SYN
// thresholds as the sites do and survive a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* User = "alice";
constexpr const char* Password = "wonder land";

class ContentProxyAuthTest : public EngineProcessTest {
 protected:
  void SetUp() override {
    EngineProcessTest::SetUp();
    ProxyPort = FreePortList(1)[0];
    ASSERT_EQ(std::system(("cp /usr/share/GeoIP/GeoIP.dat '" + ProgramFolder + "/'").c_str()), 0);
    WriteAdminSection();
    Backend = std::make_unique<PythonBackend>("origin");
    ASSERT_NE(Backend->Port(), 0);
    // CONNECT may reach the back end's port: tunnels carry the same requests.
    std::ofstream(ProgramFolder + "/ZV - fwd.ini")
        << "[CProxyServerData]\nWebServerPort=" << ProxyPort
        << "\nConnectAllowedPorts=" << Backend->Port() << "\n";
    Engine = StartReadyEngine();
    ASSERT_EQ(Command("ADD_NEW_CPROXY_SERVER", "", "result"), "true");
    ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  }
  void TearDown() override {
    if (Engine) ExpectCleanStop(Engine);
    Backend.reset();
    EngineProcessTest::TearDown();
  }
  // One command for the proxy "fwd": the reply's field `field`.
  std::string Command(const std::string& type, const std::string& data, const std::string& field) {
    return Field(SendCommand(type, "<serverName>fwd</serverName>" + data), field);
  }
  std::string SetAuthType(int type) {
    return Command("SET_CPROXY_AUTH_DATA", "<authMode>" + std::to_string(type) + "</authMode>",
                   "result");
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(Backend->Port()); }

  struct Answer {
    std::string Head, Body;
    // The status line of the last answer in the head file (curl writes every answer's head).
    std::string LastStatus() const {
      const size_t at = Head.rfind("HTTP/1.");
      return at == std::string::npos ? "" : Head.substr(at, Head.find("\r\n", at) - at);
    }
  };
  Answer Curl(std::vector<std::string> options, const std::string& url) {
    const std::string base = Home + "/curl";
    std::remove((base + ".h").c_str());
    std::remove((base + ".b").c_str());
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "-x",
                                     "http://127.0.0.1:" + std::to_string(ProxyPort), "-D",
                                     base + ".h", "-o", base + ".b"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    RunClient(argv, 25s);
    return {ReadFile(base + ".h"), ReadFile(base + ".b")};
  }
  // Sends raw bytes on a new connection and reads until the proxy closes it.
  std::string RawExchange(const std::string& text) {
    const int fd = ConnectTo(ProxyPort);
    if (fd < 0) return "";
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string in;
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    ssize_t n;
    while (poll(&p, 1, 10000) > 0 && (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
      in.append(buffer, static_cast<size_t>(n));
    close(fd);
    return in;
  }

  // One command of a table: its reply's field `Field` must be `Expected`.
  struct Step {
    const char* Type;
    std::string Data;
    const char* Field;
    std::string Expected;
  };
  void RunSteps(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(std::string(s.Type) + " " + s.Data);
      EXPECT_EQ(Command(s.Type, s.Data, s.Field), s.Expected);
    }
  }

  int ProxyPort = 0;
  std::unique_ptr<PythonBackend> Backend;
  std::unique_ptr<ChildProcess> Engine;
};

TEST_F(ContentProxyAuthTest, EveryAuthTypeWithCurlThroughRequestsAndTunnels) {
  ASSERT_EQ(Command("ADD_CPROXY_AUTH_USER",
                    std::string("<authUsername>") + User + "</authUsername><authUserPassword>" +
                        Password + "</authUserPassword>",
                    "result"),
            "true");
  const std::string right = std::string(User) + ":" + Password;
  const std::string wrong = std::string(User) + ":wonder";
  const std::string basic = "Proxy-Authenticate: Basic realm=\"Zv Proxy Server\"";
  const std::string digest = "Proxy-Authenticate: Digest realm=\"Zv Proxy Server\"";
  struct Case {
    int Type;
    const char* Option;
    bool RightPassword;
    bool Passes;
    std::vector<std::string> Challenges;  // the refusal's lines, in order
  };
  const std::vector<Case> cases = {
      {0, "--proxy-basic", false, true, {}},
      {1, "--proxy-basic", true, true, {}},
      {1, "--proxy-basic", false, false, {basic}},
      {2, "--proxy-digest", true, true, {}},
      {2, "--proxy-digest", false, false, {digest}},
      {3, "--proxy-digest", true, true, {}},
      {3, "--proxy-basic", true, true, {}},
      {3, "--proxy-basic", false, false, {basic, digest}},
      {4, "--proxy-ntlm", true, true, {}},
      {4, "--proxy-ntlm", false, false, {"Proxy-Authenticate: NTLM"}},
      // A type the command refuses, named by a settings file, asks for a login (Basic or
      // Digest) and is said at start: it never lets a client in without one.
      {5, "--proxy-basic", true, true, {}},
      {7, "--proxy-basic", false, false, {basic, digest}},
  };
  for (const Case& c : cases) {
    if (c.Type <= 4) {
      ASSERT_EQ(SetAuthType(c.Type), "true");
    } else {
      // A command refuses any other type.
      ASSERT_EQ(SetAuthType(c.Type), "false");
      ExpectCleanStop(Engine);
      platform::TMemIniFile file(ProgramFolder + "/ZV - fwd.ini");
      file.WriteInteger("CProxyServerData", "AuthType", c.Type);
      file.UpdateFile();
      Engine = StartReadyEngine();
      ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
      EXPECT_NE(Stderr().find("AuthType=" + std::to_string(c.Type) +
                              " is outside what its command takes (0..4): 3 is used instead"),
                std::string::npos)
          << Stderr();
    }
    for (const bool tunnel : {false, true}) {
      SCOPED_TRACE(std::to_string(c.Type) + " " + c.Option + (c.RightPassword ? " right" : " wrong") +
                   (tunnel ? " CONNECT" : ""));
      std::vector<std::string> options = {c.Option, "-U", c.RightPassword ? right : wrong};
      if (tunnel) options.push_back("-p");
      const Answer a = Curl(options, Origin() + "/echo");
      if (c.Passes) {
        EXPECT_EQ(a.LastStatus(), "HTTP/1.1 200 OK") << a.Head;
        EXPECT_NE(a.Head.find("X-Server: origin"), std::string::npos);
        EXPECT_EQ(a.Body.find("Proxy-Authorization"), std::string::npos) << a.Body;
        continue;
      }
      EXPECT_EQ(a.LastStatus(), "HTTP/1.1 407 Proxy Authorization Required") << a.Head;
      const size_t last = a.Head.rfind("HTTP/1.1 407");
      const std::string refusal = a.Head.substr(last == std::string::npos ? 0 : last);
      size_t from = 0;
      for (const std::string& line : c.Challenges) {
        const size_t at = refusal.find(line, from);
        EXPECT_NE(at, std::string::npos) << line << "\n" << refusal;
        if (at != std::string::npos) from = at;
      }
      if (c.Challenges.empty()) {
        EXPECT_EQ(refusal.find("Proxy-Authenticate"), std::string::npos) << refusal;
      }
      if (!tunnel) {
        EXPECT_NE(a.Body.find("Proxy Authorization Required"), std::string::npos);
      }
      EXPECT_EQ(a.Head.find("X-Server"), std::string::npos) << "nothing reached the target";
    }
  }

  ASSERT_EQ(SetAuthType(1), "true");
  const std::string target = Origin() + "/echo";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(Backend->Port()) + "\r\n";
  // HEAD: the 407 header with the page's length and no page: the next answer follows at once.
  const std::string headThenGet = RawExchange(
      "HEAD " + target + " HTTP/1.1\r\n" + host + "\r\nGET " + target + " HTTP/1.1\r\n" + host +
      "Proxy-Authorization: Basic YWxpY2U6d29uZGVyIGxhbmQ=\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(headThenGet.rfind("HTTP/1.1 407 Proxy Authorization Required\r\n", 0), 0u)
      << headThenGet;
  const size_t headEnd = headThenGet.find("\r\n\r\n");
  EXPECT_EQ(headThenGet.substr(headEnd + 4, 17), "HTTP/1.1 200 OK\r\n") << headThenGet;
  EXPECT_EQ(headThenGet.substr(0, headEnd).find("Content-Length: 0"), std::string::npos);

  // A refused POST: its body is read and dropped, and the same connection goes on.
  const std::string postThenGet = RawExchange(
      "POST " + target + " HTTP/1.1\r\n" + host + "Content-Length: 11\r\n\r\nhello world" +
      "GET " + target + " HTTP/1.1\r\n" + host +
      "Proxy-Authorization: Basic YWxpY2U6d29uZGVyIGxhbmQ=\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(postThenGet.rfind("HTTP/1.1 407", 0), 0u) << postThenGet;
  EXPECT_NE(postThenGet.find("HTTP/1.1 200 OK"), std::string::npos) << postThenGet;
  EXPECT_EQ(postThenGet.find("hello world"), std::string::npos) << "the refused body stays here";

  // Credentials before the host in the Host line pass like Basic ones and go no further.
  const std::string hostLine = RawExchange(
      "GET " + target + " HTTP/1.1\r\nHost: alice:wonder land@127.0.0.1:" +
      std::to_string(Backend->Port()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(hostLine.rfind("HTTP/1.1 200 OK", 0), 0u) << hostLine;
  EXPECT_EQ(hostLine.find("wonder"), std::string::npos) << hostLine;

  // A Digest answer curl sent (and that passed) opens nothing again: not on a new connection,
  // not for another target.
  ASSERT_EQ(SetAuthType(2), "true");
  const std::string trace = Home + "/digest-trace";
  const Answer first = Curl({"--proxy-digest", "-U", right, "-v", "--stderr", trace}, target);
  ASSERT_EQ(first.LastStatus(), "HTTP/1.1 200 OK") << first.Head;
  const std::string verbose = ReadFile(trace);
  const size_t at = verbose.find("> Proxy-Authorization: Digest ");
  ASSERT_NE(at, std::string::npos) << verbose;
  const std::string captured = verbose.substr(at + 2, verbose.find_first_of("\r\n", at) - at - 2);
  for (const std::string& path : {std::string("/echo"), std::string("/echo?other=1")}) {
    SCOPED_TRACE(path);
    const std::string answer = RawExchange("GET " + Origin() + path + " HTTP/1.1\r\n" + host +
                                           captured + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 407", 0), 0u) << answer;
    EXPECT_EQ(answer.find("X-Server"), std::string::npos);
  }
}

TEST_F(ContentProxyAuthTest, UserCommandsAnswerAndSurviveARestart) {
  const auto user = [](const std::string& name, const std::string& password) {
    return "<authUsername>" + name + "</authUsername><authUserPassword>" + password +
           "</authUserPassword>";
  };
  const std::vector<Step> steps = {
      {"ADD_CPROXY_AUTH_USER", user("alice", "one"), "result", "true"},
      {"ADD_CPROXY_AUTH_USER", user("ALICE", "two"), "result", "false"},  // the name exists
      {"ADD_CPROXY_AUTH_USER", user("a*b", "x"), "result", "false"},     // cannot be stored
      {"ADD_CPROXY_AUTH_USER", user("bob", "b b"), "result", "true"},
      {"SET_CPROXY_AUTH_USER_PASSWORD", user("nobody", "x"), "result", "false"},
      {"SET_CPROXY_AUTH_USER_PASSWORD", user("Alice", "three"), "result", "true"},
      {"GET_CPROXY_AUTH_USER_LIST", "", "authUsernameList", "Alice,bob"},
      {"EXPORT_CPROXY_USER_DATA", "", "userDataList", "\"Alice three\",\"bob b b\""},
      // A refused item names its line and keeps every user.
      {"IMPORT_CPROXY_USER_DATA", "<userDataList>\"c 1\",\"d 2\",\"x.y 3\"</userDataList>",
       "errorMessage", "Username cannot include \"-*/. (space)\". Error in line: 3"},
      {"IMPORT_CPROXY_USER_DATA", "<userDataList>\"c 1\",lonely</userDataList>", "result", "false"},
      {"GET_CPROXY_AUTH_USER_LIST", "", "authUsernameList", "Alice,bob"},
      {"REMOVE_CPROXY_AUTH_USER", "<authUsername>nobody</authUsername>", "result", "false"},
      {"REMOVE_CPROXY_AUTH_USER", "<authUsername>BOB</authUsername>", "result", "true"},
      {"SET_CPROXY_AUTH_DATA", "<authMode>abc</authMode>", "result", "false"},
      {"GET_CPROXY_AUTH_DATA", "", "authMode", "0"},
      {"SET_CPROXY_AUTH_DATA", "<authMode>3</authMode>", "result", "true"},
      {"GET_CPROXY_AUTH_DATA", "", "authMode", "3"},
  };
  RunSteps(steps);
  // Export then import gives the same users.
  const std::string exported = Command("EXPORT_CPROXY_USER_DATA", "", "userDataList");
  EXPECT_EQ(Command("IMPORT_CPROXY_USER_DATA", "<userDataList>" + exported + "</userDataList>",
                    "result"),
            "true");
  EXPECT_EQ(Command("EXPORT_CPROXY_USER_DATA", "", "userDataList"), exported);

  // Every change was saved at once; the file holds the password scrambled.
  const std::string file = ReadFile(ProgramFolder + "/ZV - fwd.ini");
  EXPECT_NE(file.find("AuthType=3"), std::string::npos) << file;
  EXPECT_NE(file.find("AuthUserData=Alice*"), std::string::npos) << file;
  EXPECT_EQ(file.find("three"), std::string::npos) << file;
  ExpectCleanStop(Engine);
  Engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  EXPECT_EQ(Command("GET_CPROXY_AUTH_DATA", "", "authMode"), "3");
  EXPECT_EQ(Command("EXPORT_CPROXY_USER_DATA", "", "userDataList"), "\"Alice three\"");
  EXPECT_EQ(Curl({"--proxy-basic", "-U", "alice:three"}, Origin() + "/echo").LastStatus(),
            "HTTP/1.1 200 OK");
  // Commands for a proxy that does not exist fail before anything changes.
  EXPECT_NE(Field(SendCommand("ADD_CPROXY_AUTH_USER", "<serverName>none</serverName>" +
                                                          user("x", "y")),
                  "result"),
            "true");
}

TEST_F(ContentProxyAuthTest, GuardAndSYNCommandsActAndSurviveARestart) {
  // Every field of the DDoS command; the numbers other than the per-URL limit left empty.
  const auto ddosRequest = [](const char* enabled, const std::string& validURLTimes) {
    std::string data = std::string("<ddosFirewallEnabled>") + enabled +
                       "</ddosFirewallEnabled><ddosValidURLTimes>" + validURLTimes +
                       "</ddosValidURLTimes>";
    for (const char* f : {"ddosValidResetPeriod", "ddosAllValidURLTimes", "ddosAllValidResetPeriod",
                          "ddos404Times", "ddos404ResetPeriod", "ddos4xxTimes",
                          "ddos4xxResetPeriod", "ddosAllResetPeriod"}) {
      data += std::string("<") + f + "></" + f + ">";
    }
    return data + "<ddosIgnoreQueryString>true</ddosIgnoreQueryString>";
  };
  const auto ddosValues = [this] {
    const std::string reply = SendCommand("GET_CPROXY_DDOS_FIREWALL_SETTINGS",
                                          "<serverName>fwd</serverName>");
    std::string values;
    for (const char* f : {"ddosFirewallEnabled", "ddosValidURLTimes", "ddosValidResetPeriod",
                          "ddosAllValidURLTimes", "ddosAllValidResetPeriod", "ddos404Times",
                          "ddos404ResetPeriod", "ddos4xxTimes", "ddos4xxResetPeriod",
                          "ddosAllResetPeriod", "ddosIgnoreQueryString"}) {
      values += Field(reply, f) + " ";
    }
    return values;
  };
  // A fresh proxy: guard off, the file's defaults, SYN protection on with eight entries.
  EXPECT_EQ(ddosValues(), "false 20 120 1000 200 15 60 10 240 10 true ");
  EXPECT_EQ(Command("GET_CPROXY_ENABLE_SYN_FIREWALL", "", "enableSYNFirewall"), "true");
  EXPECT_EQ(Command("GET_CPROXY_SYN_FIREWALL_SETTINGS", "", "SYNSettings"),
            "500*10,1000*9,3000*8,5000*7,8000*5,12000*3,20000*2,30000*1");
  const std::vector<Step> steps = {
      // Empty numbers take the command's defaults.
      {"SET_CPROXY_DDOS_FIREWALL_SETTINGS", ddosRequest("false", ""), "result", ""},
      {"GET_CPROXY_DDOS_FIREWALL_SETTINGS", "", "ddosAllValidURLTimes", "100"},
      // A negative threshold is refused whole.
      {"SET_CPROXY_DDOS_FIREWALL_SETTINGS", ddosRequest("true", "-1"), "result", "false"},
      {"GET_CPROXY_DDOS_FIREWALL_SETTINGS", "", "ddosFirewallEnabled", "false"},
      {"SET_CPROXY_DDOS_FIREWALL_SETTINGS", ddosRequest("true", "2"), "result", ""},
      {"SET_CPROXY_DDOS_EXCEPTIONS", "<IPList>127.0.0.3</IPList>", "result", "true"},
      {"GET_CPROXY_DDOS_EXCEPTIONS", "", "IPList", "127.0.0.3"},
      // SYN thresholds are stored as given, as the sites store them ("50" is 50 for both
      // thresholds when they reach the driver); the reply carries no field.
      {"SET_CPROXY_SYN_FIREWALL_SETTINGS", "<SYNSettings>50,100*5</SYNSettings>", "SYNSettings",
       "<missing>"},
      {"GET_CPROXY_SYN_FIREWALL_SETTINGS", "", "SYNSettings", "50,100*5"},
      {"SET_CPROXY_SYN_FIREWALL_SETTINGS", "<SYNSettings>200*4,100*5</SYNSettings>", "SYNSettings",
       "<missing>"},
      {"GET_CPROXY_SYN_FIREWALL_SETTINGS", "", "SYNSettings", "200*4,100*5"},
      {"SET_CPROXY_ENABLE_SYN_FIREWALL", "<enableSYNFirewall>false</enableSYNFirewall>",
       "enableSYNFirewall", "<missing>"},
      {"GET_CPROXY_ENABLE_SYN_FIREWALL", "", "enableSYNFirewall", "false"},
  };
  RunSteps(steps);
  EXPECT_EQ(Field(SendCommand("SET_CPROXY_DDOS_EXCEPTIONS",
                              "<serverName>none</serverName><IPList>1.2.3.4</IPList>"),
                  "result"),
            "false");

  // Two valid answers for one URL (its query left out), then the client is refused: its
  // connection is closed without an answer (curl: "empty reply", exit 52); other clients and the
  // excluded address are not refused.
  const auto status = [this](const std::string& from, int n = 0) {
    const ProcessResult r = RunClient(
        {"curl", "-s", "--max-time", "20", "--interface", from, "-x",
         "http://127.0.0.1:" + std::to_string(ProxyPort), "-o", Home + "/guard.b", "-w",
         "%{http_code}", Origin() + "/echo?n=" + std::to_string(n)},
        25s);
    return r.Output + (r.ExitCode != 0 ? " exit " + std::to_string(r.ExitCode) : "");
  };
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(from);
    EXPECT_EQ(status(from, 1), "200");
    EXPECT_EQ(status(from, 2), "200");
    EXPECT_EQ(status(from, 3), std::string(from) == "127.0.0.3" ? "200" : "000 exit 52");
  }
  EXPECT_EQ(status("127.0.0.4"), "200");

  // Every change was saved at once.
  ExpectCleanStop(Engine);
  Engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  EXPECT_EQ(ddosValues(), "true 2 120 100 30 10 2 10 2 2 true ");
  EXPECT_EQ(Command("GET_CPROXY_DDOS_EXCEPTIONS", "", "IPList"), "127.0.0.3");
  EXPECT_EQ(Command("GET_CPROXY_SYN_FIREWALL_SETTINGS", "", "SYNSettings"), "200*4,100*5");
  EXPECT_EQ(Command("GET_CPROXY_ENABLE_SYN_FIREWALL", "", "enableSYNFirewall"), "false");
  // A restarted listener forgives every client.
  EXPECT_EQ(status("127.0.0.2"), "200");
}

// A proxy-wide quota of 64 kB per second paces every transfer; what passes is byte-exact, both
// ways, through requests and tunnels.
TEST_F(ContentProxyAuthTest, TrafficQuotaKeepsTransfersByteExact) {
  ExpectCleanStop(Engine);
  const std::string file = ProgramFolder + "/ZV - fwd.ini";
  std::string text = ReadFile(file);
  const size_t at = text.find("Bandwidth=0");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 11, "Bandwidth=64");
  std::ofstream(file, std::ios::trunc) << text;
  Engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();

  std::string upload;
  for (int i = 0; i < 200000; ++i) upload += static_cast<char>((i * 13 + 7) & 0xFF);
  std::ofstream(Home + "/up.bin", std::ios::binary) << upload;
  for (const bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "CONNECT" : "request");
    std::vector<std::string> options = {"--max-time", "30"};
    if (tunnel) options.push_back("-p");
    const Answer page = Curl(options, Origin() + "/page?bytes=200000");
    EXPECT_EQ(page.LastStatus(), "HTTP/1.1 200 OK") << page.Head;
    ASSERT_EQ(page.Body.size(), 200000u);
    EXPECT_EQ(page.Body.substr(0, 8), "<p>the q");
    options.insert(options.end(), {"--data-binary", "@" + Home + "/up.bin", "-H", "Expect:"});
    const Answer echo = Curl(options, Origin() + "/echo");
    EXPECT_EQ(echo.LastStatus(), "HTTP/1.1 200 OK") << echo.Head;
    ASSERT_GE(echo.Body.size(), upload.size());
    EXPECT_TRUE(echo.Body.compare(echo.Body.size() - upload.size(), upload.size(), upload) == 0);
  }
}

}  // namespace
}  // namespace zv::e2e
