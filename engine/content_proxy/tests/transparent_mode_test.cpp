// Transparent mode without a driver process: the redirection rule's fields, the target of a
// diverted request, and the store's settings family with its rule's life (a recording driver).
#include "engine/content_proxy/transparent_mode.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/core/address_utils.h"
#include "engine/proxy/connection/request_head.h"
#include "engine/proxy/settings/tests/rules_test_util.h"

namespace zv {
namespace {

// inet_addr gives network byte order, the order of the rule's address fields, so results compare
// without conversion.
uint32_t A(const char* dotted) { return inet_addr(dotted); }

TEST(TransparentModeTest, RedirectionRuleFields) {
  // Read at run time because it depends on the machine; the last case expects it both as client
  // network and as redirect address.
  const std::string firstAddress = DefaultTransparentNetworkIP();
  const struct {
    const char* Name;
    TransparentProxySettings Settings;
    const char* ListenAddress;
    const char* ListenPort;
    ProxyRedirectionRule Rule;
  } Cases[] = {
      {"every address: the network's own address is the redirect",
       {1, "80", "192.168.1.10", "255.255.255.0"},
       "0.0.0.0",
       "8080",
       {A("192.168.1.10"), A("255.255.255.0"), htons(80), A("192.168.1.10"), htons(8080)}},
      {"\"\" acts as 0.0.0.0",
       {1, "8000", "10.1.0.1", "255.255.0.0"},
       "",
       "3128",
       {A("10.1.0.1"), A("255.255.0.0"), htons(8000), A("10.1.0.1"), htons(3128)}},
      {"a listening address is the redirect",
       {1, "80", "10.0.0.0", "255.0.0.0"},
       "10.0.0.1",
       "8080",
       {A("10.0.0.0"), A("255.0.0.0"), htons(80), A("10.0.0.1"), htons(8080)}},
      {"texts that are not addresses or ports",
       {1, "http", "net", "10.0.0.256"},
       "10.0.0.1",
       "proxy",
       {0xFFFFFFFF, 0xFFFFFFFF, htons(80), A("10.0.0.1"), htons(8080)}},
      {"ports outside 1..65535",
       {1, "65536", "10.0.0.0", "255.0.0.0"},
       "10.0.0.1",
       "0",
       {A("10.0.0.0"), A("255.0.0.0"), htons(80), A("10.0.0.1"), htons(8080)}},
      {"empty texts: port 80, the machine's first address, mask 255.255.255.0",
       {1, "", "", ""},
       "",
       "8080",
       {A(firstAddress.c_str()), A("255.255.255.0"), htons(80), A(firstAddress.c_str()),
        htons(8080)}},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    const ProxyRedirectionRule rule = MakeRedirectionRule(c.Settings, c.ListenAddress, c.ListenPort);
    // Fields are compared one by one so that a failure names the field that differs.
    EXPECT_EQ(rule.NetworkAddress, c.Rule.NetworkAddress);
    EXPECT_EQ(rule.NetworkMask, c.Rule.NetworkMask);
    EXPECT_EQ(rule.Port, c.Rule.Port);
    EXPECT_EQ(rule.RedirectAddress, c.Rule.RedirectAddress);
    EXPECT_EQ(rule.RedirectPort, c.Rule.RedirectPort);
  }
  EXPECT_TRUE(IsLoopbackListenAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackListenAddress("127.3.2.1"));
  EXPECT_TRUE(IsLoopbackListenAddress("LocalHost"));
  EXPECT_FALSE(IsLoopbackListenAddress(""));
  EXPECT_FALSE(IsLoopbackListenAddress("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackListenAddress("10.127.0.1"));
}

// An origin-form request read in forward-proxy mode, as the driver diverted it.
RequestHead ReadHead(const std::string& text) {
  // Feeds the text one line at a time, each with its LF, until the reader reports something other
  // than More. Every line of the text must end in LF: for a missing one find gives npos, npos + 1
  // is 0, and the position would jump back to the start.
  RequestHeadReader reader;
  reader.SetForwardProxyMode(true);
  reader.Reset(32768);
  size_t from = 0;
  HeadStep step = HeadStep::More;
  while (step == HeadStep::More && from < text.size()) {
    const size_t end = text.find('\n', from) + 1;
    step = reader.Feed(std::string_view(text).substr(from, end - from), false);
    from = end;
  }
  // Not fatal, as this function returns a value; the text is printed to show which head stayed
  // incomplete.
  EXPECT_EQ(step, HeadStep::Complete) << text;
  return reader.Head();
}

TEST(TransparentModeTest, DivertedRequestGoesToTheDestinationOnTheRedirectionPort) {
  const struct {
    const char* Name;
    const char* Head;
    const char* Destination;
    const char* RedirectionPort;
    bool Usable;
    const char* Host;
    const char* Port;
    bool HostIsDestination;
  } Cases[] = {
      {"a name: the Host line's port is not used",
       "GET /a/b?x=1 HTTP/1.1\r\nHost: Example.COM.:8081\r\n\r\n", "192.0.2.7", "80", true,
       "example.com", "80", false},
      {"user information dropped", "GET / HTTP/1.1\r\nHost: u:p@www.test\r\n\r\n", "192.0.2.7",
       "8000", true, "www.test", "8000", false},
      {"the destination itself", "GET / HTTP/1.1\r\nHost: 192.0.2.7\r\n\r\n", "192.0.2.7", "80",
       true, "192.0.2.7", "80", true},
      {"another address", "GET / HTTP/1.1\r\nHost: 192.0.2.8\r\n\r\n", "192.0.2.7", "80", true,
       "192.0.2.8", "80", false},
      {"localhost is 127.0.0.1", "GET / HTTP/1.1\r\nHost: localhost:81\r\n\r\n", "127.0.0.1",
       "81", true, "localhost", "81", true},
      {"no Host line: the destination names itself", "GET /p HTTP/1.0\r\n\r\n", "203.0.113.9",
       "80", true, "203.0.113.9", "80", true},
      {"a redirection port that is no port", "GET /p HTTP/1.0\r\n\r\n", "203.0.113.9", "web",
       true, "203.0.113.9", "80", true},
      {"a Host line that is not usable", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "192.0.2.7", "80",
       false, "", "", false},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    const RequestHead head = ReadHead(c.Head);
    // A diverted client believes it talks to the origin server, so its request line holds a path
    // and no full URL.
    EXPECT_FALSE(head.AbsoluteForm);
    TransparentTarget target;
    // In the first case "Example.COM.:8081" loses its port at the colon, is lower-cased and then
    // loses the trailing dot, which gives "example.com"; the port comes from the redirection port,
    // 80.
    ASSERT_EQ(TakeTransparentTarget(head, A(c.Destination), c.RedirectionPort, target), c.Usable);
    // After a refusal the target is left unchecked, because its IP and Port are filled in before
    // the Host line is read.
    if (!c.Usable) continue;
    EXPECT_EQ(target.IP, c.Destination);
    EXPECT_EQ(target.Host, c.Host);
    EXPECT_EQ(target.Port, c.Port);
    EXPECT_EQ(target.HostIsDestination, c.HostIsDestination);
  }
}

// A driver that keeps every rule call and takes rules while Accepts is set.
class RecordingDriver : public TransparentProxyDriver {
 public:
  // The rule is recorded before the answer is given, so refused calls are counted in Set too.
  bool SetProxyRedirectionRule(const ProxyRedirectionRule& rule) override {
    Set.push_back(rule);
    return Accepts;
  }
  void RemoveProxyRedirectionRule(const ProxyRedirectionRule& rule) override {
    Removed.push_back(rule);
  }
  // Knows no connection; the store tests below look only at rules going in and out.
  std::optional<uint32_t> GetProxyPortInfo(uint32_t, uint16_t) override { return std::nullopt; }
  bool Accepts = true;
  std::vector<ProxyRedirectionRule> Set, Removed;
};

// Runs a store against a settings file on disk and the recording driver, so a test can check both
// the driver calls and what a save writes.
class TransparentStoreTest : public rulestest::SiteFolder {
 protected:
  // Loads the proxy "P" from `keys` (lines of "CProxyServerData") listening on address:3128.
  void Load(const std::string& keys, const std::string& address) {
    WriteSiteFile("P", "[CProxyServerData]\r\n" + keys);
    Store = std::make_unique<ContentProxyPermissions>("P");
    // The driver and the listening endpoint must be set before LoadSettings, because the load
    // itself installs the rule and needs both for it.
    Store->SetTransparentDriver(&Driver);
    Store->SetListenEndpoint(address, 3128);
    ASSERT_TRUE(Store->LoadSettings(3128));
  }
  std::string Saved(const char* key) {
    EXPECT_TRUE(Store->SaveSettings());
    return ReadSiteFile("P").ReadString("CProxyServerData", key, "<none>");
  }
  // Declared before Store, which holds a pointer to it: members are destroyed in reverse order, so
  // the driver outlives the store.
  RecordingDriver Driver;
  std::unique_ptr<ContentProxyPermissions> Store;
};

TEST_F(TransparentStoreTest, MissingKeysGiveAForwardProxyAndNoDriverCall) {
  Load("", "0.0.0.0");
  const TransparentProxySettings t = Store->GetTransparentProxySettings();
  EXPECT_EQ(t.ProxyMode, 0);
  EXPECT_EQ(t.RedirectionPort, "80");
  // The missing address is already filled in by the load, with the first entry of the machine's
  // own list, so the test needs a machine that has one.
  EXPECT_EQ(t.NetworkIP, GetLocalIPAddresses()->Strings(0));
  EXPECT_EQ(t.NetworkMask, "255.255.255.0");
  EXPECT_TRUE(Driver.Set.empty());
  EXPECT_EQ(Saved("ProxyMode"), "0");
  EXPECT_EQ(Saved("transparentProxyNetworkMask"), "255.255.255.0") << "the key's own spelling";
}

// A stored mode of 5 is transparent mode: the rule goes in at the load, out at the stop and in
// again at the next start, always the same record; the save writes 1.
TEST_F(TransparentStoreTest, RuleLivesFromLoadToStop) {
  Load("ProxyMode=5\r\nTransparentProxyRedirectionPort=8000\r\n"
       "TransparentProxyNetworkIP=192.168.1.10\r\ntransparentProxyNetworkMask=255.255.255.0\r\n",
       "0.0.0.0");
  const ProxyRedirectionRule expected{A("192.168.1.10"), A("255.255.255.0"), htons(8000),
                                      A("192.168.1.10"), htons(3128)};
  ASSERT_EQ(Driver.Set.size(), 1u);
  EXPECT_EQ(Driver.Set[0], expected);
  // The stored 5 has become 1 in memory already, before any save.
  EXPECT_EQ(Store->GetTransparentProxySettings().ProxyMode, 1);
  EXPECT_EQ(Saved("ProxyMode"), "1");
  Store->RemoveRedirectionRule();
  // The second call finds no installed rule and must not reach the driver.
  Store->RemoveRedirectionRule();
  ASSERT_EQ(Driver.Removed.size(), 1u) << "a rule is taken out once";
  EXPECT_EQ(Driver.Removed[0], expected);
  EXPECT_EQ(Store->GetTransparentProxySettings().ProxyMode, 1) << "the stop keeps the mode";
  // The stop kept the mode and the settings, so the rule can be made again without a new load.
  EXPECT_TRUE(Store->InstallRedirectionRule());
  EXPECT_EQ(Driver.Set.size(), 2u);
  // New values: the old rule out first, then the new one in.
  TransparentProxySettings other = Store->GetTransparentProxySettings();
  other.NetworkIP = "10.0.0.1";
  EXPECT_TRUE(Store->SetTransparentProxySettings(other));
  // One removal from the stop above and one from this change of address.
  ASSERT_EQ(Driver.Removed.size(), 2u);
  EXPECT_EQ(Driver.Set.back().NetworkAddress, A("10.0.0.1"));
  // A mode of 2 is stored as given, takes the old rule out and installs none.
  other.ProxyMode = 2;
  EXPECT_TRUE(Store->SetTransparentProxySettings(other));
  // The removals are now the stop, the change of address and the change of mode. Set stays at
  // three: the load, the restart and the new address.
  EXPECT_EQ(Driver.Removed.size(), 3u);
  EXPECT_EQ(Driver.Set.size(), 3u);
  EXPECT_EQ(Store->GetTransparentProxySettings().ProxyMode, 2);
}

TEST_F(TransparentStoreTest, ARuleThatCannotBeInstalledLeavesAForwardProxy) {
  const struct {
    const char* Name;
    bool DriverAccepts;
    const char* ListenAddress;
    // A loopback address is turned down before the driver is asked, hence no call; a driver that
    // refuses has been asked once.
    size_t DriverCalls;
  } Cases[] = {
      {"the driver refuses", false, "10.0.0.1", 1},
      {"a loopback listening address", true, "127.0.0.1", 0},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    // Assigning in place clears the records of the previous case and keeps the object's address,
    // which the store of that case still holds until Load replaces it.
    Driver = RecordingDriver();
    Driver.Accepts = c.DriverAccepts;
    Load("ProxyMode=1\r\nTransparentProxyNetworkIP=10.0.0.0\r\n", c.ListenAddress);
    EXPECT_EQ(Driver.Set.size(), c.DriverCalls);
    EXPECT_EQ(Store->GetTransparentProxySettings().ProxyMode, 0);
    // The fallback reaches the file as well: a save after a failed install replaces the stored
    // mode 1 with 0.
    EXPECT_EQ(Saved("ProxyMode"), "0");
    // Even a refused rule, which the driver did see, must not be taken out later.
    Store->RemoveRedirectionRule();
    EXPECT_TRUE(Driver.Removed.empty()) << "nothing was installed";
  }
}

}  // namespace
}  // namespace zv
