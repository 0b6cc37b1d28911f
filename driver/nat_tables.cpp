/*
 * Keeps address translations in a fixed slot array where the slot index is the public port minus
 * 50000, so AtPublicPort needs no search. Add gets a slot from TakeSlot, fills it and links it
 * into the chain that Find walks; Sweep, and TakeSlot on a full table, remove mappings through
 * Unlink. FtpDataPorts hands out its own range with the same rotating cursor, but evicts nothing.
 */
#include "driver/nat_tables.h"

#include <cstring>

#include "driver/packet_parser.h"

namespace zv::driver {

uint32_t RemoteBucket(uint32_t address) {
  uint8_t bytes[4];
  std::memcpy(bytes, &address, 4);
  return AddressBucket128(bytes);
}

NatTable::NatTable() : FSlots(std::make_unique<Slot[]>(kSlots)) {
  for (uint32_t i = 0; i < kSlots; ++i) FSlots[i] = Slot{{}, false, kNone, kNone};
  for (int32_t& head : FBuckets) head = kNone;
}

NatMapping* NatTable::Find(uint32_t remoteAddress, uint32_t privateAddress, uint16_t remotePort,
                           uint16_t privatePort) {
  for (int32_t i = FBuckets[RemoteBucket(remoteAddress)]; i != kNone; i = FSlots[i].Next) {
    NatMapping& m = FSlots[i].Mapping;
    if (m.RemoteAddress == remoteAddress && m.PrivateAddress == privateAddress &&
        m.RemotePort == remotePort && m.PrivatePort == privatePort)
      return &m;
  }
  return nullptr;
}

NatMapping* NatTable::AtPublicPort(uint16_t publicPort) {
  if (publicPort < kBase || publicPort >= kBase + kSlots) return nullptr;
  Slot& slot = FSlots[publicPort - kBase];
  return slot.Used ? &slot.Mapping : nullptr;
}

NatMapping* NatTable::Add(const NatMapping& mapping) {
  // An equal mapping is not looked for: a duplicate takes a second port, and Find returns the
  // newer one because Link inserts at the head.
  const uint32_t slot = TakeSlot();
  FSlots[slot].Mapping = mapping;
  FSlots[slot].Mapping.PublicPort = static_cast<uint16_t>(kBase + slot);
  FSlots[slot].Used = true;
  ++FCount;
  Link(slot);
  return &FSlots[slot].Mapping;
}

void NatTable::Sweep() {
  for (uint32_t i = 0; i < kSlots; ++i) {
    Slot& slot = FSlots[i];
    if (!slot.Used) continue;
    // The test keeps a countdown already at 0 from wrapping; such a mapping is removed in this
    // same pass.
    if (slot.Mapping.Countdown > 0) --slot.Mapping.Countdown;
    if (slot.Mapping.Countdown == 0) Unlink(i);
  }
}

uint32_t NatTable::TakeSlot() {
  if (FCount < kSlots) {
    for (uint32_t n = 0; n < kSlots; ++n) {
      // Starting at the cursor lets a freed port rest until the cursor comes round; after slot
      // 9999 (port 59999) it returns to slot 0.
      const uint32_t i = (FCursor + n) % kSlots;
      if (!FSlots[i].Used) {
        FCursor = (i + 1) % kSlots;
        return i;
      }
    }
  }
  // Full: the mapping closest to expiry gives up its port.
  uint32_t victim = FCursor;
  for (uint32_t n = 1; n < kSlots; ++n) {
    const uint32_t i = (FCursor + n) % kSlots;
    if (FSlots[i].Mapping.Countdown < FSlots[victim].Mapping.Countdown) victim = i;
  }
  Unlink(victim);
  FCursor = (victim + 1) % kSlots;
  return victim;
}

void NatTable::Link(uint32_t slot) {
  int32_t& head = FBuckets[RemoteBucket(FSlots[slot].Mapping.RemoteAddress)];
  FSlots[slot].Previous = kNone;
  FSlots[slot].Next = head;
  if (head != kNone) FSlots[head].Previous = static_cast<int32_t>(slot);
  head = static_cast<int32_t>(slot);
}

void NatTable::Unlink(uint32_t slot) {
  Slot& s = FSlots[slot];
  // Without a predecessor the slot heads its chain, which is found again by hashing RemoteAddress,
  // so that address must not change while the mapping is linked.
  if (s.Previous != kNone)
    FSlots[s.Previous].Next = s.Next;
  else
    FBuckets[RemoteBucket(s.Mapping.RemoteAddress)] = s.Next;
  if (s.Next != kNone) FSlots[s.Next].Previous = s.Previous;
  s = Slot{{}, false, kNone, kNone};
  --FCount;
}

std::optional<uint16_t> FtpDataPorts::Take() {
  for (uint32_t n = 0; n < kSlots; ++n) {
    const uint32_t i = (FCursor + n) % kSlots;
    if (!FTaken[i]) {
      FTaken[i] = true;
      FCursor = (i + 1) % kSlots;
      return static_cast<uint16_t>(kBase + i);
    }
  }
  return std::nullopt;
}

// The cursor stays put, so a released port is normally not the next one handed out.
void FtpDataPorts::Release(uint16_t port) {
  if (port >= kBase && port < kBase + kSlots) FTaken[port - kBase] = false;
}

}  // namespace zv::driver
