// The device command table: checks each command's lengths, finds the adapter it names, runs it
// and completes it with its output, or with the one failure status and no output.
#pragma once

#include "driver/zvndis.h"

namespace zv::driver {

// Runs one command against driver; done is called exactly once (later only for a pass-through
// request the adapter answers later).
void RunDeviceCommand(ZvNdis& driver, DeviceCommand command, DeviceCompletion done);

}  // namespace zv::driver
