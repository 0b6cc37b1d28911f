// The packet record every stage of the driver works on, and the fixed pool it comes from.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/zvndis_api.h"
#include "platform/ndis/fixed_pool.h"

namespace zv::driver {

inline constexpr uint32_t kEthernetHeaderLength = 14;

// One frame as the driver handles it: the record user space sees, plus where the parser found
// each header. Offsets are into Record.Buffer; 0 means the frame has no such header (no header
// but the Ethernet one can start at 0).
struct PacketBuffer {
  ndisapi::PacketRecord Record;
  uint16_t IpOffset;
  uint16_t TransportOffset;   // set together with exactly one of the three flags below
  uint16_t IpHeaderLength;    // H, in bytes
  uint16_t IpTotalLength;     // the IP total length field, already checked against the frame
  bool HasTcp;
  bool HasUdp;
  bool HasIcmp;

  uint8_t* Frame() { return Record.Buffer; }
  const uint8_t* Frame() const { return Record.Buffer; }
  uint8_t* Ip() { return IpOffset ? Record.Buffer + IpOffset : nullptr; }
  uint8_t* Transport() { return TransportOffset ? Record.Buffer + TransportOffset : nullptr; }
};

inline constexpr size_t kPacketBufferCount = 500;
using PacketBufferPool = platform::ndis::FixedPool<PacketBuffer>;

// Gives a taken buffer back to its pool when it goes out of scope.
class PacketHolder {
 public:
  PacketHolder(PacketBufferPool& pool, PacketBuffer* buffer) : FPool(&pool), FBuffer(buffer) {}
  ~PacketHolder() { FPool->GiveBack(FBuffer); }
  PacketHolder(const PacketHolder&) = delete;
  PacketHolder& operator=(const PacketHolder&) = delete;
  explicit operator bool() const { return FBuffer != nullptr; }
  PacketBuffer* operator->() const { return FBuffer; }
  PacketBuffer& operator*() const { return *FBuffer; }

 private:
  PacketBufferPool* FPool;
  PacketBuffer* FBuffer;
};

}  // namespace zv::driver
