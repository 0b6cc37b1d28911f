/*
 * Stores, by direction, addresses, protocol and identification, which address a datagram's first
 * piece was given, and returns it for the later pieces. Remember overwrites the slot its key
 * hashes to, Recall accepts a slot only on a full key match, and Sweep ages the slots; all three
 * take FLock.
 */
#include "driver/fragment_translations.h"

namespace zv::driver {

uint32_t FragmentTranslations::SlotOf(bool inbound, uint32_t source, uint32_t destination,
                                      uint16_t identification, uint8_t protocol) {
  // Identifications of one sender count up, so they lead the hash; the rest spreads senders.
  uint64_t h = (static_cast<uint64_t>(source) << 32 | destination) * 0x9E3779B97F4A7C15ull;
  // Folds high bits into the low ones, since the modulo by 1024 keeps only ten bits.
  h ^= h >> 29;
  h += identification + (static_cast<uint32_t>(protocol) << 16) + (inbound ? 0x1000000u : 0u);
  return static_cast<uint32_t>(h % kSlots);
}

void FragmentTranslations::Remember(bool inbound, uint32_t source, uint32_t destination,
                                    uint16_t identification, uint8_t protocol, uint32_t address) {
  std::lock_guard lock(FLock);
  FDatagrams[SlotOf(inbound, source, destination, identification, protocol)] = {
      source, destination, address, identification, protocol, inbound, kLifetime};
}

std::optional<uint32_t> FragmentTranslations::Recall(bool inbound, uint32_t source,
                                                     uint32_t destination,
                                                     uint16_t identification,
                                                     uint8_t protocol) const {
  std::lock_guard lock(FLock);
  const Datagram& d = FDatagrams[SlotOf(inbound, source, destination, identification, protocol)];
  // Different keys can share a slot, so the whole key is compared, not just the slot number.
  if (d.Countdown == 0 || d.Source != source || d.Destination != destination ||
      d.Identification != identification || d.Protocol != protocol || d.Inbound != inbound)
    return std::nullopt;
  return d.Address;
}

void FragmentTranslations::Sweep() {
  std::lock_guard lock(FLock);
  // A free slot stays at 0; one step further would wrap and revive it.
  for (Datagram& d : FDatagrams)
    if (d.Countdown != 0) --d.Countdown;
}

}  // namespace zv::driver
