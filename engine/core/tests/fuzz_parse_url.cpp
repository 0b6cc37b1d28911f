// Fuzz target: ParseURL on arbitrary text, with the first line as the current document's path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/core/zv_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string path;
  const size_t newline = input.find('\n');
  if (newline != std::string::npos) {
    path = input.substr(0, newline);
    input.erase(0, newline + 1);
  }
  std::string scheme, user, password, host, port;
  zv::ParseURL(input, scheme, user, password, host, port, path);
  // Parts never exceed the input they came from (plus the current path for relative URLs).
  if (scheme.size() > input.size() + 6 || host.size() > input.size() || port.size() > input.size())
    __builtin_trap();
  return 0;
}
