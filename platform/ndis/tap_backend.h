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
// Threads: one receive thread per lane, one lane per CPU the daemon may run on (at most
// kMaxLanes); Start and Stop run on the owner's thread. An Ethernet pair has a packet socket and
// a TAP queue per lane: the sockets of an interface form a fanout group that hands each flow's
// frames to one socket (by a hash of its addresses and ports that is the same both ways, so both
// directions of a flow the NAT does not translate meet on one lane; where each lane keeps to a
// CPU, a flow the kernel took in first on a lane's CPU goes to the next lane instead, so the
// kernel's receive of a flow and its lane's work run on two cores, and keeps it; JoinLaneGroup),
// and the TAP is multi-queue, its kernel side sending a forwarded frame through the queue of the
// lane that wrote it into the other TAP, so each direction of a flow stays on one lane from the
// wire in to the wire out. Each lane's thread reads only its lane's sockets and queues and holds
// what it sends in that lane's outboxes (one per adapter and TAP), so a flow's frames keep their
// order and the lanes share no outbox. A layer-3 pair has one lane (lane 0). What a lane thread
// sends to an interface or writes to a TAP is held and sent in batches (sendmmsg, joined segments)
// when it has read what was waiting on a descriptor; sends from other threads go out at once,
// through lane 0's descriptor. Each adapter and protocol has a leaf lock that guards its lane 0
// descriptor, so a send from a command thread never meets a closed or reused descriptor. Binding
// and unbinding (lane 0's thread, on link changes) take the back end's pair lock exclusively, the
// lane threads share it while they handle what they read, so a lane's descriptors do not change
// under it. Adapters and protocols that were unbound stay allocated until Stop, since a driver may
// still hold references to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/ndis/interface_config.h"
#include "platform/ndis/ndis.h"
#include "platform/ndis/net_device.h"
#include "platform/ndis/tcp_offload.h"

namespace zv::platform::ndis {

// Receive threads (lanes) at most.
inline constexpr size_t kMaxLanes = 4;

// Joins the bound packet sockets fds (one interface's, one per lane) into one fanout group that
// hands each flow's frames to one socket, the same socket for both directions of a flow (by a
// hash of its addresses and ports that is the same both ways), and that leaves out the frames
// the interface sends where the kernel can (outgoingLeftOut, when given, says whether it did).
// laneCpus, when it names each socket's lane's CPU: a flow whose first frame the kernel took in
// on one of those CPUs goes to the next lane's socket instead, so the kernel's receive and the
// lane's work run on two cores (a flow the receive steering or the network card keeps on one
// CPU keeps one socket per direction); a flow first taken in on any other CPU goes by its hash.
// Either way the group remembers a TCP or UDP flow's socket, and its later frames go there
// wherever they are taken in: the CPU can move with a hash the sender draws anew. Where the
// kernel refuses that program, the flow's hash alone chooses (said on stderr).
// False with error set when they cannot join.
bool JoinLaneGroup(std::span<const int> fds, std::string& error, bool* outgoingLeftOut = nullptr,
                   std::span<const int> laneCpus = {});

// What one lane of an adapter or TAP holds of the frames its thread sends.
struct AdapterLane;

class PacketSocketAdapter : public Miniport {
 public:
  // lanes: packet sockets for an Ethernet interface (1 for a layer-3 link).
  // laneCpus: each lane's CPU, when each lane's thread keeps to one (JoinLaneGroup).
  PacketSocketAdapter(std::string interfaceName, size_t lanes = 1, std::vector<int> laneCpus = {});
  ~PacketSocketAdapter() override;

  // Opens the sockets and takes the interface out of the host stack; false (with error set and
  // nothing left changed) when it cannot.
  bool Attach(std::string& error);
  // Gives the interface back as it was and closes the sockets. Idempotent.
  void Detach();

  size_t Lanes() const { return FLanes.size(); }
  int Descriptor(size_t lane = 0) const;
  uint32_t InterfaceIndex() const { return FIndex; }
  // A layer-3 link (a WAN adapter with synthetic frames), known once attached.
  bool IsLayer3() const { return FLayer3; }
  // Layer-3 links: indicates a line-up or line-down when the link's state changed since the
  // last call (the first call indicates a link that is up). Receive thread (or before it runs).
  void FollowLinkState();
  // Reads the frames waiting in the lane's ring (whole blocks, until maxFrames are read) and
  // indicates those meant for the adapter to the bound party. The lane's thread only.
  void ReadFrames(size_t lane, int maxFrames);
  // Sends the frames the lane's thread queued. The lane's thread only.
  void FlushSends(size_t lane);
  // Takes the error the lane's socket holds (ENETDOWN once its interface went down, as binding
  // takes it down and up), which keeps it readable to epoll until taken: a lane that sends
  // nothing on the interface would wake for it without end. The lane's thread only.
  void TakeError(size_t lane);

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

  // Hands the lane's queue to its socket. The lane's thread only.
  void SendQueued(AdapterLane& lane);

  // Guards FFd (lane 0's descriptor, its closing), FReceiver, FLocal, FRemote. The descriptors
  // change only under the back end's pair lock held exclusively (or while no lane thread runs),
  // so the lane threads read them without this lock.
  mutable std::mutex FLock;
  int FFd = -1;
  ProtocolEntries* FReceiver = nullptr;
  // Each lane's socket, receive ring and outbox (its thread only, or the owner's while no lane
  // thread runs, as Attach and Detach are).
  std::vector<std::unique_ptr<AdapterLane>> FLanes;
  const std::vector<int> FLaneCpus;
};

class TapProtocol : public Protocol {
 public:
  // layer3: a TUN for a point-to-point WAN adapter instead of a TAP (one lane). lanes: the TAP's
  // queues (more than one: a multi-queue TAP).
  explicit TapProtocol(std::string tapName, bool layer3 = false, size_t lanes = 1);
  ~TapProtocol() override;

  // Creates the TAP device (down); false with error set when it cannot.
  bool Create(std::string& error);
  // Opens the adapter through the layer, then gives the TAP the address and MTU the open answers
  // and brings it up.
  bool OpenAndConfigure(NdisLayer& layer, const std::string& adapterName, std::string& error);
  // Closes the TAP (the device goes with it). Idempotent.
  void Destroy();

  size_t Lanes() const { return FLaneCount; }
  int Descriptor(size_t lane = 0) const { return lane < FFds.size() ? FFds[lane] : -1; }
  const std::string& TapName() const { return FTapName; }
  // Reads every frame the stack sent through the lane's queue (at most maxFrames) and sends each
  // through the open. The lane's thread only.
  void ReadFrames(size_t lane, std::span<uint8_t> buffer, int maxFrames);
  // Writes what the lane thread's frames joined into. The lane's thread only.
  void FlushWrites(size_t lane);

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
  const size_t FLaneCount;

  mutable std::mutex FLock;  // guards FFd (its closing), FEntries and the link fields below
  int FFd = -1;              // lane 0's queue
  // Every lane's queue (FFds[0] == FFd); changed as the adapter's descriptors are.
  std::vector<int> FFds;
  AdapterEntries* FEntries = nullptr;
  bool FLinkUp = false;  // layer 3: between line-up and line-down
  uint8_t FHeader[14] = {};  // layer 3: destination (remote), source (local), type set per frame
  // TAP: the frames the driver indicated on each lane's thread, joined per TCP flow (that
  // thread only), written to the lane's queue.
  std::vector<std::unique_ptr<TcpCoalescer>> FCoalescers;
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
    bool Moved = false;                   // the configuration went over to the TAP whole
    std::optional<SavedInterface> Saved;  // the interface's configuration before binding
  };

  void Run(size_t lane);
  // Sends and writes what the lane's thread held. That thread only, holding the pair lock.
  void FlushAll(size_t lane);
  // Binds the named interfaces that appeared and unbinds those that went. Receive thread (or
  // before it runs, or after it stopped).
  void Reconcile();
  bool Bind(const std::string& interfaceName);
  void Unbind(Pair& pair);
  void Watch(size_t lane, int fd, uint64_t tag);

  NdisLayer& FLayer;
  const std::vector<std::string> FInterfaceNames;
  const std::string FStateFolder;
  size_t FLanes = 1;
  std::vector<int> FLaneCpus;  // each lane's CPU, when the daemon has one per lane
  std::vector<int> FEpolls;  // one per lane
  int FNetlink = -1;          // watched by lane 0
  int FStopEvent = -1;        // watched by every lane
  std::vector<std::thread> FThreads;
  // Taken exclusively by lane 0's thread to bind and unbind, shared by every lane thread while
  // it handles what it read; writers first, so binding is not held off by busy lanes.
  pthread_rwlock_t FPairLock;
  // Changed under FPairLock held exclusively (or while no lane thread runs). Unbound pairs stay
  // in the list, unbound, until the back end is destroyed.
  std::vector<std::unique_ptr<Pair>> FPairs;
  // Interfaces (name and index) whose binding failed; lane 0's thread only.
  struct Failure {
    std::string Name;
    uint32_t Index = 0;
    bool operator==(const Failure&) const = default;
  };
  std::vector<Failure> FFailed;
};

}  // namespace zv::platform::ndis
