#include "platform/ndis/tcp_offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zv::platform::ndis {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80;

uint16_t Get16(const Bytes& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }
uint32_t Get32(const Bytes& f, size_t at) {
  return static_cast<uint32_t>(Get16(f, at)) << 16 | Get16(f, at + 2);
}
void Put16(Bytes& f, size_t at, uint32_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}
void Put32(Bytes& f, size_t at, uint32_t v) {
  Put16(f, at, v >> 16);
  Put16(f, at + 2, v & 0xFFFF);
}

// Written apart from the code under test: byte-wise, big-endian words.
uint32_t WordSum(const Bytes& f, size_t from, size_t to, uint32_t sum = 0) {
  for (size_t i = from; i < to; i += 2) sum += static_cast<uint32_t>(f[i] << 8 | (i + 1 < to ? f[i + 1] : 0));
  return sum;
}
uint16_t Finish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
bool Ipv6(const Bytes& f) { return Get16(f, 12) == 0x86DD; }
size_t TcpAt(const Bytes& f) { return Ipv6(f) ? 54 : 34; }
uint32_t Pseudo(const Bytes& f) {
  const size_t tcp = TcpAt(f);
  const uint32_t sum = Ipv6(f) ? WordSum(f, 22, 54) : WordSum(f, 26, 34);
  return sum + 6 + static_cast<uint32_t>(f.size() - tcp);
}
// 0 when the frame's IP (IPv4) and TCP checksums are right.
uint16_t ChecksumFault(const Bytes& f) {
  uint16_t fault = Finish(WordSum(f, TcpAt(f), f.size(), Pseudo(f)));
  if (!Ipv6(f)) fault |= Finish(WordSum(f, 14, 34));
  return fault;
}

struct Segment {
  uint32_t Sequence;
  size_t Payload;
  uint8_t Flags = kAck;
  uint16_t Id = 0;
  uint16_t SourcePort = 40000;
};

// A finished Ethernet frame of a TCP segment with a timestamp option, checksums filled in.
Bytes Frame(bool ipv6, const Segment& s) {
  const size_t ip = 14, tcp = ipv6 ? 54 : 34, payload = tcp + 32;
  Bytes f(payload + s.Payload, 0);
  const uint8_t macs[12] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
  std::memcpy(f.data(), macs, 12);
  Put16(f, 12, ipv6 ? 0x86DD : 0x0800);
  if (ipv6) {
    f[ip] = 0x60;
    Put16(f, ip + 4, static_cast<uint32_t>(f.size() - tcp));
    f[ip + 6] = 6;
    f[ip + 7] = 64;
    f[ip + 8] = 0x20, f[ip + 9] = 0x01, f[ip + 23] = 2;
    f[ip + 24] = 0x20, f[ip + 25] = 0x01, f[ip + 39] = 3;
  } else {
    f[ip] = 0x45;
    Put16(f, ip + 2, static_cast<uint32_t>(f.size() - ip));
    Put16(f, ip + 4, s.Id);
    Put16(f, ip + 6, 0x4000);
    f[ip + 8] = 64, f[ip + 9] = 6;
    Put32(f, ip + 12, 0xC0000202);
    Put32(f, ip + 16, 0xC6336402);
    Put16(f, ip + 10, Finish(WordSum(f, 14, 34)));
  }
  Put16(f, tcp, s.SourcePort);
  Put16(f, tcp + 2, 5201);
  Put32(f, tcp + 4, s.Sequence);
  Put32(f, tcp + 8, 777);
  f[tcp + 12] = 8 << 4;
  f[tcp + 13] = s.Flags;
  Put16(f, tcp + 14, 502);
  const uint8_t timestamp[12] = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 7};
  std::memcpy(&f[tcp + 20], timestamp, 12);
  for (size_t i = payload; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 + s.Sequence);
  Put16(f, tcp + 16, Finish(WordSum(f, tcp, f.size(), Pseudo(f))));
  return f;
}

struct Written {
  VnetHeader Header;
  Bytes Frame;
};

// Every case runs twice: with the writer alone, and with a keeper that takes each frame the
// coalescer held and leaves a used vector of its own in its place, which must change nothing
// that is written, nor its order.
std::vector<Written> Coalesce(const std::vector<Bytes>& frames) {
  std::vector<Written> out[2];
  for (const bool keep : {false, true}) {
    std::vector<Written>& written = out[keep];
    const auto write = [&](const VnetHeader& h, std::span<const uint8_t> f) {
      written.push_back({h, Bytes(f.begin(), f.end())});
    };
    TcpCoalescer::Keeper keeper;
    if (keep) {
      keeper = [&](const VnetHeader& h, Bytes& f) {
        Bytes taken, used(100, 0xEE);
        taken.swap(f);
        f.swap(used);
        written.push_back({h, std::move(taken)});
      };
    }
    TcpCoalescer coalescer(write, keeper);
    for (const Bytes& f : frames) coalescer.Add(f);
    coalescer.Flush();
  }
  EXPECT_EQ(out[0].size(), out[1].size());
  for (size_t i = 0; i < std::min(out[0].size(), out[1].size()); ++i) {
    EXPECT_EQ(out[0][i].Frame, out[1][i].Frame);
    EXPECT_EQ(std::memcmp(&out[0][i].Header, &out[1][i].Header, kVnetHeaderSize), 0);
  }
  return out[0];
}

std::vector<Bytes> Segments(const Written& w) {
  std::vector<Bytes> out;
  Bytes frame = w.Frame;
  EXPECT_TRUE(SegmentFrame(w.Header, frame, [&](std::span<const uint8_t> f) {
    out.emplace_back(f.begin(), f.end());
  }));
  return out;
}

// A run of one flow joins into one large segment that the stack can take (its checksum partial,
// the pseudo header's sum in place), and cutting that segment gives back the very frames.
TEST(TcpOffloadTest, JoinedRunCutsBackIntoTheSameFrames) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    std::vector<Bytes> frames;
    for (uint16_t i = 0; i < 5; ++i)
      frames.push_back(Frame(ipv6, {1000 + i * 1448u, i < 4 ? 1448u : 300u,
                                    static_cast<uint8_t>(i == 4 ? kAck | kPsh : kAck),
                                    static_cast<uint16_t>(65534 + i)}));
    const auto written = Coalesce(frames);
    ASSERT_EQ(written.size(), 1u);
    const Written& w = written[0];
    EXPECT_EQ(w.Header.gso_type, ipv6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4);
    EXPECT_EQ(w.Header.gso_size, 1448);
    EXPECT_EQ(w.Header.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
    EXPECT_EQ(w.Header.csum_start, TcpAt(w.Frame));
    EXPECT_EQ(w.Header.csum_offset, 16);
    EXPECT_EQ(w.Frame.size(), frames[0].size() + 3 * 1448 + 300);
    EXPECT_EQ(Get16(w.Frame, TcpAt(w.Frame) + 16), static_cast<uint16_t>(~Finish(Pseudo(w.Frame))));
    if (!ipv6) {
      EXPECT_EQ(Finish(WordSum(w.Frame, 14, 34)), 0);
    }
    EXPECT_EQ(Segments(w), frames);
  }
}

// What the stack hands over: a large segment with FIN, PSH and CWR set is cut at the segment size
// with each frame's checksums computed, sequence numbers and IPv4 identifications counted on,
// CWR on the first frame only and FIN, PSH on the last only.
TEST(TcpOffloadTest, LargeSegmentIsCutIntoFinishedFrames) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    Bytes big = Frame(ipv6, {0xFFFFF000u, 3000, kAck | kPsh | kFin | kCwr, 10});
    const size_t tcp = TcpAt(big);
    Put16(big, tcp + 16, static_cast<uint16_t>(~Finish(Pseudo(big))));  // partial, as the stack
    VnetHeader h{};
    h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    h.gso_type = ipv6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
    h.gso_size = 1400;
    h.hdr_len = static_cast<uint16_t>(tcp + 32);
    h.csum_start = static_cast<uint16_t>(tcp);
    h.csum_offset = 16;
    const auto frames = Segments({h, big});
    const size_t sizes[] = {1400, 1400, 200};
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& f = frames[i];
      EXPECT_EQ(f.size(), tcp + 32 + sizes[i]);
      EXPECT_EQ(ChecksumFault(f), 0);
      EXPECT_EQ(Get32(f, tcp + 4), 0xFFFFF000u + 1400 * i);
      if (!ipv6) {
        EXPECT_EQ(Get16(f, 18), 10 + i);
      }
      EXPECT_EQ(f[tcp + 13], i == 0 ? kAck | kCwr : i == 2 ? kAck | kPsh | kFin : kAck);
      EXPECT_EQ(0, std::memcmp(&f[tcp + 32], &big[tcp + 32 + 1400 * i], sizes[i]));
    }
  }
}

// A sink may change each frame it is handed in place (the driver translates the frames it is
// lent where they lie): the next frame still comes with the segment's own headers, so every frame
// is translated, and counted, as the first one was, and with its own payload, whatever the sink
// wrote over the frame before it.
TEST(TcpOffloadTest, EachFrameStartsFromTheSegmentsOwnHeaders) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    Bytes big = Frame(ipv6, {1000, 5000, kAck, 10});
    const size_t tcp = TcpAt(big);
    VnetHeader h{};
    h.gso_type = ipv6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
    h.gso_size = 1400;
    const Bytes original = big;
    size_t frames = 0;
    ASSERT_TRUE(SegmentFrame(h, big, [&](std::span<const uint8_t> f) {
      SCOPED_TRACE(frames);
      ++frames;
      EXPECT_EQ(0, std::memcmp(f.data(), original.data(), 12));          // MAC addresses
      EXPECT_EQ(0, std::memcmp(&f[tcp], &original[tcp], 4));              // ports
      const size_t addresses = ipv6 ? 22 : 26, length = ipv6 ? 32 : 8;
      EXPECT_EQ(0, std::memcmp(&f[addresses], &original[addresses], length));
      Bytes got(f.begin(), f.end());
      EXPECT_EQ(ChecksumFault(got), 0);
      const size_t headers = tcp + 32, at = headers + 1400 * (frames - 1);
      ASSERT_EQ(f.size(), headers + std::min<size_t>(1400, 5000 - 1400 * (frames - 1)));
      EXPECT_EQ(0, std::memcmp(&f[headers], &original[at], f.size() - headers));
      // What a translation does where the frame lies, and a sink that writes over all of it.
      auto* p = const_cast<uint8_t*>(f.data());
      std::memset(p, 0xEE, 12);
      std::memset(p + addresses, 0x77, length);
      std::memset(p + tcp, 0x55, 4);
      if (frames % 2 == 0) std::memset(p, 0x33, f.size());
    }));
    EXPECT_EQ(frames, 4u);
  }
}

// A frame the stack left with a partial checksum (no segmentation) gets it completed.
TEST(TcpOffloadTest, PartialChecksumIsCompleted) {
  const Bytes want = Frame(false, {5, 100});
  Bytes partial = want;
  Put16(partial, 34 + 16, static_cast<uint16_t>(~Finish(Pseudo(partial))));
  VnetHeader h{};
  h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  h.csum_start = 34;
  h.csum_offset = 16;
  EXPECT_EQ(Segments({h, partial}), std::vector<Bytes>{want});
  h.csum_start = static_cast<uint16_t>(partial.size() - 1);  // the field beyond the frame
  EXPECT_FALSE(SegmentFrame(h, partial, [](std::span<const uint8_t>) { FAIL(); }));
}

// What does not join passes unchanged, never ahead of what its flow has held: a gap in the
// sequence, another flow, a pure acknowledgement, a FIN, a larger segment, an IPv4 identification
// out of step.
TEST(TcpOffloadTest, WhatCannotJoinKeepsItsFlowsOrder) {
  const Bytes a0 = Frame(false, {0, 1000, kAck, 1}), a1 = Frame(false, {1000, 1000, kAck, 2});
  const Bytes b0 = Frame(false, {50, 1000, kAck, 9, 40001});
  const struct {
    const char* Name;
    Bytes Next;
    size_t Written;  // writes in all
  } Cases[] = {
      {"gap", Frame(false, {2500, 1000, kAck, 3}), 2},
      {"pure acknowledgement", Frame(false, {2000, 0, kAck, 3}), 2},
      {"FIN", Frame(false, {2000, 1000, kAck | kFin, 3}), 2},
      {"larger segment", Frame(false, {2000, 1200, kAck, 3}), 2},
      {"identification out of step", Frame(false, {2000, 1000, kAck, 7}), 2},
      {"next in line", Frame(false, {2000, 1000, kAck, 3}), 1},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    const auto written = Coalesce({a0, b0, a1, c.Next});
    // b's one frame, and flow a: joined, then the case's frame unless it joined too.
    ASSERT_EQ(written.size(), 1 + c.Written);
    Bytes flowA;
    for (const Written& w : written) {
      if (Get16(w.Frame, 34) == 40001) {
        EXPECT_EQ(w.Frame, b0);
        continue;
      }
      for (const Bytes& f : Segments(w)) flowA.insert(flowA.end(), f.begin(), f.end());
    }
    Bytes want = a0;
    want.insert(want.end(), a1.begin(), a1.end());
    want.insert(want.end(), c.Next.begin(), c.Next.end());
    EXPECT_EQ(flowA, want);
  }
  // Not TCP: passes as it is.
  Bytes arp(60, 0);
  Put16(arp, 12, 0x0806);
  const auto written = Coalesce({arp});
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].Frame, arp);
  EXPECT_EQ(written[0].Header.gso_type, VIRTIO_NET_HDR_GSO_NONE);
}

// A frame whose checksum is wrong never joins (the joined segment's checksum is computed anew,
// which would make the damage good data): it is written alone, exactly as it came, in its place
// in the flow, and the frames around it still join.
TEST(TcpOffloadTest, AFrameWithAWrongChecksumIsWrittenAloneAsItCame) {
  const auto damaged = [](Bytes f, size_t at) {
    f[at] ^= 0x21;
    return f;
  };
  for (const bool ipv6 : {false, true}) {
    const size_t tcp = ipv6 ? 54 : 34;
    const struct {
      const char* Name;
      size_t At;  // the byte damaged
    } kinds[] = {{"tcp checksum", tcp + 16}, {"payload", tcp + 32 + 100}, {"ip checksum", 24}};
    for (const auto& k : kinds) {
      if (ipv6 && k.At == 24) continue;  // IPv6 has no header checksum
      for (size_t bad = 0; bad < 4; ++bad) {
        SCOPED_TRACE(std::string(ipv6 ? "IPv6, " : "IPv4, ") + k.Name + ", frame " + std::to_string(bad));
        std::vector<Bytes> frames;
        for (uint16_t i = 0; i < 4; ++i) {
          const Bytes f = Frame(ipv6, {1000 + i * 1000u, 1000, kAck, static_cast<uint16_t>(5 + i)});
          frames.push_back(i == bad ? damaged(f, k.At) : f);
        }
        const auto written = Coalesce(frames);
        std::vector<Bytes> cut;
        for (const Written& w : written) {
          if (w.Frame == frames[bad]) {
            EXPECT_EQ(w.Header.flags, 0);
            EXPECT_EQ(w.Header.gso_type, VIRTIO_NET_HDR_GSO_NONE);
          }
          for (Bytes& f : Segments(w)) cut.push_back(std::move(f));
        }
        EXPECT_EQ(cut, frames);
        EXPECT_NE(ChecksumFault(cut[bad]), 0);
        // The good frames before and after it still join.
        EXPECT_LT(written.size(), frames.size());
      }
    }
  }
}

// More flows at once than the coalescer holds: flows are written out to make room, and every
// flow's frames still reach the stack in the order they came, whole.
TEST(TcpOffloadTest, ManyInterleavedFlowsEachKeepTheirOrder) {
  constexpr uint16_t kFlowCount = TcpCoalescer::kFlows + 5;
  std::vector<Bytes> frames;
  std::vector<std::vector<Bytes>> sent(kFlowCount);
  for (uint32_t round = 0; round < 6; ++round) {
    for (uint16_t flow = 0; flow < kFlowCount; ++flow) {
      // Every third flow pushes now and then, which ends its run early.
      const uint8_t flags = flow % 3 == 0 && round % 2 == 1 ? kAck | kPsh : kAck;
      const Segment s{round * 1000, 1000, flags, static_cast<uint16_t>(round),
                      static_cast<uint16_t>(40000 + flow)};
      frames.push_back(Frame(flow % 2 == 1, s));
      sent[flow].push_back(frames.back());
    }
  }
  std::vector<std::vector<Bytes>> got(kFlowCount);
  for (const Written& w : Coalesce(frames)) {
    const size_t port = Get16(w.Frame, TcpAt(w.Frame));
    ASSERT_GE(port, 40000u);
    for (Bytes& f : Segments(w)) got[port - 40000].push_back(std::move(f));
  }
  for (uint16_t flow = 0; flow < kFlowCount; ++flow) {
    SCOPED_TRACE(flow);
    EXPECT_EQ(got[flow], sent[flow]);
  }
}

// A run stops short of 64 KiB of IP packet.
TEST(TcpOffloadTest, JoinedSegmentStaysWithin64KiB) {
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < 60; ++i) frames.push_back(Frame(false, {i * 1448, 1448, kAck, static_cast<uint16_t>(i)}));
  size_t total = 0;
  for (const Written& w : Coalesce(frames)) {
    EXPECT_LE(w.Frame.size() - 14, 65535u);
    for (const Bytes& f : Segments(w)) EXPECT_EQ(f, frames[total++]);
  }
  EXPECT_EQ(total, frames.size());
}

}  // namespace
}  // namespace zv::platform::ndis
