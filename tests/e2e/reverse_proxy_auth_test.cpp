// URL rules that require a login, through the real engine and real clients: curl's Basic,
// Digest and NTLM against rules of each type, the HTML form login with curl's cookie jar (rule
// users, and accounts checked by PAM under a test configuration folder), a refused POST whose
// body is read before the 401 on a kept-alive connection, and the rules' access-log files in
// text and W3C form read back field by field. One engine serves every case.
#include <sys/stat.h>

#include <regex>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

constexpr char User[] = "alice";
constexpr char Password[] = "wonder land";

// Stored passwords keep their bytes inverted.
std::string Inverted(std::string text) {
  for (char& c : text) c = static_cast<char>(255 - static_cast<unsigned char>(c));
  return text;
}

std::vector<std::string> SplitBlanks(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

class ReverseProxyAuthProcessTest : public EngineProcessTest {
 protected:
  struct Answer {
    std::string Head, Body;
    // The status line of the last answer (curl records every answer of a handshake).
    std::string LastStatus() const {
      const size_t at = Head.rfind("HTTP/1.");
      return at == std::string::npos ? "" : Head.substr(at, Head.find("\r\n", at) - at);
    }
  };

  // One site "Shop" with a rule per authentication type and the back end behind each.
  void WriteSite(int backendPort) {
    const std::string backend = "127.0.0.1:" + std::to_string(backendPort);
    const std::string logs = Home + "/logs";
    mkdir(logs.c_str(), 0700);
    std::ofstream(Home + "/form.htm") << "<html>LOGIN FORM</html>";
    struct Rule {
      std::string Name, Extra;
    };
    const std::string users = "AuthUserData=" + std::string(User) + "*" + Inverted(Password) + "\n";
    // The admin section first: it switches the test sites' listeners off, this one is on.
    WriteAdminSection("[Web Listeners]\nCount=1\n0=Shop\n[Content Web Listeners]\nCount=0\n");
    const std::vector<Rule> rules = {
        {"*://shop/basic/", "AuthType=1\n" + users + "HTTPLogMode=1\nFileLoggingEnabled=1\n"
                            "HTTPLogFile=" + logs + "/basic.log\n"},
        {"*://shop/digest/", "AuthType=2\n" + users + "HTTPLogMode=2\nFileLoggingEnabled=1\n"
                             "HTTPLogFileELFF=" + logs + "/digest-w3c.log\n" + AllW3CFields()},
        {"*://shop/both/", "AuthType=3\n" + users},
        {"*://shop/ntlm/", "AuthType=4\n" + users},
        {"*://shop/form/", "AuthType=5\n" + users + "AuthHTMLFormPath=" + Home + "/form.htm\n"},
        {"*://shop/noform/", "AuthType=5\n" + users + "AuthHTMLFormPath=" + Home + "/none.htm\n"},
        {"*://shop/pam/", "AuthType=6\nAuthHTMLFormPath=" + Home + "/form.htm\n"},
        // A type the rule's commands refuse asks for a login as type 3 does (said at start).
        {"*://shop/unknown/", "AuthType=99\n" + users},
    };
    std::ofstream ini(ProgramFolder + "/ZV - Shop.ini", std::ios::binary);
    ini << "[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << SitePort
        << "\nAdminEmailAddress=admin@shop.test\n[HTTPServerData]\nDomain Count=" << rules.size() + 1
        << "\n";
    for (size_t i = 0; i < rules.size(); ++i) ini << "Domain" << i << "=" << rules[i].Name << "\n";
    ini << "Domain" << rules.size() << "=*://*\n"
        << "Servers=" << EchoProbedServer(backend) << "\n"
        << "Settings=No***0**0***0*0****\nTargetServers=http://" << backend << "/\n"
        << "HTTPLogMode=1\nFileLoggingEnabled=1\nHTTPLogFile=" << logs << "/default.log\n"
        // 127.0.0.2 is refused at connect time; 127.0.0.3 is served but not logged.
        << "IPListMode=1\nIPListCount=1\nIPListData0=127.0.0.2\nLogging Excluded IPs=127.0.0.3\n";
    for (const Rule& rule : rules) {
      ini << "[HTTPServerData-" << rule.Name << "]\nTargetServers=http://" << backend << "/\n"
          << rule.Extra;
    }
  }
  static std::string AllW3CFields() {
    std::string out;
    for (int i = 0; i < 22; ++i) out += "LogField " + std::to_string(i) + "=1\n";
    return out;
  }
  // A PAM service "zvproxy" that accepts only alice with her password.
  std::string WritePamFolder() {
    const std::string folder = Home + "/pam";
    mkdir(folder.c_str(), 0700);
    const std::string script = folder + "/check.sh";
    std::ofstream(script) << "#!/bin/sh\npw=$(tr -d '\\000')\n[ \"$PAM_USER\" = " << User
                          << " ] && [ \"$pw\" = '" << Password << "' ]\n";
    chmod(script.c_str(), 0700);
    std::ofstream(folder + "/zvproxy") << "auth required pam_exec.so expose_authtok quiet " << script
                                       << "\naccount required pam_permit.so\n";
    return folder;
  }

  Answer Curl(const std::string& path, const std::vector<std::string>& options = {}) {
    const std::string base = Home + "/curl";
    std::remove((base + ".h").c_str());
    std::remove((base + ".b").c_str());
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "--resolve",
                                     "shop:" + std::to_string(SitePort) + ":127.0.0.1", "-D",
                                     base + ".h", "-o", base + ".b"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("http://shop:" + std::to_string(SitePort) + path);
    RunClient(argv, 25s);
    return {ReadFile(base + ".h"), ReadFile(base + ".b")};
  }
};

TEST_F(ReverseProxyAuthProcessTest, EveryAuthenticationTypeWithRealClientsAndTheAccessLogs) {
  PythonBackend backend("one");
  ASSERT_NE(backend.Port(), 0);
  WriteSite(backend.Port());
  auto engine = StartReadyEngine({{"ZV_PAM_CONFDIR", WritePamFolder()}});
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const std::string right = std::string(User) + ":" + Password;
  const std::string wrong = std::string(User) + ":wrong";

  // curl's HTTP authentication against the rules of types 1 to 4.
  struct HttpCase {
    const char* Path;
    const char* Option;
    bool RightPassword;
    std::vector<std::string> Challenges;  // lines the refusal carries, in order
  };
  const std::vector<HttpCase> cases = {
      {"/basic/echo", "--basic", true, {}},
      {"/basic/echo", "--basic", false, {"WWW-Authenticate: Basic realm=\"shop\""}},
      {"/digest/echo?q=1", "--digest", true, {}},
      {"/digest/echo", "--digest", false, {"WWW-Authenticate: Digest realm=\"shop\""}},
      {"/both/echo", "--digest", true, {}},
      {"/both/echo", "--basic", true, {}},
      {"/both/echo", "--basic", false,
       {"WWW-Authenticate: Digest realm=\"shop\"", "WWW-Authenticate: Basic realm=\"shop\""}},
      {"/ntlm/echo", "--ntlm", true, {}},
      {"/ntlm/echo", "--ntlm", false, {"WWW-Authenticate: NTLM"}},
      {"/unknown/echo", "--basic", true, {}},
      {"/unknown/echo", "--basic", false,
       {"WWW-Authenticate: Digest realm=\"shop\"", "WWW-Authenticate: Basic realm=\"shop\""}},
  };
  for (const HttpCase& c : cases) {
    SCOPED_TRACE(std::string(c.Path) + " " + c.Option + (c.RightPassword ? " right" : " wrong"));
    const Answer a = Curl(c.Path, {c.Option, "-u", c.RightPassword ? right : wrong, "-A",
                                   "zv test agent", "-e", "http://ref.test/ 200 x",
                                   "-b", "a=1; ZVRPAuthLogin=not-a-token"});
    if (c.RightPassword) {
      EXPECT_EQ(a.LastStatus(), "HTTP/1.1 200 OK") << a.Head;
      EXPECT_NE(a.Head.find("X-Server: one"), std::string::npos);
      EXPECT_EQ(a.Body.find("Authorization"), std::string::npos) << a.Body;
    } else {
      EXPECT_EQ(a.LastStatus(), "HTTP/1.1 401 Authorization Required") << a.Head;
      size_t from = a.Head.rfind("HTTP/1.1 401");
      for (const std::string& line : c.Challenges) {
        const size_t at = a.Head.find(line, from);
        EXPECT_NE(at, std::string::npos) << line << "\n" << a.Head;
        from = at == std::string::npos ? from : at;
      }
      EXPECT_NE(a.Body.find("Authorization Required"), std::string::npos);
    }
  }

  // HEAD: the 401 header names the page's length, and no page follows.
  const Answer head = Curl("/basic/echo", {"-I"});
  EXPECT_EQ(head.LastStatus(), "HTTP/1.1 401 Authorization Required") << head.Head;
  EXPECT_TRUE(std::regex_search(head.Head, std::regex("Content-Length: [1-9][0-9]*\r\n")));
  EXPECT_EQ(head.Body, head.Head);  // with -I curl writes the header as its output

  // The form login with rule users: the form, a wrong post, the right post, the cookie.
  const std::string jar = Home + "/jar";
  const Answer form = Curl("/form/page");
  EXPECT_EQ(form.LastStatus(), "HTTP/1.1 200 Ok") << form.Head;
  EXPECT_EQ(form.Body, "<html>LOGIN FORM</html>");
  const Answer missing = Curl("/noform/page");
  EXPECT_NE(missing.Body.find("could not read the HTML file " + Home + "/none.htm"),
            std::string::npos) << missing.Body;
  EXPECT_NE(missing.Body.find("admin@shop.test"), std::string::npos);
  struct FormCase {
    const char* Rule;
    std::string Body;
    bool Passes;
  };
  const std::vector<FormCase> logins = {
      {"form", "Username=alice&Password=wrong&Submit=1", false},
      {"pam", "Username=bob&Password=wonder+land&Submit=1", false},
      {"form", "Username=alice&Password=wonder+land&Submit=1", true},
      {"pam", "Username=alice&Password=wonder+land&Submit=1", true},
  };
  for (const FormCase& c : logins) {
    SCOPED_TRACE(std::string(c.Rule) + " " + c.Body);
    std::remove(jar.c_str());
    const std::string rule = std::string("/") + c.Rule;
    const Answer post = Curl(rule + "/HTMLAuthLogin.do?" + rule + "/echo",
                             {"-c", jar, "--data-binary", c.Body});
    EXPECT_EQ(post.LastStatus(), "HTTP/1.1 302 Redirecting...") << post.Head;
    EXPECT_NE(post.Head.find("Location: " + rule + "/echo\r\n"), std::string::npos) << post.Head;
    EXPECT_EQ(post.Head.find("Set-Cookie: ZVRPAuthLogin=") != std::string::npos, c.Passes)
        << post.Head;
    if (c.Passes) {
      EXPECT_NE(post.Head.find("HttpOnly"), std::string::npos) << post.Head;
      EXPECT_EQ(post.Head.find(Password), std::string::npos);
    }
    const Answer after = Curl(rule + "/echo", {"-b", jar});
    EXPECT_EQ(after.LastStatus(), c.Passes ? "HTTP/1.1 200 OK" : "HTTP/1.1 200 Ok") << after.Head;
    EXPECT_EQ(after.Head.find("X-Server: one") != std::string::npos, c.Passes) << after.Head;
    if (!c.Passes) continue;
    // The back end never sees the session token: the login cookie leaves the Cookie line, and
    // a line that held nothing else is not forwarded at all.
    EXPECT_EQ(after.Body.find("Cookie:"), std::string::npos) << after.Body;
    const std::string jarText = ReadFile(jar);
    const size_t name = jarText.find("ZVRPAuthLogin\t");
    ASSERT_NE(name, std::string::npos) << jarText;
    const std::string token =
        jarText.substr(name + 14, jarText.find_first_of("\r\n", name) - name - 14);
    const Answer mixed =
        Curl(rule + "/echo", {"-H", "Cookie: a=1; ZVRPAuthLogin=" + token + "; b=2"});
    EXPECT_EQ(mixed.LastStatus(), "HTTP/1.1 200 OK") << mixed.Head;
    EXPECT_NE(mixed.Body.find("Cookie: a=1; b=2\r\n"), std::string::npos) << mixed.Body;
    EXPECT_EQ(mixed.Body.find(token), std::string::npos) << mixed.Body;
  }
  // A token of one rule opens no other rule.
  const Answer crossRule = Curl("/form/echo", {"-b", jar});
  EXPECT_EQ(crossRule.Body, "<html>LOGIN FORM</html>");

  // A refused POST: its body is read before the 401, and the kept-alive connection goes on.
  {
    const int fd = ConnectTo(SitePort);
    ASSERT_GE(fd, 0);
    const std::string body(100000, 'x');
    const std::string refused = Exchange(
        fd, "POST /basic/echo HTTP/1.1\r\nHost: shop\r\nContent-Length: 100000\r\n\r\n" + body);
    EXPECT_EQ(refused.rfind("HTTP/1.1 401 Authorization Required\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("Connection: keep-alive\r\n"), std::string::npos) << refused;
    const std::string next = Exchange(fd, "GET /echo HTTP/1.1\r\nHost: shop\r\n\r\n");
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
    close(fd);
  }
  // A connection that ends before its first request.
  {
    const int fd = ConnectTo(SitePort);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // A refused client, and one the logs leave out.
  EXPECT_EQ(Curl("/echo?refused", {"--interface", "127.0.0.2"}).LastStatus(), "");
  EXPECT_EQ(Curl("/echo?excluded", {"--interface", "127.0.0.3"}).LastStatus(), "HTTP/1.1 200 OK");
  // A request after them: the engine has handled the closes by the time this is answered.
  EXPECT_EQ(Curl("/echo").LastStatus(), "HTTP/1.1 200 OK");
  ExpectCleanStop(engine);

  // The access logs, read back once the engine has closed them.
  const std::string date = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  struct TextCase {
    const char* File;
    std::string Pattern;
  };
  const std::vector<TextCase> textLines = {
      {"basic", "< 200 returned for GET shop/basic/echo to 127\\.0\\.0\\.1 at " + date},
      {"basic", "< 401 returned for GET shop/basic/echo to 127\\.0\\.0\\.1 at " + date},
      {"basic", "< 401 returned for POST shop/basic/echo to 127\\.0\\.0\\.1 at " + date},
      {"default", "< 500 returned for 127\\.0\\.0\\.1 since client disconnected during connecting at " +
                      date},
      {"default", "< 200 returned for GET shop/echo to 127\\.0\\.0\\.1 at " + date},
      {"default", "< 403 returned for 127\\.0\\.0\\.2 since it is refused due to "
                  "IP/domain/country/DDoS firewall rules at " + date},
  };
  for (const TextCase& c : textLines) {
    SCOPED_TRACE(c.Pattern);
    const std::vector<std::string> lines = LogLines(Home + "/logs", c.File);
    const std::regex pattern(c.Pattern);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return std::regex_match(l, pattern); }))
        << ::testing::PrintToString(lines);
  }
  for (const std::string& line : LogLines(Home + "/logs", "default")) {
    EXPECT_EQ(line.find("excluded"), std::string::npos) << line;
  }
  // The W3C line of the Digest rule's passed request, every field switched on.
  std::vector<std::string> fields;
  for (const std::string& line : LogLines(Home + "/logs", "digest-w3c")) {
    if (line.find(" 200 ") != std::string::npos && line.find("q=1") != std::string::npos)
      fields = SplitBlanks(line);
  }
  // Blanks the client put in its agent and referer are "+": one field per switch.
  ASSERT_EQ(fields.size(), 22u) << ::testing::PrintToString(fields);
  const std::vector<std::pair<size_t, std::string>> expected = {
      {0, R"(\d{4}-\d\d-\d\d)"}, {1, R"(\d\d:\d\d:\d\d)"}, {2, "127\\.0\\.0\\.1"}, {3, "\\d+"},
      {4, User}, {5, "\\*://shop/digest/"}, {6, "Shop"}, {7, "127\\.0\\.0\\.1"},
      {8, std::to_string(backend.Port())}, {9, "GET"}, {10, "/digest/echo"}, {11, "q=1"},
      {12, "200"}, {13, "-"}, {14, "[1-9]\\d*"}, {15, "0"}, {16, "\\d+"}, {17, "HTTP/1\\.1"},
      {18, "shop:" + std::to_string(SitePort)}, {19, "zv\\+test\\+agent"},
      {20, "a=-;\\+ZVRPAuthLogin=-"}, {21, "http://ref\\.test/\\+200\\+x"}};
  for (const auto& [index, pattern] : expected) {
    EXPECT_TRUE(std::regex_match(fields[index], std::regex(pattern)))
        << "field " << index << ": " << fields[index] << " !~ " << pattern;
  }
}

}  // namespace
}  // namespace zv::e2e
