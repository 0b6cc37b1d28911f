// The small functions of the connection base both proxies share.
#include "engine/reverse_proxy/connection/proxy_connection.h"

namespace zv {

std::string_view HeaderLineValue(std::string_view line) {
  const size_t colon = line.find(':');
  std::string_view v = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

uint64_t SteadyClockMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace zv
