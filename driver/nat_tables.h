// The NAT translation tables (one each for TCP, UDP, ICMP queries and PPTP data), their public
// port allocation, and the map of public ports handed to rewritten FTP "PORT" commands.
//
// A table is a fixed array of 10000 mappings, one per public port (or identifier, or call id)
// from 50000 to 59999, with 128 hash chains keyed by the remote address. Nothing allocates after
// construction: a full table gives up the mapping closest to expiry.
//
// Locks: none inside. Every call needs the table's Lock held by the caller; the FTP data-port map
// lives under the TCP table's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace zv::driver {

// One translation. Addresses and the remote and private ports (identifiers, call ids) are in
// network order as read from the packet; PublicPort is in host order.
struct NatMapping {
  uint32_t RemoteAddress;   // the public peer (the PPTP server for GRE)
  uint32_t PrivateAddress;  // the LAN host
  uint32_t PublicAddress;   // the address the mapping leaves with
  uint16_t RemotePort;      // TCP/UDP: the peer's port; ICMP: the private identifier; GRE: 0
  uint16_t PrivatePort;     // TCP/UDP: the host's port; ICMP: identifier; GRE: call id
  uint16_t PublicPort;      // host order, in the table's range
  // TCP with FTP rewrites: bytes added (+) or removed (-) before and from the last rewritten
  // segment on, that segment's number as the host sent it, and the command it carried.
  int32_t DeltaBefore;
  int32_t DeltaAfter;
  uint32_t CorrectionSequence;
  uint16_t FtpCommandLength;  // 0: nothing rewritten yet
  uint16_t FtpPort;           // the public data port it was given, host order
  uint8_t SourceMac[6];     // the Ethernet addresses of the frame that opened the mapping
  uint8_t DestinationMac[6];
  uint32_t Countdown;       // seconds left without traffic
};

// The hash chain (of 128) of an address in network order.
uint32_t RemoteBucket(uint32_t address);

// Seconds a mapping lives without traffic.
inline constexpr uint32_t kNatIdleSeconds = 120;

class NatTable {
 public:
  static constexpr uint16_t kBase = 50000;
  static constexpr uint32_t kSlots = 10000;
  static constexpr uint32_t kBuckets = 128;

  NatTable();
  NatTable(const NatTable&) = delete;
  NatTable& operator=(const NatTable&) = delete;

  // Guards everything below (and, for the TCP table, the FTP data-port map).
  std::mutex Lock;

  // The mapping with these four keys in the chain of remoteAddress, or null.
  NatMapping* Find(uint32_t remoteAddress, uint32_t privateAddress, uint16_t remotePort,
                   uint16_t privatePort);
  // The mapping that owns publicPort, or null (outside the range or empty).
  NatMapping* AtPublicPort(uint16_t publicPort);
  // Stores a copy of mapping under a newly allocated public port and links it into its chain.
  // When every slot is taken the mapping with the least time left (the first from the cursor on
  // a tie) is dropped for it. Returns the stored mapping.
  NatMapping* Add(const NatMapping& mapping);
  // One second passed: every countdown drops by one and mappings that reach 0 are removed.
  void Sweep();
  uint32_t Count() const { return FCount; }
  // Calls f(const NatMapping&) for every mapping in public port order.
  template <typename F>
  void ForEach(F&& f) const {
    for (uint32_t i = 0; i < kSlots; ++i)
      if (FSlots[i].Used) f(FSlots[i].Mapping);
  }

 private:
  static constexpr int32_t kNone = -1;
  struct Slot {
    NatMapping Mapping;
    bool Used;
    int32_t Previous;  // chain links, slot indexes
    int32_t Next;
  };
  void Link(uint32_t slot);
  void Unlink(uint32_t slot);
  uint32_t TakeSlot();

  std::unique_ptr<Slot[]> FSlots;
  int32_t FBuckets[kBuckets];
  uint32_t FCursor = 0;
  uint32_t FCount = 0;
};

// Public ports 40000 to 41999 handed to the data connections of rewritten FTP "PORT" commands.
// A port stays taken until the data forwarding session made for it expires.
class FtpDataPorts {
 public:
  static constexpr uint16_t kBase = 40000;
  static constexpr uint32_t kSlots = 2000;

  // The next free port after the cursor; nothing when all are taken.
  std::optional<uint16_t> Take();
  // Gives a taken port back; ports outside the range are ignored.
  void Release(uint16_t port);

 private:
  bool FTaken[kSlots] = {};
  uint32_t FCursor = 0;
};

}  // namespace zv::driver
