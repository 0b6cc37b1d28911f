#include "driver/packet_buffer.h"

namespace zv::driver {

namespace {

// A chain handles one frame at a time; a stage that hands a frame on to another chain on the same
// thread needs one more. Past that, the shared pool serves.
constexpr size_t kThreadBuffers = 4;
thread_local PacketBuffer tBuffers[kThreadBuffers];
thread_local size_t tBuffersOut = 0;

}  // namespace

PacketBuffer* TakeThreadBuffer() {
  if (tBuffersOut == kThreadBuffers) return nullptr;
  PacketBuffer* buffer = &tBuffers[tBuffersOut++];
  std::memset(static_cast<void*>(buffer), 0, kPacketBufferHead);
  return buffer;
}

void GiveBackThreadBuffer(PacketBuffer* buffer) {
  if (tBuffersOut > 0 && buffer == &tBuffers[tBuffersOut - 1]) --tBuffersOut;
}

}  // namespace zv::driver
