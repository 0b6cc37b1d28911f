// The driver with its translation stages between the in-memory "TCPIP" protocol and eth0, and
// IPv4 frames built and checked field by field.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_stages.h"
#include "driver/packet_parser.h"
#include "driver/tests/checksum_sums.h"
#include "driver/tests/driver_fixture.h"

namespace zv::driver::test {

using platform::ndis::Frame;

inline uint32_t Addr(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}
inline uint16_t Port(uint16_t hostPort) { return htons(hostPort); }

// An IPv4 packet; addresses as text, ports in host order.
struct PacketSpec {
  std::string Source = "203.0.113.5";
  uint16_t SourcePort = 40000;
  std::string Destination = "198.51.100.7";
  uint16_t DestinationPort = 80;
  uint8_t Protocol = 6;
  uint8_t Flags = 0x02;  // TCP flags
  uint32_t Sequence = 1000;
  uint32_t Acknowledgement = 0;
  size_t Payload = 0;
};

inline uint16_t FoldSum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
inline uint32_t SumBytes(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}

// A frame built from these fields with correct checksums, from kPeerMac to kHostMac.
inline Frame BuildFrame(const PacketSpec& s) {
  const size_t transport = s.Protocol == 6 ? 20 : 8;
  const size_t segment = transport + s.Payload;
  const size_t ip = 14;
  Frame f = EthernetHeader(0x0800, kHostMac, kPeerMac, ip + 20 + segment);
  uint8_t* h = f.data() + ip;
  h[0] = 0x45;
  h[2] = static_cast<uint8_t>((20 + segment) >> 8);
  h[3] = static_cast<uint8_t>(20 + segment);
  h[6] = 0x40;
  h[8] = 64;
  h[9] = s.Protocol;
  const uint32_t src = Addr(s.Source.c_str()), dst = Addr(s.Destination.c_str());
  std::memcpy(h + 12, &src, 4);
  std::memcpy(h + 16, &dst, 4);
  uint8_t* t = h + 20;
  if (s.Protocol == 1) {
    t[0] = 8;  // echo request
  } else {
    const uint16_t sp = htons(s.SourcePort), dp = htons(s.DestinationPort);
    std::memcpy(t, &sp, 2);
    std::memcpy(t + 2, &dp, 2);
  }
  if (s.Protocol == 6) {
    const uint32_t seq = htonl(s.Sequence), ack = htonl(s.Acknowledgement);
    std::memcpy(t + 4, &seq, 4);
    std::memcpy(t + 8, &ack, 4);
    t[12] = 0x50;
    t[13] = s.Flags;
    t[14] = 0x20;
  } else if (s.Protocol == 17) {
    t[4] = static_cast<uint8_t>(segment >> 8);
    t[5] = static_cast<uint8_t>(segment);
  }
  for (size_t i = 0; i < s.Payload; ++i) t[transport + i] = static_cast<uint8_t>('a' + i % 26);
  const uint16_t ipSum = static_cast<uint16_t>(~FoldSum(SumBytes(h, 20)));
  h[10] = static_cast<uint8_t>(ipSum >> 8);
  h[11] = static_cast<uint8_t>(ipSum);
  uint32_t sum = SumBytes(t, segment);
  if (s.Protocol != 1) sum = SumBytes(h + 12, 8, sum) + static_cast<uint32_t>(segment) + s.Protocol;
  const uint16_t tSum = static_cast<uint16_t>(~FoldSum(sum));
  const size_t at = s.Protocol == 6 ? 16 : s.Protocol == 17 ? 6 : 2;
  t[at] = static_cast<uint8_t>(tSum >> 8);
  t[at + 1] = static_cast<uint8_t>(tSum);
  return f;
}

inline uint32_t LoadWord(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A parsed packet buffer holding the frame, for driving one table directly.
inline std::unique_ptr<PacketBuffer> ParsedPacket(const Frame& frame) {
  auto packet = std::make_unique<PacketBuffer>();
  std::memset(static_cast<void*>(packet.get()), 0, sizeof(PacketBuffer));
  packet->Record.Length = static_cast<uint32_t>(frame.size());
  std::memcpy(packet->Record.Buffer, frame.data(), frame.size());
  ParsePacket(*packet);
  return packet;
}

// What a frame carries, read back.
struct Seen {
  std::string Source, Destination;
  uint16_t SourcePort = 0, DestinationPort = 0;  // host order
  uint8_t Flags = 0;
  uint32_t Sequence = 0, Acknowledgement = 0;
  bool ChecksumsValid = false;
};

inline std::string AddrText(const uint8_t* p) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, p, text, sizeof(text));
  return text;
}

inline Seen Read(const Frame& f) {
  Seen seen;
  const uint8_t* h = f.data() + 14;
  const size_t total = static_cast<size_t>(h[2] << 8 | h[3]);
  const uint8_t* t = h + 20;
  seen.Source = AddrText(h + 12);
  seen.Destination = AddrText(h + 16);
  if (h[9] != 1) {
    seen.SourcePort = static_cast<uint16_t>(t[0] << 8 | t[1]);
    seen.DestinationPort = static_cast<uint16_t>(t[2] << 8 | t[3]);
  }
  if (h[9] == 6) {
    seen.Flags = t[13];
    seen.Sequence = ntohl(LoadWord(t + 4));
    seen.Acknowledgement = ntohl(LoadWord(t + 8));
  }
  uint32_t sum = SumBytes(t, total - 20);
  if (h[9] != 1) sum = SumBytes(h + 12, 8, sum) + static_cast<uint32_t>(total - 20) + h[9];
  seen.ChecksumsValid = FoldSum(SumBytes(h, 20)) == 0xFFFF && FoldSum(sum) == 0xFFFF;
  return seen;
}

class StageFixture : public DriverFixture {
 protected:
  void SetUp() override {
    StartDriver({}, &Stages);
    Stages.Attach(*Driver);
    Handle = Eth0Handle();
  }

  // A frame from the wire: what the stack got.
  std::vector<Frame> Receive(const PacketSpec& spec) {
    EXPECT_EQ(Eth0.IndicateReceive(BuildFrame(spec)), platform::ndis::NDIS_STATUS_SUCCESS);
    return Tcpip.TakeReceived();
  }
  // A frame the stack sends: what left on the wire.
  std::vector<Frame> Send(const PacketSpec& spec) {
    Tcpip.SendFrame("eth0", BuildFrame(spec));
    return Eth0.TakeSent();
  }
  // The same for a frame made elsewhere.
  std::vector<Frame> ReceiveFrame(const Frame& frame) {
    EXPECT_EQ(Eth0.IndicateReceive(frame), platform::ndis::NDIS_STATUS_SUCCESS);
    return Tcpip.TakeReceived();
  }
  std::vector<Frame> SendFrame(const Frame& frame) {
    Tcpip.SendFrame("eth0", frame);
    return Eth0.TakeSent();
  }
  // A frame sent through the stages one way, and the bytes of its datagram that later fragments
  // carry (none when it is whole).
  struct Passage {
    const char* Name;
    Frame Sent;
    std::vector<uint8_t> Rest;
    bool Inbound;
  };
  // Each frame leaves translated (inbound to `to`, outbound from `from`) with every checksum as
  // right or as wrong as it came.
  void ExpectChecksumsKept(const std::vector<Passage>& passages, const std::string& to,
                           const std::string& from) {
    for (const auto& c : passages) {
      SCOPED_TRACE(c.Name);
      const auto left = c.Inbound ? ReceiveFrame(c.Sent) : SendFrame(c.Sent);
      ASSERT_EQ(left.size(), 1u);
      const Seen seen = Read(left[0]);
      EXPECT_EQ(c.Inbound ? seen.Destination : seen.Source, c.Inbound ? to : from);
      EXPECT_EQ(sums::SumsOf(left[0], c.Rest), sums::SumsOf(c.Sent, c.Rest));
    }
  }
  // Both directions of one frame seen once.
  static Seen Only(const std::vector<Frame>& frames) {
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? Seen{} : Read(frames[0]);
  }

  template <typename T>
  static std::vector<uint8_t> Bytes(const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return {p, p + sizeof(T)};
  }
  uint32_t RunRecord(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength = 0,
                     std::vector<uint8_t>* output = nullptr) {
    return Run(code, input, outputLength, output);
  }
  void Tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) {
      ++Now;
      Driver->RunSecondTimer();
    }
  }

  DriverStages Stages;
  uint32_t Handle = 0;
};

}  // namespace zv::driver::test
