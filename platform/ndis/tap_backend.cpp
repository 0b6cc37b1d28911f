#include "platform/ndis/tap_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/bpf.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/ndis/lent_frames.h"

namespace zv::platform::ndis {

namespace {

constexpr size_t kEthernetHeader = 14;
// Frames read from one descriptor before the thread turns to the others.
constexpr int kFramesPerTurn = 64;
// Frames read from a receive ring in one turn, at least (whole blocks): what a turn read is
// joined and written when it ends, so a turn of several large segments' worth of frames (about
// 45 a segment) leaves fewer short segments behind.
constexpr int kRingFramesPerTurn = 256;
// Room for anything a device can hand over, so an oversized frame is seen whole, not cut (a TAP's
// virtio-net header and a 64 KiB segment included).
constexpr size_t kReadBuffer = 65536 + 256;
// Frames one sendmmsg moves at most.
constexpr size_t kBatch = 64;
// The receive ring of a packet socket (TPACKET_V3): blocks the kernel fills with frames and hands
// over whole, when full or kRingTimeout milliseconds after their first frame. Small blocks go
// out soon also when few frames come (a flow's acknowledgements), and many of them hold the
// bursts of a fast sender (8 MiB; 16 MiB per lane where there are several, whose faster flows
// lost frames at 8 MiB when a lane was short of its core). A block holds any frame of an
// interface whose offloads are off (jumbo frames included); a longer one is cut by the kernel
// and dropped on reading. Frames are read in place, so a frame costs no copy and no system call.
constexpr size_t kRingBlockSize = size_t{1} << 15;
constexpr size_t kRingBlocks = 256;
constexpr size_t kLaneRingBlocks = 512;
constexpr unsigned kRingFrameSize = 2048;  // only for the kernel's count of frames per block
constexpr unsigned kRingTimeout = 1;
// Where a frame's data may start in its slot at the earliest: its tpacket3_hdr and the sender's
// sockaddr_ll come first.
constexpr size_t kRingFrameStart = TPACKET_ALIGN(sizeof(tpacket3_hdr)) + sizeof(sockaddr_ll);
// A fanout group that leaves out what its sockets' interface sends
// (PACKET_FANOUT_FLAG_IGNORE_OUTGOING; older kernels and headers lack it).
constexpr uint32_t kFanoutIgnoreOutgoing = 0x4000;

// The fanout group's choice of socket for a frame (classic BPF; the kernel takes the result
// modulo the sockets): a hash of the flow that is the same both ways, so a flow's frames in both
// directions go to one lane (its acknowledgements then wait behind its data, as on one thread).
// IPv4 and IPv6: the addresses XORed, and for TCP and UDP (not fragments, not IPv6 with
// extension headers) the ports XORed in, then mixed; other frames go to the first socket. A flow
// the NAT translates has other addresses and a port of its own on the WAN side, so its two
// directions may still meet on two lanes. Offsets are from the network header. Jumps count the
// instructions skipped.
constexpr int32_t kNet = SKF_NET_OFF;
constexpr uint32_t At(int32_t offset) { return static_cast<uint32_t>(kNet + offset); }
// clang-format off
constexpr std::array<sock_filter, 58> kFlowLaneProgram = [] {
  std::array<sock_filter, 58> program{};
  size_t size = 0;
  const auto add = [&](sock_filter instruction) { program[size++] = instruction; };
  add(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)));
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 1, 0));     // 1: IPv4 at 3
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 16, 54));  // 2: IPv6 at 19, else 57
  // 3: IPv4, the addresses
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, At(12)));
  add(BPF_STMT(BPF_MISC | BPF_TAX, 0));
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, At(16)));
  add(BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0));
  add(BPF_STMT(BPF_ST, 0));
  add(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, At(6)));
  add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3FFF, 43, 0));     // 9: a fragment: 53
  add(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, At(9)));
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 1, 0));  // 11: 13
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 40));  // 12: 13, else 53
  add(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, At(0)));               // 13: the header's length
  add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0F));
  add(BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2));
  add(BPF_STMT(BPF_MISC | BPF_TAX, 0));
  add(BPF_STMT(BPF_LD | BPF_W | BPF_IND, At(0)));               // 17: the ports behind it
  add(BPF_JUMP(BPF_JMP | BPF_JA, 27, 0, 0));                    // 18: 46
  // 19: IPv6, the addresses: eight words XORed
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, At(8)));
  for (int32_t offset = 12; offset <= 36; offset += 4) {
    add(BPF_STMT(BPF_MISC | BPF_TAX, 0));
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, At(offset)));
    add(BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0));
  }
  add(BPF_STMT(BPF_ST, 0));                                     // 41
  add(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, At(6)));               // 42: the next header
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 1, 0));  // 43: 45
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 8));  // 44: 45, else 53
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, At(40)));              // 45: the ports
  // 46: the ports (source << 16 | destination) XORed together, then with the addresses
  add(BPF_STMT(BPF_MISC | BPF_TAX, 0));
  add(BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16));
  add(BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0));
  add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xFFFF));
  add(BPF_STMT(BPF_LDX | BPF_MEM, 0));
  add(BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0));
  add(BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0));                     // 52: 54
  add(BPF_STMT(BPF_LD | BPF_MEM, 0));                           // 53: the addresses alone
  add(BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, 0x9E3779B1));         // 54: mixed into the high half
  add(BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16));
  add(BPF_STMT(BPF_RET | BPF_A, 0));
  add(BPF_STMT(BPF_RET | BPF_K, 0));                            // 57: not IP
  if (size != program.size()) throw "the program's length";
  return program;
}();
// clang-format on
// epoll tags: pairs are numbered from kFirstPair, two descriptors each.
constexpr uint64_t kStopTag = 0;
constexpr uint64_t kNetlinkTag = 1;
constexpr uint64_t kFirstPair = 2;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The lane of the back end's receive thread that runs here (kNoLane on every other thread): what
// it sends is held in that lane's outboxes until it has read a descriptor dry (FlushSends,
// FlushWrites), so one system call carries many frames.
constexpr size_t kNoLane = SIZE_MAX;
thread_local size_t tLane = kNoLane;

// Steers what the stack sends through a multi-queue TAP to the queue its frame was written into
// (on any TAP: a forwarded frame keeps the receive queue recorded where it came in; frames of the
// router itself, with none recorded, go to queue 0). So each direction of a forwarded flow stays
// on the lane whose packet socket took in its frames, which then reads them back from the other
// TAP while they are still in its CPU's caches; a flow keeps one queue, so its frames keep their
// order. True when the TAP took the program.
bool SteerToWritingQueue(int tapFd) {
  const bpf_insn program[] = {
      // r0 = skb->queue_mapping: the receive queue + 1, or 0 when none was recorded.
      {BPF_LDX | BPF_MEM | BPF_W, BPF_REG_0, BPF_REG_1,
       static_cast<int16_t>(offsetof(__sk_buff, queue_mapping)), 0},
      {BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 1, 0},  // none: queue 0
      {BPF_ALU64 | BPF_SUB | BPF_K, BPF_REG_0, 0, 0, 1},
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},  // the TAP takes it modulo its queues
  };
  bpf_attr load{};
  load.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  load.insns = reinterpret_cast<uintptr_t>(program);
  load.insn_cnt = static_cast<uint32_t>(std::size(program));
  load.license = reinterpret_cast<uintptr_t>("GPL");
  const int prog = static_cast<int>(syscall(SYS_bpf, BPF_PROG_LOAD, &load, sizeof(load)));
  if (prog < 0) return false;
  const bool taken = ioctl(tapFd, TUNSETSTEERINGEBPF, &prog) == 0;
  close(prog);  // the TAP holds it
  return taken;
}

// Where a WAN line-up's protocol buffer carries the link's IPv4 address (byte-swapped).
constexpr size_t kLineUpAddressOffset = 584;

// The interface's first IPv4 address (network order); 0 when it has none.
uint32_t LinkIpv4Address(const std::string& name) {
  ifaddrs* list = nullptr;
  if (name.empty() || getifaddrs(&list) != 0) return 0;
  uint32_t found = 0;
  for (const ifaddrs* a = list; a != nullptr && found == 0; a = a->ifa_next)
    if (a->ifa_name && a->ifa_addr && a->ifa_addr->sa_family == AF_INET && name == a->ifa_name)
      found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
  freeifaddrs(list);
  return found;
}

void PutU32(std::span<uint8_t> out, uint32_t value) { std::memcpy(out.data(), &value, 4); }

// A locally administered address that differs from the adapter's own, for the interface while
// the TAP holds the real one.
MacAddress SubstituteAddress(MacAddress address) {
  address[0] = static_cast<uint8_t>((address[0] | 0x02) & 0xFE);
  address[5] ^= 0x5A;
  return address;
}

// Calls send once more when it failed with ENETDOWN: a packet socket bound while its interface
// was down, or whose interface went down since, holds that error, and its next call reports (and
// takes) it instead of sending. The receive ring never reads it away.
template <class Send>
auto SendOnceMore(Send send) {
  auto n = send();
  if (n < 0 && errno == ENETDOWN) n = send();
  return n;
}

// The party to call and the descriptor to read, taken together under the lock that guards both.
template <class Party>
std::pair<Party*, int> Snapshot(std::mutex& lock, Party* const& party, const int& fd) {
  std::lock_guard hold(lock);
  return {party, fd};
}

}  // namespace

struct AdapterLane {
  int Fd = -1;
  // The receive ring (TPACKET_V3) of RingBlocks blocks, mapped from Attach to Detach, and the
  // next block to read.
  uint8_t* Ring = nullptr;
  size_t RingBlocks = 0;
  size_t RingBlock = 0;
  // Frames the lane's thread sent, joined per TCP flow, then queued with their virtio-net
  // headers, not yet handed to the socket. The kernel cuts a joined segment into the interface's
  // frames again.
  std::unique_ptr<TcpCoalescer> Coalescer;
  // What is queued, in order: frames copied into Queue, and the joined ones taken over from the
  // joining as they are (Taken), whose emptied vectors go back to it through Spare.
  struct Queued {
    VnetHeader Header;
    size_t Begin = 0, Length = 0;  // in Queue, unless Taken holds the frame
    std::vector<uint8_t> Taken;
  };
  std::vector<uint8_t> Queue;
  std::vector<Queued> Frames;
  std::vector<std::vector<uint8_t>> Spare;
};

// An eBPF program written instruction by instruction; jumps go forward to labels placed later.
class EbpfCode {
 public:
  void Op(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
    bpf_insn insn{};
    insn.code = code;
    insn.dst_reg = dst & 0xF;
    insn.src_reg = src & 0xF;
    insn.off = off;
    insn.imm = imm;
    FCode.push_back(insn);
  }
  void Jump(uint8_t code, uint8_t dst, int32_t imm, int label, uint8_t src = 0) {
    FJumps.emplace_back(FCode.size(), label);
    Op(code, dst, src, 0, imm);
  }
  void Place(int label) { FLabels[static_cast<size_t>(label)] = FCode.size(); }
  // r1 = the map whose descriptor is fd (a double-width load the kernel resolves).
  void LoadMap(int fd) {
    Op(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, fd);
    Op(0, 0, 0, 0, 0);
  }
  std::vector<bpf_insn> Finish() {
    for (const auto& [at, label] : FJumps)
      FCode[at].off = static_cast<int16_t>(FLabels[static_cast<size_t>(label)] - at - 1);
    return std::move(FCode);
  }

 private:
  std::vector<bpf_insn> FCode;
  std::vector<std::pair<size_t, int>> FJumps;
  std::array<size_t, 16> FLabels{};
};

// Flows a group with lanes' CPUs remembers (a table the kernel keeps, the least recently seen
// given up first; about 64 bytes a flow).
constexpr uint32_t kRememberedFlows = 65536;

// The group's program where each lane keeps to a CPU (laneCpus, one per socket): a frame the
// kernel took in on lane i's CPU goes to the next lane (i + 1, modulo the lanes), so the kernel's
// receive and the lane's work run on two cores; one taken in anywhere else goes by its flow's
// hash (kFlowLaneProgram's, computed alike). A TCP or UDP flow (IPv4, IPv6; a fragment by its
// addresses) keeps the lane its first frame was given, in flows (an LRU hash map of the hash): the
// CPU that takes a flow in is chosen by the skb's hash, which on a veth is the sending socket's
// own and is drawn anew after a retransmission time-out (net.core.txrehash), and a flow moved to
// another lane would overtake what its first lane still holds. Other frames go by CPU alone.
std::vector<bpf_insn> CpuLaneProgram(std::span<const int> laneCpus, int flows) {
  enum { kIpv4, kIpv4Ports, kIpv6, kIpv6Ports, kPorts, kMix, kChoose, kChosen, kOut };
  const auto lanes = static_cast<int32_t>(laneCpus.size());
  EbpfCode p;
  const auto mov = [&](uint8_t dst, uint8_t src) {
    p.Op(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0);
  };
  const auto set = [&](uint8_t dst, int32_t value) {
    p.Op(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, value);
  };
  const auto alu = [&](uint8_t op, uint8_t dst, int32_t value) {
    p.Op(BPF_ALU | op | BPF_K, dst, 0, 0, value);
  };
  const auto xorWith = [&](uint8_t dst, uint8_t src) {
    p.Op(BPF_ALU | BPF_XOR | BPF_X, dst, src, 0, 0);
  };
  // r0 = the packet's word, half word or byte at offset from the network header (host order).
  const auto load = [&](uint8_t size, int32_t offset) {
    p.Op(BPF_LD | size | BPF_ABS, 0, 0, 0, kNet + offset);
  };
  const auto call = [&](int32_t helper) { p.Op(BPF_JMP | BPF_CALL, 0, 0, 0, helper); };
  // The flow's key and its lane as the map's calls take them: on the stack, by address.
  constexpr int16_t kKeyAt = -4, kLaneAt = -8;
  const auto stackAddress = [&](uint8_t dst, int16_t at) {
    mov(dst, BPF_REG_10);
    p.Op(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, at);
  };
  const auto exit = [&] { p.Op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); };
  // r6: the packet; r7: the flow's hash; r8: the lane; r9: whether the flow is remembered.
  mov(BPF_REG_6, BPF_REG_1);
  set(BPF_REG_9, 0);
  set(BPF_REG_8, 0);
  p.Op(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_0, BPF_REG_6,
       static_cast<int16_t>(offsetof(__sk_buff, protocol)), 0);  // network order
  p.Jump(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, htons(ETH_P_IP), kIpv4);
  p.Jump(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, htons(ETH_P_IPV6), kIpv6);
  p.Jump(BPF_JMP | BPF_JA, 0, 0, kChoose);
  p.Place(kIpv4);
  load(BPF_W, 12);
  mov(BPF_REG_7, BPF_REG_0);
  load(BPF_W, 16);
  xorWith(BPF_REG_7, BPF_REG_0);
  load(BPF_H, 6);
  p.Jump(BPF_JMP | BPF_JSET | BPF_K, BPF_REG_0, 0x3FFF, kMix);  // a fragment: the addresses
  load(BPF_B, 9);
  p.Jump(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, IPPROTO_TCP, kIpv4Ports);
  p.Jump(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_0, IPPROTO_UDP, kMix);
  p.Place(kIpv4Ports);
  load(BPF_B, 0);  // the header's length
  alu(BPF_AND, BPF_REG_0, 0x0F);
  alu(BPF_LSH, BPF_REG_0, 2);
  mov(BPF_REG_8, BPF_REG_0);
  p.Op(BPF_LD | BPF_W | BPF_IND, 0, BPF_REG_8, 0, kNet);  // the ports behind it
  set(BPF_REG_8, 0);
  p.Jump(BPF_JMP | BPF_JA, 0, 0, kPorts);
  p.Place(kIpv6);
  load(BPF_W, 8);
  mov(BPF_REG_7, BPF_REG_0);
  for (int32_t offset = 12; offset <= 36; offset += 4) {
    load(BPF_W, offset);
    xorWith(BPF_REG_7, BPF_REG_0);
  }
  load(BPF_B, 6);  // the next header
  p.Jump(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, IPPROTO_TCP, kIpv6Ports);
  p.Jump(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_0, IPPROTO_UDP, kMix);
  p.Place(kIpv6Ports);
  load(BPF_W, 40);
  p.Place(kPorts);  // (source << 16 | destination) XORed together, then with the addresses
  mov(BPF_REG_1, BPF_REG_0);
  alu(BPF_RSH, BPF_REG_1, 16);
  xorWith(BPF_REG_0, BPF_REG_1);
  alu(BPF_AND, BPF_REG_0, 0xFFFF);
  xorWith(BPF_REG_7, BPF_REG_0);
  p.Place(kMix);
  alu(BPF_MUL, BPF_REG_7, static_cast<int32_t>(0x9E3779B1));
  mov(BPF_REG_8, BPF_REG_7);  // the flow's lane: the high half, as kFlowLaneProgram
  alu(BPF_RSH, BPF_REG_8, 16);
  alu(BPF_MOD, BPF_REG_8, lanes);
  set(BPF_REG_9, 1);
  p.Op(BPF_STX | BPF_MEM | BPF_W, BPF_REG_10, BPF_REG_7, kKeyAt, 0);  // the key
  p.LoadMap(flows);
  stackAddress(BPF_REG_2, kKeyAt);
  call(BPF_FUNC_map_lookup_elem);
  p.Jump(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, kChoose);
  p.Op(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_0, BPF_REG_0, 0, 0);  // the lane it was given
  exit();
  p.Place(kChoose);
  call(BPF_FUNC_get_smp_processor_id);
  for (int32_t i = 0; i < lanes; ++i) {
    // Lane i's CPU: the next lane.
    p.Jump(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_0, laneCpus[static_cast<size_t>(i)], 15 - i);
    set(BPF_REG_8, (i + 1) % lanes);
    p.Jump(BPF_JMP | BPF_JA, 0, 0, kChosen);
    p.Place(15 - i);
  }
  p.Place(kChosen);
  p.Jump(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_9, 0, kOut);
  // Remembered unless another CPU gave the flow its lane first: then that one.
  p.Op(BPF_STX | BPF_MEM | BPF_W, BPF_REG_10, BPF_REG_8, kLaneAt, 0);
  p.LoadMap(flows);
  stackAddress(BPF_REG_2, kKeyAt);
  stackAddress(BPF_REG_3, kLaneAt);
  set(BPF_REG_4, BPF_NOEXIST);
  call(BPF_FUNC_map_update_elem);
  p.Jump(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, kOut);
  p.LoadMap(flows);
  stackAddress(BPF_REG_2, kKeyAt);
  call(BPF_FUNC_map_lookup_elem);
  p.Jump(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, kOut);
  p.Op(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_8, BPF_REG_0, 0, 0);
  p.Place(kOut);
  mov(BPF_REG_0, BPF_REG_8);
  exit();
  return p.Finish();
}

int BpfCall(int command, bpf_attr& attr) {
  return static_cast<int>(syscall(SYS_bpf, command, &attr, sizeof(attr)));
}

// Loads CpuLaneProgram for laneCpus with a table of its own: the program's descriptor (the
// caller closes it), or -1 with error set.
int LoadCpuLaneProgram(std::span<const int> laneCpus, std::string& error) {
  bpf_attr table{};
  table.map_type = BPF_MAP_TYPE_LRU_HASH;
  table.key_size = 4;
  table.value_size = 4;
  table.max_entries = kRememberedFlows;
  const int flows = BpfCall(BPF_MAP_CREATE, table);
  if (flows < 0) {
    error = Errno("flow table");
    return -1;
  }
  const std::vector<bpf_insn> code = CpuLaneProgram(laneCpus, flows);
  std::array<char, 4096> log{};
  bpf_attr load{};
  load.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  load.insns = reinterpret_cast<uintptr_t>(code.data());
  load.insn_cnt = static_cast<uint32_t>(code.size());
  load.license = reinterpret_cast<uintptr_t>("GPL");
  load.log_buf = reinterpret_cast<uintptr_t>(log.data());
  load.log_size = static_cast<uint32_t>(log.size());
  load.log_level = 1;
  int program = BpfCall(BPF_PROG_LOAD, load);
  if (program < 0 && errno == ENOSPC) {  // the log did not fit; loaded again without it
    load.log_buf = 0;
    load.log_size = 0;
    load.log_level = 0;
    program = BpfCall(BPF_PROG_LOAD, load);
  }
  if (program < 0) {
    error = Errno("lane program");
    std::string said(log.data(), strnlen(log.data(), log.size()));
    while (!said.empty() && said.back() == '\n') said.pop_back();
    if (const size_t line = said.rfind('\n'); line != std::string::npos) said.erase(0, line + 1);
    if (!said.empty()) error += " (" + said + ")";
  }
  close(flows);  // the program holds it
  return program;
}

bool JoinLaneGroup(std::span<const int> fds, std::string& error, bool* outgoingLeftOut,
                   std::span<const int> laneCpus) {
  if (laneCpus.size() != fds.size() || fds.size() < 2) laneCpus = {};
  // Lanes on CPUs of their own: the eBPF program with its table of flows; where the kernel
  // refuses it, and without lanes' CPUs, the flow's hash alone (a classic program).
  int cpuProgram = -1;
  if (!laneCpus.empty()) {
    std::string refused;
    cpuProgram = LoadCpuLaneProgram(laneCpus, refused);
    if (cpuProgram < 0)
      std::fprintf(stderr, "zvndis: lanes by flow alone, not by CPU: %s\n", refused.c_str());
  }
  const uint32_t kind = cpuProgram >= 0 ? PACKET_FANOUT_EBPF : PACKET_FANOUT_CBPF;
  const auto joined = [&](bool ok) {
    if (!ok) error = Errno("fanout group");
    if (cpuProgram >= 0) close(cpuProgram);  // the group holds it
    return ok;
  };
  // One group for the sockets, its number given by the kernel to the first. The group hears
  // what the interface sends unless told not to (the sockets' own PACKET_IGNORE_OUTGOING does
  // not reach it): every frame the back end sent would be copied into a ring and dropped on
  // reading. A kernel that does not know the flag is asked without it.
  uint32_t group = 0;
  uint32_t ignoreOutgoing = kFanoutIgnoreOutgoing;
  for (size_t i = 0; i < fds.size(); ++i) {
    const auto join = [&](uint32_t flags) {
      const uint32_t request = i == 0 ? (kind | PACKET_FANOUT_FLAG_UNIQUEID | flags) << 16
                                      : group | (kind | flags) << 16;
      return setsockopt(fds[i], SOL_PACKET, PACKET_FANOUT, &request, sizeof(request)) == 0;
    };
    bool ok = join(ignoreOutgoing);
    if (!ok && i == 0) {
      ignoreOutgoing = 0;
      ok = join(0);
    }
    if (!ok) return joined(false);
    if (i > 0) continue;
    socklen_t size = sizeof(group);
    const sock_fprog flowProgram{static_cast<unsigned short>(kFlowLaneProgram.size()),
                                 const_cast<sock_filter*>(kFlowLaneProgram.data())};
    if (getsockopt(fds[0], SOL_PACKET, PACKET_FANOUT, &group, &size) != 0) return joined(false);
    const bool programmed = cpuProgram >= 0 ? setsockopt(fds[0], SOL_PACKET, PACKET_FANOUT_DATA,
                                                         &cpuProgram, sizeof(cpuProgram)) == 0
                                            : setsockopt(fds[0], SOL_PACKET, PACKET_FANOUT_DATA,
                                                         &flowProgram, sizeof(flowProgram)) == 0;
    if (!programmed) return joined(false);
    group &= 0xFFFF;
  }
  joined(true);
  if (outgoingLeftOut) *outgoingLeftOut = ignoreOutgoing != 0;
  return true;
}

// --- PacketSocketAdapter ----------------------------------------------------------------------

PacketSocketAdapter::PacketSocketAdapter(std::string interfaceName, size_t lanes,
                                         std::vector<int> laneCpus)
    : FName(std::move(interfaceName)), FLaneCpus(std::move(laneCpus)) {
  for (size_t i = 0; i < std::max<size_t>(lanes, 1); ++i) {
    AdapterLane& lane = *FLanes.emplace_back(std::make_unique<AdapterLane>());
    lane.Coalescer = std::make_unique<TcpCoalescer>(
        [this, &lane](const VnetHeader& header, std::span<const uint8_t> frame) {
          AdapterLane::Queued& queued = lane.Frames.emplace_back();
          queued.Header = header;
          queued.Begin = lane.Queue.size();
          queued.Length = frame.size();
          lane.Queue.insert(lane.Queue.end(), frame.begin(), frame.end());
          if (lane.Frames.size() >= kBatch) SendQueued(lane);
        },
        // A frame the joining held is sent from where it was joined, not copied again.
        [this, &lane](const VnetHeader& header, std::vector<uint8_t>& frame) {
          AdapterLane::Queued& queued = lane.Frames.emplace_back();
          queued.Header = header;
          queued.Taken.swap(frame);
          if (!lane.Spare.empty()) {
            frame.swap(lane.Spare.back());
            lane.Spare.pop_back();
          }
          if (lane.Frames.size() >= kBatch) SendQueued(lane);
        });
  }
}

PacketSocketAdapter::~PacketSocketAdapter() { Detach(); }

int PacketSocketAdapter::Descriptor(size_t lane) const {
  return lane < FLanes.size() ? FLanes[lane]->Fd : -1;
}

bool PacketSocketAdapter::Attach(std::string& error) {
  FIndex = ndis::InterfaceIndex(FName);
  const bool ethernet = IsEthernetInterface(FName);
  FLayer3 = !ethernet && IsLayer3Interface(FName);
  const auto address = ethernet ? InterfaceAddress(FName) : std::optional<MacAddress>(MacAddress{});
  const auto mtu = InterfaceMtu(FName);
  const auto flags = InterfaceFlags(FName);
  if (!FIndex || !address || !mtu || !flags || (!ethernet && !FLayer3)) {
    error = FName + ": neither an Ethernet interface nor a point-to-point link";
    return false;
  }
  FAddress = *address;
  FMtu = *mtu;
  FSavedFlags = *flags;

  // A layer-3 link has one lane: its frames are read by lane 0's thread, which follows its state.
  if (FLayer3) FLanes.resize(1);
  const size_t lanes = FLanes.size();
  const size_t ringBlocks = lanes > 1 ? kLaneRingBlocks : kRingBlocks;
  const size_t ringBytes = kRingBlockSize * ringBlocks;
  std::vector<int> fds;
  std::vector<void*> rings;
  const auto fail = [&](const std::string& what) {
    error = Errno((FName + ": " + what).c_str());
    for (void* ring : rings) munmap(ring, ringBytes);
    for (const int fd : fds) close(fd);
    return false;
  };
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ALL);
  link.sll_ifindex = static_cast<int>(FIndex);
  const int one = 1;
  // With several lanes, every socket drops what it gets until all of them are in the fanout
  // group, so no frame is read twice (by a socket bound but not yet in the group).
  sock_filter dropAll = BPF_STMT(BPF_RET | BPF_K, 0);
  const sock_fprog dropProgram{1, &dropAll};
  for (size_t i = 0; i < lanes; ++i) {
    // Created for no protocol and bound to one interface, so nothing of another interface is
    // read. A layer-3 link's packets come without a link header (cooked).
    const int fd = socket(AF_PACKET, (FLayer3 ? SOCK_DGRAM : SOCK_RAW) | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("packet socket");
    fds.push_back(fd);
    // What the back end itself sends out is not read back (the direction is checked on read
    // too).
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    // Frames of an Ethernet interface come and go behind a virtio-net header, so a joined TCP
    // segment goes out in one send (the kernel cuts it into frames).
    if (!FLayer3 && setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) != 0)
      return fail("PACKET_VNET_HDR");
    if (lanes > 1 &&
        setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &dropProgram, sizeof(dropProgram)) != 0)
      return fail("socket filter");
    // The ring is in place before the socket is bound, so every frame lands in it.
    const int version = TPACKET_V3;
    tpacket_req3 request{};
    request.tp_block_size = kRingBlockSize;
    request.tp_block_nr = static_cast<unsigned>(ringBlocks);
    request.tp_frame_size = kRingFrameSize;
    request.tp_frame_nr = static_cast<unsigned>(ringBytes / kRingFrameSize);
    request.tp_retire_blk_tov = kRingTimeout;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof(request)) != 0)
      return fail("receive ring");
    void* ring = mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (ring == MAP_FAILED) return fail("mapping the receive ring");
    rings.push_back(ring);
    if (bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof(link)) != 0)
      return fail("packet socket");
  }
  // Where the kernel takes a flow's frames in on a CPU of its choosing by flow, the CPU names
  // the lane of the flow's first frame; elsewhere (a frame taken in on the CPU that sent it,
  // which moves with the sender) the flow's hash does.
  const std::vector<int> laneCpus = ReceiveIsSteered(FName) ? FLaneCpus : std::vector<int>{};
  if (lanes > 1 && !JoinLaneGroup(fds, error, nullptr, laneCpus)) {
    error = FName + ": " + error;
    for (void* ring : rings) munmap(ring, ringBytes);
    for (const int fd : fds) close(fd);
    return false;
  }
  packet_mreq promiscuous{};
  promiscuous.mr_ifindex = static_cast<int>(FIndex);
  promiscuous.mr_type = PACKET_MR_PROMISC;
  if (!FLayer3 && setsockopt(fds[0], SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous,
                             sizeof(promiscuous)) != 0)
    return fail("packet socket");
  if (lanes > 1) {
    for (const int fd : fds)
      if (setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &one, sizeof(one)) != 0)
        return fail("socket filter");
  }

  // Out of the host stack: frames for the adapter's address reach the interface as another
  // host's, which the stack ignores; ARP and IPv6 are off on it. A layer-3 link has no address
  // to change: strict reverse-path filtering drops what arrives there once every route leaves
  // through the TUN.
  if (FLayer3) {
    FSavedRpFilter = ReadInterfaceSysctl("ipv4", FName, "rp_filter").value_or("");
    WriteInterfaceSysctl("ipv4", FName, "rp_filter", "1");
  } else if (!SetInterfaceAddress(FName, SubstituteAddress(FAddress))) {
    return fail("setting the substitute address");
  }
  FSavedDisableIpv6 = ReadInterfaceSysctl("ipv6", FName, "disable_ipv6").value_or("");
  if (!FSavedDisableIpv6.empty()) WriteInterfaceSysctl("ipv6", FName, "disable_ipv6", "1");
  FSavedOffloads = DisableOffloads(FName);
  if (!FLayer3) SetInterfaceFlags(FName, FSavedFlags | IFF_UP | IFF_NOARP);
  for (size_t i = 0; i < lanes; ++i) {
    FLanes[i]->Fd = fds[i];
    FLanes[i]->Ring = static_cast<uint8_t*>(rings[i]);
    FLanes[i]->RingBlocks = ringBlocks;
    FLanes[i]->RingBlock = 0;
  }
  std::lock_guard lock(FLock);
  FFd = fds[0];
  return true;
}

void PacketSocketAdapter::Detach() {
  int fd;
  {
    std::lock_guard lock(FLock);
    fd = std::exchange(FFd, -1);
  }
  if (fd < 0) return;
  for (auto& lane : FLanes) {
    if (lane->Fd >= 0) close(lane->Fd);
    if (lane->Ring) munmap(lane->Ring, lane->RingBlocks * kRingBlockSize);
    lane->Fd = -1;
    lane->Ring = nullptr;
    lane->Queue.clear();
    lane->Frames.clear();
  }
  // The interface may be gone already; then there is nothing to give back. One renamed meanwhile
  // gets it back under its new name.
  const std::string name = InterfaceName(FIndex);
  if (name.empty()) return;
  RestoreOffloads(name, FSavedOffloads);
  // The MAC first: IPv6 switched on again makes the link-local address from the MAC it sees.
  if (!FLayer3) SetInterfaceAddress(name, FAddress);
  if (!FSavedDisableIpv6.empty())
    WriteInterfaceSysctl("ipv6", name, "disable_ipv6", FSavedDisableIpv6);
  if (FLayer3) {
    if (!FSavedRpFilter.empty()) WriteInterfaceSysctl("ipv4", name, "rp_filter", FSavedRpFilter);
    return;
  }
  // Up again when it was up before binding (one renamed meanwhile had to be taken down), so the
  // routes given back after this have an interface to leave through.
  if (const auto flags = InterfaceFlags(name))
    SetInterfaceFlags(name, (*flags & ~IFF_NOARP) | (FSavedFlags & (IFF_NOARP | IFF_UP)));
}

void PacketSocketAdapter::FollowLinkState() {
  if (!FLayer3) return;
  const auto flags = InterfaceFlags(FName);
  const bool up = flags && (*flags & IFF_UP) && (*flags & IFF_RUNNING);
  if (up == FLinkUp) return;
  ProtocolEntries* receiver;
  {
    std::lock_guard lock(FLock);
    receiver = FReceiver;
  }
  if (!receiver) return;
  FLinkUp = up;
  if (!up) {
    WanLineDown lineDown;
    {
      std::lock_guard lock(FLock);
      std::memcpy(lineDown.RemoteAddress, FRemote.data(), 6);
      std::memcpy(lineDown.LocalAddress, FLocal.data(), 6);
    }
    receiver->Status(NDIS_STATUS_WAN_LINE_DOWN, &lineDown);
    receiver->StatusComplete();
    return;
  }
  // The link's addresses: 02-00 (local) and 02-01 (remote) before the link's own IPv4 address
  // (on its TUN once bound), or before its interface index when it has none.
  uint32_t own = LinkIpv4Address(TapNameFor(FName));
  if (own == 0) own = LinkIpv4Address(FName);
  const uint32_t tail = own != 0 ? own : htonl(FIndex);
  WanLineUp lineUp;
  lineUp.MaximumTotalSize = InterfaceMtu(FName).value_or(FMtu);
  const uint8_t local[6] = {0x02, 0x00, 0, 0, 0, 0}, remote[6] = {0x02, 0x01, 0, 0, 0, 0};
  std::memcpy(lineUp.LocalAddress, local, 6);
  std::memcpy(lineUp.RemoteAddress, remote, 6);
  std::memcpy(lineUp.LocalAddress + 2, &tail, 4);
  std::memcpy(lineUp.RemoteAddress + 2, &tail, 4);
  // As a dial-up line-up carries it: the link's IPv4 address, byte-swapped, at byte 584.
  lineUp.ProtocolBuffer.assign(1024, 0);
  const uint32_t swapped = __builtin_bswap32(own);
  std::memcpy(lineUp.ProtocolBuffer.data() + kLineUpAddressOffset, &swapped, 4);
  {
    std::lock_guard lock(FLock);
    std::memcpy(FLocal.data(), lineUp.LocalAddress, 6);
    std::memcpy(FRemote.data(), lineUp.RemoteAddress, 6);
  }
  receiver->Status(NDIS_STATUS_WAN_LINE_UP, &lineUp);
  receiver->StatusComplete();
}

void PacketSocketAdapter::ReadFrames(size_t laneIndex, int maxFrames) {
  if (laneIndex >= FLanes.size()) return;
  AdapterLane& lane = *FLanes[laneIndex];
  const auto [receiver, fd] = Snapshot(FLock, FReceiver, FFd);
  if (fd < 0 || lane.Fd < 0 || !lane.Ring) return;
  // A layer-3 packet gets the synthetic header in the room the ring leaves before it: from the
  // link's remote address to its local one.
  uint8_t header[kEthernetHeader] = {};
  if (FLayer3) {
    std::lock_guard lock(FLock);
    std::memcpy(header, FLocal.data(), 6);
    std::memcpy(header + 6, FRemote.data(), 6);
  }
  // An Ethernet interface's frames come behind their virtio-net header.
  const size_t room = FLayer3 ? kEthernetHeader : kVnetHeaderSize;
  // The driver translates the frames where they lie (lent_frames.h): a block goes back to the
  // kernel only after its frames were handled.
  const LentRegion lent(lane.Ring, lane.RingBlocks * kRingBlockSize);
  const FrameSink indicate = [receiver = receiver](std::span<const uint8_t> frame) {
    receiver->Receive(frame);
    receiver->ReceiveComplete();
  };
  // Whole blocks, in the order the kernel filled them, until maxFrames are read.
  for (int done = 0; done < maxFrames;) {
    auto* block =
        reinterpret_cast<tpacket_block_desc*>(lane.Ring + lane.RingBlock * kRingBlockSize);
    if ((__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0)
      return;
    const uint32_t count = block->hdr.bh1.num_pkts;
    uint8_t* slot = reinterpret_cast<uint8_t*>(block) + block->hdr.bh1.offset_to_first_pkt;
    for (uint32_t i = 0; i < count; ++i) {
      const auto* frameHeader = reinterpret_cast<const tpacket3_hdr*>(slot);
      const auto* from =
          reinterpret_cast<const sockaddr_ll*>(slot + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
      uint8_t* data = slot + frameHeader->tp_mac;
      size_t length = frameHeader->tp_snaplen;
      const bool whole = frameHeader->tp_snaplen == frameHeader->tp_len &&
                         frameHeader->tp_mac >= kRingFrameStart + room;
      slot += frameHeader->tp_next_offset;
      if (!whole || from->sll_pkttype == PACKET_OUTGOING || !receiver) continue;
      if (FLayer3) {
        if (!FLinkUp) continue;
        data -= kEthernetHeader;
        length += kEthernetHeader;
        std::memcpy(header + 12, &from->sll_protocol, 2);
        std::memcpy(data, header, kEthernetHeader);
        indicate(std::span(data, length));
        continue;
      }
      // As an adapter does: only frames for its own address or for a group.
      if (length < kEthernetHeader) continue;
      const bool group = (data[0] & 1) != 0;
      if (!group && std::memcmp(data, FAddress.data(), 6) != 0) continue;
      // A frame with its checksum left partial is completed (and one the interface joined is
      // cut), so the driver sees finished frames.
      VnetHeader vnet;
      std::memcpy(&vnet, data - kVnetHeaderSize, kVnetHeaderSize);
      SegmentFrame(vnet, std::span(data, length), indicate);
    }
    done += static_cast<int>(count);
    __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    lane.RingBlock = (lane.RingBlock + 1) % lane.RingBlocks;
  }
}

void PacketSocketAdapter::Bind(ProtocolEntries* receiver) {
  std::lock_guard lock(FLock);
  FReceiver = receiver;
}

NdisStatus PacketSocketAdapter::Send(std::span<const uint8_t> frame, uint32_t /*packetFlags*/) {
  if (frame.size() < kEthernetHeader) return NDIS_STATUS_FAILURE;
  if (tLane < FLanes.size() && !FLayer3) {
    // Held for the lane's batch; a refused frame is lost as on a busy wire. The descriptors do
    // not change while a lane thread runs (the pair lock), so it reads them without the lock.
    AdapterLane& lane = *FLanes[tLane];
    if (lane.Fd < 0) return NDIS_STATUS_ADAPTER_NOT_FOUND;
    lane.Coalescer->Add(frame);
    return NDIS_STATUS_SUCCESS;
  }
  std::lock_guard lock(FLock);
  if (FFd < 0) return NDIS_STATUS_ADAPTER_NOT_FOUND;
  if (FLayer3) {
    // The packet leaves without the synthetic header; its type says which protocol it is.
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(FIndex);
    std::memcpy(&to.sll_protocol, frame.data() + 12, 2);
    const auto packet = frame.subspan(kEthernetHeader);
    const ssize_t n = SendOnceMore([&] {
      return sendto(FFd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof(to));
    });
    return n == static_cast<ssize_t>(packet.size()) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
  }
  // Blocking: a full transmit queue holds the sender back as a busy wire would.
  VnetHeader none;
  iovec parts[2] = {{&none, kVnetHeaderSize}, {const_cast<uint8_t*>(frame.data()), frame.size()}};
  const ssize_t n = SendOnceMore([&] { return writev(FFd, parts, 2); });
  return n == static_cast<ssize_t>(frame.size() + kVnetHeaderSize) ? NDIS_STATUS_SUCCESS
                                                                    : NDIS_STATUS_FAILURE;
}

void PacketSocketAdapter::FlushSends(size_t lane) {
  if (lane >= FLanes.size()) return;
  FLanes[lane]->Coalescer->Flush();
  SendQueued(*FLanes[lane]);
}

void PacketSocketAdapter::TakeError(size_t lane) {
  if (lane >= FLanes.size() || FLanes[lane]->Fd < 0) return;
  int error = 0;
  socklen_t size = sizeof(error);
  getsockopt(FLanes[lane]->Fd, SOL_SOCKET, SO_ERROR, &error, &size);
}

void PacketSocketAdapter::SendQueued(AdapterLane& lane) {
  iovec parts[2 * kBatch];
  mmsghdr messages[kBatch];
  size_t sent = 0;
  while (sent < lane.Frames.size() && lane.Fd >= 0) {
    const size_t count = std::min(kBatch, lane.Frames.size() - sent);
    for (size_t i = 0; i < count; ++i) {
      AdapterLane::Queued& queued = lane.Frames[sent + i];
      parts[2 * i] = {&queued.Header, kVnetHeaderSize};
      parts[2 * i + 1] = queued.Taken.empty()
                             ? iovec{lane.Queue.data() + queued.Begin, queued.Length}
                             : iovec{queued.Taken.data(), queued.Taken.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &parts[2 * i];
      messages[i].msg_hdr.msg_iovlen = 2;
    }
    // Blocking, as a single send is; a frame the socket refuses is skipped.
    const int n =
        SendOnceMore([&] { return sendmmsg(lane.Fd, messages, static_cast<unsigned>(count), 0); });
    sent += n > 0 ? static_cast<size_t>(n) : 1;
  }
  for (AdapterLane::Queued& queued : lane.Frames) {
    if (queued.Taken.capacity() == 0) continue;
    queued.Taken.clear();
    lane.Spare.push_back(std::move(queued.Taken));
  }
  lane.Queue.clear();
  lane.Frames.clear();
}

NdisStatus PacketSocketAdapter::Request(NdisRequest& request) {
  if (request.RequestType == NdisRequest::Type::Set) return NDIS_STATUS_NOT_SUPPORTED;
  uint8_t answer[6];
  size_t size;
  switch (request.Oid) {
    case OID_GEN_MAXIMUM_FRAME_SIZE:
      PutU32(answer, FMtu);
      size = 4;
      break;
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
      PutU32(answer, FMtu + kEthernetHeader);
      size = 4;
      break;
    case OID_802_3_CURRENT_ADDRESS: {
      std::lock_guard lock(FLock);
      std::memcpy(answer, (FLayer3 ? FLocal : FAddress).data(), 6);
      size = 6;
      break;
    }
    default:
      return NDIS_STATUS_INVALID_OID;
  }
  if (request.Information.size() < size) {
    request.BytesNeeded = static_cast<uint32_t>(size);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(request.Information.data(), answer, size);
  request.BytesDone = static_cast<uint32_t>(size);
  return NDIS_STATUS_SUCCESS;
}

// --- TapProtocol ------------------------------------------------------------------------------

TapProtocol::TapProtocol(std::string tapName, bool layer3, size_t lanes)
    : FTapName(std::move(tapName)),
      FLayer3(layer3),
      FLaneCount(layer3 ? 1 : std::max<size_t>(lanes, 1)) {
  if (FLayer3) return;
  for (size_t lane = 0; lane < FLaneCount; ++lane) {
    // The lane's queue does not change while its thread runs (the pair lock), so it is read
    // without FLock.
    FCoalescers.push_back(std::make_unique<TcpCoalescer>(
        [this, lane](const VnetHeader& header, std::span<const uint8_t> frame) {
          const int fd = Descriptor(lane);
          if (fd < 0) return;
          iovec parts[2] = {{const_cast<VnetHeader*>(&header), kVnetHeaderSize},
                            {const_cast<uint8_t*>(frame.data()), frame.size()}};
          // A frame the TAP refuses (its queue full) is lost, as on a busy wire.
          if (writev(fd, parts, 2) < 0) return;
        }));
  }
}

TapProtocol::~TapProtocol() { Destroy(); }

bool TapProtocol::Create(std::string& error) {
  if (FTapName.empty() || FTapName.size() > kMaxInterfaceName) {
    error = "TAP name \"" + FTapName + "\" does not fit an interface name";
    return false;
  }
  std::vector<int> fds;
  for (size_t lane = 0; lane < FLaneCount; ++lane) {
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      error = Errno("/dev/net/tun");
      for (const int opened : fds) close(opened);
      return false;
    }
    fds.push_back(fd);
    // Each lane opens a queue of its own of one multi-queue TAP.
    ifreq ifr{};
    // The first queue makes the TAP: one that exists already (another daemon's) is refused.
    ifr.ifr_flags = static_cast<short>(
        (FLayer3 ? IFF_TUN | IFF_NO_PI
                 : IFF_TAP | IFF_NO_PI | IFF_VNET_HDR | (FLaneCount > 1 ? IFF_MULTI_QUEUE : 0)) |
        (lane == 0 ? IFF_TUN_EXCL : 0));
    std::memcpy(ifr.ifr_name, FTapName.data(), FTapName.size());
    const int headerSize = static_cast<int>(kVnetHeaderSize);
    // A TAP takes TCP segments of up to 64 KiB with their checksums partial (tcp_offload.h).
    const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (ioctl(fd, TUNSETIFF, &ifr) != 0 ||
        (!FLayer3 && (ioctl(fd, TUNSETVNETHDRSZ, &headerSize) != 0 ||
                      ioctl(fd, TUNSETOFFLOAD, offloads) != 0))) {
      error = lane == 0 && errno == EBUSY ? FTapName + " exists already: another daemon binds it"
                                          : Errno((FTapName + ": TUNSETIFF").c_str());
      for (const int opened : fds) close(opened);
      return false;
    }
  }
  // Without the program the TAP sends each flow through the queue that last wrote the flow's
  // other direction: as ordered, with the flow's work on two lanes.
  if (FLaneCount > 1 && !SteerToWritingQueue(fds[0]))
    std::fprintf(stderr, "zvndis: %s: queue steering: %s\n", FTapName.c_str(),
                 std::strerror(errno));
  std::lock_guard lock(FLock);
  FFd = fds[0];
  FFds = std::move(fds);
  return true;
}

bool TapProtocol::OpenAndConfigure(NdisLayer& layer, const std::string& adapterName,
                                   std::string& error) {
  const AdapterOpen* open = layer.OpenAdapter(*this, adapterName);
  if (!open) {
    error = FTapName + ": the layer refused to open " + adapterName;
    return false;
  }
  AdapterEntries* entries = open->Entries;
  {
    std::lock_guard lock(FLock);
    FEntries = entries;
  }
  // The stack learns the adapter as a protocol does: by asking the open.
  uint8_t address[6] = {};
  NdisRequest addressQuery;
  addressQuery.Oid = OID_802_3_CURRENT_ADDRESS;
  addressQuery.Information = address;
  uint8_t frameSize[4] = {};
  NdisRequest sizeQuery;
  sizeQuery.Oid = OID_GEN_MAXIMUM_FRAME_SIZE;
  sizeQuery.Information = frameSize;
  if (entries->Request(addressQuery) != NDIS_STATUS_SUCCESS ||
      entries->Request(sizeQuery) != NDIS_STATUS_SUCCESS) {
    error = FTapName + ": " + adapterName + " did not answer its address and frame size";
    return false;
  }
  uint32_t mtu;
  std::memcpy(&mtu, frameSize, 4);
  MacAddress mac;
  std::memcpy(mac.data(), address, 6);
  // A TUN has no link address; its MTU comes again with each line-up.
  if ((!FLayer3 && !SetInterfaceAddress(FTapName, mac)) || !SetInterfaceMtu(FTapName, mtu)) {
    error = Errno((FTapName + ": address or MTU").c_str());
    return false;
  }
  if (FLayer3) DisableOffloads(FTapName);
  const auto flags = InterfaceFlags(FTapName);
  if (!flags || !SetInterfaceFlags(FTapName, *flags | IFF_UP)) {
    error = Errno((FTapName + ": up").c_str());
    return false;
  }
  return true;
}

void TapProtocol::Destroy() {
  std::vector<int> fds;
  {
    std::lock_guard lock(FLock);
    FFd = -1;
    fds = std::exchange(FFds, {});
    FEntries = nullptr;
  }
  for (const int fd : fds) close(fd);
}

void TapProtocol::ReadFrames(size_t lane, std::span<uint8_t> buffer, int maxFrames) {
  auto [entries, fd] = Snapshot(FLock, FEntries, FFd);
  if (lane > 0) fd = fd < 0 ? -1 : Descriptor(lane);
  if (!FLayer3) {
    // A TAP gives a virtio-net header, then a frame or a large TCP segment to cut into frames.
    const FrameSink send = [entries = entries](std::span<const uint8_t> frame) {
      if (frame.size() >= kEthernetHeader) entries->Send(frame, 0);
    };
    const LentRegion lent(buffer.data(), buffer.size());
    for (int i = 0; i < maxFrames && fd >= 0; ++i) {
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n < 0) return;
      if (static_cast<size_t>(n) < kVnetHeaderSize + kEthernetHeader || !entries) continue;
      VnetHeader header;
      std::memcpy(&header, buffer.data(), kVnetHeaderSize);
      SegmentFrame(header, buffer.subspan(kVnetHeaderSize, static_cast<size_t>(n) - kVnetHeaderSize),
                   send);
    }
    return;
  }
  // A TUN gives IP packets: they get the link's header in front (none while the link is down).
  const size_t at = kEthernetHeader;
  bool linkUp = true;
  {
    std::lock_guard lock(FLock);
    linkUp = FLinkUp;
    std::memcpy(buffer.data(), FHeader, kEthernetHeader);
  }
  for (int i = 0; i < maxFrames && fd >= 0; ++i) {
    const ssize_t n = read(fd, buffer.data() + at, buffer.size() - at);
    if (n < 0) return;
    const size_t length = static_cast<size_t>(n) + at;
    if (length < kEthernetHeader || !entries || !linkUp) continue;
    const uint16_t type = htons((buffer[at] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP);
    std::memcpy(buffer.data() + 12, &type, 2);
    entries->Send(buffer.first(length), 0);
  }
}

void TapProtocol::FlushWrites(size_t lane) {
  if (lane < FCoalescers.size()) FCoalescers[lane]->Flush();
}

NdisStatus TapProtocol::Receive(std::span<const uint8_t> frame) {
  if (tLane < FCoalescers.size()) {
    FCoalescers[tLane]->Add(frame);
    return NDIS_STATUS_SUCCESS;
  }
  std::lock_guard lock(FLock);
  if (FFd < 0) return NDIS_STATUS_NOT_ACCEPTED;
  const auto written = FLayer3 ? frame.subspan(std::min(frame.size(), kEthernetHeader)) : frame;
  VnetHeader none{};
  iovec parts[2] = {{&none, kVnetHeaderSize},
                    {const_cast<uint8_t*>(written.data()), written.size()}};
  const ssize_t n = FLayer3 ? write(FFd, written.data(), written.size()) : writev(FFd, parts, 2);
  const size_t expected = written.size() + (FLayer3 ? 0 : kVnetHeaderSize);
  return n == static_cast<ssize_t>(expected) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_ACCEPTED;
}

void TapProtocol::Status(NdisStatus status, void* statusBuffer) {
  if (!FLayer3 || !statusBuffer) return;
  if (status == NDIS_STATUS_WAN_LINE_UP) {
    const auto& lineUp = *static_cast<const WanLineUp*>(statusBuffer);
    {
      std::lock_guard lock(FLock);
      std::memcpy(FHeader, lineUp.RemoteAddress, 6);
      std::memcpy(FHeader + 6, lineUp.LocalAddress, 6);
      FLinkUp = true;
    }
    if (lineUp.MaximumTotalSize > 0) SetInterfaceMtu(FTapName, lineUp.MaximumTotalSize);
  } else if (status == NDIS_STATUS_WAN_LINE_DOWN) {
    std::lock_guard lock(FLock);
    FLinkUp = false;
  }
}

void TapProtocol::OpenClosed(Miniport& /*adapter*/) {
  std::lock_guard lock(FLock);
  FEntries = nullptr;
}

// --- TapBackend -------------------------------------------------------------------------------

TapBackend::TapBackend(NdisLayer& layer, std::vector<std::string> interfaceNames,
                       std::string stateFolder)
    : FLayer(layer),
      FInterfaceNames(std::move(interfaceNames)),
      FStateFolder(std::move(stateFolder)) {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&FPairLock, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

TapBackend::~TapBackend() {
  Stop();
  pthread_rwlock_destroy(&FPairLock);
}

bool TapBackend::Start(std::string& error) {
  // A lane per CPU the daemon may run on: each lane's thread moves its share of the flows.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  FLanes = std::clamp<size_t>(static_cast<size_t>(usable), 1, kMaxLanes);
  // Given a CPU for each lane, each lane's thread keeps to its own, so the lanes never share one.
  FLaneCpus.clear();
  for (int cpu = 0; usable > 1 && static_cast<size_t>(usable) <= kMaxLanes && cpu < CPU_SETSIZE;
       ++cpu)
    if (CPU_ISSET(cpu, &cpus)) FLaneCpus.push_back(cpu);
  for (size_t lane = 0; lane < FLanes; ++lane) FEpolls.push_back(epoll_create1(EPOLL_CLOEXEC));
  FStopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FNetlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = RTMGRP_LINK;
  if (std::find(FEpolls.begin(), FEpolls.end(), -1) != FEpolls.end() || FStopEvent < 0 ||
      FNetlink < 0 || bind(FNetlink, reinterpret_cast<sockaddr*>(&groups), sizeof(groups)) != 0) {
    error = Errno("back end descriptors");
    Stop();
    return false;
  }
  // The stop event stays readable once written, so it wakes every lane.
  for (size_t lane = 0; lane < FLanes; ++lane) Watch(lane, FStopEvent, kStopTag);
  Watch(0, FNetlink, kNetlinkTag);
  // An interface a killed daemon left bound goes back first, so it is bound from its own state;
  // so does one the ini no longer names, which would otherwise stay as the killed run left it.
  if (!FStateFolder.empty()) {
    for (const std::string& name : SavedInterfaceNames(FStateFolder)) {
      const auto saved = ReadInterfaceState(FStateFolder, name);
      if (!saved) continue;
      std::string failure;
      if (RestoreInterface(*saved, failure)) {
        std::fprintf(stderr, "zvndis: %s given back as an earlier run left it\n", name.c_str());
        ForgetInterfaceState(FStateFolder, name);
      } else {
        std::fprintf(stderr, "zvndis: %s: %s\n", name.c_str(), failure.c_str());
      }
    }
  }
  // Link events from here on are seen, so an interface that appears now is not missed.
  Reconcile();
  for (size_t lane = 0; lane < FLanes; ++lane) FThreads.emplace_back([this, lane] { Run(lane); });
  return true;
}

void TapBackend::Stop() {
  if (!FThreads.empty()) {
    const uint64_t one = 1;
    if (write(FStopEvent, &one, sizeof(one)) != sizeof(one)) std::perror("zvndis: stop");
    for (std::thread& thread : FThreads) thread.join();
    FThreads.clear();
  }
  for (auto& pair : FPairs)
    if (pair->Bound) Unbind(*pair);
  for (int& fd : FEpolls)
    if (fd >= 0) close(fd);
  FEpolls.clear();
  for (int* fd : {&FStopEvent, &FNetlink}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void TapBackend::Run(size_t lane) {
  tLane = lane;
  if (lane < FLaneCpus.size()) {
    cpu_set_t own;
    CPU_ZERO(&own);
    CPU_SET(FLaneCpus[lane], &own);
    sched_setaffinity(0, sizeof(own), &own);
  }
  std::vector<uint8_t> buffer(kReadBuffer);
  epoll_event events[32];
  for (;;) {
    const int n = epoll_wait(FEpolls[lane], events, static_cast<int>(std::size(events)), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("zvndis: epoll_wait");
      return;
    }
    bool linksChanged = false;
    // The pairs and their descriptors stay as they are while the lane handles what it read.
    pthread_rwlock_rdlock(&FPairLock);
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kStopTag) {
        pthread_rwlock_unlock(&FPairLock);
        return;
      }
      if (tag == kNetlinkTag) {
        // Whatever changed, the named interfaces are looked up again after this round, so the
        // messages themselves (or an overrun) need no reading.
        char drain[8192];
        while (recv(FNetlink, drain, sizeof(drain), MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
        }
        linksChanged = true;
        continue;
      }
      Pair& pair = *FPairs[(tag - kFirstPair) / 2];
      if (!pair.Bound) continue;
      if ((tag - kFirstPair) % 2 == 0) {
        if (events[i].events & EPOLLERR) pair.Adapter->TakeError(lane);
        pair.Adapter->ReadFrames(lane, kRingFramesPerTurn);
      } else {
        pair.Tap->ReadFrames(lane, buffer, kFramesPerTurn);
      }
      FlushAll(lane);
    }
    pthread_rwlock_unlock(&FPairLock);
    // After the round, so no event of it names a descriptor closed meanwhile.
    if (linksChanged) {
      pthread_rwlock_wrlock(&FPairLock);
      Reconcile();
      FlushAll(lane);
      pthread_rwlock_unlock(&FPairLock);
    }
  }
}

void TapBackend::FlushAll(size_t lane) {
  // What the frames read brought about leaves now, whichever pair it is for.
  for (auto& pair : FPairs) {
    if (!pair->Bound) continue;
    pair->Tap->FlushWrites(lane);
    pair->Adapter->FlushSends(lane);
  }
}

void TapBackend::Reconcile() {
  for (auto& pair : FPairs)
    if (pair->Bound && ndis::InterfaceIndex(pair->InterfaceName) == pair->Adapter->InterfaceIndex())
      pair->Adapter->FollowLinkState();
  for (auto& pair : FPairs) {
    if (pair->Bound && ndis::InterfaceIndex(pair->InterfaceName) != pair->Adapter->InterfaceIndex()) {
      const std::string now = InterfaceName(pair->Adapter->InterfaceIndex());
      if (now.empty())
        std::fprintf(stderr, "zvndis: %s went away\n", pair->InterfaceName.c_str());
      else
        std::fprintf(stderr, "zvndis: %s went away (renamed %s, given back)\n",
                     pair->InterfaceName.c_str(), now.c_str());
      Unbind(*pair);
    }
  }
  for (const std::string& name : FInterfaceNames) {
    const bool bound = std::any_of(FPairs.begin(), FPairs.end(), [&](const auto& p) {
      return p->Bound && p->InterfaceName == name;
    });
    const uint32_t index = ndis::InterfaceIndex(name);
    if (bound || index == 0) continue;
    // Binding changes the interface, which brings link events; an interface that failed once
    // is tried again only when it is a new one under that name.
    const Failure failure{name, index};
    if (std::find(FFailed.begin(), FFailed.end(), failure) != FFailed.end()) continue;
    if (!Bind(name)) FFailed.push_back(failure);
  }
}

bool TapBackend::Bind(const std::string& interfaceName) {
  auto pair = std::make_unique<Pair>();
  pair->InterfaceName = interfaceName;
  const bool layer3 = IsLayer3Interface(interfaceName);
  pair->Adapter =
      std::make_unique<PacketSocketAdapter>(interfaceName, layer3 ? 1 : FLanes, FLaneCpus);
  pair->Tap = std::make_unique<TapProtocol>(TapNameFor(interfaceName), layer3, FLanes);
  std::string error;
  // What the host has on the interface, kept before anything changes.
  pair->Saved = SaveableState(interfaceName, error);
  if (!pair->Saved) {
    std::fprintf(stderr, "zvndis: %s: %s\n", interfaceName.c_str(), error.c_str());
    return false;
  }
  // The TAP first: one that exists already is another daemon's binding, whose state file stays.
  if (!pair->Tap->Create(error)) {
    std::fprintf(stderr, "zvndis: %s: %s\n", interfaceName.c_str(), error.c_str());
    return false;
  }
  if (!FStateFolder.empty() && !WriteInterfaceState(FStateFolder, *pair->Saved, error)) {
    std::fprintf(stderr, "zvndis: %s: not bound, its state cannot be kept: %s\n",
                 interfaceName.c_str(), error.c_str());
    pair->Tap->Destroy();
    return false;
  }
  if (!pair->Adapter->Attach(error)) {
    std::fprintf(stderr, "zvndis: %s: %s\n", interfaceName.c_str(), error.c_str());
    pair->Tap->Destroy();
    if (!FStateFolder.empty()) ForgetInterfaceState(FStateFolder, interfaceName);
    return false;
  }
  FLayer.AddMiniport(*pair->Adapter);
  FLayer.RegisterProtocol(*pair->Tap);
  pair->Bound = true;
  Pair& kept = *FPairs.emplace_back(std::move(pair));
  if (!kept.Tap->OpenAndConfigure(FLayer, interfaceName, error)) {
    std::fprintf(stderr, "zvndis: %s\n", error.c_str());
    Unbind(kept);
    return false;
  }
  // The host's addresses and routes follow the adapter to the TAP.
  const std::string& tap = kept.Tap->TapName();
  if (kept.Saved->Config.HasIpv6()) WriteInterfaceSysctl("ipv6", tap, "disable_ipv6", "0");
  if (!ApplyInterfaceConfig(kept.Saved->Config, tap, error)) {
    std::fprintf(stderr, "zvndis: %s: addresses cannot move to %s (%s); binding undone\n",
                 interfaceName.c_str(), tap.c_str(), error.c_str());
    Unbind(kept);
    return false;
  }
  kept.Moved = true;
  RemoveInterfaceAddresses(kept.Saved->Config, interfaceName);
  kept.Adapter->FollowLinkState();  // a point-to-point link that is up comes up now
  const uint64_t tag = kFirstPair + 2 * (FPairs.size() - 1);
  for (size_t lane = 0; lane < kept.Adapter->Lanes(); ++lane) {
    Watch(lane, kept.Adapter->Descriptor(lane), tag);
    Watch(lane, kept.Tap->Descriptor(lane), tag + 1);
  }
  std::fprintf(stderr, "zvndis: %s bound as %s\n", interfaceName.c_str(), tap.c_str());
  return true;
}

void TapBackend::Unbind(Pair& pair) {
  pair.Bound = false;
  for (size_t lane = 0; lane < pair.Adapter->Lanes() && lane < FEpolls.size(); ++lane) {
    epoll_ctl(FEpolls[lane], EPOLL_CTL_DEL, pair.Adapter->Descriptor(lane), nullptr);
    epoll_ctl(FEpolls[lane], EPOLL_CTL_DEL, pair.Tap->Descriptor(lane), nullptr);
  }
  FLayer.DeregisterProtocol(*pair.Tap);
  FLayer.RemoveMiniport(*pair.Adapter);
  // The TAP takes its addresses and routes with it; the interface gets them back as the TAP has
  // them now, with what the administrator changed there while bound (as they were before
  // binding when the move did not finish or the TAP cannot be read).
  InterfaceConfig current;
  std::string unread;
  const bool captured =
      pair.Saved && pair.Moved && CaptureInterfaceConfig(pair.Tap->TapName(), current, unread);
  pair.Tap->Destroy();
  pair.Adapter->Detach();
  // Under the name the interface has now: one renamed while bound gets them back too.
  const std::string now = InterfaceName(pair.Adapter->InterfaceIndex());
  if (pair.Saved && !now.empty()) {
    std::string error;
    // What the interface cannot take of the TAP's (an IPv6 address where IPv6 is off) leaves it
    // at least what it had before binding.
    bool given = false;
    if (captured) {
      given = ApplyInterfaceConfig(current, now, error);
      if (!given)
        std::fprintf(stderr,
                     "zvndis: %s: taking %s's configuration back: %s; that of before "
                     "binding instead\n",
                     pair.InterfaceName.c_str(), pair.Tap->TapName().c_str(), error.c_str());
    }
    if (!given && !ApplyInterfaceConfig(pair.Saved->Config, now, error))
      std::fprintf(stderr, "zvndis: %s: giving the addresses back: %s\n",
                   pair.InterfaceName.c_str(), error.c_str());
  }
  if (!FStateFolder.empty()) ForgetInterfaceState(FStateFolder, pair.InterfaceName);
}

void TapBackend::Watch(size_t lane, int fd, uint64_t tag) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag;
  epoll_ctl(FEpolls[lane], EPOLL_CTL_ADD, fd, &event);
}

}  // namespace zv::platform::ndis
