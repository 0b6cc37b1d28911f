// The engine's address-translation controller as the container holds it, the driver client the
// container's forwarders and the SYN-flood thread use, and the NAT and WAN load-balancing
// administration commands.
//
// The driver's control socket is "/run/zvndis.sock" unless ZV_NDIS_SOCKET names another.
//
// Threads: the controller lives on the service thread, where the commands run too. The driver
// client and the SYN-port operations may be called from any thread (the client serialises its
// requests).
#pragma once

#include <memory>

#include "engine/nat/npat_server.h"
#include "engine/service/engine_parts.h"

namespace zv {

class AdminServer;
class serverContainer;

class NatPart : public NatController {
 public:
  explicit NatPart(nat::NatOptions options);
  ~NatPart() override;
  PacketDriverClient* DriverClient() override { return FClient.get(); }
  void SetSYNPortThresholds(std::uint16_t port, const std::vector<std::string>& thresholds) override {
    FServer->SetSYNPortThresholds(port, thresholds);
  }
  void RemoveSYNPort(std::uint16_t port) override { FServer->RemoveSYNPort(port); }
  nat::NPATServer& Server() { return *FServer; }

 private:
  std::unique_ptr<nat::NPATServer> FServer;
  std::unique_ptr<PacketDriverClient> FClient;  // null when the driver is absent
};

// The controller's options as zvengine uses them.
nat::NatOptions EngineNatOptions();
// Sets the controller's factory and the registration of its commands.
void AddNatParts(EngineParts& parts);
// The NAT and WAN load-balancing commands.
void AddNatAdminCommands(AdminServer& server, serverContainer& container);

}  // namespace zv
