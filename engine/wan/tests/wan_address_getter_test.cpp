/*
 * Exercises the WAN-address lookup from two sides. Two tests hand text straight to the static page
 * and list readers; the others run a real HTTP client against a fake outside host on 127.0.0.1. A
 * recording host object stands in for the container: it supplies the list address, known pages and
 * proxy, and keeps the status text, address and reply that come back. Replies are held until the
 * fixture's loop passes them to ProcessReply, so a lookup advances only while that loop runs. The
 * fake process is shared by the suite, so its request lines are drained before each test.
 */
#include "engine/wan/wan_address_getter.h"

#include <gtest/gtest.h>

#include "engine/core/address_utils.h"
#include "engine/wan/tests/wan_test_support.h"

namespace zv {
namespace {

using platform::testing::RunLoopUntil;
using wan_testing::FakeArgs;
using wan_testing::PortedChild;
using wan_testing::Requests;

TEST(WanPageReading, TakesOnlyAPublicDottedAddress) {
  const struct {
    const char* Page;
    const char* Address;
  } Cases[] = {
      {"<body>Current IP Address: 203.0.113.7</body>", "203.0.113.7"},
      {"x Current IP Address: 198.51.100.9</body> Current IP Address: 1.1.1.1</body>", "198.51.100.9"},
      {"<body>Current IP Address: 192.168.1.5</body>", ""},
      {"<body>Current IP Address: 10.0.0.1</body>", ""},
      {"<body>Current IP Address: <script>alert(1)</script></body>", ""},
      {"<body>Current IP Address: 203.0.113.7 </body>", ""},
      {"<body>203.0.113.7</body>", ""},
      {"</body>Current IP Address: 203.0.113.7", ""},
      {"", ""},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Page);
    EXPECT_EQ(WebClient::ReadAddressFromPage(c.Page), c.Address);
  }
}

TEST(WanListReading, StopsAtTheFirstEmptyLineAndRefusesHtml) {
  std::vector<std::string> urls;
  EXPECT_TRUE(WebClient::ReadGetterList("http://a/1\r\nhttp://b/2\n\nhttp://c/3\n", urls));
  EXPECT_EQ(urls, (std::vector<std::string>{"http://a/1", "http://b/2"}));
  // ReadGetterList appends to the vector and does not empty it, so each case needs a cleared one.
  urls.clear();
  EXPECT_FALSE(WebClient::ReadGetterList("<html>moved</html>\n", urls));
  urls.clear();
  // A line of 2000 characters is over the 1024 limit and is skipped, yet reading goes on to the
  // next line.
  EXPECT_TRUE(WebClient::ReadGetterList(std::string(2000, 'x') + "\nhttp://a/1\n", urls));
  EXPECT_EQ(urls, std::vector<std::string>{"http://a/1"});
}

// The container's side of the getter, recording what the getter tells it.
class FakeHost : public WanGetterHost {
 public:
  // The getter changes the list, its time, the start number and the address through these
  // references, so tests can both preset and inspect the fields.
  std::vector<std::string>& IPGetterURLs() override { return Urls; }
  platform::TDateTime& IPGetterListTime() override { return ListTime; }
  std::int32_t& IPGetterStart() override { return Start; }
  std::string& WanAddress() override { return Wan; }
  std::string IPGetterListURL() const override { return ListURL; }
  void ApplyProxyChain(platform::THttpCli& client) const override { client.Proxy = Proxy; client.ProxyPort = ProxyPort; }
  void SetIPStatusText(const std::string& text) override { Status = text; }
  // Only notes the reply, as a posted message would; calling ProcessReply from here would run it
  // inside the client's own event. One slot is enough because a request posts a single reply.
  void PostReply(std::uint16_t errorCode) override {
    Pending = true;
    PendingError = errorCode;
  }
  void CheckForUpdates(const std::string& address) override { Checked.push_back(address); }

  std::vector<std::string> Urls;
  platform::TDateTime ListTime = 0;
  std::int32_t Start = 0;
  std::string Wan;
  std::string ListURL;
  std::string Proxy, ProxyPort = "80";
  std::string Status;
  bool Pending = false;
  std::uint16_t PendingError = 0;
  std::vector<std::string> Checked;
};

class WanGetterTest : public ::testing::Test {
 protected:
  // One fake host for the suite: starting Python is the slow part of these tests.
  static void SetUpTestSuite() { FakeHost_ = new PortedChild(FakeArgs()); }
  static void TearDownTestSuite() {
    delete FakeHost_;
    FakeHost_ = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(Fake.Port(), 0) << "the fake host did not start";
    Requests(Fake);  // what earlier tests left unread
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Fake.Port()) + path;
  }
  // Plays the container's window: hands each reply back until the getter reports a status.
  void RunToStatus() {
    while (true) {
      // A status left over from an earlier lookup ends the wait at once, so tests that look up
      // repeatedly clear Host.Status first.
      ASSERT_TRUE(RunLoopUntil([&] { return Host.Pending || !Host.Status.empty(); }));
      if (!Host.Pending) return;
      // Cleared before the call because ProcessReply may start the next request, and an unusable
      // address posts its reply before Get returns.
      Host.Pending = false;
      Client.ProcessReply(Host.PendingError);
    }
  }
  // Uses the same call and the same default as WebClient::LocalAddress, so the expected status
  // texts fit whatever machine runs the tests.
  static std::string Local() {
    std::string address = "0.0.0.0";
    GetLocalIPAddress(address);
    return address;
  }

  static inline PortedChild* FakeHost_ = nullptr;
  PortedChild& Fake = *FakeHost_;
  // Declared before Client, which keeps a reference to it: Host is built first and destroyed last.
  FakeHost Host;
  WebClient Client{Host};
};

TEST_F(WanGetterTest, DownloadsTheListThenReadsAPage) {
  Host.ListURL = Url("/list/good");
  Client.RequestWANAddress();
  RunToStatus();
  // The success text has a comma before "WAN IP"; the failure text in the other tests has none.
  EXPECT_EQ(Host.Status, "LAN IP: " + Local() + ", WAN IP: 203.0.113.7");
  EXPECT_EQ(Host.Wan, "203.0.113.7");
  EXPECT_EQ(Host.Checked, std::vector<std::string>{"203.0.113.7"});
  EXPECT_EQ(Host.Urls, std::vector<std::string>{Url("/page/good")});
  const auto requests = Requests(Fake);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "REQ /list/good AUTH=-");
  EXPECT_EQ(requests[1], "REQ /page/good AUTH=-");
}

TEST_F(WanGetterTest, FailedPagesAreDroppedOneAfterTheOther) {
  Host.ListURL = Url("/list/good");
  // A list time of now keeps the preset pages in use, so no list is downloaded.
  Host.ListTime = platform::Now();
  Host.Urls = {Url("/page/missing1"), Url("/page/private"), Url("/page/garbage")};
  Client.RequestWANAddress();
  RunToStatus();
  EXPECT_EQ(Host.Status, "LAN IP: " + Local() + " WAN IP: Unable to reach the Internet");
  EXPECT_TRUE(Host.Urls.empty());
  EXPECT_TRUE(Host.Checked.empty());
  // The start page is random, so the number of requests is checked and not their order.
  EXPECT_EQ(Requests(Fake).size(), 3u);  // each page once, never the list
}

TEST_F(WanGetterTest, TheListIsRefreshedAfterSixWholeHours) {
  const struct {
    double HoursAgo;
    const char* FirstRequest;
  } Cases[] = {{3, "REQ /page/good AUTH=-"}, {7, "REQ /list/good AUTH=-"}};
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.HoursAgo);
    Host.ListURL = Url("/list/good");
    Host.Urls = {Url("/page/good")};
    // TDateTime counts days, so 3 hours is 0.125. Three whole hours are not above the limit of 6
    // and the known page is asked; seven are, and the list is downloaded first.
    Host.ListTime = platform::Now() - c.HoursAgo / 24.0;
    Host.Status.clear();
    Client.RequestWANAddress();
    RunToStatus();
    EXPECT_EQ(Host.Wan, "203.0.113.7");
    // Reading the lines also removes them, so the first one here belongs to this round.
    const auto requests = Requests(Fake);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], c.FirstRequest);
  }
}

TEST_F(WanGetterTest, UnusableListsReportTheFailure) {
  for (const char* list : {"/list/html", "/list/empty"}) {
    SCOPED_TRACE(list);
    Host.ListURL = Url(list);
    // The first round leaves a recent list time behind; it is the empty list that makes the second
    // round download again.
    Host.Urls.clear();
    Host.Status.clear();
    Client.RequestWANAddress();
    RunToStatus();
    EXPECT_EQ(Host.Status, "LAN IP: " + Local() + " WAN IP: Unable to reach the Internet");
    EXPECT_TRUE(Host.Urls.empty());
  }
}

// An outside host answering without end (here 32 MiB) costs no more memory than a reply may
// need: the getter hangs up early and counts the page or list as one that failed.
TEST_F(WanGetterTest, AnAnswerTooLargeIsCutAndFails) {
  const struct {
    const char* ListPath;
    std::vector<std::string> Pages;  // known pages: the list is not asked for
  } Cases[] = {{"/list/good", {Url("/huge/page")}}, {"/huge/list", {}}};
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Pages.empty() ? c.ListPath : c.Pages[0]);
    Host.ListURL = Url(c.ListPath);
    Host.Urls = c.Pages;
    // With pages given, the time must be recent or the list would be fetched instead. Without
    // pages the empty list alone forces the download.
    Host.ListTime = c.Pages.empty() ? 0 : platform::Now();
    Host.Status.clear();
    Host.Wan.clear();
    Client.RequestWANAddress();
    RunToStatus();
    EXPECT_EQ(Host.Status, "LAN IP: " + Local() + " WAN IP: Unable to reach the Internet");
    EXPECT_TRUE(Host.Urls.empty());
    EXPECT_TRUE(Host.Checked.empty());
    // Other failures set the same status text, so the fake's own line has to show that the
    // connection was cut early.
    EXPECT_NE(Fake.Child().WaitForLine("HUGE ", 60000).find(" cut"), std::string::npos)
        << "the whole answer was read";
  }
}

TEST_F(WanGetterTest, NoListAddressMeansNoOutsideRequest) {
  Client.RequestWANAddress();
  // The failure is reported inside RequestWANAddress itself, so there is no reply to wait for.
  EXPECT_TRUE(Client.Idle());
  EXPECT_EQ(Host.Status, "LAN IP: " + Local() + " WAN IP: Unable to reach the Internet");
  EXPECT_TRUE(Requests(Fake).empty());
}

TEST_F(WanGetterTest, TheUpstreamProxyCarriesTheRequests) {
  PortedChild proxy({"python3", platform::testing::SourceDir() + "/tests/fixtures/http_cli_proxy.py", "http"});
  ASSERT_GT(proxy.Port(), 0);
  Host.Proxy = "127.0.0.1";
  Host.ProxyPort = std::to_string(proxy.Port());
  Host.ListURL = Url("/list/good");
  Client.RequestWANAddress();
  RunToStatus();
  EXPECT_EQ(Host.Wan, "203.0.113.7");
  // The address would be the same over a direct connection; the proxy's own line, with the full
  // URL, shows which way the request went.
  EXPECT_FALSE(proxy.Child().WaitForLine("HTTP GET " + Url("/list/good")).empty());
}

}  // namespace
}  // namespace zv
