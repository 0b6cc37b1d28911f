// The translation stages of the packet redirector, put together: client blocks and SYN-flood
// protection, transparent-proxy redirection and port forwarding, with their device commands and
// the one-second work. Each feature keeps its own tables and locks; this class only routes
// packets, commands and ticks to them. The NAT stage, its commands and its part of the tick
// (which comes first) belong to the stages given as nat, when there are any.
//
// Lock order: none is held across features; a binding's forwarding block is reached through the
// binding the chain passes in (or through ZvNdis's bindings for the sweep and the query).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "driver/classification.h"
#include "driver/client_blocks.h"
#include "driver/nat_engine.h"
#include "driver/proxy_redirect.h"
#include "driver/syn_protection.h"

namespace zv::driver {

class ZvNdis;

class DriverStages : public TranslationStages, public FtpDataForwarding {
 public:
  explicit DriverStages(TranslationStages* nat = nullptr) : FNat(nat) {}
  // The driver whose clock, packet pool, events and bindings the stages use; before it starts.
  void Attach(ZvNdis& driver) { FDriver = &driver; }

  ClientBlocks& Blocks() { return FBlocks; }
  SynProtection& Syn() { return FSyn; }
  ProxyRedirector& Proxy() { return FProxy; }
  // Called by the sweep with the public port (host order) of every FTP data session that
  // expired, so the NAT engine can hand the port out again; none by default.
  void SetFtpPortRelease(std::function<void(uint16_t)> release) {
    FReleaseFtpPort = std::move(release);
  }

  bool IsClientBlocked(AdapterBinding&, PacketBuffer& packet) override;
  void TrackSynInbound(AdapterBinding&, PacketBuffer& packet) override;
  StageResult RedirectToProxy(AdapterBinding&, PacketBuffer& packet) override;
  StageResult ForwardPort(AdapterBinding& binding, PacketBuffer& packet) override;

  bool SynOutboundAllowed(AdapterBinding& binding, PacketBuffer& packet) override;
  StageResult ProxyReply(AdapterBinding&, PacketBuffer& packet) override;
  StageResult ForwardPortReply(AdapterBinding& binding, PacketBuffer& packet) override;

  StageResult NatInbound(AdapterBinding& binding, PacketBuffer& packet) override;
  StageResult NatOutbound(AdapterBinding& binding, PacketBuffer& packet) override;

  void OnSecondTimer() override;

  bool RunCommand(uint32_t code, AdapterBinding* adapter, std::span<const uint8_t> input,
                  std::span<uint8_t> output, uint32_t& bytes) override;

  // The NAT's FTP data connections become forwarding sessions of the adapter (filter id 0).
  bool AddFtpDataSession(AdapterBinding& binding, const FtpDataSession& session) override;

 private:
  uint32_t Now() const;
  // Session expiry of the redirection and forwarding tables.
  void SweepSessions(uint32_t now);
  // Level changes, lifetimes and forged resets of the SYN-flood protection.
  void RunSynTick();
  bool QueryRedirectDestination(std::span<uint8_t> output, uint32_t now);

  TranslationStages* const FNat;
  ZvNdis* FDriver = nullptr;
  ClientBlocks FBlocks;
  SynProtection FSyn;
  ProxyRedirector FProxy;
  std::function<void(uint16_t)> FReleaseFtpPort;
};

}  // namespace zv::driver
