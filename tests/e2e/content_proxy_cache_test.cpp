// The content proxy's use of the engine's proxy cache, in the real engine: curl through the proxy
// to a back end that counts the requests of each path (tests/fixtures/cache_backend.py, asked
// directly, never through the proxy). A second GET is a hit; conditional requests and ranges are
// answered from the copy; answers that must not be shared are never stored; each proxy user, and
// each client whose Cookie or Authorization reaches the target, has copies of its own; a wrong
// password never gets a hit; a successful unsafe method drops the URL's copies. A copy that
// holds only the start of an object is continued from the target on the same answer, and the
// rest is kept in it; stored pages are searched for the content keywords; a gzip bomb is
// neither stored nor inflated without bound; a chunked page past the whole-body limit arrives
// whole. Expires, Age and max-age are read as an HTTP cache must read them, and a HEAD is never
// answered from an incomplete copy.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/cache_header_cases.h"
#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

using namespace std::chrono_literals;

class ContentProxyCacheTest : public EngineProcessTest {
 protected:
  void SetUp() override {
    EngineProcessTest::SetUp();
    ProxyPort = FreePortList(1)[0];
    ASSERT_EQ(std::system(("cp /usr/share/GeoIP/GeoIP.dat '" + ProgramFolder + "/'").c_str()), 0);
    WriteAdminSection();
    ASSERT_NE(Backend.Port(), 0);
    std::ofstream(ProgramFolder + "/ZV - fwd.ini")
        << "[CProxyServerData]\nWebServerPort=" << ProxyPort << "\n";
    Engine = StartReadyEngine();
    ASSERT_EQ(Command("ADD_NEW_CPROXY_SERVER", "", "result"), "true");
    ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  }
  void TearDown() override {
    if (Engine) ExpectCleanStop(Engine);
    EngineProcessTest::TearDown();
  }
  std::string Command(const std::string& type, const std::string& data, const std::string& field) {
    return Field(SendCommand(type, "<serverName>fwd</serverName>" + data), field);
  }
  // A clean stop and a new start: the disk tier's copies stay, the RAM tier starts empty.
  void RestartEngine() {
    ExpectCleanStop(Engine);
    Engine = StartReadyEngine();
    ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(Backend.Port()); }
  // The back end's request count of a path, asked directly.
  int Count(const std::string& path) {
    const std::string out =
        RunClient({"curl", "-s", "--max-time", "10", Origin() + "/_count?p=" + path}, 15s).Output;
    return out.empty() ? -1 : std::stoi(out);
  }

  // The Range values the back end was asked with for a path, joined by ";".
  std::string Ranges(const std::string& path) {
    return RunClient({"curl", "-s", "--max-time", "10", Origin() + "/_ranges?p=" + path}, 15s).Output;
  }
  std::string SetContentKeywords(const std::string& words) {
    return Command("SET_CPROXY_CONTENT_FILTER_SETTINGS",
                   "<urlFilterEnabled>false</urlFilterEnabled><contentFilterEnabled>true"
                   "</contentFilterEnabled><urlFilterData></urlFilterData><contentFilterData>" +
                       words + "</contentFilterData>",
                   "result");
  }
  // The engine's resident memory in KiB.
  long EngineRssKiB() {
    std::ifstream status("/proc/" + std::to_string(Engine->Pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  struct Answer {
    std::string Head, Body;
    std::string Status() const {
      const size_t at = Head.rfind("HTTP/1.");
      return at == std::string::npos ? "" : Head.substr(at + 9, 3);
    }
    bool Has(const std::string& line) const { return Head.find(line + "\r\n") != std::string::npos; }
  };
  Answer Get(const std::string& url, std::vector<std::string> options = {}) {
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

  int ProxyPort = 0;
  PythonBackend Backend{"cache", "", "", "cache_backend.py"};
  std::unique_ptr<ChildProcess> Engine;
};

TEST_F(ContentProxyCacheTest, SecondRequestsAreAnsweredFromTheCopy) {
  const Answer first = Get(Origin() + "/page");
  ASSERT_EQ(first.Status(), "200") << first.Head;
  ASSERT_EQ(first.Body.size(), 1000u);
  const Answer second = Get(Origin() + "/page");
  EXPECT_EQ(second.Status(), "200");
  EXPECT_EQ(second.Body, first.Body);
  EXPECT_NE(second.Head.find("Age: "), std::string::npos) << second.Head;
  const std::string lastModified = "Tue, 14 Nov 2023 22:13:20 GMT";  // the back end's version 0
  EXPECT_TRUE(second.Has("Last-Modified: " + lastModified)) << second.Head;

  // Conditions and ranges against the copy (1000 bytes); none reaches the back end.
  const struct {
    std::vector<std::string> Options;
    const char* Status;
    size_t Length;
    const char* Line;
  } cases[] = {
      {{"-H", "If-Modified-Since: " + lastModified}, "304", 0, nullptr},
      {{"-H", "If-Unmodified-Since: Mon, 13 Nov 2023 22:13:20 GMT"}, "412", 0, nullptr},
      {{"-H", "If-Unmodified-Since: not a date"}, "200", 1000, nullptr},
      {{"-r", "0-99"}, "206", 100, "Content-Range: bytes 0-99/1000"},
      {{"-r", "0-1000"}, "206", 1000, "Content-Range: bytes 0-999/1000"},
      {{"-r", "900-"}, "206", 100, "Content-Range: bytes 900-999/1000"},
      {{"-r", "1000-1200"}, "416", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options.back());
    const Answer a = Get(Origin() + "/page", c.Options);
    EXPECT_EQ(a.Status(), c.Status) << a.Head;
    EXPECT_EQ(a.Body.size(), c.Length);
    if (c.Line != nullptr) {
      EXPECT_TRUE(a.Has(c.Line)) << a.Head;
    }
    if (std::string(c.Status) == "206") {
      EXPECT_EQ(a.Body, first.Body.substr(std::stoul(c.Options[1]), c.Length));
    }
  }
  EXPECT_EQ(Count("/page"), 1);
  // HEAD is answered from the copy too.
  EXPECT_EQ(Get(Origin() + "/page", {"-I"}).Status(), "200");
  EXPECT_EQ(Count("/page"), 1);
}

TEST_F(ContentProxyCacheTest, AnswersThatMustNotBeSharedAreNeverStored) {
  const struct {
    const char* Query;
    std::vector<std::string> Options;
  } cases[] = {
      {"cc=no-store", {}},
      {"cc=private,max-age=600", {}},
      {"setcookie=1", {}},
      {"cc=max-age=600", {"-H", "Authorization: Basic dXNlcjpwdw=="}},
      {"cc=max-age=600", {"-H", "Cookie: session=1"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    const std::string path = "/never" + std::to_string(n++);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Get(Origin() + path + "?" + c.Query, c.Options).Status(), "200");
    }
    EXPECT_EQ(Count(path), 2);
  }
  // Two clients with different cookies: each gets the back end's own answer.
  const Answer a = Get(Origin() + "/who?echo=who&cc=max-age=600", {"-H", "Cookie: id=A"});
  const Answer b = Get(Origin() + "/who?echo=who&cc=max-age=600", {"-H", "Cookie: id=B"});
  EXPECT_NE(a.Body.find("cookie=id=A"), std::string::npos) << a.Body;
  EXPECT_NE(b.Body.find("cookie=id=B"), std::string::npos) << b.Body;
  // "public" answers to requests with credentials may be shared.
  for (int i = 0; i < 2; ++i) {
    Get(Origin() + "/shared?cc=public,max-age=600", {"-H", "Authorization: Basic dXNlcjpwdw=="});
  }
  EXPECT_EQ(Count("/shared"), 1);
}

TEST_F(ContentProxyCacheTest, AResponseHeaderRuleRefusesCopiesStoredBeforeIt) {
  // Stored while no rule refused its type, then a rule does: the copy is refused as the target's
  // own answer is, whole, headless, conditional or ranged, in RAM and (after a restart) on disk.
  const std::string url = Origin() + "/typed?type=application/x-blocked&bytes=3000";
  ASSERT_EQ(Get(url).Status(), "200");
  ASSERT_EQ(Get(url).Status(), "200");
  ASSERT_EQ(Count("/typed"), 1);
  SendCommand("SET_CPROXY_HEADER_FILTER_DATA",
              "<serverName>fwd</serverName><filterRequestHeaderList></filterRequestHeaderList>"
              "<filterRequestValueList></filterRequestValueList>"
              "<filterResponseHeaderList>Content-Type</filterResponseHeaderList>"
              "<filterResponseValueList>application/x-blocked</filterResponseValueList>");
  ASSERT_EQ(Command("RESTART_CPROXY_SERVER", "", "result"), "true");
  ASSERT_TRUE(WaitForPort(ProxyPort));
  const std::vector<std::vector<std::string>> requests = {
      {}, {"-I"}, {"-H", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT"}, {"-r", "0-99"}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& options : requests) {
      const Answer a = Get(url, options);
      EXPECT_EQ(a.Status(), "403") << "round " << round << " " << (options.empty() ? "" : options[0])
                                   << "\n" << a.Head;
      EXPECT_EQ(a.Body.find("/typed|v0|"), std::string::npos);
    }
    if (round == 0) RestartEngine();
  }
}

TEST_F(ContentProxyCacheTest, AGzipBodyIsStoredOnceAndServedInflatedOrCompressed) {
  const std::string url = Origin() + "/zipped?gz=6&bytes=5000";
  const Answer first = Get(url, {"-H", "Accept-Encoding: gzip"});
  ASSERT_EQ(first.Status(), "200") << first.Head;
  EXPECT_TRUE(first.Has("Content-Encoding: gzip")) << first.Head;
  EXPECT_EQ(first.Body.substr(0, 2), std::string("\x1f\x8b"));
  const Answer plain = Get(url);
  EXPECT_FALSE(plain.Has("Content-Encoding: gzip")) << plain.Head;
  EXPECT_EQ(plain.Body.size(), 5000u);
  EXPECT_EQ(Get(url, {"--compressed"}).Body, plain.Body);
  EXPECT_EQ(Count("/zipped"), 1);
}

TEST_F(ContentProxyCacheTest, EachProxyUserHasCopiesOfItsOwn) {
  for (const char* user : {"alice", "bob"}) {
    ASSERT_EQ(Command("ADD_CPROXY_AUTH_USER",
                      std::string("<authUsername>") + user + "</authUsername><authUserPassword>pw " +
                          user + "</authUserPassword>",
                      "result"),
              "true");
  }
  ASSERT_EQ(Command("SET_CPROXY_AUTH_DATA", "<authMode>1</authMode>", "result"), "true");
  const std::string url = Origin() + "/mine?cc=public,max-age=600";
  EXPECT_EQ(Get(url, {"--proxy-basic", "-U", "alice:pw alice"}).Status(), "200");
  EXPECT_EQ(Get(url, {"--proxy-basic", "-U", "alice:pw alice"}).Status(), "200");
  EXPECT_EQ(Count("/mine"), 1);
  // Bob's first request is his own fetch; a wrong password is refused before any lookup.
  EXPECT_EQ(Get(url, {"--proxy-basic", "-U", "bob:pw bob"}).Status(), "200");
  EXPECT_EQ(Count("/mine"), 2);
  const Answer refused = Get(url, {"--proxy-basic", "-U", "alice:wrong"});
  EXPECT_EQ(refused.Status(), "407");
  EXPECT_EQ(refused.Body.find("/mine|v0"), std::string::npos);
  EXPECT_EQ(Get(url).Status(), "407");
  EXPECT_EQ(Count("/mine"), 2);
}

TEST_F(ContentProxyCacheTest, UnsafeMethodsDropTheCopyAndAreNeverAnsweredFromIt) {
  ASSERT_EQ(Get(Origin() + "/doc").Status(), "200");
  ASSERT_EQ(Get(Origin() + "/doc").Status(), "200");
  ASSERT_EQ(Count("/doc"), 1);
  // DELETE goes to the back end, and its success drops the copy: the next GET fetches again.
  EXPECT_EQ(Get(Origin() + "/doc", {"-X", "DELETE"}).Status(), "200");
  EXPECT_EQ(Count("DELETE%20/doc"), 1);
  EXPECT_EQ(Get(Origin() + "/doc").Status(), "200");
  EXPECT_EQ(Count("/doc"), 2);
}

TEST_F(ContentProxyCacheTest, ParallelClientsFetchOnce) {
  // Both ask while the back end takes its time: the second waits for the first one's copy.
  const std::string url = Origin() + "/slow?delay=600";
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ProxyPort);
  const std::string command = "curl -s --max-time 20 -x " + proxy + " -o /dev/null '" + url +
                              "' & curl -s --max-time 20 -x " + proxy + " -o /dev/null '" + url +
                              "'; wait";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(Count("/slow"), 1);
}

TEST_F(ContentProxyCacheTest, APartlyStoredObjectIsContinuedFromTheTargetAndKeptWhole) {
  // Each case: a client asks for the first 4000 bytes of 10000 and leaves them stored; a second
  // client asks for all of them: the stored bytes go first, the rest is asked of the target on
  // the same answer and written into the copy. Then the object is asked twice more.
  const struct {
    const char* Path;
    bool Ranged;         // the second client asks with "-r 0-9999"
    bool Restarts;       // the engine restarts before the rest is asked and after it came
                         // (the RAM tier is empty then: the disk copy serves and takes the rest)
    int Cut;             // the rest breaks off after this many bytes (-1: it comes whole)
    bool NewVersion;     // the object changes on the target before its rest is asked
    const char* Ranges;  // the Range values the target was asked with
    int Count;           // the target's requests in the end
  } cases[] = {
      // The rest completes the RAM copy: the next requests are hits.
      {"/part-ram", true, false, -1, false, "bytes=0-3999;bytes=4000-9999", 2},
      {"/part-disk", false, true, -1, false, "bytes=0-3999;bytes=4000-9999", 2},
      // A rest that broke off keeps its bytes as a range, never a whole copy: the next request
      // continues after them, and the one after that is a hit.
      {"/part-cut", false, false, 2000, false, "bytes=0-3999;bytes=4000-9999;bytes=6000-9999", 3},
      // The rest of another version is never added to the copy: the answer is cut, the copy
      // dropped, the next request fetches the object whole.
      {"/part-new", false, false, -1, true, "bytes=0-3999;bytes=4000-9999", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const std::string url = Origin() + c.Path + "?bytes=10000";
    const std::string body = CacheBackendBody(c.Path, 0, 10000);
    const Answer start = Get(url, {"-r", "0-3999"});
    ASSERT_EQ(start.Status(), "206") << start.Head;
    ASSERT_EQ(start.Body, body.substr(0, 4000));
    if (c.Restarts) RestartEngine();
    const std::string path = std::string("p=") + c.Path;
    if (c.NewVersion) {
      ASSERT_EQ(RunClient({"curl", "-s", Origin() + "/_version?" + path + "&v=1"}, 15s).Output, "ok");
    }
    if (c.Cut >= 0) {
      ASSERT_EQ(RunClient({"curl", "-s", Origin() + "/_cut?" + path + "&n=" + std::to_string(c.Cut)}, 15s).Output,
                "ok");
    }
    const Answer whole = Get(url, c.Ranged ? std::vector<std::string>{"-r", "0-9999"} : std::vector<std::string>{});
    if (c.Cut < 0 && !c.NewVersion) {
      EXPECT_EQ(whole.Status(), c.Ranged ? "206" : "200") << whole.Head;
      EXPECT_TRUE(whole.Has(c.Ranged ? "Content-Range: bytes 0-9999/10000" : "Content-Length: 10000")) << whole.Head;
      EXPECT_TRUE(whole.Body == body) << whole.Body.size() << " bytes";
    } else {
      // The client sees the answer cut, never a mix of two versions nor a short body as whole.
      EXPECT_LT(whole.Body.size(), 10000u);
      EXPECT_TRUE(whole.Body == body.substr(0, whole.Body.size()));
    }
    if (c.Restarts) RestartEngine();
    const std::string now = CacheBackendBody(c.Path, c.NewVersion ? 1 : 0, 10000);
    for (int i = 0; i < 2; ++i) {
      const Answer again = Get(url);
      EXPECT_EQ(again.Status(), "200") << again.Head;
      EXPECT_TRUE(again.Body == now) << again.Body.size() << " bytes";
    }
    EXPECT_EQ(Ranges(c.Path), c.Ranges);
    EXPECT_EQ(Count(c.Path), c.Count);
  }

  // A copy without a validator cannot be joined to a rest: the target is asked for all.
  const std::string plain = Origin() + "/part-plain?bytes=10000&lm=none";
  ASSERT_EQ(Get(plain, {"-r", "0-3999"}).Status(), "206");
  const Answer asked = Get(plain, {"-r", "0-9999"});
  EXPECT_EQ(asked.Status(), "206") << asked.Head;
  EXPECT_TRUE(asked.Body == CacheBackendBody("/part-plain", 0, 10000)) << asked.Body.size() << " bytes";
  EXPECT_EQ(Ranges("/part-plain"), "bytes=0-3999;bytes=0-9999");
}

TEST_F(ContentProxyCacheTest, AGzipBombLeavesMemoryBoundedAndIsNeverStored) {
  // 256 MiB of zeros in about 250 KB of gzip: far past the 2 MiB a body is inflated to and any
  // tier's object limit.
  const std::string bomb = "/bomb?bomb=256";
  const std::string sent = RunClient({"curl", "-s", Origin() + "/direct?bomb=256"}, 60s).Output;
  ASSERT_GT(sent.size(), 100000u);
  ASSERT_LT(sent.size(), 2000000u);
  const long before = EngineRssKiB();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 2; ++i) {
    const Answer a = Get(Origin() + bomb);
    EXPECT_EQ(a.Status(), "200") << a.Head;
    EXPECT_TRUE(a.Has("Content-Encoding: gzip")) << a.Head;
    EXPECT_TRUE(a.Body == sent) << a.Body.size() << " bytes";  // as the target sent it
  }
  EXPECT_EQ(Count("/bomb"), 2);
  // A page to be searched that cannot be inflated within the limit is refused.
  ASSERT_EQ(SetContentKeywords("forbidden words"), "true");
  const Answer page = Get(Origin() + bomb + "&type=text/html");
  EXPECT_EQ(page.Status(), "403") << page.Head;
  EXPECT_NE(page.Body.find("Content Blocked"), std::string::npos);
  const long after = EngineRssKiB();
  RecordProperty("EngineRssGrowthKiB", std::to_string(after - before));
  EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
}

TEST_F(ContentProxyCacheTest, AChunkedPagePastTheWholeBodyLimitArrivesWhole) {
  // 3 MiB of compressible HTML without a length, to a client that takes gzip: compression
  // stops at the 2 MiB limit and the page goes out as the target sent it.
  const std::string url = Origin() + "/long?bytes=3145728&type=text/html&chunked=1";
  const Answer a = Get(url, {"-H", "Accept-Encoding: gzip"});
  EXPECT_EQ(a.Status(), "200") << a.Head;
  EXPECT_FALSE(a.Has("Content-Encoding: gzip")) << a.Head;
  EXPECT_TRUE(a.Body == CacheBackendBody("/long", 0, 3145728)) << a.Body.size() << " bytes";
}

TEST_F(ContentProxyCacheTest, StoredPagesAreSearchedForTheContentKeywords) {
  // Stored before a keyword applied; once it does, the copy is searched like a fetched page.
  const std::string page = Origin() + "/page?type=text/html&bytes=3000";
  const std::string plain = Origin() + "/plain?bytes=3000";
  ASSERT_EQ(Get(page).Status(), "200");
  ASSERT_EQ(Get(plain).Status(), "200");
  ASSERT_EQ(SetContentKeywords("KLMNOP"), "true");
  const Answer refused = Get(page);
  EXPECT_EQ(refused.Status(), "403") << refused.Head;
  EXPECT_NE(refused.Body.find("Content Blocked"), std::string::npos);
  EXPECT_EQ(Get(plain).Status(), "200") << "only HTML pages are searched";
  EXPECT_EQ(Count("/page"), 1);
  EXPECT_EQ(Count("/plain"), 1);
  // The copy stays: without the keyword it is served again.
  ASSERT_EQ(SetContentKeywords("nothing of it"), "true");
  EXPECT_EQ(Get(page).Body.size(), 3000u);
  EXPECT_EQ(Count("/page"), 1);

  // A keyword written with character entities in the page is found.
  ASSERT_EQ(SetContentKeywords("secret"), "true");
  const struct {
    const char* Text;  // the page, as a query value
    const char* Status;
  } cases[] = {
      {"a%20%26%23115%3Becret%20page", "403"},     // "&#115;ecret"
      {"a%20%26%23x73%3Becret%20page", "403"},     // "&#x73;ecret"
      {"a%20%3Cb%3Esec%3C%2Fb%3Eret", "200"},      // split by a tag: not the word
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::string url =
        Origin() + "/entity" + std::to_string(n++) + "?type=text/html&text=" + c.Text;
    EXPECT_EQ(Get(url).Status(), c.Status);
  }

  // A part of a searched page is not the page: a word fetched in two ranges would pass each
  // search. Ranges of what is not searched are served.
  const std::string parts = Origin() + "/parts?cc=no-store&text=a%20secret%20page&type=";
  const struct {
    const char* Type;
    const char* Range;
    const char* Status;
  } ranges[] = {
      {"text/html", "0-4", "403"}, {"text/html", "5-", "403"}, {"text/plain", "5-", "206"},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::string(r.Type) + " " + r.Range);
    EXPECT_EQ(Get(parts + r.Type, {"-r", r.Range}).Status(), r.Status);
  }
}

}  // namespace
}  // namespace zv::e2e

namespace zv::e2e {
namespace {

TEST_F(ContentProxyCacheTest, CacheCommandsAnswerTakeEffectAndSurviveARestart) {
  // A settings file without the cache keys: both tiers on, the override off, the built-in rules.
  const struct { const char* Field; const char* Value; } defaults[] = {
      {"enableRAMCache", "true"}, {"enableDiskCache", "true"}, {"cacheWaitTimeout", "2000"},
      {"overrideServerFrequency", "false"}, {"cachePreserveExpiresHeader", "false"},
      {"verifyFrequencyExtensions",
       "\"text/html text/xml application/xml text/css application/x-javascript\","
       "\"text/plain application/x-shockwave-flash application/binary application/octet-stream\","
       "\"image/gif image/jpeg image/png image/bmp audio/mpeg video/mpeg video/x-msvideo "
       "video/x-flv application/x-shockwave-flash application/x-java-applet\""},
      {"frequencyLevels", "10,60,3600"}, {"serveStaleCache", "false"},
  };
  for (const auto& d : defaults) {
    SCOPED_TRACE(d.Field);
    EXPECT_EQ(Command("GET_CPROXY_CACHE_OPTIONS", "", d.Field), d.Value);
  }
  ASSERT_EQ(Get(Origin() + "/kept").Status(), "200");
  ASSERT_EQ(Get(Origin() + "/kept").Status(), "200");
  ASSERT_EQ(Count("/kept"), 1);

  // Both tiers off: the proxy's objects are purged and, from its next start, nothing is stored.
  const std::string set = SendCommand("SET_CPROXY_CACHE_OPTIONS", "<serverName>fwd</serverName>" + std::string(
          "<serveStaleCache>false</serveStaleCache><cachePreserveExpiresHeader>false"
          "</cachePreserveExpiresHeader><enableRAMCache>false</enableRAMCache><enableDiskCache>false</enableDiskCache>"
          "<cacheWaitTimeout>500</cacheWaitTimeout><overrideServerFrequency>true</overrideServerFrequency>"
          "<verifyFrequencyExtensions>text/plain</verifyFrequencyExtensions>"
          "<frequencyLevels>30,40</frequencyLevels><cacheExceptionsExtensions>iso exe"
          "</cacheExceptionsExtensions>"));
  EXPECT_EQ(Field(set, "result"), "") << set;
  EXPECT_EQ(Command("RESTART_CPROXY_SERVER", "", "result"), "true");
  ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Get(Origin() + "/kept").Status(), "200");
  EXPECT_EQ(Count("/kept"), 3);

  const std::string file = ReadFile(ProgramFolder + "/ZV - fwd.ini");
  for (const char* line : {"RAMCacheEnabled=0", "DiskCacheEnabled=0", "VerifyFrequencyOverride=1",
                           "VerifyFrequencyTypes=text/plain*30", "Cache Wait Timeout=500",
                           "Cache Exception Exceptions=iso exe "}) {
    EXPECT_NE(file.find(std::string(line) + "\r\n"), std::string::npos) << line << "\n" << file;
  }
  ExpectCleanStop(Engine);
  Engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  EXPECT_EQ(Command("GET_CPROXY_CACHE_OPTIONS", "", "enableRAMCache"), "false");
  EXPECT_EQ(Command("GET_CPROXY_CACHE_OPTIONS", "", "frequencyLevels"), "30");
  EXPECT_EQ(Command("GET_CPROXY_CACHE_OPTIONS", "", "cacheWaitTimeout"), "500");
  EXPECT_EQ(Command("GET_CPROXY_CACHE_OPTIONS", "", "cacheExceptionsExtensions"), "iso exe ");
}

TEST_F(ContentProxyCacheTest, ExpiresAgeAndMaxAgeAreReadAsAnHttpCacheMustReadThem) {
  const auto ageLines = [](const std::string& head, int& value) {
    int lines = 0;
    for (size_t at = head.find("\r\nAge: "); at != std::string::npos; at = head.find("\r\nAge: ", at + 1)) {
      value = std::atoi(head.c_str() + at + 7);
      ++lines;
    }
    return lines;
  };
  int row = 0;
  for (const FreshnessCase& c : FreshnessCases()) {
    SCOPED_TRACE(c.Name);
    const std::string path = "/fresh" + std::to_string(++row);
    const Answer first = Get(Origin() + path + "?" + c.Query);
    ASSERT_EQ(first.Status(), "200") << first.Head;
    const Answer second = Get(Origin() + path + "?" + c.Query);
    EXPECT_EQ(second.Body, CacheBackendBody(path, 0, 1000));
    EXPECT_EQ(Count(path), c.Reused ? 1 : 2);
    if (c.Reused) {
      int age = -1;
      EXPECT_EQ(ageLines(second.Head, age), 1) << second.Head;  // the copy's own
      EXPECT_GE(age, c.MinAge) << second.Head;
      EXPECT_LT(age, c.AgeBelow) << second.Head;
    }
  }

  // A stored 206 answers the ranges it holds with its Content-Range; a HEAD, which stands for
  // the whole object, is not answered from it but by the target (the copy stays).
  for (const StoredPartCase& c : StoredPartCases()) {
    SCOPED_TRACE(c.Name);
    const std::string path = "/part206-" + std::to_string(++row);
    const std::string url = Origin() + path + "?" + c.Query;
    const std::string body = CacheBackendBody(path, 0, c.Whole);
    const std::string contentRange = std::string("Content-Range: ") + c.ContentRange;
    for (int ask = 1; ask <= 2; ++ask) {
      SCOPED_TRACE(ask);
      const Answer part = Get(url, {"-r", c.Range});
      EXPECT_EQ(part.Status(), "206") << part.Head;
      EXPECT_TRUE(part.Has(contentRange)) << part.Head;
      EXPECT_EQ(part.Body, body.substr(c.First, c.Length));
    }
    const int fetched = c.Stored ? 1 : 2;
    EXPECT_EQ(Count(path), fetched);
    const Answer headRange = Get(url, {"-I", "-r", c.Range});
    EXPECT_EQ(headRange.Status(), "206") << headRange.Head;
    EXPECT_TRUE(headRange.Has(contentRange)) << headRange.Head;
    EXPECT_TRUE(headRange.Has("Content-Length: " + std::to_string(c.Length))) << headRange.Head;
    const Answer head = Get(url, {"-I"});
    EXPECT_EQ(head.Status(), "200") << head.Head;
    EXPECT_TRUE(head.Has("Content-Length: " + std::to_string(c.Whole))) << head.Head;
    EXPECT_EQ(Count(path), fetched + 2);
    if (c.Inside != nullptr) {
      long from = 0, to = 0;
      ASSERT_EQ(std::sscanf(c.Inside, "%ld-%ld", &from, &to), 2);
      EXPECT_EQ(Get(url, {"-r", c.Inside}).Body, body.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1)));
      EXPECT_EQ(Count(path), fetched + 2);
    }
  }
}

}  // namespace
}  // namespace zv::e2e
