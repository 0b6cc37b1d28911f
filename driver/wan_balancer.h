// WAN load balancing: new NAT mappings spread over several public adapters by their spare
// capacity, kept per (LAN host, remote address) for a while, and an adapter that stops getting
// replies taken out of service for a few seconds.
//
// Locks: FLock (the table, its counters and the flag), then NatRoles' lock; FPairsLock (the
// remembered pairs) is a leaf, never held while FLock or NatRoles is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/nat_roles.h"
#include "protocol/redirector/zvndis_api.h"

namespace zv::driver {

class WanBalancer {
 public:
  static constexpr uint32_t kReplyWindow = 10;   // seconds an adapter waits for a public reply
  static constexpr uint32_t kDownTime = 10;      // seconds out of service
  static constexpr uint32_t kMaxUnanswered = 20; // packets without reply tolerated
  static constexpr uint32_t kPairSeconds = 120;  // a remembered choice lives this long unused
  static constexpr uint32_t kPairBuckets = 128;
  static constexpr size_t kMaxPairs = 10000;

  // tick: a millisecond tick count spreading the choices.
  WanBalancer(NatRoles& roles, std::function<uint32_t()> tick);

  bool Enabled() const;
  // EnableWANLB: off also forgets every remembered pair (the caller clears the NAT addresses).
  void Enable(bool on);
  // AddWANLBConfiguration: installs the table, giving the listed adapters their public address,
  // gateway and networks. A count above 32 is read as 32.
  void Install(const ndisapi::LB_AdapterList& list);

  // The adapter a new mapping should use: by spare capacity among those in service, the backup
  // when none is; null when the table is empty (balancing then switches off) or the chosen
  // adapter has no binding.
  std::shared_ptr<AdapterBinding> BalancedChoice();
  // As BalancedChoice, but the same adapter for the same (LAN host, remote address) while the
  // pair stays in use.
  std::shared_ptr<AdapterBinding> StickyChoice(uint32_t privateHost, uint32_t remoteAddress);

  // Traffic reports, for the entry with that public address.
  void CountReceived(uint32_t publicAddress, uint32_t bytes, bool fromPublicSource);
  void CountUnanswered(uint32_t publicAddress);

  // The one-second work: the health check, then the pairs' expiry.
  void OnSecond();

  // For tests: whether entry i is in service.
  bool Available(uint32_t i) const;

 private:
  struct Pair {
    uint32_t Remote;
    uint32_t Private;
    uint32_t Public;
    uint32_t Countdown;
  };
  int FindEntry(uint32_t publicAddress) const;  // FLock held
  void SetAvailable(uint32_t i, bool available);  // FLock held

  NatRoles& FRoles;
  const std::function<uint32_t()> FTick;

  mutable std::mutex FLock;  // guards every field down to FPairsLock
  std::atomic<bool> FEnabled{false};  // also read without FLock (Enabled, for every frame)
  ndisapi::LB_AdapterList FTable{};
  uint32_t FBytesThisSecond[ndisapi::kMaxAdapters] = {};
  uint32_t FReplyCountdown[ndisapi::kMaxAdapters] = {};
  uint32_t FUnanswered[ndisapi::kMaxAdapters] = {};
  uint32_t FDownCountdown[ndisapi::kMaxAdapters] = {};
  
  mutable std::mutex FPairsLock;  // guards FPairs, FPairCount
  std::vector<Pair> FPairs[kPairBuckets];
  size_t FPairCount = 0;
};

}  // namespace zv::driver
