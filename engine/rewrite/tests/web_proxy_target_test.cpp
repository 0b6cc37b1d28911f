/*
 * Runs one table of addresses and ports through the check that decides which targets the web proxy
 * refuses to connect to.
 */
#include "engine/rewrite/web_proxy_target.h"

#include <gtest/gtest.h>

#include <vector>

namespace zv {
namespace {

TEST(WebProxyTarget, RefusesTheEngineItselfAndLinkLocal) {
  const std::vector<uint16_t> enginePorts = {30033, 30034, 8080};
  const std::vector<std::string> own = {"192.168.7.2", "2001:db8::7"};
  const struct {
    const char* Address;
    uint16_t Port;
    bool Refused;
  } Cases[] = {
      {"127.0.0.1", 30033, true},    {"127.3.4.5", 8080, true},     {"0.0.0.0", 30034, true},
      {"::1", 30033, true},          {"[::1]", 8080, true},         {"::ffff:127.0.0.1", 8080, true},
      {"192.168.7.2", 8080, true},   {"2001:db8::7", 30033, true},  {"::", 30033, true},
      {"169.254.169.254", 80, true}, {"fe80::1", 443, true},        {"localhost", 80, true},
      {"", 80, true},
      {"127.0.0.1", 45123, false},   {"192.168.7.2", 80, false},    {"192.168.7.3", 8080, false},
      {"93.184.216.34", 30033, false}, {"2001:db8::8", 8080, false},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.Address) + ":" + std::to_string(c.Port));
    EXPECT_EQ(IsRefusedWebProxyTarget(c.Address, c.Port, enginePorts, own), c.Refused);
  }
}

}  // namespace
}  // namespace zv
