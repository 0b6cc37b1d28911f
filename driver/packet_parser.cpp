/*
 * Locates the IPv4 and transport headers of a frame and keeps their checksums in step with
 * changes. ParsePacket runs first: the offsets and flags it leaves in the buffer decide what the
 * other packet routines touch. Checksums are then either rebuilt from the bytes (SumWords, then
 * Fold) or moved by the difference between an old and a new value (Difference16 or Difference32,
 * then Moved). AddressHash stands apart and serves hash tables keyed by address.
 */
#include "driver/packet_parser.h"

#include <cstring>

namespace zv::driver {

namespace {

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kFlagDontFragment = 0x4000;
constexpr uint32_t kMinTcpHeader = 20;
constexpr uint32_t kMinUdpHeader = 8;
constexpr uint32_t kMinIcmpHeader = 8;

// One's-complement sum of big-endian words; an odd last byte counts as its word's high byte,
// as if a zero pad followed it (nothing is written past the data).
uint32_t SumWords(const uint8_t* data, uint32_t length, uint32_t sum) {
  // The 32-bit sum cannot overflow: an IP length of at most 65535 gives at most 32768 words. For
  // an odd length, bytes 12 34 56 (hex) add 0x1234 and 0x5600, giving 0x6834.
  uint32_t i = 0;
  for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < length) sum += static_cast<uint32_t>(data[i] << 8);
  return sum;
}

// Adds the carries back until none is left, then complements: 0x2FFFF becomes 0x10001, then 2, and
// the result is 0xFFFD.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint32_t MinTransportHeader(uint8_t protocol) {
  switch (protocol) {
    case kIpProtocolTcp: return kMinTcpHeader;
    case kIpProtocolUdp: return kMinUdpHeader;
    case kIpProtocolIcmp: return kMinIcmpHeader;
    // 0 tells ParsePacket to stop at the IP header for this protocol.
    default: return 0;
  }
}

// Recomputes the transport checksum at checksumAt (offset in the segment), with the IPv4
// pseudo-header unless protocol is ICMP.
void RecomputeSegmentChecksum(PacketBuffer& packet, uint32_t checksumAt) {
  uint8_t* ip = packet.Ip();
  uint8_t* segment = packet.Transport();
  const uint32_t length = packet.IpTotalLength - packet.IpHeaderLength;
  // The field lies inside the range summed next, so its old value must not count.
  WriteBe16(segment + checksumAt, 0);
  uint32_t sum = SumWords(segment, length, 0);
  if (packet.Record.Protocol != kIpProtocolIcmp) {
    sum = SumWords(ip + 12, 8, sum);  // source and destination addresses
    sum += length;
    sum += packet.Record.Protocol;
  }
  WriteBe16(segment + checksumAt, Fold(sum));
}

// Sum over the segment after the IP header with the IPv4 pseudo-header, unfolded.
uint32_t SegmentSum(PacketBuffer& packet) {
  const uint8_t* ip = packet.Ip();
  const uint32_t length = packet.IpTotalLength - packet.IpHeaderLength;
  uint32_t sum = SumWords(packet.Transport(), length, 0);
  sum = SumWords(ip + 12, 8, sum);  // source and destination addresses
  return sum + length + packet.Record.Protocol;
}

// ~(~check + difference), where difference sums ~from and to word by word.
uint16_t Moved(uint16_t check, uint32_t difference) {
  // Two folds are enough: Difference32 gives at most 4 * 0xFFFF, so the sum is at most 0x4FFFB,
  // then 0x10003, then fits 16 bits. Example: check 0x1234 with a word going from 1 to 3 gives
  // 0xEDCB + 0x10001 = 0x1EDCC, folded 0xEDCD, and the new check is 0x1232.
  uint32_t sum = static_cast<uint16_t>(~check) + difference;
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint32_t Difference16(uint16_t from, uint16_t to) {
  // The inner cast drops the high bits that ~ sets when it widens the value to int.
  return static_cast<uint32_t>(static_cast<uint16_t>(~from)) + to;
}

uint32_t Difference32(uint32_t from, uint32_t to) {
  return Difference16(static_cast<uint16_t>(from), static_cast<uint16_t>(to)) +
         Difference16(static_cast<uint16_t>(from >> 16), static_cast<uint16_t>(to >> 16));
}

// The checksum is loaded in the machine's own byte order, so the values behind difference must be
// loaded the same way (LoadU16, LoadU32) and not with ReadBe16.
void Move(uint8_t* field, uint32_t difference) {
  uint16_t check;
  std::memcpy(&check, field, 2);
  check = Moved(check, difference);
  std::memcpy(field, &check, 2);
}

// With none of the three flags set nothing is written, which is how later fragments pass through.
// Only UDP treats 0 specially; for TCP and ICMP it is an ordinary checksum.
void MoveTransport(PacketBuffer& packet, uint32_t difference) {
  uint8_t* segment = packet.Transport();
  if (packet.HasTcp) {
    Move(segment + 16, difference);
  } else if (packet.HasIcmp) {
    Move(segment + 2, difference);
  } else if (packet.HasUdp) {
    uint16_t check;
    std::memcpy(&check, segment + 6, 2);
    if (check == 0) return;  // sent without a checksum
    check = Moved(check, difference);
    if (check == 0) check = 0xFFFF;
    std::memcpy(segment + 6, &check, 2);
  }
}

}  // namespace

uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void WriteBe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

void ParsePacket(PacketBuffer& packet) {
  // Cleared before any test, so each early return leaves a consistent "no header" state, even in a
  // buffer that was parsed before.
  packet.IpOffset = packet.TransportOffset = packet.IpHeaderLength = packet.IpTotalLength = 0;
  packet.HasTcp = packet.HasUdp = packet.HasIcmp = false;
  packet.Record.Protocol = 0;
  const uint32_t frameLength = packet.Record.Length;
  const uint8_t* frame = packet.Frame();
  if (frameLength > ndisapi::kMaxFrameLength || frameLength < kEthernetHeaderLength + 20) return;
  if (ReadBe16(frame + 12) != kEtherTypeIpv4) return;

  const uint8_t* ip = frame + kEthernetHeaderLength;
  const uint32_t available = frameLength - kEthernetHeaderLength;
  const uint32_t headerLength = (ip[0] & 0x0F) * 4u;
  const uint32_t totalLength = ReadBe16(ip + 2);
  // totalLength may be smaller than available because short frames are padded: a 60-byte frame
  // with a 40-byte packet has 46 available. Later lengths therefore come from IpTotalLength and
  // not from the frame.
  if ((ip[0] >> 4) != 4 || headerLength < 20 || headerLength > available ||
      totalLength > available || totalLength < headerLength)
    return;
  packet.IpOffset = kEthernetHeaderLength;
  packet.IpHeaderLength = static_cast<uint16_t>(headerLength);
  packet.IpTotalLength = static_cast<uint16_t>(totalLength);
  const uint8_t protocol = ip[9];
  packet.Record.Protocol = protocol;

  const uint32_t minTransport = MinTransportHeader(protocol);
  // The packet keeps its IP header here, so its addresses can still be read and changed. The
  // subtraction cannot wrap, since totalLength was checked against headerLength above.
  if (minTransport == 0 || totalLength - headerLength < minTransport) return;
  const uint16_t fragment = ReadBe16(ip + 6);
  if (fragment != kFlagDontFragment && fragment != 0) {
    // Later fragments carry no transport header; a first fragment needs room for one.
    if ((fragment & 0x1FFF) != 0) return;
    // With a 20-byte IP header a first fragment needs a frame of 42 bytes for UDP and 54 for TCP
    // or ICMP.
    const uint32_t needed = headerLength + (protocol == kIpProtocolUdp ? 22 : 34);
    if (frameLength < needed) return;
  }
  // The offset and one flag are set together, so a routine that has tested a flag may use
  // Transport() without a null check.
  packet.TransportOffset = static_cast<uint16_t>(kEthernetHeaderLength + headerLength);
  packet.HasTcp = protocol == kIpProtocolTcp;
  packet.HasUdp = protocol == kIpProtocolUdp;
  packet.HasIcmp = protocol == kIpProtocolIcmp;
}

void RecomputeIpChecksum(PacketBuffer& packet) {
  uint8_t* ip = packet.Ip();
  if (!ip) return;
  WriteBe16(ip + 10, 0);
  WriteBe16(ip + 10, Fold(SumWords(ip, packet.IpHeaderLength, 0)));
}

void RecomputeTcpChecksum(PacketBuffer& packet) {
  if (packet.HasTcp) RecomputeSegmentChecksum(packet, 16);
}

void RecomputeUdpChecksum(PacketBuffer& packet) {
  if (packet.HasUdp) RecomputeSegmentChecksum(packet, 6);
}

void RecomputeIcmpChecksum(PacketBuffer& packet) {
  if (packet.HasIcmp) RecomputeSegmentChecksum(packet, 2);
}

// The quoted header is covered by the ICMP checksum too, so RecomputeIcmpChecksum has to run after
// this one.
void RecomputeEmbeddedIpChecksum(PacketBuffer& packet) {
  if (!packet.HasIcmp) return;
  const uint32_t segmentLength = packet.IpTotalLength - packet.IpHeaderLength;
  if (segmentLength < kMinIcmpHeader + 20) return;
  uint8_t* inner = packet.Transport() + kMinIcmpHeader;
  const uint32_t innerHeader = (inner[0] & 0x0F) * 4u;
  if ((inner[0] >> 4) != 4 || innerHeader < 20 || innerHeader > segmentLength - kMinIcmpHeader)
    return;
  WriteBe16(inner + 10, 0);
  WriteBe16(inner + 10, Fold(SumWords(inner, innerHeader, 0)));
}

// Must be called before the segment changes. Unlike Fold, the result is not complemented.
uint16_t TcpSegmentSum(PacketBuffer& packet) {
  if (!packet.HasTcp) return 0;
  uint32_t sum = SegmentSum(packet);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

void RecomputeTcpChecksumKeeping(PacketBuffer& packet, uint16_t sumBefore) {
  if (!packet.HasTcp) return;
  RecomputeSegmentChecksum(packet, 16);
  if (sumBefore == 0xFFFF) return;
  // The sum with a right checksum is 0xFFFF (negative zero): adding the old sum to the checksum
  // makes the new sum the old one.
  uint8_t* field = packet.Transport() + 16;
  // Fold complements its result and the outer ~ undoes that. Example: with a right checksum of
  // 0x1234 and an old sum of 0xFFF0, the field becomes 0x1225; the other words sum to 0xEDCB, and
  // 0xEDCB + 0x1225 is 0xFFF0 again.
  WriteBe16(field, static_cast<uint16_t>(~Fold(ReadBe16(field) + uint32_t{sumBefore})));
}

void UpdateChecksum16(uint8_t* field, uint16_t from, uint16_t to) {
  Move(field, Difference16(from, to));
}

void UpdateChecksum32(uint8_t* field, uint32_t from, uint32_t to) {
  Move(field, Difference32(from, to));
}

void UpdateTransportChecksum16(PacketBuffer& packet, uint16_t from, uint16_t to) {
  MoveTransport(packet, Difference16(from, to));
}

void UpdateTransportChecksum32(PacketBuffer& packet, uint32_t from, uint32_t to) {
  MoveTransport(packet, Difference32(from, to));
}

void UpdateAddressChecksums(PacketBuffer& packet, uint32_t from, uint32_t to) {
  uint8_t* ip = packet.Ip();
  if (!ip) return;
  const uint32_t difference = Difference32(from, to);
  Move(ip + 10, difference);
  // One difference serves both checksums, as each covers the address once.
  if (packet.HasTcp || packet.HasUdp) MoveTransport(packet, difference);
}

uint32_t AddressHash(const uint8_t address[4]) {
  const uint32_t x = static_cast<uint32_t>(address[0]) | static_cast<uint32_t>(address[1]) << 8 |
                     static_cast<uint32_t>(address[2]) << 16 |
                     static_cast<uint32_t>(address[3]) << 24;
  return (x % 65536) + (x / 65536);
}

}  // namespace zv::driver
