// A site's DDoS guard (engine/ddos) behind the store's ClientDDoSGuard seam, reporting the
// clients it refuses to the store's driver block (FirewallSettings::BlockClientAddress).
//
// The site attaches it on the service thread before LoadSettings and keeps the returned guard
// for its listeners and connections; the store owns it, so it lives as long as the store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/ddos/ddos_guard.h"
#include "engine/proxy/settings/firewall_settings.h"

namespace zv {

class SiteDDoSGuard final : public ClientDDoSGuard {
 public:
  explicit SiteDDoSGuard(FirewallSettings& store)
      : FGuard(&FirewallSettings::BlockClientAddressCallback, &store) {}

  proxyPerClientIPDataContainer& Guard() { return FGuard; }

  void SetOffenderCallbackEnabled(bool enabled) override {
    FGuard.SetOffenderCallbackEnabled(enabled);
  }
  void Clear() override { FGuard.Clear(); }
  void SetExcludedIPs(const std::vector<std::string>& addresses) override {
    FGuard.SetExcludedIPs(addresses);
  }
  std::vector<std::string> GetExcludedIPs() override { return FGuard.GetExcludedIPs(); }

 private:
  proxyPerClientIPDataContainer FGuard;
};

// Creates the site's guard, attaches it to the store and returns it.
inline proxyPerClientIPDataContainer& AttachSiteDDoSGuard(FirewallSettings& store) {
  auto bound = std::make_unique<SiteDDoSGuard>(store);
  proxyPerClientIPDataContainer& guard = bound->Guard();
  store.AttachDDoSGuard(std::move(bound));
  return guard;
}

}  // namespace zv
