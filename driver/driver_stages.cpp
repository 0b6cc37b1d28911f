/*
 * Routes packets, device commands and the one-second tick to the feature whose tables they
 * concern. Client blocks, SYN protection and proxy redirection live in this object, while port
 * forwarding is kept per binding: packet calls reach it through the binding they are given, and
 * the sweep and the destination query walk the bindings of every hook. Attach has to come before
 * anything that needs the clock, the pool, the events or the bindings, because FDriver is null
 * until then. Without a NAT stage, its packet calls pass and its commands fail.
 */
#include "driver/driver_stages.h"

#include <cstring>
#include <new>

#include "driver/adapter_binding.h"
#include "driver/zvndis.h"

namespace zv::driver {

namespace api = ndisapi;
namespace code = ndisapi::code;

namespace {

// Copies instead of casting, since a byte span promises no alignment for T. The span must hold at
// least sizeof(T) bytes; the length is not checked here.
template <typename T>
T RecordFrom(std::span<const uint8_t> input) {
  T record;
  std::memcpy(&record, input.data(), sizeof(T));
  return record;
}

// Reads in the machine's own byte order, from any offset, aligned or not; the caller makes sure
// that at + 4 lies within the span.
uint32_t U32At(std::span<const uint8_t> bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

uint16_t U16At(std::span<const uint8_t> bytes, size_t at) {
  uint16_t value;
  std::memcpy(&value, bytes.data() + at, 2);
  return value;
}

// Only an allocation failure is swallowed; other exceptions still reach the caller.
template <typename F>
void IgnoringNoMemory(F add) {
  try {
    add();
  } catch (const std::bad_alloc&) {
  }
}

// Writes the answer of a _FWDRV_QUERY_FORWARD_DEST record.
void PutAnswer(std::span<uint8_t> output, uint32_t address, uint16_t port) {
  // Only the two answer fields are written; the rest of the record stays as output already held
  // it.
  std::memcpy(output.data() + offsetof(api::FWDRV_QUERY_FORWARD_DEST, AnswerAddress), &address, 4);
  std::memcpy(output.data() + offsetof(api::FWDRV_QUERY_FORWARD_DEST, AnswerPort), &port, 2);
}

}  // namespace

uint32_t DriverStages::Now() const { return FDriver->SecondsSince1980(); }

bool DriverStages::AddFtpDataSession(AdapterBinding& binding, const FtpDataSession& session) {
  // LastUse starts at the current time, so a session that has not yet carried a packet does not
  // look long idle to the next sweep.
  return binding.Forwarding().OpenSession({.RemoteAddress = session.RemoteAddress,
                                           .PublicAddress = session.PublicAddress,
                                           .RemotePort = session.RemotePort,
                                           .PublicPort = session.PublicPort,
                                           .Protocol = session.Protocol,
                                           .RedirectAddress = session.RedirectAddress,
                                           .RedirectPort = session.RedirectPort,
                                           .LastUse = Now(),
                                           .FilterId = 0});
}

// --- Inbound chain ------------------------------------------------------------------------------

bool DriverStages::IsClientBlocked(AdapterBinding&, PacketBuffer& packet) {
  return FBlocks.IsBlocked(packet);
}

void DriverStages::TrackSynInbound(AdapterBinding&, PacketBuffer& packet) { FSyn.Inbound(packet); }

StageResult DriverStages::RedirectToProxy(AdapterBinding&, PacketBuffer& packet) {
  return FProxy.Inbound(packet, Now());
}

StageResult DriverStages::ForwardPort(AdapterBinding& binding, PacketBuffer& packet) {
  return binding.Forwarding().Inbound(packet, Now());
}

// --- Outbound chain -----------------------------------------------------------------------------

bool DriverStages::SynOutboundAllowed(AdapterBinding& binding, PacketBuffer& packet) {
  // FSyn is given the binding's handle, not the binding. RunSynTick later looks the binding up by
  // the handle in an expired entry, so an adapter that has gone by then is simply skipped.
  return FSyn.OutboundAllowed(packet, binding.Handle());
}

StageResult DriverStages::ProxyReply(AdapterBinding&, PacketBuffer& packet) {
  return FProxy.Reply(packet, Now());
}

StageResult DriverStages::ForwardPortReply(AdapterBinding& binding, PacketBuffer& packet) {
  return binding.Forwarding().Reply(packet, Now());
}

StageResult DriverStages::NatInbound(AdapterBinding& binding, PacketBuffer& packet) {
  return FNat ? FNat->NatInbound(binding, packet) : StageResult::Pass;
}

StageResult DriverStages::NatOutbound(AdapterBinding& binding, PacketBuffer& packet) {
  return FNat ? FNat->NatOutbound(binding, packet) : StageResult::Pass;
}

// --- The one-second timer -----------------------------------------------------------------------

void DriverStages::OnSecondTimer() {
  if (FNat) FNat->OnSecondTimer();
  SweepSessions(Now());
  RunSynTick();
}

void DriverStages::SweepSessions(uint32_t now) {
  FProxy.Sweep(now);
  // Ports are gathered over all bindings first and handed out after the last Sweep has returned,
  // so the release function never runs inside a forwarding block's sweep. With no release function
  // set, the list is dropped.
  std::vector<uint16_t> releasedFtpPorts;
  for (const auto& hook : FDriver->Hooks())
    for (const auto& binding : hook->Bindings()) binding->Forwarding().Sweep(now, releasedFtpPorts);
  if (FReleaseFtpPort)
    for (uint16_t port : releasedFtpPorts) FReleaseFtpPort(port);
}

void DriverStages::RunSynTick() {
  std::vector<HalfOpenEntry> expired;
  const uint32_t changes = FSyn.Tick(expired);
  // One signal per change, so three changes signal three times; GetSYNEntry likewise takes one
  // changed level per call.
  for (uint32_t i = 0; i < changes; ++i) FDriver->SignalGlobalEvent(GlobalEvent::Syn);
  for (const HalfOpenEntry& entry : expired) {
    auto binding = FDriver->FindByHandle(entry.BindingHandle);
    if (!binding) continue;
    PacketHolder reset(FDriver->Pool(), FDriver->Pool().Take());
    if (!reset) continue;  // no buffer: the connection is forgotten without a reset
    // The reset is built from the expired entry alone and handed up through the binding, towards
    // this host's own protocols, not sent out on the wire.
    SynProtection::BuildForgedReset(entry, *reset);
    binding->IndicateUp(*reset);
  }
}

// --- Commands -----------------------------------------------------------------------------------

bool DriverStages::QueryRedirectDestination(std::span<uint8_t> output, uint32_t now) {
  // The query is read from output, so output must already hold the request record when this is
  // called. It is copied first because the answer goes into the same bytes.
  const auto query = RecordFrom<api::FWDRV_QUERY_FORWARD_DEST>(output);
  for (const auto& hook : FDriver->Hooks()) {
    for (const auto& binding : hook->Bindings()) {
      const auto end =
          binding->Forwarding().FindPublicEnd(query.Address, query.Port, query.Protocol, now);
      // The first binding that knows the public end wins and the walk stops there. When none does,
      // output is left untouched and the command fails.
      if (!end) continue;
      PutAnswer(output, end->Address, end->Port);
      return true;
    }
  }
  return false;
}

// The result tells whether the command succeeded. Only commands that return data set bytes; the
// others leave the caller's value alone. Record sizes are not checked here, so input and output
// must already be long enough for the command, and adapter must be set for the port forwarding
// commands.
bool DriverStages::RunCommand(uint32_t commandCode, AdapterBinding* adapter,
                              std::span<const uint8_t> input, std::span<uint8_t> output,
                              uint32_t& bytes) {
  switch (commandCode) {
    // Transparent-proxy redirection.
    case code::SetProxyExclude:
      // A table that cannot grow adds nothing, and the command still succeeds.
      IgnoringNoMemory([&] { FProxy.AddExclude(U32At(input, 0)); });
      return true;
    case code::RemoveProxyExclude: FProxy.RemoveExclude(U32At(input, 0)); return true;
    case code::SetProxyRedirectionRule:
      FProxy.AddRule(RecordFrom<api::PROXY_REDIRECTION_RULE>(input));
      return true;
    case code::RemoveProxyRedirectionRule:
      FProxy.RemoveRule(RecordFrom<api::PROXY_REDIRECTION_RULE>(input));
      return true;
    case code::GetProxyPortInfo: {
      const auto query = RecordFrom<api::FWDRV_QUERY_FORWARD_DEST>(input);
      const auto destination = FProxy.FindDestination(query.Address, query.Port, Now());
      // An unknown connection fails the command before output or bytes is touched.
      if (!destination) return false;
      PutAnswer(output, destination->Address, destination->Port);
      bytes = sizeof(api::FWDRV_QUERY_FORWARD_DEST);
      return true;
    }

    // Port forwarding (the command table has found the adapter).
    case code::SetRedirectFilter:
      adapter->Forwarding().AddFilter(RecordFrom<api::FWDRV_REDIRECT_FILTER>(input));
      return true;
    case code::RemoveRedirectFilter:
      // Here the table's own result becomes the status, unlike the proxy removals above, which
      // succeed whatever they find.
      return adapter->Forwarding().RemoveFilter(
          U32At(input, offsetof(api::FWDRV_REMOVE_REDIRECT, FilterId)));
    case code::GetRedirectFiltersNum: {
      const uint32_t count = adapter->Forwarding().FilterCount();
      std::memcpy(output.data(), &count, 4);
      bytes = 4;
      return true;
    }
    case code::GetRedirectFiltersList: {
      constexpr size_t kHeader = sizeof(api::FWDRV_REDIRECTOR_FILTER_LIST);
      // The caller's count is the room it offers, in filters. It is read before output is written,
      // since the same field then receives the number actually copied: with 3 filters written, the
      // count becomes 3 and bytes is the header plus 3 filter records.
      const uint32_t room = U32At(input, offsetof(api::FWDRV_REDIRECTOR_FILTER_LIST, FiltersNumber));
      const uint32_t written = adapter->Forwarding().CopyFilters(output.data() + kHeader, room);
      std::memcpy(output.data() + offsetof(api::FWDRV_REDIRECTOR_FILTER_LIST, FiltersNumber),
                  &written, 4);
      bytes = static_cast<uint32_t>(kHeader + size_t{written} * api::kRedirectFilterSize);
      return true;
    }
    case code::QueryRedirectDestination:
      if (!QueryRedirectDestination(output, Now())) return false;
      bytes = sizeof(api::FWDRV_QUERY_FORWARD_DEST);
      return true;

    // Client blocks.
    case code::SetFirewallRule:
    // Adding and removing share one record layout, so both are decoded here and the code picks the
    // action. An add that runs out of memory still reports success.
    case code::RemoveFirewallRule: {
      const auto rule = RecordFrom<api::FIREWALL_RULE>(input);
      if (commandCode == code::SetFirewallRule)
        IgnoringNoMemory([&] { FBlocks.Add(rule.Address, rule.Port); });
      else
        FBlocks.Remove(rule.Address, rule.Port);
      return true;
    }
    case code::ResetFirewallPort: FBlocks.RemovePort(U16At(input, 0)); return true;

    // SYN-flood protection.
    case code::SetSYNPort:
      IgnoringNoMemory([&] {
        // Allocated inside the guarded call, so failing to get memory for the record itself also
        // ends as a success that adds no port.
        auto port = std::make_unique<api::SYN_PORT>();
        std::memcpy(port.get(), input.data(), sizeof(api::SYN_PORT));
        FSyn.AddPort(*port);
      });
      return true;
    case code::RemoveSYNPort: FSyn.RemovePort(U16At(input, 0)); return true;
    case code::GetSYNEntry: {
      // With no port changed the record goes back as it came.
      api::SYN_ATTACKER_DATA changed;
      if (FSyn.TakeChangedLevel(changed)) std::memcpy(output.data(), &changed, sizeof(changed));
      bytes = sizeof(api::SYN_ATTACKER_DATA);
      return true;
    }
    // Codes not handled above belong to the NAT stage, which also sets bytes for them; without one
    // they fail.
    default: return FNat && FNat->RunCommand(commandCode, adapter, input, output, bytes);
  }
}

}  // namespace zv::driver
