/*
 * Recognises an FTP PORT command at the start of a TCP payload, builds its replacement text and
 * splices that into the packet. The Length found by the parser is what the splice takes as
 * oldLength. The splice takes ownership of the frame before it locates the payload again, so it
 * does not rely on a span obtained earlier. No state is kept between calls.
 */
#include "driver/nat_ftp.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "driver/packet_parser.h"

namespace zv::driver {

namespace {

constexpr char kPort[] = "PORT ";
constexpr size_t kPortLength = sizeof(kPort) - 1;

// A decimal number of one to three digits, at most 255, from at up to the next separator.
bool ReadByte(std::span<const uint8_t> text, size_t& at, char separator, uint32_t& value) {
  value = 0;
  size_t digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    // Stopping at the fourth digit keeps value at 999 or less, so it cannot overflow; "007" is
    // accepted, "0007" is not.
    if (++digits > 3) return false;
    value = value * 10 + (text[at++] - '0');
  }
  if (digits == 0 || value > 255) return false;
  // A separator of 0 marks the last number, which must end the text: even a space before the CR LF
  // refuses the command.
  if (separator == 0) return at == text.size();
  if (at >= text.size() || text[at] != separator) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<PortCommand> ParsePortCommand(std::span<const uint8_t> payload) {
  // The match is case-sensitive, and the size test comes first so that memcmp never reads past a
  // short payload.
  if (payload.size() <= kPortLength || std::memcmp(payload.data(), kPort, kPortLength) != 0)
    return std::nullopt;
  // The scan needs both CR and LF in this payload, so a command split over two segments is not
  // recognised.
  size_t end = kPortLength;
  while (end + 1 < payload.size() && !(payload[end] == '\r' && payload[end + 1] == '\n')) ++end;
  if (end + 1 >= payload.size()) return std::nullopt;
  const auto arguments = payload.subspan(kPortLength, end - kPortLength);
  size_t at = 0;
  uint32_t values[6];
  for (int i = 0; i < 6; ++i)
    if (!ReadByte(arguments, at, i < 5 ? ',' : 0, values[i])) return std::nullopt;
  // For "PORT 10,0,0,5,195,80\r\n" end is 20, so Length is 22, and the port is 195 x 256 + 80 =
  // 50000. The four address numbers are checked but not returned.
  return PortCommand{static_cast<uint32_t>(end + 2), static_cast<uint16_t>(values[4] << 8 | values[5])};
}

size_t FormatPortCommand(uint32_t address, uint16_t port, char (&out)[kMaxPortCommandLength]) {
  uint8_t a[4];
  std::memcpy(a, &address, 4);
  // snprintf needs room for its terminating zero, which the command does not carry.
  char text[kMaxPortCommandLength + 1];
  const int n = std::snprintf(text, sizeof(text), "PORT %u,%u,%u,%u,%u,%u\r\n", a[0], a[1], a[2],
                              a[3], port >> 8, port & 0xFF);
  std::memcpy(out, text, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

std::span<uint8_t> TcpPayload(PacketBuffer& packet) {
  if (!packet.HasTcp) return {};
  // Counting from the IP length rather than the frame length keeps trailing frame padding out of
  // the payload.
  const uint32_t segment = packet.IpTotalLength - packet.IpHeaderLength;
  const uint32_t header = (packet.Transport()[12] >> 4) * 4u;
  if (header < 20 || header > segment) return {};
  return {packet.Transport() + header, segment - header};
}

bool ReplacePayloadPrefix(PacketBuffer& packet, uint32_t oldLength, std::span<const uint8_t> text,
                          uint32_t maxIpLength) {
  packet.Own();  // the frame may grow past where it was lent
  const std::span<uint8_t> payload = TcpPayload(packet);
  if (oldLength > payload.size()) return false;
  // Signed, since the text may shrink: 28 bytes in place of 22 give +6, the reverse -6.
  const int64_t delta = static_cast<int64_t>(text.size()) - oldLength;
  const int64_t ipLength = packet.IpTotalLength + delta;
  const int64_t frameLength = int64_t{packet.Record.Length} + delta;
  if (ipLength > maxIpLength || frameLength > ndisapi::kMaxFrameLength) return false;
  // The checksum is computed anew over the moved bytes, keeping the error it came with; this is
  // taken before anything moves.
  const uint16_t sumBefore = TcpSegmentSum(packet);
  // Everything after the old command, trailing frame padding included, moves with it.
  uint8_t* tail = payload.data() + oldLength;
  // Uses the old frame length, so it must be computed before Record.Length changes.
  const size_t tailLength = static_cast<size_t>(packet.Frame() + packet.Record.Length - tail);
  // The ranges may overlap, hence memmove, and the tail moves first because a longer text would
  // overwrite its start.
  std::memmove(payload.data() + text.size(), tail, tailLength);
  std::memcpy(payload.data(), text.data(), text.size());
  packet.IpTotalLength = static_cast<uint16_t>(ipLength);
  packet.Record.Length = static_cast<uint32_t>(frameLength);
  uint8_t* ip = packet.Ip();
  const uint16_t oldTotal = ReadBe16(ip + 2);
  WriteBe16(ip + 2, packet.IpTotalLength);
  UpdateChecksum16(ip + 10, htons(oldTotal), htons(packet.IpTotalLength));
  RecomputeTcpChecksumKeeping(packet, sumBefore);
  return true;
}

void AddToBe32(uint8_t* p, int32_t delta) {
  uint32_t value = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                   static_cast<uint32_t>(p[2]) << 8 | p[3];
  // Unsigned addition wraps modulo 2^32, so a negative delta subtracts: 2 with delta -6 becomes
  // 0xFFFFFFFC.
  value += static_cast<uint32_t>(delta);
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

}  // namespace zv::driver
