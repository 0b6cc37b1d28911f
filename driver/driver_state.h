// The redirector's start-up parameters and the events it signals.
#pragma once

#include <cstdint>
#include <string>

namespace zv::driver {

// The two start-up parameters, from the "Parameters" section of the daemon's ini file.
struct DriverParameters {
  uint32_t MTUDecrement = 0;  // subtracted from the frame sizes the protocols are told
  uint32_t StartupMode = 0;   // initial queue mode of every new binding
};
// A missing file, section or key, or a value that is not a number from 0 to 4294967295, gives 0.
DriverParameters ReadDriverParameters(const std::string& iniFileName);

enum class GlobalEvent { Wan, AdapterList, NatLog, Syn };

}  // namespace zv::driver
