/*
 * Keeps the roles in a map by binding handle, changed under a lock and read per packet through
 * thread-local copies. Each change raises a version, which tells a thread when its copy is out of
 * date. Entries hold weak pointers, so a role does not keep its binding alive, and lookups that
 * return a binding skip closed ones.
 */
#include "driver/nat_roles.h"

#include <cstring>
#include <utility>
#include <vector>

#include "driver/zvndis.h"

namespace zv::driver {

namespace {

// Every NatRoles gets its own number, so a thread's copy is never taken for another's.
std::atomic<uint64_t> gNextRolesId{1};

// A thread's copy of one NatRoles' roles, as they were at a version.
struct RolesCopy {
  // Ids start at 1, so a new thread's copy matches no NatRoles and is filled on first use.
  uint64_t Owner = 0;
  uint64_t Version = 0;
  std::vector<std::pair<uint32_t, NatRole>> Roles;  // by binding handle
};

}  // namespace

NatRoles::NatRoles(ZvNdis& driver) : FDriver(driver), FId(gNextRolesId.fetch_add(1)) {}

NatRole NatRoles::Of(const AdapterBinding& binding) const {
  if (FCount.load(std::memory_order_relaxed) == 0) return NatRole{};
  // Every frame asks, from every receive thread: each reads its own copy, taken again under the
  // lock only when the roles changed since.
  thread_local RolesCopy copy;
  if (copy.Owner != FId || copy.Version != FVersion.load(std::memory_order_acquire)) {
    std::lock_guard lock(FLock);
    copy.Owner = FId;
    // The version is raised only under FLock, so the one read here belongs to exactly the roles
    // copied below.
    copy.Version = FVersion.load(std::memory_order_relaxed);
    copy.Roles.clear();
    for (const auto& [handle, entry] : FRoles) copy.Roles.emplace_back(handle, entry.Role);
  }
  for (const auto& [handle, role] : copy.Roles)
    if (handle == binding.Handle()) return role;
  return NatRole{};
}

void NatRoles::Changed() {
  FCount = FRoles.size();
  FVersion.fetch_add(1, std::memory_order_release);
}

void NatRoles::Update(const std::shared_ptr<AdapterBinding>& binding,
                      const std::function<void(NatRole&)>& change) {
  std::lock_guard lock(FLock);
  // A binding without a role gets an all-zero entry here. The callback then runs with FLock held,
  // so it must not call back into a method that takes this lock.
  Entry& entry = FRoles[binding->Handle()];
  entry.Binding = binding;
  change(entry.Role);
  Changed();
}

void NatRoles::UpdateAll(const std::function<void(NatRole&)>& change) {
  std::lock_guard lock(FLock);
  for (auto it = FRoles.begin(); it != FRoles.end();) {
    // Entries of destroyed bindings are dropped only here; until then the lookups pass over them.
    if (it->second.Binding.expired()) {
      it = FRoles.erase(it);
      continue;
    }
    change(it->second.Role);
    ++it;
  }
  Changed();
}

void NatRoles::ClearFirstNatAddress() {
  std::lock_guard lock(FLock);
  for (auto& [handle, entry] : FRoles) {
    auto binding = entry.Binding.lock();
    // Closed bindings keep their address, and one call clears a single binding, the lowest
    // matching handle.
    if (binding && binding->IsOpen() && entry.Role.NatAddress != 0) {
      entry.Role.NatAddress = 0;
      Changed();
      return;
    }
  }
}

std::shared_ptr<AdapterBinding> NatRoles::FindLocked(
    const std::function<bool(const NatRole&)>& match) const {
  std::lock_guard lock(FLock);
  for (const auto& [handle, entry] : FRoles) {
    if (!match(entry.Role)) continue;
    auto binding = entry.Binding.lock();
    // A match that is closed or gone does not end the search, so a later open binding with the
    // same address is still found.
    if (binding && binding->IsOpen()) return binding;
  }
  return nullptr;
}

std::shared_ptr<AdapterBinding> NatRoles::FirstWithNatAddress() const {
  return FindLocked([](const NatRole& role) { return role.NatAddress != 0; });
}

std::shared_ptr<AdapterBinding> NatRoles::ByNatAddress(uint32_t address) const {
  // Without this test, 0 would match a binding that has no NAT address.
  if (address == 0) return nullptr;
  return FindLocked([address](const NatRole& role) { return role.NatAddress == address; });
}

std::shared_ptr<AdapterBinding> NatRoles::ByMac(const uint8_t mac[6]) const {
  // Walks the driver's bindings instead of FRoles, so a binding without a role can be found too.
  for (const auto& hook : FDriver.Hooks()) {
    for (const auto& binding : hook->Bindings()) {
      uint8_t address[6];
      uint16_t frameSize;
      binding->AddressAndFrameSize(address, frameSize);
      if (binding->IsOpen() && std::memcmp(address, mac, 6) == 0) return binding;
    }
  }
  return nullptr;
}

bool InPreferredNetworks(const NatRole& role, uint32_t address) {
  for (uint32_t i = 0; i < kPreferredNetworks && role.Networks[i] != 0; ++i)
    if ((role.Networks[i] & role.Masks[i]) == (address & role.Masks[i])) return true;
  return false;
}

}  // namespace zv::driver
