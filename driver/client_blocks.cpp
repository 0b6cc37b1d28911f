/*
 * Holds blocked address and port pairs as 64-bit keys in one set, and mirrors its size in FCount
 * after each change.
 */
#include "driver/client_blocks.h"

#include "driver/packet_fields.h"

namespace zv::driver {

void ClientBlocks::Add(uint32_t address, uint16_t port) {
  std::lock_guard lock(FLock);
  // At the limit nothing is inserted, so the set never exceeds FMaxBlocks.
  if (FBlocks.size() >= FMaxBlocks) return;
  FBlocks.insert(Key(address, port));
  FCount = FBlocks.size();
}

void ClientBlocks::Remove(uint32_t address, uint16_t port) {
  std::lock_guard lock(FLock);
  FBlocks.erase(Key(address, port));
  FCount = FBlocks.size();
}

void ClientBlocks::RemovePort(uint16_t port) {
  std::lock_guard lock(FLock);
  // Key keeps the port in bits 32 to 47: 0x5000 with address 0x0100007F gives 0x50000100007F.
  std::erase_if(FBlocks, [&](uint64_t key) { return static_cast<uint16_t>(key >> 32) == port; });
  FCount = FBlocks.size();
}

bool ClientBlocks::IsBlocked(PacketBuffer& packet) const {
  if (!packet.HasTcp || FCount.load(std::memory_order_relaxed) == 0) return false;
  const uint64_t key = Key(IpSource(packet), DestinationPort(packet));
  std::lock_guard lock(FLock);
  return FBlocks.count(key) != 0;
}

}  // namespace zv::driver
