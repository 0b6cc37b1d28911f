// The proxy cache on the request road through the real engine: curl asks the site "Shop", whose
// one back end (tests/fixtures/cache_backend.py) counts the requests of each path; answers come
// from the RAM and disk tiers (whole, 304, 412, 206, 416, gzip on the fly), two clients of a new
// object share one fetch, after the verify period the back end's answer replaces the copy, a
// restarted engine answers from its disk tier, no client gets another client's answer (cookies,
// credentials, Set-Cookie) nor one past its freshness (Age, Expires, s-maxage, quoted
// directives), a successful POST, PUT or DELETE drops the copies of its URL and of its Location,
// If-None-Match is answered from the copy, a stale copy answers when the site allows it and no
// back end does, and a
// cached answer keeps to the rule's bandwidth limit, a client reading slowly gets the whole copy
// though it is removed and replaced meanwhile, and a gzip-encoded answer is kept inflated (but
// never one over the buffer limit). A copy that holds the start of what is asked is sent and
// the rest asked of the back end on the same answer (a rest of another version or extent cuts
// the answer and drops the copy); Expires, Age and max-age are read as an HTTP cache must read
// them; a HEAD is never answered from an incomplete copy.
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/e2e/cache_header_cases.h"
#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

// The body cache_backend.py sends for a path at a version.
std::string BackendBody(const std::string& path, int version, size_t size) {
  return CacheBackendBody(path, version, size);
}

class ProxyCacheProcessTest : public EngineProcessTest {
 protected:
  struct Answer {
    std::string Status;
    std::string Header;  // the header lines as curl received them
    std::string Body;
    int CurlExit = 0;    // 18: the body ended short of its length
  };

  // Starts the back end and writes the site with the cache settings `cacheText`.
  void WriteSite(const std::string& cacheText) {
    ASSERT_NE(Backend.Port(), 0);
    WriteAdminSection();
    {
      platform::TMemIniFile ini(Home + "/ZV.ini");
      ini.WriteString("ServerData", "DiskCacheFolder", Home + "/cache");
      ini.UpdateFile();
    }
    WriteShopSite("[HTTPServerData]\n" + OneBackendRule(Backend.Port()) + cacheText);
  }

  // curl on the site with `options` before the URL; the answer as curl saw it.
  Answer Fetch(const std::string& path, std::vector<std::string> options = {}) {
    const std::string n = std::to_string(++FFetches);
    const std::string header = Home + "/h" + n, body = Home + "/b" + n;
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "10", "-D", header, "-o", body,
                                     "-w", "%{http_code}"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(SitePort) + path);
    const ProcessResult r = RunClient(argv, 15s);
    return {r.Output, ReadFile(header), ReadFile(body), r.ExitCode};
  }

  // The requests the back end has had for `path`.
  int BackendCount(const std::string& path) {
    const HttpAnswer a = HttpGet("http://127.0.0.1:" + std::to_string(Backend.Port()) + "/_count?p=" + path);
    return a.Status == "200" ? std::stoi(a.Body) : -1;
  }
  void SetVersion(const std::string& path, int version) {
    HttpGet("http://127.0.0.1:" + std::to_string(Backend.Port()) + "/_version?p=" + path +
            "&v=" + std::to_string(version));
  }
  // The Range values the back end was asked with for a path, joined by ";".
  std::string Ranges(const std::string& path) {
    return HttpGet("http://127.0.0.1:" + std::to_string(Backend.Port()) + "/_ranges?p=" + path).Body;
  }
  // The back end's next ranged answer for a path gives `range` ("a-b", or "none": the whole).
  void ForceRange(const std::string& path, const std::string& range) {
    HttpGet("http://127.0.0.1:" + std::to_string(Backend.Port()) + "/_force?p=" + path + "&range=" + range);
  }
  static std::string HeaderValue(const std::string& header, const std::string& name) {
    std::istringstream lines(header);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
          line[name.size()] == ':') {
        std::string value = line.substr(name.size() + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        return value;
      }
    }
    return "<missing>";
  }
  void EndEngine(std::unique_ptr<ChildProcess>& engine) {
    ASSERT_TRUE(StopEngine(engine)) << Stderr();
    EXPECT_EQ(Stderr().find("Sanitizer"), std::string::npos) << Stderr();
  }

  PythonBackend Backend{"cache", "", "", "cache_backend.py"};

 private:
  std::atomic<int> FFetches{0};  // two clients may fetch at once (files of their own)
};

TEST_F(ProxyCacheProcessTest, AnswersFromTheCachedCopyWholeConditionalRangedAndCompressed) {
  WriteSite("DiskCacheEnabled=0\n");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const std::string body = BackendBody("/a", 0, 5000);
  const Answer first = Fetch("/a?bytes=5000");
  ASSERT_EQ(first.Status, "200") << first.Header;
  ASSERT_EQ(first.Body, body);
  const std::string lastModified = HeaderValue(first.Header, "Last-Modified");
  ASSERT_NE(lastModified, "<missing>");

  struct Case {
    const char* Name;
    std::vector<std::string> Options;
    const char* Status;
    std::string Body;
    const char* HeaderName;  // a header line the answer must carry (nullptr: none)
    std::string HeaderValue;
  };
  const std::vector<Case> cases = {
      {"whole", {}, "200", body, "Content-Length", "5000"},
      {"head", {"-I"}, "200", "", "Content-Length", "5000"},
      {"not modified", {"-H", "If-Modified-Since: " + lastModified}, "304", "", "Content-Length", "0"},
      {"modified since", {"-H", "If-Modified-Since: Mon, 13 Nov 2023 22:13:20 GMT"}, "200", body,
       nullptr, ""},
      {"precondition failed", {"-H", "If-Unmodified-Since: Mon, 13 Nov 2023 22:13:20 GMT"}, "412",
       "", nullptr, ""},
      {"unmodified", {"-H", "If-Unmodified-Since: " + lastModified}, "200", body, nullptr, ""},
      {"first 100 bytes", {"-r", "0-99"}, "206", body.substr(0, 100), "Content-Range",
       "bytes 0-99/5000"},
      {"range to the end", {"-r", "4990-"}, "206", body.substr(4990), "Content-Range",
       "bytes 4990-4999/5000"},
      {"range past the end", {"-r", "5000-6000"}, "416", "", "Content-Length", "0"},
      {"gzip on the fly", {"--compressed"}, "200", body, "Content-Encoding", "gzip"},
      {"range never compressed", {"--compressed", "-r", "10-19"}, "206", body.substr(10, 10),
       "Content-Encoding", "<missing>"},
  };
  for (const Case& c : cases) {
    const Answer a = Fetch("/a?bytes=5000", c.Options);
    EXPECT_EQ(a.Status, c.Status) << c.Name << "\n" << a.Header;
    if (c.Options.empty() || c.Options[0] != "-I") {  // curl -I writes the header as the body
      EXPECT_EQ(a.Body, c.Body) << c.Name;
    }
    EXPECT_EQ(BackendCount("/a"), 1) << c.Name;
    if (c.HeaderName != nullptr) {
      EXPECT_EQ(HeaderValue(a.Header, c.HeaderName), c.HeaderValue) << c.Name;
    }
  }
  EXPECT_EQ(BackendCount("/a"), 1);

  // A part stored first is completed by the whole answer that follows, which then answers.
  const std::string partBody = BackendBody("/part", 0, 3000);
  EXPECT_EQ(Fetch("/part?bytes=3000", {"-r", "100-199"}).Body, partBody.substr(100, 100));
  EXPECT_EQ(Fetch("/part?bytes=3000", {"-r", "100-149"}).Body, partBody.substr(100, 50));
  EXPECT_EQ(BackendCount("/part"), 1);
  EXPECT_EQ(Fetch("/part?bytes=3000").Body, partBody);
  EXPECT_EQ(Fetch("/part?bytes=3000").Body, partBody);
  EXPECT_EQ(Fetch("/part?bytes=3000", {"-r", "2000-2099"}).Body, partBody.substr(2000, 100));
  EXPECT_EQ(BackendCount("/part"), 2);

  // Answers the cache must not keep go to the back end each time.
  for (const char* path : {"/nostore?cc=no-store", "/private?cc=private"}) {
    Fetch(path);
    Fetch(path);
  }
  EXPECT_EQ(BackendCount("/nostore"), 2);
  EXPECT_EQ(BackendCount("/private"), 2);
  EndEngine(engine);
}

TEST_F(ProxyCacheProcessTest, AGzipEncodedAnswerIsKeptInflatedUnlessOverTheBufferLimit) {
  WriteSite("");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const std::string body = BackendBody("/gz", 0, 50000);
  const Answer first = Fetch("/gz?bytes=50000&gz=6", {"--compressed"});
  ASSERT_EQ(first.Status, "200") << first.Header;
  EXPECT_EQ(HeaderValue(first.Header, "Content-Encoding"), "gzip");
  EXPECT_EQ(first.Body, body);
  const Answer plain = Fetch("/gz?bytes=50000&gz=6");
  EXPECT_EQ(plain.Status, "200") << plain.Header;
  EXPECT_EQ(HeaderValue(plain.Header, "Content-Encoding"), "<missing>");
  EXPECT_EQ(plain.Body, body);
  const Answer compressed = Fetch("/gz?bytes=50000&gz=6", {"--compressed"});
  EXPECT_EQ(compressed.Status, "200") << compressed.Header;
  EXPECT_EQ(compressed.Body, body);
  EXPECT_EQ(BackendCount("/gz"), 1);

  // Stored (level 0) the encoded body passes the 2 MiB buffer: it is relayed whole, not kept.
  const std::string big = BackendBody("/gzbig", 0, 2200000);
  for (int i = 0; i < 2; ++i) {
    const Answer a = Fetch("/gzbig?bytes=2200000&gz=0", {"--compressed"});
    EXPECT_EQ(a.Status, "200") << a.Header;
    EXPECT_TRUE(a.Body == big) << "fetch " << i << ": " << a.Body.size() << " bytes";
  }
  EXPECT_EQ(BackendCount("/gzbig"), 2);
  EndEngine(engine);
}

TEST_F(ProxyCacheProcessTest, TwoClientsOfANewObjectShareOneFetch) {
  WriteSite("");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  // The back end takes a while to answer, so the second client asks while the first one's
  // fetch is under way (or after it: then the copy answers it; one fetch either way).
  auto second = std::async(std::launch::async, [this] { return Fetch("/slow?delay=400&bytes=70000"); });
  const Answer a = Fetch("/slow?delay=400&bytes=70000");
  const Answer b = second.get();
  const std::string body = BackendBody("/slow", 0, 70000);
  EXPECT_EQ(a.Status, "200");
  EXPECT_EQ(b.Status, "200");
  EXPECT_EQ(a.Body, body);
  EXPECT_EQ(b.Body, body);
  EXPECT_EQ(BackendCount("/slow"), 1);
  EndEngine(engine);
}

TEST_F(ProxyCacheProcessTest, AfterTheVerifyPeriodTheBackEndsAnswerReplacesTheCopy) {
  WriteSite("VerifyFrequencyOverride=1\nVerifyFrequencyTypes=text/plain*3\n");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const Answer fetched = Fetch("/v");
  EXPECT_EQ(fetched.Body, BackendBody("/v", 0, 1000));
  SetVersion("/v", 1);
  const Answer copy = Fetch("/v");
  EXPECT_EQ(copy.Body, BackendBody("/v", 0, 1000));  // within the period: the copy
  EXPECT_EQ(BackendCount("/v"), 1);
  // Both answers carry the proxy's own Expires: an IMF-fixdate the period after the fetch.
  for (const Answer* a : {&fetched, &copy}) {
    const std::string expires = HeaderValue(a->Header, "Expires");
    std::tm tm{};
    const char* end = strptime(expires.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_TRUE(end != nullptr && *end == '\0' && expires.size() == 29) << expires;
    EXPECT_NEAR(static_cast<double>(timegm(&tm) - std::time(nullptr)), 3.0, 60.0) << expires;
  }
  // The verify period is three seconds of the engine's own clock: long enough that two
  // fetches in a row fall within it on a loaded machine.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(Fetch("/v").Body, BackendBody("/v", 1, 1000));
  EXPECT_EQ(Fetch("/v").Body, BackendBody("/v", 1, 1000));
  EXPECT_EQ(BackendCount("/v"), 2);
  // After the period the back end is asked again and its answer is what the client gets.
  std::this_thread::sleep_for(3500ms);
  const Answer asked = Fetch("/v");
  EXPECT_EQ(asked.Status, "200");
  EXPECT_EQ(asked.Body, BackendBody("/v", 1, 1000));
  EXPECT_EQ(Fetch("/v").Body, BackendBody("/v", 1, 1000));
  EXPECT_EQ(BackendCount("/v"), 3);
  EndEngine(engine);
}

TEST_F(ProxyCacheProcessTest, ARestartedEngineAnswersFromItsDiskTier) {
  WriteSite("RAMCacheEnabled=0\n");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const std::string body = BackendBody("/d", 0, 20000);
  EXPECT_EQ(Fetch("/d?bytes=20000").Body, body);
  EndEngine(engine);

  engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const Answer a = Fetch("/d?bytes=20000");
  EXPECT_EQ(a.Status, "200");
  EXPECT_EQ(a.Body, body);
  EXPECT_EQ(Fetch("/d?bytes=20000", {"-r", "19000-"}).Body, body.substr(19000));
  EXPECT_EQ(BackendCount("/d"), 1);
  EndEngine(engine);
}

TEST_F(ProxyCacheProcessTest, NoClientGetsAnotherClientsAnswerNorOnePastItsFreshness) {
  WriteSite("");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const std::vector<std::string> none;
  const std::vector<std::string> alice = {"-H", "Cookie: session=alice"};
  const std::vector<std::string> bob = {"-H", "Cookie: session=bob"};
  const std::vector<std::string> aliceLogin = {"-u", "alice:one"};
  const std::vector<std::string> bobLogin = {"-u", "bob:two"};
  // The back end's answer names the request's cookie and credentials and counts the requests
  // of its path; its Last-Modified never changes.
  struct Case {
    const char* Name;
    std::string Query;  // the back end's header choices
    std::vector<std::string> First, Second;
    bool Shared;        // the second client gets the first one's copy
    int MinAge;         // the copy's Age is at least this
  };
  const std::vector<Case> cases = {
      {"max-age, to a client without cookie", "cc=max-age=600", none, none, true, 0},
      {"max-age, to a cookie", "cc=max-age=600", none, bob, true, 0},
      {"max-age, one cookie to another", "cc=max-age=600", alice, bob, false, 0},
      {"max-age, a cookie to none", "cc=max-age=600", alice, none, false, 0},
      {"max-age, one login to another", "cc=max-age=600", aliceLogin, bobLogin, false, 0},
      {"public, one cookie to another", "cc=public,max-age=600", alice, bob, true, 0},
      {"s-maxage, a login to none", "cc=s-maxage=600", aliceLogin, none, true, 0},
      {"s-maxage over max-age=0", "cc=max-age=0,s-maxage=600", none, none, true, 0},
      {"private", "cc=private,max-age=600", none, none, false, 0},
      {"no cache headers, to a cookie", "cc=-", none, bob, false, 0},
      {"no cache headers, a 403", "cc=-&status=403", none, none, false, 0},
      {"Set-Cookie", "cc=public,max-age=600&setcookie=1", none, none, false, 0},
      {"already expired", "cc=-&expires=" + QueryValue("Mon, 13 Nov 2023 22:13:20 GMT"), none, none, false, 0},
      {"bad Expires", "cc=-&expires=soon", none, none, false, 0},
      {"Age counted", "cc=max-age=600&age=100", none, none, true, 100},
      {"Age past max-age", "cc=max-age=60&age=100", none, none, false, 0},
      {"max-age inside a quoted string", "cc=" + QueryValue("foo=\"max-age=600\""), none, bob, false, 0},
  };
  int row = 0;
  for (const Case& c : cases) {
    const std::string path = "/who" + std::to_string(++row);
    const std::string url = path + "?echo=who&" + c.Query;
    const Answer first = Fetch(url, c.First);
    const Answer second = Fetch(url, c.Second);
    EXPECT_NE(first.Body.find("n=1"), std::string::npos) << c.Name << ": " << first.Body;
    if (c.Shared) {
      EXPECT_EQ(second.Body, first.Body) << c.Name;
      EXPECT_EQ(BackendCount(path), 1) << c.Name;
      const std::string age = HeaderValue(second.Header, "Age");
      EXPECT_TRUE(age != "<missing>" && std::stoi(age) >= c.MinAge) << c.Name << ": Age " << age;
    } else {
      EXPECT_NE(second.Body.find("n=2"), std::string::npos) << c.Name << ": " << second.Body;
      EXPECT_EQ(BackendCount(path), 2) << c.Name;
    }
  }
  EndEngine(engine);
}

TEST_F(ProxyCacheProcessTest, ACopyAnswersOnlyRequestsOfTheRuleItWasFetchedThrough) {
  // Two rules before the default one, both to a second back end: "/lan/" admits only the
  // clients its country list admits (a client it refuses goes on to the default rule), and
  // "/old/" rewrites its paths to the site's root, where the default rule's own URLs are.
  std::filesystem::create_symlink("/usr/share/GeoIP/GeoIP.dat", Home + "/GeoIP.dat");
  PythonBackend other{"other", "", "", "cache_backend.py"};
  ASSERT_NE(other.Port(), 0);
  ASSERT_NE(Backend.Port(), 0);
  const auto server = [](int port) {
    const std::string a = "127.0.0.1:" + std::to_string(port);
    return a + "/*50*-2*128*0*0*http://" + a + "/";
  };
  const auto writeSite = [&](int lanMode) {
    WriteAdminSection();
    {
      platform::TMemIniFile ini(Home + "/ZV.ini");
      ini.WriteString("ServerData", "DiskCacheFolder", Home + "/cache");
      ini.UpdateFile();
    }
    const std::string target = "TargetServers=http://127.0.0.1:" + std::to_string(other.Port()) + "/\n";
    WriteShopSite("[HTTPServerData]\nDomain Count=3\nDomain0=/^http://shop/lan/\n"
                  "Domain1=*://shop/old/\nDomain2=*://*\nServers=" + server(Backend.Port()) + "," +
                  server(other.Port()) + "\nSettings=No***0**0***0*0****,No***0**0***0*0****,"
                  "No***0**0***0*0****\nTargetServers=http://127.0.0.1:" +
                  std::to_string(Backend.Port()) + "/\n[HTTPServerData-/^http://shop/lan/]\n" + target +
                  "Enable URL Rule Country Restriction=1\nURL Rule Country Restriction Mode=" +
                  std::to_string(lanMode) + "\nURL Rule Country Restriction Country List=\"LAN Subnet\"\n"
                  "[HTTPServerData-*://shop/old/]\n" + target + "Rewrite Rules=\"^/old/(.*)$ /$1\"\n");
  };
  const std::vector<std::string> shop = {"-H", "Host: shop"};
  writeSite(0);  // loopback clients are admitted to "/lan/"
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();

  // What "/old/" fetched for "/old/page" is not the default rule's "/page".
  EXPECT_EQ(Fetch("/old/page", shop).Status, "200");
  const Answer page = Fetch("/page", shop);
  EXPECT_EQ(page.Body, BackendBody("/page", 0, 1000)) << page.Header;
  EXPECT_EQ(BackendCount("/page"), 1);
  // Nor the reverse: the default rule's copy of "/page2" does not answer "/old/page2".
  const std::string page2 = Fetch("/page2", shop).Body;
  EXPECT_EQ(page2, BackendBody("/page2", 0, 1000));
  EXPECT_NE(Fetch("/old/page2", shop).Body, page2);

  // A copy fetched while "/lan/" admitted the client, on disk across a restart.
  EXPECT_EQ(Fetch("/lan/doc", shop).Status, "200");
  EXPECT_EQ(BackendCount("/lan/doc"), 0);
  EndEngine(engine);

  writeSite(1);  // now "/lan/" refuses loopback clients: they get the default rule's answer
  engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const Answer refused = Fetch("/lan/doc", shop);
  EXPECT_EQ(refused.Body, BackendBody("/lan/doc", 0, 1000)) << refused.Header;
  EXPECT_EQ(BackendCount("/lan/doc"), 1);
  EndEngine(engine);
}

TEST_F(ProxyCacheProcessTest, ASuccessfulUnsafeMethodDropsTheCopiesOfItsURLAndLocation) {
  WriteSite("");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const std::vector<std::string> post = {"-X", "POST", "--data", "x"};
  const std::string site = "http://127.0.0.1:" + std::to_string(SitePort);
  struct Case {
    const char* Name;
    std::vector<std::string> Method;
    std::string Request;  // what the method is sent to
    std::string Copy;     // the copy it may drop
    bool Drops;
  };
  const std::vector<Case> cases = {
      {"POST", post, "/inv1", "/inv1", true},
      {"PUT", {"-X", "PUT", "--data", "x"}, "/inv2", "/inv2", true},
      {"DELETE", {"-X", "DELETE"}, "/inv3", "/inv3", true},
      {"Location on the site", post, "/form?loc=/inv4", "/inv4", true},
      {"absolute Location on the site", post, "/form?loc=" + site + "/inv5", "/inv5", true},
      {"Location on another host", post, "/form?loc=http://elsewhere.example/inv6", "/inv6", false},
      {"a failed POST", post, "/form?status=404&loc=/inv7", "/inv7", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fetch(c.Copy).Status, "200") << c.Name;
    EXPECT_EQ(Fetch(c.Copy, {"--compressed"}).Status, "200") << c.Name;
    EXPECT_EQ(BackendCount(c.Copy), 1) << c.Name;
    const Answer sent = Fetch(c.Request, c.Method);
    EXPECT_NE(sent.Status, "000") << c.Name;
    EXPECT_EQ(Fetch(c.Copy).Body, BackendBody(c.Copy, 0, 1000)) << c.Name;
    EXPECT_EQ(BackendCount(c.Copy), c.Drops ? 2 : 1) << c.Name;
  }
  EXPECT_EQ(BackendCount("POST%20/inv1"), 1);
  EndEngine(engine);
}

TEST_F(ProxyCacheProcessTest, IfNoneMatchIsAnsweredFromTheCopy) {
  WriteSite("");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const std::string url = "/e?etag=" + QueryValue("\"v1\"");
  const Answer first = Fetch(url);
  ASSERT_EQ(first.Status, "200") << first.Header;
  const std::string lastModified = HeaderValue(first.Header, "Last-Modified");
  const std::string body = BackendBody("/e", 0, 1000);
  const struct {
    std::vector<std::string> Options;
    const char* Status;
  } cases[] = {
      {{"-H", "If-None-Match: \"v1\""}, "304"},
      {{"-H", "If-None-Match: W/\"v1\""}, "304"},
      {{"-H", "If-None-Match: \"v0\", \"v1\""}, "304"},
      {{"-H", "If-None-Match: *"}, "304"},
      {{"-H", "If-None-Match: \"v2\""}, "200"},
      // With If-None-Match the date is not asked.
      {{"-H", "If-None-Match: \"v2\"", "-H", "If-Modified-Since: " + lastModified}, "200"},
  };
  for (const auto& c : cases) {
    const Answer a = Fetch(url, c.Options);
    EXPECT_EQ(a.Status, c.Status) << c.Options[1] << "\n" << a.Header;
    EXPECT_EQ(a.Body, c.Status == std::string("200") ? body : "") << c.Options[1];
    EXPECT_NE(HeaderValue(a.Header, "Age"), "<missing>") << c.Options[1];
  }
  EXPECT_EQ(BackendCount("/e"), 1);
  EndEngine(engine);
}

TEST_F(ProxyCacheProcessTest, AStaleCopyAnswersOnlyWhenTheSiteAllowsItAndNoBackEndAnswers) {
  // A verify period of 0 makes every copy stale at once: each request asks the back end first.
  const std::string staleAtOnce = "VerifyFrequencyOverride=1\nVerifyFrequencyTypes=text/plain*0\n";
  WriteSite(staleAtOnce + "ServeStaleCacheFile=1\n");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const std::string ramPath = "/stale?bytes=3000";
  const std::string body = BackendBody("/stale", 0, 3000);
  EXPECT_EQ(Fetch(ramPath).Body, body);
  EXPECT_EQ(Fetch(ramPath).Body, body);
  EXPECT_EQ(BackendCount("/stale"), 2);
  Backend.Stop();

  struct Case {
    const char* Name;
    std::string Path;
    std::vector<std::string> Options;
    const char* Status;
    std::string Body;
  };
  const std::vector<Case> cases = {
      {"whole copy", ramPath, {}, "200", body},
      {"range of the copy", ramPath, {"-r", "0-99"}, "206", body.substr(0, 100)},
      {"head", ramPath, {"-I"}, "200", ""},
      {"no copy", "/never?bytes=10", {}, "503", ""},
  };
  for (const Case& c : cases) {
    const Answer a = Fetch(c.Path, c.Options);
    EXPECT_EQ(a.Status, c.Status) << c.Name << "\n" << a.Header;
    if (c.Status == std::string("503")) {
      EXPECT_NE(a.Body.find("Target Server Unavailable"), std::string::npos) << c.Name;
    } else if (c.Options.empty() || c.Options[0] != "-I") {
      EXPECT_EQ(a.Body, c.Body) << c.Name;
    }
  }
  EndEngine(engine);

  // After a restart the disk tier holds the copy.
  engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const Answer fromDisk = Fetch(ramPath);
  EXPECT_EQ(fromDisk.Status, "200") << fromDisk.Header;
  EXPECT_EQ(fromDisk.Body, body);
  EndEngine(engine);

  // Without the switch the same copy is not served: the client gets the 503 page.
  WriteSite(staleAtOnce);
  engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const Answer refused = Fetch(ramPath);
  EXPECT_EQ(refused.Status, "503") << refused.Header << Stderr();
  EndEngine(engine);
}

TEST_F(ProxyCacheProcessTest, ACachedAnswerIsHeldToTheRuleBandwidthLimit) {
  // Filled without a limit; after a restart the disk copy answers under a limit of 1 KiB a
  // second, so 400 000 bytes cannot all arrive within the client's two seconds.
  WriteSite("RAMCacheEnabled=0\n");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const std::string body = BackendBody("/big", 0, 400000);
  ASSERT_EQ(Fetch("/big?bytes=400000").Body, body);
  EndEngine(engine);

  WriteSite("RAMCacheEnabled=0\nBandwidth=1\n");
  engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const Answer held = Fetch("/big?bytes=400000", {"--max-time", "2"});
  EXPECT_EQ(HeaderValue(held.Header, "Content-Length"), "400000") << held.Header;
  EXPECT_GT(held.Body.size(), 0u);
  EXPECT_LT(held.Body.size(), body.size());
  EXPECT_EQ(held.Body, body.substr(0, held.Body.size()));
  EXPECT_EQ(BackendCount("/big"), 1);
  EndEngine(engine);
}

TEST_F(ProxyCacheProcessTest, ASlowClientGetsTheWholeCopyThoughItIsRemovedAndReplacedMeanwhile) {
  // The RAM copy's body goes out straight from the stored bytes: a client that reads slowly
  // keeps the answer going out while the copy is purged and a new version takes its key, and
  // must still get every byte of the copy it was answered from.
  WriteSite("DiskCacheEnabled=0\n");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const size_t size = 8000000;
  const std::string path = "/slow?bytes=" + std::to_string(size);
  const std::string body = BackendBody("/slow", 0, size);
  ASSERT_EQ(Fetch(path).Body, body);

  const int fd = ConnectSlowReader(SitePort, "GET " + path + " HTTP/1.1\r\nHost: shop\r\n\r\n");
  ASSERT_GE(fd, 0);
  std::string in;
  char buffer[65536];
  auto readUntil = [&](size_t bytes) {
    while (in.size() < bytes) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      in.append(buffer, static_cast<size_t>(n));
    }
  };
  readUntil(65536);
  const size_t headEnd = in.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << in.substr(0, 200);
  ASSERT_NE(in.find("Content-Length: " + std::to_string(size)), std::string::npos) << in.substr(0, headEnd);

  // Meanwhile: the copy is purged, and the back end's next version is fetched and kept.
  EXPECT_NE(Field(AdminCommand("DELETE_CACHE_WITH_REGEX", "<regexList>slow</regexList>").Output,
                  "deletedCount"), "0");
  SetVersion("/slow", 1);
  EXPECT_EQ(Fetch(path).Body, BackendBody("/slow", 1, size));
  EXPECT_EQ(Fetch(path).Body, BackendBody("/slow", 1, size));

  readUntil(headEnd + 4 + size);
  close(fd);
  ASSERT_EQ(in.size(), headEnd + 4 + size);
  EXPECT_TRUE(in.compare(headEnd + 4, size, body) == 0);
  EndEngine(engine);
}

TEST_F(ProxyCacheProcessTest, PurgedObjectsAreFetchedAgain) {
  WriteSite("");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const std::vector<std::string> paths = {"/p.gif?bytes=3000", "/q?bytes=5000", "/r?bytes=100"};
  for (int round = 0; round < 2; ++round) {
    for (const std::string& path : paths) EXPECT_EQ(Fetch(path).Status, "200") << path;
  }
  for (const char* path : {"/p.gif", "/q", "/r"}) EXPECT_EQ(BackendCount(path), 1) << path;
  const std::string data = AdminCommand("GET_CACHE_DATA").Output;
  EXPECT_EQ(Field(data, "totalRAMFileCount"), "3") << data;
  // 3000, 5000 and 100 bytes: 2, 4 and 1 KB.
  EXPECT_EQ(Field(data, "ramCacheCurrentSize"), "7KB") << data;
  EXPECT_EQ(Field(data, "ramCacheHitRate"), "50%") << data;

  // By pattern: only the matching object is fetched again.
  const std::string purged =
      AdminCommand("DELETE_CACHE_WITH_REGEX", "<regexList>\\.GIF\\?</regexList>").Output;
  EXPECT_EQ(Field(purged, "deletedCount"), "2") << purged;  // the RAM and the disk copy
  for (const std::string& path : paths) EXPECT_EQ(Fetch(path).Status, "200") << path;
  EXPECT_EQ(BackendCount("/p.gif"), 2);
  EXPECT_EQ(BackendCount("/q"), 1);

  // By site: a cache option of "Shop" drops all its objects.
  std::string options = "<serverName>Shop</serverName>";
  for (const char* field : {"serveStaleCache", "GoogleAdwordsMode", "cacheExceptionsExtensions",
                            "overrideServerFrequency", "verifyFrequencyExtensions",
                            "frequencyLevels", "cachePreserveExpiresHeader", "ignoreRequestNoCache",
                            "cacheWaitTimeout"}) {
    options += "<" + std::string(field) + "/>";
  }
  options += "<enableRAMCache>true</enableRAMCache><enableDiskCache>true</enableDiskCache>";
  EXPECT_EQ(Field(AdminCommand("SET_RPROXY_CACHE_OPTIONS", options).Output, "responseType"),
            "SET_RPROXY_CACHE_OPTIONS");
  EXPECT_EQ(Field(AdminCommand("GET_CACHE_DATA").Output, "totalRAMFileCount"), "0");
  for (const std::string& path : paths) EXPECT_EQ(Fetch(path).Status, "200") << path;
  EXPECT_EQ(BackendCount("/p.gif"), 3);
  EXPECT_EQ(BackendCount("/q"), 2);
  EXPECT_EQ(BackendCount("/r"), 2);
  EndEngine(engine);
}

}  // namespace
}  // namespace zv::e2e

namespace zv::e2e {
namespace {

TEST_F(ProxyCacheProcessTest, APartlyStoredObjectIsContinuedFromTheBackEnd) {
  const struct {
    const char* Tiers;
    const char* Settings;
  } configs[] = {{"RAM and disk", ""}, {"disk only", "RAMCacheEnabled=0\n"}};
  for (const auto& config : configs) {
    SCOPED_TRACE(config.Tiers);
    WriteSite(config.Settings);
    auto engine = StartReadyEngine();
    ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
    const std::string tag = config.Settings[0] == '\0' ? "b" : "d";
    const std::string path = "/part" + tag, url = path + "?bytes=200000";
    const std::string body = BackendBody(path, 0, 200000);
    // A client that asked for the first 10,000 bytes leaves them stored.
    const Answer start = Fetch(url, {"-r", "0-9999"});
    ASSERT_EQ(start.Status, "206") << start.Header;
    ASSERT_EQ(start.Body, body.substr(0, 10000));
    // The stored 10,000 bytes go first, only the rest is asked of the back end, all on one
    // answer; the rest is kept in the copy, which then answers whole.
    const Answer ranged = Fetch(url, {"-r", "0-199999"});
    EXPECT_EQ(ranged.Status, "206") << ranged.Header;
    EXPECT_EQ(HeaderValue(ranged.Header, "Content-Range"), "bytes 0-199999/200000");
    EXPECT_EQ(HeaderValue(ranged.Header, "Content-Length"), "200000");
    EXPECT_TRUE(ranged.Body == body) << ranged.Body.size() << " bytes";
    EXPECT_EQ(Ranges(path), "bytes=0-9999;bytes=10000-199999");
    const Answer whole = Fetch(url);
    EXPECT_EQ(whole.Status, "200") << whole.Header;
    EXPECT_TRUE(whole.Body == body) << whole.Body.size() << " bytes";
    EXPECT_EQ(BackendCount(path), 2);

    // A rest that is not the one asked, or not of the copy's version: the client gets the
    // copy's correct bytes and sees the answer cut, never a mix; the copy is dropped, and the
    // object fetched whole afterwards is kept whole.
    const struct {
      const char* Name;
      const char* Range;  // the back end's answer to the rest ("" its own)
      int Version;        // the object's version when the rest is asked
    } wrong[] = {
        {"the back end sends the whole object", "none", 0},
        {"the back end sends another range", "5000-199999", 0},
        {"the back end sends less", "10000-99999", 0},
        {"the object changed", "", 1},
    };
    int n = 0;
    for (const auto& c : wrong) {
      SCOPED_TRACE(c.Name);
      const std::string p = path + "w" + std::to_string(++n), u = p + "?bytes=200000";
      ASSERT_EQ(Fetch(u, {"-r", "0-9999"}).Body, BackendBody(p, 0, 200000).substr(0, 10000));
      if (c.Range[0] != '\0') ForceRange(p, c.Range);
      SetVersion(p, c.Version);
      const Answer cut = Fetch(u, {"-r", "0-199999"});
      EXPECT_EQ(cut.Status, "206") << cut.Header;
      EXPECT_EQ(cut.CurlExit, 18) << cut.Header;
      EXPECT_LT(cut.Body.size(), 200000u);
      EXPECT_TRUE(cut.Body == BackendBody(p, 0, 200000).substr(0, cut.Body.size()))
          << cut.Body.size() << " bytes";
      EXPECT_EQ(Ranges(p), "bytes=0-9999;bytes=10000-199999");
      const std::string now = BackendBody(p, c.Version, 200000);
      for (int i = 0; i < 2; ++i) {
        const Answer after = Fetch(u);
        EXPECT_EQ(after.Status, "200") << after.Header;
        EXPECT_TRUE(after.Body == now) << "fetch " << i << ": " << after.Body.size() << " bytes";
      }
      EXPECT_EQ(BackendCount(p), 3);
    }

    // A rest that breaks off keeps its bytes as a range of the copy: the next request goes on
    // after them, and the one after that is a hit.
    const std::string broken = path + "c", brokenURL = broken + "?bytes=200000";
    ASSERT_EQ(Fetch(brokenURL, {"-r", "0-9999"}).Status, "206");
    HttpGet("http://127.0.0.1:" + std::to_string(Backend.Port()) + "/_cut?p=" + broken + "&n=50000");
    const Answer cut = Fetch(brokenURL, {"-r", "0-199999"});
    EXPECT_EQ(cut.CurlExit, 18) << cut.Header;
    EXPECT_TRUE(cut.Body == BackendBody(broken, 0, 200000).substr(0, cut.Body.size()));
    for (int i = 0; i < 2; ++i) {
      const Answer after = Fetch(brokenURL);
      EXPECT_EQ(after.Status, "200") << after.Header;
      EXPECT_TRUE(after.Body == BackendBody(broken, 0, 200000)) << after.Body.size() << " bytes";
    }
    EXPECT_EQ(Ranges(broken), "bytes=0-9999;bytes=10000-199999;bytes=60000-199999");
    EXPECT_EQ(BackendCount(broken), 3);

    // A copy without a validator cannot be joined to a rest: the back end is asked for all.
    const std::string plain = path + "n";
    ASSERT_EQ(Fetch(plain + "?bytes=200000&lm=none", {"-r", "0-9999"}).Status, "206");
    const Answer asked = Fetch(plain + "?bytes=200000&lm=none", {"-r", "0-199999"});
    EXPECT_TRUE(asked.Body == BackendBody(plain, 0, 200000)) << asked.Body.size() << " bytes";
    EXPECT_EQ(Ranges(plain), "bytes=0-9999;bytes=0-199999");
    EndEngine(engine);
  }
}

TEST_F(ProxyCacheProcessTest, ExpiresAgeAndMaxAgeAreReadAsAnHttpCacheMustReadThem) {
  WriteSite("");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  int row = 0;
  for (const FreshnessCase& c : FreshnessCases()) {
    SCOPED_TRACE(c.Name);
    const std::string path = "/fresh" + std::to_string(++row);
    const Answer first = Fetch(path + "?" + c.Query);
    ASSERT_EQ(first.Status, "200") << first.Header;
    const Answer second = Fetch(path + "?" + c.Query);
    EXPECT_EQ(second.Body, BackendBody(path, 0, 1000));
    EXPECT_EQ(BackendCount(path), c.Reused ? 1 : 2);
    if (c.Reused) {
      // One Age line, the copy's own.
      const std::string age = HeaderValue(second.Header, "Age");
      const int seconds = !age.empty() && std::isdigit(static_cast<unsigned char>(age[0])) ? std::stoi(age) : -1;
      EXPECT_GE(seconds, c.MinAge) << second.Header;
      EXPECT_LT(seconds, c.AgeBelow) << second.Header;
      EXPECT_EQ(second.Header.find("Age:"), second.Header.rfind("Age:")) << second.Header;
    }
  }

  // A stored 206 answers the ranges it holds with its Content-Range; a HEAD, which stands for
  // the whole object, is not answered from it but by the back end (the copy stays).
  for (const StoredPartCase& c : StoredPartCases()) {
    SCOPED_TRACE(c.Name);
    const std::string path = "/part206-" + std::to_string(++row);
    const std::string url = path + "?" + c.Query;
    const std::string body = BackendBody(path, 0, c.Whole);
    for (int ask = 1; ask <= 2; ++ask) {
      SCOPED_TRACE(ask);
      const Answer part = Fetch(url, {"-r", c.Range});
      EXPECT_EQ(part.Status, "206") << part.Header;
      EXPECT_EQ(HeaderValue(part.Header, "Content-Range"), c.ContentRange) << part.Header;
      EXPECT_EQ(part.Body, body.substr(c.First, c.Length));
    }
    const int fetched = c.Stored ? 1 : 2;
    EXPECT_EQ(BackendCount(path), fetched);
    const Answer headRange = Fetch(url, {"-I", "-r", c.Range});
    EXPECT_EQ(headRange.Status, "206") << headRange.Header;
    EXPECT_EQ(HeaderValue(headRange.Header, "Content-Range"), c.ContentRange) << headRange.Header;
    EXPECT_EQ(HeaderValue(headRange.Header, "Content-Length"), std::to_string(c.Length));
    const Answer head = Fetch(url, {"-I"});
    EXPECT_EQ(head.Status, "200") << head.Header;
    EXPECT_EQ(HeaderValue(head.Header, "Content-Length"), std::to_string(c.Whole));
    EXPECT_EQ(BackendCount(path), fetched + 2);
    if (c.Inside != nullptr) {
      long from = 0, to = 0;
      ASSERT_EQ(std::sscanf(c.Inside, "%ld-%ld", &from, &to), 2);
      EXPECT_EQ(Fetch(url, {"-r", c.Inside}).Body, body.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1)));
      EXPECT_EQ(BackendCount(path), fetched + 2);
    }
  }
  EndEngine(engine);
}

}  // namespace
}  // namespace zv::e2e
