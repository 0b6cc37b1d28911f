#include "platform/ndis/tcp_offload.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/ndis/lent_frames.h"

namespace zv::platform::ndis {

namespace {

constexpr size_t kEthernet = 14;
constexpr size_t kIpv6Header = 40;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
constexpr uint8_t kProtocolTcp = 6;

// Header fields in network byte order, 16 or 32 bits wide.
inline uint16_t ToHost(uint16_t v) { return ntohs(v); }
inline uint32_t ToHost(uint32_t v) { return ntohl(v); }
template <class Word>
Word LoadField(const uint8_t* p) {
  Word v;
  std::memcpy(&v, p, sizeof v);
  return ToHost(v);
}
template <class Word>
void StoreField(uint8_t* p, Word value) {
  const Word v = ToHost(value);  // the swap is its own inverse
  std::memcpy(p, &v, sizeof v);
}
uint16_t Load16(const uint8_t* p) { return LoadField<uint16_t>(p); }
uint32_t Load32(const uint8_t* p) { return LoadField<uint32_t>(p); }
void Store16(uint8_t* p, uint16_t value) { StoreField(p, value); }
void Store32(uint8_t* p, uint32_t value) { StoreField(p, value); }

// The one's-complement sum of the bytes as 16-bit words in memory order, added to sum (unfolded).
uint64_t Sum(const uint8_t* p, size_t n, uint64_t sum) {
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    sum += word;
  }
  if (n >= 2) {
    uint16_t word;
    std::memcpy(&word, p, 2);
    sum += word;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    uint16_t word = 0;
    std::memcpy(&word, p, 1);
    sum += word;
  }
  return sum;
}
uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
// Stores the folded sum (complemented or not) in memory order, as the sum was taken.
void StoreSum(uint8_t* p, uint16_t folded) { std::memcpy(p, &folded, 2); }

// Where the IP and TCP headers of an Ethernet frame are; Ip == 0 when it is not a TCP frame
// whose lengths agree with the frame's.
struct TcpFrame {
  size_t Ip = 0;        // offset of the IP header
  size_t Tcp = 0;       // offset of the TCP header
  size_t Payload = 0;   // offset of the TCP payload
  bool Ipv6 = false;
};

TcpFrame ParseTcp(std::span<const uint8_t> f) {
  TcpFrame t;
  if (f.size() < kEthernet + 20) return t;
  const uint16_t type = Load16(&f[12]);
  size_t tcp;
  if (type == 0x0800 && f[kEthernet] == 0x45) {
    // No options, not a fragment, its length the frame's (no Ethernet padding).
    if (f[kEthernet + 9] != kProtocolTcp || (Load16(&f[kEthernet + 6]) & 0x3FFF) != 0 ||
        Load16(&f[kEthernet + 2]) != f.size() - kEthernet)
      return t;
    tcp = kEthernet + 20;
  } else if (type == 0x86DD && (f[kEthernet] >> 4) == 6 && f.size() >= kEthernet + kIpv6Header) {
    if (f[kEthernet + 6] != kProtocolTcp ||
        Load16(&f[kEthernet + 4]) != f.size() - kEthernet - kIpv6Header)
      return t;
    tcp = kEthernet + kIpv6Header;
    t.Ipv6 = true;
  } else {
    return t;
  }
  if (f.size() < tcp + 20) return t;
  const size_t payload = tcp + (f[tcp + 12] >> 4) * 4u;
  if (payload < tcp + 20 || payload > f.size()) return t;
  t.Ip = kEthernet;
  t.Tcp = tcp;
  t.Payload = payload;
  return t;
}

// The pseudo header's sum for a TCP segment of tcpLength bytes.
uint64_t PseudoHeaderSum(const uint8_t* frame, const TcpFrame& t, size_t tcpLength) {
  uint64_t sum = t.Ipv6 ? Sum(frame + t.Ip + 8, 32, 0) : Sum(frame + t.Ip + 12, 8, 0);
  return sum + htons(kProtocolTcp) + htons(static_cast<uint16_t>(tcpLength));
}

// The frame's IPv4 header and TCP checksums are right. Only such frames join: a joined
// segment's checksums are computed anew (the kernel completes the partial one), which would pass
// a damaged frame on as good data.
bool ChecksumsRight(std::span<const uint8_t> f, const TcpFrame& t) {
  if (!t.Ipv6 && Fold(Sum(f.data() + t.Ip, 20, 0)) != 0xFFFF) return false;
  const size_t length = f.size() - t.Tcp;
  return Fold(Sum(f.data() + t.Tcp, length, PseudoHeaderSum(f.data(), t, length))) == 0xFFFF;
}

void SetIpLength(uint8_t* frame, const TcpFrame& t, size_t frameLength) {
  if (t.Ipv6) {
    Store16(frame + t.Ip + 4, static_cast<uint16_t>(frameLength - t.Ip - kIpv6Header));
    return;
  }
  Store16(frame + t.Ip + 2, static_cast<uint16_t>(frameLength - t.Ip));
  Store16(frame + t.Ip + 10, 0);
  StoreSum(frame + t.Ip + 10, static_cast<uint16_t>(~Fold(Sum(frame + t.Ip, 20, 0))));
}

// Completes the checksum the stack left partial: the field holds the pseudo header's sum.
bool CompleteChecksum(std::span<uint8_t> frame, size_t start, size_t offset) {
  if (start > frame.size() || offset + 2 > frame.size() - start) return false;
  uint16_t folded = static_cast<uint16_t>(~Fold(Sum(frame.data() + start, frame.size() - start, 0)));
  // UDP says "no checksum" with 0, so a computed 0 is sent as its other form.
  if (folded == 0 && offset == 6) folded = 0xFFFF;
  StoreSum(frame.data() + start + offset, folded);
  return true;
}

}  // namespace

bool SegmentFrame(const VnetHeader& header, std::span<uint8_t> frame, const FrameSink& sink) {
  const uint8_t type = header.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
  if (type == VIRTIO_NET_HDR_GSO_NONE) {
    if ((header.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
        !CompleteChecksum(frame, header.csum_start, header.csum_offset))
      return false;
    sink(frame);
    return true;
  }
  if (type != VIRTIO_NET_HDR_GSO_TCPV4 && type != VIRTIO_NET_HDR_GSO_TCPV6) return false;
  const TcpFrame t = ParseTcp(frame);
  const size_t size = header.gso_size;
  if (t.Ip == 0 || t.Ipv6 != (type == VIRTIO_NET_HDR_GSO_TCPV6) || size == 0) return false;
  const size_t headers = t.Payload;
  const size_t payload = frame.size() - headers;
  // Cut where the segment lies: each frame's headers go just in front of its payload, over the
  // tail of the payload the frame before it carried (handed on by then), so no payload is
  // copied. They come from a copy taken first: the sink may have changed the last frame's.
  uint8_t original[kEthernet + kIpv6Header + 60];
  if (headers > sizeof original) return false;
  std::memcpy(original, frame.data(), headers);
  // Each frame is the sink's to change in place while it has it (lent_frames.h).
  const LentRegion lent(frame.data(), frame.size());
  const uint32_t sequence = Load32(original + t.Tcp + 4);
  const uint16_t id = t.Ipv6 ? 0 : Load16(original + t.Ip + 4);
  const uint8_t flags = original[t.Tcp + 13];
  size_t done = 0;
  for (uint16_t i = 0; done < payload || i == 0; ++i) {
    const size_t take = std::min(size, payload - done);
    const bool last = done + take == payload;
    uint8_t* const s = frame.data() + done;
    std::memcpy(s, original, headers);
    const size_t length = headers + take;
    if (!t.Ipv6) Store16(s + t.Ip + 4, static_cast<uint16_t>(id + i));
    SetIpLength(s, t, length);
    Store32(s + t.Tcp + 4, sequence + static_cast<uint32_t>(done));
    // FIN and PSH belong to the last segment, CWR to the first.
    s[t.Tcp + 13] = static_cast<uint8_t>(flags & ~(last ? 0 : kFin | kPsh) & ~(i == 0 ? 0 : kCwr));
    Store16(s + t.Tcp + 16, 0);
    const uint64_t sum = Sum(s + t.Tcp, length - t.Tcp, PseudoHeaderSum(s, t, length - t.Tcp));
    StoreSum(s + t.Tcp + 16, static_cast<uint16_t>(~Fold(sum)));
    sink(std::span<const uint8_t>(s, length));
    done += take;
    if (last) break;
  }
  return true;
}

// --- TcpCoalescer -----------------------------------------------------------------------------

TcpCoalescer::TcpCoalescer(Writer writer, Keeper keeper)
    : FWriter(std::move(writer)), FKeeper(std::move(keeper)) {}

namespace {

// Both frames belong to one flow: same IP version, addresses and ports.
bool SameFlow(const uint8_t* a, const uint8_t* b, const TcpFrame& t) {
  const size_t addresses = t.Ipv6 ? 8 : 12, length = t.Ipv6 ? 32 : 8;
  return std::memcmp(a + 12, b + 12, 2) == 0 &&
         std::memcmp(a + t.Ip + addresses, b + t.Ip + addresses, length) == 0 &&
         std::memcmp(a + t.Tcp, b + t.Tcp, 4) == 0;
}

// The headers of two frames of one flow are equal but for the IP length, identification and
// checksum and the TCP sequence number, PSH and checksum.
bool SameHeaders(const uint8_t* a, const uint8_t* b, const TcpFrame& t) {
  if (std::memcmp(a, b, t.Ip) != 0) return false;  // Ethernet header
  if (t.Ipv6) {
    if (std::memcmp(a + t.Ip, b + t.Ip, 4) != 0 || std::memcmp(a + t.Ip + 6, b + t.Ip + 6, 34) != 0)
      return false;
  } else if (std::memcmp(a + t.Ip, b + t.Ip, 2) != 0 ||
             std::memcmp(a + t.Ip + 6, b + t.Ip + 6, 4) != 0 ||
             std::memcmp(a + t.Ip + 12, b + t.Ip + 12, 8) != 0) {
    return false;
  }
  return std::memcmp(a + t.Tcp, b + t.Tcp, 4) == 0 &&                 // ports
         std::memcmp(a + t.Tcp + 8, b + t.Tcp + 8, 5) == 0 &&         // acknowledgement, offset
         ((a[t.Tcp + 13] ^ b[t.Tcp + 13]) & ~kPsh) == 0 &&            // flags but PSH
         std::memcmp(a + t.Tcp + 14, b + t.Tcp + 14, 2) == 0 &&       // window
         std::memcmp(a + t.Tcp + 18, b + t.Tcp + 18, t.Payload - t.Tcp - 18) == 0;  // urgent, options
}

}  // namespace

void TcpCoalescer::Add(std::span<const uint8_t> frame) {
  const TcpFrame t = ParseTcp(frame);
  const size_t payload = t.Ip ? frame.size() - t.Payload : 0;
  const uint8_t flags = t.Ip ? frame[t.Tcp + 13] : 0;
  const bool joinable =
      t.Ip && payload > 0 && (flags & ~kPsh) == kAck && ChecksumsRight(frame, t);
  Flow* held = nullptr;
  if (t.Ip) {
    for (Flow& flow : FFlows) {
      if (!flow.Frame.empty() && SameFlow(flow.Frame.data(), frame.data(), t)) {
        held = &flow;
        break;
      }
    }
  }
  if (held && joinable && held->HeaderLength == t.Payload &&
      SameHeaders(held->Frame.data(), frame.data(), t) &&
      Load32(&frame[t.Tcp + 4]) == held->NextSequence &&
      payload <= held->SegmentSize && held->Frame.size() + payload - t.Ip <= kMaxSegment &&
      (t.Ipv6 || Load16(&frame[t.Ip + 4]) ==
                     static_cast<uint16_t>(Load16(&held->Frame[t.Ip + 4]) + held->Segments))) {
    held->Frame.insert(held->Frame.end(), frame.begin() + static_cast<ptrdiff_t>(t.Payload),
                       frame.end());
    held->Frame[t.Tcp + 13] |= flags & kPsh;
    held->NextSequence += static_cast<uint32_t>(payload);
    ++held->Segments;
    // A short or pushed segment ends the run, as it ends a sender's burst.
    if (payload < held->SegmentSize || (flags & kPsh)) WriteFlow(*held);
    return;
  }
  if (held) WriteFlow(*held);  // what the flow had goes first
  if (!joinable || (flags & kPsh)) {
    FWriter(VnetHeader{}, frame);
    return;
  }
  Flow* slot = &FFlows[0];
  for (Flow& flow : FFlows) {
    if (flow.Frame.empty()) {
      slot = &flow;
      break;
    }
    if (flow.Age < slot->Age) slot = &flow;
  }
  if (!slot->Frame.empty()) WriteFlow(*slot);
  slot->Frame.assign(frame.begin(), frame.end());
  slot->HeaderLength = t.Payload;
  slot->SegmentSize = payload;
  slot->NextSequence = Load32(&frame[t.Tcp + 4]) + static_cast<uint32_t>(payload);
  slot->Segments = 1;
  slot->Age = ++FClock;
}

void TcpCoalescer::Flush() {
  // Oldest first, as they came.
  for (;;) {
    Flow* oldest = nullptr;
    for (Flow& flow : FFlows)
      if (!flow.Frame.empty() && (!oldest || flow.Age < oldest->Age)) oldest = &flow;
    if (!oldest) return;
    WriteFlow(*oldest);
  }
}

void TcpCoalescer::WriteFlow(Flow& flow) {
  VnetHeader header{};
  uint8_t* f = flow.Frame.data();
  if (flow.Segments > 1) {
    TcpFrame at;
    at.Ip = kEthernet;
    at.Ipv6 = Load16(f + 12) == 0x86DD;
    at.Tcp = at.Ip + (at.Ipv6 ? kIpv6Header : 20);
    at.Payload = flow.HeaderLength;
    SetIpLength(f, at, flow.Frame.size());
    const size_t tcpLength = flow.Frame.size() - at.Tcp;
    Store16(f + at.Tcp + 16, 0);
    StoreSum(f + at.Tcp + 16, Fold(PseudoHeaderSum(f, at, tcpLength)));
    header.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    header.gso_type = at.Ipv6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
    header.hdr_len = static_cast<uint16_t>(flow.HeaderLength);
    header.gso_size = static_cast<uint16_t>(flow.SegmentSize);
    header.csum_start = static_cast<uint16_t>(at.Tcp);
    header.csum_offset = 16;
  }
  if (FKeeper)
    FKeeper(header, flow.Frame);
  else
    FWriter(header, flow.Frame);
  flow.Frame.clear();
}

}  // namespace zv::platform::ndis
