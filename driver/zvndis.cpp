#include "driver/zvndis.h"

#include <chrono>
#include <random>

#include "driver/command_table.h"

namespace zv::driver {

using namespace platform::ndis;

namespace {

bool IsHookedProtocol(const std::string& name) {
  return name == "TCPIP" || name == "RASARP" || name == "TCPIP_WANARP";
}

bool IsInterceptedMedium(NdisMedium medium) {
  return medium == NdisMedium::Medium802_3 || medium == NdisMedium::MediumWan ||
         medium == NdisMedium::MediumDix;
}

}  // namespace

ZvNdis::ZvNdis(NdisLayer& layer, DriverParameters parameters, TranslationStages* stages)
    : DriverState(parameters, stages), FLayer(layer) {
  // Handles start at a random point, so a handle of an earlier run finds nothing.
  std::random_device random;
  FNextHandle = random() | 1;
}

ZvNdis::~ZvNdis() {
  FTimer.Stop();
  FLayer.SetInterceptor(nullptr);
}

void ZvNdis::Start(bool armTimer) {
  FLayer.SetInterceptor(this);
  if (armTimer) FTimer.Start(std::chrono::milliseconds(1000), [this] { RunSecondTimer(); });
}

void ZvNdis::RunSecondTimer() { Stages().OnSecondTimer(); }

// --- The device -------------------------------------------------------------------------------

void ZvNdis::OpenDevice() { ++FOpenCount; }

void ZvNdis::CloseDevice() {
  if (--FOpenCount != 0) return;
  for (const auto& hook : Hooks())
    for (const auto& binding : hook->Bindings()) binding->ResetQueue();
  ResetStaticFilterTable();
}

int32_t ZvNdis::OpenCount() const { return FOpenCount.load(); }

void ZvNdis::DeviceControl(DeviceCommand command, DeviceCompletion done) {
  RunDeviceCommand(*this, std::move(command), std::move(done));
}

// --- Lookups ----------------------------------------------------------------------------------

std::shared_ptr<AdapterBinding> ZvNdis::FindByHandle(uint32_t handle) const {
  std::lock_guard lock(FHandlesLock);
  auto it = FHandles.find(handle);
  if (it == FHandles.end() || !it->second->IsOpen()) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<ProtocolHook>> ZvNdis::Hooks() const {
  std::lock_guard lock(FHooksLock);
  return {FHooks.begin(), FHooks.end()};
}

// --- Interceptor ------------------------------------------------------------------------------

void ZvNdis::ProtocolRegistered(Protocol& protocol) {
  if (!IsHookedProtocol(protocol.Name())) return;
  std::lock_guard lock(FHooksLock);
  FHooks.push_front(std::make_shared<ProtocolHook>(protocol));
}

void ZvNdis::ProtocolDeregistered(Protocol& protocol) {
  std::lock_guard lock(FHooksLock);
  FHooks.remove_if([&](const auto& hook) { return &hook->Protocol() == &protocol; });
}

bool ZvNdis::AdapterOpening(Protocol& protocol, Miniport& adapter, Hook& hook) {
  std::shared_ptr<ProtocolHook> protocolHook;
  {
    std::lock_guard lock(FHooksLock);
    for (const auto& h : FHooks)
      if (&h->Protocol() == &protocol) protocolHook = h;
  }
  if (!protocolHook || !IsInterceptedMedium(adapter.Medium())) return false;
  uint32_t handle;
  {
    std::lock_guard lock(FHandlesLock);
    do {
      handle = FNextHandle++;
    } while (handle == 0 || FHandles.count(handle));
  }
  auto binding = std::make_shared<AdapterBinding>(*this, *protocolHook, protocol, adapter, handle,
                                                  Parameters().StartupMode);
  binding->LearnFromAdapter();
  binding->MarkOpen();
  protocolHook->Link(binding);
  {
    std::lock_guard lock(FHandlesLock);
    FHandles[handle] = binding;
  }
  hook.ForAdapter = binding.get();
  hook.ForProtocol = binding.get();
  hook.Context = binding.get();
  SignalGlobalEvent(GlobalEvent::AdapterList);
  return true;
}

void ZvNdis::AdapterClosed(Protocol& /*protocol*/, Miniport& /*adapter*/, void* context) {
  auto* binding = static_cast<AdapterBinding*>(context);
  std::shared_ptr<AdapterBinding> keep;
  {
    std::lock_guard lock(FHandlesLock);
    auto it = FHandles.find(binding->Handle());
    if (it == FHandles.end()) return;
    keep = std::move(it->second);
    FHandles.erase(it);
  }
  keep->MarkClosed();
  keep->Hook().Unlink(binding);
  SignalGlobalEvent(GlobalEvent::AdapterList);
}

}  // namespace zv::driver
