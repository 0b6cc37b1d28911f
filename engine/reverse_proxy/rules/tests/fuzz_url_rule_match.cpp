// Rule names come from the administration protocol and request URLs from clients: build a
// table from the input's lines (no settings file is touched) and match its last line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= input.size() && lines.size() < 16) {
    const size_t end = input.find('\n', start);
    lines.push_back(
        input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  zv::ReverseProxyPermissions site("Fuzz");
  for (size_t i = 0; i + 1 < lines.size(); ++i) site.AddURLRule(lines[i], false, false);
  site.AddURLRule("*://*", false, false);
  std::string matched = lines.back();
  site.MatchURLRule(lines.back(), "LAN", matched);
  return 0;
}
