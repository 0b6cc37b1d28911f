#include "driver/packet_fields.h"

#include "driver/packet_parser.h"

namespace zv::driver {

void RecomputeAddressChecksums(PacketBuffer& packet) {
  RecomputeIpChecksum(packet);
  RecomputeTcpChecksum(packet);
  RecomputeUdpChecksum(packet);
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
