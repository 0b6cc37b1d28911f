// Reading and writing the address and port fields of a parsed packet, and the client-network
// match that redirection rules and redirect filters share.
//
// Addresses and ports are moved as they lie in the frame (network byte order); only comparisons
// of port ranges and sequence numbers convert to host order. The setters move the checksums that
// cover the field with it (packet_parser.h), so a packet leaves as right or as wrong as it came.
#pragma once

#include <cstdint>
#include <cstring>

#include "driver/packet_buffer.h"
#include "driver/packet_parser.h"

namespace zv::driver {

inline constexpr uint8_t kTcpFlagRst = 0x04;
inline constexpr uint8_t kTcpFlagSyn = 0x02;
inline constexpr uint8_t kTcpFlagAck = 0x10;

inline uint32_t LoadU32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, 4);
  return value;
}
inline uint16_t LoadU16(const uint8_t* p) {
  uint16_t value;
  std::memcpy(&value, p, 2);
  return value;
}
inline void StoreU32(uint8_t* p, uint32_t value) { std::memcpy(p, &value, 4); }
inline void StoreU16(uint8_t* p, uint16_t value) { std::memcpy(p, &value, 2); }

// IP fields of a packet whose Ip() is not null.
inline uint32_t IpSource(PacketBuffer& p) { return LoadU32(p.Ip() + 12); }
inline uint32_t IpDestination(PacketBuffer& p) { return LoadU32(p.Ip() + 16); }
void SetIpSource(PacketBuffer& p, uint32_t a);
void SetIpDestination(PacketBuffer& p, uint32_t a);

// TCP and UDP share the place of their ports; the packet must have one of the two headers.
inline bool HasPorts(const PacketBuffer& p) { return p.HasTcp || p.HasUdp; }
inline uint16_t SourcePort(PacketBuffer& p) { return LoadU16(p.Transport()); }
inline uint16_t DestinationPort(PacketBuffer& p) { return LoadU16(p.Transport() + 2); }
void SetSourcePort(PacketBuffer& p, uint16_t port);
void SetDestinationPort(PacketBuffer& p, uint16_t port);
// Any 16-bit field of the transport header (a port, an ICMP identifier) set to value, as it lies
// in the frame, moving the transport checksum with it.
void SetTransportField(PacketBuffer& p, uint8_t* field, uint16_t value);

// Where a packet lies in its datagram: whole, the first piece (more to come, at offset 0) or a
// later piece (the ones that carry no transport header).
enum class Piece { Whole, First, Later };
inline Piece PieceOf(PacketBuffer& p) {
  const uint16_t word = ReadBe16(p.Ip() + 6);
  if (word & 0x1FFF) return Piece::Later;
  return (word & 0x2000) ? Piece::First : Piece::Whole;
}
inline uint16_t IpIdentification(PacketBuffer& p) { return LoadU16(p.Ip() + 4); }

// TCP fields of a packet with HasTcp.
inline uint8_t TcpFlags(PacketBuffer& p) { return p.Transport()[13]; }
inline uint32_t TcpSequence(PacketBuffer& p) { return LoadU32(p.Transport() + 4); }
inline uint32_t TcpAcknowledgement(PacketBuffer& p) { return LoadU32(p.Transport() + 8); }

// ICMP errors (destination unreachable, time exceeded) of a parsed packet with HasIcmp.
// The IPv4 header the error quotes, with at least the 8 bytes after it; null for any other
// message or a quote too short. innerHeader: the quoted header's length.
uint8_t* QuotedHeader(PacketBuffer& p, uint32_t& innerHeader);
// Whether the quote is the first piece of a TCP or UDP datagram (later pieces quote no ports).
bool QuotesFlow(const uint8_t* inner);
// Sets the quoted datagram's source (or destination) address and port. The quoted IP header's
// checksum moves with the address, the quoted TCP or UDP checksum with both where the quote holds
// it (a UDP checksum of 0 stays 0), and the error's own checksum, which covers the whole quote,
// with every byte changed.
void SetQuotedEnd(PacketBuffer& p, uint8_t* inner, uint32_t innerHeader, bool source,
                  uint32_t address, uint16_t port);

// Client network of a rule or filter: type 1 is an address and mask; any other type is a
// per-octet range (every byte of the candidate between the same bytes of start and end).
bool NetworkMatches(uint32_t type, uint32_t addressOrStart, uint32_t maskOrEnd, uint32_t candidate);

// a - b in seconds on the driver's 32-bit clock, which may wrap.
inline uint32_t SecondsBetween(uint32_t later, uint32_t earlier) { return later - earlier; }

}  // namespace zv::driver
