// The least a user-space router on packet sockets does, as a bound for zvndis: frames taken from
// two interfaces' receive rings (TPACKET_V3, as zvndis's back end sets them up) and sent out of
// the other one with sendmmsg, their Ethernet addresses rewritten and their IPv4 TTL lowered as
// a router does. No TAP, no host stack in between, no NAT or other stage.
//
//   bare_forwarder IF_A IF_B MAC_A MAC_B [--joined|--ring|--xdp|--xdp-generic]
//
// What comes in on IF_A leaves IF_B addressed to MAC_B (the host behind IF_B) from IF_B's own
// address, and the other way round. The hosts reach the router through static neighbour entries
// naming a hardware address no interface has, so the router's stack drops what it gets as
// another host's frames, as it does with zvndis. --joined sends consecutive TCP frames of a flow
// as one segment behind a virtio-net header (the kernel cuts it for the interface), as zvndis's
// back end sends what the driver passes on. --ring copies each frame into a transmit ring that the
// kernel sends from in place (no copy from user space, no cut). --xdp takes the frames in and sends
// them through AF_XDP sockets instead of packet sockets (see XdpForwarder below), its XDP program
// in the veth's native mode; --xdp-generic the same with the program in generic mode, run where
// receive steering puts each frame. Runs until SIGTERM or SIGINT; needs CAP_NET_RAW (and
// CAP_BPF, CAP_NET_ADMIN for the AF_XDP modes).
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/bpf.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/if_xdp.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/ndis/tcp_offload.h"

namespace {

using zv::platform::ndis::kVnetHeaderSize;
using zv::platform::ndis::TcpCoalescer;
using zv::platform::ndis::VnetHeader;

// The ring as zvndis's back end has it (tap_backend.cpp): 256 blocks of 32 KiB, 1 ms timeout.
constexpr size_t kBlockSize = size_t{1} << 15;
constexpr size_t kBlocks = 256;
constexpr size_t kBatch = 64;
constexpr int kFramesPerTurn = 256;

// The transmit ring of --ring: 8,192 slots of 2 KiB (16 MiB: frames stay in their slots until the
// receiving host's stack frees them, a TCP window's worth).
constexpr size_t kTxSlotSize = 2048;
constexpr size_t kTxSlots = 8192;
constexpr size_t kTxData = TPACKET_ALIGN(sizeof(tpacket2_hdr));

volatile sig_atomic_t gStop = 0;
// Counted for the report at exit: frames taken in, messages sent and their bytes.
uint64_t gFrames = 0, gMessages = 0, gBytes = 0, gTxFull = 0;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bare_forwarder: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

bool ParseMac(const char* text, uint8_t* mac) {
  unsigned v[6];
  if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return true;
}

struct Port {
  std::string Name;
  int Fd = -1;
  uint8_t* Ring = nullptr;
  size_t Block = 0;
  uint8_t Own[6] = {};   // this interface's address: the source of what leaves here
  uint8_t Peer[6] = {};  // the host behind it: the destination of what leaves here
  // Queued for the next sendmmsg: virtio-net header and frame, each frame either in a ring slot
  // (released after the send) or in a joined segment kept in Joined.
  std::vector<VnetHeader> Headers;
  std::vector<iovec> Parts;
  std::vector<std::vector<uint8_t>> Joined;
  // Joined segments' buffers once sent, handed back to the joining with their room, as zvndis's
  // back end does (a fresh 64 KiB buffer for every segment made it several times slower here).
  std::vector<std::vector<uint8_t>> Spare;
  bool Vnet = false;
  // --ring: a transmit ring (TPACKET_V2) on a socket of its own, which the kernel sends from in
  // place: each frame copied into a slot, one send() for what the turn queued.
  int TxFd = -1;
  uint8_t* TxRing = nullptr;
  size_t TxSlot = 0;
  size_t TxQueued = 0;
  std::unique_ptr<TcpCoalescer> Coalescer;

  void Queue(const VnetHeader& header, std::span<const uint8_t> frame) {
    if (TxRing) {
      auto* slot = reinterpret_cast<tpacket2_hdr*>(TxRing + TxSlot * kTxSlotSize);
      if (__atomic_load_n(&slot->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_AVAILABLE) {
        Send();  // the ring is full of frames not yet sent or not yet freed
        if (__atomic_load_n(&slot->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_AVAILABLE) {
          ++gTxFull;  // lost, as on a busy wire
          return;
        }
      }
      std::memcpy(reinterpret_cast<uint8_t*>(slot) + kTxData, frame.data(), frame.size());
      slot->tp_len = static_cast<uint32_t>(frame.size());
      __atomic_store_n(&slot->tp_status, TP_STATUS_SEND_REQUEST, __ATOMIC_RELEASE);
      TxSlot = (TxSlot + 1) % kTxSlots;
      ++TxQueued;
      gBytes += frame.size();
      return;
    }
    Headers.push_back(header);
    Parts.push_back({const_cast<uint8_t*>(frame.data()), frame.size()});
  }

  void Send() {
    if (TxRing) {
      if (TxQueued == 0) return;
      gMessages += TxQueued;
      TxQueued = 0;
      while (send(TxFd, nullptr, 0, MSG_DONTWAIT) < 0 && errno == EINTR) {
      }
      return;
    }
    if (Coalescer) Coalescer->Flush();
    const size_t count = Parts.size();
    std::vector<iovec> io(2 * count);
    std::vector<mmsghdr> messages(count);
    for (size_t i = 0; i < count; ++i) {
      io[2 * i] = {&Headers[i], kVnetHeaderSize};
      io[2 * i + 1] = Parts[i];
      gBytes += Parts[i].iov_len;
      messages[i].msg_hdr.msg_iov = Vnet ? &io[2 * i] : &io[2 * i + 1];
      messages[i].msg_hdr.msg_iovlen = Vnet ? 2 : 1;
    }
    gMessages += count;
    for (size_t done = 0; done < count;) {
      const unsigned n = static_cast<unsigned>(std::min(kBatch, count - done));
      const int sent = sendmmsg(Fd, &messages[done], n, 0);
      if (sent < 0 && errno == EINTR) continue;
      done += sent > 0 ? static_cast<size_t>(sent) : 1;  // a refused frame is lost
    }
    Headers.clear();
    Parts.clear();
    for (std::vector<uint8_t>& buffer : Joined) {
      buffer.clear();
      Spare.push_back(std::move(buffer));
    }
    Joined.clear();
  }
};

void Open(Port& port, bool vnet, bool txRing) {
  port.Fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (port.Fd < 0) Die("packet socket");
  const int one = 1;
  setsockopt(port.Fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
  if (vnet && setsockopt(port.Fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) != 0)
    Die("PACKET_VNET_HDR");
  port.Vnet = vnet;
  const int version = TPACKET_V3;
  tpacket_req3 request{};
  request.tp_block_size = kBlockSize;
  request.tp_block_nr = kBlocks;
  request.tp_frame_size = 2048;
  request.tp_frame_nr = static_cast<unsigned>(kBlockSize * kBlocks / 2048);
  request.tp_retire_blk_tov = 1;
  if (setsockopt(port.Fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0 ||
      setsockopt(port.Fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof(request)) != 0)
    Die("receive ring");
  void* ring = mmap(nullptr, kBlockSize * kBlocks, PROT_READ | PROT_WRITE, MAP_SHARED, port.Fd, 0);
  if (ring == MAP_FAILED) Die("mapping the ring");
  port.Ring = static_cast<uint8_t*>(ring);
  ifreq request2{};
  std::snprintf(request2.ifr_name, sizeof(request2.ifr_name), "%s", port.Name.c_str());
  if (ioctl(port.Fd, SIOCGIFHWADDR, &request2) != 0) Die("interface address");
  std::memcpy(port.Own, request2.ifr_hwaddr.sa_data, 6);
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ALL);
  link.sll_ifindex = static_cast<int>(if_nametoindex(port.Name.c_str()));
  if (link.sll_ifindex == 0) Die(port.Name.c_str());
  if (bind(port.Fd, reinterpret_cast<sockaddr*>(&link), sizeof(link)) != 0) Die("bind");
  if (txRing) {
    port.TxFd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (port.TxFd < 0) Die("packet socket");
    const int v2 = TPACKET_V2;
    tpacket_req tx{};
    tx.tp_block_size = 1 << 16;
    tx.tp_frame_size = kTxSlotSize;
    tx.tp_block_nr = static_cast<unsigned>(kTxSlots * kTxSlotSize >> 16);
    tx.tp_frame_nr = kTxSlots;
    if (setsockopt(port.TxFd, SOL_PACKET, PACKET_VERSION, &v2, sizeof(v2)) != 0 ||
        setsockopt(port.TxFd, SOL_PACKET, PACKET_TX_RING, &tx, sizeof(tx)) != 0)
      Die("transmit ring");
    void* mapped =
        mmap(nullptr, kTxSlots * kTxSlotSize, PROT_READ | PROT_WRITE, MAP_SHARED, port.TxFd, 0);
    if (mapped == MAP_FAILED) Die("mapping the transmit ring");
    port.TxRing = static_cast<uint8_t*>(mapped);
    sockaddr_ll out = link;
    out.sll_protocol = 0;  // sends only
    if (bind(port.TxFd, reinterpret_cast<sockaddr*>(&out), sizeof(out)) != 0) Die("bind");
  }
  packet_mreq promiscuous{};
  promiscuous.mr_ifindex = link.sll_ifindex;
  promiscuous.mr_type = PACKET_MR_PROMISC;
  setsockopt(port.Fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof(promiscuous));
}

// Routes one IPv4 frame where it lies, to leave from `own` for `peer`: new addresses, TTL lowered
// with the header checksum updated (RFC 1624). False for anything else (not forwarded).
bool Route(uint8_t* frame, size_t length, const uint8_t* own, const uint8_t* peer) {
  if (length < 34 || frame[12] != 0x08 || frame[13] != 0x00 || (frame[14] >> 4) != 4) return false;
  uint8_t* ip = frame + 14;
  if (ip[8] <= 1) return false;
  std::memcpy(frame, peer, 6);
  std::memcpy(frame + 6, own, 6);
  --ip[8];
  uint32_t sum = static_cast<uint32_t>(ip[10] << 8 | ip[11]) + 0x0100;
  sum = (sum & 0xffff) + (sum >> 16);
  ip[10] = static_cast<uint8_t>(sum >> 8);
  ip[11] = static_cast<uint8_t>(sum);
  return true;
}

// Reads the ready blocks of `from`'s ring (at least kFramesPerTurn frames' worth when there are),
// queues each frame onto `to`, sends, then gives the blocks back.
void Turn(Port& from, Port& to) {
  std::vector<tpacket_block_desc*> done;
  for (int frames = 0; frames < kFramesPerTurn;) {
    auto* block = reinterpret_cast<tpacket_block_desc*>(from.Ring + from.Block * kBlockSize);
    if ((__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0)
      break;
    uint8_t* slot = reinterpret_cast<uint8_t*>(block) + block->hdr.bh1.offset_to_first_pkt;
    for (uint32_t i = 0; i < block->hdr.bh1.num_pkts; ++i) {
      const auto* header = reinterpret_cast<const tpacket3_hdr*>(slot);
      uint8_t* data = slot + header->tp_mac;
      const size_t length = header->tp_snaplen;
      slot += header->tp_next_offset;
      if (header->tp_snaplen != header->tp_len || !Route(data, length, to.Own, to.Peer)) continue;
      ++gFrames;
      if (to.Coalescer)
        to.Coalescer->Add(std::span<const uint8_t>(data, length));
      else
        to.Queue(VnetHeader{}, std::span<const uint8_t>(data, length));
    }
    frames += static_cast<int>(block->hdr.bh1.num_pkts);
    done.push_back(block);
    from.Block = (from.Block + 1) % kBlocks;
  }
  to.Send();
  for (tpacket_block_desc* block : done)
    __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
}

// --xdp: the two interfaces' frames taken in and sent through AF_XDP sockets. Each interface gets
// an XDP program (native mode on a veth) that hands every frame to the socket of its receive queue
// through an XSKMAP, or to the stack when there is none; the sockets share one UMEM, so a frame is
// sent from the chunk it was received into: the TX descriptor of the other interface's socket
// names it. Copy mode (a veth has no zero-copy): the kernel copies each frame into the UMEM on
// receive and into a fresh skb on send. The interfaces' NAPI runs threaded, its threads pinned to
// this program's CPUs, so their receive stays on the router's core as receive steering keeps it in
// the other set-ups (a veth's XDP receive otherwise runs on the sending host's CPU).
constexpr uint32_t kXdpFrameSize = 2048;
constexpr uint32_t kXdpFrames = 32768;  // 64 MiB: what is in flight to a host's socket stays here
constexpr uint32_t kXdpRingSize = 8192;
constexpr uint32_t kXdpCompletionSize = 16384;
constexpr uint64_t kXdpChunk = ~uint64_t{kXdpFrameSize - 1};

long Bpf(int command, bpf_attr& attr) {
  return syscall(__NR_bpf, command, &attr, sizeof(attr));
}

// One of the four rings of an AF_XDP socket, mapped from the socket.
template <typename Entry>
struct XdpRing {
  uint32_t* Producer = nullptr;
  uint32_t* Consumer = nullptr;
  Entry* Entries = nullptr;
  uint32_t Size = 0;

  void Map(int fd, const xdp_ring_offset& offsets, uint32_t size, off_t page) {
    const size_t length = offsets.desc + size * sizeof(Entry);
    void* mapped =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, page);
    if (mapped == MAP_FAILED) Die("mapping an AF_XDP ring");
    auto* base = static_cast<uint8_t*>(mapped);
    Producer = reinterpret_cast<uint32_t*>(base + offsets.producer);
    Consumer = reinterpret_cast<uint32_t*>(base + offsets.consumer);
    Entries = reinterpret_cast<Entry*>(base + offsets.desc);
    Size = size;
  }
  // Producer side (fill, TX): room left, an entry written, the entries written made visible.
  uint32_t Room() const {
    return Size - (*Producer - __atomic_load_n(Consumer, __ATOMIC_ACQUIRE)) - Written;
  }
  void Push(const Entry& entry) { Entries[(*Producer + Written++) & (Size - 1)] = entry; }
  void Publish() {
    __atomic_store_n(Producer, *Producer + Written, __ATOMIC_RELEASE);
    Written = 0;
  }
  bool Drained() const { return __atomic_load_n(Consumer, __ATOMIC_ACQUIRE) == *Producer; }
  // Consumer side (RX, completion): entries ready, one of them, the first N given back.
  uint32_t Ready() const { return __atomic_load_n(Producer, __ATOMIC_ACQUIRE) - *Consumer; }
  const Entry& At(uint32_t i) const { return Entries[(*Consumer + i) & (Size - 1)]; }
  void Release(uint32_t count) { __atomic_store_n(Consumer, *Consumer + count, __ATOMIC_RELEASE); }

  uint32_t Written = 0;
};

struct XdpPort {
  std::string Name;
  int Index = 0;
  int Fd = -1;
  int Map = -1;
  int Program = -1;
  int Link = -1;
  uint8_t Own[6] = {};
  uint8_t Peer[6] = {};
  XdpRing<uint64_t> Fill, Completion;
  XdpRing<xdp_desc> Rx, Tx;
};

struct XdpForwarder {
  uint8_t* Umem = nullptr;
  std::vector<uint64_t> Free;  // chunks in no ring and not in flight
  uint64_t TxLost = 0;
};

// The program: r2 = ctx->rx_queue_index; return bpf_redirect_map(map, r2, XDP_PASS), which gives
// the frame to the socket of that queue or, with no socket there, to the stack.
int LoadXdpProgram(int map) {
  const bpf_insn program[] = {
      {BPF_LDX | BPF_MEM | BPF_W, BPF_REG_2, BPF_REG_1,
       static_cast<int16_t>(offsetof(xdp_md, rx_queue_index)), 0},
      {BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, map},
      {0, 0, 0, 0, 0},
      {BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_3, 0, 0, XDP_PASS},
      {BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_redirect_map},
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
  };
  static char log[4096];
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_XDP;
  attr.expected_attach_type = BPF_XDP;
  attr.insns = reinterpret_cast<uint64_t>(program);
  attr.insn_cnt = std::size(program);
  attr.license = reinterpret_cast<uint64_t>("GPL");
  attr.log_buf = reinterpret_cast<uint64_t>(log);
  attr.log_size = sizeof(log);
  attr.log_level = 1;
  const long fd = Bpf(BPF_PROG_LOAD, attr);
  if (fd < 0) {
    std::fprintf(stderr, "bare_forwarder: the verifier said: %s\n", log);
    Die("loading the XDP program");
  }
  return static_cast<int>(fd);
}

void ReadAddress(const std::string& name, uint8_t* own) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", name.c_str());
  if (fd < 0 || ioctl(fd, SIOCGIFHWADDR, &request) != 0) Die("interface address");
  std::memcpy(own, request.ifr_hwaddr.sa_data, 6);
  close(fd);
}

// Opens `port`'s socket on queue 0 of its interface: the UMEM registered on the first one (`owner`
// -1), shared by the second. Then its XSKMAP, its program, attached in native mode.
void OpenXdp(XdpPort& port, XdpForwarder& forwarder, int owner, bool generic) {
  port.Index = static_cast<int>(if_nametoindex(port.Name.c_str()));
  if (port.Index == 0) Die(port.Name.c_str());
  ReadAddress(port.Name, port.Own);
  port.Fd = socket(AF_XDP, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (port.Fd < 0) Die("AF_XDP socket");
  if (owner < 0) {
    xdp_umem_reg umem{};
    umem.addr = reinterpret_cast<uint64_t>(forwarder.Umem);
    umem.len = uint64_t{kXdpFrames} * kXdpFrameSize;
    umem.chunk_size = kXdpFrameSize;
    if (setsockopt(port.Fd, SOL_XDP, XDP_UMEM_REG, &umem, sizeof(umem)) != 0) Die("XDP_UMEM_REG");
  }
  const uint32_t ring = kXdpRingSize, completion = kXdpCompletionSize;
  if (setsockopt(port.Fd, SOL_XDP, XDP_UMEM_FILL_RING, &ring, sizeof(ring)) != 0 ||
      setsockopt(port.Fd, SOL_XDP, XDP_UMEM_COMPLETION_RING, &completion, sizeof(completion)) !=
          0 ||
      setsockopt(port.Fd, SOL_XDP, XDP_RX_RING, &ring, sizeof(ring)) != 0 ||
      setsockopt(port.Fd, SOL_XDP, XDP_TX_RING, &ring, sizeof(ring)) != 0)
    Die("AF_XDP ring sizes");
  xdp_mmap_offsets offsets{};
  socklen_t length = sizeof(offsets);
  if (getsockopt(port.Fd, SOL_XDP, XDP_MMAP_OFFSETS, &offsets, &length) != 0)
    Die("XDP_MMAP_OFFSETS");
  port.Fill.Map(port.Fd, offsets.fr, kXdpRingSize, XDP_UMEM_PGOFF_FILL_RING);
  port.Completion.Map(port.Fd, offsets.cr, kXdpCompletionSize, XDP_UMEM_PGOFF_COMPLETION_RING);
  port.Rx.Map(port.Fd, offsets.rx, kXdpRingSize, XDP_PGOFF_RX_RING);
  port.Tx.Map(port.Fd, offsets.tx, kXdpRingSize, XDP_PGOFF_TX_RING);
  for (uint32_t i = 0; i < kXdpRingSize / 2; ++i) {
    port.Fill.Push(forwarder.Free.back());
    forwarder.Free.pop_back();
  }
  port.Fill.Publish();
  sockaddr_xdp address{};
  address.sxdp_family = AF_XDP;
  address.sxdp_ifindex = static_cast<uint32_t>(port.Index);
  address.sxdp_queue_id = 0;
  address.sxdp_flags = owner < 0 ? XDP_COPY : XDP_SHARED_UMEM;
  address.sxdp_shared_umem_fd = owner < 0 ? 0 : static_cast<uint32_t>(owner);
  if (bind(port.Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    Die("binding the AF_XDP socket");

  bpf_attr attr{};
  attr.map_type = BPF_MAP_TYPE_XSKMAP;
  attr.key_size = 4;
  attr.value_size = 4;
  attr.max_entries = 1;
  port.Map = static_cast<int>(Bpf(BPF_MAP_CREATE, attr));
  if (port.Map < 0) Die("creating the XSKMAP");
  const uint32_t key = 0, value = static_cast<uint32_t>(port.Fd);
  attr = {};
  attr.map_fd = static_cast<uint32_t>(port.Map);
  attr.key = reinterpret_cast<uint64_t>(&key);
  attr.value = reinterpret_cast<uint64_t>(&value);
  if (Bpf(BPF_MAP_UPDATE_ELEM, attr) != 0) Die("the socket into the XSKMAP");
  port.Program = LoadXdpProgram(port.Map);
  attr = {};
  attr.link_create.prog_fd = static_cast<uint32_t>(port.Program);
  attr.link_create.target_ifindex = static_cast<uint32_t>(port.Index);
  attr.link_create.attach_type = BPF_XDP;
  attr.link_create.flags = generic ? XDP_FLAGS_SKB_MODE : XDP_FLAGS_DRV_MODE;
  port.Link = static_cast<int>(Bpf(BPF_LINK_CREATE, attr));
  if (port.Link < 0) Die("attaching the XDP program");
}

// Turns the interfaces' NAPI threaded and pins its threads to this program's CPUs; prints their
// process ids ("napi threads: ...") so their CPU time can be counted with this program's.
void PinNapi(const std::array<XdpPort, 2>& ports) {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) Die("sched_getaffinity");
  std::string pids;
  const sched_param priority{.sched_priority = 1};
  for (const XdpPort& port : ports) {
    std::ofstream threaded("/sys/class/net/" + port.Name + "/threaded");
    threaded << "1" << std::flush;
    if (!threaded) Die("threaded NAPI");
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) Die("/proc");
  while (const dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    for (const XdpPort& port : ports) {
      if (name.rfind("napi/" + port.Name + "-", 0) != 0) continue;
      if (sched_setaffinity(pid, sizeof(cpus), &cpus) != 0) Die("pinning a NAPI thread");
      if (sched_setscheduler(pid, SCHED_FIFO, &priority) != 0) Die("NAPI thread's priority");
      pids += " " + std::to_string(pid);
    }
  }
  closedir(proc);
  std::printf("napi threads:%s\n", pids.c_str());
  std::fflush(stdout);
}

// Moves what `from`'s socket received onto `to`'s TX ring (the same chunks), then has the kernel
// send them: in copy mode each send() takes a bounded batch, so it is repeated while the kernel
// asks for it and the ring still holds frames.
void XdpTurn(XdpForwarder& forwarder, XdpPort& from, XdpPort& to) {
  const uint32_t ready = from.Rx.Ready();
  if (ready == 0) return;
  uint32_t room = to.Tx.Room();
  for (uint32_t i = 0; i < ready; ++i) {
    const xdp_desc& desc = from.Rx.At(i);
    ++gFrames;
    if (room > 0 && Route(forwarder.Umem + desc.addr, desc.len, to.Own, to.Peer)) {
      to.Tx.Push({desc.addr, desc.len, 0});
      --room;
      gBytes += desc.len;
    } else {
      if (room == 0) ++forwarder.TxLost;
      forwarder.Free.push_back(desc.addr & kXdpChunk);
    }
  }
  from.Rx.Release(ready);
  if (to.Tx.Written == 0) return;
  gMessages += to.Tx.Written;
  to.Tx.Publish();
  for (int tries = 0; tries < 4096 && !to.Tx.Drained(); ++tries) {
    if (send(to.Fd, nullptr, 0, MSG_DONTWAIT) >= 0) continue;
    if (errno != EAGAIN && errno != EBUSY && errno != EINTR) break;
  }
}

// Chunks sent come back through the completion rings; the fill rings get them again.
void XdpRecycle(XdpForwarder& forwarder, XdpPort& port) {
  const uint32_t done = port.Completion.Ready();
  for (uint32_t i = 0; i < done; ++i) forwarder.Free.push_back(port.Completion.At(i) & kXdpChunk);
  port.Completion.Release(done);
  for (uint32_t room = port.Fill.Room(); room > 0 && !forwarder.Free.empty(); --room) {
    port.Fill.Push(forwarder.Free.back());
    forwarder.Free.pop_back();
  }
  if (port.Fill.Written > 0) port.Fill.Publish();
}

int RunXdp(std::array<XdpPort, 2>& ports, bool generic) {
  XdpForwarder forwarder;
  void* umem = mmap(nullptr, size_t{kXdpFrames} * kXdpFrameSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (umem == MAP_FAILED) Die("the UMEM");
  forwarder.Umem = static_cast<uint8_t*>(umem);
  for (uint32_t i = kXdpFrames; i > 0; --i)
    forwarder.Free.push_back(uint64_t{i - 1} * kXdpFrameSize);
  OpenXdp(ports[0], forwarder, -1, generic);
  OpenXdp(ports[1], forwarder, ports[0].Fd, generic);
  if (generic)
    std::printf("napi threads:\n");  // none: the program runs where receive steering put the frame
  else
    PinNapi(ports);
  std::fflush(stdout);
  pollfd fds[2] = {{ports[0].Fd, POLLIN, 0}, {ports[1].Fd, POLLIN, 0}};
  while (!gStop) {
    if (poll(fds, 2, 100) < 0 && errno != EINTR) Die("poll");
    XdpTurn(forwarder, ports[0], ports[1]);
    XdpTurn(forwarder, ports[1], ports[0]);
    XdpRecycle(forwarder, ports[0]);
    XdpRecycle(forwarder, ports[1]);
  }
  for (const XdpPort& port : ports) {
    xdp_statistics statistics{};
    socklen_t length = sizeof(statistics);
    getsockopt(port.Fd, SOL_XDP, XDP_STATISTICS, &statistics, &length);
    std::fprintf(stderr,
                 "bare_forwarder: %s: %llu dropped on receive, %llu with the receive ring full, "
                 "%llu with the fill ring empty, %llu invalid to send\n",
                 port.Name.c_str(), static_cast<unsigned long long>(statistics.rx_dropped),
                 static_cast<unsigned long long>(statistics.rx_ring_full),
                 static_cast<unsigned long long>(statistics.rx_fill_ring_empty_descs),
                 static_cast<unsigned long long>(statistics.tx_invalid_descs));
  }
  std::fprintf(stderr,
               "bare_forwarder: %llu frames in, %llu frames out, %llu bytes out, %llu lost to a "
               "full TX ring\n",
               static_cast<unsigned long long>(gFrames), static_cast<unsigned long long>(gMessages),
               static_cast<unsigned long long>(gBytes),
               static_cast<unsigned long long>(forwarder.TxLost));
  return 0;
}

// The two interfaces and the hosts behind them, from the command line.
template <typename PortType>
bool NamePorts(std::array<PortType, 2>& ports, char** argv) {
  ports[0].Name = argv[1];
  ports[1].Name = argv[2];
  if (ParseMac(argv[3], ports[0].Peer) && ParseMac(argv[4], ports[1].Peer)) return true;
  std::fprintf(stderr, "bare_forwarder: bad hardware address\n");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(
        stderr,
        "usage: bare_forwarder IF_A IF_B MAC_A MAC_B [--joined|--ring|--xdp|--xdp-generic]\n");
    return 2;
  }
  struct sigaction stop {};
  stop.sa_handler = [](int) { gStop = 1; };
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  const bool generic = argc > 5 && std::strcmp(argv[5], "--xdp-generic") == 0;
  if (generic || (argc > 5 && std::strcmp(argv[5], "--xdp") == 0)) {
    std::array<XdpPort, 2> ports;
    return NamePorts(ports, argv) ? RunXdp(ports, generic) : 2;
  }
  const bool joined = argc > 5 && std::strcmp(argv[5], "--joined") == 0;
  const bool ring = argc > 5 && std::strcmp(argv[5], "--ring") == 0;
  std::array<Port, 2> ports;
  if (!NamePorts(ports, argv)) return 2;
  for (Port& port : ports) {
    Open(port, joined, ring);
    if (joined) {
      Port* p = &port;
      port.Coalescer = std::make_unique<TcpCoalescer>(
          [p](const VnetHeader& header, std::span<const uint8_t> frame) {
            p->Queue(header, frame);
          },
          [p](const VnetHeader& header, std::vector<uint8_t>& frame) {
            p->Joined.push_back(std::move(frame));
            frame = {};
            if (!p->Spare.empty()) {
              frame = std::move(p->Spare.back());
              p->Spare.pop_back();
            }
            p->Queue(header, p->Joined.back());
          });
    }
  }
  pollfd fds[2] = {{ports[0].Fd, POLLIN, 0}, {ports[1].Fd, POLLIN, 0}};
  while (!gStop) {
    if (poll(fds, 2, 100) < 0 && errno != EINTR) Die("poll");
    Turn(ports[0], ports[1]);
    Turn(ports[1], ports[0]);
  }
  std::fprintf(stderr,
               "bare_forwarder: %llu frames in, %llu messages out, %llu bytes out, %llu lost to a "
               "full transmit ring\n",
               static_cast<unsigned long long>(gFrames), static_cast<unsigned long long>(gMessages),
               static_cast<unsigned long long>(gBytes), static_cast<unsigned long long>(gTxFull));
  return 0;
}
