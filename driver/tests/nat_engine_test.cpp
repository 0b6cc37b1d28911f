// The NAT engine through the in-memory adapters: outbound translation and replies for each
// protocol, what passes untranslated, expiry, the log, the counters, DNS redirection (also over a
// dial-up provider's link) and the table's port reuse.
#include <gtest/gtest.h>

#include <array>

#include "driver/nat_tables.h"
#include "driver/tests/checksum_sums.h"
#include "driver/tests/nat_fixture.h"

namespace zv::driver::test {
namespace {

namespace k = ndisapi::code;

class NatEngineTest : public NatFixture {
 protected:
  void SetUp() override {
    NatFixture::SetUp();
    SetProvider("eth0", kPublic);
  }
};

// Where a protocol keeps the port or identifier the NAT replaces.
struct ProtocolCase {
  const char* Name;
  uint8_t Protocol;
  std::vector<uint8_t> Out;    // from the host
  std::vector<uint8_t> Reply;  // to the public port 50000
  size_t SourceField;          // offset in the transport header of the host's port or identifier
  size_t ReplyField;           // offset in the reply of the public port or identifier
};

std::vector<ProtocolCase> ProtocolCases() {
  return {
      {"tcp", 6, Tcp(1025, 80, 0x02), Tcp(80, 50000, 0x12, 7000, 1001), 0, 2},
      {"udp", 17, Udp(1025, 53, {1, 2, 3}), Udp(53, 50000, {4, 5}), 0, 2},
      {"icmp", 1, Icmp(8, 0x0777, {9, 9, 9}), Icmp(0, 50000, {9, 9, 9}), 4, 4},
  };
}

TEST_F(NatEngineTest, HostTrafficLeavesWithThePublicAddressAndRepliesComeBack) {
  for (const auto& c : ProtocolCases()) {
    SCOPED_TRACE(c.Name);
    const auto out = One(SendOut("eth0", IpFrame(c.Protocol, kHost, kServer, c.Out)));
    EXPECT_EQ(AddrAt(out, kIp + 12), kPublic);
    EXPECT_EQ(AddrAt(out, kIp + 16), kServer);
    EXPECT_EQ(Be16At(out, kL4 + c.SourceField), 50000);
    EXPECT_TRUE(ChecksumsValid(out));

    const auto back = One(Receive(Eth0, FromWan(c.Protocol, kServer, kPublic, c.Reply)));
    EXPECT_EQ(AddrAt(back, kIp + 16), kHost);
    EXPECT_EQ(Be16At(back, kL4 + c.ReplyField), c.Protocol == 1 ? 0x0777 : 1025);
    EXPECT_TRUE(ChecksumsValid(back));

    // The same flow keeps its port; a second flow gets the next one.
    EXPECT_EQ(Be16At(One(SendOut("eth0", IpFrame(c.Protocol, kHost, kServer, c.Out))),
                     kL4 + c.SourceField),
              50000);
    auto other = c.Out;
    other[c.SourceField + 1] ^= 0x40;
    EXPECT_EQ(Be16At(One(SendOut("eth0", IpFrame(c.Protocol, kHost, kServer, other))),
                     kL4 + c.SourceField),
              50001);
    Seconds(120);  // both mappings expire before the next protocol's case
  }
}

// Where a protocol's checksum lies in its header.
size_t ChecksumField(uint8_t protocol) { return protocol == 6 ? 16 : protocol == 17 ? 6 : 2; }

// A translated frame leaves as right or as wrong as it came: each checksum is moved with the
// fields, not computed anew, so damage on the way still shows at the receiver.
TEST_F(NatEngineTest, TranslatedFramesKeepTheirChecksumsRightOrWrong) {
  for (const auto& c : ProtocolCases()) {
    SCOPED_TRACE(c.Name);
    const size_t field = kL4 + ChecksumField(c.Protocol);
    const auto out = IpFrame(c.Protocol, kHost, kServer, c.Out);
    const auto reply = FromWan(c.Protocol, kServer, kPublic, c.Reply);
    const struct {
      const char* Name;
      std::vector<uint8_t> Frame;
      bool FromHost;
    } cases[] = {
        {"right, from the host", out, true},
        {"right, to the host", reply, false},
        {"transport checksum off, from the host", sums::Spoiled(out, field), true},
        {"transport checksum off, to the host", sums::Spoiled(reply, field + 1), false},
        {"data damaged, from the host", sums::Spoiled(out, out.size() - 1), true},
        {"ip checksum off, from the host", sums::Spoiled(out, kIp + 10), true},
        {"ip checksum off, to the host", sums::Spoiled(reply, kIp + 11), false},
    };
    for (const auto& f : cases) {
      SCOPED_TRACE(f.Name);
      const auto left = One(f.FromHost ? SendOut("eth0", f.Frame) : Receive(Eth0, f.Frame));
      ASSERT_EQ(AddrAt(left, f.FromHost ? kIp + 12 : kIp + 16), f.FromHost ? kPublic : kHost);
      EXPECT_EQ(sums::SumsOf(left), sums::SumsOf(f.Frame));
    }
    Seconds(120);
  }
}

// A first fragment's TCP or UDP checksum covers the whole datagram, not the fragment: the
// receiver checks it once the fragments are joined.
TEST_F(NatEngineTest, AFirstFragmentKeepsTheChecksumOfItsWholeDatagram) {
  const std::string data(40, 'd');
  const std::vector<uint8_t> udpData(32, 0x5A);
  SendOut("eth0", IpFrame(6, kHost, kServer, Tcp(1025, 80, 0x02)));  // opens the TCP mapping
  const struct {
    const char* Name;
    std::vector<uint8_t> Frame;
    size_t Head;
    bool FromHost;
  } cases[] = {
      {"tcp from the host", IpFrame(6, kHost, kServer, Tcp(1025, 80, 0x18, 1001, 7001, data)), 24, true},
      {"tcp to the host", FromWan(6, kServer, kPublic, Tcp(80, 50000, 0x18, 7001, 1041, data)), 24, false},
      {"udp from the host", IpFrame(17, kHost, kServer, Udp(1025, 53, udpData)), 16, true},
      {"udp to the host", FromWan(17, kServer, kPublic, Udp(53, 50000, udpData)), 16, false},
  };
  for (const auto& c : cases) {
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (damaged ? ", damaged" : ""));
      auto fragment = sums::FirstFragment(c.Frame, c.Head);
      if (damaged) fragment.First = sums::Spoiled(fragment.First, fragment.First.size() - 1);
      const auto left =
          One(c.FromHost ? SendOut("eth0", fragment.First) : Receive(Eth0, fragment.First));
      ASSERT_EQ(AddrAt(left, c.FromHost ? kIp + 12 : kIp + 16), c.FromHost ? kPublic : kHost);
      EXPECT_EQ(sums::SumsOf(left, fragment.Rest), sums::SumsOf(fragment.First, fragment.Rest));
    }
  }
}

// UDP's checksum 0 says "none": a translated datagram still carries none.
TEST_F(NatEngineTest, AUdpDatagramWithoutAChecksumLeavesWithoutOne) {
  const auto none = [](std::vector<uint8_t> f) {
    f[kL4 + 6] = f[kL4 + 7] = 0;
    return f;
  };
  const auto out = One(SendOut("eth0", none(IpFrame(17, kHost, kServer, Udp(1025, 53, {1, 2, 3})))));
  EXPECT_EQ(AddrAt(out, kIp + 12), kPublic);
  EXPECT_EQ(Be16At(out, kL4 + 6), 0);
  EXPECT_EQ(sums::SumsOf(out).Ip, 0xFFFF);
  const auto back = One(Receive(Eth0, none(FromWan(17, kServer, kPublic, Udp(53, 50000, {4, 5})))));
  EXPECT_EQ(AddrAt(back, kIp + 16), kHost);
  EXPECT_EQ(Be16At(back, kL4 + 6), 0);
  EXPECT_EQ(sums::SumsOf(back).Ip, 0xFFFF);
}

TEST_F(NatEngineTest, PacketsThatStayUntranslated) {
  // A reply for port 50000 before any mapping, and the mapping that follows it.
  EXPECT_EQ(AddrAt(One(Receive(Eth0, FromWan(6, kServer, kPublic, Tcp(80, 50000, 0x12)))), kIp + 16),
            kPublic);
  const uint32_t blocked = Ip(192, 168, 0, 99);
  ASSERT_EQ(Run(k::SetBlockedNATAddress, U32s({1, blocked, Ip(255, 255, 255, 255)}), 0),
            ndisapi::STATUS_SUCCESS);
  const struct {
    const char* Name;
    std::vector<uint8_t> Frame;
  } cases[] = {
      {"tcp without SYN and mapping", IpFrame(6, kHost, kServer, Tcp(1025, 80, 0x10))},
      {"broadcast frame", IpFrame(17, kHost, kServer, Udp(1025, 53, {1}),
                                  (const uint8_t*)"\xff\xff\xff\xff\xff\xff")},
      {"blocked host", IpFrame(6, blocked, kServer, Tcp(1025, 80, 0x02))},
      {"blocked range host", IpFrame(6, Ip(192, 168, 1, 20), kServer, Tcp(1025, 80, 0x02))},
      {"already public source", IpFrame(6, kPublic, kServer, Tcp(1025, 80, 0x02))},
      {"other protocol", IpFrame(50, kHost, kServer, {1, 2, 3, 4, 5, 6, 7, 8})},
      {"icmp echo reply", IpFrame(1, kHost, kServer, Icmp(0, 7))},
  };
  ASSERT_EQ(Run(k::SetBlockedNATAddress,
                U32s({2, Ip(192, 168, 1, 10), Ip(192, 168, 1, 30)}), 0),
            ndisapi::STATUS_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(One(SendOut("eth0", c.Frame)), c.Frame);
  }
  EXPECT_EQ(TableSize(6), 0u);
  // Removed from the list, the host is translated again.
  ASSERT_EQ(Run(k::RemoveBlockedNATAddress, U32s({1, blocked, Ip(255, 255, 255, 255)}), 0),
            ndisapi::STATUS_SUCCESS);
  EXPECT_EQ(AddrAt(One(SendOut("eth0", IpFrame(6, blocked, kServer, Tcp(1025, 80, 0x02)))), kIp + 12),
            kPublic);

  // A reply from another peer or port to a mapped public port, or for another address.
  const struct {
    const char* Name;
    std::vector<uint8_t> Frame;
  } replies[] = {
      {"other peer", FromWan(6, Ip(203, 0, 113, 6), kPublic, Tcp(80, 50000, 0x12))},
      {"other peer port", FromWan(6, kServer, kPublic, Tcp(81, 50000, 0x12))},
      {"not the public address", FromWan(6, kServer, Ip(1, 2, 3, 5), Tcp(80, 50000, 0x12))},
      {"below the range", FromWan(6, kServer, kPublic, Tcp(80, 49999, 0x12))},
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(One(Receive(Eth0, c.Frame)), c.Frame);
  }
}

TEST_F(NatEngineTest, IcmpErrorsAboutAnEchoComeBackToTheHost) {
  const auto echo = One(SendOut("eth0", IpFrame(1, kHost, kServer, Icmp(8, 0x0777))));
  // A router's time-exceeded quoting the translated echo (its IP header and 8 bytes).
  std::vector<uint8_t> quoted(echo.begin() + kIp, echo.begin() + kL4 + 8);
  const uint32_t router = Ip(198, 51, 100, 1);
  const auto back = One(Receive(Eth0, FromWan(1, router, kPublic, Icmp(11, 0, quoted))));
  EXPECT_EQ(AddrAt(back, kIp + 16), kHost);
  EXPECT_EQ(AddrAt(back, kL4 + 8 + 12), kHost);         // quoted source
  EXPECT_EQ(Be16At(back, kL4 + 8 + 20 + 4), 0x0777);    // quoted identifier
  EXPECT_EQ(Folded(Sum(back.data() + kL4 + 8, 20)), 0xFFFF);
  EXPECT_TRUE(ChecksumsValid(back));

  // About an identifier outside the range: passes, and the table still answers.
  WriteBe16(quoted.data() + 20 + 4, 0x0777);
  const auto stray = FromWan(1, router, kPublic, Icmp(11, 0, quoted));
  EXPECT_EQ(One(Receive(Eth0, stray)), stray);
  EXPECT_EQ(AddrAt(One(Receive(Eth0, FromWan(1, kServer, kPublic, Icmp(0, 50000)))), kIp + 16),
            kHost);
}

// An error quoting a translated echo: the outer IP and ICMP checksums and the quoted header's
// checksum each keep whatever error they came with.
TEST_F(NatEngineTest, IcmpErrorsKeepTheirChecksumsRightOrWrong) {
  const auto echo = One(SendOut("eth0", IpFrame(1, kHost, kServer, Icmp(8, 0x0777, {1, 2, 3, 4}))));
  const uint32_t router = Ip(198, 51, 100, 1);
  const std::vector<uint8_t> header(echo.begin() + kIp, echo.begin() + kL4 + 8);
  const std::vector<uint8_t> whole(echo.begin() + kIp, echo.end());
  const size_t quoted = kL4 + 8;
  const struct {
    const char* Name;
    std::vector<uint8_t> Frame;
  } cases[] = {
      {"right, header and 8 bytes quoted", FromWan(1, router, kPublic, Icmp(11, 0, header))},
      {"right, the whole echo quoted", FromWan(1, router, kPublic, Icmp(3, 0, whole))},
      {"outer ip checksum off", sums::Spoiled(FromWan(1, router, kPublic, Icmp(11, 0, header)), kIp + 10)},
      {"icmp checksum off", sums::Spoiled(FromWan(1, router, kPublic, Icmp(11, 0, header)), kL4 + 3)},
      {"quoted header checksum off", [&] {
         auto f = FromWan(1, router, kPublic, Icmp(11, 0, header));
         f[quoted + 10] ^= 0x21;
         // The ICMP checksum made right over the damaged quote: only the quote is off.
         f[kL4 + 2] = f[kL4 + 3] = 0;
         WriteBe16(f.data() + kL4 + 2, static_cast<uint16_t>(~Folded(Sum(f.data() + kL4, f.size() - kL4))));
         return f;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto back = One(Receive(Eth0, c.Frame));
    ASSERT_EQ(AddrAt(back, kIp + 16), kHost);
    EXPECT_EQ(AddrAt(back, quoted + 12), kHost);
    EXPECT_EQ(Be16At(back, quoted + 20 + 4), 0x0777);
    EXPECT_EQ(sums::SumsOf(back), sums::SumsOf(c.Frame));
  }
}

// The datagram an ICMP error quotes, with an Ethernet header's room before it, so its own
// checksums can be summed as a frame's.
std::vector<uint8_t> QuotedFrame(const std::vector<uint8_t>& error) {
  std::vector<uint8_t> q(sums::kIpAt + (error.size() - (kL4 + 8)), 0);
  std::copy(error.begin() + kL4 + 8, error.end(), q.begin() + sums::kIpAt);
  return q;
}

// The frame with a new ICMP checksum, made right over what it holds.
std::vector<uint8_t> WithRightIcmpSum(std::vector<uint8_t> f) {
  f[kL4 + 2] = f[kL4 + 3] = 0;
  WriteBe16(f.data() + kL4 + 2, static_cast<uint16_t>(~Folded(Sum(f.data() + kL4, f.size() - kL4))));
  return f;
}

// An error about a translated TCP or UDP flow (a port unreachable, a datagram too big for the
// path, a time exceeded on the way) quotes the packet as it left; the host gets it with the quote
// as it sent it, or its stack never learns of the error (a path MTU it never lowers, a closed
// port it keeps waiting on). Every checksum keeps whatever error it came with, the quoted
// transport checksum included when the whole datagram is quoted.
TEST_F(NatEngineTest, IcmpErrorsAboutTcpAndUdpFlowsReachTheHost) {
  const uint32_t router = Ip(198, 51, 100, 1);
  const std::string data(24, 'q');
  const struct {
    const char* Name;
    uint8_t Protocol;
    std::vector<uint8_t> Out;
  } flows[] = {
      {"tcp", 6, Tcp(1025, 80, 0x02, 1000, 0, data)},
      {"udp", 17, Udp(1025, 53, std::vector<uint8_t>(data.begin(), data.end()))},
  };
  for (const auto& flow : flows) {
    const auto left = One(SendOut("eth0", IpFrame(flow.Protocol, kHost, kServer, flow.Out)));
    const std::vector<uint8_t> header(left.begin() + kIp, left.begin() + kL4 + 8);
    const std::vector<uint8_t> whole(left.begin() + kIp, left.end());
    const struct {
      const char* Name;
      std::vector<uint8_t> Frame;
    } cases[] = {
        {"port unreachable from the server, header and 8 bytes",
         FromWan(1, kServer, kPublic, Icmp(3, 0, header))},
        {"too big from a router, whole datagram", [&] {
           auto f = FromWan(1, router, kPublic, Icmp(3, 0, whole));
           f[kL4 + 1] = 4;  // fragmentation needed; the next-hop MTU in bytes 6 and 7
           WriteBe16(f.data() + kL4 + 6, 1400);
           return WithRightIcmpSum(f);
         }()},
        {"time exceeded, whole datagram", FromWan(1, router, kPublic, Icmp(11, 0, whole))},
        {"icmp checksum off", sums::Spoiled(FromWan(1, router, kPublic, Icmp(11, 0, whole)), kL4 + 2)},
        {"outer ip checksum off", sums::Spoiled(FromWan(1, router, kPublic, Icmp(3, 0, header)), kIp + 11)},
        {"quoted transport checksum off", [&] {
           auto f = FromWan(1, router, kPublic, Icmp(11, 0, whole));
           f[f.size() - 1] ^= 0x21;  // the quoted payload's last byte
           return WithRightIcmpSum(f);
         }()},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(flow.Name) + ": " + c.Name);
      const auto back = One(Receive(Eth0, c.Frame));
      const size_t quoted = kL4 + 8;
      ASSERT_EQ(AddrAt(back, kIp + 16), kHost);
      EXPECT_EQ(AddrAt(back, quoted + 12), kHost);
      EXPECT_EQ(AddrAt(back, quoted + 16), kServer);
      EXPECT_EQ(Be16At(back, quoted + 20), 1025);
      EXPECT_EQ(Be16At(back, quoted + 22), flow.Protocol == 6 ? 80 : 53);
      EXPECT_EQ(sums::SumsOf(back), sums::SumsOf(c.Frame));  // the quoted IP header's too
      if (back.size() - quoted == whole.size()) {
        EXPECT_EQ(sums::SumsOf(QuotedFrame(back)), sums::SumsOf(QuotedFrame(c.Frame)));
      }
    }

    // Errors that name no flow of this mapping pass as they came.
    const auto changed = [&](size_t at, uint8_t bits) {
      auto q = header;
      q[at] ^= bits;
      return FromWan(1, router, kPublic, Icmp(3, 0, q));
    };
    const struct {
      const char* Name;
      std::vector<uint8_t> Frame;
    } strays[] = {
        {"another peer", changed(16 + 3, 0x01)},
        {"another peer port", changed(20 + 3, 0x01)},
        {"another public port", changed(20 + 1, 0x07)},
        {"another public address", changed(12 + 3, 0x01)},
        {"a later fragment quoted", changed(7, 0x03)},
    };
    for (const auto& c : strays) {
      SCOPED_TRACE(std::string(flow.Name) + ": " + c.Name);
      EXPECT_EQ(One(Receive(Eth0, c.Frame)), c.Frame);
    }
    Seconds(120);
  }
}

// A LAN host's error about a packet that came in through a mapping (its port has closed) leaves
// from the public address, quoting the public address and port the peer sent to; otherwise the
// peer cannot match it to its flow, and the host's own address would leave the network.
TEST_F(NatEngineTest, IcmpErrorsFromTheLanAboutATranslatedFlowLeaveTranslated) {
  for (const uint8_t protocol : {uint8_t{6}, uint8_t{17}}) {
    SCOPED_TRACE(protocol);
    const auto flow = [&](uint16_t sport, uint16_t dport) {
      return protocol == 6 ? Tcp(sport, dport, 0x18, 5000, 1001, "late")
                           : Udp(sport, dport, {'l', 'a', 't', 'e'});
    };
    SendOut("eth0", IpFrame(protocol, kHost, kServer, protocol == 6 ? Tcp(1025, 80, 0x02) : flow(1025, 80)));
    const auto in = One(Receive(Eth0, FromWan(protocol, kServer, kPublic, flow(80, 50000))));
    ASSERT_EQ(AddrAt(in, kIp + 16), kHost);
    const std::vector<uint8_t> whole(in.begin() + kIp, in.end());
    const auto error = IpFrame(1, kHost, kServer, Icmp(3, 0, whole));
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(damaged);
      const auto frame = damaged ? sums::Spoiled(error, kL4 + 3) : error;
      const auto out = One(SendOut("eth0", frame));
      ASSERT_EQ(AddrAt(out, kIp + 12), kPublic);
      EXPECT_EQ(AddrAt(out, kL4 + 8 + 12), kServer);
      EXPECT_EQ(AddrAt(out, kL4 + 8 + 16), kPublic);
      EXPECT_EQ(Be16At(out, kL4 + 8 + 22), 50000);
      EXPECT_EQ(sums::SumsOf(out), sums::SumsOf(frame));
      EXPECT_EQ(sums::SumsOf(QuotedFrame(out)), sums::SumsOf(QuotedFrame(frame)));
    }
    // About a flow that has no mapping: as it came.
    auto other = whole;
    other[20 + 1] ^= 0x01;  // another peer port
    const auto stray = IpFrame(1, kHost, kServer, Icmp(3, 0, other));
    EXPECT_EQ(One(SendOut("eth0", stray)), stray);
    Seconds(120);
  }
}

// The pieces of a fragmented datagram after the first carry no ports: they take the address the
// first piece was given, or the receiver never puts the datagram together (a large DNS answer, a
// VPN's datagrams). Pieces of datagrams whose first piece was not translated, or came too long
// ago, leave as they came.
TEST_F(NatEngineTest, LaterFragmentsFollowTheirFirst) {
  SendOut("eth0", IpFrame(6, kHost, kServer, Tcp(1025, 80, 0x02)));  // opens the TCP mapping
  const std::vector<uint8_t> udpData(40, 0x5A);
  const std::string tcpData(40, 't');
  const auto withId = [](std::vector<uint8_t> f, uint16_t id) {
    WriteBe16(f.data() + kIp + 4, id);
    sums::SealIpHeader(f.data() + kIp);
    return f;
  };
  const struct {
    const char* Name;
    std::vector<uint8_t> Frame;
    bool FromHost;
  } cases[] = {
      {"udp from the host", withId(IpFrame(17, kHost, kServer, Udp(1025, 53, udpData)), 0x1111), true},
      {"udp to the host", withId(FromWan(17, kServer, kPublic, Udp(53, 50000, udpData)), 0x2222), false},
      {"tcp to the host",
       withId(FromWan(6, kServer, kPublic, Tcp(80, 50000, 0x18, 7001, 1001, tcpData)), 0x3333), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto pieces = sums::FirstFragment(c.Frame, 24);
    const size_t addressAt = c.FromHost ? kIp + 12 : kIp + 16;
    const uint32_t translated = c.FromHost ? kPublic : kHost;
    const auto pass = [&](const std::vector<uint8_t>& f) {
      return One(c.FromHost ? SendOut("eth0", f) : Receive(Eth0, f));
    };
    // A last piece before any first piece of its datagram: nothing to follow.
    EXPECT_EQ(pass(pieces.Last), pieces.Last);

    const auto first = pass(pieces.First);
    ASSERT_EQ(AddrAt(first, addressAt), translated);
    for (const int copy : {1, 2}) {  // a piece sent again follows too
      SCOPED_TRACE(copy);
      const auto last = pass(pieces.Last);
      EXPECT_EQ(AddrAt(last, addressAt), translated);
      EXPECT_EQ(sums::SumsOf(last).Ip, 0xFFFF);
      EXPECT_TRUE(std::equal(last.begin() + kL4, last.end(), pieces.Last.begin() + kL4));
    }
    // The joined datagram is whole: the first piece's checksum covers the later bytes.
    std::vector<uint8_t> rest(pieces.Rest);
    EXPECT_EQ(sums::SumsOf(first, rest).Transport, 0xFFFF);

    // Another datagram's piece (another identification) and, later, this one's after the time a
    // receiver waits for the rest.
    const auto other = withId(pieces.Last, 0x4444);
    EXPECT_EQ(pass(other), other);
    Seconds(29);
    EXPECT_EQ(AddrAt(pass(pieces.Last), addressAt), translated);
    Seconds(1);
    EXPECT_EQ(pass(pieces.Last), pieces.Last);
  }
}

TEST_F(NatEngineTest, PptpCallOpensItsGreMapping) {
  const uint32_t pptp = Ip(203, 0, 113, 9);
  // Outgoing-call request: length, message type 1, magic, control type 7, reserved, call id.
  std::string request(32, '\0');
  request[3] = 32;
  request[1 + 2] = 1;
  request[8] = 0, request[9] = 7;
  request[12] = 0x12, request[13] = 0x34;
  SendOut("eth0", IpFrame(6, kHost, pptp, Tcp(1030, 1723, 0x02)));
  SendOut("eth0", IpFrame(6, kHost, pptp, Tcp(1030, 1723, 0x18, 1001, 1, request)));

  std::vector<uint8_t> gre = {0x30, 0x01, 0x88, 0x0B, 0x00, 0x00, 0x12, 0x34};
  const auto out = One(SendOut("eth0", IpFrame(47, kHost, pptp, gre)));
  EXPECT_EQ(AddrAt(out, kIp + 12), kPublic);
  EXPECT_EQ(Be16At(out, kL4 + 6), 50000);
  EXPECT_TRUE(ChecksumsValid(out));

  // A damaged IP header stays damaged.
  const auto damaged = sums::Spoiled(IpFrame(47, kHost, pptp, gre), kIp + 10);
  EXPECT_EQ(sums::SumsOf(One(SendOut("eth0", damaged))), sums::SumsOf(damaged));

  gre[6] = 50000 >> 8, gre[7] = 50000 & 0xFF;
  const auto back = One(Receive(Eth0, FromWan(47, pptp, kPublic, gre)));
  EXPECT_EQ(AddrAt(back, kIp + 16), kHost);
  EXPECT_EQ(Be16At(back, kL4 + 6), 0x1234);
  EXPECT_TRUE(ChecksumsValid(back));
  const auto damagedBack = sums::Spoiled(FromWan(47, pptp, kPublic, gre), kIp + 11);
  EXPECT_EQ(sums::SumsOf(One(Receive(Eth0, damagedBack))), sums::SumsOf(damagedBack));

  // The request sent again (a retransmission) opens no second public call id for the host.
  SendOut("eth0", IpFrame(6, kHost, pptp, Tcp(1030, 1723, 0x18, 1001, 1, request)));
  gre[6] = 0x12, gre[7] = 0x34;
  EXPECT_EQ(Be16At(One(SendOut("eth0", IpFrame(47, kHost, pptp, gre))), kL4 + 6), 50000);
  gre[6] = 50001 >> 8, gre[7] = 50001 & 0xFF;
  const auto second = FromWan(47, pptp, kPublic, gre);
  EXPECT_EQ(One(Receive(Eth0, second)), second);

  // A later fragment of a GRE datagram holds data, not a GRE header, whatever its bytes say.
  for (const bool fromHost : {true, false}) {
    SCOPED_TRACE(fromHost);
    gre[6] = fromHost ? 0x12 : 50000 >> 8, gre[7] = fromHost ? 0x34 : 50000 & 0xFF;
    auto piece = fromHost ? IpFrame(47, kHost, pptp, gre) : FromWan(47, pptp, kPublic, gre);
    WriteBe16(piece.data() + kIp + 6, 0x0003);  // offset 24 bytes, last fragment
    WriteBe16(piece.data() + kIp + 10, 0);
    WriteBe16(piece.data() + kIp + 10, static_cast<uint16_t>(~Folded(Sum(piece.data() + kIp, 20))));
    EXPECT_EQ(One(fromHost ? SendOut("eth0", piece) : Receive(Eth0, piece)), piece);
  }

  // GRE with an unknown call id never opens a mapping.
  std::vector<uint8_t> unknown = {0x30, 0x01, 0x88, 0x0B, 0x00, 0x00, 0x55, 0x55};
  const auto stray = IpFrame(47, kHost, pptp, unknown);
  EXPECT_EQ(One(SendOut("eth0", stray)), stray);
}

TEST_F(NatEngineTest, MappingsExpireAfterTwoMinutesWithoutTraffic) {
  SendOut("eth0", IpFrame(6, kHost, kServer, Tcp(1025, 80, 0x02)));
  SendOut("eth0", IpFrame(17, kHost, kServer, Udp(1025, 53, {1})));
  Seconds(60);
  Receive(Eth0, FromWan(6, kServer, kPublic, Tcp(80, 50000, 0x12)));  // traffic refreshes
  Seconds(60);
  EXPECT_EQ(TableSize(6), 1u);
  EXPECT_EQ(TableSize(17), 0u);
  Seconds(59);
  EXPECT_EQ(TableSize(6), 1u);
  Seconds(1);
  EXPECT_EQ(TableSize(6), 0u);
  const auto stale = FromWan(6, kServer, kPublic, Tcp(80, 50000, 0x10));
  EXPECT_EQ(One(Receive(Eth0, stale)), stale);
}

TEST_F(NatEngineTest, PortsTableAndCounters) {
  const auto syn = IpFrame(6, kHost, kServer, Tcp(1025, 80, 0x02));
  SendOut("eth0", syn);
  const auto reply = FromWan(6, kServer, kPublic, Tcp(80, 50000, 0x12));
  Receive(Eth0, reply);
  std::vector<uint8_t> out;
  ASSERT_EQ(Run(k::GetNATPortsTable, {6}, 30, &out), ndisapi::STATUS_SUCCESS);
  ASSERT_EQ(out.size(), 15u);
  ndisapi::PORT_NAT_DATA record;
  std::memcpy(&record, out.data(), 15);
  const ndisapi::PORT_NAT_DATA expected{6, kServer, kHost, htons(80), htons(1025), 50000};
  EXPECT_EQ(std::memcmp(&record, &expected, 15), 0);
  ASSERT_EQ(Run(k::GetNATPortsTable, {17}, 15, &out), ndisapi::STATUS_SUCCESS);
  EXPECT_TRUE(out.empty());

  ASSERT_EQ(Run(k::GetNATCounters, {}, 16, &out), ndisapi::STATUS_SUCCESS);
  ndisapi::NAT_COUNT_DATA counters;
  std::memcpy(&counters, out.data(), 16);
  EXPECT_EQ(counters.BytesToPublic, syn.size());
  EXPECT_EQ(counters.BytesToPrivate, reply.size());
}

TEST_F(NatEngineTest, LogKeepsNewMappingsOnlyWhileAnEventIsRegisteredAndDropsTheOldest) {
  SendOut("eth0", IpFrame(17, kHost, kServer, Udp(1000, 53, {1})));
  EXPECT_NE(Run(k::GetLogEntry, {}, 15), ndisapi::STATUS_SUCCESS);

  auto event = NewEvent();
  ASSERT_EQ(Run(k::SetLogEvent, U32s({7}), 0, nullptr, event), ndisapi::STATUS_SUCCESS);
  const uint16_t first = 2000;
  for (uint32_t i = 0; i <= NatEngine::kLogCapacity; ++i)
    SendOut("eth0", IpFrame(17, kHost, kServer, Udp(static_cast<uint16_t>(first + i), 53, {1})));
  uint64_t signals = 0;
  ASSERT_EQ(read(event->Descriptor(), &signals, 8), 8);
  EXPECT_EQ(signals, NatEngine::kLogCapacity + 1);

  std::vector<uint8_t> out;
  ASSERT_EQ(Run(k::GetLogEntry, {}, 15, &out), ndisapi::STATUS_SUCCESS);
  ndisapi::PORT_NAT_DATA record;
  std::memcpy(&record, out.data(), 15);
  // The very first one was dropped.
  const ndisapi::PORT_NAT_DATA expected{17, kServer, kHost, htons(53), htons(first + 1), 50002};
  EXPECT_EQ(std::memcmp(&record, &expected, 15), 0);
  for (uint32_t i = 1; i < NatEngine::kLogCapacity; ++i)
    ASSERT_EQ(Run(k::GetLogEntry, {}, 15), ndisapi::STATUS_SUCCESS);
  EXPECT_NE(Run(k::GetLogEntry, {}, 15), ndisapi::STATUS_SUCCESS);
}

TEST_F(NatEngineTest, DnsQueriesGoToTheServerAndRepliesKeepTheAskedAddressPerQuery) {
  const uint32_t dns = Ip(192, 168, 0, 1);
  ASSERT_EQ(Run(k::SetClientToNAT, U32s({HandleOf("lan0"), dns, 0}), 0), ndisapi::STATUS_SUCCESS);
  const uint32_t asked[2] = {Ip(8, 8, 8, 8), Ip(9, 9, 9, 9)};
  const uint16_t ids[2] = {0x1111, 0x2222};
  for (int i = 0; i < 2; ++i) {
    const auto query = IpFrame(17, kHost, asked[i], Udp(3333, 53, {uint8_t(ids[i] >> 8),
                                                                   uint8_t(ids[i]), 1, 0}),
                               kLanMac, kHostMac);
    const auto up = One(Receive(Lan, query));
    EXPECT_EQ(AddrAt(up, kIp + 16), dns);
    EXPECT_TRUE(ChecksumsValid(up));
    // A damaged query or one sent without a UDP checksum is redirected as it is.
    const auto damaged = sums::Spoiled(query, kL4 + 7);
    EXPECT_EQ(sums::SumsOf(One(Receive(Lan, damaged))), sums::SumsOf(damaged));
    auto none = query;
    none[kL4 + 6] = none[kL4 + 7] = 0;
    EXPECT_EQ(Be16At(One(Receive(Lan, none)), kL4 + 6), 0);
  }
  const struct {
    const char* Name;
    uint32_t From;
    uint16_t Id;
    uint32_t Expected;
  } replies[] = {
      {"second query", dns, 0x2222, asked[1]},
      {"first query", dns, 0x1111, asked[0]},
      {"unknown id", dns, 0x3333, dns},
      {"not from the server", Ip(192, 168, 0, 2), 0x1111, Ip(192, 168, 0, 2)},
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.Name);
    const auto reply = IpFrame(17, c.From, kHost, Udp(53, 3333, {uint8_t(c.Id >> 8), uint8_t(c.Id), 0x81, 0x80}),
                               kHostMac, kLanMac);
    const auto down = One(SentOn(Lan, reply, "lan0"));
    EXPECT_EQ(AddrAt(down, kIp + 12), c.Expected);
    EXPECT_TRUE(ChecksumsValid(down));
    const auto damaged = sums::Spoiled(reply, kIp + 10);
    EXPECT_EQ(sums::SumsOf(One(SentOn(Lan, damaged, "lan0"))), sums::SumsOf(damaged));
  }
  Seconds(10);
  const auto late = IpFrame(17, dns, kHost, Udp(53, 3333, {0x11, 0x11, 0x81, 0x80}), kHostMac, kLanMac);
  EXPECT_EQ(One(SentOn(Lan, late, "lan0")), late);
}

// A dial-up provider: SetProviderToNAT with its flag takes the addresses of the WAN link whose
// line-up carries the public address (byte-swapped at byte 584 of its protocol buffer); from then
// on a LAN client's redirected DNS query leaves through the provider, its frame addressed from
// the link's local address to its remote one. Without the flag, or with no link holding the
// address, the query goes up to the stack as before.
TEST_F(NatEngineTest, DialUpProviderSendsRedirectedDnsQueriesOverItsLinkWithTheLinksAddresses) {
  const uint32_t dns = Ip(198, 51, 100, 53);
  ASSERT_EQ(Run(k::SetClientToNAT, U32s({HandleOf("lan0"), dns, 0}), 0), ndisapi::STATUS_SUCCESS);
  const uint8_t remote[6] = {0x20, 0x41, 9, 9, 9, 9};
  const std::array<uint8_t, 6> local = {0x20, 0x41, 7, 7, 7, 7};
  platform::ndis::WanLineUp lineUp;
  lineUp.MaximumTotalSize = 1500;
  std::memcpy(lineUp.RemoteAddress, remote, 6);
  Tcpip.SetWanLocalAddress(local);  // the protocol names its end of the link at line-up
  lineUp.ProtocolBuffer.assign(1024, 0);
  const uint32_t swapped = __builtin_bswap32(kPublic);
  std::memcpy(lineUp.ProtocolBuffer.data() + 584, &swapped, 4);
  Wan2.IndicateStatus(platform::ndis::NDIS_STATUS_WAN_LINE_UP, &lineUp);

  const auto query = IpFrame(17, kHost, Ip(8, 8, 8, 8), Udp(3333, 53, {0x12, 0x34, 1, 0}),
                             kLanMac, kHostMac);
  // In this order: the dial-up flag, once taken, stays.
  const struct {
    const char* Name;
    uint32_t Address;
    uint32_t Flag;
    bool OverTheLink;
  } Cases[] = {
      {"without the flag", kPublic, 0, false},
      {"no link holds the address", Ip(1, 2, 3, 5), 1, false},
      {"the link holds the address", kPublic, 1, true},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(Run(k::SetProviderToNAT, U32s({HandleOf("wan2"), c.Address, c.Flag}), 0),
              ndisapi::STATUS_SUCCESS);
    Lan.IndicateReceive(query);
    const auto up = Tcpip.TakeReceived();
    const auto sent = Wan2.TakeSent();
    EXPECT_TRUE(Eth0.TakeSent().empty());
    EXPECT_TRUE(Lan.TakeSent().empty());
    const auto& frame = c.OverTheLink ? sent : up;
    EXPECT_EQ((c.OverTheLink ? up : sent).size(), 0u);
    ASSERT_EQ(frame.size(), 1u);
    ASSERT_GE(frame[0].size(), kL4 + 8);
    EXPECT_EQ(AddrAt(frame[0], kIp + 16), dns);
    EXPECT_TRUE(ChecksumsValid(frame[0]));
    if (c.OverTheLink) {
      EXPECT_EQ(std::memcmp(frame[0].data(), remote, 6), 0);
      EXPECT_EQ(std::memcmp(frame[0].data() + 6, local.data(), 6), 0);
    }
  }
}

TEST(NatTableTest, AFullTableReusesThePortOfTheMappingClosestToExpiry) {
  NatTable table;
  NatMapping m{};
  for (uint32_t i = 0; i < NatTable::kSlots; ++i) {
    m.RemoteAddress = i;
    m.Countdown = i == 4321 ? 3 : 100 + i % 7;
    ASSERT_EQ(table.Add(m)->PublicPort, NatTable::kBase + i);
  }
  m.RemoteAddress = 0xABCDEF;
  m.Countdown = kNatIdleSeconds;
  EXPECT_EQ(table.Add(m)->PublicPort, NatTable::kBase + 4321);
  EXPECT_EQ(table.Count(), NatTable::kSlots);
  EXPECT_EQ(table.Find(4321, 0, 0, 0), nullptr);
  EXPECT_NE(table.Find(0xABCDEF, 0, 0, 0), nullptr);
  // The cursor moved past the reused slot; freed slots are found from there.
  for (int s = 0; s < 106; ++s) table.Sweep();
  EXPECT_EQ(table.Count(), 1u);
  EXPECT_EQ(table.Add(m)->PublicPort, NatTable::kBase + 4322);
}

}  // namespace
}  // namespace zv::driver::test
