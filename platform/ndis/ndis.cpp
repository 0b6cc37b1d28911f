/*
 * Keeps the lists of adapters, protocols and opens, and wires each open either directly or through
 * the interceptor. Every operation works on the lists under FLock, releases it, and only then
 * calls Bind, OpenClosed or the interceptor, so those may call back into the layer. Opens that end
 * are first moved out of the list and then pass through CloseOpen, whichever side ended them.
 */
#include "platform/ndis/ndis.h"

#include <algorithm>

namespace zv::platform::ndis {

void NdisLayer::AddMiniport(Miniport& adapter) {
  std::lock_guard lock(FLock);
  if (std::find(FAdapters.begin(), FAdapters.end(), &adapter) == FAdapters.end())
    FAdapters.push_back(&adapter);
}

void NdisLayer::RemoveMiniport(Miniport& adapter) {
  std::vector<std::unique_ptr<AdapterOpen>> closing;
  {
    std::lock_guard lock(FLock);
    std::erase(FAdapters, &adapter);
    closing = TakeOpens([&](const AdapterOpen& open) { return open.Adapter == &adapter; });
  }
  for (auto& open : closing) CloseOpen(std::move(open));
}

void NdisLayer::SetInterceptor(Interceptor* interceptor) {
  std::lock_guard lock(FLock);
  FInterceptor = interceptor;
}

void NdisLayer::RegisterProtocol(Protocol& protocol) {
  Interceptor* interceptor;
  {
    std::lock_guard lock(FLock);
    // A repeated registration ends here, so the interceptor is not told twice.
    if (std::find(FProtocols.begin(), FProtocols.end(), &protocol) != FProtocols.end()) return;
    FProtocols.push_back(&protocol);
    interceptor = FInterceptor;
  }
  if (interceptor) interceptor->ProtocolRegistered(protocol);
}

void NdisLayer::DeregisterProtocol(Protocol& protocol) {
  std::vector<std::unique_ptr<AdapterOpen>> closing;
  Interceptor* interceptor;
  {
    std::lock_guard lock(FLock);
    if (std::find(FProtocols.begin(), FProtocols.end(), &protocol) == FProtocols.end()) return;
    closing = TakeOpens([&](const AdapterOpen& open) { return open.OpeningProtocol == &protocol; });
    std::erase(FProtocols, &protocol);
    interceptor = FInterceptor;
  }
  // The opens are closed first, so an interceptor gets AdapterClosed for them before
  // ProtocolDeregistered.
  for (auto& open : closing) CloseOpen(std::move(open));
  if (interceptor) interceptor->ProtocolDeregistered(protocol);
}

const AdapterOpen* NdisLayer::OpenAdapter(Protocol& protocol, std::string_view adapterName) {
  Miniport* adapter = nullptr;
  Interceptor* interceptor;
  {
    std::lock_guard lock(FLock);
    if (std::find(FProtocols.begin(), FProtocols.end(), &protocol) == FProtocols.end())
      return nullptr;
    // Should two adapters share a name, the one added last is opened.
    for (Miniport* m : FAdapters)
      if (m->Name() == adapterName) adapter = m;
    if (!adapter) return nullptr;
    for (const auto& open : FOpens)
      if (open->Adapter == adapter && open->OpeningProtocol == &protocol) return nullptr;
    interceptor = FInterceptor;
  }
  auto open = std::make_unique<AdapterOpen>();
  open->OpeningProtocol = &protocol;
  open->Adapter = adapter;
  // Direct wiring is the default; a hook that accepts the open replaces both directions below.
  open->Entries = adapter;
  Interceptor::Hook hook;
  ProtocolEntries* receiver = &protocol;
  if (interceptor && interceptor->AdapterOpening(protocol, *adapter, hook)) {
    receiver = hook.ForAdapter;
    open->Entries = hook.ForProtocol;
    open->HookedBy = interceptor;
    open->InterceptorContext = hook.Context;
  }
  // The adapter may indicate from here on, even before the caller has the returned open.
  adapter->Bind(receiver);
  std::lock_guard lock(FLock);
  FOpens.push_back(std::move(open));
  // The list holds pointers, so the returned address stays good when the vector grows, until the
  // open is closed.
  return FOpens.back().get();
}

void NdisLayer::CloseAdapter(Protocol& protocol, std::string_view adapterName) {
  std::unique_ptr<AdapterOpen> closing;
  {
    std::lock_guard lock(FLock);
    for (auto it = FOpens.begin(); it != FOpens.end(); ++it) {
      if ((*it)->OpeningProtocol == &protocol && (*it)->Adapter->Name() == adapterName) {
        closing = std::move(*it);
        FOpens.erase(it);
        break;
      }
    }
  }
  if (closing) CloseOpen(std::move(closing));
}

std::vector<std::unique_ptr<AdapterOpen>> NdisLayer::TakeOpens(
    const std::function<bool(const AdapterOpen&)>& which) {
  std::vector<std::unique_ptr<AdapterOpen>> taken;
  for (auto it = FOpens.begin(); it != FOpens.end();) {
    if (which(**it)) {
      taken.push_back(std::move(*it));
      it = FOpens.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void NdisLayer::CloseOpen(std::unique_ptr<AdapterOpen> open) {
  // The order matters: indications are stopped first, then the protocol drops its entries, and the
  // interceptor gets its context back last, when neither side should use the hook any more. The
  // open itself is freed on return.
  open->Adapter->Bind(nullptr);
  open->OpeningProtocol->OpenClosed(*open->Adapter);
  // Uses the interceptor recorded at opening, not the current one, so an open hooked before
  // SetInterceptor changed it is still closed with the party that hooked it.
  if (open->HookedBy)
    open->HookedBy->AdapterClosed(*open->OpeningProtocol, *open->Adapter, open->InterceptorContext);
}

std::vector<std::string> NdisLayer::AdapterNames() const {
  std::lock_guard lock(FLock);
  std::vector<std::string> names;
  for (const Miniport* m : FAdapters) names.push_back(m->Name());
  return names;
}

}  // namespace zv::platform::ndis
