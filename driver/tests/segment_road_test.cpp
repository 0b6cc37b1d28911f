// Large TCP segments from the stack through the driver (AdapterBinding::SendSegment): a run of
// data goes through the outbound chain once and leaves as the frames the chain would have made of
// each of its frames, with the counters counting every frame; whatever a stage must see frame by
// frame is refused, for the sender to cut.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "driver/tests/nat_fixture.h"
#include "platform/ndis/tcp_offload.h"

namespace zv::driver::test {
namespace {

namespace k = ndisapi::code;
using platform::ndis::NDIS_STATUS_NOT_SUPPORTED;
using platform::ndis::NDIS_STATUS_SUCCESS;
using platform::ndis::SegmentFrame;
using platform::ndis::VnetHeader;

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kRst = 0x04, kUrg = 0x20, kCwr = 0x80;
constexpr uint16_t kSegmentSize = 1460;

// A large segment from the host as the stack hands it over: its TCP checksum partial (the
// pseudo header's sum), its header saying how to cut it.
struct Large {
  VnetHeader Header;
  std::vector<uint8_t> Bytes;
};
Large LargeFrom(uint32_t source, uint32_t destination, uint16_t destinationPort, uint8_t flags,
                size_t payload, uint16_t segmentSize = kSegmentSize) {
  Large s;
  s.Bytes = IpFrame(6, source, destination, Tcp(1025, destinationPort, flags, 5000, 9000));
  for (size_t i = 0; i < payload; ++i) s.Bytes.push_back(static_cast<uint8_t>(i * 13 + i / 256));
  uint8_t* ip = s.Bytes.data() + kIp;
  WriteBe16(ip + 2, static_cast<uint16_t>(s.Bytes.size() - kIp));
  WriteBe16(ip + 10, 0);
  WriteBe16(ip + 10, static_cast<uint16_t>(~Folded(Sum(ip, 20))));
  const uint32_t tcpLength = static_cast<uint32_t>(s.Bytes.size() - kL4);
  WriteBe16(s.Bytes.data() + kL4 + 16, Folded(Sum(ip + 12, 8) + tcpLength + 6));
  s.Header.flags = platform::ndis::VIRTIO_NET_HDR_F_NEEDS_CSUM;
  s.Header.gso_type = platform::ndis::VIRTIO_NET_HDR_GSO_TCPV4;
  s.Header.gso_size = segmentSize;
  s.Header.hdr_len = 54;
  s.Header.csum_start = kL4;
  s.Header.csum_offset = 16;
  return s;
}

std::vector<std::vector<uint8_t>> Cut(Large s) {
  std::vector<std::vector<uint8_t>> frames;
  EXPECT_TRUE(SegmentFrame(s.Header, s.Bytes, [&](std::span<const uint8_t> f) {
    frames.emplace_back(f.begin(), f.end());
  }));
  return frames;
}

class SegmentRoadTest : public NatFixture {
 protected:
  // The NAT's byte counters: to the public side, to the private side.
  std::pair<uint64_t, uint64_t> Counters() {
    std::vector<uint8_t> out;
    EXPECT_EQ(Run(k::GetNATCounters, {}, 16, &out), ndisapi::STATUS_SUCCESS);
    uint64_t c[2] = {};
    if (out.size() == 16) std::memcpy(c, out.data(), 16);
    return {c[0], c[1]};
  }
  // What a segment sent through eth0 left as on the wire: the adapter's frames, and the frames
  // of the segments it took whole, cut (each segment's header and partial checksum checked).
  std::vector<std::vector<uint8_t>> Wire() {
    std::vector<std::vector<uint8_t>> frames = Eth0.TakeSent();
    for (auto& [header, bytes] : Eth0.TakeSentSegments()) {
      EXPECT_EQ(header.gso_type, platform::ndis::VIRTIO_NET_HDR_GSO_TCPV4);
      EXPECT_EQ(header.gso_size, kSegmentSize);
      EXPECT_EQ(header.flags, platform::ndis::VIRTIO_NET_HDR_F_NEEDS_CSUM);
      EXPECT_EQ(header.csum_start, kL4);
      EXPECT_EQ(header.csum_offset, 16);
      EXPECT_EQ(header.hdr_len, 54);
      const uint8_t* ip = bytes.data() + kIp;
      EXPECT_EQ(Folded(Sum(ip, 20)), 0xFFFF);
      EXPECT_EQ(ReadBe16(ip + 2), bytes.size() - kIp);
      const uint32_t tcpLength = static_cast<uint32_t>(bytes.size() - kL4);
      EXPECT_EQ(Be16At(bytes, kL4 + 16), Folded(Sum(ip + 12, 8) + tcpLength + 6));
      for (auto& f : Cut({header, bytes})) frames.push_back(std::move(f));
    }
    return frames;
  }
};

struct RoadCase {
  const char* Name;
  bool Nat;            // eth0 is the NAT's public side (the flow mapped by its SYN first)
  uint8_t Flags;
  size_t Payload;
  bool Whole;          // the adapter takes segments whole (else the driver cuts them)
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.Name; }

class SegmentRoadCaseTest : public SegmentRoadTest, public ::testing::WithParamInterface<RoadCase> {};

// Through the road or frame by frame, the same frames leave (addresses, ports, checksums,
// every header field), the NAT counts the same bytes, and the mapping stays the one mapping;
// every frame's checksums are right, checked byte-wise here.
TEST_P(SegmentRoadCaseTest, SegmentLeavesAsItsFramesWould) {
  const RoadCase& c = GetParam();
  if (c.Nat) {
    SetProvider("eth0", kPublic);
    ASSERT_EQ(SendOut("eth0", IpFrame(6, kHost, kServer, Tcp(1025, 80, 0x02, 4999))).size(), 1u);
  }
  Eth0.SetTakesSegments(c.Whole);
  const Large large = LargeFrom(kHost, kServer, 80, c.Flags, c.Payload);
  const auto start = Counters();
  Large sent = large;
  ASSERT_EQ(Tcpip.SendSegment("eth0", sent.Header, sent.Bytes), NDIS_STATUS_SUCCESS);
  const auto road = Wire();
  const auto middle = Counters();
  for (const auto& f : Cut(large)) Tcpip.SendFrame("eth0", f);
  const auto frames = Wire();
  const auto end = Counters();
  ASSERT_EQ(road.size(), (c.Payload + kSegmentSize - 1) / kSegmentSize);
  EXPECT_EQ(road, frames);
  EXPECT_EQ(middle.first - start.first, end.first - middle.first);
  EXPECT_EQ(middle.second - start.second, end.second - middle.second);
  size_t bytes = 0;
  for (const auto& f : road) {
    EXPECT_TRUE(ChecksumsValid(f));
    EXPECT_EQ(AddrAt(f, kIp + 12), c.Nat ? kPublic : kHost);
    if (c.Nat) {
      EXPECT_GE(Be16At(f, kL4), 50000);
    }
    bytes += f.size();
  }
  if (c.Nat) {
    EXPECT_EQ(middle.first - start.first, bytes);
    EXPECT_EQ(TableSize(6), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentRoadCaseTest,
    ::testing::Values(RoadCase{"NatCutByTheDriver", true, kAck, 10000, false},
                      RoadCase{"NatTakenWhole", true, kAck, 10000, true},
                      RoadCase{"NatPushedShortLastFrame", true, kAck | kPsh, 4000, true},
                      RoadCase{"NatLargestSegment", true, kAck, 65535 - 54, true},
                      RoadCase{"NoNatTakenWhole", false, kAck | kPsh, 7000, true},
                      RoadCase{"NoNatCutByTheDriver", false, kAck, 7000, false}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.Name); });

// What a stage must see frame by frame, or what a frame must carry alone, is refused with
// nothing sent and nothing counted: control flags, urgent data, congestion marks, the FTP
// commands and PPTP messages the NAT reads, frames larger than the driver takes.
TEST_F(SegmentRoadTest, WhatMustGoFrameByFrameIsRefused) {
  SetProvider("eth0", kPublic);
  Eth0.SetTakesSegments(true);
  struct Refused {
    const char* Name;
    uint16_t Port;
    uint8_t Flags;
    uint8_t GsoType;
    uint16_t SegmentSize;
  };
  const uint8_t v4 = platform::ndis::VIRTIO_NET_HDR_GSO_TCPV4;
  const Refused cases[] = {
      {"FIN", 80, kAck | kFin, v4, kSegmentSize},
      {"RST", 80, kAck | kRst, v4, kSegmentSize},
      {"URG", 80, kAck | kUrg, v4, kSegmentSize},
      {"CWR", 80, kAck | kCwr, v4, kSegmentSize},
      {"no ACK", 80, kPsh, v4, kSegmentSize},
      {"ECN", 80, kAck, v4 | platform::ndis::VIRTIO_NET_HDR_GSO_ECN, kSegmentSize},
      {"FTP command", 21, kAck | kPsh, v4, kSegmentSize},
      {"PPTP control", 1723, kAck | kPsh, v4, kSegmentSize},
      {"frames above 1514 bytes", 80, kAck, v4, 1500},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(SendOut("eth0", IpFrame(6, kHost, kServer, Tcp(1025, c.Port, 0x02, 4999))).size(), 1u);
    Large large = LargeFrom(kHost, kServer, c.Port, c.Flags, 6000, c.SegmentSize);
    large.Header.gso_type = c.GsoType;
    const auto unchanged = large.Bytes;
    const auto start = Counters();
    EXPECT_EQ(Tcpip.SendSegment("eth0", large.Header, large.Bytes), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(Wire().empty());
    EXPECT_EQ(Counters(), start);
    EXPECT_EQ(large.Bytes, unchanged);
  }
}

}  // namespace
}  // namespace zv::driver::test
