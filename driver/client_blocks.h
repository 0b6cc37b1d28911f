// Client blocks: a client address refused on a listener port by the engine's own checks; its TCP
// packets to that port are dropped before the local stack sees them.
//
// One lock guards the table; it is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "driver/packet_buffer.h"

namespace zv::driver {

// Above this many blocks a new one is not added.
inline constexpr size_t kMaxClientBlocks = 65536;

class ClientBlocks {
 public:
  explicit ClientBlocks(size_t maxBlocks = kMaxClientBlocks) : FMaxBlocks(maxBlocks) {}

  // Address and port in network order. Adding a block that is there changes nothing.
  void Add(uint32_t address, uint16_t port);
  void Remove(uint32_t address, uint16_t port);
  // Lifts every block of the port.
  void RemovePort(uint16_t port);

  // True for a TCP packet from a blocked client to the port it is blocked on.
  bool IsBlocked(PacketBuffer& packet) const;

 private:
  static uint64_t Key(uint32_t address, uint16_t port) {
    return uint64_t{address} | uint64_t{port} << 32;
  }

  const size_t FMaxBlocks;
  std::atomic<size_t> FCount{0};  // lets the packet path skip the lock while nothing is blocked
  mutable std::mutex FLock;       // guards FBlocks
  std::unordered_set<uint64_t> FBlocks;
};

}  // namespace zv::driver
