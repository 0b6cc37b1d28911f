/*
 * Exercises the dynamic-DNS updater through its public interface: the status lines it logs, when
 * it stays in retry, the requests it sends and the settings it restores. Service replies are
 * either handed straight to HandleUpdateReply or fetched over plain HTTP from a loopback server,
 * which is a child process or the in-process HeldService. The client works asynchronously on this
 * same thread, so the wire tests must turn the event loop with RunLoopUntil before they look at
 * results. Outcomes are read back mainly from the incremental status log, and the settings file
 * carries state from one container to the next.
 */
#include "engine/wan/dyn_dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/wan/tests/wan_test_support.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"

namespace zv {
namespace {

using platform::testing::RunLoopUntil;
using wan_testing::FakeArgs;
using wan_testing::PortedChild;
using wan_testing::ProgramFolder;
using wan_testing::Requests;

class DirectHost : public DynDnsHost {
 public:
  // An empty proxy makes the client connect directly, so its requests reach the loopback servers.
  void ApplyProxyChain(platform::THttpCli& client) const override { client.Proxy.clear(); }
};

class DynDnsTest : public ::testing::Test {
 protected:
  // Gives the whole log still kept, not just the unread part, because the read marker is rewound
  // first. Reading moves the marker to the end again, so a following GetNewStatusLines returns
  // only lines added later. The stamps are not part of the returned texts.
  std::vector<std::string> Texts(const std::string& name) {
    dns->ResetStatusReadMarker(name);
    return platform::ParseCommaText(dns->GetNewStatusLines(name));
  }

  // Declaration order matters: the container loads its settings when built and saves them when
  // destroyed, and it keeps a reference to Host. Being declared last, it is destroyed first, while
  // the folder and the host still exist.
  ProgramFolder Folder;
  DirectHost Host;
  std::unique_ptr<dynDNSContainer> dns = std::make_unique<dynDNSContainer>(Host);
};

TEST_F(DynDnsTest, RepliesBecomeStatusLinesAndDecideTheRetry) {
  // Done expects the retry flag cleared and lastUpdate moved forward. Retry and Keep both expect
  // the flag still set and lastUpdate untouched, since the flag is already set before each case's
  // reply.
  enum Effect { Retry, Done, Keep };
  const struct {
    // For type 2 the HTTP status alone picks the text. For types 0 and 1 a status of 200 leaves
    // the decision to the word that starts the body, such as "good" or "nochg".
    int Type;
    bool TimedOut;
    // Counts when no HTTP status came back; 10061 is Winsock's "connection refused" and its number
    // appears in the logged text.
    std::uint16_t Error;
    int Status;
    const char* Body;
    std::vector<std::string> Lines;
    Effect Result;
  } Cases[] = {
      {0, true, 0, 0, "", {"! Connection timeout. Please check your Internet connection and try again later."}, Retry},
      {1, false, 10061, 0, "", {"! Host is unreachable. Winsock error #10061. Please check your Internet connection and try again later."}, Retry},
      {2, false, 0, 200, "", {"> IP updated."}, Done},
      {2, false, 0, 304, "", {"> IP has not changed."}, Done},
      {2, false, 0, 401, "", {"! The username or password specified is incorrect."}, Retry},
      {2, false, 0, 407, "", {"! Proxy authentication required. See Options menu for entering proxy credentials."}, Keep},
      {2, false, 0, 414, "", {"! The hostname specified has been blocked for update abuse."}, Retry},
      {2, false, 0, 480, "", {"! The user account is disabled or expired."}, Retry},
      {2, false, 0, 500, "", {"! An unknown error occured."}, Retry},
      {0, false, 0, 407, "", {"! Proxy authentication required. See Options menu for entering proxy credentials."}, Keep},
      {0, false, 0, 403, "abuse", {"! The hostname specified has been blocked for update abuse.", "! Server returned: abuse"}, Retry},
      {1, false, 0, 401, "badauth", {"! The username or password specified is incorrect.", "! Server returned: badauth"}, Retry},
      {0, false, 0, 500, "oops", {"! An unknown error occured.", "! Server returned: oops"}, Retry},
      // What is no XML character, and a line break that would fake a line of its own, is not
      // kept as sent (the log travels to the console as XML text).
      {0, false, 0, 500, "oops\xFF\x01\r\n> IP updated.",
       {"! An unknown error occured.", "! Server returned: oops??  > IP updated."}, Retry},
      {1, false, 0, 200, "good \xC3\xA9\xED\xA0\x80",
       {"> IP updated.", "< Server returned: good \xC3\xA9???"}, Done},
      {0, false, 0, 200, "good 203.0.113.7", {"> IP updated.", "< Server returned: good 203.0.113.7"}, Done},
      {1, false, 0, 200, "nochg 203.0.113.7", {"> IP has not changed.", "< Server returned: nochg 203.0.113.7"}, Done},
      {0, false, 0, 200, "nohost", {"> The hostname specified does not exist.", "< Server returned: nohost"}, Retry},
      {0, false, 0, 200, "abuse", {"! The hostname specified has been blocked for update abuse."}, Retry},
      {1, false, 0, 200, "badauth", {"! The username or password specified are incorrect."}, Retry},
      {0, false, 0, 200, "911", {}, Keep},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::to_string(c.Type) + " " + std::to_string(c.Status) + " " + c.Body);
    dns.reset();  // saves: start each case from an empty file
    // With the file left in place, the new container would load the previous case's
    // host.example.com and AddDomain would append a twin behind it.
    std::filesystem::remove(Folder.Path() + "/ZV.ini");
    dns = std::make_unique<dynDNSContainer>(Host);
    dns->AddDomain("host.example.com");
    dns->SetDomainParameters("host.example.com", "", "", std::to_string(c.Type), false, "");
    // A failure first, so that "keep" is seen to leave the retry flag set.
    dns->HandleUpdateReply("host.example.com", true, 0, 0, "");
    ASSERT_TRUE(dns->RetryAll());
    dns->ResetStatusReadMarker("host.example.com");
    // Read only to move the marker past the lines logged during setup, so that the next read
    // returns this case's lines alone.
    dns->GetNewStatusLines("host.example.com");
    const platform::TDateTime before = dns->Domains()[0]->lastUpdate;

    dns->HandleUpdateReply("host.example.com", c.TimedOut, c.Error, c.Status, c.Body);
    EXPECT_EQ(platform::ParseCommaText(dns->GetNewStatusLines("host.example.com")), c.Lines);
    EXPECT_EQ(dns->RetryAll(), c.Result != Done);
    if (c.Result == Done) {
      // A new domain's lastUpdate is 0, so the time of a successful update is later without any
      // waiting.
      EXPECT_GT(dns->Domains()[0]->lastUpdate, before);
    } else {
      EXPECT_EQ(dns->Domains()[0]->lastUpdate, before);
    }
  }
}

TEST_F(DynDnsTest, UpdateRequestsAsTheServicesSeeThem) {
  PortedChild fake(FakeArgs());
  ASSERT_GT(fake.Port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(fake.Port());
  // The trailing slash is deliberate input: the expected path still has a single slash before
  // "nic", just as with the slashless base address used further down.
  dns->dynDNSUpdateURL = dns->noIPUpdateURL = dns->tzoUpdateURL = base + "/";
  for (const char* type : {"0", "1", "2"}) {
    const std::string name = std::string("h") + type + ".example.com";
    dns->AddDomain(name);
    // Stored while the WAN address is still unknown: that attempt only logs.
    dns->SetDomainParameters(name, "us er", "p&ss:w", type, true, "");
  }
  // The first known WAN address starts a request for all three domains, as each detects its
  // address automatically.
  dns->CheckForUpdates("203.0.113.7");
  ASSERT_TRUE(RunLoopUntil([&] {
    for (const auto& d : dns->Domains())
      if (d->updateClient->Running()) return false;
    return true;
  }));
  auto requests = Requests(fake);
  // The three requests run side by side and may arrive in any order; sorting makes the comparison
  // stable.
  std::sort(requests.begin(), requests.end());
  // base64("us er:p&ss:w")
  const std::string auth = "AUTH=Basic dXMgZXI6cCZzczp3";
  // Sorted, No-IP comes first ("update?h"), then DynDNS ("update?s"), then TZO ("/webclient"). TZO
  // takes the account data as encoded query values, hence no authorization header.
  EXPECT_EQ(requests, (std::vector<std::string>{
      "REQ /nic/update?hostname=h1.example.com&myip=203.0.113.7 " + auth,
      "REQ /nic/update?system=dyndns&wildcards=nochg&hostname=h0.example.com&myip=203.0.113.7 " + auth,
      "REQ /webclient/tzoperl.html?tzoname=h2.example.com&email=us%20er&tzokey=p%26ss%3Aw&"
      "ipaddress=203.0.113.7&system=tzodns&info=1 AUTH=-",
  }));
  // The attempt made before the WAN address was known has logged earlier lines, so only the last
  // two are compared.
  const std::vector<std::string> tail = Texts("h0.example.com");
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], "> IP updated.");
  EXPECT_EQ(tail.back(), "< Server returned: good 203.0.113.7");
  EXPECT_FALSE(dns->RetryAll());

  // Nothing changed since: one "No change" line per domain, however often the check runs.
  dns->CheckForUpdates("203.0.113.7");
  dns->CheckForUpdates("203.0.113.7");
  const std::vector<std::string> after = Texts("h0.example.com");
  EXPECT_EQ(after.back(), "> No change in DNS status");
  // A different line before the last shows that the second check logged nothing.
  EXPECT_NE(after[after.size() - 2], "> No change in DNS status");
  // Requests hands over just what arrived since its previous call, so an empty list means neither
  // check sent anything.
  EXPECT_TRUE(Requests(fake).empty());
}

// An update service answering at great length (32 MiB) fills neither memory nor the status log:
// the reply is read as far as its first bytes.
TEST_F(DynDnsTest, AHugeReplyIsKeptOnlyInItsFirstBytes) {
  PortedChild fake(FakeArgs());
  ASSERT_GT(fake.Port(), 0);
  dns->dynDNSUpdateURL = "http://127.0.0.1:" + std::to_string(fake.Port()) + "/huge";
  dns->AddDomain("h.example.com");
  // With detection off and a manual address given, storing the parameters starts the update at
  // once; no CheckForUpdates is needed.
  dns->SetDomainParameters("h.example.com", "user", "pass", "0", false, "203.0.113.7");
  // The 60 s limit lies beyond the client's own 30 s time-out, so the request ends by itself
  // before the wait gives up.
  ASSERT_TRUE(RunLoopUntil([&] { return !dns->Domains()[0]->updateClient->Running(); }, 60000));
  const std::vector<std::string> tail = Texts("h.example.com");
  ASSERT_GE(tail.size(), 2u);
  // A reply cut short is judged by what was read: it begins with "good", so it counts as a
  // success.
  EXPECT_EQ(tail[tail.size() - 2], "> IP updated.");
  const std::string& returned = tail.back();
  EXPECT_EQ(returned.rfind("< Server returned: good xxx", 0), 0u) << returned.substr(0, 60);
  // A loose bound: well above the 4096 bytes kept, far below the 32 MiB offered.
  EXPECT_LE(returned.size(), 64u * 1024) << "the status line holds the whole reply";
  // The child's "HUGE " line contains " cut" when the client hung up before everything was sent.
  EXPECT_NE(fake.Child().WaitForLine("HUGE ", 60000).find(" cut"), std::string::npos)
      << "the whole reply was read";
}

// A manual address changed again while the update of the first still runs: the running request
// is replaced and the newer one reaches the service.
TEST_F(DynDnsTest, AnUpdateStartedWhileOneRunsReplacesIt) {
  PortedChild fake(FakeArgs());
  ASSERT_GT(fake.Port(), 0);
  dns->dynDNSUpdateURL = "http://127.0.0.1:" + std::to_string(fake.Port());
  dns->AddDomain("host.example.com");
  dns->SetDomainParameters("host.example.com", "user", "secret", "0", false, "198.51.100.9");
  ASSERT_TRUE(dns->Domains()[0]->updateClient->Running());
  // The loop has not turned since the first call, so that request cannot have finished. The new
  // one is held as pending until the aborted one completes, and Running stays true across the
  // change, so the wait below cannot stop between the two.
  dns->SetDomainParameters("host.example.com", "user", "secret", "0", false, "198.51.100.10");
  ASSERT_TRUE(RunLoopUntil([&] { return !dns->Domains()[0]->updateClient->Running(); }));
  const std::vector<std::string> requests = Requests(fake);
  ASSERT_FALSE(requests.empty());
  // The replaced request may or may not have reached the service before it was aborted, so only
  // the last one is checked.
  EXPECT_EQ(requests.back(),
            "REQ /nic/update?system=dyndns&wildcards=nochg&hostname=host.example.com&"
            "myip=198.51.100.10 AUTH=Basic dXNlcjpzZWNyZXQ=");
  const std::vector<std::string> texts = Texts("host.example.com");
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "> IP updated.");
  EXPECT_FALSE(dns->RetryAll());
}

// An update service on loopback that reads request heads and answers only when told, so a
// test can act while a request has reached it and its answer has not.
class HeldService {
 public:
  HeldService() {
    // Non-blocking because client and service share one thread: a blocking call here would stop
    // the loop that the client needs to make progress.
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 lets the system choose a free port, which getsockname then reads back. Any failure
    // leaves FPort at 0, and the test's check of Port() catches it.
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(FListen, 8) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    FPort = ntohs(address.sin_port);
  }
  ~HeldService() {
    for (const Connection& c : FConnections) ::close(c.Fd);
    if (FListen >= 0) ::close(FListen);
  }
  int Port() const { return FPort; }
  // Takes the connections and bytes that came; the first line of every whole head so far.
  std::vector<std::string> RequestLines() {
    while (true) {
      // Accepted sockets do not inherit the listener's non-blocking mode on Linux, so it is asked
      // for again.
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      FConnections.push_back({fd, {}});
    }
    std::vector<std::string> lines;
    // Bytes gather in Read across calls, so a head that arrives in pieces is reported once its
    // blank line is there. Nothing is consumed: later calls report the same heads again, one line
    // per connection.
    for (Connection& c : FConnections) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(c.Fd, buffer, sizeof buffer, 0)) > 0) c.Read.append(buffer, n);
      if (c.Read.find("\r\n\r\n") != std::string::npos) {
        lines.push_back(c.Read.substr(0, c.Read.find("\r\n")));
      }
    }
    return lines;
  }
  // Reaches only connections that RequestLines has already accepted, so that must be called first.
  // MSG_NOSIGNAL keeps a client that hung up from ending the test process with SIGPIPE.
  void AnswerEach(const std::string& answer) {
    for (const Connection& c : FConnections) {
      (void)!::send(c.Fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

 private:
  struct Connection {
    int Fd;
    std::string Read;
  };
  int FListen = -1;
  int FPort = 0;
  std::vector<Connection> FConnections;
};

// The same update asked again while it runs (the first schedule tick's check of a domain never
// updated, right after its manual address was set) reaches the service once.
TEST_F(DynDnsTest, TheSameUpdateAskedWhileItRunsIsSentOnce) {
  HeldService service;
  ASSERT_GT(service.Port(), 0);
  dns->dynDNSUpdateURL = "http://127.0.0.1:" + std::to_string(service.Port());
  dns->AddDomain("host.example.com");
  dns->SetDomainParameters("host.example.com", "user", "secret", "0", false, "198.51.100.9");
  const std::string request =
      "GET /nic/update?system=dyndns&wildcards=nochg&hostname=host.example.com&myip=198.51.100.9 "
      "HTTP/1.1";
  ASSERT_TRUE(RunLoopUntil([&] { return !service.RequestLines().empty(); }));
  ASSERT_TRUE(dns->Domains()[0]->updateClient->Running());
  dns->CheckForUpdates("203.0.113.7");
  dns->CheckForUpdates("203.0.113.7");
  // A second request, had one been started, reaches the service before the first is answered.
  RunLoopUntil([&] { return service.RequestLines().size() > 1; }, 500);
  EXPECT_EQ(service.RequestLines(), std::vector<std::string>{request});
  // Content-Length matches the body: "good " is 5 bytes and the address 12, together 17.
  service.AnswerEach("HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\ngood 198.51.100.9");
  ASSERT_TRUE(RunLoopUntil([&] { return !dns->Domains()[0]->updateClient->Running(); }));
  const std::vector<std::string> texts = Texts("host.example.com");
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "> IP updated.");
  EXPECT_FALSE(dns->RetryAll());
}

TEST_F(DynDnsTest, APrivateAddressIsNeverSentAsThePublicOne) {
  dns->AddDomain("host.example.com");
  dns->SetDomainParameters("host.example.com", "user", "secret", "0", true, "");
  // 192.168.x.x is a private range, and with no manual address there is nothing else to send, so
  // the update ends in a log line instead of a request.
  dns->CheckForUpdates("192.168.1.5");
  const auto texts = Texts("host.example.com");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "! Real IP could not be determined!");
  EXPECT_FALSE(dns->Domains()[0]->updateClient->Running());
}

TEST_F(DynDnsTest, StatusLogKeepsTheNewest1001Lines) {
  dns->AddDomain("host.example.com");
  auto& domain = *dns->Domains()[0];
  for (int i = 0; i < 1100; ++i) dns->AddStatusLine(domain, "> line " + std::to_string(i));
  ASSERT_EQ(domain.statusLines.size(), 1001u);
  EXPECT_NE(domain.statusLines.front().find("> line 99"), std::string::npos);
  EXPECT_NE(domain.statusLines.back().find("> line 1099"), std::string::npos);
}

TEST_F(DynDnsTest, NewLinesAreReadOnce) {
  dns->AddDomain("host.example.com");
  dns->AddStatusLine(*dns->Domains()[0], "> first");
  EXPECT_EQ(Texts("host.example.com"), std::vector<std::string>{"> first"});
  // Texts has just moved the marker past the only line, so nothing is left to read.
  EXPECT_EQ(dns->GetNewStatusLines("host.example.com"), "");
}

TEST_F(DynDnsTest, UnknownNamesAnswerEmptyAndTwinsUseTheFirst) {
  // Automatic detection is the answer for an unknown name, where the text getters return an empty
  // string.
  EXPECT_TRUE(dns->GetDomainAutoDetectIP("nobody.example.com"));
  EXPECT_EQ(dns->GetDomainUserName("nobody.example.com"), "");
  EXPECT_EQ(dns->GetDomainType("nobody.example.com"), "");
  dns->AddDomain("twin.example.com");
  dns->AddDomain("twin.example.com");
  // "x" is no service number and ends up as type 0.
  dns->SetDomainParameters("twin.example.com", "first", "", "x", false, "");
  EXPECT_EQ(dns->Domains()[0]->userName, "first");
  EXPECT_EQ(dns->Domains()[0]->type, 0);
  EXPECT_EQ(dns->Domains()[1]->userName, "");
  // Names are compared with case, so this spelling matches neither twin and removes nothing.
  dns->DeleteDomain("TWIN.example.com");
  EXPECT_EQ(dns->Domains().size(), 2u);
  dns->DeleteDomain("twin.example.com");
  ASSERT_EQ(dns->Domains().size(), 1u);
  // The empty user name identifies the survivor as the second twin: a deletion takes the first
  // match only.
  EXPECT_EQ(dns->Domains()[0]->userName, "");
}

TEST_F(DynDnsTest, SettingsRoundTripWithTheScrambledPassword) {
  dns->AddDomain("host.example.com");
  dns->SetDomainParameters("host.example.com", "user", "secret", "1", true, "203.0.113.9");
  dns->noIPUpdateURL = "http://127.0.0.1:1";
  // Saved explicitly because the replacement container below is built, and loads the file, before
  // the assignment destroys the old one and triggers its save.
  ASSERT_TRUE(dns->SaveSettings());
  {
    platform::TMemIniFile ini(Folder.Path() + "/ZV.ini");
    EXPECT_EQ(ini.ReadString("DynamicDNS", "DomainCount", ""), "1");
    // Each domain's keys end in its index, and DomainCount tells how many there are.
    EXPECT_EQ(ini.ReadString("DynamicDNS", "Domain Name 0", ""), "host.example.com");
    EXPECT_NE(ini.ReadString("DynamicDNS", "Password 0", ""), "secret");
    EXPECT_EQ(ini.ReadString("DynamicDNS", "Auto Detect IP 0", ""), "1");
  }
  dns = std::make_unique<dynDNSContainer>(Host);
  ASSERT_EQ(dns->Domains().size(), 1u);
  EXPECT_EQ(dns->GetDomainPassword("host.example.com"), "secret");
  EXPECT_EQ(dns->GetDomainType("host.example.com"), "1");
  EXPECT_TRUE(dns->GetDomainAutoDetectIP("host.example.com"));
  EXPECT_EQ(dns->GetDomainManualIP("host.example.com"), "203.0.113.9");
  EXPECT_EQ(dns->noIPUpdateURL, "http://127.0.0.1:1");
}

TEST(PercentEncoding, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(PercentEncode("a-Z_0.9~"), "a-Z_0.9~");
  EXPECT_EQ(PercentEncode("a b&c=d/e?"), "a%20b%26c%3Dd%2Fe%3F");
  // Encoding works byte by byte, so one two-byte UTF-8 character becomes two escapes, with
  // upper-case hex digits.
  EXPECT_EQ(PercentEncode("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace zv
