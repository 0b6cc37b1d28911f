// Crafted Ethernet frames for the driver's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zv::driver::test {

inline const uint8_t kHostMac[6] = {0x02, 0, 0, 0, 0, 0x01};
inline const uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x02};

struct Ipv4Options {
  uint8_t Protocol = 17;
  uint16_t FragmentWord = 0x4000;  // don't fragment
  int HeaderWords = 5;             // IHL
  int TotalLengthDelta = 0;        // added to the true total length
  int FrameTrim = 0;               // bytes cut off the end of the frame
  uint8_t Version = 4;
};

// A frame of `length` bytes (at least the 14 of the header) that begins with the Ethernet header;
// the rest is zero. Frames are made at their full size at once: growing a short vector inlines
// copies that GCC 12 at -O3 misreads as out of bounds.
inline std::vector<uint8_t> EthernetHeader(uint16_t etherType, const uint8_t* dst = kHostMac,
                                           const uint8_t* src = kPeerMac, size_t length = 14) {
  std::vector<uint8_t> f(length < 14 ? 14 : length, 0);
  std::copy_n(dst, 6, f.begin());
  std::copy_n(src, 6, f.begin() + 6);
  f[12] = static_cast<uint8_t>(etherType >> 8);
  f[13] = static_cast<uint8_t>(etherType);
  return f;
}

// An IPv4 frame from 192.0.2.1 to 198.51.100.7 with the given transport bytes; checksums zero.
inline std::vector<uint8_t> Ipv4Frame(const std::vector<uint8_t>& transport,
                                      const Ipv4Options& o = {}) {
  const size_t header = static_cast<size_t>(o.HeaderWords < 5 ? 5 : o.HeaderWords) * 4;
  std::vector<uint8_t> f =
      EthernetHeader(0x0800, kHostMac, kPeerMac, 14 + header + transport.size());
  const int total = static_cast<int>(header + transport.size()) + o.TotalLengthDelta;
  std::vector<uint8_t> ip(header, 0);
  ip[0] = static_cast<uint8_t>(o.Version << 4 | (o.HeaderWords & 0x0F));
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  ip[4] = 0x12;
  ip[5] = 0x34;
  ip[6] = static_cast<uint8_t>(o.FragmentWord >> 8);
  ip[7] = static_cast<uint8_t>(o.FragmentWord);
  ip[8] = 64;
  ip[9] = o.Protocol;
  const uint8_t addresses[8] = {192, 0, 2, 1, 198, 51, 100, 7};
  std::copy(addresses, addresses + 8, ip.begin() + 12);
  std::copy(ip.begin(), ip.end(), f.begin() + 14);
  std::copy(transport.begin(), transport.end(), f.begin() + 14 + static_cast<std::ptrdiff_t>(header));
  f.resize(f.size() - static_cast<size_t>(o.FrameTrim));
  return f;
}

inline std::vector<uint8_t> UdpSegment(size_t payload) {
  std::vector<uint8_t> s = {0x30, 0x39, 0x1E, 0x61, 0, 0, 0, 0};
  const size_t length = 8 + payload;
  s[4] = static_cast<uint8_t>(length >> 8);
  s[5] = static_cast<uint8_t>(length);
  for (size_t i = 0; i < payload; ++i) s.push_back(static_cast<uint8_t>('a' + i % 26));
  return s;
}

inline std::vector<uint8_t> TcpSegment(size_t payload) {
  std::vector<uint8_t> s = {0xC0, 0x01, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0,
                            0x50, 0x18, 0x20, 0x00, 0, 0, 0, 0};
  for (size_t i = 0; i < payload; ++i) s.push_back(static_cast<uint8_t>('A' + i % 26));
  return s;
}

inline std::vector<uint8_t> IcmpEcho(size_t payload) {
  std::vector<uint8_t> s = {8, 0, 0, 0, 0x00, 0x01, 0x00, 0x01};
  for (size_t i = 0; i < payload; ++i) s.push_back(static_cast<uint8_t>(i));
  return s;
}

inline std::vector<uint8_t> ArpRequest() {
  std::vector<uint8_t> f =
      EthernetHeader(0x0806, (const uint8_t*)"\xff\xff\xff\xff\xff\xff", kPeerMac, 14 + 28);
  const uint8_t arp[28] = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 2, 192, 0, 2, 1,
                           0, 0, 0, 0, 0, 0, 198, 51, 100, 7};
  std::copy_n(arp, 28, f.begin() + 14);
  return f;
}

}  // namespace zv::driver::test
