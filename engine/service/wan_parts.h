// The engine's WAN-address getter and dynamic-DNS updater as the container holds them, and the
// administration commands of the dynamic-DNS updater and of the engine's upstream proxy.
//
// Threads: the service thread only (the container's objects and the administration server
// live there).
#pragma once

#include <memory>

#include "engine/service/engine_parts.h"
#include "engine/wan/dyn_dns.h"
#include "engine/wan/wan_address_getter.h"

namespace zv {

class AdminServer;
class serverContainer;

// The container's dynamic-DNS updater: owns the updater itself.
class DynDnsPart : public DynDnsUpdater, private DynDnsHost {
 public:
  explicit DynDnsPart(serverContainer& container);
  void CheckForUpdates(const std::string& wanAddress) override { FUpdater->CheckForUpdates(wanAddress); }
  bool SaveSettings() override { return FUpdater->SaveSettings(); }
  void CheckRequestTimeouts() override { FUpdater->CheckRequestTimeouts(); }
  dynDNSContainer& Updater() { return *FUpdater; }

 private:
  void ApplyProxyChain(platform::THttpCli& client) const override;
  serverContainer& FContainer;
  std::unique_ptr<dynDNSContainer> FUpdater;  // last: built once the host is ready
};

// The container's WAN-address getter.
class WanGetterPart : public WanAddressGetter, private WanGetterHost {
 public:
  explicit WanGetterPart(serverContainer& container);
  void UpdateWANAddress() override { FClient->UpdateWANAddress(); }
  void ProcessReply(std::uint16_t errorCode) override { FClient->ProcessReply(errorCode); }

 private:
  std::vector<std::string>& IPGetterURLs() override;
  platform::TDateTime& IPGetterListTime() override;
  std::int32_t& IPGetterStart() override;
  std::string& WanAddress() override;
  std::string IPGetterListURL() const override;
  void ApplyProxyChain(platform::THttpCli& client) const override;
  void SetIPStatusText(const std::string& text) override;
  void PostReply(std::uint16_t errorCode) override;
  void CheckForUpdates(const std::string& wanAddress) override;
  serverContainer& FContainer;
  std::unique_ptr<WebClient> FClient;
};

// Sets the factories of the getter and the updater and the registration of their commands.
void AddWanParts(EngineParts& parts);
// The dynamic-DNS and upstream-proxy commands.
void AddWanAdminCommands(AdminServer& server, serverContainer& container);

}  // namespace zv
