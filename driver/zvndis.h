// The packet redirector: on its global state (driver_state.h) and its table of hooked protocols
// and open adapters (adapter_table.h), the interception of protocol registrations and adapter
// opens, the device's open count and command entry, and the one-second timer.
//
// Lock order: the adapter table's, then a ProtocolHook's lock, then a binding's lock; the
// global state's locks are leaves. No lock is held while a protocol, an adapter, the
// classification chain or a completion is called.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/adapter_binding.h"
#include "driver/adapter_table.h"
#include "driver/classification.h"
#include "driver/command_table.h"
#include "driver/driver_state.h"
#include "driver/packet_buffer.h"
#include "platform/ndis/ndis.h"
#include "platform/ndis/ndis_event.h"
#include "platform/ndis/ndis_timer.h"

namespace zv::driver {

class ZvNdis : public platform::ndis::Interceptor, public DriverState, public AdapterTable {
 public:
  // The stages default to none (every packet passes, their commands fail).
  ZvNdis(platform::ndis::NdisLayer& layer, DriverParameters parameters,
         TranslationStages* stages = nullptr);
  ~ZvNdis() override;
  ZvNdis(const ZvNdis&) = delete;
  ZvNdis& operator=(const ZvNdis&) = delete;

  // Places the driver between the layer's protocols and adapters and arms the one-second
  // timer (armTimer false leaves it to tests to call RunSecondTimer).
  void Start(bool armTimer = true);
  void RunSecondTimer();

  // --- The device ----------------------------------------------------------------------------
  // One caller opened or closed the device; the last close resets every binding's queue to mode
  // 0 and frees the static filter table.
  void OpenDevice();
  void CloseDevice();
  int32_t OpenCount() const;
  // Runs one command. done is called exactly once, before the call returns except for a
  // pass-through request the adapter answers later. Every failure completes with
  // STATUS_INVALID_PARAMETER and no output.
  void DeviceControl(DeviceCommand command, DeviceCompletion done);

  // --- Interceptor ---------------------------------------------------------------------------
  void ProtocolRegistered(platform::ndis::Protocol& protocol) override;
  void ProtocolDeregistered(platform::ndis::Protocol& protocol) override;
  bool AdapterOpening(platform::ndis::Protocol& protocol, platform::ndis::Miniport& adapter,
                      Hook& hook) override;
  void AdapterClosed(platform::ndis::Protocol& protocol, platform::ndis::Miniport& adapter,
                     void* context) override;

 private:
  platform::ndis::NdisLayer& FLayer;
  platform::ndis::NdisTimer FTimer;
  std::atomic<int32_t> FOpenCount{0};
};

}  // namespace zv::driver
