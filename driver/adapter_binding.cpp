/*
 * Stands between one protocol and one adapter: a frame from either side is normally put in a
 * packet buffer, run through the chain for its direction and, if the chain returns true, passed to
 * the other side. Answers about sizes and addresses are recorded on their way up, and the sizes
 * are cut by MTUDecrement before the protocol reads them. A pass-through request waits in
 * FPending, and whichever path takes it out of that list completes it. Callbacks and calls into
 * the adapter or protocol are made after the locks are released.
 */
#include "driver/adapter_binding.h"

#include <algorithm>
#include <cstring>

#include "driver/classification.h"
#include "driver/driver_state.h"
#include "driver/packet_parser.h"
#include "platform/ndis/lent_frames.h"

namespace zv::driver {

using namespace platform::ndis;

namespace {

// OID the protocols must not reach: the stack would otherwise learn of the task offloads the
// driver cannot follow.
constexpr uint32_t kRefusedOid = 0xFC010201;
constexpr uint16_t kFrameSizeCap = 1500;
// The 1500 bytes of payload plus the 14-byte Ethernet header.
constexpr uint16_t kTotalSizeCap = 1514;

// Needs at least two bytes: DC 05 reads as 0x05DC, which is 1500.
uint16_t ReadLe16(std::span<const uint8_t> b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
void WriteLe16(std::span<uint8_t> b, uint16_t v) {
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
// Stops at zero instead of wrapping: 1500 by 40 gives 1460, 30 by 40 gives 0.
uint16_t Decrement(uint16_t value, uint32_t by) {
  return by >= value ? 0 : static_cast<uint16_t>(value - by);
}

}  // namespace

// Keeps references to the driver, hook, protocol and adapter, so all four must outlive the
// binding. It starts closed, until MarkOpen.
AdapterBinding::AdapterBinding(DriverState& driver, ProtocolHook& hook, Protocol& protocol,
                               Miniport& adapter, uint32_t handle, uint32_t startupMode)
    : FDriver(driver),
      FHook(hook),
      FProtocol(protocol),
      FAdapter(adapter),
      FHandle(handle),
      FName(adapter.Name()),
      FMedium(adapter.Medium()) {
  FQueue.Mode = startupMode;
}

// Asks the adapter directly, so the stored frame size is not reduced by MTUDecrement. A query that
// fails leaves the former value in place.
void AdapterBinding::LearnFromAdapter() {
  uint8_t address[6] = {};
  NdisRequest addressQuery;
  addressQuery.Oid = OID_802_3_CURRENT_ADDRESS;
  addressQuery.Information = address;
  const bool gotAddress = FAdapter.Request(addressQuery) == NDIS_STATUS_SUCCESS;
  uint8_t sizeBytes[4] = {};
  NdisRequest sizeQuery;
  sizeQuery.Oid = OID_GEN_MAXIMUM_FRAME_SIZE;
  sizeQuery.Information = sizeBytes;
  const bool gotSize = FAdapter.Request(sizeQuery) == NDIS_STATUS_SUCCESS;
  std::lock_guard lock(FLock);
  if (gotAddress) std::memcpy(FCurrentAddress, address, 6);
  if (gotSize) FFrameSize = std::min(ReadLe16(sizeBytes), kFrameSizeCap);
  PublishOwnAddress();
}

void AdapterBinding::PublishOwnAddress() {
  uint64_t own = 0;
  // Six bytes go into a zeroed 64-bit value, so the top two stay zero. Receive builds its value
  // the same way, which makes the comparison independent of byte order.
  std::memcpy(&own, FMedium == NdisMedium::MediumWan ? FWanLocalAddress : FCurrentAddress, 6);
  // Relaxed is enough, because no other data is read on the strength of this value.
  FOwnAddress.store(own, std::memory_order_relaxed);
}

void AdapterBinding::MarkClosed() {
  FOpenCount = 0;
  ResetQueue();
  std::list<std::unique_ptr<PendingPassThrough>> pending;
  {
    std::lock_guard lock(FPendingLock);
    // Taking the whole list makes the requests unreachable for PassThrough and RequestComplete, so
    // neither can complete one a second time. The callbacks then run without the lock.
    pending.swap(FPending);
  }
  for (auto& request : pending) request->Complete(ndisapi::STATUS_INVALID_PARAMETER, {});
}

// Calls the protocol's own entry, not this binding's Receive, so the frame does not enter the
// inbound chain again. Unlike SendDown, it lets an empty frame through.
NdisStatus AdapterBinding::IndicateUp(const PacketBuffer& packet) {
  const uint32_t length = packet.Record.Length;
  if (length > ndisapi::kMaxFrameLength) return NDIS_STATUS_BUFFER_OVERFLOW;
  const NdisStatus status = FProtocol.Receive(std::span(packet.Frame(), length));
  FProtocol.ReceiveComplete();
  return status;
}

NdisStatus AdapterBinding::SendDown(const PacketBuffer& packet) {
  return SendDown(std::span(packet.Frame(), packet.Record.Length), packet.Record.Flags);
}

NdisStatus AdapterBinding::SendDown(std::span<const uint8_t> frame, uint32_t packetFlags) {
  if (frame.empty() || frame.size() > ndisapi::kMaxFrameLength) return NDIS_STATUS_BUFFER_OVERFLOW;
  const NdisStatus status = FAdapter.Send(frame, packetFlags);
  // A pending send has been accepted, so callers see success; other codes pass unchanged.
  return status == NDIS_STATUS_PENDING ? NDIS_STATUS_SUCCESS : status;
}

void AdapterBinding::AddressAndFrameSize(uint8_t address[6], uint16_t& frameSize) const {
  std::lock_guard lock(FLock);
  // On WAN media the address is all zeros before the first line-up and after a line-down.
  std::memcpy(address, FMedium == NdisMedium::MediumWan ? FWanLocalAddress : FCurrentAddress, 6);
  frameSize = FFrameSize;
}

uint32_t AdapterBinding::CopyRasLinks(ndisapi::RAS_LINKS& links) const {
  std::lock_guard lock(FLock);
  uint32_t count = 0;
  for (const WanLink& link : FWanLinks) {
    // Further links are left out, and nNumberOfLinks tells the reader how many entries were
    // filled.
    if (count == ndisapi::kMaxRasLinks) break;
    links.RasLinks[count++] = link.Info;
  }
  links.nNumberOfLinks = count;
  return count;
}

uint32_t AdapterBinding::QueueMode() const {
  std::lock_guard lock(FLock);
  return FQueue.Mode;
}

void AdapterBinding::SetQueueMode(uint32_t mode) {
  std::lock_guard lock(FLock);
  // Receive loads the mode without the lock, so a frame already under way may still be handled by
  // the old one.
  FQueue.Mode = mode;
}

uint32_t AdapterBinding::QueueSize() const {
  std::lock_guard lock(FLock);
  return static_cast<uint32_t>(FQueue.Packets.size());
}

// The buffer passes to the caller, who has to return it to the pool as FlushQueue does.
PacketBuffer* AdapterBinding::TakeQueued() {
  std::lock_guard lock(FLock);
  if (FQueue.Packets.empty()) return nullptr;
  PacketBuffer* packet = FQueue.Packets.front();
  FQueue.Packets.pop_front();
  return packet;
}

void AdapterBinding::FlushQueue() {
  std::deque<PacketBuffer*> packets;
  {
    std::lock_guard lock(FLock);
    // Emptied by a swap so that the pool is called without FLock.
    packets.swap(FQueue.Packets);
  }
  for (PacketBuffer* packet : packets) FDriver.Pool().GiveBack(packet);
}

void AdapterBinding::ResetQueue() {
  // Must come before the lock below: FlushQueue takes FLock itself, and a std::mutex cannot be
  // locked twice by one thread.
  FlushQueue();
  // Declared before the lock, hence destroyed after it: if this is the last reference, the event
  // is freed with FLock already released.
  std::shared_ptr<NdisEvent> released;
  std::lock_guard lock(FLock);
  FQueue.Mode = 0;
  released.swap(FQueue.Event);
}

void AdapterBinding::SetQueueEvent(std::shared_ptr<NdisEvent> event) {
  std::lock_guard lock(FLock);
  FQueue.Event = std::move(event);
}

void AdapterBinding::PassThrough(std::unique_ptr<PendingPassThrough> request) {
  PendingPassThrough* raw = request.get();
  {
    std::lock_guard lock(FPendingLock);
    // Listed before it is sent, because the adapter may answer through RequestComplete even before
    // Request returns.
    FPending.push_back(std::move(request));
  }
  const NdisStatus status = FAdapter.Request(raw->Request);
  // From here RequestComplete or MarkClosed may already have freed the request, so 'raw' must not
  // be dereferenced.
  if (status == NDIS_STATUS_PENDING) return;
  std::unique_ptr<PendingPassThrough> finished;
  {
    std::lock_guard lock(FPendingLock);
    // Compares addresses only, as the object behind 'raw' may be gone.
    auto it = std::find_if(FPending.begin(), FPending.end(),
                           [raw](const auto& p) { return p.get() == raw; });
    if (it == FPending.end()) return;  // failed by a close meanwhile
    finished = std::move(*it);
    FPending.erase(it);
  }
  FinishPassThrough(std::move(finished), status);
}

void AdapterBinding::FinishPassThrough(std::unique_ptr<PendingPassThrough> pending,
                                       NdisStatus status) {
  // Every failure reaches the client as the same status with no output.
  if (status != NDIS_STATUS_SUCCESS) {
    pending->Complete(ndisapi::STATUS_INVALID_PARAMETER, {});
    return;
  }
  const uint32_t done = pending->Request.BytesDone;
  // The client finds the number of bytes answered in the record's own Length field. The buffer
  // dies with 'pending', so the completion must use the output during the call.
  std::memcpy(pending->Buffer.data() + offsetof(ndisapi::PACKET_OID_DATA, Length), &done, 4);
  pending->Complete(ndisapi::STATUS_SUCCESS, pending->Buffer);
}

// --- Hooks: the adapter's indications -------------------------------------------------------

NdisStatus AdapterBinding::Receive(std::span<const uint8_t> frame) {
  // A shorter frame has no complete source address to compare and goes on to the chain.
  if (frame.size() >= kEthernetHeaderLength) {
    uint64_t own = 0;
    // The source address follows the six bytes of the destination.
    std::memcpy(&own, frame.data() + 6, 6);
    const uint32_t mode = FQueue.Mode.load(std::memory_order_relaxed);
    if (own == FOwnAddress.load(std::memory_order_relaxed)) {
      // The lowest bit of the first byte marks multicast and broadcast, as in FF:FF:FF:FF:FF:FF.
      const bool groupDestination = (frame[0] & 1) != 0;
      // The loopback filter refuses frames the adapter itself sent. Group frames are spared,
      // except on WAN media, and go on to the next test.
      if ((mode & ndisapi::MSTCP_FLAG_LOOPBACK_FILTER) &&
          (!groupDestination || FMedium == NdisMedium::MediumWan))
        return NDIS_STATUS_NOT_ACCEPTED;
      if (!(mode & ndisapi::MSTCP_FLAG_SENT_LISTEN)) {
        // Straight to the protocol, yet a client block still holds: forging the adapter's own
        // address must not get a blocked client past it.
        if (IsBlockedClient(frame)) return NDIS_STATUS_NOT_ACCEPTED;
        return FProtocol.Receive(frame);
      }
    }
  }
  // Too long for a packet record, so it goes up without passing the chain.
  if (frame.size() > ndisapi::kMaxFrameLength) return FProtocol.Receive(frame);
  PacketHolder packet = TakeFor(frame);
  if (!packet) return NDIS_STATUS_SUCCESS;  // no buffer free: the frame is dropped
  // Success is returned whether or not the chain lets the frame up, since by then it has been
  // dealt with here.
  if (RunInboundChain(FDriver.Stages(), *this, *packet)) IndicateUp(*packet);
  return NDIS_STATUS_SUCCESS;
}

bool AdapterBinding::IsBlockedClient(std::span<const uint8_t> frame) {
  if (frame.size() > ndisapi::kMaxFrameLength) return false;
  PacketHolder packet = TakeFor(frame);
  if (!packet) return true;  // cannot be checked: dropped, as the chain drops it
  // This path leaves out the chain, so the direction is set and the packet parsed here before the
  // stages are asked. The buffer serves only the check; Receive passes on the frame it was given.
  packet->Record.DeviceFlags = ndisapi::PACKET_FLAG_ON_RECEIVE;
  ParsePacket(*packet);
  return packet->Ip() && FDriver.Stages().IsClientBlocked(*this, *packet);
}

PacketHolder AdapterBinding::TakeFor(std::span<const uint8_t> frame) {
  // A frame the back end lent is translated where it lies; any other is copied into the record.
  // Its buffer is the thread's own while the thread has one free.
  if (IsLentFrame(frame)) {
    // A null result means the thread has none free, and the pool is tried instead.
    PacketBuffer* own = TakeThreadBuffer();
    PacketHolder packet = own ? PacketHolder(own)
                              : PacketHolder(FDriver.Pool(), FDriver.Pool().Take(kPacketBufferHead));
    if (!packet) return packet;
    // The const is cast away because translation writes into the lent memory itself.
    packet->Lent = const_cast<uint8_t*>(frame.data());
    packet->Record.Length = static_cast<uint32_t>(frame.size());
    return packet;
  }
  PacketHolder packet(FDriver.Pool(), FDriver.Pool().Take());
  if (!packet) return packet;
  // No length check here: each caller has already compared the size with kMaxFrameLength.
  std::memcpy(packet->Record.Buffer, frame.data(), frame.size());
  packet->Record.Length = static_cast<uint32_t>(frame.size());
  return packet;
}

void AdapterBinding::ReceiveComplete() { FProtocol.ReceiveComplete(); }

// The order matters on line-up: the adapter's size is stored first, then cut in the record, then
// the protocol sees it, and only afterwards are the local address and the link recorded.
void AdapterBinding::Status(NdisStatus status, void* statusBuffer) {
  if (status == NDIS_STATUS_WAN_LINE_UP && statusBuffer) {
    auto& lineUp = *static_cast<WanLineUp*>(statusBuffer);
    {
      std::lock_guard lock(FLock);
      std::memcpy(FGatewayAddress, lineUp.RemoteAddress, 6);
      FLinkSpeed = lineUp.LinkSpeed;
      FFrameSize = static_cast<uint16_t>(lineUp.MaximumTotalSize);
    }
    // With a total of 1500 and a decrement of 40, FFrameSize keeps 1500 while the protocol is
    // shown 1460. A decrement as large as the total gives 0 rather than wrapping.
    lineUp.MaximumTotalSize = lineUp.MaximumTotalSize > FDriver.Parameters().MTUDecrement
                                  ? lineUp.MaximumTotalSize - FDriver.Parameters().MTUDecrement
                                  : 0;
  } else if (status == NDIS_STATUS_WAN_LINE_DOWN && statusBuffer) {
    {
      std::lock_guard lock(FLock);
      std::memset(FGatewayAddress, 0, 6);
      std::memset(FWanLocalAddress, 0, 6);
      PublishOwnAddress();
    }
    RemoveWanLink(*static_cast<const WanLineDown*>(statusBuffer));
  }
  // Signalled even when no status buffer came with the indication.
  if (status == NDIS_STATUS_WAN_LINE_UP || status == NDIS_STATUS_WAN_LINE_DOWN)
    FDriver.SignalGlobalEvent(GlobalEvent::Wan);
  FProtocol.Status(status, statusBuffer);
  if (status == NDIS_STATUS_WAN_LINE_UP && statusBuffer) {
    const auto& lineUp = *static_cast<const WanLineUp*>(statusBuffer);
    {
      std::lock_guard lock(FLock);
      // Read after the protocol's Status has returned, so anything it wrote into the record is
      // included.
      std::memcpy(FWanLocalAddress, lineUp.LocalAddress, 6);
      PublishOwnAddress();
    }
    AddWanLink(lineUp);
  }
}

void AdapterBinding::StatusComplete() { FProtocol.StatusComplete(); }

void AdapterBinding::RequestComplete(NdisRequest& request, NdisStatus status) {
  std::unique_ptr<PendingPassThrough> mine;
  {
    std::lock_guard lock(FPendingLock);
    // A pass-through request is recognised by the address of its Request member, which stays put
    // because the list holds pointers. Anything else is the protocol's own.
    auto it = std::find_if(FPending.begin(), FPending.end(),
                           [&](const auto& p) { return &p->Request == &request; });
    if (it != FPending.end()) {
      mine = std::move(*it);
      FPending.erase(it);
    }
  }
  if (mine) {
    // Returns without AdjustAnswer, so a client sees the adapter's figures uncut.
    FinishPassThrough(std::move(mine), status);
    return;
  }
  if (status == NDIS_STATUS_SUCCESS) AdjustAnswer(request);
  FProtocol.RequestComplete(request, status);
}

// --- Hooks: the protocol's sends and requests -----------------------------------------------

NdisStatus AdapterBinding::Send(std::span<const uint8_t> frame, uint32_t packetFlags) {
  // A frame no packet record can hold is not the driver's to translate.
  if (frame.size() > ndisapi::kMaxFrameLength) return FAdapter.Send(frame, packetFlags);
  PacketHolder packet = TakeFor(frame);
  // The protocol learns of the shortage here, whereas Receive drops the frame and reports success.
  if (!packet) return NDIS_STATUS_RESOURCES;
  // SendDown hands these flags on to the adapter.
  packet->Record.Flags = packetFlags;
  if (RunOutboundChain(FDriver.Stages(), *this, *packet)) SendDown(*packet);
  return NDIS_STATUS_SUCCESS;
}

NdisStatus AdapterBinding::Request(NdisRequest& request) {
  if (request.Oid == kRefusedOid) return NDIS_STATUS_NOT_SUPPORTED;
  const NdisStatus status = FAdapter.Request(request);
  // Covers answers given at once; a pending one is adjusted in RequestComplete, so neither is
  // reduced twice.
  if (status == NDIS_STATUS_SUCCESS) AdjustAnswer(request);
  return status;
}

// Rewrites the answer in place and records what it learns; answers too short for their value are
// left alone.
void AdapterBinding::AdjustAnswer(NdisRequest& request) {
  if (request.RequestType != NdisRequest::Type::Query) return;
  const uint32_t decrement = FDriver.Parameters().MTUDecrement;
  auto info = request.Information;
  switch (request.Oid) {
    case OID_GEN_MAXIMUM_FRAME_SIZE: {
      if (info.size() < 2) return;
      // An adapter reporting 9000 is capped to 1500, which is stored; with a decrement of 40 the
      // protocol reads 1460.
      const uint16_t capped = std::min(ReadLe16(info), kFrameSizeCap);
      {
        std::lock_guard lock(FLock);
        FFrameSize = capped;
      }
      WriteLe16(info, Decrement(capped, decrement));
      break;
    }
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
      if (info.size() < 2) return;
      WriteLe16(info, Decrement(std::min(ReadLe16(info), kTotalSizeCap), decrement));
      break;
    case OID_802_3_CURRENT_ADDRESS:
      if (info.size() < 6) return;
      {
        std::lock_guard lock(FLock);
        // Only recorded: the protocol gets the address unchanged.
        std::memcpy(FCurrentAddress, info.data(), 6);
        PublishOwnAddress();
      }
      break;
    default:
      break;
  }
}

void AdapterBinding::AddWanLink(const WanLineUp& lineUp) {
  std::lock_guard lock(FLock);
  // Only the last four bytes of the local address identify a link here: 00:01:AA:BB:CC:DD and
  // 00:02:AA:BB:CC:DD count as one, and the entry already present stays.
  for (const WanLink& link : FWanLinks)
    if (std::memcmp(link.Info.LocalAddress + 2, lineUp.LocalAddress + 2, 4) == 0) return;
  WanLink& link = FWanLinks.emplace_back();
  // Clears the unused tail of ProtocolBuffer too, since CopyRasLinks copies the whole structure
  // out.
  std::memset(&link.Info, 0, sizeof(link.Info));
  link.Info.LinkSpeed = lineUp.LinkSpeed;
  link.Info.MaximumTotalSize = lineUp.MaximumTotalSize;
  std::memcpy(link.Info.RemoteAddress, lineUp.RemoteAddress, 6);
  std::memcpy(link.Info.LocalAddress, lineUp.LocalAddress, 6);
  // Longer protocol data is cut to the field, and the stored length states what was kept.
  const size_t kept = std::min(lineUp.ProtocolBuffer.size(), sizeof(link.Info.ProtocolBuffer));
  link.Info.ProtocolBufferLength = static_cast<uint32_t>(kept);
  std::memcpy(link.Info.ProtocolBuffer, lineUp.ProtocolBuffer.data(), kept);
}

void AdapterBinding::RemoveWanLink(const WanLineDown& lineDown) {
  std::lock_guard lock(FLock);
  for (auto it = FWanLinks.begin(); it != FWanLinks.end(); ++it) {
    // Both addresses must match in full, all six bytes. The function returns right after the erase
    // because the iterator is no longer valid.
    if (std::memcmp(it->Info.RemoteAddress, lineDown.RemoteAddress, 6) == 0 &&
        std::memcmp(it->Info.LocalAddress, lineDown.LocalAddress, 6) == 0) {
      FWanLinks.erase(it);
      return;
    }
  }
}

void ProtocolHook::Link(std::shared_ptr<AdapterBinding> binding) {
  std::lock_guard lock(FLock);
  FBindings.push_front(std::move(binding));
}

void ProtocolHook::Unlink(const AdapterBinding* binding) {
  std::lock_guard lock(FLock);
  // Drops only the list's reference; a binding still held through an earlier Bindings result lives
  // on.
  FBindings.remove_if([binding](const auto& b) { return b.get() == binding; });
}

// Returns a copy, so callers can walk it without FLock, and its references keep each binding alive
// even if it is unlinked meanwhile.
std::vector<std::shared_ptr<AdapterBinding>> ProtocolHook::Bindings() const {
  std::lock_guard lock(FLock);
  return {FBindings.begin(), FBindings.end()};
}

}  // namespace zv::driver
