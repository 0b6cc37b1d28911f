/*
 * Puts the driver between the layer's protocols and adapters. A registering protocol with one of
 * three names gets a hook, and an adapter it then opens on an accepted medium gets a binding, held
 * in the adapter table until the close takes it out. The layer carries the binding's raw pointer
 * as context from open to close. Device commands go to the command table, and the timer drives the
 * stages.
 */
#include "driver/zvndis.h"

#include <chrono>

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
    : DriverState(parameters, stages), FLayer(layer) {}

// The timer stops first, since its callback captures this and would otherwise stay armed while the
// driver is taken apart.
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
  // Decrement and test are one atomic step: of two callers closing at once from a count of 2, one
  // sees 1 and leaves, the other sees 0 and resets.
  if (--FOpenCount != 0) return;
  for (const auto& hook : Hooks())
    for (const auto& binding : hook->Bindings()) binding->ResetQueue();
  ResetStaticFilterTable();
}

int32_t ZvNdis::OpenCount() const { return FOpenCount.load(); }

void ZvNdis::DeviceControl(DeviceCommand command, DeviceCompletion done) {
  RunDeviceCommand(*this, *this, std::move(command), std::move(done));
}

// --- Interceptor ------------------------------------------------------------------------------

void ZvNdis::ProtocolRegistered(Protocol& protocol) {
  if (IsHookedProtocol(protocol.Name())) AddHook(protocol);
}

void ZvNdis::ProtocolDeregistered(Protocol& protocol) { RemoveHook(protocol); }

bool ZvNdis::AdapterOpening(Protocol& protocol, Miniport& adapter, Hook& hook) {
  std::shared_ptr<ProtocolHook> protocolHook = HookOf(protocol);
  // Refusing here leaves nothing to undo, as no handle or binding exists yet.
  if (!protocolHook || !IsInterceptedMedium(adapter.Medium())) return false;
  const uint32_t handle = NewHandle();
  auto binding = std::make_shared<AdapterBinding>(*this, *protocolHook, protocol, adapter, handle,
                                                  Parameters().StartupMode);
  binding->LearnFromAdapter();
  binding->MarkOpen();
  protocolHook->Link(binding);
  AddBinding(binding);
  hook.ForAdapter = binding.get();
  hook.ForProtocol = binding.get();
  hook.Context = binding.get();
  SignalGlobalEvent(GlobalEvent::AdapterList);
  return true;
}

void ZvNdis::AdapterClosed(Protocol& /*protocol*/, Miniport& /*adapter*/, void* context) {
  auto* binding = static_cast<AdapterBinding*>(context);
  // keep holds the binding alive through the unlinking; a handle no longer in the table ends here
  // without another event.
  std::shared_ptr<AdapterBinding> keep = TakeBinding(binding->Handle());
  if (!keep) return;
  keep->MarkClosed();
  keep->Hook().Unlink(binding);
  SignalGlobalEvent(GlobalEvent::AdapterList);
}

}  // namespace zv::driver
