// Transparent-proxy redirection through both chains: sessions, rules, the exclude list, expiry
// and the proxy's destination query.
#include "driver/proxy_redirect.h"

#include "driver/tests/stage_fixture.h"

namespace zv::driver::test {
namespace {

namespace api = ndisapi;
namespace code = ndisapi::code;

api::PROXY_REDIRECTION_RULE Rule(uint32_t type, const char* a, const char* b, uint16_t port,
                                 const char* proxy = "192.168.1.1", uint16_t proxyPort = 8080) {
  api::PROXY_REDIRECTION_RULE r{};
  r.ClientNetwork = {type, Addr(a), Addr(b)};
  r.DestPort = Port(port);
  r.RedirectAddress = Addr(proxy);
  r.RedirectPort = Port(proxyPort);
  return r;
}

class ProxyRedirectTest : public StageFixture {
 protected:
  void AddRule(const api::PROXY_REDIRECTION_RULE& r) {
    ASSERT_EQ(Run(code::SetProxyRedirectionRule, Bytes(r), 0), api::STATUS_SUCCESS);
  }
  // The destination the proxy learns for a client, or nothing when the query fails.
  std::optional<std::pair<std::string, uint16_t>> PortInfo(const char* client, uint16_t port) {
    api::FWDRV_QUERY_FORWARD_DEST q{};
    q.Address = Addr(client);
    q.Port = Port(port);
    std::vector<uint8_t> out;
    if (Run(code::GetProxyPortInfo, Bytes(q), 13, &out) != api::STATUS_SUCCESS) return {};
    EXPECT_EQ(out.size(), 13u);
    api::FWDRV_QUERY_FORWARD_DEST a;
    std::memcpy(&a, out.data(), sizeof(a));
    return std::pair{AddrText(reinterpret_cast<const uint8_t*>(&out[6])), ntohs(a.AnswerPort)};
  }
};

TEST_F(ProxyRedirectTest, DivertsAConnectionBothWaysAndAnswersItsFirstDestination) {
  AddRule(Rule(1, "203.0.113.0", "255.255.255.0", 80));
  const PacketSpec syn{.Source = "203.0.113.5", .SourcePort = 40000,
                       .Destination = "198.51.100.7", .DestinationPort = 80};
  Seen in = Only(Receive(syn));
  EXPECT_EQ(in.Destination, "192.168.1.1");
  EXPECT_EQ(in.DestinationPort, 8080);
  EXPECT_EQ(in.Source, "203.0.113.5");
  EXPECT_TRUE(in.ChecksumsValid);

  // The proxy's SYN-ACK leaves as if from the server the client addressed.
  Seen out = Only(Send({.Source = "192.168.1.1", .SourcePort = 8080, .Destination = "203.0.113.5",
                        .DestinationPort = 40000, .Flags = 0x12, .Payload = 3}));
  EXPECT_EQ(out.Source, "198.51.100.7");
  EXPECT_EQ(out.SourcePort, 80);
  EXPECT_TRUE(out.ChecksumsValid);

  // Later packets of the connection (no SYN any more) keep going to the proxy.
  in = Only(Receive({.Source = "203.0.113.5", .SourcePort = 40000, .Destination = "198.51.100.7",
                     .DestinationPort = 80, .Flags = 0x18, .Payload = 17}));
  EXPECT_EQ(in.Destination, "192.168.1.1");
  EXPECT_TRUE(in.ChecksumsValid);

  EXPECT_EQ(PortInfo("203.0.113.5", 40000), std::pair(std::string("198.51.100.7"), uint16_t{80}));
  EXPECT_FALSE(PortInfo("203.0.113.5", 40001));
  EXPECT_FALSE(PortInfo("203.0.113.6", 40000));
}

// A diverted segment leaves as right or as wrong as it came, and a first fragment's checksum
// still covers its whole datagram.
TEST_F(ProxyRedirectTest, DivertedSegmentsKeepTheirChecksumsRightOrWrong) {
  AddRule(Rule(1, "203.0.113.0", "255.255.255.0", 80));
  ASSERT_EQ(Only(Receive({.Source = "203.0.113.5", .SourcePort = 40000,
                          .Destination = "198.51.100.7", .DestinationPort = 80}))
                .Destination,
            "192.168.1.1");
  const Frame in = BuildFrame({.Source = "203.0.113.5", .SourcePort = 40000,
                               .Destination = "198.51.100.7", .DestinationPort = 80,
                               .Flags = 0x18, .Payload = 41});
  const Frame out = BuildFrame({.Source = "192.168.1.1", .SourcePort = 8080,
                                .Destination = "203.0.113.5", .DestinationPort = 40000,
                                .Flags = 0x18, .Payload = 41});
  const auto inFragment = sums::FirstFragment(in, 24), outFragment = sums::FirstFragment(out, 32);
  ExpectChecksumsKept(
      {
          {"right, to the proxy", in, {}, true},
          {"right, from the proxy", out, {}, false},
          {"checksum off, to the proxy", sums::Spoiled(in, 34 + 16), {}, true},
          {"data damaged, from the proxy", sums::Spoiled(out, out.size() - 1), {}, false},
          {"ip checksum off, to the proxy", sums::Spoiled(in, 24), {}, true},
          {"ip checksum off, from the proxy", sums::Spoiled(out, 25), {}, false},
          {"first fragment, to the proxy", inFragment.First, inFragment.Rest, true},
          {"first fragment damaged, from the proxy", sums::Spoiled(outFragment.First, 34 + 17),
           outFragment.Rest, false},
      },
      "192.168.1.1", "198.51.100.7");
}

TEST_F(ProxyRedirectTest, PacketsThatOpenNoSession) {
  AddRule(Rule(1, "203.0.113.0", "255.255.255.0", 80));
  AddRule(Rule(2, "10.0.1.5", "10.0.3.9", 80));
  ASSERT_EQ(Run(code::SetProxyExclude, U32s({Addr("198.51.100.9")}), 0), api::STATUS_SUCCESS);
  const struct {
    const char* Name;
    PacketSpec Packet;
  } cases[] = {
      {"ECN SYN", {.Flags = 0xC2}},
      {"ACK without session", {.Flags = 0x10}},
      {"excluded destination", {.Destination = "198.51.100.9"}},
      {"other port", {.DestinationPort = 443}},
      {"client outside the network", {.Source = "203.0.114.5"}},
      {"client outside the octet box", {.Source = "10.0.2.200"}},
      {"udp", {.Protocol = 17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Frame frame = BuildFrame(c.Packet);
    const auto received = Receive(c.Packet);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], frame);
  }
  EXPECT_EQ(Stages.Proxy().SessionCount(), 0u);

  // The octet box does hold 10.0.2.7.
  EXPECT_EQ(Only(Receive({.Source = "10.0.2.7"})).Destination, "192.168.1.1");

  // Once the exclusion is lifted the address is diverted.
  ASSERT_EQ(Run(code::RemoveProxyExclude, U32s({Addr("198.51.100.9")}), 0), api::STATUS_SUCCESS);
  EXPECT_EQ(Only(Receive({.Destination = "198.51.100.9"})).Destination, "192.168.1.1");
}

TEST_F(ProxyRedirectTest, FirstRuleAddedWinsAndRemovalComparesNetworkAndPort) {
  AddRule(Rule(1, "203.0.113.0", "255.255.255.0", 80, "192.168.1.1", 8080));
  AddRule(Rule(1, "203.0.113.0", "255.255.255.0", 80, "192.168.1.2", 9090));
  EXPECT_EQ(Only(Receive({.SourcePort = 1})).DestinationPort, 8080);

  // Another port: nothing removed, still success.
  ASSERT_EQ(Run(code::RemoveProxyRedirectionRule,
                Bytes(Rule(1, "203.0.113.0", "255.255.255.0", 81)), 0),
            api::STATUS_SUCCESS);
  EXPECT_EQ(Only(Receive({.SourcePort = 2})).DestinationPort, 8080);

  // The proxy address is not compared: the first rule goes, the second now wins.
  ASSERT_EQ(Run(code::RemoveProxyRedirectionRule,
                Bytes(Rule(1, "203.0.113.0", "255.255.255.0", 80, "0.0.0.0", 1)), 0),
            api::STATUS_SUCCESS);
  Seen in = Only(Receive({.SourcePort = 3}));
  EXPECT_EQ(in.Destination, "192.168.1.2");
  EXPECT_EQ(in.DestinationPort, 9090);
}

TEST_F(ProxyRedirectTest, IdleSessionsExpireAfter180SecondsAndAreSwept) {
  AddRule(Rule(1, "203.0.113.0", "255.255.255.0", 80));
  const PacketSpec data{.Flags = 0x10, .Payload = 4};
  Receive({});
  Tick(180);
  EXPECT_EQ(Only(Receive(data)).Destination, "192.168.1.1");  // 180 s idle: still there
  Tick(180);
  EXPECT_EQ(Stages.Proxy().SessionCount(), 1u);
  Tick(1);  // 181 s idle: swept
  EXPECT_EQ(Stages.Proxy().SessionCount(), 0u);
  EXPECT_FALSE(PortInfo("203.0.113.5", 40000));
  EXPECT_EQ(Only(Receive(data)).Destination, "198.51.100.7");

  // Between expiry and the sweep an idle session is never matched.
  Receive({});
  Now += 181;
  EXPECT_EQ(Only(Receive(data)).Destination, "198.51.100.7");
  EXPECT_EQ(Only(Send({.Source = "192.168.1.1", .SourcePort = 8080, .Destination = "203.0.113.5",
                       .DestinationPort = 40000, .Flags = 0x10}))
                .Source,
            "192.168.1.1");
  EXPECT_FALSE(PortInfo("203.0.113.5", 40000));
  // A new SYN from the same client port replaces it.
  EXPECT_EQ(Only(Receive({})).Destination, "192.168.1.1");
  EXPECT_EQ(Stages.Proxy().SessionCount(), 1u);
}

// Clients reuse a source port for a connection to another server while the first session is
// still fresh; at the proxy both are the same connection, so the newest session answers.
TEST_F(ProxyRedirectTest, APortReusedForAnotherServerFollowsTheNewestConnection) {
  AddRule(Rule(1, "203.0.113.0", "255.255.255.0", 80));
  const PacketSpec proxyReply{.Source = "192.168.1.1", .SourcePort = 8080,
                              .Destination = "203.0.113.5", .DestinationPort = 40000,
                              .Flags = 0x12};
  for (const char* server : {"198.51.100.7", "198.51.100.8", "198.51.100.7"}) {
    SCOPED_TRACE(server);
    EXPECT_EQ(Only(Receive({.Destination = server})).Destination, "192.168.1.1");
    EXPECT_EQ(Only(Send(proxyReply)).Source, server);
    EXPECT_EQ(PortInfo("203.0.113.5", 40000), std::pair(std::string(server), uint16_t{80}));
    EXPECT_EQ(Stages.Proxy().SessionCount(), 1u);
  }
  // A rule to another proxy keeps its own session beside the first.
  AddRule(Rule(1, "203.0.113.0", "255.255.255.0", 443, "192.168.1.2", 8443));
  EXPECT_EQ(Only(Receive({.Destination = "198.51.100.9", .DestinationPort = 443})).Destination,
            "192.168.1.2");
  EXPECT_EQ(Stages.Proxy().SessionCount(), 2u);
  EXPECT_EQ(Only(Send(proxyReply)).Source, "198.51.100.7");
}

TEST(ProxyRedirectorTable, AboveTheCapNewConnectionsAreNotDiverted) {
  ProxyRedirector proxy(2);
  proxy.AddRule(Rule(1, "0.0.0.0", "0.0.0.0", 80));
  for (uint16_t port = 1; port <= 3; ++port) {
    auto packet = ParsedPacket(BuildFrame({.SourcePort = port}));
    EXPECT_EQ(proxy.Inbound(*packet, 100), port <= 2 ? StageResult::Handled : StageResult::Pass);
  }
  EXPECT_EQ(proxy.SessionCount(), 2u);
  proxy.Sweep(281);
  EXPECT_EQ(proxy.SessionCount(), 0u);
  auto packet = ParsedPacket(BuildFrame({.SourcePort = 3}));
  EXPECT_EQ(proxy.Inbound(*packet, 281), StageResult::Handled);
}

}  // namespace
}  // namespace zv::driver::test
