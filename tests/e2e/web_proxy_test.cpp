// The web-proxy form in the real engine: a site whose rule has "WebProxyThroughURLRuleEnabled"
// set answers its browse form, fetches "?url=" addresses (a Python back end whose pages link to
// itself by its own address) with every link rewritten to lead back through the form, applies
// the four options, and refuses addresses that would reach the engine itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/rewrite/page.h"
#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

using namespace std::chrono_literals;

// The form's links carry the address as the page rewriter encodes it.
std::string Encode(const std::string& text) {
  return WebProxyURLEncode(text);
}

class WebProxyProcessTest : public EngineProcessTest {
 protected:
  struct Answer {
    std::string Status;
    std::string Head;
    std::string Body;
  };

  // Starts the back end and the engine with the site "Shop", by default in web-proxy mode.
  void StartSite(const std::string& ruleSwitches =
                     "WebProxyThroughURLRuleEnabled=1\n"
                     "WebProxyThroughURLRuleHTML=\"<i>Browsing through Shop</i>\"\n") {
    Backend = std::make_unique<PythonBackend>("browsed");
    ASSERT_NE(Backend->Port(), 0);
    WriteAdminSection();
    WriteShopSite("[HTTPServerData]\n" + OneBackendRule(Backend->Port()) + ruleSwitches);
    Engine = StartReadyEngine();
    ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  }
  void TearDown() override {
    if (Engine) {
      EXPECT_TRUE(StopEngine(Engine)) << Stderr();
      EXPECT_EQ(Stderr().find("Sanitizer"), std::string::npos) << Stderr();
    }
    Backend.reset();
    EngineProcessTest::TearDown();
  }
  std::string BackEnd() const { return "127.0.0.1:" + std::to_string(Backend->Port()); }
  std::string Site() const { return "127.0.0.1:" + std::to_string(SitePort); }
  // "/browse?url=" and the address, encoded as the form's links encode it.
  static std::string Through(const std::string& address, const std::string& more = "") {
    return "/browse?url=" + Encode(address) + more;
  }
  // A GET of the site's `path` with curl and its extra arguments.
  Answer Get(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl",          "-s", "-i", "--max-time", "10", "-w",
                                     "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://" + Site() + path);
    const std::string out = RunClient(argv, 15s).Output;
    Answer a;
    const std::size_t codeAt = out.rfind('\n');
    if (codeAt == std::string::npos) return {"000", "", ""};
    a.Status = out.substr(codeAt + 1);
    const std::size_t headEnd = out.find("\r\n\r\n");
    a.Head = out.substr(0, headEnd);
    a.Body = headEnd == std::string::npos ? "" : out.substr(headEnd + 4, codeAt - headEnd - 4);
    return a;
  }
  static bool Has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  }

  std::unique_ptr<PythonBackend> Backend;
  std::unique_ptr<ChildProcess> Engine;
};

TEST_F(WebProxyProcessTest, TheFormBrowsesPagesWhoseLinksLeadBackThroughIt) {
  StartSite();
  // The browse form: no "url=", nothing fetched.
  const Answer form = Get("/browse");
  EXPECT_EQ(form.Status, "200");
  EXPECT_TRUE(Has(form.Body, "<title>Browse the Web</title>")) << form.Body;
  EXPECT_TRUE(Has(form.Body, "<form name=\"RERizAvuvoZevi\" method=\"GET\" action=\"\">"));
  EXPECT_TRUE(Has(form.Body, "<input name=\"url\" value=\"\" type=\"text\" size=\"60\">"));
  EXPECT_TRUE(Has(form.Body, "<input name=\"RemoveScripts\" type=\"checkbox\" >"));
  EXPECT_TRUE(Has(form.Body, "<i>Browsing through Shop</i>"));
  EXPECT_FALSE(Has(form.Head, "X-Server: browsed"));

  // A page fetched through "?url=": the toolbar, and every link wrapped into the form's address.
  const std::string wrap = "http://" + Site() + "/browse?url=";
  const Answer page = Get(Through("http://" + BackEnd() + "/webpage"));
  EXPECT_EQ(page.Status, "200");
  EXPECT_TRUE(Has(page.Head, "X-Server: browsed")) << page.Head;
  EXPECT_TRUE(Has(page.Body, "<form name=\"RERizAvuvoZevi\"")) << page.Body;
  EXPECT_TRUE(Has(page.Body, "value=\"http://" + BackEnd() + "/\""));  // the page's folder
  EXPECT_TRUE(Has(page.Body,
                  "<a href=\"" + wrap + Encode("http://" + BackEnd() + "/echo?from=page") + "\">"))
      << page.Body;
  EXPECT_TRUE(
      Has(page.Body, "<a href=\"" + wrap + Encode("http://" + BackEnd() + "/docs/b.html") + "\">"));
  EXPECT_TRUE(Has(page.Body, "action=\"" + wrap + Encode("http://" + BackEnd() + "/echo") + "\""));
  EXPECT_FALSE(Has(page.Body, "href=\"http://" + BackEnd()));
  EXPECT_TRUE(Has(page.Body, "<script>var seen = 1;</script>"));
  EXPECT_TRUE(Has(page.Head, "Set-Cookie: WebProxyThrough=" +
                                 std::string("JlJlbW92ZVNjcmlwdHM9T2ZmJlJlbW92ZUNvb2tpZXM9T2ZmJlJlb"
                                             "W92ZVVzZXJBZ2VudD1PZmYmUmVtb3ZlUmVmZXJlcj1PZmY=")))
      << page.Head;

  // Remove scripts: the script is gone, the toolbar shows the option ticked and the cookie
  // keeps it; the form page shows it from that cookie.
  const Answer noScripts = Get(Through("http://" + BackEnd() + "/webpage", "&RemoveScripts=on"));
  EXPECT_FALSE(Has(noScripts.Body, "<script")) << noScripts.Body;
  EXPECT_TRUE(Has(noScripts.Body, "<input name=\"RemoveScripts\" type=\"checkbox\" checked>"));
  const std::size_t cookieAt = noScripts.Head.find("WebProxyThrough=");
  ASSERT_NE(cookieAt, std::string::npos) << noScripts.Head;
  const std::string cookie =
      noScripts.Head.substr(cookieAt, noScripts.Head.find(';', cookieAt) - cookieAt);
  const Answer remembered = Get("/browse", {"-b", cookie});
  EXPECT_TRUE(Has(remembered.Body, "<input name=\"RemoveScripts\" type=\"checkbox\" checked>"))
      << remembered.Body;
  EXPECT_TRUE(Has(remembered.Body, "<input name=\"RemoveCookies\" type=\"checkbox\" >"));

  // A redirect of the browsed site leads through the form too.
  const Answer moved = Get(Through("http://" + BackEnd() + "/redirect?to=/echo"));
  EXPECT_EQ(moved.Status, "302");
  EXPECT_TRUE(Has(moved.Head, "Location: " + wrap + Encode("http://" + BackEnd() + "/echo")))
      << moved.Head;

  // The address box shows what the request gave, escaped.
  const Answer escaped = Get(Through("http://" + BackEnd() + "/webpage?\"><script>x</script>"));
  EXPECT_FALSE(Has(escaped.Body, "<script>x</script>"));
}

TEST_F(WebProxyProcessTest, OptionsReachTheBackEndAndTheEngineItselfIsRefused) {
  StartSite();
  const std::vector<std::string> client = {
      "-A", "TestAgent/1", "-e", "http://ref.example/", "-b", "a=1; WebProxyThrough=eA=="};
  // Without options the browsed site sees the client's lines, less the proxy's own cookie.
  const Answer plain = Get(Through("http://" + BackEnd() + "/echo"), client);
  EXPECT_EQ(plain.Status, "200");
  EXPECT_TRUE(Has(plain.Body, "GET /echo HTTP/1.1")) << plain.Body;
  EXPECT_TRUE(Has(plain.Body, "Host: " + BackEnd()));
  EXPECT_TRUE(Has(plain.Body, "User-Agent: TestAgent/1"));
  EXPECT_TRUE(Has(plain.Body, "Referer: http://ref.example/"));
  EXPECT_TRUE(Has(plain.Body, "Cookie: a=1"));
  EXPECT_FALSE(Has(plain.Body, "WebProxyThrough"));

  const Answer removed = Get(Through("http://" + BackEnd() + "/echo?x=1",
                                     "&RemoveCookies=on&RemoveUserAgent=on&RemoveReferer=on"),
                             client);
  EXPECT_TRUE(Has(removed.Body, "GET /echo?x=1 HTTP/1.1")) << removed.Body;
  EXPECT_FALSE(Has(removed.Body, "User-Agent:"));
  EXPECT_FALSE(Has(removed.Body, "Referer:"));
  EXPECT_FALSE(Has(removed.Body, "Cookie:"));

  // A form of a browsed page posts through the form: the body waits for the target's check.
  const Answer posted =
      Get(Through("http://" + BackEnd() + "/echo"), {"--data-binary", "q=posted&convertGET=1"});
  EXPECT_TRUE(Has(posted.Body, "POST /echo HTTP/1.1")) << posted.Body;
  EXPECT_TRUE(Has(posted.Body, "q=posted&convertGET=1"));
  const Answer refusedPost =
      Get(Through("http://127.0.0.1:" + std::to_string(AdminPort) + "/"), {"--data-binary", "x=1"});
  EXPECT_EQ(refusedPost.Status, "403");

  // The engine's own ports are refused; other loopback ports stay reachable (the back end).
  for (const int port : {AdminPort, SitePort}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(Get(Through("http://127.0.0.1:" + std::to_string(port) + "/")).Status, "403");
    EXPECT_EQ(Get(Through("http://localhost:" + std::to_string(port) + "/")).Status, "403");
  }
  // An address that is not http or https names no server.
  EXPECT_EQ(Get(Through("file:///etc/passwd")).Status, "503");

  // An HTTPS site must show a certificate of a trusted authority: a self-signed one is not
  // reached.
  const std::string base = Home + "/self-signed";
  ASSERT_EQ(RunClient({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key", "-out",
                       base + ".pem", "-subj", "/CN=127.0.0.1", "-days", "2"},
                      20s)
                .ExitCode,
            0);
  PythonBackend tls("tls", base + ".pem", base + ".key");
  ASSERT_NE(tls.Port(), 0);
  const Answer untrusted =
      Get(Through("https://127.0.0.1:" + std::to_string(tls.Port()) + "/echo"));
  EXPECT_EQ(untrusted.Status, "503");
  EXPECT_FALSE(Has(untrusted.Head, "X-Server: tls"));
}

TEST_F(WebProxyProcessTest, WithTheSwitchOffTheRulePublishesItsBackEnd) {
  StartSite("Link Translation=1\nContent Translation=1\n");
  // "url=" is an ordinary query item, and pages link to the public site, not through a form.
  const Answer echo = Get("/echo?url=" + Encode("http://127.0.0.1:1/"));
  EXPECT_TRUE(Has(echo.Body, "GET /echo?url=")) << echo.Body;
  EXPECT_FALSE(Has(echo.Head, "WebProxyThrough"));
  const Answer links = Get("/links");
  EXPECT_TRUE(Has(links.Body, "href=\"http://" + Site() + "/docs/a.html\"")) << links.Body;
  EXPECT_FALSE(Has(links.Body, "RERizAvuvoZevi"));
  EXPECT_FALSE(Has(links.Body, BackEnd()));
}

// Addresses a client browses to are its own choice: thousands of them that fail leave a line a
// minute in the engine's journal (standard error), not one each, since what the engine
// remembers of its reports is keyed by the site, not by the address (the table's own bound is
// in report_limiter_test.cpp).
TEST_F(WebProxyProcessTest, FailingAddressesAClientChoosesDoNotGrowTheJournal) {
  StartSite();
  const std::string closed = "http://127.0.0.1:" + std::to_string(FreePorts().first);  // no one
  constexpr int kAddresses = 2000;
  int fd = -1;
  int unavailable = 0;
  for (int i = 0; i < kAddresses; ++i) {
    if (fd < 0) fd = ConnectTo(SitePort);
    ASSERT_GE(fd, 0);
    const std::string answer =
        Exchange(fd, "GET " + Through(closed + "/p" + std::to_string(i)) +
                         " HTTP/1.1\r\nHost: " + Site() + "\r\n\r\n");
    if (answer.rfind("HTTP/1.1 503 ", 0) == 0) ++unavailable;
    if (answer.empty() || Has(answer, "Connection: close")) {
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
  EXPECT_EQ(unavailable, kAddresses);
  // One line for the first, and one more only where the run took longer than a minute.
  const int lines = StderrLinesWith("failed (");
  EXPECT_GE(lines, 1) << Stderr();
  EXPECT_LE(lines, 3) << Stderr();
}

}  // namespace
}  // namespace zv::e2e
