// Finds the headers of an Ethernet frame, recomputes the checksums of IPv4 packets the driver
// builds, and moves the checksums of packets it translates along with the fields it changes.
//
// The parser trusts nothing in the frame: an IPv4 header is accepted only with version 4, a
// header length of at least 20 bytes that lies inside the frame, and a total length that the
// frame holds; anything else is left as a frame without an IP header and passes every stage
// untouched. Checksum routines only read and write inside the IP total length.
#pragma once

#include <cstdint>

#include "driver/packet_buffer.h"

namespace zv::driver {

inline constexpr uint8_t kIpProtocolIcmp = 1;
inline constexpr uint8_t kIpProtocolTcp = 6;
inline constexpr uint8_t kIpProtocolUdp = 17;

// Fills the header offsets and Record.Protocol from Record.Buffer[0, Record.Length).
void ParsePacket(PacketBuffer& packet);

// Recompute one checksum of a parsed packet; each does nothing when the packet lacks the header.
void RecomputeIpChecksum(PacketBuffer& packet);
void RecomputeTcpChecksum(PacketBuffer& packet);
void RecomputeUdpChecksum(PacketBuffer& packet);  // also gives a checksum to one that had none
void RecomputeIcmpChecksum(PacketBuffer& packet);
// The IP header quoted in an ICMP error message (after the 8-byte ICMP header).
void RecomputeEmbeddedIpChecksum(PacketBuffer& packet);

// The one's-complement sum over a TCP segment with its pseudo-header and its checksum in place:
// 0xFFFF when the checksum is right, anything else tells how far it is off. 0 without TCP.
uint16_t TcpSegmentSum(PacketBuffer& packet);
// Recomputes the TCP checksum after a change too wide for an incremental update (a payload that
// moved), then puts back the error that TcpSegmentSum found before the change.
void RecomputeTcpChecksumKeeping(PacketBuffer& packet, uint16_t sumBefore);

// Incremental updates (RFC 1624: HC' = ~(~HC + ~m + m')) for a value the checksum at field
// covers, changed from `from` to `to`; values and checksum as they lie in the frame (the
// one's-complement sum does not depend on byte order). A checksum that came wrong stays wrong by
// the same amount, and a first fragment's keeps covering its whole datagram, which a
// recomputation over the fragment would not.
void UpdateChecksum16(uint8_t* field, uint16_t from, uint16_t to);
void UpdateChecksum32(uint8_t* field, uint32_t from, uint32_t to);
// The same for the transport checksum of a parsed packet (TCP, UDP or ICMP; nothing for a packet
// without one, such as a later fragment). A UDP datagram sent without a checksum (0) keeps none,
// and one that the update brings to 0 gets 0xFFFF, its other form.
void UpdateTransportChecksum16(PacketBuffer& packet, uint16_t from, uint16_t to);
void UpdateTransportChecksum32(PacketBuffer& packet, uint32_t from, uint32_t to);
// A changed IP address: the IP header checksum, and the TCP or UDP checksum whose pseudo-header
// holds the address (ICMP has no pseudo-header).
void UpdateAddressChecksums(PacketBuffer& packet, uint32_t from, uint32_t to);

// Bucket of an IPv4 address (its bytes in network order) in a table of 256 or 128 buckets.
uint32_t AddressHash(const uint8_t address[4]);
inline uint32_t AddressBucket256(const uint8_t address[4]) { return AddressHash(address) % 256; }
inline uint32_t AddressBucket128(const uint8_t address[4]) { return AddressHash(address) % 128; }

uint16_t ReadBe16(const uint8_t* p);
void WriteBe16(uint8_t* p, uint16_t value);

}  // namespace zv::driver
