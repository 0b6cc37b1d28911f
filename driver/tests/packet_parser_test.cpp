/*
 * Checks header detection and checksum upkeep on frames built in memory, without a running driver.
 * Load copies a frame into a PacketBuffer and parses it, and the tests then read the offsets and
 * flags that ParsePacket left there. Ready goes further and fills in right checksums, which the
 * update tests need as a starting point before they move addresses and ports through the setters.
 * Results are judged by sums taken over the bytes as a receiver would, so a checksum wrong
 * beforehand must stay wrong by the same amount.
 */
#include "driver/packet_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "driver/packet_fields.h"
#include "driver/tests/checksum_sums.h"
#include "driver/tests/frames.h"

namespace zv::driver {
namespace {

using namespace test;

// The length has to be set before ParsePacket, which checks the headers against it. The buffer
// starts zeroed and the frame must fit in it, since the copy is not bounded here.
PacketBuffer Load(const std::vector<uint8_t>& frame) {
  PacketBuffer packet{};
  std::memcpy(packet.Record.Buffer, frame.data(), frame.size());
  packet.Record.Length = static_cast<uint32_t>(frame.size());
  ParsePacket(packet);
  return packet;
}

enum Found { None, IpOnly, Tcp, Udp, Icmp };

// An offset of 0 can mean "no IP header" because the Ethernet header comes first in every frame.
// IpOnly is an accepted IP header without a usable transport header, as in a later fragment.
Found What(const PacketBuffer& p) {
  if (!p.IpOffset) return None;
  if (p.HasTcp) return Tcp;
  if (p.HasUdp) return Udp;
  if (p.HasIcmp) return Icmp;
  return IpOnly;
}

TEST(PacketParserTest, FindsOnlyHeadersTheFrameReallyHolds) {
  const struct {
    const char* Name;
    // The first rejected rows break one rule each: the version must be 4, the header at least 5
    // words, and header and total length must fit the frame. A first fragment still counts as TCP
    // as long as its TCP header is whole; a later one, here at offset 1480, holds only data even
    // where the protocol says UDP.
    std::vector<uint8_t> Frame;
    Found Expected;
  } cases[] = {
      {"arp", ArpRequest(), None},
      {"udp", Ipv4Frame(UdpSegment(10)), Udp},
      {"version 6 under the IPv4 type", Ipv4Frame(UdpSegment(10), {.Version = 6}), None},
      {"header length 16", Ipv4Frame(UdpSegment(10), {.HeaderWords = 4}), None},
      {"header past the frame", Ipv4Frame(UdpSegment(10), {.HeaderWords = 15, .FrameTrim = 40}), None},
      {"total length past the frame", Ipv4Frame(UdpSegment(10), {.TotalLengthDelta = 1}), None},
      {"tcp header cut short", Ipv4Frame(std::vector<uint8_t>(10, 0), {.Protocol = 6}), IpOnly},
      {"second fragment", Ipv4Frame(UdpSegment(100), {.FragmentWord = 1480 / 8}), IpOnly},
      {"first fragment with 30 bytes of tcp", Ipv4Frame(TcpSegment(30), {.Protocol = 6, .FragmentWord = 0x2000}), Tcp},
      {"icmp", Ipv4Frame(IcmpEcho(4), {.Protocol = 1}), Icmp},
      {"ip options", Ipv4Frame(UdpSegment(3), {.HeaderWords = 6}), Udp},
      {"ethernet header only", EthernetHeader(0x0800), None},
      {"padded frame", [] {
         auto f = Ipv4Frame(UdpSegment(20));
         // Ethernet pads short frames, so bytes beyond the IP total length are no reason to refuse
         // one.
         f.resize(f.size() + 4, 0);
         return f;
       }(), Udp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const PacketBuffer packet = Load(c.Frame);
    EXPECT_EQ(What(packet), c.Expected);
    if (c.Expected == Udp) {
      // With 6 header words the UDP header starts at 14 + 24 = 38, not at a fixed 34.
      EXPECT_EQ(packet.TransportOffset, 14 + packet.IpHeaderLength);
    }
  }
}

// Sum over the segment, pseudo-header included: a correct checksum folds to 0xFFFF.
uint16_t VerifySum(const PacketBuffer& p, bool pseudo) {
  const uint8_t* ip = p.Record.Buffer + p.IpOffset;
  // Taken from the IP header rather than the frame, so padding does not enter the sum.
  const uint32_t length = p.IpTotalLength - p.IpHeaderLength;
  const uint8_t* s = p.Record.Buffer + p.TransportOffset;
  uint32_t sum = 0;
  // An odd last byte counts as the high half of a word whose low half is zero.
  for (uint32_t i = 0; i < length; i += 2)
    sum += static_cast<uint32_t>(s[i] << 8 | (i + 1 < length ? s[i + 1] : 0));
  // The pseudo-header is both addresses (bytes 12 to 19), the protocol (byte 9) and the segment
  // length. TCP and UDP cover it, ICMP does not.
  if (pseudo) {
    for (int i = 12; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    sum += length + ip[9];
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

TEST(PacketParserTest, ChecksumsOfOddLengthsNeverWritePastTheDatagram) {
  for (size_t payload : {0, 1, 2, 7, 33}) {
    SCOPED_TRACE(payload);
    for (auto frame : {Ipv4Frame(TcpSegment(payload), {.Protocol = 6}),
                       Ipv4Frame(UdpSegment(payload)), Ipv4Frame(IcmpEcho(payload), {.Protocol = 1})}) {
      PacketBuffer packet = Load(frame);
      // An odd length tempts a checksum routine to write a zero pad byte behind the data. This
      // marker would show it.
      packet.Record.Buffer[frame.size()] = 0xEE;  // the byte after the frame
      // All four are called on each kind of frame, so a routine for an absent protocol must leave
      // the packet alone; otherwise the final sum would not come to 0xFFFF.
      RecomputeIpChecksum(packet);
      RecomputeTcpChecksum(packet);
      RecomputeUdpChecksum(packet);
      RecomputeIcmpChecksum(packet);
      EXPECT_EQ(packet.Record.Buffer[frame.size()], 0xEE);
      EXPECT_EQ(packet.Record.Length, frame.size());
      EXPECT_EQ(VerifySum(packet, !packet.HasIcmp), 0xFFFF);
    }
  }
}

std::vector<uint8_t> FrameOf(const PacketBuffer& p) {
  return {p.Record.Buffer, p.Record.Buffer + p.Record.Length};
}

// A frame with right checksums, its transport checksum spoiled when asked.
PacketBuffer Ready(const std::vector<uint8_t>& frame, bool spoiled = false) {
  PacketBuffer p = Load(frame);
  RecomputeIpChecksum(p);
  RecomputeTcpChecksum(p);
  RecomputeUdpChecksum(p);
  RecomputeIcmpChecksum(p);
  // The low byte of the checksum field: offset 17 in TCP, 7 in UDP, 3 in ICMP. Flipping bits there
  // leaves the data as it was and the sum wrong.
  if (spoiled) p.Record.Buffer[p.TransportOffset + (p.HasTcp ? 17 : p.HasUdp ? 7 : 3)] ^= 0x21;
  return p;
}

// Every field a translation changes, moved through the setters, on every kind of packet: the
// sums a receiver takes are what they were, right or wrong.
TEST(ChecksumUpdateTest, ChangedFieldsLeaveEveryChecksumAsRightOrWrongAsItWas) {
  const struct {
    const char* Name;
    std::vector<uint8_t> Frame;
  } frames[] = {
      {"tcp", Ipv4Frame(TcpSegment(13), {.Protocol = 6})},
      {"udp", Ipv4Frame(UdpSegment(7))},
      {"icmp", Ipv4Frame(IcmpEcho(5), {.Protocol = 1})},
      {"tcp after ip options", Ipv4Frame(TcpSegment(2), {.Protocol = 6, .HeaderWords = 7})},
  };
  // 0 and all ones are the edge values of ones' complement arithmetic, where both stand for zero
  // and an update can slip between them.
  const uint32_t addresses[] = {0, 0xFFFFFFFF, 0x0A00A8C0, 0x12345678};
  const uint16_t ports[] = {0, 0xFFFF, 0x5000, 0x0100};
  for (const auto& f : frames) {
    for (const bool spoiled : {false, true}) {
      SCOPED_TRACE(std::string(f.Name) + (spoiled ? ", spoiled" : ""));
      PacketBuffer p = Ready(f.Frame, spoiled);
      // Taken once and compared after each change, so an error in one update stays in the packet
      // and shows up in the later comparisons too.
      const auto before = sums::SumsOf(FrameOf(p));
      for (const uint32_t a : addresses) {
        SetIpSource(p, a);
        SetIpDestination(p, ~a);
        EXPECT_EQ(IpSource(p), a);
        EXPECT_EQ(sums::SumsOf(FrameOf(p)), before) << a;
        // ICMP has no ports, so only the addresses are moved for it.
        if (!HasPorts(p)) continue;
        for (const uint16_t port : ports) {
          SetSourcePort(p, port);
          SetDestinationPort(p, static_cast<uint16_t>(~port));
          EXPECT_EQ(sums::SumsOf(FrameOf(p)), before) << port;
        }
      }
    }
  }
}

TEST(ChecksumUpdateTest, UdpZeroMeansNoChecksumAndAComputedZeroIsWrittenAsAllOnes) {
  PacketBuffer p = Ready(Ipv4Frame(UdpSegment(7)));
  uint8_t* check = p.Record.Buffer + p.TransportOffset + 6;
  // The source port that makes the datagram's checksum come out as zero.
  const uint16_t port = SourcePort(p);
  uint16_t zeroing = 0;
  // The counter is 32 bits wide because a 16-bit one would wrap at 0xFFFF and the loop would not
  // end. Each try works on a copy, so p and the pointer into its buffer are not touched.
  for (uint32_t candidate = 0; candidate <= 0xFFFF; ++candidate) {
    PacketBuffer q = p;
    StoreU16(q.Record.Buffer + q.TransportOffset, static_cast<uint16_t>(candidate));
    RecomputeUdpChecksum(q);
    if (ReadBe16(q.Record.Buffer + q.TransportOffset + 6) == 0) {
      zeroing = static_cast<uint16_t>(candidate);
      break;
    }
  }
  // The ports must differ, or the setter would have no change to carry into the checksum.
  ASSERT_NE(zeroing, port);
  SetSourcePort(p, zeroing);
  // A zero in this field tells the receiver there is no checksum. 0xFFFF has the same value in
  // ones' complement, so it keeps the datagram covered.
  EXPECT_EQ(ReadBe16(check), 0xFFFF);
  EXPECT_EQ(sums::SumsOf(FrameOf(p)), sums::kRight);
  // Moving back starts from the stored 0xFFFF, which must work as a starting value like any other.
  SetSourcePort(p, port);
  EXPECT_EQ(sums::SumsOf(FrameOf(p)), sums::kRight);

  // The sender left the checksum out. The setters have to keep the zero, since an update would
  // turn it into a number the receiver checks and finds wrong.
  check[0] = check[1] = 0;
  SetIpDestination(p, 0x01020304);
  SetSourcePort(p, zeroing);
  EXPECT_EQ(ReadBe16(check), 0);
}

// A later fragment carries no transport header: only the IP header's checksum moves, and not one
// byte of the data after it changes.
TEST(ChecksumUpdateTest, ALaterFragmentGetsOnlyItsIpHeaderUpdated) {
  // Offset 3 counts in units of 8 bytes, so the data starts 24 bytes into the original payload.
  // The protocol field still says TCP, and a setter trusting it alone would write into the data.
  PacketBuffer p = Ready(Ipv4Frame(TcpSegment(40), {.Protocol = 6, .FragmentWord = 0x0003}));
  ASSERT_FALSE(p.HasTcp);
  const auto before = FrameOf(p);
  SetIpSource(p, 0x01020304);
  const auto after = FrameOf(p);
  EXPECT_EQ(sums::SumsOf(after).Ip, 0xFFFF);
  // 34 is the 14 bytes of Ethernet header plus the 20 of IP; the data begins there.
  EXPECT_TRUE(std::equal(before.begin() + 34, before.end(), after.begin() + 34));
}

TEST(PacketParserTest, AddressHashAddsTheTwoHalvesOfTheLittleEndianWord) {
  const uint8_t address[4] = {192, 168, 1, 10};  // x = 0x0A01A8C0
  // 0xA8C0 + 0x0A01 = 0xB2C1, or 45761. That gives bucket 193 of 256 and 65 of 128.
  EXPECT_EQ(AddressHash(address), 0xA8C0u + 0x0A01u);
  EXPECT_EQ(AddressBucket256(address), (0xA8C0u + 0x0A01u) % 256);
  EXPECT_EQ(AddressBucket128(address), (0xA8C0u + 0x0A01u) % 128);
}

}  // namespace
}  // namespace zv::driver
