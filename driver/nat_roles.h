// What each adapter binding is to the NAT: the public side (its NAT address), the private side
// (client flag and DNS server), and what WAN load balancing installed for it (gateway, preferred
// networks, in service). Kept apart from AdapterBinding, by handle, so that only the NAT and the
// balancer know of it.
//
// Thread-safe: one leaf lock guards the map; lookups return copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "driver/adapter_binding.h"

namespace zv::driver {

class ZvNdis;

inline constexpr uint32_t kPreferredNetworks = 16;

struct NatRole {
  uint32_t NatAddress = 0;  // network order; non-zero on a public side
  bool NatClient = false;
  uint32_t DnsServer = 0;   // network order; 0 = no DNS redirection
  uint8_t Gateway[6] = {};
  uint32_t Networks[kPreferredNetworks] = {};  // destinations that stay on this binding
  uint32_t Masks[kPreferredNetworks] = {};
  bool LbAvailable = false;
};

class NatRoles {
 public:
  explicit NatRoles(ZvNdis& driver);

  // The role of binding (all zero when it has none).
  NatRole Of(const AdapterBinding& binding) const;
  // Changes binding's role under the lock.
  void Update(const std::shared_ptr<AdapterBinding>& binding,
              const std::function<void(NatRole&)>& change);
  // Changes the role of every binding that has one.
  void UpdateAll(const std::function<void(NatRole&)>& change);
  // Clears the NAT address of the first open binding that has one.
  void ClearFirstNatAddress();

  // The first open binding with a NAT address, or with this NAT address; null when none.
  std::shared_ptr<AdapterBinding> FirstWithNatAddress() const;
  std::shared_ptr<AdapterBinding> ByNatAddress(uint32_t address) const;
  // The open binding whose current address is mac, among every hooked protocol's bindings.
  std::shared_ptr<AdapterBinding> ByMac(const uint8_t mac[6]) const;

 private:
  struct Entry {
    std::weak_ptr<AdapterBinding> Binding;
    NatRole Role;
  };
  std::shared_ptr<AdapterBinding> FindLocked(const std::function<bool(const NatRole&)>& match) const;

  // After a change of FRoles, under FLock: counts and versions it.
  void Changed();

  ZvNdis& FDriver;
  const uint64_t FId;  // tells this one's copies from another's (Of)
  mutable std::mutex FLock;  // guards FRoles
  std::map<uint32_t, Entry> FRoles;  // by binding handle
  // How many roles there are, stored under FLock and read without it: Of takes no lock while
  // no adapter has a role.
  std::atomic<size_t> FCount{0};
  // Raised under FLock at every change of a role; Of reads it without the lock to know whether
  // its thread's copy still holds.
  std::atomic<uint64_t> FVersion{0};
};

// True when address (network order) lies in one of the role's preferred networks, read up to the
// first network of 0.
bool InPreferredNetworks(const NatRole& role, uint32_t address);

}  // namespace zv::driver
