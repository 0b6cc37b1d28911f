// SYN-flood protection of the machine's listener ports.
//
// For a protected port the driver tracks the local server's half-open connections (SYN-ACKs sent
// and not yet acknowledged by the client). The one-second tick raises or lowers the port's
// protection level as their number moves between the level thresholds, and when a half-open
// connection outlives its level's lifetime a forged RST|ACK "from the client" is indicated to the
// local stack, which frees the server's backlog slot. A SYN-ACK retransmitted more often than the
// level allows is dropped.
//
//   level i holds while  threshold[i] <= half-open count < threshold[i + 1]
//   (the last defined level, the one before the first 0 value, has no upper bound)
//
// One lock (FLock) guards the protected ports and the half-open table; it is a leaf. No stack or
// adapter entry is called with it held: the tick hands the expired connections back to its
// caller, which forges and indicates the resets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "driver/packet_buffer.h"
#include "protocol/redirector/zvndis_api.h"

namespace zv::driver {

// Above this many half-open connections nothing new is tracked.
inline constexpr size_t kMaxHalfOpen = 65536;
inline constexpr size_t kSynLevels = 256;
// State of a half-open entry: the server sent its SYN-ACK.
inline constexpr uint32_t kHalfOpenSynAckSent = 2;
inline constexpr uint32_t kForgedResetLength = 60;

// One half-open connection of a protected port; addresses, ports, sequence numbers in network
// order.
struct HalfOpenEntry {
  uint32_t BindingHandle;  // the adapter the SYN-ACK left by, to indicate the reset on
  uint16_t ServerPort;
  uint16_t ClientPort;
  uint32_t ServerAddress;
  uint32_t ClientAddress;
  uint32_t Sequence;  // of the SYN-ACK
  uint32_t Acknowledgement;
  uint32_t State;
  uint32_t SynAckCount;
  uint32_t Lifetime;  // seconds left
  uint8_t SourceMac[6];       // the SYN-ACK's (this machine)
  uint8_t DestinationMac[6];  // the SYN-ACK's (the client or its gateway)
};

class SynProtection {
 public:
  explicit SynProtection(size_t maxHalfOpen = kMaxHalfOpen) : FMaxHalfOpen(maxHalfOpen) {}

  // --- Commands ---------------------------------------------------------------------------------
  // Appends a record of the port at level 0 (a port added twice has two; the first is used).
  void AddPort(const ndisapi::SYN_PORT& port);
  // Drops the half-open connections of the port, then its first record.
  void RemovePort(uint16_t port);
  // The first port whose level changed since it was last reported: its level value and port;
  // clears that port's flag only. false when no port changed.
  bool TakeChangedLevel(ndisapi::SYN_ATTACKER_DATA& out);

  // --- Stages -----------------------------------------------------------------------------------
  // A packet the local stack sends on the adapter with that handle: tracks a protected port's
  // SYN-ACK; false drops a retransmission beyond the level's limit.
  bool OutboundAllowed(PacketBuffer& packet, uint32_t bindingHandle);
  // A client's packet: its ACK of a tracked SYN-ACK ends the half-open connection.
  void Inbound(PacketBuffer& packet);

  // The one-second work: moves levels (returning how many ports changed level) and counts the
  // lifetimes down; each connection whose lifetime ran out is removed and appended to expired.
  uint32_t Tick(std::vector<HalfOpenEntry>& expired);

  // The RST|ACK the client would send to end the half-open connection, as a received frame.
  static void BuildForgedReset(const HalfOpenEntry& entry, PacketBuffer& packet);

  size_t HalfOpenCount() const;
  // The current level index of the first record of port; -1 when none.
  int LevelOf(uint16_t port) const;

 private:
  struct PortRecord {
    uint16_t Port;
    uint32_t HalfOpen = 0;
    uint32_t Level = 0;
    bool Changed = false;
    uint32_t LevelValue[kSynLevels];
    uint32_t Threshold[kSynLevels];
    uint32_t Lifetime[kSynLevels];
    uint32_t SynAckLimit[kSynLevels];
  };
  struct Key {
    uint32_t Server;
    uint32_t Client;
    uint16_t ServerPort;
    uint16_t ClientPort;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };

  // The first record of the port; caller holds FLock.
  PortRecord* FindPort(uint16_t port) const;
  // The level whose count range holds count, or -1 (below the first threshold).
  static int LevelFor(const PortRecord& record, uint32_t count);

  const size_t FMaxHalfOpen;
  std::atomic<size_t> FPortCount{0};  // lets the packet path skip the lock while none is protected
  mutable std::mutex FLock;           // guards FPorts, FHalfOpen
  std::vector<std::unique_ptr<PortRecord>> FPorts;  // in the order added
  std::unordered_map<Key, HalfOpenEntry, KeyHash> FHalfOpen;
};

}  // namespace zv::driver
