// The rewrite of active-mode FTP "PORT" commands that a LAN host sends through the NAT: the
// private address and data port in the command become the public address and a public data port,
// and the segment may grow or shrink by the difference in text length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "driver/packet_buffer.h"

namespace zv::driver {

// A "PORT h1,h2,h3,h4,p1,p2" command found at the start of a payload.
struct PortCommand {
  uint32_t Length;      // bytes of the command up to and including its CR LF
  uint16_t ClientPort;  // p1 x 256 + p2
};

// The PORT command at the start of payload, read up to the CR LF that ends it; nothing when the
// payload does not begin with "PORT ", has no CR LF, or its six numbers are not decimal 0..255.
std::optional<PortCommand> ParsePortCommand(std::span<const uint8_t> payload);

// Longest text FormatPortCommand writes: "PORT 255,255,255,255,255,255\r\n".
inline constexpr size_t kMaxPortCommandLength = 30;
// Writes "PORT a,b,c,d,p1,p2\r\n" for address (network order) and port; returns its length.
size_t FormatPortCommand(uint32_t address, uint16_t port, char (&out)[kMaxPortCommandLength]);

// The TCP payload of a parsed TCP packet (empty when the data offset is out of bounds).
std::span<uint8_t> TcpPayload(PacketBuffer& packet);

// Replaces the first oldLength bytes of the TCP payload by text, moving what follows, and fixes
// the IP total length, the frame length and both checksums (each as wrong as it came). Nothing
// changes, and false is returned, when the new IP packet would be longer than maxIpLength or the
// frame longer than the largest frame.
bool ReplacePayloadPrefix(PacketBuffer& packet, uint32_t oldLength, std::span<const uint8_t> text,
                          uint32_t maxIpLength);

// Adds delta (two's complement) to the 32-bit big-endian number at p.
void AddToBe32(uint8_t* p, int32_t delta);

}  // namespace zv::driver
