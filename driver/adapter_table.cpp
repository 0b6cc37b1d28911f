/*
 * Keeps two separately locked collections: the hooks, in a list with the newest at the front, and
 * the bindings, in a map keyed by handle. A binding enters in two steps, NewHandle and then
 * AddBinding, and leaves through TakeBinding. Lookups return shared pointers, so a result stays
 * usable after its entry is removed.
 */
#include "driver/adapter_table.h"

#include <random>

namespace zv::driver {

using platform::ndis::Protocol;

AdapterTable::AdapterTable() {
  std::random_device random;
  // Setting the low bit makes the first handle odd, hence not 0.
  FNextHandle = random() | 1;
}

std::shared_ptr<AdapterBinding> AdapterTable::FindByHandle(uint32_t handle) const {
  std::lock_guard lock(FHandlesLock);
  auto it = FHandles.find(handle);
  if (it == FHandles.end() || !it->second->IsOpen()) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<ProtocolHook>> AdapterTable::Hooks() const {
  std::lock_guard lock(FHooksLock);
  return {FHooks.begin(), FHooks.end()};
}

void AdapterTable::AddHook(Protocol& protocol) {
  std::lock_guard lock(FHooksLock);
  FHooks.push_front(std::make_shared<ProtocolHook>(protocol));
}

void AdapterTable::RemoveHook(Protocol& protocol) {
  std::lock_guard lock(FHooksLock);
  FHooks.remove_if([&](const auto& hook) { return &hook->Protocol() == &protocol; });
}

std::shared_ptr<ProtocolHook> AdapterTable::HookOf(Protocol& protocol) const {
  std::shared_ptr<ProtocolHook> protocolHook;
  std::lock_guard lock(FHooksLock);
  // There is no break: AddHook pushes to the front, so the last match is the oldest.
  for (const auto& h : FHooks)
    if (&h->Protocol() == &protocol) protocolHook = h;
  return protocolHook;
}

uint32_t AdapterTable::NewHandle() {
  uint32_t handle;
  std::lock_guard lock(FHandlesLock);
  // The counter wraps from 0xFFFFFFFF to 0, so 0 and handles still filed are stepped over.
  do {
    handle = FNextHandle++;
  } while (handle == 0 || FHandles.count(handle));
  return handle;
}

void AdapterTable::AddBinding(std::shared_ptr<AdapterBinding> binding) {
  std::lock_guard lock(FHandlesLock);
  const uint32_t handle = binding->Handle();
  FHandles[handle] = std::move(binding);
}

std::shared_ptr<AdapterBinding> AdapterTable::TakeBinding(uint32_t handle) {
  std::shared_ptr<AdapterBinding> taken;
  std::lock_guard lock(FHandlesLock);
  auto it = FHandles.find(handle);
  if (it == FHandles.end()) return taken;
  taken = std::move(it->second);
  FHandles.erase(it);
  return taken;
}

}  // namespace zv::driver
