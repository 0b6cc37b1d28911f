// The Linux back end: real traffic between the host's IP stack and real Ethernet interfaces.
//
// Each protected interface ("rl0") becomes a pair:
//   - the wire side, `PacketSocketAdapter`: an AF_PACKET socket on the interface, a Miniport
//     whose frames are the ones the interface receives for the adapter's address (and group
//     addresses), and whose sends go out on the interface;
//   - the stack side, `TapProtocol`: a "TCPIP" protocol that owns a TAP device ("zvrl0") the host
//     stack sees as the adapter. Frames indicated to it are written into the TAP; frames the
//     stack sends through the TAP go to the open's send entry.
// On binding, the TAP takes over the interface's IPv4 and IPv6 addresses and the routes through
// it (interface_config.h), so the host keeps its network on it, and gives them back on unbind;
// a bind whose addresses cannot move is undone. What binding changed is kept in a state file of
// the state folder until it is given back, so the next start puts back an interface whose
// daemon was killed before it could.
// The TAP also takes over the interface's MAC address and its MTU (as the open answers
// OID_GEN_MAXIMUM_FRAME_SIZE, so a driver in between lowers it by its "MTUDecrement"). The
// interface itself leaves the host stack: it gets a substitute address, listens promiscuously,
// answers no ARP and has IPv6 off, so the stack never sees a frame twice. Offloads are turned off
// on the interface, so every frame is at most MTU + 14 bytes with its checksums filled in. All of
// this is given back when the pair is unbound. The TAP has TCP segmentation and checksum offloads
// on and a virtio-net header before each frame (tcp_offload.h): the stack hands over and takes
// TCP segments of up to 64 KiB, which the back end cuts into frames for the driver and joins
// from the driver's frames, so the driver itself sees finished frames only.
//
// A point-to-point link without a link header (PPP, a TUN device) binds as a WAN adapter: its
// wire side reads and writes IP packets through a cooked packet socket and gives the driver
// frames with a synthetic Ethernet header (source: the link's remote address, destination: its
// local address, both from its line-up; the other way round on send); its stack side is a TUN
// "zv<name>". The link's up and down (IFF_UP and IFF_RUNNING) are indicated as WAN line-up and
// line-down. The link itself leaves the host stack by strict reverse-path filtering (every
// route now leaves through the TUN) and IPv6 off.
//
// Interfaces are named in the constructor; they are bound when they exist and unbound when they
// go (followed through rtnetlink), so the layer's adapter list and its opens follow them.
//
// A packet socket receives into a memory-mapped ring (TPACKET_V3) that the receive thread reads in
// place, block by block.
//
// Threads: one receive thread reads every socket and TAP and calls the layer's parties; Start and
// Stop run on the owner's thread. What the receive thread itself sends to an interface or writes
// to a TAP is held and sent in batches (sendmmsg, joined segments) when it has read what was
// waiting on a descriptor; sends from other threads go out at once. Each adapter and protocol has a leaf lock that guards its
// descriptor, so a send from a command thread never meets a closed or reused descriptor.
// Adapters and protocols that were unbound stay allocated until Stop, since a driver may still
// hold references to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ndis/interface_config.h"
#include "platform/ndis/ndis.h"
#include "platform/ndis/net_device.h"
#include "platform/ndis/tcp_offload.h"

namespace zv::platform::ndis {

// The name of the TAP device that stands for interface name: "zv" + name. Empty when that does
// not fit an interface name.
std::string TapNameFor(const std::string& interfaceName);

class PacketSocketAdapter : public Miniport {
 public:
  explicit PacketSocketAdapter(std::string interfaceName);
  ~PacketSocketAdapter() override;

  // Opens the socket and takes the interface out of the host stack; false (with error set and
  // nothing left changed) when it cannot.
  bool Attach(std::string& error);
  // Gives the interface back as it was and closes the socket. Idempotent.
  void Detach();

  int Descriptor() const { return FFd; }
  uint32_t InterfaceIndex() const { return FIndex; }
  // A layer-3 link (a WAN adapter with synthetic frames), known once attached.
  bool IsLayer3() const { return FLayer3; }
  // Layer-3 links: indicates a line-up or line-down when the link's state changed since the
  // last call (the first call indicates a link that is up). Receive thread (or before it runs).
  void FollowLinkState();
  // Reads the frames waiting in the ring (whole blocks, until maxFrames are read) and indicates
  // those meant for the adapter to the bound party. Receive thread only.
  void ReadFrames(std::span<uint8_t> buffer, int maxFrames);
  // Sends the frames the receive thread queued. Receive thread only.
  void FlushSends();
  // Hands the queue to the socket. Receive thread only.
  void SendQueued();

  // --- Miniport ------------------------------------------------------------------------------
  const std::string& Name() const override { return FName; }
  NdisMedium Medium() const override {
    return FLayer3 ? NdisMedium::MediumWan : NdisMedium::Medium802_3;
  }
  void Bind(ProtocolEntries* receiver) override;
  NdisStatus Send(std::span<const uint8_t> frame, uint32_t packetFlags) override;
  // Answers OID_GEN_MAXIMUM_FRAME_SIZE (the interface's MTU), OID_GEN_MAXIMUM_TOTAL_SIZE and
  // OID_802_3_CURRENT_ADDRESS; every other query is NDIS_STATUS_INVALID_OID, every set
  // NDIS_STATUS_NOT_SUPPORTED.
  NdisStatus Request(NdisRequest& request) override;

 private:
  const std::string FName;
  uint32_t FIndex = 0;
  MacAddress FAddress{};  // the adapter's own address, now the TAP's
  uint32_t FMtu = 0;
  // What Attach changed, to give back.
  uint32_t FSavedFlags = 0;
  OffloadState FSavedOffloads;
  std::string FSavedDisableIpv6;
  std::string FSavedRpFilter;
  bool FLayer3 = false;
  bool FLinkUp = false;       // layer 3: the state last indicated (receive thread)
  MacAddress FLocal{}, FRemote{};  // layer 3: the link's synthetic addresses while up (FLock)

  // Guards FFd (its closing), FReceiver, FLocal, FRemote. FFd changes only on the receive thread
  // (or while it does not run), which therefore reads it without the lock.
  mutable std::mutex FLock;
  int FFd = -1;
  ProtocolEntries* FReceiver = nullptr;
  // Frames the receive thread sent, joined per TCP flow, then queued with their virtio-net
  // headers, not yet handed to the socket (that thread only). The kernel cuts a joined segment
  // into the interface's frames again.
  TcpCoalescer FCoalescer;
  std::vector<uint8_t> FQueue;
  std::vector<size_t> FQueueEnds;
  // The receive ring (TPACKET_V3), mapped from Attach to Detach, and the next block to read.
  // Receive thread only (or its owner while it does not run), as Attach and Detach are.
  uint8_t* FRing = nullptr;
  size_t FRingBlock = 0;
};

class TapProtocol : public Protocol {
 public:
  // layer3: a TUN for a point-to-point WAN adapter instead of a TAP.
  explicit TapProtocol(std::string tapName, bool layer3 = false);
  ~TapProtocol() override;

  // Creates the TAP device (down); false with error set when it cannot.
  bool Create(std::string& error);
  // Opens the adapter through the layer, then gives the TAP the address and MTU the open answers
  // and brings it up.
  bool OpenAndConfigure(NdisLayer& layer, const std::string& adapterName, std::string& error);
  // Closes the TAP (the device goes with it). Idempotent.
  void Destroy();

  int Descriptor() const { return FFd; }
  const std::string& TapName() const { return FTapName; }
  // Reads every frame the stack sent (at most maxFrames) and sends each through the open.
  // Receive thread only.
  void ReadFrames(std::span<uint8_t> buffer, int maxFrames);
  // Writes what the receive thread's frames joined into. Receive thread only.
  void FlushWrites();

  // --- Protocol ------------------------------------------------------------------------------
  const std::string& Name() const override { return FName; }
  NdisStatus Receive(std::span<const uint8_t> frame) override;
  // A WAN line-up gives the TUN its MTU and the link's addresses for the frames it sends.
  void Status(NdisStatus status, void* statusBuffer) override;
  void RequestComplete(NdisRequest&, NdisStatus) override {}
  void OpenClosed(Miniport& adapter) override;

 private:
  const std::string FName{"TCPIP"};
  const std::string FTapName;
  const bool FLayer3;

  mutable std::mutex FLock;  // guards FFd (its closing), FEntries and the link fields below
  int FFd = -1;
  AdapterEntries* FEntries = nullptr;
  bool FLinkUp = false;  // layer 3: between line-up and line-down
  uint8_t FHeader[14] = {};  // layer 3: destination (remote), source (local), type set per frame
  // TAP: the frames the driver indicated on the receive thread, joined per TCP flow (that
  // thread only; the writes it makes take FLock).
  TcpCoalescer FCoalescer;
};

class TapBackend {
 public:
  // interfaceNames: the interfaces to protect. stateFolder: where what binding changed is kept
  // (empty: nowhere). The layer must outlive the back end.
  TapBackend(NdisLayer& layer, std::vector<std::string> interfaceNames,
             std::string stateFolder = {});
  ~TapBackend();
  TapBackend(const TapBackend&) = delete;
  TapBackend& operator=(const TapBackend&) = delete;

  // Puts back the named interfaces a killed daemon left bound, binds the named interfaces that
  // exist now and starts the receive thread; false with error set when the thread's descriptors
  // cannot be made.
  bool Start(std::string& error);
  // Stops the thread and unbinds everything.
  void Stop();

 private:
  struct Pair {
    std::string InterfaceName;
    std::unique_ptr<PacketSocketAdapter> Adapter;
    std::unique_ptr<TapProtocol> Tap;
    bool Bound = false;
    std::optional<SavedInterface> Saved;  // the interface's configuration before binding
  };

  void Run();
  // Sends and writes what the receive thread held. Receive thread only.
  void FlushAll();
  // Binds the named interfaces that appeared and unbinds those that went. Receive thread (or
  // before it runs, or after it stopped).
  void Reconcile();
  bool Bind(const std::string& interfaceName);
  void Unbind(Pair& pair);
  void Watch(int fd, uint64_t tag);

  NdisLayer& FLayer;
  const std::vector<std::string> FInterfaceNames;
  const std::string FStateFolder;
  int FEpoll = -1;
  int FNetlink = -1;
  int FStopEvent = -1;
  std::thread FThread;
  // Receive thread only (or the owner's while the thread does not run). Unbound pairs stay in
  // the list, unbound, until the back end is destroyed.
  std::vector<std::unique_ptr<Pair>> FPairs;
  // Interfaces (name and index) whose binding failed; receive thread only, like FPairs.
  struct Failure {
    std::string Name;
    uint32_t Index = 0;
    bool operator==(const Failure&) const = default;
  };
  std::vector<Failure> FFailed;
};

}  // namespace zv::platform::ndis
