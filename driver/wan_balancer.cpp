/*
 * Chooses the adapter a new NAT mapping leaves on, and takes adapters out of service when they
 * send without being answered. Install fills the table and the adapters' roles. StickyChoice looks
 * for a remembered pair of host and server and otherwise asks BalancedChoice, which shares by
 * weight less the bytes received this second. CountReceived and CountUnanswered feed the counters
 * from which OnSecond decides availability. FLock guards the table and counters, FPairsLock the
 * pairs, and the two are not held together.
 */
#include "driver/wan_balancer.h"

#include <algorithm>
#include <cstring>

#include "driver/nat_tables.h"

namespace zv::driver {

WanBalancer::WanBalancer(NatRoles& roles, std::function<uint32_t()> tick)
    : FRoles(roles), FTick(std::move(tick)) {}

bool WanBalancer::Enabled() const { return FEnabled.load(std::memory_order_relaxed); }

void WanBalancer::Enable(bool on) {
  {
    std::lock_guard lock(FLock);
    FEnabled = on;
  }
  if (on) return;
  std::lock_guard lock(FPairsLock);
  for (auto& bucket : FPairs) bucket.clear();
  FPairCount = 0;
}

void WanBalancer::Install(const ndisapi::LB_AdapterList& list) {
  // Every role is cleared first, so an adapter missing from the new list, or all of them when it
  // is empty, keeps no address from the old one.
  FRoles.UpdateAll([](NatRole& role) {
    role.NatAddress = 0;
    role.LbAvailable = false;
  });
  {
    std::lock_guard lock(FPairsLock);
    for (auto& bucket : FPairs) bucket.clear();
    FPairCount = 0;
  }
  std::lock_guard lock(FLock);
  FTable = list;
  const uint32_t count = FTable.Count;
  FTable.Count = count < ndisapi::kMaxAdapters ? count : ndisapi::kMaxAdapters;
  if (FTable.Count == 0) {
    FEnabled = false;
    return;
  }
  for (uint32_t i = 0; i < FTable.Count; ++i) {
    auto binding = FRoles.ByMac(FTable.AdapterAddress[i]);
    // An adapter that is not bound keeps its slot as unavailable, so index i means the same
    // adapter in the table and in all the counters.
    FTable.Available[i] = binding ? 1 : 0;
    if (!binding) continue;
    FRoles.Update(binding, [&](NatRole& role) {
      role.NatAddress = FTable.PublicAddress[i];
      std::memcpy(role.Gateway, FTable.GatewayAddress[i], 6);
      std::memcpy(role.Networks, FTable.Networks[i], sizeof(role.Networks));
      std::memcpy(role.Masks, FTable.Masks[i], sizeof(role.Masks));
      role.LbAvailable = true;
    });
  }
  std::memset(FBytesThisSecond, 0, sizeof(FBytesThisSecond));
  std::memset(FReplyCountdown, 0, sizeof(FReplyCountdown));
  std::memset(FUnanswered, 0, sizeof(FUnanswered));
  std::memset(FDownCountdown, 0, sizeof(FDownCountdown));
}

std::shared_ptr<AdapterBinding> WanBalancer::BalancedChoice() {
  // The address is copied out so that the lookup in FRoles runs after FLock is released.
  uint8_t mac[6];
  {
    std::lock_guard lock(FLock);
    const uint32_t count = FTable.Count;
    if (count == 0) {
      FEnabled = false;
      return nullptr;
    }
    int backup = -1;
    int lastAvailable = -1;
    uint64_t share[ndisapi::kMaxAdapters] = {};
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t capacity = uint64_t{FTable.Weight[i]} * 1024;
      // Weight 1 marks the backup. It gets no share and is used only when no other adapter is
      // available.
      if (FTable.Weight[i] == 1) {
        if (FTable.Available[i]) backup = static_cast<int>(i);
        continue;
      }
      if (!FTable.Available[i]) continue;
      lastAvailable = static_cast<int>(i);
      // An adapter over its capacity keeps share 0; the test also stops the unsigned subtraction
      // from wrapping. Weight 1000 with 500 * 1024 bytes received leaves 500.
      if (capacity >= FBytesThisSecond[i]) share[i] = (capacity - FBytesThisSecond[i]) / 1024;
      sum += share[i];
    }
    int chosen = -1;
    if (lastAvailable < 0) {
      // Nothing in service but perhaps the backup; without one the mapping stays where it is.
      chosen = backup;
    } else {
      uint64_t cumulative[ndisapi::kMaxAdapters] = {};
      for (uint32_t i = 0; i < count; ++i)
        cumulative[i] = (sum ? share[i] * 100 / sum : 0) + (i ? cumulative[i - 1] : 0);
      // Shares are rounded down, so the last one is raised to 99, the largest r. Shares 500 and
      // 1000 give 33 and 99: r from 1 to 33 picks the first. If all are full, the last available
      // adapter takes everything.
      cumulative[lastAvailable] = 99;
      uint32_t r = FTick() % 100;
      // An r of 0 would match a full adapter, whose cumulative share can be 0.
      if (r == 0) r = 1;
      for (uint32_t i = 0; i < count && chosen < 0; ++i)
        if (cumulative[i] >= r && FTable.Available[i] && FTable.Weight[i] != 1)
          chosen = static_cast<int>(i);
      if (chosen < 0) chosen = lastAvailable;
    }
    if (chosen < 0) return nullptr;
    std::memcpy(mac, FTable.AdapterAddress[chosen], 6);
  }
  return FRoles.ByMac(mac);
}

std::shared_ptr<AdapterBinding> WanBalancer::StickyChoice(uint32_t privateHost,
                                                          uint32_t remoteAddress) {
  if (remoteAddress == 0) return nullptr;
  uint32_t publicAddress = 0;
  {
    std::lock_guard lock(FPairsLock);
    for (Pair& pair : FPairs[RemoteBucket(remoteAddress)]) {
      if (pair.Remote == remoteAddress && pair.Private == privateHost) {
        pair.Countdown = kPairSeconds;
        publicAddress = pair.Public;
        break;
      }
    }
  }
  if (publicAddress != 0) {
    auto binding = FRoles.ByNatAddress(publicAddress);
    if (binding && FRoles.Of(*binding).LbAvailable) return binding;
    return BalancedChoice();  // the remembered adapter is out of service: the pair stays
  }
  auto binding = BalancedChoice();
  if (!binding) return nullptr;
  const uint32_t chosenAddress = FRoles.Of(*binding).NatAddress;
  std::lock_guard lock(FPairsLock);
  // At the cap the choice is still used, just not remembered. Address 0 is not stored because it
  // means "no pair found" above.
  if (FPairCount < kMaxPairs && chosenAddress != 0) {
    FPairs[RemoteBucket(remoteAddress)].push_back(
        {remoteAddress, privateHost, chosenAddress, kPairSeconds});
    ++FPairCount;
  }
  return binding;
}

// The caller holds FLock. Returns -1 when no entry has the address.
int WanBalancer::FindEntry(uint32_t publicAddress) const {
  for (uint32_t i = 0; i < FTable.Count; ++i)
    if (FTable.PublicAddress[i] == publicAddress) return static_cast<int>(i);
  return -1;
}

void WanBalancer::CountReceived(uint32_t publicAddress, uint32_t bytes, bool fromPublicSource) {
  std::lock_guard lock(FLock);
  const int i = FindEntry(publicAddress);
  if (i < 0) return;
  FBytesThisSecond[i] += bytes;
  if (fromPublicSource) FReplyCountdown[i] = kReplyWindow;
}

void WanBalancer::CountUnanswered(uint32_t publicAddress) {
  std::lock_guard lock(FLock);
  const int i = FindEntry(publicAddress);
  if (i >= 0) ++FUnanswered[i];
}

// The caller holds FLock. Table and role change together, since StickyChoice reads the role and
// BalancedChoice the table.
void WanBalancer::SetAvailable(uint32_t i, bool available) {
  FTable.Available[i] = available ? 1 : 0;
  if (auto binding = FRoles.ByMac(FTable.AdapterAddress[i]))
    FRoles.Update(binding, [available](NatRole& role) { role.LbAvailable = available; });
}

void WanBalancer::OnSecond() {
  {
    std::lock_guard lock(FLock);
    if (FEnabled) {
      std::memset(FBytesThisSecond, 0, sizeof(FBytesThisSecond));
      for (uint32_t i = 0; i < FTable.Count; ++i) {
        // A full window means a reply came since the last second, or the adapter has just
        // returned. This must be tested before the countdown below.
        if (FReplyCountdown[i] == kReplyWindow) FUnanswered[i] = 0;
        if (FReplyCountdown[i] > 0) --FReplyCountdown[i];
        if (FDownCountdown[i] == 0) {
          if (FReplyCountdown[i] == 0 && FUnanswered[i] > kMaxUnanswered &&
              FTable.Available[i]) {
            FDownCountdown[i] = kDownTime;
            SetAvailable(i, false);
          }
        } else if (--FDownCountdown[i] == 0) {
          SetAvailable(i, true);
          // The full window makes the next second clear the old unanswered count, which would
          // otherwise take the adapter straight out again.
          FReplyCountdown[i] = kReplyWindow;
        }
      }
    }
  }
  // Pairs age even while balancing is off. Each use in StickyChoice restarts their countdown.
  std::lock_guard lock(FPairsLock);
  for (auto& bucket : FPairs) {
    std::erase_if(bucket, [](Pair& pair) { return --pair.Countdown == 0; });
  }
  FPairCount = 0;
  for (const auto& bucket : FPairs) FPairCount += bucket.size();
}

bool WanBalancer::Available(uint32_t i) const {
  std::lock_guard lock(FLock);
  return i < FTable.Count && FTable.Available[i] != 0;
}

}  // namespace zv::driver
