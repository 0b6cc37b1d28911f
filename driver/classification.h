// The two fixed chains every captured frame travels, and the seam where the translation stages
// (client blocks, SYN tracking, transparent-proxy redirection, port forwarding, NAT, WAN load
// balancing) plug in. Until those stages are installed every packet passes them unchanged and
// their device commands fail.
#pragma once

#include <cstdint>
#include <span>

#include "driver/packet_buffer.h"

namespace zv::driver {

class AdapterBinding;

enum class StageResult {
  Pass,     // go on to the next stage
  Handled,  // rewritten by this stage: skip the remaining translation stages
  Drop,     // give the buffer back without sending
  Taken,    // the stage sent or indicated the packet itself: give the buffer back
};

class TranslationStages {
 public:
  virtual ~TranslationStages() = default;

  // Inbound chain, in this order.
  virtual bool IsClientBlocked(AdapterBinding&, PacketBuffer&) { return false; }
  virtual void TrackSynInbound(AdapterBinding&, PacketBuffer&) {}
  virtual StageResult RedirectToProxy(AdapterBinding&, PacketBuffer&) { return StageResult::Pass; }
  virtual StageResult ForwardPort(AdapterBinding&, PacketBuffer&) { return StageResult::Pass; }
  virtual StageResult NatInbound(AdapterBinding&, PacketBuffer&) { return StageResult::Pass; }

  // Outbound chain, in this order.
  virtual bool SynOutboundAllowed(AdapterBinding&, PacketBuffer&) { return true; }
  virtual StageResult ProxyReply(AdapterBinding&, PacketBuffer&) { return StageResult::Pass; }
  virtual StageResult ForwardPortReply(AdapterBinding&, PacketBuffer&) { return StageResult::Pass; }
  virtual StageResult NatOutbound(AdapterBinding&, PacketBuffer&) { return StageResult::Pass; }

  // The one-second sweep (NAT and load-balancing expiry, then the SYN-flood work).
  virtual void OnSecondTimer() {}

  // A device command owned by the stages, its lengths already checked by the command table and
  // its adapter (when it names one) found. Writes the answer into output and its size into
  // bytes; false fails the command.
  virtual bool RunCommand(uint32_t /*code*/, AdapterBinding* /*adapter*/,
                          std::span<const uint8_t> /*input*/, std::span<uint8_t> /*output*/,
                          uint32_t& /*bytes*/) {
    return false;
  }
};

// Runs a frame received from binding's adapter through the inbound chain; true when no stage
// dropped or took it, so the binding indicates it up.
bool RunInboundChain(TranslationStages& stages, AdapterBinding& binding, PacketBuffer& packet);
// Runs a packet the protocol sent on binding through the outbound chain; true when no stage
// dropped or took it, so the binding sends it down.
bool RunOutboundChain(TranslationStages& stages, AdapterBinding& binding, PacketBuffer& packet);

}  // namespace zv::driver
