// Finds the headers of an Ethernet frame and recomputes the checksums of IPv4 packets.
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

// Bucket of an IPv4 address (its bytes in network order) in a table of 256 or 128 buckets.
uint32_t AddressHash(const uint8_t address[4]);
inline uint32_t AddressBucket256(const uint8_t address[4]) { return AddressHash(address) % 256; }
inline uint32_t AddressBucket128(const uint8_t address[4]) { return AddressHash(address) % 128; }

uint16_t ReadBe16(const uint8_t* p);
void WriteBe16(uint8_t* p, uint16_t value);

}  // namespace zv::driver
