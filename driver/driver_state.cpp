#include "driver/driver_state.h"

#include "platform/vcl/mem_ini_file.h"

namespace zv::driver {

namespace {

uint32_t ReadParameter(const platform::TMemIniFile& ini, const char* key) {
  const int64_t value = ini.ReadInt64("Parameters", key, 0);
  return value < 0 || value > 0xFFFFFFFFLL ? 0 : static_cast<uint32_t>(value);
}

}  // namespace

DriverParameters ReadDriverParameters(const std::string& iniFileName) {
  DriverParameters parameters;
  try {
    const platform::TMemIniFile ini(iniFileName);
    parameters.MTUDecrement = ReadParameter(ini, "MTUDecrement");
    parameters.StartupMode = ReadParameter(ini, "StartupMode");
  } catch (const std::exception&) {
    // An unreadable file leaves both parameters at 0, as a missing one does.
  }
  return parameters;
}

}  // namespace zv::driver
