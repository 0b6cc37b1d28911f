/*
 * Parses a captured frame and walks it through the stages of its direction until one of them
 * claims it. Both chains start with the blocking check, then try the translations in turn while
 * the result stays Pass.
 */
#include "driver/classification.h"

#include "driver/packet_parser.h"

namespace zv::driver {

bool RunInboundChain(TranslationStages& stages, AdapterBinding& binding, PacketBuffer& packet) {
  packet.Record.DeviceFlags = ndisapi::PACKET_FLAG_ON_RECEIVE;
  ParsePacket(packet);
  // A frame without an IP header bypasses the stages and continues unchanged.
  if (!packet.Ip()) return true;
  if (stages.IsClientBlocked(binding, packet)) return false;
  stages.TrackSynInbound(binding, packet);
  StageResult result = stages.RedirectToProxy(binding, packet);
  if (result == StageResult::Pass) result = stages.ForwardPort(binding, packet);
  if (result == StageResult::Pass) result = stages.NatInbound(binding, packet);
  // Handled counts as true like Pass: the rewritten packet still has to travel on.
  return result != StageResult::Drop && result != StageResult::Taken;
}

bool RunOutboundChain(TranslationStages& stages, AdapterBinding& binding, PacketBuffer& packet) {
  packet.Record.DeviceFlags = ndisapi::PACKET_FLAG_ON_SEND;
  ParsePacket(packet);
  if (!packet.Ip()) return true;
  if (!stages.SynOutboundAllowed(binding, packet)) return false;
  StageResult result = stages.ProxyReply(binding, packet);
  if (result == StageResult::Pass) result = stages.ForwardPortReply(binding, packet);
  if (result == StageResult::Pass) result = stages.NatOutbound(binding, packet);
  return result != StageResult::Drop && result != StageResult::Taken;
}

}  // namespace zv::driver
