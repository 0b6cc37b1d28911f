// Port forwarding through both chains: filters and their priority, sessions, port ranges,
// expiry, the filter commands and the destination query.
#include "driver/port_forwarding.h"

#include "driver/tests/stage_fixture.h"

namespace zv::driver::test {
namespace {

namespace api = ndisapi;
namespace code = ndisapi::code;

constexpr const char* kPublic = "198.51.100.7";
constexpr const char* kServer = "10.0.0.2";
constexpr const char* kRemote = "203.0.113.5";

api::FWDRV_REDIRECT_FILTER Filter(uint32_t id, uint32_t flags, uint16_t low = 0, uint16_t high = 0,
                                  uint16_t redirectLow = 0, uint16_t redirectHigh = 0,
                                  const char* redirect = kServer) {
  api::FWDRV_REDIRECT_FILTER f{};
  f.FilterId = id;
  f.Flags = flags;
  f.DestAddressType = 1;
  f.DestAddress = Addr(kPublic);
  f.DestMask = 0xFFFFFFFF;
  f.DestPortLow = Port(low);
  f.DestPortHigh = Port(high);
  f.Protocol = 6;
  f.RedirectAddress = Addr(redirect);
  f.RedirectPortLow = Port(redirectLow);
  f.RedirectPortHigh = Port(redirectHigh);
  for (size_t i = 0; i < sizeof(f.Reserved); ++i) f.Reserved[i] = static_cast<uint8_t>(i);
  return f;
}

class PortForwardingTest : public StageFixture {
 protected:
  void AddFilter(api::FWDRV_REDIRECT_FILTER f) {
    f.AdapterHandle = Handle;
    ASSERT_EQ(Run(code::SetRedirectFilter, Bytes(f), 0), api::STATUS_SUCCESS);
  }
  uint32_t RemoveFilter(uint32_t id) {
    return Run(code::RemoveRedirectFilter, U32s({Handle, id}), 0);
  }
  // Where a packet from the remote host to the public address and port ends up.
  Seen Forwarded(uint16_t publicPort, uint16_t remotePort = 5000, uint8_t protocol = 6) {
    return Only(Receive({.Source = kRemote, .SourcePort = remotePort, .Destination = kPublic,
                         .DestinationPort = publicPort, .Protocol = protocol}));
  }
  std::optional<std::pair<std::string, uint16_t>> Query(uint16_t remotePort, uint8_t protocol) {
    api::FWDRV_QUERY_FORWARD_DEST q{};
    q.Address = Addr(kRemote);
    q.Port = Port(remotePort);
    q.Protocol = protocol;
    std::vector<uint8_t> out;
    if (Run(code::QueryRedirectDestination, Bytes(q), 13, &out) != api::STATUS_SUCCESS) return {};
    return std::pair{AddrText(&out[6]), static_cast<uint16_t>(out[10] << 8 | out[11])};
  }
};

TEST_F(PortForwardingTest, PortRangeForwardsBothWays) {
  AddFilter(Filter(1, kFilterDestinationAddress | kFilterDestinationPorts, 8000, 8010, 80, 90));
  const struct {
    uint8_t Protocol;
    uint16_t PublicPort;
    uint16_t ServerPort;
  } cases[] = {{6, 8005, 85}, {17, 8000, 80}, {6, 8010, 90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.PublicPort);
    Seen in = Forwarded(c.PublicPort, 5000, c.Protocol);
    EXPECT_EQ(in.Destination, kServer);
    EXPECT_EQ(in.DestinationPort, c.ServerPort);
    EXPECT_EQ(in.Source, kRemote);
    EXPECT_TRUE(in.ChecksumsValid);

    Seen out = Only(Send({.Source = kServer, .SourcePort = c.ServerPort, .Destination = kRemote,
                          .DestinationPort = 5000, .Protocol = c.Protocol, .Flags = 0x12,
                          .Payload = 5}));
    EXPECT_EQ(out.Source, kPublic);
    EXPECT_EQ(out.SourcePort, c.PublicPort);
    EXPECT_TRUE(out.ChecksumsValid);
  }
  EXPECT_EQ(Query(5000, 6), std::pair(std::string(kPublic), uint16_t{8005}));
  EXPECT_EQ(Query(5000, 17), std::pair(std::string(kPublic), uint16_t{8000}));
  EXPECT_FALSE(Query(5001, 6));
  EXPECT_FALSE(Query(5000, 1));

  // Outside the range, or a reply of no session, passes untouched.
  EXPECT_EQ(Forwarded(8011).Destination, kPublic);
  EXPECT_EQ(Only(Send({.Source = kServer, .SourcePort = 86, .Destination = kRemote,
                       .DestinationPort = 5000}))
                .Source,
            kServer);
}

// A forwarded frame leaves as right or as wrong as it came, a first fragment's checksum still
// covers its whole datagram, and a UDP datagram without a checksum keeps none.
TEST_F(PortForwardingTest, ForwardedFramesKeepTheirChecksumsRightOrWrong) {
  AddFilter(Filter(1, kFilterDestinationAddress | kFilterDestinationPorts, 8000, 8010, 80, 90));
  AddFilter(Filter(2, kFilterDestinationAddress));  // ICMP
  const struct {
    const char* Name;
    uint8_t Protocol;
    size_t ChecksumField;
  } protocols[] = {{"tcp", 6, 16}, {"udp", 17, 6}, {"icmp", 1, 2}};
  for (const auto& p : protocols) {
    SCOPED_TRACE(p.Name);
    const Frame in = BuildFrame({.Source = kRemote, .SourcePort = 5000, .Destination = kPublic,
                                 .DestinationPort = 8000, .Protocol = p.Protocol, .Flags = 0x18,
                                 .Payload = 40});
    const Frame out = BuildFrame({.Source = kServer, .SourcePort = 80, .Destination = kRemote,
                                  .DestinationPort = 5000, .Protocol = p.Protocol, .Flags = 0x18,
                                  .Payload = 40});
    const size_t field = 34 + p.ChecksumField;
    const auto inFragment = sums::FirstFragment(in, 24), outFragment = sums::FirstFragment(out, 24);
    ExpectChecksumsKept(
        {
            {"right, in", in, {}, true},
            {"right, out", out, {}, false},
            {"transport checksum off, in", sums::Spoiled(in, field), {}, true},
            {"transport checksum off, out", sums::Spoiled(out, field + 1), {}, false},
            {"ip checksum off, in", sums::Spoiled(in, 24), {}, true},
            {"ip checksum off, out", sums::Spoiled(out, 25), {}, false},
            {"first fragment, in", inFragment.First, inFragment.Rest, true},
            {"first fragment, out", outFragment.First, outFragment.Rest, false},
            {"first fragment damaged, out", sums::Spoiled(outFragment.First, outFragment.First.size() - 1),
             outFragment.Rest, false},
        },
        kServer, kPublic);
    if (p.Protocol != 17) continue;
    for (const bool inbound : {true, false}) {
      Frame f = inbound ? in : out;
      f[34 + 6] = f[34 + 7] = 0;
      const auto left = inbound ? ReceiveFrame(f) : SendFrame(f);
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(Read(left[0]).Destination, inbound ? kServer : kRemote);
      EXPECT_EQ(ReadBe16(left[0].data() + 34 + 6), 0);
      EXPECT_EQ(sums::SumsOf(left[0]).Ip, 0xFFFF);
    }
  }
}

// An ICMP error of `type` and `code` from `source` to `destination` quoting `quoted` (a frame:
// its IP header and all after it).
Frame IcmpError(const char* source, const char* destination, uint8_t type, uint8_t code,
                const Frame& quoted) {
  Frame f = BuildFrame({.Source = source, .Destination = destination, .Protocol = 1,
                        .Payload = quoted.size() - 14});
  uint8_t* icmp = f.data() + 34;
  std::fill(icmp, icmp + 8, 0);
  icmp[0] = type;
  icmp[1] = code;
  std::copy(quoted.begin() + 14, quoted.end(), icmp + 8);
  const uint16_t sum = static_cast<uint16_t>(~FoldSum(SumBytes(icmp, f.size() - 34)));
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  return f;
}

// The datagram an ICMP error quotes, as a frame of its own.
Frame Quote(const Frame& error) {
  Frame q(error.size() - 28, 0);
  std::copy(error.begin() + 42, error.end(), q.begin() + 14);
  return q;
}

// An ICMP error about a forwarded flow reaches the other end with the quote as that end knows
// the flow: a router's "too big" about the server's answer reaches the server (or it never lowers
// its segments for the path), and the server's "port unreachable" leaves from the public address
// and port the remote host sent to. Every checksum keeps whatever error it came with.
TEST_F(PortForwardingTest, IcmpErrorsAboutAForwardedFlowReachTheOtherEnd) {
  AddFilter(Filter(1, kFilterDestinationAddress | kFilterDestinationPorts, 8000, 8000, 80, 80));
  const char* router = "192.0.2.99";
  for (const uint8_t protocol : {uint8_t{6}, uint8_t{17}}) {
    SCOPED_TRACE(protocol);
    const auto in = ReceiveFrame(BuildFrame({.Source = kRemote, .SourcePort = 5000,
                                             .Destination = kPublic, .DestinationPort = 8000,
                                             .Protocol = protocol, .Flags = 0x18, .Payload = 30}));
    ASSERT_EQ(in.size(), 1u);
    const auto out = SendFrame(BuildFrame({.Source = kServer, .SourcePort = 80, .Destination = kRemote,
                                           .DestinationPort = 5000, .Protocol = protocol,
                                           .Flags = 0x18, .Payload = 30}));
    ASSERT_EQ(out.size(), 1u);

    const Frame tooBig = IcmpError(router, kPublic, 3, 4, out[0]);
    const Frame closed = IcmpError(kServer, kRemote, 3, 3, in[0]);
    const struct {
      const char* Name;
      Frame Sent;
      bool Inbound;
      const char* Turned;   // the outer address and the quoted one the stage sets
      uint16_t TurnedPort;  // the quoted port it sets
    } cases[] = {
        {"too big for the path, to the server", tooBig, true, kServer, 80},
        {"too big, damaged", sums::Spoiled(tooBig, tooBig.size() - 1), true, kServer, 80},
        {"port unreachable, from the server", closed, false, kPublic, 8000},
        {"port unreachable, damaged", sums::Spoiled(closed, closed.size() - 1), false, kPublic, 8000},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name);
      const auto left = c.Inbound ? ReceiveFrame(c.Sent) : SendFrame(c.Sent);
      ASSERT_EQ(left.size(), 1u);
      const Seen outer = Read(left[0]), quoted = Read(Quote(left[0]));
      EXPECT_EQ(c.Inbound ? outer.Destination : outer.Source, c.Turned);
      EXPECT_EQ(c.Inbound ? quoted.Source : quoted.Destination, c.Turned);
      EXPECT_EQ(c.Inbound ? quoted.SourcePort : quoted.DestinationPort, c.TurnedPort);
      EXPECT_EQ(c.Inbound ? quoted.Destination : quoted.Source, kRemote);
      EXPECT_EQ(sums::SumsOf(left[0]), sums::SumsOf(c.Sent));
      EXPECT_EQ(sums::SumsOf(Quote(left[0])), sums::SumsOf(Quote(c.Sent)));
    }

    // About a flow of no session: as it came.
    Frame other = out[0];
    other[34 + 3] ^= 0x01;  // another remote port
    const Frame stray = IcmpError(router, kPublic, 3, 4, other);
    EXPECT_EQ(ReceiveFrame(stray), std::vector<Frame>{stray});
  }
}

// The pieces of a fragmented datagram after the first carry no ports: they go where the first
// went, both ways, or the receiver never puts the datagram together.
TEST_F(PortForwardingTest, LaterFragmentsFollowTheirFirst) {
  AddFilter(Filter(1, kFilterDestinationAddress | kFilterDestinationPorts, 8000, 8000, 80, 80));
  const auto withId = [](Frame f, uint16_t id) {
    f[14 + 4] = static_cast<uint8_t>(id >> 8);
    f[14 + 5] = static_cast<uint8_t>(id);
    sums::SealIpHeader(f.data() + 14);
    return f;
  };
  const struct {
    const char* Name;
    Frame Datagram;
    bool Inbound;
  } cases[] = {
      {"to the server", withId(BuildFrame({.Source = kRemote, .SourcePort = 5000, .Destination = kPublic,
                                           .DestinationPort = 8000, .Protocol = 17, .Payload = 60}),
                               0x1111),
       true},
      {"from the server", withId(BuildFrame({.Source = kServer, .SourcePort = 80, .Destination = kRemote,
                                             .DestinationPort = 5000, .Protocol = 17, .Payload = 60}),
                                 0x2222),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto pieces = sums::FirstFragment(c.Datagram, 24);
    const auto pass = [&](const Frame& f) {
      const auto left = c.Inbound ? ReceiveFrame(f) : SendFrame(f);
      EXPECT_EQ(left.size(), 1u);
      return left.empty() ? Frame{} : left[0];
    };
    const auto end = [&](const Frame& f) { return c.Inbound ? Read(f).Destination : Read(f).Source; };
    const auto first = pass(pieces.First);
    ASSERT_EQ(end(first), c.Inbound ? kServer : kPublic);
    const auto last = pass(pieces.Last);
    EXPECT_EQ(end(last), c.Inbound ? kServer : kPublic);
    EXPECT_EQ(sums::SumsOf(last).Ip, 0xFFFF);
    EXPECT_EQ(sums::SumsOf(first, pieces.Rest).Transport, 0xFFFF);  // the joined datagram is whole
    // Another datagram's piece: as it came.
    const Frame other = withId(pieces.Last, 0x3333);
    EXPECT_EQ(pass(other), other);
  }
}

TEST_F(PortForwardingTest, SmallestMatchingIdWinsAndAFilterWithoutFlagsTakesEverything) {
  AddFilter(Filter(7, kFilterDestinationPorts, 80, 80, 8080, 8080, "10.0.0.7"));
  AddFilter(Filter(3, kFilterDestinationPorts, 80, 80, 8080, 8080, "10.0.0.3"));
  AddFilter(Filter(0xFFFFFFFF, 0, 0, 0, 0, 0, "10.0.0.255"));
  EXPECT_EQ(Forwarded(80).Destination, "10.0.0.3");
  EXPECT_EQ(Forwarded(81).Destination, kPublic);  // the id 0xFFFFFFFF is never chosen

  AddFilter(Filter(9, 0, 0, 0, 0, 0, "10.0.0.9"));
  Seen icmp = Forwarded(0, 0, 1);
  EXPECT_EQ(icmp.Destination, "10.0.0.9");
  EXPECT_TRUE(icmp.ChecksumsValid);
  Seen udp = Forwarded(53, 7000, 17);
  EXPECT_EQ(udp.Destination, "10.0.0.9");
  EXPECT_EQ(udp.DestinationPort, 0);  // a one-port redirect range of port 0
  EXPECT_EQ(Query(0, 1), std::pair(std::string(kPublic), uint16_t{0}));
}

TEST_F(PortForwardingTest, FilterCommands) {
  auto first = Filter(5, kFilterDestinationPorts, 80, 80, 80, 80);
  AddFilter(first);
  AddFilter(Filter(5, kFilterDestinationPorts, 81, 81, 81, 81));  // same id: no change
  AddFilter(Filter(6, kFilterSourceAddress));
  AddFilter(Filter(4, kFilterProtocol));

  std::vector<uint8_t> out;
  ASSERT_EQ(Run(code::GetRedirectFiltersNum, U32s({Handle}), 4, &out), api::STATUS_SUCCESS);
  EXPECT_EQ(U32At(out, 0), 3u);

  // Room for 2 of 3: the first two in the order added, the handle words left as they came.
  std::vector<uint8_t> list(8 + 2 * api::kRedirectFilterSize, 0xEE);
  const std::vector<uint8_t> head = U32s({Handle, 2});
  std::copy(head.begin(), head.end(), list.begin());
  ASSERT_EQ(Run(code::GetRedirectFiltersList, list, static_cast<uint32_t>(list.size()), &out),
            api::STATUS_SUCCESS);
  ASSERT_EQ(out.size(), 8 + 2 * api::kRedirectFilterSize);
  EXPECT_EQ(U32At(out, 4), 2u);
  api::FWDRV_REDIRECT_FILTER got[2];
  std::memcpy(got, out.data() + 8, sizeof(got));
  EXPECT_EQ(+got[0].AdapterHandle, 0xEEEEEEEEu);
  first.AdapterHandle = 0xEEEEEEEE;
  first.SourceAddressType = first.SourceAddress = first.SourceMask = 0;  // flags not set: zeroed
  first.DestAddressType = first.DestAddress = first.DestMask = 0;
  first.Protocol = 0;
  EXPECT_EQ(std::memcmp(&got[0], &first, sizeof(first)), 0);
  EXPECT_EQ(+got[1].FilterId, 6u);
  EXPECT_EQ(+got[1].DestPortLow, 0);  // kept only with its flag

  // A list record whose size does not match its count fails.
  EXPECT_EQ(Run(code::GetRedirectFiltersList, U32s({Handle, 3}), 8), api::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Run(code::GetRedirectFiltersNum, U32s({Handle + 2}), 4), api::STATUS_INVALID_PARAMETER);
}

TEST_F(PortForwardingTest, RemovingAFilterEndsItsSessions) {
  AddFilter(Filter(1, kFilterDestinationPorts, 80, 80, 8080, 8080, "10.0.0.1"));
  AddFilter(Filter(2, kFilterDestinationPorts, 80, 80, 9090, 9090, "10.0.0.2"));
  EXPECT_EQ(Forwarded(80).Destination, "10.0.0.1");
  EXPECT_EQ(Run(code::RemoveRedirectFilter, U32s({Handle, 77}), 0), api::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Forwarded(80).Destination, "10.0.0.1");  // sessions untouched by the failure
  ASSERT_EQ(RemoveFilter(1), api::STATUS_SUCCESS);
  EXPECT_EQ(Forwarded(80).Destination, "10.0.0.2");  // a new session through filter 2
  ASSERT_EQ(RemoveFilter(2), api::STATUS_SUCCESS);
  EXPECT_EQ(Forwarded(80).Destination, kPublic);
  EXPECT_EQ(Driver->FindByHandle(Handle)->Forwarding().SessionCount(), 0u);
}

TEST_F(PortForwardingTest, IdleSessionsAreSweptAndFtpDataPortsReleased) {
  std::vector<uint16_t> released;
  Stages.SetFtpPortRelease([&](uint16_t port) { released.push_back(port); });
  AddFilter(Filter(1, kFilterDestinationPorts, 80, 80, 8080, 8080));
  Forwarded(80);
  auto binding = Driver->FindByHandle(Handle);
  ASSERT_TRUE(binding);
  // Two FTP data sessions as the NAT engine opens them; only ports 40000 to 41999 are its own.
  for (uint16_t port : {40005, 42000}) {
    ForwardingSession s{};
    s.RemoteAddress = Addr(kRemote);
    s.PublicAddress = Addr(kPublic);
    s.RemotePort = Port(20);
    s.PublicPort = Port(port);
    s.Protocol = 6;
    s.RedirectAddress = Addr(kServer);
    s.RedirectPort = Port(port);
    s.LastUse = Now;
    ASSERT_TRUE(binding->Forwarding().OpenSession(s));
  }
  Tick(180);
  EXPECT_EQ(binding->Forwarding().SessionCount(), 3u);
  Forwarded(80);  // keeps the filter's session alive
  Tick(1);
  EXPECT_EQ(binding->Forwarding().SessionCount(), 1u);
  EXPECT_EQ(released, std::vector<uint16_t>{40005});

  // Idle but not yet swept: never matched.
  Now += 181;
  EXPECT_EQ(Only(Send({.Source = kServer, .SourcePort = 8080, .Destination = kRemote,
                       .DestinationPort = 5000}))
                .Source,
            kServer);
  EXPECT_FALSE(Query(5000, 6));
}

TEST(PortForwardingBlockTable, RedirectPortOfANewSession) {
  const struct {
    const char* Name;
    uint32_t Flags;
    uint16_t Low, High, RedirectLow, RedirectHigh, Packet, Expected;
  } cases[] = {
      {"offset into the range", kFilterDestinationPorts, 8000, 8010, 80, 90, 8005, 85},
      {"one redirect port", kFilterDestinationPorts, 8000, 8010, 80, 80, 8005, 80},
      {"no destination range", kFilterProtocol, 0, 0, 3000, 3010, 8005, 3000},
      {"offset past port 65535", kFilterDestinationPorts, 1000, 2000, 65000, 65535, 1999, 65000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto f = Filter(1, c.Flags, c.Low, c.High, c.RedirectLow, c.RedirectHigh);
    EXPECT_EQ(ntohs(RedirectPortFor(f, Port(c.Packet))), c.Expected);
  }
}

TEST(PortForwardingBlockTable, AboveTheCapNothingNewIsForwarded) {
  PortForwardingBlock block(2);
  block.AddFilter(Filter(1, 0, 0, 0, 80, 80));
  for (uint16_t port = 1; port <= 3; ++port) {
    auto packet = ParsedPacket(BuildFrame({.SourcePort = port}));
    EXPECT_EQ(block.Inbound(*packet, 100), port <= 2 ? StageResult::Handled : StageResult::Pass);
  }
  EXPECT_EQ(block.SessionCount(), 2u);
}

}  // namespace
}  // namespace zv::driver::test
