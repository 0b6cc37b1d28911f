#include "driver/packet_fields.h"

namespace zv::driver {

namespace {

void SetAddress(PacketBuffer& p, uint32_t at, uint32_t address) {
  uint8_t* field = p.Ip() + at;
  const uint32_t old = LoadU32(field);
  StoreU32(field, address);
  UpdateAddressChecksums(p, old, address);
}

void SetPort(PacketBuffer& p, uint32_t at, uint16_t port) {
  uint8_t* field = p.Transport() + at;
  const uint16_t old = LoadU16(field);
  StoreU16(field, port);
  UpdateTransportChecksum16(p, old, port);
}

}  // namespace

void SetIpSource(PacketBuffer& p, uint32_t a) { SetAddress(p, 12, a); }
void SetIpDestination(PacketBuffer& p, uint32_t a) { SetAddress(p, 16, a); }
void SetSourcePort(PacketBuffer& p, uint16_t port) { SetPort(p, 0, port); }
void SetDestinationPort(PacketBuffer& p, uint16_t port) { SetPort(p, 2, port); }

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
