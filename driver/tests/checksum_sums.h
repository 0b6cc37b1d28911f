// What a receiver finds when it checks the checksums of an IPv4 frame, summed here independently
// of the driver's routines, and frames spoiled or cut into fragments to check translations with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::driver::test::sums {

inline constexpr size_t kIpAt = 14;

// One's-complement sum of big-endian words (an odd last byte is a word's high byte), folded.
inline uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
inline uint64_t Add(const uint8_t* p, size_t n, uint64_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}

// Each sum is taken over what one checksum covers with the checksum in place: 0xFFFF when it is
// right, otherwise how far it is off. Transport: TCP or UDP with the pseudo-header, ICMP
// without, over the whole datagram (for a first fragment, `rest` holds the bytes its later
// fragments carry). Quoted: the IP header an ICMP error quotes. A sum with nothing to check is
// 0xFFFF.
struct Sums {
  uint16_t Ip = 0xFFFF, Transport = 0xFFFF, Quoted = 0xFFFF;
  bool operator==(const Sums&) const = default;
};
inline constexpr Sums kRight{};

inline Sums SumsOf(const std::vector<uint8_t>& frame, const std::vector<uint8_t>& rest = {}) {
  Sums s;
  const uint8_t* ip = frame.data() + kIpAt;
  const size_t header = (ip[0] & 0x0F) * 4u, total = static_cast<size_t>(ip[2] << 8 | ip[3]);
  s.Ip = Fold(Add(ip, header));
  std::vector<uint8_t> segment(ip + header, ip + total);
  segment.insert(segment.end(), rest.begin(), rest.end());
  const uint8_t protocol = ip[9];
  if (protocol == 6 || protocol == 17) {
    s.Transport = Fold(Add(segment.data(), segment.size(), Add(ip + 12, 8) + segment.size() + protocol));
  } else if (protocol == 1) {
    s.Transport = Fold(Add(segment.data(), segment.size()));
    if ((segment[0] == 3 || segment[0] == 11) && segment.size() >= 28)
      s.Quoted = Fold(Add(segment.data() + 8, (segment[8] & 0x0F) * 4u));
  }
  return s;
}

// The frame with one byte changed, as damage on the way would.
inline std::vector<uint8_t> Spoiled(std::vector<uint8_t> frame, size_t at) {
  frame.at(at) ^= 0x21;
  return frame;
}

// Puts a right IP header checksum on the header at ip.
inline void SealIpHeader(uint8_t* ip) {
  const size_t header = (ip[0] & 0x0F) * 4u;
  ip[10] = ip[11] = 0;
  const uint16_t check = static_cast<uint16_t>(~Fold(Add(ip, header)));
  ip[10] = static_cast<uint8_t>(check >> 8);
  ip[11] = static_cast<uint8_t>(check);
}

// The first fragment of the frame's datagram, carrying `head` bytes of its payload (a multiple of
// 8), the payload bytes the later fragments carry, and those bytes as the datagram's last
// fragment.
struct Fragmented {
  std::vector<uint8_t> First, Rest, Last;
};
inline Fragmented FirstFragment(const std::vector<uint8_t>& frame, size_t head) {
  const uint8_t* ip = frame.data() + kIpAt;
  const size_t header = (ip[0] & 0x0F) * 4u, total = static_cast<size_t>(ip[2] << 8 | ip[3]);
  const size_t end = kIpAt + header + head;
  Fragmented f{{frame.begin(), frame.begin() + static_cast<ptrdiff_t>(end)},
               {frame.begin() + static_cast<ptrdiff_t>(end),
                frame.begin() + static_cast<ptrdiff_t>(kIpAt + total)},
               {}};
  uint8_t* first = f.First.data() + kIpAt;
  first[2] = static_cast<uint8_t>((header + head) >> 8);
  first[3] = static_cast<uint8_t>(header + head);
  first[6] = 0x20;  // more fragments, offset 0
  first[7] = 0;
  SealIpHeader(first);
  f.Last.assign(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(kIpAt + header));
  f.Last.insert(f.Last.end(), f.Rest.begin(), f.Rest.end());
  uint8_t* last = f.Last.data() + kIpAt;
  last[2] = static_cast<uint8_t>((header + f.Rest.size()) >> 8);
  last[3] = static_cast<uint8_t>(header + f.Rest.size());
  last[6] = static_cast<uint8_t>((head / 8) >> 8);  // no more fragments, offset head
  last[7] = static_cast<uint8_t>(head / 8);
  SealIpHeader(last);
  return f;
}

}  // namespace zv::driver::test::sums
