#include "driver/classification.h"

#include "driver/adapter_binding.h"
#include "driver/packet_parser.h"

namespace zv::driver {

void RunInboundChain(TranslationStages& stages, AdapterBinding* binding, PacketBuffer& packet) {
  packet.Record.DeviceFlags = ndisapi::PACKET_FLAG_ON_RECEIVE;
  ParsePacket(packet);
  if (packet.Ip()) {
    if (!binding) return;
    if (stages.IsClientBlocked(*binding, packet)) return;
    stages.TrackSynInbound(*binding, packet);
    StageResult result = stages.RedirectToProxy(*binding, packet);
    if (result == StageResult::Pass) result = stages.ForwardPort(*binding, packet);
    if (result == StageResult::Pass) result = stages.NatInbound(*binding, packet);
    if (result == StageResult::Drop || result == StageResult::Taken) return;
  }
  if (binding) binding->IndicateUp(packet);
}

void RunOutboundChain(TranslationStages& stages, AdapterBinding* binding, PacketBuffer& packet) {
  packet.Record.DeviceFlags = ndisapi::PACKET_FLAG_ON_SEND;
  ParsePacket(packet);
  if (packet.Ip()) {
    if (!binding) return;
    if (!stages.SynOutboundAllowed(*binding, packet)) return;
    StageResult result = stages.ProxyReply(*binding, packet);
    if (result == StageResult::Pass) result = stages.ForwardPortReply(*binding, packet);
    if (result == StageResult::Pass) result = stages.NatOutbound(*binding, packet);
    if (result == StageResult::Drop || result == StageResult::Taken) return;
  }
  if (binding) binding->SendDown(packet);
}

}  // namespace zv::driver
