#include "driver/nat_roles.h"

#include <cstring>

#include "driver/zvndis.h"

namespace zv::driver {

NatRole NatRoles::Of(const AdapterBinding& binding) const {
  if (FCount.load(std::memory_order_relaxed) == 0) return NatRole{};
  std::lock_guard lock(FLock);
  auto it = FRoles.find(binding.Handle());
  return it == FRoles.end() ? NatRole{} : it->second.Role;
}

void NatRoles::Update(const std::shared_ptr<AdapterBinding>& binding,
                      const std::function<void(NatRole&)>& change) {
  std::lock_guard lock(FLock);
  Entry& entry = FRoles[binding->Handle()];
  entry.Binding = binding;
  change(entry.Role);
  FCount = FRoles.size();
}

void NatRoles::UpdateAll(const std::function<void(NatRole&)>& change) {
  std::lock_guard lock(FLock);
  for (auto it = FRoles.begin(); it != FRoles.end();) {
    if (it->second.Binding.expired()) {
      it = FRoles.erase(it);
      continue;
    }
    change(it->second.Role);
    ++it;
  }
  FCount = FRoles.size();
}

void NatRoles::ClearFirstNatAddress() {
  std::lock_guard lock(FLock);
  for (auto& [handle, entry] : FRoles) {
    auto binding = entry.Binding.lock();
    if (binding && binding->IsOpen() && entry.Role.NatAddress != 0) {
      entry.Role.NatAddress = 0;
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
    if (binding && binding->IsOpen()) return binding;
  }
  return nullptr;
}

std::shared_ptr<AdapterBinding> NatRoles::FirstWithNatAddress() const {
  return FindLocked([](const NatRole& role) { return role.NatAddress != 0; });
}

std::shared_ptr<AdapterBinding> NatRoles::ByNatAddress(uint32_t address) const {
  if (address == 0) return nullptr;
  return FindLocked([address](const NatRole& role) { return role.NatAddress == address; });
}

std::shared_ptr<AdapterBinding> NatRoles::ByMac(const uint8_t mac[6]) const {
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
