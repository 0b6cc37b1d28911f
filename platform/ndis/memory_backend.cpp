/*
 * Plays both ends of the layer in memory. A frame given to IndicateReceive goes to whichever party
 * is bound to the adapter, and a frame sent to the adapter is copied into a list that TakeSent
 * empties. Requests are answered from a table of OIDs, at once or, while pending is switched on,
 * when CompletePendingRequests is called. The protocol end reaches an adapter through the entries
 * of its open, so its calls pass through an interceptor that hooked the open, and it records what
 * comes back.
 */
#include "platform/ndis/memory_backend.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zv::platform::ndis {

namespace {
// The bytes are in the host's order, as a caller that reads the answer into a uint32_t expects.
std::vector<uint8_t> U32Bytes(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}
}  // namespace

MemoryAdapter::MemoryAdapter(std::string name, NdisMedium medium, std::array<uint8_t, 6> address,
                             uint32_t maximumFrameSize)
    : FName(std::move(name)), FMedium(medium) {
  FOids[OID_GEN_MAXIMUM_FRAME_SIZE] = U32Bytes(maximumFrameSize);
  // The total size adds the 14-byte Ethernet header: 1500 gives 1514.
  FOids[OID_GEN_MAXIMUM_TOTAL_SIZE] = U32Bytes(maximumFrameSize + 14);
  FOids[OID_802_3_CURRENT_ADDRESS].assign(address.begin(), address.end());
}

NdisStatus MemoryAdapter::IndicateReceive(std::span<const uint8_t> frame) {
  // The receiver is copied under the lock and called without it, because it may send or issue a
  // request on this adapter from inside Receive, and both take the same non-recursive lock.
  ProtocolEntries* receiver;
  {
    std::lock_guard lock(FLock);
    receiver = FReceiver;
  }
  if (!receiver) return NDIS_STATUS_NOT_ACCEPTED;
  const NdisStatus status = receiver->Receive(frame);
  receiver->ReceiveComplete();
  return status;
}

void MemoryAdapter::IndicateStatus(NdisStatus status, void* statusBuffer) {
  ProtocolEntries* receiver;
  {
    std::lock_guard lock(FLock);
    receiver = FReceiver;
  }
  if (!receiver) return;
  receiver->Status(status, statusBuffer);
  receiver->StatusComplete();
}

std::vector<Frame> MemoryAdapter::TakeSent() {
  std::lock_guard lock(FLock);
  // Leaves an empty list behind, so each sent frame is handed out once.
  return std::exchange(FSent, {});
}

void MemoryAdapter::SetCapture(PcapWriter* capture) {
  std::lock_guard lock(FLock);
  FCapture = capture;
}

void MemoryAdapter::SetOid(uint32_t oid, std::vector<uint8_t> answer) {
  std::lock_guard lock(FLock);
  FOids[oid] = std::move(answer);
}

std::vector<uint8_t> MemoryAdapter::Oid(uint32_t oid) const {
  std::lock_guard lock(FLock);
  auto it = FOids.find(oid);
  // An unknown OID and one whose stored answer is empty both come back as an empty vector.
  return it == FOids.end() ? std::vector<uint8_t>{} : it->second;
}

void MemoryAdapter::SetPendRequests(bool pend) {
  std::lock_guard lock(FLock);
  FPendRequests = pend;
}

size_t MemoryAdapter::CompletePendingRequests() {
  std::vector<NdisRequest*> pending;
  ProtocolEntries* receiver;
  {
    std::lock_guard lock(FLock);
    // Taking the whole list first means that a request issued from inside RequestComplete, while
    // pending is still on, waits for the next call and is not counted in this one.
    pending.swap(FPending);
    receiver = FReceiver;
  }
  for (NdisRequest* request : pending) {
    NdisStatus status;
    {
      std::lock_guard lock(FLock);
      // The answer is worked out now and not when the request was issued, so a SetOid made in
      // between shows in it.
      status = Answer(*request);
    }
    if (receiver) receiver->RequestComplete(*request, status);
  }
  return pending.size();
}

uint32_t MemoryAdapter::RequestCount() const {
  std::lock_guard lock(FLock);
  return FRequestCount;
}

void MemoryAdapter::Bind(ProtocolEntries* receiver) {
  std::lock_guard lock(FLock);
  FReceiver = receiver;
}

NdisStatus MemoryAdapter::Send(std::span<const uint8_t> frame, uint32_t /*packetFlags*/) {
  std::lock_guard lock(FLock);
  FSent.emplace_back(frame.begin(), frame.end());
  // Written under the same lock as the list, so the capture holds the frames in the order of
  // FSent.
  if (FCapture) FCapture->Write(frame);
  return NDIS_STATUS_SUCCESS;
}

NdisStatus MemoryAdapter::Request(NdisRequest& request) {
  std::lock_guard lock(FLock);
  // Counts a request once when it is issued, pended or not; completing it later does not count
  // again.
  ++FRequestCount;
  if (FPendRequests) {
    FPending.push_back(&request);
    return NDIS_STATUS_PENDING;
  }
  return Answer(request);
}

// Caller holds FLock.
NdisStatus MemoryAdapter::Answer(NdisRequest& request) {
  if (request.RequestType == NdisRequest::Type::Set) {
    // A set creates the entry when the OID had none, so a later query of it succeeds.
    FOids[request.Oid].assign(request.Information.begin(), request.Information.end());
    request.BytesDone = static_cast<uint32_t>(request.Information.size());
    return NDIS_STATUS_SUCCESS;
  }
  auto it = FOids.find(request.Oid);
  if (it == FOids.end()) return NDIS_STATUS_INVALID_OID;
  // Nothing is copied when the buffer is too small: a query of the 6-byte address with room for 4
  // returns the overflow status with BytesNeeded 6.
  if (it->second.size() > request.Information.size()) {
    request.BytesNeeded = static_cast<uint32_t>(it->second.size());
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  std::copy(it->second.begin(), it->second.end(), request.Information.begin());
  request.BytesDone = static_cast<uint32_t>(it->second.size());
  return NDIS_STATUS_SUCCESS;
}

bool MemoryProtocol::Open(NdisLayer& layer, std::string_view adapterName) {
  const AdapterOpen* open = layer.OpenAdapter(*this, adapterName);
  if (!open) return false;
  std::lock_guard lock(FLock);
  FOpens.push_back(open);
  return true;
}

// FOpens is not touched here and FLock is not taken: the layer calls OpenClosed during this call,
// which takes the lock and drops the record.
void MemoryProtocol::Close(NdisLayer& layer, std::string_view adapterName) {
  layer.CloseAdapter(*this, adapterName);
}

void MemoryProtocol::OpenClosed(Miniport& adapter) {
  std::lock_guard lock(FLock);
  // The layer owns the opens and frees this one after OpenClosed returns, so the pointer can still
  // be read here and must not be kept.
  std::erase_if(FOpens, [&](const AdapterOpen* o) { return o->Adapter == &adapter; });
}

AdapterEntries* MemoryProtocol::EntriesOf(std::string_view adapterName) const {
  std::lock_guard lock(FLock);
  for (const AdapterOpen* open : FOpens)
    if (open->Adapter->Name() == adapterName) return open->Entries;
  return nullptr;
}

NdisStatus MemoryProtocol::SendFrame(std::string_view adapterName, std::span<const uint8_t> frame,
                                     uint32_t packetFlags) {
  // EntriesOf has released the lock by the time Send runs, since sending may lead to an indication
  // back into this protocol.
  AdapterEntries* entries = EntriesOf(adapterName);
  return entries ? entries->Send(frame, packetFlags) : NDIS_STATUS_ADAPTER_NOT_FOUND;
}

NdisStatus MemoryProtocol::IssueRequest(std::string_view adapterName, NdisRequest& request) {
  AdapterEntries* entries = EntriesOf(adapterName);
  return entries ? entries->Request(request) : NDIS_STATUS_ADAPTER_NOT_FOUND;
}

std::vector<Frame> MemoryProtocol::TakeReceived() {
  std::lock_guard lock(FLock);
  return std::exchange(FReceived, {});
}

void MemoryProtocol::SetCapture(PcapWriter* capture) {
  std::lock_guard lock(FLock);
  FCapture = capture;
}

void MemoryProtocol::SetWanLocalAddress(std::array<uint8_t, 6> address) {
  std::lock_guard lock(FLock);
  FWanLocalAddress = address;
}

std::vector<NdisStatus> MemoryProtocol::Statuses() const {
  std::lock_guard lock(FLock);
  return FStatuses;
}

uint32_t MemoryProtocol::LastLineUpTotalSize() const {
  std::lock_guard lock(FLock);
  return FLastLineUpTotalSize;
}

std::vector<std::pair<NdisRequest*, NdisStatus>> MemoryProtocol::CompletedRequests() const {
  std::lock_guard lock(FLock);
  return FCompleted;
}

NdisStatus MemoryProtocol::Receive(std::span<const uint8_t> frame) {
  std::lock_guard lock(FLock);
  // The frame is valid only during the call, so a copy is kept.
  FReceived.emplace_back(frame.begin(), frame.end());
  if (FCapture) FCapture->Write(frame);
  return NDIS_STATUS_SUCCESS;
}

void MemoryProtocol::Status(NdisStatus status, void* statusBuffer) {
  std::lock_guard lock(FLock);
  FStatuses.push_back(status);
  if (status == NDIS_STATUS_WAN_LINE_UP && statusBuffer) {
    auto* lineUp = static_cast<WanLineUp*>(statusBuffer);
    FLastLineUpTotalSize = lineUp->MaximumTotalSize;
    // Writes into the indicating party's own buffer, which therefore holds the local address once
    // the Status call returns.
    std::memcpy(lineUp->LocalAddress, FWanLocalAddress.data(), 6);
  }
}

// MemoryAdapter calls this only for requests it had pended; one answered at once reports through
// the return value of IssueRequest.
void MemoryProtocol::RequestComplete(NdisRequest& request, NdisStatus status) {
  std::lock_guard lock(FLock);
  FCompleted.emplace_back(&request, status);
}

}  // namespace zv::platform::ndis
