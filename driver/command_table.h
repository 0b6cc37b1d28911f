// The device command table: checks each command's lengths, finds the adapter it names, runs it
// and completes it with its output, or with the one failure status and no output.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/adapter_binding.h"
#include "driver/adapter_table.h"
#include "driver/driver_state.h"
#include "platform/ndis/ndis_event.h"

namespace zv::driver {

// One device command as the caller sent it. An event registration names its event by a non-zero
// handle word and attaches the eventfd; Event is null when none (or no eventfd) was attached.
struct DeviceCommand {
  uint32_t Code = 0;
  std::vector<uint8_t> Input;
  uint32_t OutputLength = 0;
  std::shared_ptr<platform::ndis::NdisEvent> Event;
};

// Runs one command against the driver's state and its adapters; done is called exactly once
// (later only for a pass-through request the adapter answers later).
void RunDeviceCommand(DriverState& driver, AdapterTable& adapters, DeviceCommand command,
                      DeviceCompletion done);

}  // namespace zv::driver
