// The NAT engine in the driver between an in-memory "TCPIP" protocol and three in-memory
// adapters: eth0 (public side), wan2 (a second public adapter) and lan0 (private side).
#pragma once

#include <arpa/inet.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/nat_engine.h"
#include "driver/packet_parser.h"
#include "driver/tests/driver_fixture.h"

namespace zv::driver::test {

// The bytes keep their network order in memory, so the result can be copied straight into an IP
// header and compared with AddrAt without swapping. On a little-endian host Ip(1, 2, 3, 4) has the
// value 0x04030201.
inline uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

inline const uint8_t kGatewayMac[6] = {0x02, 0, 0, 0, 0, 0x77};
inline const uint8_t kEth0Mac[6] = {0x02, 0, 0, 0, 0, 0x01};
inline const uint8_t kWan2Mac[6] = {0x02, 0, 0, 0, 0, 0x03};
inline const uint8_t kLanMac[6] = {0x02, 0, 0, 0, 0, 0x04};

// Offsets in the frames built below (20-byte IP header).
inline constexpr size_t kIp = 14, kL4 = 34;

// Addresses are in the layout Ip() returns. The default MACs describe a frame leaving eth0 for the
// gateway. The finished frame has to fit in the packet record's buffer, because the checksums are
// computed there.
inline std::vector<uint8_t> IpFrame(uint8_t protocol, uint32_t source, uint32_t destination,
                                    const std::vector<uint8_t>& l4,
                                    const uint8_t* dstMac = kGatewayMac,
                                    const uint8_t* srcMac = kEth0Mac) {
  std::vector<uint8_t> f(kL4 + l4.size(), 0);
  std::memcpy(f.data(), dstMac, 6);
  std::memcpy(f.data() + 6, srcMac, 6);
  f[12] = 0x08;
  uint8_t* ip = f.data() + kIp;
  ip[0] = 0x45;
  // Covers the IP header and l4 but not the Ethernet header: a bare 20-byte TCP segment gives 40.
  // ChecksumsValid derives its segment length from this field.
  WriteBe16(ip + 2, static_cast<uint16_t>(20 + l4.size()));
  // Sets Don't Fragment with a fragment offset of zero.
  ip[6] = 0x40;
  ip[8] = 64;
  ip[9] = protocol;
  std::memcpy(ip + 12, &source, 4);
  std::memcpy(ip + 16, &destination, 4);
  std::copy(l4.begin(), l4.end(), f.begin() + kL4);
  PacketBuffer p{};
  std::memcpy(p.Record.Buffer, f.data(), f.size());
  p.Record.Length = static_cast<uint32_t>(f.size());
  ParsePacket(p);
  RecomputeIpChecksum(p);
  // All three transport routines run whatever the protocol is, so this relies on each one leaving
  // other protocols' packets alone.
  RecomputeTcpChecksum(p);
  RecomputeUdpChecksum(p);
  RecomputeIcmpChecksum(p);
  // The checksums were written into the record, not into f, so the result is copied from the
  // record.
  return {p.Record.Buffer, p.Record.Buffer + p.Record.Length};
}

// A frame arriving from the gateway on eth0.
inline std::vector<uint8_t> FromWan(uint8_t protocol, uint32_t source, uint32_t destination,
                                    const std::vector<uint8_t>& l4) {
  return IpFrame(protocol, source, destination, l4, kEth0Mac, kGatewayMac);
}

// The checksum field stays zero here; IpFrame fills it in once the addresses are known.
inline std::vector<uint8_t> Tcp(uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq = 1000,
                                uint32_t ack = 0, const std::string& payload = "") {
  std::vector<uint8_t> s(20, 0);
  WriteBe16(s.data(), sport);
  WriteBe16(s.data() + 2, dport);
  // The high half goes first to make a big-endian 32-bit field: the default 1000 is written as 0
  // and then 1000.
  WriteBe16(s.data() + 4, static_cast<uint16_t>(seq >> 16));
  WriteBe16(s.data() + 6, static_cast<uint16_t>(seq));
  WriteBe16(s.data() + 8, static_cast<uint16_t>(ack >> 16));
  WriteBe16(s.data() + 10, static_cast<uint16_t>(ack));
  // A data offset of 5 words, meaning a 20-byte header without options.
  s[12] = 0x50;
  s[13] = flags;
  WriteBe16(s.data() + 14, 0xFFFF);
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

inline std::vector<uint8_t> Udp(uint16_t sport, uint16_t dport, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> s(8, 0);
  WriteBe16(s.data(), sport);
  WriteBe16(s.data() + 2, dport);
  // The length includes the 8-byte header, so a 4-byte payload gives 12.
  WriteBe16(s.data() + 4, static_cast<uint16_t>(8 + payload.size()));
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// Code is 0 and the sequence number is 1. The tail starts at byte 8, which is where an ICMP error
// carries the packet it quotes.
inline std::vector<uint8_t> Icmp(uint8_t type, uint16_t id, const std::vector<uint8_t>& tail = {}) {
  std::vector<uint8_t> s = {type, 0, 0, 0, 0, 0, 0, 1};
  WriteBe16(s.data() + 4, id);
  s.insert(s.end(), tail.begin(), tail.end());
  return s;
}

// Gives a host-order number, suited to sequence numbers; use AddrAt for values to compare with
// Ip(). The caller must make sure four bytes exist at this offset.
inline uint32_t Be32At(const std::vector<uint8_t>& f, size_t at) {
  return static_cast<uint32_t>(f[at]) << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
}
inline uint16_t Be16At(const std::vector<uint8_t>& f, size_t at) { return ReadBe16(f.data() + at); }
inline uint32_t AddrAt(const std::vector<uint8_t>& f, size_t at) {
  uint32_t v;
  std::memcpy(&v, f.data() + at, 4);
  return v;
}

// Checks every checksum independently of the driver's routines: a one's-complement sum over a
// header or segment with its checksum in place folds to 0xFFFF.
inline uint32_t Sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero, so 0xAB adds 0xAB00. A
  // sum can therefore be continued through the third argument only after a part of even length.
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}
// One pass can carry again, hence the loop: 0x1FFFF becomes 0x10000 and then 1.
inline uint16_t Folded(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
inline bool ChecksumsValid(const std::vector<uint8_t>& f) {
  const uint8_t* ip = f.data() + kIp;
  // The length comes from the IP header, not from f.size(), so trailing Ethernet padding is not
  // summed.
  const size_t h = (ip[0] & 0x0F) * 4u, total = ReadBe16(ip + 2);
  if (Folded(Sum(ip, h)) != 0xFFFF) return false;
  const uint8_t* l4 = ip + h;
  const size_t n = total - h;
  switch (ip[9]) {
    case 1: return Folded(Sum(l4, n)) == 0xFFFF;
    case 6:
    // TCP and UDP also cover a pseudo-header: both addresses (8 bytes from offset 12), the segment
    // length and the protocol number.
    case 17: return Folded(Sum(l4, n, Sum(ip + 12, 8) + static_cast<uint32_t>(n) + ip[9])) == 0xFFFF;
    default: return true;
  }
}

class NatFixture : public DriverFixture {
 protected:
  using Frame = platform::ndis::Frame;

  void SetUp() override {
    StartDriver({}, &Stages);
    // The callback reads Tick through the fixture each time it is called, so a test moves the
    // engine's clock by assigning Tick.
    Nat = &Stages.Start(*Driver, [this] { return Tick; });
    Layer.AddMiniport(Wan2);
    Layer.AddMiniport(Lan);
    ASSERT_TRUE(Tcpip.Open(Layer, "wan2"));
    ASSERT_TRUE(Tcpip.Open(Layer, "lan0"));
  }
  // Stages, Wan2 and Lan belong to this class and are destroyed before the base's members. The
  // adapters are therefore detached and the driver released here, while all three still exist.
  void TearDown() override {
    DriverFixture::TearDown();
    Layer.RemoveMiniport(Wan2);
    Layer.RemoveMiniport(Lan);
    Driver.reset();
  }

  // Returns the first match across all hooks, or 0 when no binding has that name.
  uint32_t HandleOf(const std::string& name) const {
    for (const auto& hook : Driver->Hooks())
      for (const auto& binding : hook->Bindings())
        if (binding->Name() == name) return binding->Handle();
    return 0;
  }
  // A failed ASSERT leaves only this helper; the calling test carries on.
  void SetProvider(const std::string& adapter, uint32_t address) {
    ASSERT_EQ(Run(ndisapi::code::SetProviderToNAT, U32s({HandleOf(adapter), address, 0}), 0),
              ndisapi::STATUS_SUCCESS);
  }
  uint32_t TableSize(uint8_t protocol) {
    std::vector<uint8_t> out;
    EXPECT_EQ(Run(ndisapi::code::GetNATPortsTableSize, {protocol}, 4, &out), ndisapi::STATUS_SUCCESS);
    // The sentinel keeps a malformed reply from looking like an empty table.
    return out.size() == 4 ? U32At(out, 0) : 0xFFFFFFFF;
  }
  std::shared_ptr<platform::ndis::NdisEvent> NewEvent() {
    // Non-blocking, so reading an event that was not signalled returns at once instead of hanging
    // the test.
    return platform::ndis::NdisEvent::FromDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

  // A packet the protocol sends out through adapter; returns what reached the wire.
  std::vector<Frame> SendOut(const std::string& adapter, const std::vector<uint8_t>& frame) {
    Tcpip.SendFrame(adapter, frame);
    std::vector<Frame> all;
    // Frames are grouped by adapter, not by time, and the result does not say which adapter sent
    // them; SentOn checks a particular one.
    for (MemoryAdapter* a : {&Eth0, &Wan2, &Lan})
      for (auto& f : a->TakeSent()) all.push_back(std::move(f));
    return all;
  }
  std::vector<Frame> SentOn(MemoryAdapter& adapter, const std::vector<uint8_t>& frame,
                            const std::string& through) {
    Tcpip.SendFrame(through, frame);
    return adapter.TakeSent();
  }
  // A frame arriving on adapter; returns what the protocol was indicated.
  std::vector<Frame> Receive(MemoryAdapter& adapter, const std::vector<uint8_t>& frame) {
    adapter.IndicateReceive(frame);
    return Tcpip.TakeReceived();
  }
  std::vector<uint8_t> One(const std::vector<Frame>& frames) {
    EXPECT_EQ(frames.size(), 1u);
    // EXPECT does not stop the test, so an empty list yields an empty frame, and several frames
    // yield the first.
    return frames.empty() ? std::vector<uint8_t>{} : frames.front();
  }
  // Runs the timer without advancing Tick; a test that depends on both must change Tick itself.
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) Driver->RunSecondTimer();
  }

  NatStages Stages;
  // Not owned; it refers to the engine returned by Stages.Start and is null until SetUp has run.
  NatEngine* Nat = nullptr;
  uint32_t Tick = 1;
  // The MACs of these two adapters must stay equal to kWan2Mac and kLanMac.
  MemoryAdapter Wan2{"wan2", NdisMedium::Medium802_3, {2, 0, 0, 0, 0, 3}, 1500};
  MemoryAdapter Lan{"lan0", NdisMedium::Medium802_3, {2, 0, 0, 0, 0, 4}, 1500};

  // SetUp assigns this address to no adapter; a test does that through SetProvider.
  const uint32_t kPublic = Ip(1, 2, 3, 4);
  const uint32_t kHost = Ip(192, 168, 0, 10);
  const uint32_t kServer = Ip(203, 0, 113, 5);
};

}  // namespace zv::driver::test
