/*
 * Rewrites addresses and ports in a parsed packet, reading the old value before storing the new
 * one so that the covering checksums can be moved by the difference. ICMP errors also quote the
 * start of another datagram: QuotedHeader finds it, QuotesFlow tells whether its ports are there,
 * and SetQuotedEnd then changes one end of it. NetworkMatches is a separate address test that
 * touches no packet.
 */
#include "driver/packet_fields.h"

namespace zv::driver {

namespace {

void SetAddress(PacketBuffer& p, uint32_t at, uint32_t address) {
  uint8_t* field = p.Ip() + at;
  const uint32_t old = LoadU32(field);
  StoreU32(field, address);
  UpdateAddressChecksums(p, old, address);
}

}  // namespace

void SetTransportField(PacketBuffer& p, uint8_t* field, uint16_t value) {
  const uint16_t old = LoadU16(field);
  StoreU16(field, value);
  UpdateTransportChecksum16(p, old, value);
}

void SetIpSource(PacketBuffer& p, uint32_t a) { SetAddress(p, 12, a); }
void SetIpDestination(PacketBuffer& p, uint32_t a) { SetAddress(p, 16, a); }
void SetSourcePort(PacketBuffer& p, uint16_t port) { SetTransportField(p, p.Transport(), port); }
void SetDestinationPort(PacketBuffer& p, uint16_t port) {
  SetTransportField(p, p.Transport() + 2, port);
}

uint8_t* QuotedHeader(PacketBuffer& p, uint32_t& innerHeader) {
  uint8_t* icmp = p.Transport();
  if (!p.HasIcmp || (icmp[0] != 3 && icmp[0] != 11)) return nullptr;
  const uint32_t icmpLength = p.IpTotalLength - p.IpHeaderLength;
  // Must pass before inner is read. The later test also wants 8 bytes past the quoted header, so a
  // 20-byte header needs at least 36 bytes of ICMP.
  if (icmpLength < 8 + 20) return nullptr;
  uint8_t* inner = icmp + 8;
  innerHeader = (inner[0] & 0x0F) * 4u;
  if ((inner[0] >> 4) != 4 || innerHeader < 20 || icmpLength < 8 + innerHeader + 8) return nullptr;
  return inner;
}

bool QuotesFlow(const uint8_t* inner) {
  return (inner[9] == kIpProtocolTcp || inner[9] == kIpProtocolUdp) &&
         (ReadBe16(inner + 6) & 0x1FFF) == 0;
}

void SetQuotedEnd(PacketBuffer& p, uint8_t* inner, uint32_t innerHeader, bool source,
                  uint32_t address, uint16_t port) {
  uint8_t* quoted = inner + innerHeader;
  uint8_t* addressField = inner + (source ? 12 : 16);
  uint8_t* portField = quoted + (source ? 0 : 2);
  const uint32_t quoteLength = p.IpTotalLength - p.IpHeaderLength - 8;
  uint8_t* sum = nullptr;
  if (inner[9] == kIpProtocolUdp && LoadU16(quoted + 6) != 0) sum = quoted + 6;
  // The quote may stop 8 bytes into the TCP header, while the checksum lies in bytes 16 and 17; a
  // UDP checksum ends within those 8 bytes.
  if (inner[9] == kIpProtocolTcp && quoteLength >= innerHeader + 18) sum = quoted + 16;
  const uint16_t sumBefore = sum ? LoadU16(sum) : 0;
  const uint16_t innerSumBefore = LoadU16(inner + 10);
  const uint32_t oldAddress = LoadU32(addressField);
  const uint16_t oldPort = LoadU16(portField);
  StoreU32(addressField, address);
  UpdateChecksum32(inner + 10, oldAddress, address);
  StoreU16(portField, port);
  if (sum) {
    UpdateChecksum32(sum, oldAddress, address);
    UpdateChecksum16(sum, oldPort, port);
    // A UDP checksum of 0 would read as none. This comes before the ICMP checksum is moved, so
    // that the bytes finally stored are the ones accounted for.
    if (inner[9] == kIpProtocolUdp && LoadU16(sum) == 0) StoreU16(sum, 0xFFFF);
    UpdateTransportChecksum16(p, sumBefore, LoadU16(sum));
  }
  UpdateTransportChecksum32(p, oldAddress, address);
  UpdateTransportChecksum16(p, oldPort, port);
  UpdateTransportChecksum16(p, innerSumBefore, LoadU16(inner + 10));
}

bool NetworkMatches(uint32_t type, uint32_t addressOrStart, uint32_t maskOrEnd,
                    uint32_t candidate) {
  if (type == 1) return (addressOrStart & maskOrEnd) == (candidate & maskOrEnd);
  uint8_t start[4], end[4], value[4];
  std::memcpy(start, &addressOrStart, 4);
  std::memcpy(end, &maskOrEnd, 4);
  std::memcpy(value, &candidate, 4);
  for (int i = 0; i < 4; ++i)
    if (value[i] < start[i] || value[i] > end[i]) return false;
  return true;
}

}  // namespace zv::driver
