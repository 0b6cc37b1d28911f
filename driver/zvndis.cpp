#include "driver/zvndis.h"

#include <time.h>

#include <chrono>
#include <cstring>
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

uint32_t SystemSecondsSince1980() {
  // Read for every frame; whole seconds are all it gives, so the clock the kernel updates at
  // each tick serves, without reading the time source.
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // 1980-01-01 00:00:00 UTC is 315532800 seconds after the Unix epoch.
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec - 315532800LL));
}

}  // namespace

ZvNdis::ZvNdis(NdisLayer& layer, DriverParameters parameters, TranslationStages* stages)
    : FLayer(layer),
      FParameters(parameters),
      FStages(stages ? stages : &FNoStages),
      FClock(SystemSecondsSince1980) {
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

void ZvNdis::RunSecondTimer() { FStages->OnSecondTimer(); }

uint32_t ZvNdis::SecondsSince1980() const { return FClock(); }

void ZvNdis::SetClock(std::function<uint32_t()> secondsSince1980) {
  FClock = std::move(secondsSince1980);
}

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

// --- Events -----------------------------------------------------------------------------------

void ZvNdis::SetGlobalEvent(GlobalEvent kind, std::shared_ptr<NdisEvent> event) {
  std::shared_ptr<NdisEvent> released;
  std::lock_guard lock(FEventsLock);
  released.swap(FEvents[static_cast<int>(kind)]);
  FEvents[static_cast<int>(kind)] = std::move(event);
}

void ZvNdis::SignalGlobalEvent(GlobalEvent kind) const {
  if (auto event = GlobalEventOf(kind)) event->Signal();
}

std::shared_ptr<NdisEvent> ZvNdis::GlobalEventOf(GlobalEvent kind) const {
  std::lock_guard lock(FEventsLock);
  return FEvents[static_cast<int>(kind)];
}

// --- Static filter table ----------------------------------------------------------------------

void ZvNdis::StampFilters(std::vector<uint8_t>& table) const {
  const uint32_t now = SecondsSince1980();
  for (size_t at = 4; at + ndisapi::kStaticFilterSize <= table.size();
       at += ndisapi::kStaticFilterSize) {
    std::memcpy(&table[at + ndisapi::kStaticFilterStampOffset], &now, 4);
    std::memset(&table[at + ndisapi::kStaticFilterCountersOffset], 0, 16);
  }
}

bool ZvNdis::SetStaticFilterTable(std::span<const uint8_t> record) {
  std::lock_guard lock(FFilterLock);
  FFilterTable.assign(record.begin(), record.end());
  FHasFilterTable = true;
  StampFilters(FFilterTable);
  return true;
}

void ZvNdis::ResetStaticFilterTable() {
  std::lock_guard lock(FFilterLock);
  FFilterTable.clear();
  FFilterTable.shrink_to_fit();
  FHasFilterTable = false;
}

uint32_t ZvNdis::StaticFilterCount() const {
  std::lock_guard lock(FFilterLock);
  return FHasFilterTable ? static_cast<uint32_t>((FFilterTable.size() - 4) /
                                                 ndisapi::kStaticFilterSize)
                         : 0;
}

bool ZvNdis::CopyStaticFilterTable(std::span<uint8_t> output, bool restartStats) {
  std::lock_guard lock(FFilterLock);
  if (!FHasFilterTable) {
    if (output.size() >= 4) std::memset(output.data(), 0, 4);
    return true;
  }
  if (output.size() < FFilterTable.size()) return false;
  std::memcpy(output.data(), FFilterTable.data(), FFilterTable.size());
  if (restartStats) StampFilters(FFilterTable);
  return true;
}

void ZvNdis::StoreWords(std::span<const uint8_t> words) {
  std::lock_guard lock(FFilterLock);
  FStoredWords[words.size() == 12 ? 0 : 1].assign(words.begin(), words.end());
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
                                                  FParameters.StartupMode);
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
