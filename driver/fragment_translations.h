// The address translation of a fragmented datagram's first piece, remembered for the pieces
// after it. The NAT and port forwarding both use it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace zv::driver {

// The address the first piece of a fragmented datagram was given, for the pieces after it: they
// carry no ports, so only the datagram's direction, addresses, protocol and identification tie
// them to the first. A fixed array of kSlots, one datagram per slot: a newer datagram that lands
// on a taken slot replaces the older one, whose later pieces then leave as they came. A datagram
// is forgotten kLifetime seconds after its first piece (the time a receiver waits for the rest).
//
// Thread-safe: one leaf lock.
class FragmentTranslations {
 public:
  static constexpr uint32_t kSlots = 1024;
  static constexpr uint32_t kLifetime = 30;

  // The datagram (source, destination, identification and protocol as they lie in its first
  // piece before the translation) now leaves with address in place of its destination (inbound)
  // or source (outbound).
  void Remember(bool inbound, uint32_t source, uint32_t destination, uint16_t identification,
                uint8_t protocol, uint32_t address);
  // The address a later piece of such a datagram takes, or nothing.
  std::optional<uint32_t> Recall(bool inbound, uint32_t source, uint32_t destination,
                                 uint16_t identification, uint8_t protocol) const;
  // One second passed.
  void Sweep();

 private:
  struct Datagram {
    uint32_t Source, Destination, Address;
    uint16_t Identification;
    uint8_t Protocol;
    bool Inbound;
    uint32_t Countdown;  // 0: the slot is free
  };
  static uint32_t SlotOf(bool inbound, uint32_t source, uint32_t destination,
                         uint16_t identification, uint8_t protocol);
  mutable std::mutex FLock;  // guards FDatagrams
  Datagram FDatagrams[kSlots] = {};
};

}  // namespace zv::driver
