// The packet record every stage of the driver works on, and the fixed pool it comes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "protocol/redirector/zvndis_api.h"
#include "platform/ndis/fixed_pool.h"

namespace zv::driver {

inline constexpr uint32_t kEthernetHeaderLength = 14;

// One frame as the driver handles it: the record user space sees, plus where the parser found
// each header. The frame itself is in Record.Buffer, or, for a frame the back end lent
// (platform/ndis lent_frames.h), where the back end holds it: Lent points there and the stages
// change it in place, the record's buffer unused. Offsets are into the frame; 0 means the frame
// has no such header (no header but the Ethernet one can start at 0). The fields before the
// record are the ones a taken buffer needs zeroed.
struct PacketBuffer {
  uint8_t* Lent;              // null: the frame is Record.Buffer
  uint16_t IpOffset;
  uint16_t TransportOffset;   // set together with exactly one of the three flags below
  uint16_t IpHeaderLength;    // H, in bytes
  uint16_t IpTotalLength;     // the IP total length field, already checked against the frame
  bool HasTcp;
  bool HasUdp;
  bool HasIcmp;
  alignas(8) ndisapi::PacketRecord Record;  // aligned as it was at the start: its fields are packed

  uint8_t* Frame() { return Lent ? Lent : Record.Buffer; }
  const uint8_t* Frame() const { return Lent ? Lent : Record.Buffer; }
  uint8_t* Ip() { return IpOffset ? Frame() + IpOffset : nullptr; }
  uint8_t* Transport() { return TransportOffset ? Frame() + TransportOffset : nullptr; }
  // Moves a lent frame into the record, for a stage that changes the frame's length (the lent
  // frame has no room after it).
  void Own() {
    if (!Lent) return;
    std::memmove(Record.Buffer, Lent, Record.Length);
    Lent = nullptr;
  }
};
// Bytes of a buffer before its frame: what a buffer taken for a lent frame needs zeroed.
inline constexpr size_t kPacketBufferHead = offsetof(PacketBuffer, Record.Buffer);

inline constexpr size_t kPacketBufferCount = 500;
using PacketBufferPool = platform::ndis::FixedPool<PacketBuffer>;

// A buffer for a lent frame from the calling thread's own few (null when they are all out): such
// a frame needs only a buffer's head, its bytes staying where the back end lent them, so it takes
// nothing from the shared pool and no lock. The head comes zeroed. Buffers go back in the
// reverse order of taking (PacketHolder's scope).
PacketBuffer* TakeThreadBuffer();
void GiveBackThreadBuffer(PacketBuffer* buffer);

// Gives a taken buffer back where it came from (its pool, or the thread's own) when it goes out
// of scope.
class PacketHolder {
 public:
  PacketHolder(PacketBufferPool& pool, PacketBuffer* buffer) : FPool(&pool), FBuffer(buffer) {}
  // A buffer of TakeThreadBuffer.
  explicit PacketHolder(PacketBuffer* threadBuffer) : FPool(nullptr), FBuffer(threadBuffer) {}
  ~PacketHolder() {
    if (FPool)
      FPool->GiveBack(FBuffer);
    else if (FBuffer)
      GiveBackThreadBuffer(FBuffer);
  }
  PacketHolder(PacketHolder&& other) noexcept
      : FPool(other.FPool), FBuffer(std::exchange(other.FBuffer, nullptr)) {}
  PacketHolder(const PacketHolder&) = delete;
  PacketHolder& operator=(const PacketHolder&) = delete;
  PacketHolder& operator=(PacketHolder&&) = delete;
  explicit operator bool() const { return FBuffer != nullptr; }
  PacketBuffer* operator->() const { return FBuffer; }
  PacketBuffer& operator*() const { return *FBuffer; }

 private:
  PacketBufferPool* FPool;  // null: the thread's own buffer
  PacketBuffer* FBuffer;
};

}  // namespace zv::driver
