#include "driver/packet_parser.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/tests/frames.h"

namespace zv::driver {
namespace {

using namespace test;

PacketBuffer Load(const std::vector<uint8_t>& frame) {
  PacketBuffer packet{};
  std::memcpy(packet.Record.Buffer, frame.data(), frame.size());
  packet.Record.Length = static_cast<uint32_t>(frame.size());
  ParsePacket(packet);
  return packet;
}

enum Found { None, IpOnly, Tcp, Udp, Icmp };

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
         f.resize(f.size() + 4, 0);
         return f;
       }(), Udp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const PacketBuffer packet = Load(c.Frame);
    EXPECT_EQ(What(packet), c.Expected);
    if (c.Expected == Udp) {
      EXPECT_EQ(packet.TransportOffset, 14 + packet.IpHeaderLength);
    }
  }
}

// Sum over the segment, pseudo-header included: a correct checksum folds to 0xFFFF.
uint16_t VerifySum(const PacketBuffer& p, bool pseudo) {
  const uint8_t* ip = p.Record.Buffer + p.IpOffset;
  const uint32_t length = p.IpTotalLength - p.IpHeaderLength;
  const uint8_t* s = p.Record.Buffer + p.TransportOffset;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; i += 2)
    sum += static_cast<uint32_t>(s[i] << 8 | (i + 1 < length ? s[i + 1] : 0));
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
      packet.Record.Buffer[frame.size()] = 0xEE;  // the byte after the frame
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

TEST(PacketParserTest, AddressHashAddsTheTwoHalvesOfTheLittleEndianWord) {
  const uint8_t address[4] = {192, 168, 1, 10};  // x = 0x0A01A8C0
  EXPECT_EQ(AddressHash(address), 0xA8C0u + 0x0A01u);
  EXPECT_EQ(AddressBucket256(address), (0xA8C0u + 0x0A01u) % 256);
  EXPECT_EQ(AddressBucket128(address), (0xA8C0u + 0x0A01u) % 128);
}

}  // namespace
}  // namespace zv::driver
