// One adapter opened by a hooked protocol, and the hooks that sit between the two: frames the
// adapter indicates and packets the protocol sends go through the classification chains, the
// protocol's requests get their answers adjusted, WAN line-up and line-down maintain the WAN
// links. Also the two re-injection operations (indicate up, send down).
//
// Locks: FLock guards the learned addresses and sizes, the queue and the WAN links; FPendingLock
// the pass-through requests in flight. Both are leaves: no lock is held while the adapter, the
// protocol or the classification chain is called. What Receive compares for every frame (the
// adapter's own address and the queue's mode) is also kept in atomics, so a frame takes no lock
// of the binding.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "driver/packet_buffer.h"
#include "driver/port_forwarding.h"
#include "protocol/redirector/zvndis_api.h"
#include "platform/ndis/ndis.h"
#include "platform/ndis/ndis_event.h"

namespace zv::driver {

class DriverState;
class ProtocolHook;

// The user-mode packet queue of a binding. Nothing of the driver adds packets to it: reads find
// it empty, flush and reset release what might be there.
struct PacketQueue {
  std::deque<PacketBuffer*> Packets;
  std::atomic<uint32_t> Mode{0};  // set under the binding's lock, read by Receive without it
  std::shared_ptr<platform::ndis::NdisEvent> Event;  // kept and released, never signalled
};

struct WanLink {
  ndisapi::RAS_LINK_INFO Info;
};

// Completes a device command: status and the output bytes (empty on failure).
using DeviceCompletion = std::function<void(uint32_t status, std::span<const uint8_t> output)>;

// A pass-through request sent to the adapter and not yet answered.
struct PendingPassThrough {
  platform::ndis::NdisRequest Request;
  std::vector<uint8_t> Buffer;  // the PACKET_OID_DATA record; Request.Information points in it
  DeviceCompletion Complete;
};

class AdapterBinding : public platform::ndis::ProtocolEntries,
                       public platform::ndis::AdapterEntries {
 public:
  AdapterBinding(DriverState& driver, ProtocolHook& hook, platform::ndis::Protocol& protocol,
                 platform::ndis::Miniport& adapter, uint32_t handle, uint32_t startupMode);

  uint32_t Handle() const { return FHandle; }
  const std::string& Name() const { return FName; }
  platform::ndis::NdisMedium Medium() const { return FMedium; }
  ProtocolHook& Hook() const { return FHook; }
  bool IsOpen() const { return FOpenCount.load() != 0; }

  // Learns the adapter's address and frame size from its answers (user space has no protocol
  // query to learn them from before traffic starts).
  void LearnFromAdapter();
  void MarkOpen() { FOpenCount = 1; }
  // The protocol closed the adapter: the handle stops working, the queue is reset, pending
  // pass-through requests fail.
  void MarkClosed();

  // --- Re-injection ------------------------------------------------------------------------
  // Hands the frame to the protocol's own receive entry. STATUS_BUFFER_OVERFLOW for a frame
  // longer than 1514 bytes.
  platform::ndis::NdisStatus IndicateUp(const PacketBuffer& packet);
  // Sends the frame through the real adapter. STATUS_BUFFER_OVERFLOW for 0 or above 1514 bytes.
  platform::ndis::NdisStatus SendDown(const PacketBuffer& packet);
  platform::ndis::NdisStatus SendDown(std::span<const uint8_t> frame, uint32_t packetFlags);

  // --- Queries for commands ----------------------------------------------------------------
  // The current MAC address (the WAN local address on WAN media) and the frame size.
  void AddressAndFrameSize(uint8_t address[6], uint16_t& frameSize) const;
  // Copies up to kMaxRasLinks links into links; returns how many.
  uint32_t CopyRasLinks(ndisapi::RAS_LINKS& links) const;

  // The adapter's redirect filters and forwarding sessions; freed with the binding.
  PortForwardingBlock& Forwarding() { return FForwarding; }

  // --- Packet queue ------------------------------------------------------------------------
  uint32_t QueueMode() const;
  void SetQueueMode(uint32_t mode);
  uint32_t QueueSize() const;
  // Takes the oldest queued buffer; null when the queue is empty.
  PacketBuffer* TakeQueued();
  void FlushQueue();
  // Mode 0, every buffer given back, event released.
  void ResetQueue();
  void SetQueueEvent(std::shared_ptr<platform::ndis::NdisEvent> event);

  // --- Pass-through ------------------------------------------------------------------------
  // Sends the request to the real adapter; completes now or when the adapter answers.
  void PassThrough(std::unique_ptr<PendingPassThrough> request);

  // --- Hooks: the adapter's indications ----------------------------------------------------
  platform::ndis::NdisStatus Receive(std::span<const uint8_t> frame) override;
  void ReceiveComplete() override;
  void Status(platform::ndis::NdisStatus status, void* statusBuffer) override;
  void StatusComplete() override;
  void RequestComplete(platform::ndis::NdisRequest& request,
                       platform::ndis::NdisStatus status) override;

  // --- Hooks: the protocol's sends and requests --------------------------------------------
  platform::ndis::NdisStatus Send(std::span<const uint8_t> frame, uint32_t packetFlags) override;
  platform::ndis::NdisStatus Request(platform::ndis::NdisRequest& request) override;

 private:
  // True when the frame is IPv4 from a client the stages block (or cannot be checked for want
  // of a packet buffer).
  bool IsBlockedClient(std::span<const uint8_t> frame);
  // A buffer from the pool holding the frame (of at most 1514 bytes): lent, or copied into it.
  PacketHolder TakeFor(std::span<const uint8_t> frame);
  void AdjustAnswer(platform::ndis::NdisRequest& request);
  void FinishPassThrough(std::unique_ptr<PendingPassThrough> pending,
                         platform::ndis::NdisStatus status);
  void AddWanLink(const platform::ndis::WanLineUp& lineUp);
  // Stores the address Receive compares with (the WAN local address on WAN media, else the
  // current one) in FOwnAddress. Caller holds FLock.
  void PublishOwnAddress();
  void RemoveWanLink(const platform::ndis::WanLineDown& lineDown);

  DriverState& FDriver;
  ProtocolHook& FHook;
  platform::ndis::Protocol& FProtocol;  // the protocol's own entries
  platform::ndis::Miniport& FAdapter;   // the real adapter's entries
  const uint32_t FHandle;
  const std::string FName;
  const platform::ndis::NdisMedium FMedium;
  std::atomic<uint32_t> FOpenCount{0};
  PortForwardingBlock FForwarding;  // has its own locks

  mutable std::mutex FLock;  // guards every field below
  uint8_t FCurrentAddress[6] = {};
  uint16_t FFrameSize = 0;
  uint8_t FGatewayAddress[6] = {};
  uint8_t FWanLocalAddress[6] = {};
  uint32_t FLinkSpeed = 0;
  std::list<WanLink> FWanLinks;
  PacketQueue FQueue;
  std::atomic<uint64_t> FOwnAddress{0};  // the six bytes Receive compares, see PublishOwnAddress

  std::mutex FPendingLock;  // guards FPending
  std::list<std::unique_ptr<PendingPassThrough>> FPending;
};

// One registration of a hooked protocol ("TCPIP", "RASARP" or "TCPIP_WANARP") and its bindings,
// newest first.
class ProtocolHook {
 public:
  explicit ProtocolHook(platform::ndis::Protocol& protocol) : FProtocol(protocol) {}
  platform::ndis::Protocol& Protocol() const { return FProtocol; }
  const std::string& Name() const { return FProtocol.Name(); }

  void Link(std::shared_ptr<AdapterBinding> binding);
  void Unlink(const AdapterBinding* binding);
  std::vector<std::shared_ptr<AdapterBinding>> Bindings() const;

 private:
  platform::ndis::Protocol& FProtocol;
  mutable std::mutex FLock;  // guards FBindings
  std::list<std::shared_ptr<AdapterBinding>> FBindings;
};

}  // namespace zv::driver
