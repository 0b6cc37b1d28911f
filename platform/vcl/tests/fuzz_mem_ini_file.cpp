// Settings files may be edited by hand; any bytes must parse, and what parses must write back
// and read again to the same content.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/vcl/mem_ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zv::platform::TMemIniFile ini("/nonexistent/fuzz.ini");
  ini.SetText(std::string(reinterpret_cast<const char*>(data), size));
  const std::string text = ini.GetText();
  zv::platform::TMemIniFile again("/nonexistent/fuzz.ini");
  again.SetText(text);
  if (again.GetText() != text) __builtin_trap();
  for (const auto& section : ini.ReadSections()) {
    for (const auto& key : ini.ReadSection(section)) {
      if (ini.ReadString(section, key, "") != again.ReadString(section, key, "")) __builtin_trap();
      (void)ini.ReadInteger(section, key, 0);
      (void)ini.ReadBool(section, key, false);
    }
  }
  return 0;
}
