// The lanes' fanout group, through the kernel: in a network namespace of its own (root only),
// packet sockets on the loopback interface joined by JoinLaneGroup, and UDP and TCP flows over
// IPv4 and IPv6 between two endpoints of that interface.
#include "platform/ndis/tap_backend.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace zv::platform::ndis {
namespace {

struct Fd {
  int Value = -1;
  explicit Fd(int value) : Value(value) {}
  Fd(const Fd&) = delete;
  Fd(Fd&& other) noexcept : Value(std::exchange(other.Value, -1)) {}
  ~Fd() {
    if (Value >= 0) close(Value);
  }
};

// A flow as both of its directions name it: its two ends (address bytes and port), in order.
using End = std::pair<std::string, uint16_t>;
using FlowKey = std::tuple<int, End, End>;  // protocol, lower end, higher end
FlowKey KeyOf(int protocol, End a, End b) {
  return a < b ? FlowKey{protocol, a, b} : FlowKey{protocol, b, a};
}

uint16_t PortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET
                   ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                   : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

sockaddr_storage Address(int family, const char* text, uint16_t port = 0) {
  sockaddr_storage address{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, text, &in.sin_addr);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &in6.sin6_addr);
  }
  return address;
}

// A socket of type bound to (family, text) on a port the kernel picks; its port in port.
Fd Bound(int family, int type, const char* text, uint16_t& port) {
  Fd fd(socket(family, type | SOCK_CLOEXEC, 0));
  sockaddr_storage address = Address(family, text);
  const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (fd.Value < 0 || bind(fd.Value, reinterpret_cast<sockaddr*>(&address), size) != 0) return fd;
  socklen_t length = sizeof(address);
  getsockname(fd.Value, reinterpret_cast<sockaddr*>(&address), &length);
  port = PortOf(address);
  return fd;
}

// What the packet sockets read: per flow, the sockets that read its frames and how many.
struct Seen {
  std::map<FlowKey, std::set<size_t>> Sockets;
  std::map<FlowKey, int> Frames;
};

// Reads one frame from packet socket index into seen (TCP and UDP over IPv4 and IPv6 only).
// False when nothing is waiting.
bool ReadOne(int fd, size_t index, Seen& seen) {
  uint8_t frame[2048];
  const ssize_t n = recv(fd, frame, sizeof(frame), MSG_DONTWAIT);
  if (n < 0) return false;
  const size_t length = static_cast<size_t>(n);
  if (length < ETH_HLEN) return true;
  const uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
  const uint8_t* ip = frame + ETH_HLEN;
  int protocol;
  size_t addressAt, addressSize, portsAt;
  if (type == ETH_P_IP && length >= ETH_HLEN + 20) {
    protocol = ip[9];
    addressAt = 12;
    addressSize = 4;
    portsAt = static_cast<size_t>(ip[0] & 0x0F) * 4;
  } else if (type == ETH_P_IPV6 && length >= ETH_HLEN + 40) {
    protocol = ip[6];
    addressAt = 8;
    addressSize = 16;
    portsAt = 40;
  } else {
    return true;
  }
  if ((protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) || length < ETH_HLEN + portsAt + 4)
    return true;
  const auto text = [&](size_t at) {
    return std::string(reinterpret_cast<const char*>(ip + at), addressSize);
  };
  const auto port = [&](size_t at) { return static_cast<uint16_t>(ip[at] << 8 | ip[at + 1]); };
  const FlowKey key = KeyOf(protocol, {text(addressAt), port(portsAt)},
                            {text(addressAt + addressSize), port(portsAt + 2)});
  seen.Sockets[key].insert(index);
  ++seen.Frames[key];
  return true;
}

struct Outcome {
  bool Joined = false, LeftOut = false;
  std::string Error;
  std::vector<FlowKey> Udp;
  std::vector<FlowKey> Tcp;
  Seen Read;
};

std::string AddressBytes(int family, const char* text) {
  uint8_t bytes[16];
  inet_pton(family, text, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), family == AF_INET ? 4 : 16);
}

bool KeepTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof(one), &one) == 0;
}

// The calling thread, kept to CPU here (where loopback takes in what it sends), enters a network
// namespace of its own and opens two lanes' sockets (lanes) on its loopback interface, joined
// with laneCpus as their lanes' CPUs (none: by flow); out.Joined says whether they were.
void OpenLanes(Outcome& out, std::vector<Fd>& lanes, int here, const std::vector<int>& laneCpus) {
  if (!KeepTo(here)) {
    out.Error = std::string("sched_setaffinity: ") + std::strerror(errno);
    return;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    out.Error = std::string("unshare: ") + std::strerror(errno);
    return;
  }
  {
    Fd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (ioctl(control.Value, SIOCGIFFLAGS, &ifr) != 0) return;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(control.Value, SIOCSIFFLAGS, &ifr) != 0) return;
  }
  std::vector<int> fds;
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ALL);
  link.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  for (int i = 0; i < 2; ++i) {
    Fd& fd = lanes.emplace_back(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (fd.Value < 0 || bind(fd.Value, reinterpret_cast<sockaddr*>(&link), sizeof(link)) != 0) {
      out.Error = std::string("packet socket: ") + std::strerror(errno);
      return;
    }
    fds.push_back(fd.Value);
  }
  out.Joined = JoinLaneGroup(fds, out.Error, &out.LeftOut, laneCpus);
}

// In a network namespace of its own: two lanes' sockets on the loopback interface (laneCpus, when
// given, their lanes' CPUs), then flowsPerFamily UDP exchanges (one datagram each way) per address
// family and one TCP connection per family (its handshake and close carry frames both ways). The
// thread keeps to CPU here, where loopback takes in what it sends.
void RunFlows(Outcome& out, int flowsPerFamily, int here, std::vector<int> laneCpus = {}) {
  std::vector<Fd> lanes;
  OpenLanes(out, lanes, here, laneCpus);
  if (!out.Joined) return;
  std::vector<int> fds;
  for (const Fd& fd : lanes) fds.push_back(fd.Value);

  int expected = 0;
  const struct {
    int Family;
    const char *Here, *There;
  } families[] = {{AF_INET, "127.0.0.1", "127.0.0.2"}, {AF_INET6, "::1", "::1"}};
  for (const auto& family : families) {
    const socklen_t size = family.Family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    for (int i = 0; i < flowsPerFamily; ++i) {
      uint16_t herePort = 0, therePort = 0;
      Fd here = Bound(family.Family, SOCK_DGRAM, family.Here, herePort);
      Fd there = Bound(family.Family, SOCK_DGRAM, family.There, therePort);
      sockaddr_storage toThere = Address(family.Family, family.There, therePort);
      sockaddr_storage toHere = Address(family.Family, family.Here, herePort);
      if (sendto(here.Value, "q", 1, 0, reinterpret_cast<sockaddr*>(&toThere), size) != 1 ||
          sendto(there.Value, "a", 1, 0, reinterpret_cast<sockaddr*>(&toHere), size) != 1)
        return;
      expected += 2;
      out.Udp.push_back(KeyOf(IPPROTO_UDP, {AddressBytes(family.Family, family.Here), herePort},
                              {AddressBytes(family.Family, family.There), therePort}));
    }
    uint16_t listenPort = 0, clientPort = 0;
    Fd listener = Bound(family.Family, SOCK_STREAM, family.There, listenPort);
    Fd client = Bound(family.Family, SOCK_STREAM, family.Here, clientPort);
    sockaddr_storage to = Address(family.Family, family.There, listenPort);
    if (listen(listener.Value, 1) != 0 ||
        connect(client.Value, reinterpret_cast<sockaddr*>(&to), size) != 0)
      return;
    Fd accepted(accept(listener.Value, nullptr, nullptr));
    if (send(client.Value, "ping", 4, 0) != 4 || send(accepted.Value, "pong", 4, 0) != 4) return;
    out.Tcp.push_back(KeyOf(IPPROTO_TCP, {AddressBytes(family.Family, family.Here), clientPort},
                            {AddressBytes(family.Family, family.There), listenPort}));
    expected += 5;  // SYN, SYN-ACK, ACK, and the two sends (their acknowledgements may follow)
  }
  // Loopback hands each frame over within the send; what is waiting is read, and a short wait
  // lets anything still on its way arrive.
  const auto total = [&] {
    int frames = 0;
    for (const auto& [key, count] : out.Read.Frames) frames += count;
    return frames;
  };
  for (int round = 0; round < 20 && total() < expected * (out.LeftOut ? 1 : 2); ++round) {
    for (size_t i = 0; i < fds.size(); ++i)
      while (ReadOne(fds[i], i, out.Read)) {
      }
    pollfd waits[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    poll(waits, 2, 50);
  }
  for (size_t i = 0; i < fds.size(); ++i)
    while (ReadOne(fds[i], i, out.Read)) {
    }
}

// The CPUs this test may run on.
std::vector<int> UsableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof(cpus), &cpus);
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &cpus)) usable.push_back(cpu);
  return usable;
}

// A CPU this test may run on.
int UsableCpu() {
  return UsableCpus().front();
}

// Lanes' CPUs that do not include here: frames go by their flow.
std::vector<int> OtherCpus(int here) {
  return {here + 1, here + 2};
}

class LaneGroupByFlow : public ::testing::TestWithParam<bool> {};

TEST_P(LaneGroupByFlow, BothDirectionsOfEachFlowGoToOneSocketAndFlowsSpread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  Outcome out;
  constexpr int kFlows = 24;
  const int here = UsableCpu();
  const std::vector<int> laneCpus = GetParam() ? OtherCpus(here) : std::vector<int>{};
  // On a thread of its own, so the namespace it enters goes with it.
  std::thread([&] { RunFlows(out, kFlows, here, laneCpus); }).join();
  ASSERT_TRUE(out.Joined) << out.Error;
  ASSERT_EQ(out.Udp.size(), 2u * kFlows);
  ASSERT_EQ(out.Tcp.size(), 2u);
  std::set<size_t> used;
  for (const auto& flows : {out.Udp, out.Tcp}) {
    for (const FlowKey& key : flows) {
      const auto sockets = out.Read.Sockets.find(key);
      ASSERT_NE(sockets, out.Read.Sockets.end()) << "a flow's frames were not read";
      EXPECT_EQ(sockets->second.size(), 1u) << "a flow's two directions went to two sockets";
      used.insert(sockets->second.begin(), sockets->second.end());
    }
  }
  // With 48 flows hashed, both sockets get some (all on one: a chance of 2 in 2^48).
  EXPECT_EQ(used.size(), 2u);
  // Each datagram is read once where the group leaves out what the interface sends (on
  // loopback every frame is sent and received), twice where the kernel cannot.
  for (const FlowKey& key : out.Udp) EXPECT_EQ(out.Read.Frames[key], out.LeftOut ? 2 : 4);
}

// Without lanes' CPUs, and with lanes on CPUs other than the one that takes the frames in.
INSTANTIATE_TEST_SUITE_P(LanesCpus, LaneGroupByFlow, ::testing::Bool());

// Frames taken in on a lane's CPU go to the next lane's socket, whatever their flow: with the
// receiving CPU as the first lane's, all to the second socket; as the second's, all to the first.
TEST(LaneGroup, FramesTakenInOnALanesCpuGoToTheNextLane) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  const int here = UsableCpu();
  const struct {
    std::vector<int> LaneCpus;
    size_t Socket;
  } cases[] = {{{here, here + 1}, 1}, {{here + 1, here}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Socket);
    Outcome out;
    std::thread([&] { RunFlows(out, 8, here, c.LaneCpus); }).join();
    ASSERT_TRUE(out.Joined) << out.Error;
    ASSERT_EQ(out.Udp.size(), 16u);
    for (const FlowKey& key : out.Udp) {
      EXPECT_EQ(out.Read.Sockets[key], std::set<size_t>{c.Socket});
      EXPECT_EQ(out.Read.Frames[key], out.LeftOut ? 2 : 4);
    }
  }
}

// A flow keeps the socket its first frame was given when its later frames are taken in on the
// other lane's CPU (on a veth the CPU follows the sending socket's hash, which the sender draws
// anew after a retransmission time-out). Loopback takes a frame in on the CPU that sent it: each
// UDP flow sends its first datagram from one lane's CPU, then two from the other's.
TEST(LaneGroup, AFlowKeepsTheLaneOfItsFirstFrameWhenTakenInOnAnotherLanesCpu) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  const std::vector<int> cpus = UsableCpus();
  ASSERT_GE(cpus.size(), 2u) << "needs two CPUs it may run on";
  const int first = cpus[0], second = cpus[1];
  constexpr int kFlows = 16;
  Outcome out;
  std::map<FlowKey, size_t> expected;  // the socket of the lane after the first frame's CPU
  std::thread([&] {
    std::vector<Fd> lanes;
    OpenLanes(out, lanes, first, {first, second});
    if (!out.Joined) return;
    std::vector<int> fds;
    for (const Fd& fd : lanes) fds.push_back(fd.Value);
    // Reads what the sockets hold until frames of the flows (all of them when key is none) have
    // been read, or 30 s have passed without one more.
    const auto readUntil = [&](int frames, const FlowKey* key) {
      const auto count = [&] {
        if (key != nullptr) return out.Read.Frames[*key];
        int all = 0;
        for (const auto& [flow, n] : out.Read.Frames) all += n;
        return all;
      };
      for (int waited = 0; count() < frames && waited < 3000;) {
        for (size_t i = 0; i < fds.size(); ++i)
          while (ReadOne(fds[i], i, out.Read)) {
          }
        pollfd waits[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (count() < frames && poll(waits, 2, 10) == 0) ++waited;
      }
    };
    for (int i = 0; i < kFlows; ++i) {
      const int from = i % 2 ? second : first, then = i % 2 ? first : second;
      uint16_t herePort = 0, therePort = 0;
      Fd here = Bound(AF_INET, SOCK_DGRAM, "127.0.0.1", herePort);
      Fd there = Bound(AF_INET, SOCK_DGRAM, "127.0.0.2", therePort);
      sockaddr_storage toThere = Address(AF_INET, "127.0.0.2", therePort);
      sockaddr_storage toHere = Address(AF_INET, "127.0.0.1", herePort);
      const auto send = [&](const Fd& fd, sockaddr_storage& to) {
        return sendto(fd.Value, "d", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)) ==
               1;
      };
      const FlowKey key = KeyOf(IPPROTO_UDP, {AddressBytes(AF_INET, "127.0.0.1"), herePort},
                                {AddressBytes(AF_INET, "127.0.0.2"), therePort});
      out.Udp.push_back(key);
      expected[key] = from == first ? 1 : 0;
      // The first datagram is read before the others are sent: on a busy CPU the kernel may take
      // a frame in later (its soft interrupt deferred), and the other CPU's frames would come
      // first.
      if (!KeepTo(from) || !send(here, toThere)) {
        out.Error = std::string("sending: ") + std::strerror(errno);
        return;
      }
      readUntil(1, &key);
      if (!KeepTo(then) || !send(there, toHere) || !send(here, toThere)) {
        out.Error = std::string("sending: ") + std::strerror(errno);
        return;
      }
    }
    // Every datagram is read once where the group leaves out what loopback sends, twice where
    // it cannot.
    readUntil(3 * kFlows * (out.LeftOut ? 1 : 2), nullptr);
  }).join();
  ASSERT_TRUE(out.Joined) << out.Error;
  ASSERT_EQ(out.Udp.size(), size_t{kFlows}) << out.Error;
  for (const FlowKey& key : out.Udp) {
    EXPECT_EQ(out.Read.Sockets[key], std::set<size_t>{expected[key]})
        << "a flow's frames went to another socket than its first frame's";
    EXPECT_EQ(out.Read.Frames[key], out.LeftOut ? 3 : 6) << "not every datagram was read";
  }
}

}  // namespace
}  // namespace zv::platform::ndis
