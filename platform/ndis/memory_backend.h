// The in-memory back end: adapters whose wire is a list in memory and a protocol that keeps what
// it is indicated, so every packet path can be driven by crafted frames in one thread.
//
// Everything runs on the calling thread: IndicateReceive calls the bound party before it
// returns. Each object has one leaf lock for its records; none is held while another party's
// entry is called.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/ndis/ndis.h"
#include "platform/ndis/pcap_file.h"

namespace zv::platform::ndis {

using Frame = std::vector<uint8_t>;

class MemoryAdapter : public Miniport {
 public:
  MemoryAdapter(std::string name, NdisMedium medium, std::array<uint8_t, 6> address,
                uint32_t maximumFrameSize = 1500);

  // --- The wire ------------------------------------------------------------------------------
  // A frame arrives from the wire: indicated to the bound party (NDIS_STATUS_NOT_ACCEPTED when
  // nothing is bound).
  NdisStatus IndicateReceive(std::span<const uint8_t> frame);
  // A status indication (WAN line-up and line-down carry WanLineUp / WanLineDown).
  void IndicateStatus(NdisStatus status, void* statusBuffer);
  // Frames sent out on the wire since the last call.
  std::vector<Frame> TakeSent();
  // Also writes every frame sent out to the capture (not owned; null stops).
  void SetCapture(PcapWriter* capture);

  // --- Requests ------------------------------------------------------------------------------
  // The answer to a query of oid; a set stores its bytes as the new answer. Every OID without
  // an answer is refused with NDIS_STATUS_INVALID_OID. The adapter answers
  // OID_GEN_MAXIMUM_FRAME_SIZE, OID_GEN_MAXIMUM_TOTAL_SIZE and OID_802_3_CURRENT_ADDRESS from
  // its construction arguments.
  void SetOid(uint32_t oid, std::vector<uint8_t> answer);
  std::vector<uint8_t> Oid(uint32_t oid) const;
  // While true, requests answer NDIS_STATUS_PENDING and wait for CompletePendingRequests.
  void SetPendRequests(bool pend);
  // Answers every pending request through RequestComplete of the bound party; returns how many.
  size_t CompletePendingRequests();
  uint32_t RequestCount() const;

  // --- Miniport ------------------------------------------------------------------------------
  const std::string& Name() const override { return FName; }
  NdisMedium Medium() const override { return FMedium; }
  void Bind(ProtocolEntries* receiver) override;
  NdisStatus Send(std::span<const uint8_t> frame, uint32_t packetFlags) override;
  NdisStatus Request(NdisRequest& request) override;

 private:
  NdisStatus Answer(NdisRequest& request);

  const std::string FName;
  const NdisMedium FMedium;
  mutable std::mutex FLock;  // guards every field below
  ProtocolEntries* FReceiver = nullptr;
  std::map<uint32_t, std::vector<uint8_t>> FOids;
  std::vector<Frame> FSent;
  PcapWriter* FCapture = nullptr;
  bool FPendRequests = false;
  std::vector<NdisRequest*> FPending;
  uint32_t FRequestCount = 0;
};

// A protocol that keeps every frame and status it is indicated.
class MemoryProtocol : public Protocol {
 public:
  explicit MemoryProtocol(std::string name) : FName(std::move(name)) {}

  // Opens the adapter through the layer; false when the layer refused.
  bool Open(NdisLayer& layer, std::string_view adapterName);
  void Close(NdisLayer& layer, std::string_view adapterName);
  // Sends through the open of that adapter (NDIS_STATUS_ADAPTER_NOT_FOUND when not open).
  NdisStatus SendFrame(std::string_view adapterName, std::span<const uint8_t> frame,
                       uint32_t packetFlags = 0);
  // Issues a request through the open; the request must outlive its completion.
  NdisStatus IssueRequest(std::string_view adapterName, NdisRequest& request);

  std::vector<Frame> TakeReceived();
  void SetCapture(PcapWriter* capture);
  // The local address this protocol writes into a WAN line-up it is indicated.
  void SetWanLocalAddress(std::array<uint8_t, 6> address);
  // Status codes indicated so far, and the maximum total size of the last line-up seen.
  std::vector<NdisStatus> Statuses() const;
  uint32_t LastLineUpTotalSize() const;
  // Requests completed later through RequestComplete, with their status.
  std::vector<std::pair<NdisRequest*, NdisStatus>> CompletedRequests() const;

  // --- Protocol ------------------------------------------------------------------------------
  const std::string& Name() const override { return FName; }
  NdisStatus Receive(std::span<const uint8_t> frame) override;
  void Status(NdisStatus status, void* statusBuffer) override;
  void RequestComplete(NdisRequest& request, NdisStatus status) override;
  void OpenClosed(Miniport& adapter) override;

 private:
  AdapterEntries* EntriesOf(std::string_view adapterName) const;

  const std::string FName;
  mutable std::mutex FLock;  // guards every field below
  std::vector<const AdapterOpen*> FOpens;
  std::vector<Frame> FReceived;
  PcapWriter* FCapture = nullptr;
  std::array<uint8_t, 6> FWanLocalAddress{};
  std::vector<NdisStatus> FStatuses;
  uint32_t FLastLineUpTotalSize = 0;
  std::vector<std::pair<NdisRequest*, NdisStatus>> FCompleted;
};

}  // namespace zv::platform::ndis
