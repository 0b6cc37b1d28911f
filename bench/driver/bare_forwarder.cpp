// The least a user-space router on packet sockets does, as a bound for zvndis: frames taken from
// two interfaces' receive rings (TPACKET_V3, as zvndis's back end sets them up) and sent out of
// the other one with sendmmsg, their Ethernet addresses rewritten and their IPv4 TTL lowered as
// a router does. No TAP, no host stack in between, no NAT or other stage.
//
//   bare_forwarder IF_A IF_B MAC_A MAC_B [--joined|--ring]
//
// What comes in on IF_A leaves IF_B addressed to MAC_B (the host behind IF_B) from IF_B's own
// address, and the other way round. The hosts reach the router through static neighbour entries
// naming a hardware address no interface has, so the router's stack drops what it gets as
// another host's frames, as it does with zvndis. --joined sends consecutive TCP frames of a flow
// as one segment behind a virtio-net header (the kernel cuts it for the interface), as zvndis's
// back end sends what the driver passes on. --ring copies each frame into a transmit ring that the
// kernel sends from in place (no copy from user space, no cut). Runs until SIGTERM or SIGINT;
// needs CAP_NET_RAW.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Routes one IPv4 frame from its ring slot onto `to`: new addresses, TTL lowered with the header
// checksum updated (RFC 1624). False for anything else (not forwarded).
bool Route(uint8_t* frame, size_t length, const Port& to) {
  if (length < 34 || frame[12] != 0x08 || frame[13] != 0x00 || (frame[14] >> 4) != 4) return false;
  uint8_t* ip = frame + 14;
  if (ip[8] <= 1) return false;
  std::memcpy(frame, to.Peer, 6);
  std::memcpy(frame + 6, to.Own, 6);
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
      if (header->tp_snaplen != header->tp_len || !Route(data, length, to)) continue;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bare_forwarder IF_A IF_B MAC_A MAC_B [--joined|--ring]\n");
    return 2;
  }
  const bool joined = argc > 5 && std::strcmp(argv[5], "--joined") == 0;
  const bool ring = argc > 5 && std::strcmp(argv[5], "--ring") == 0;
  std::array<Port, 2> ports;
  ports[0].Name = argv[1];
  ports[1].Name = argv[2];
  if (!ParseMac(argv[3], ports[0].Peer) || !ParseMac(argv[4], ports[1].Peer)) {
    std::fprintf(stderr, "bare_forwarder: bad hardware address\n");
    return 2;
  }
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
  struct sigaction stop {};
  stop.sa_handler = [](int) { gStop = 1; };
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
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
