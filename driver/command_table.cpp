/*
 * Turns a raw device request into one handler call. RunDeviceCommand refuses oversized requests,
 * sends the two pass-through codes to RunPassThrough, and otherwise finds the code in kCommands,
 * checks both lengths and only then reads the adapter handle. Handlers share one CommandContext:
 * they read Input, write Output, set Bytes and return success, and leave the completion to
 * RunDeviceCommand. They lean on the table's length rules and add their own check where the size
 * depends on a count inside the input.
 */
#include "driver/command_table.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zv::driver {

using namespace platform::ndis;
namespace api = ndisapi;

namespace {

// How an actual length is held against the one in the table; with Any the table's number is
// ignored.
enum class Rule : uint8_t { Any, AtLeast, Exactly };
enum class AdapterArg : uint8_t {
  None,
  Required,  // the u32 handle at input byte 0 must name an open adapter
  Optional,  // as Required, but 0 names none
};

struct CommandContext {
  DriverState& Driver;
  AdapterTable& Adapters;
  const DeviceCommand& Command;
  std::span<const uint8_t> Input;
  std::span<uint8_t> Output;  // shares its bytes with Input, as a buffered device call does
  std::shared_ptr<AdapterBinding> Adapter;
  // Output bytes the handler claims to have produced; left at 0, the command succeeds with an
  // empty answer.
  uint32_t Bytes = 0;
};

using Handler = bool (*)(CommandContext&);

// One row of kCommands. The length rules must cover each fixed offset the handler reads or writes,
// because U32At and PutU32 do no bounds check.
struct CommandSpec {
  uint32_t Code;
  Rule InputRule;
  uint32_t InputLength;
  Rule OutputRule;
  uint32_t OutputLength;
  AdapterArg Adapter;
  Handler Run;
};

// Copies the bytes instead of casting the pointer, since a word in a request may lie at an
// unaligned offset. The caller guarantees that at + 4 is within bytes.
uint32_t U32At(std::span<const uint8_t> bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

void PutU32(std::span<uint8_t> bytes, size_t at, uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

bool LengthFits(Rule rule, uint32_t required, size_t actual) {
  switch (rule) {
    case Rule::Any: return true;
    case Rule::AtLeast: return actual >= required;
    case Rule::Exactly: return actual == required;
  }
  return false;
}

// The packet record in a request, when its length is allowed and the input holds its frame.
const api::PacketRecord* RecordAt(std::span<const uint8_t> input, size_t at) {
  // The fixed header must be present before its Length field may be read.
  if (input.size() < at + api::kPacketRecordHeader) return nullptr;
  uint32_t length;
  std::memcpy(&length, input.data() + at + offsetof(api::PacketRecord, Length), 4);
  // The length comes from the caller. Adding it as 64 bits keeps the sum from wrapping where
  // size_t is 32 bits wide, which would let a short input pass.
  if (length > api::kMaxFrameLength ||
      input.size() < at + api::kPacketRecordHeader + uint64_t{length})
    return nullptr;
  // The result points into input and owns nothing, so it must not outlive the request.
  return reinterpret_cast<const api::PacketRecord*>(input.data() + at);
}

// Copies a queued buffer out as a record: the driver's link and header bytes stay zero.
size_t CopyRecordOut(const PacketBuffer& packet, uint8_t* out) {
  // Built in a zeroed local header so that only the four fields set here reach the caller. The
  // caller of this function provides room for the header plus Length bytes of frame.
  api::PacketRecord header{};
  header.DeviceFlags = packet.Record.DeviceFlags;
  header.Length = packet.Record.Length;
  header.Flags = packet.Record.Flags;
  header.Protocol = packet.Record.Protocol;
  std::memcpy(out, &header, api::kPacketRecordHeader);
  std::memcpy(out + api::kPacketRecordHeader, packet.Frame(), packet.Record.Length);
  return api::kPacketRecordHeader + packet.Record.Length;
}

// Copies the record into a pool buffer, because the indication works on a PacketBuffer and not on
// the request's bytes. Returns false when the pool has none free. The record must come from
// RecordAt, which has bounded the Length used for the copy.
bool SendRecordUp(CommandContext& c, const api::PacketRecord& record) {
  PacketHolder packet(c.Driver.Pool(), c.Driver.Pool().Take());
  if (!packet) return false;
  std::memcpy(&packet->Record, &record, api::kPacketRecordHeader + record.Length);
  c.Adapter->IndicateUp(*packet);
  return true;
}

void SendRecordDown(CommandContext& c, const api::PacketRecord& record) {
  // The send status is not reported to the caller.
  c.Adapter->SendDown(std::span(record.Buffer, record.Length), record.Flags);
}

// The records of an ETH_M_REQUEST: count bounded by the limit and by the bytes given.
bool MultiRecordCount(std::span<const uint8_t> bytes, uint32_t& count) {
  // The count is multiplied as 64 bits, so a huge value cannot wrap into a small size. Each record
  // takes a full PacketRecord slot however short its frame is.
  count = U32At(bytes, offsetof(api::ETH_M_REQUEST, PacketsNumber));
  return count <= api::kMaxPacketsPerRequest &&
         sizeof(api::ETH_M_REQUEST) + uint64_t{count} * sizeof(api::PacketRecord) <= bytes.size();
}

// A zero handle word gives null with ok true, which clears a registration. A non-zero word with an
// attached event gives that event; without one it gives null and ok false, so the command fails.
std::shared_ptr<NdisEvent> EventFor(CommandContext& c, size_t handleAt, bool& ok) {
  ok = U32At(c.Input, handleAt) == 0 || c.Command.Event != nullptr;
  return U32At(c.Input, handleAt) == 0 ? nullptr : c.Command.Event;
}

bool SetGlobal(CommandContext& c, GlobalEvent kind) {
  bool ok;
  // EventFor runs while the arguments are evaluated, so ok is set by the time it is returned.
  c.Driver.SetGlobalEvent(kind, EventFor(c, 0, ok));
  return ok;
}

// --- Handlers ---------------------------------------------------------------------------------

bool GetVersion(CommandContext& c) {
  PutU32(c.Output, 0, api::kDriverVersion);
  c.Bytes = 4;
  return true;
}

bool GetTcpipBoundAdaptersInfo(CommandContext& c) {
  // Zeroed first, since the whole structure is copied out and the slots past AdapterCount go with
  // it.
  api::TCP_AdapterList list{};
  uint32_t count = 0;
  for (const auto& hook : c.Adapters.Hooks()) {
    for (const auto& binding : hook->Bindings()) {
      // Leaves only the inner loop; for the remaining hooks the same test ends their loop at the
      // first binding.
      if (count == api::kMaxAdapters) break;
      // A closed binding takes no slot, so the filled entries stay contiguous.
      if (!binding->IsOpen()) continue;
      const std::string& name = binding->Name();
      // Cuts a long name to the field. A name that fills the field exactly has no terminating
      // zero.
      std::memcpy(list.AdapterNameList[count], name.data(),
                  std::min(name.size(), sizeof(list.AdapterNameList[count])));
      list.AdapterHandle[count] = binding->Handle();
      list.AdapterMediumList[count] = static_cast<uint32_t>(binding->Medium());
      uint16_t frameSize;
      binding->AddressAndFrameSize(list.CurrentAddress[count], frameSize);
      list.MTU[count] = frameSize;
      ++count;
    }
  }
  list.AdapterCount = count;
  std::memcpy(c.Output.data(), &list, sizeof(list));
  c.Bytes = sizeof(list);
  return true;
}

bool SendPacketToAdapter(CommandContext& c) {
  // Bytes 0 to 3 hold the adapter handle, so the record starts at offset 4.
  const api::PacketRecord* record = RecordAt(c.Input, 4);
  if (!record) return false;
  SendRecordDown(c, *record);
  return true;
}

bool SendPacketToMstcp(CommandContext& c) {
  const api::PacketRecord* record = RecordAt(c.Input, 4);
  // Unlike a send down, this also fails when no pool buffer is free.
  return record && SendRecordUp(c, *record);
}

bool ReadPacket(CommandContext& c) {
  PacketBuffer* packet = c.Adapter->TakeQueued();
  // An empty queue fails the command; that is how the caller learns there is nothing to read.
  if (!packet) return false;
  // The first 4 output bytes still hold the handle copied from the input, and the record follows.
  // A 60-byte frame thus answers with 4 + kPacketRecordHeader + 60 bytes.
  c.Bytes = 4 + static_cast<uint32_t>(CopyRecordOut(*packet, c.Output.data() + 4));
  // The buffer goes back only after the copy, which still reads its frame.
  c.Driver.Pool().GiveBack(packet);
  return true;
}

bool SetAdapterMode(CommandContext& c) {
  c.Adapter->SetQueueMode(U32At(c.Input, 4));
  return true;
}

bool FlushAdapterPacketQueue(CommandContext& c) {
  c.Adapter->FlushQueue();
  return true;
}

bool SetPacketEvent(CommandContext& c) {
  bool ok;
  // The event's handle word is at offset 4, behind the adapter handle.
  c.Adapter->SetQueueEvent(EventFor(c, 4, ok));
  return ok;
}

bool SetWANEvent(CommandContext& c) { return SetGlobal(c, GlobalEvent::Wan); }
bool SetAdapterListChangeEvent(CommandContext& c) { return SetGlobal(c, GlobalEvent::AdapterList); }
bool SetLogEvent(CommandContext& c) { return SetGlobal(c, GlobalEvent::NatLog); }
bool SetSYNEvent(CommandContext& c) { return SetGlobal(c, GlobalEvent::Syn); }

bool GetAdapterPacketQueueSize(CommandContext& c) {
  PutU32(c.Output, 0, c.Adapter->QueueSize());
  c.Bytes = 4;
  return true;
}

bool GetAdapterMode(CommandContext& c) {
  // The mode goes behind the adapter handle, which is already in bytes 0 to 3 of Output from the
  // input copy; hence 8 bytes are returned.
  PutU32(c.Output, 4, c.Adapter->QueueMode());
  c.Bytes = 8;
  return true;
}

bool SetPacketFilterTable(CommandContext& c) {
  const uint32_t count = U32At(c.Input, 0);
  const uint64_t size = 4 + uint64_t{count} * api::kStaticFilterSize;
  // An empty table is refused here; clearing goes through ResetPacketFilterTable. Bytes beyond the
  // counted filters are allowed and are cut off before the table is passed on.
  if (count == 0 || size > c.Input.size()) return false;
  return c.Driver.SetStaticFilterTable(c.Input.first(static_cast<size_t>(size)));
}

bool ResetPacketFilterTable(CommandContext& c) {
  c.Driver.ResetStaticFilterTable();
  return true;
}

bool GetPacketFilterTableSize(CommandContext& c) {
  PutU32(c.Output, 0, c.Driver.StaticFilterCount());
  c.Bytes = 4;
  return true;
}

bool GetPacketFilterTable(CommandContext& c) {
  // Claims the whole output in advance. This does no harm if the copy returns false, because a
  // failed command is completed without output.
  c.Bytes = static_cast<uint32_t>(c.Output.size());
  return c.Driver.CopyStaticFilterTable(c.Output, false);
}

bool GetPacketFilterTableResetStats(CommandContext& c) {
  c.Bytes = static_cast<uint32_t>(c.Output.size());
  // The true argument is all that sets this apart from GetPacketFilterTable.
  return c.Driver.CopyStaticFilterTable(c.Output, true);
}

bool GetRasLinks(CommandContext& c) {
  auto links = std::make_unique<api::RAS_LINKS>();
  // Clears padding as well as fields, because the structure goes to the caller byte for byte.
  std::memset(links.get(), 0, sizeof(*links));
  c.Adapter->CopyRasLinks(*links);
  std::memcpy(c.Output.data(), links.get(), sizeof(*links));
  c.Bytes = sizeof(*links);
  return true;
}

// Up picks the direction at compile time: true indicates to the protocol, false sends to the
// adapter. Records lie at a fixed stride of sizeof(PacketRecord), whatever their Length. Once the
// count fits, the command succeeds even if single records were skipped.
template <bool Up>
bool SendPackets(CommandContext& c) {
  uint32_t count;
  if (!MultiRecordCount(c.Input, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // A record with a length over the limit is skipped; so is one when no buffer is free.
    const api::PacketRecord* record =
        RecordAt(c.Input, sizeof(api::ETH_M_REQUEST) + size_t{i} * sizeof(api::PacketRecord));
    if (!record) continue;
    if constexpr (Up)
      SendRecordUp(c, *record);
    else
      SendRecordDown(c, *record);
  }
  return true;
}

bool ReadPackets(CommandContext& c) {
  uint32_t count;
  // Output starts as a copy of the input, so both calls read the same count, first against the
  // input's size and then against the output's. A count of 3 with output room for 2 records fails
  // before anything leaves the queue.
  if (!MultiRecordCount(c.Input, count) || !MultiRecordCount(c.Output, count)) return false;
  uint32_t done = 0;
  // Overwrites whatever value the caller's copied request had in this field.
  PutU32(c.Output, offsetof(api::ETH_M_REQUEST, PacketsSuccess), 0);
  for (; done < count; ++done) {
    PacketBuffer* packet = c.Adapter->TakeQueued();
    // Fewer packets than asked for is a success: with 5 requested and 2 queued, PacketsSuccess
    // becomes 2.
    if (!packet) break;
    CopyRecordOut(*packet, c.Output.data() + sizeof(api::ETH_M_REQUEST) +
                               size_t{done} * sizeof(api::PacketRecord));
    c.Driver.Pool().GiveBack(packet);
  }
  PutU32(c.Output, offsetof(api::ETH_M_REQUEST, PacketsSuccess), done);
  // Reports the full request size, not just the filled records; RunDeviceCommand cuts it to the
  // output length.
  c.Bytes = static_cast<uint32_t>(c.Input.size());
  return done > 0;
}

bool StoreWords(CommandContext& c) {
  // Serves both the 12-byte and the 4-byte command; the input's size is what tells them apart.
  c.Driver.StoreWords(c.Input);
  return true;
}

// Commands of the translation stages: lengths and adapter already checked here.
bool RunInStages(CommandContext& c) {
  // The adapter passed is null for commands that take none and for an optional handle of 0.
  return c.Driver.Stages().RunCommand(c.Command.Code, c.Adapter.get(), c.Input, c.Output, c.Bytes);
}

bool GetRedirectFiltersList(CommandContext& c) {
  const uint32_t count = U32At(c.Input, offsetof(api::FWDRV_REDIRECTOR_FILTER_LIST, FiltersNumber));
  const uint64_t size =
      sizeof(api::FWDRV_REDIRECTOR_FILTER_LIST) + uint64_t{count} * api::kRedirectFilterSize;
  // The exact size depends on the count in the request, which a fixed table rule cannot express.
  // Input and output must both match it.
  if (c.Input.size() != size || c.Output.size() != size) return false;
  return RunInStages(c);
}

constexpr uint32_t kEthHeader = api::kEthRequestHeader;
// The smallest batch request: it must have room for one record even when its count is 0.
constexpr uint32_t kEthMOne = sizeof(api::ETH_M_REQUEST) + sizeof(api::PacketRecord);

using R = Rule;
using A = AdapterArg;
namespace k = api::code;

// Lengths and adapter arguments of every command (pass-through requests are handled apart).
constexpr CommandSpec kCommands[] = {
    {k::GetVersion, R::Any, 0, R::AtLeast, 4, A::None, GetVersion},
    {k::GetTcpipBoundAdaptersInfo, R::Any, 0, R::AtLeast, sizeof(api::TCP_AdapterList), A::None,
     GetTcpipBoundAdaptersInfo},
    {k::SendPacketToAdapter, R::AtLeast, kEthHeader, R::Any, 0, A::Required, SendPacketToAdapter},
    {k::SendPacketToMstcp, R::AtLeast, kEthHeader, R::Any, 0, A::Required, SendPacketToMstcp},
    {k::ReadPacket, R::AtLeast, 4, R::AtLeast, sizeof(api::ETH_REQUEST), A::Required, ReadPacket},
    {k::SetAdapterMode, R::AtLeast, 8, R::Any, 0, A::Required, SetAdapterMode},
    {k::FlushAdapterPacketQueue, R::AtLeast, 4, R::Any, 0, A::Required, FlushAdapterPacketQueue},
    {k::SetPacketEvent, R::AtLeast, 8, R::Any, 0, A::Required, SetPacketEvent},
    {k::SetWANEvent, R::AtLeast, 4, R::Any, 0, A::None, SetWANEvent},
    {k::SetAdapterListChangeEvent, R::AtLeast, 4, R::Any, 0, A::None, SetAdapterListChangeEvent},
    {k::GetAdapterPacketQueueSize, R::AtLeast, 4, R::AtLeast, 4, A::Required,
     GetAdapterPacketQueueSize},
    {k::GetAdapterMode, R::AtLeast, 8, R::AtLeast, 8, A::Required, GetAdapterMode},
    {k::SetPacketFilterTable, R::AtLeast, 4, R::Any, 0, A::None, SetPacketFilterTable},
    {k::ResetPacketFilterTable, R::Any, 0, R::Any, 0, A::None, ResetPacketFilterTable},
    {k::GetPacketFilterTableSize, R::Any, 0, R::AtLeast, 4, A::None, GetPacketFilterTableSize},
    {k::GetPacketFilterTable, R::Any, 0, R::Any, 0, A::None, GetPacketFilterTable},
    {k::GetPacketFilterTableResetStats, R::Any, 0, R::Any, 0, A::None,
     GetPacketFilterTableResetStats},
    {k::GetRasLinks, R::AtLeast, 4, R::AtLeast, sizeof(api::RAS_LINKS), A::Required, GetRasLinks},
    {k::SendPacketsToAdapter, R::AtLeast, kEthMOne, R::Any, 0, A::Required, SendPackets<false>},
    {k::SendPacketsToMstcp, R::AtLeast, kEthMOne, R::Any, 0, A::Required, SendPackets<true>},
    {k::ReadPackets, R::AtLeast, kEthMOne, R::AtLeast, kEthMOne, A::Required, ReadPackets},
    {k::SetRedirectFilter, R::Exactly, api::kRedirectFilterSize, R::Any, 0, A::Required,
     RunInStages},
    {k::GetRedirectFiltersNum, R::Exactly, 4, R::Exactly, 4, A::Required, RunInStages},
    {k::GetRedirectFiltersList, R::AtLeast, 8, R::AtLeast, 8, A::Required, GetRedirectFiltersList},
    {k::RemoveRedirectFilter, R::Exactly, 8, R::Any, 0, A::Required, RunInStages},
    {k::QueryRedirectDestination, R::AtLeast, 13, R::AtLeast, 13, A::None, RunInStages},
    {k::SetProviderToNAT, R::Exactly, 12, R::Any, 0, A::Optional, RunInStages},
    {k::SetClientToNAT, R::Exactly, 12, R::Any, 0, A::Optional, RunInStages},
    {k::SetBlockedNATAddress, R::Exactly, 12, R::Any, 0, A::None, RunInStages},
    {k::RemoveBlockedNATAddress, R::Exactly, 12, R::Any, 0, A::None, RunInStages},
    {k::GetNATPortsTable, R::Exactly, 1, R::AtLeast, 15, A::None, RunInStages},
    {k::GetNATPortsTableSize, R::Exactly, 1, R::Exactly, 4, A::None, RunInStages},
    {k::SetProxyRedirectionRule, R::Exactly, 20, R::Any, 0, A::None, RunInStages},
    {k::RemoveProxyRedirectionRule, R::Exactly, 20, R::Any, 0, A::None, RunInStages},
    {k::GetProxyPortInfo, R::AtLeast, 13, R::AtLeast, 13, A::None, RunInStages},
    {k::SetLogEvent, R::AtLeast, 4, R::Any, 0, A::None, SetLogEvent},
    {k::GetNATCounters, R::Any, 0, R::AtLeast, 16, A::None, RunInStages},
    {k::GetLogEntry, R::Any, 0, R::Exactly, 15, A::None, RunInStages},
    {k::SetSYNEvent, R::AtLeast, 4, R::Any, 0, A::None, SetSYNEvent},
    {k::GetSYNEntry, R::Any, 0, R::Exactly, 6, A::None, RunInStages},
    {k::SetSYNPort, R::Exactly, sizeof(api::SYN_PORT), R::Any, 0, A::None, RunInStages},
    {k::StoreThreeWords, R::Exactly, 12, R::Any, 0, A::None, StoreWords},
    {k::SetFirewallRule, R::Exactly, 6, R::Any, 0, A::None, RunInStages},
    {k::RemoveFirewallRule, R::Exactly, 6, R::Any, 0, A::None, RunInStages},
    {k::StoreOneWord, R::Exactly, 4, R::Any, 0, A::None, StoreWords},
    {k::ResetFirewallPort, R::Exactly, 2, R::Any, 0, A::None, RunInStages},
    {k::SetProxyExclude, R::Exactly, 4, R::Any, 0, A::None, RunInStages},
    {k::RemoveProxyExclude, R::Exactly, 4, R::Any, 0, A::None, RunInStages},
    {k::RemoveSYNPort, R::Exactly, 2, R::Any, 0, A::None, RunInStages},
    {k::EnableWANLB, R::Exactly, 4, R::Any, 0, A::None, RunInStages},
    {k::AddWANLBConfiguration, R::Exactly, sizeof(api::LB_AdapterList), R::Any, 0, A::None,
     RunInStages},
};

// Returns the first row with that code, or null for an unknown one, which the caller fails like a
// wrong length.
const CommandSpec* FindCommand(uint32_t code) {
  for (const CommandSpec& spec : kCommands)
    if (spec.Code == code) return &spec;
  return nullptr;
}

void RunPassThrough(AdapterTable& adapters, DeviceCommand& command, DeviceCompletion& done) {
  const auto& input = command.Input;
  // Query and set use one buffer for request and answer, so both lengths must be equal. There must
  // also be at least one byte behind the fixed header.
  if (input.size() != command.OutputLength || input.size() <= sizeof(api::PACKET_OID_DATA))
    return done(api::STATUS_INVALID_PARAMETER, {});
  const uint32_t length = U32At(input, offsetof(api::PACKET_OID_DATA, Length));
  // Length is the caller's claim about the data behind the header; Information below is a span of
  // that many bytes and must stay inside the buffer.
  if (input.size() < sizeof(api::PACKET_OID_DATA) + uint64_t{length})
    return done(api::STATUS_INVALID_PARAMETER, {});
  auto binding = adapters.FindByHandle(U32At(input, 0));
  if (!binding) return done(api::STATUS_INVALID_PARAMETER, {});
  auto request = std::make_unique<PendingPassThrough>();
  // From here on, input refers to a moved-from vector, so the code below reads request->Buffer.
  // The request owns the bytes because the adapter may answer after this function has returned.
  request->Buffer = std::move(command.Input);
  request->Request.RequestType = command.Code == api::code::PktvecRequestSet
                                     ? NdisRequest::Type::Set
                                     : NdisRequest::Type::Query;
  request->Request.Oid = U32At(request->Buffer, offsetof(api::PACKET_OID_DATA, Oid));
  // Taken after the move, so that it points into the buffer the request owns.
  request->Request.Information =
      std::span(request->Buffer.data() + sizeof(api::PACKET_OID_DATA), length);
  // The completion now belongs to the request, so no failure may be reported through done below
  // this line.
  request->Complete = std::move(done);
  binding->PassThrough(std::move(request));
}

}  // namespace

void RunDeviceCommand(DriverState& driver, AdapterTable& adapters, DeviceCommand command,
                      DeviceCompletion done) {
  // Checked before the shared buffer is allocated, so the caller's numbers cannot demand an
  // arbitrary amount of memory.
  if (command.Input.size() > api::kMaxDeviceInput || command.OutputLength > api::kMaxDeviceOutput)
    return done(api::STATUS_INVALID_PARAMETER, {});
  if (command.Code == api::code::PktvecRequestSet || command.Code == api::code::PktvecRequestQuery)
    return RunPassThrough(adapters, command, done);

  const CommandSpec* spec = FindCommand(command.Code);
  // Comes before any read of the input. SetAdapterMode needs at least 8 bytes, for example: 7 fail
  // here, while 8 or 12 pass.
  if (!spec || !LengthFits(spec->InputRule, spec->InputLength, command.Input.size()) ||
      !LengthFits(spec->OutputRule, spec->OutputLength, command.OutputLength))
    return done(api::STATUS_INVALID_PARAMETER, {});

  // One buffer for input and output, holding the input first.
  std::vector<uint8_t> buffer(std::max<size_t>(command.Input.size(), command.OutputLength));
  // The buffer takes the larger of the two lengths and starts zeroed. With 4 input and 8 output
  // bytes, the handler sees the input in bytes 0 to 3 of Output and zeros after it.
  std::copy(command.Input.begin(), command.Input.end(), buffer.begin());
  CommandContext context{driver, adapters, command, command.Input,
                         std::span(buffer.data(), command.OutputLength), nullptr, 0};

  if (spec->Adapter != AdapterArg::None) {
    // Needs 4 input bytes, so a row that takes an adapter must have an input rule of at least that
    // length.
    const uint32_t handle = U32At(command.Input, 0);
    // An optional handle of 0 leaves Adapter null. A required one is still looked up, and fails
    // because NewHandle never gives out 0.
    if (handle != 0 || spec->Adapter == AdapterArg::Required) {
      context.Adapter = adapters.FindByHandle(handle);
      if (!context.Adapter) return done(api::STATUS_INVALID_PARAMETER, {});
    }
  }
  bool succeeded;
  try {
    succeeded = spec->Run(context);
  } catch (const std::bad_alloc&) {
    succeeded = false;  // a table that cannot grow fails the command
  }
  // Whatever the handler wrote before failing is dropped with the buffer.
  if (!succeeded) return done(api::STATUS_INVALID_PARAMETER, {});
  // The span points into the local buffer, so the completion must use the bytes before it returns.
  // Bytes is capped so that no more than OutputLength is handed out.
  done(api::STATUS_SUCCESS,
       std::span(buffer.data(), std::min<size_t>(context.Bytes, command.OutputLength)));
}

}  // namespace zv::driver
