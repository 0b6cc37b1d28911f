// The hooked protocols and the adapters they opened: each ProtocolHook, newest first, and each
// AdapterBinding under the opaque handle the device's callers name it by.
//
// Lock order: FHooksLock, then a ProtocolHook's lock, then a binding's lock. FHandlesLock is a
// leaf.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/adapter_binding.h"
#include "platform/ndis/ndis.h"

namespace zv::driver {

class AdapterTable {
 public:
  // Handles start at a random point, so a handle of an earlier run finds nothing.
  AdapterTable();
  AdapterTable(const AdapterTable&) = delete;
  AdapterTable& operator=(const AdapterTable&) = delete;

  // The open binding with that handle, or null.
  std::shared_ptr<AdapterBinding> FindByHandle(uint32_t handle) const;
  // Hooked protocols, newest first.
  std::vector<std::shared_ptr<ProtocolHook>> Hooks() const;

 protected:
  // A new registration of protocol, first in the list.
  void AddHook(platform::ndis::Protocol& protocol);
  // Drops every registration of protocol.
  void RemoveHook(platform::ndis::Protocol& protocol);
  // The oldest registration of protocol, or null.
  std::shared_ptr<ProtocolHook> HookOf(platform::ndis::Protocol& protocol) const;

  // A handle no binding holds; never 0.
  uint32_t NewHandle();
  // Files binding under its handle.
  void AddBinding(std::shared_ptr<AdapterBinding> binding);
  // Takes the binding filed under handle out of the table; null when there is none.
  std::shared_ptr<AdapterBinding> TakeBinding(uint32_t handle);

 private:
  mutable std::mutex FHooksLock;  // guards FHooks
  std::list<std::shared_ptr<ProtocolHook>> FHooks;

  mutable std::mutex FHandlesLock;  // guards FHandles, FNextHandle
  std::map<uint32_t, std::shared_ptr<AdapterBinding>> FHandles;
  uint32_t FNextHandle;
};

}  // namespace zv::driver
