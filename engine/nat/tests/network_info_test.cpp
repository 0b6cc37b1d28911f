#include "engine/nat/network_info.h"

#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/e2e/child_lifetime.h"

namespace zv::nat {
namespace {

uint32_t A(const char* dotted) { return inet_addr(dotted); }

// In a forked child: a network namespace of its own, with its /sys as "ip netns exec" mounts it
// (in a mount namespace of the child's).
bool EnterOwnNetworkNamespace() {
  return unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         umount2("/sys", MNT_DETACH) == 0 && mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
}

// Waits for the forked child; its exit code is 0 when it found nothing wrong, else the code the
// legend explains.
void ExpectChildPassed(pid_t child, const char* legend) {
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << legend;
}

TEST(NetworkInfoTest, DefaultGatewayOfAnInterfaceFromTheRouteTable) {
  const std::string route =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth1\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"  // no gateway flag
      "eth2\t00000000\t017100CB\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  EXPECT_EQ(ParseDefaultGateway(route, "eth0"), A("10.0.0.1"));
  EXPECT_EQ(ParseDefaultGateway(route, "eth2"), A("203.0.113.1"));
  EXPECT_EQ(ParseDefaultGateway(route, "eth1"), 0u);
  EXPECT_EQ(ParseDefaultGateway(route, "missing"), 0u);
  EXPECT_EQ(ParseDefaultGateway("", "eth0"), 0u);
}

// A point-to-point link without a link header: the hardware addresses its ends have in zvndis's
// frames, its peer as the gateway of its own default route, and the peer's hardware address for
// whatever lies on the link.
TEST(NetworkInfoTest, APointToPointLinkIsAnsweredForAsItsFramesName) {
  const std::string route =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"  // the link's own
      "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
      "tun0\t00000000\t027100CB\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"  // a named gateway
      "tun1\t00000000\t00000000\t0000\t0\t0\t0\t00000000\t0\t0\t0\n"  // down
      "eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";
  EXPECT_TRUE(ParseDirectDefaultRoute(route, "ppp0"));
  EXPECT_FALSE(ParseDirectDefaultRoute(route, "tun0"));
  EXPECT_FALSE(ParseDirectDefaultRoute(route, "tun1"));
  EXPECT_FALSE(ParseDirectDefaultRoute(route, "missing"));
  EXPECT_EQ(ParseDefaultGateway(route, "tun0"), A("203.0.113.2"));

  const uint32_t own = A("203.0.113.1"), peer = A("203.0.113.9");
  const uint32_t host = A("255.255.255.255");
  struct Case {
    const char* what;
    InterfaceInfo link;
    bool hasMac;           // the link gets 02-00-<own>
    uint32_t gateway;      // PointToPointGateway
    uint32_t neighbour;    // an address asked for...
    bool neighbourOnLink;  // ...that gets 02-01-<own>
  };
  const Case cases[] = {
      {"PPP with a peer", {"ppp0", 5, kLinkPpp, {}, {{own, host}, {A("10.1.1.1"), host}}, peer},
       true, peer, peer, true},
      {"TUN, a named gateway first", {"tun0", 6, kLinkNone, {}, {{own, host}}, peer},
       true, A("203.0.113.2"), A("203.0.113.2"), false},
      {"raw IP on a network", {"wwan0", 7, kLinkRawIp, {}, {{own, A("255.255.255.0")}}, 0},
       true, 0, A("203.0.113.77"), true},
      {"own address is no neighbour", {"wwan0", 7, kLinkRawIp, {}, {{own, A("255.255.255.0")}}, 0},
       true, 0, own, false},
      {"route down", {"tun1", 8, kLinkNone, {}, {{own, host}}, peer}, true, 0, peer, true},
      {"no address yet", {"ppp0", 5, kLinkPpp, {}, {}, 0}, false, 0, peer, false},
      {"Ethernet is left alone", {"eth0", 2, kLinkEthernet, {}, {{own, host}}, peer},
       false, 0, peer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InterfaceInfo link = c.link;
    CompletePointToPointLink(link);
    const uint8_t none[6] = {};
    uint8_t local[6] = {0x02, 0x00};
    std::memcpy(local + 2, &own, 4);
    EXPECT_EQ(std::memcmp(link.Mac, c.hasMac ? local : none, 6), 0);
    EXPECT_EQ(PointToPointGateway(route, link), c.gateway);
    uint8_t mac[6] = {};
    EXPECT_EQ(PointToPointNeighbourMac({link}, c.neighbour, mac), c.neighbourOnLink);
    uint8_t remote[6] = {0x02, 0x01};
    std::memcpy(remote + 2, &own, 4);
    if (c.neighbourOnLink) {
      EXPECT_EQ(std::memcmp(mac, remote, 6), 0);
    }
  }
  // A MAC the link has already is kept.
  InterfaceInfo withMac{"tun2", 9, kLinkNone, {0x02, 0xAA, 0, 0, 0, 1}, {{own, host}}, peer};
  CompletePointToPointLink(withMac);
  EXPECT_EQ(withMac.Mac[1], 0xAA);
}

TEST(NetworkInfoTest, NameServersInOrderIPv4Only) {
  const std::string resolv =
      "# generated\nsearch example.org\nnameserver 198.51.100.53\nnameserver ::1\n"
      "nameserver   192.0.2.9  \nnameserver\nnameserver junk\n";
  EXPECT_EQ(ParseNameServers(resolv), (std::vector<uint32_t>{A("198.51.100.53"), A("192.0.2.9")}));
  EXPECT_TRUE(ParseNameServers("").empty());
}

TEST(NetworkInfoTest, NeighbourMacOnlyFromCompleteEntries) {
  const std::string arp =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "203.0.113.1      0x1         0x2         02:00:00:00:00:99     *        wan0\n"
      "203.0.113.2      0x1         0x0         00:00:00:00:00:00     *        wan0\n";
  uint8_t mac[6] = {};
  ASSERT_TRUE(ParseNeighbourMac(arp, A("203.0.113.1"), mac));
  const uint8_t expected[6] = {2, 0, 0, 0, 0, 0x99};
  EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
  uint8_t untouched[6] = {7, 7, 7, 7, 7, 7};
  EXPECT_FALSE(ParseNeighbourMac(arp, A("203.0.113.2"), untouched));
  EXPECT_FALSE(ParseNeighbourMac(arp, A("203.0.113.3"), untouched));
  EXPECT_EQ(untouched[0], 7);
}

TEST(NetworkInfoTest, TheMachinesLoopbackIsListed) {
  const auto links = SystemNetworkInfo().Interfaces();
  const auto lo = std::find_if(links.begin(), links.end(), [](const auto& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, links.end());
  EXPECT_NE(lo->Index, 0u);
  EXPECT_NE(std::find(lo->Addresses.begin(), lo->Addresses.end(),
                      std::make_pair(A("127.0.0.1"), A("255.0.0.0"))),
            lo->Addresses.end());
  EXPECT_EQ(SystemNetworkInfo().InterfaceMtu("lo"), 65536u);
  EXPECT_EQ(SystemNetworkInfo().InterfaceMtu("../lo"), 0u);
  EXPECT_EQ(SystemNetworkInfo().InterfaceMtu("no-such-if"), 0u);
  // Nobody on loopback's network answers ARP (nor is there an Ethernet interface to ask from).
  uint8_t mac[6] = {};
  EXPECT_FALSE(SystemNetworkInfo().ResolveNeighbour(A("127.0.0.2"), mac));
}

// The same answers read from the system: a TUN "zt0" in a network namespace of the test's own,
// 203.0.113.1 with the peer 203.0.113.2, and the default route through it naming no gateway.
TEST(NetworkInfoTest, ATunLinkOfTheSystemIsAnsweredForAsItsFramesName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!EnterOwnNetworkNamespace()) _exit(10);
    if (std::system("ip tuntap add zt0 mode tun && "
                    "ip addr add 203.0.113.1 peer 203.0.113.2 dev zt0 && ip link set zt0 up && "
                    "ip route add default dev zt0") != 0)
      _exit(11);
    const SystemNetworkInfo system;
    const auto links = system.Interfaces();
    const auto zt0 =
        std::find_if(links.begin(), links.end(), [](const auto& i) { return i.Name == "zt0"; });
    if (zt0 == links.end() || zt0->LinkType != kLinkNone || zt0->Peer != A("203.0.113.2"))
      _exit(12);
    const uint8_t local[6] = {0x02, 0x00, 203, 0, 113, 1}, remote[6] = {0x02, 0x01, 203, 0, 113, 1};
    if (std::memcmp(zt0->Mac, local, 6) != 0) _exit(13);
    if (system.DefaultGateway("zt0") != A("203.0.113.2")) _exit(14);
    uint8_t mac[6] = {};
    if (!system.NeighbourMac(A("203.0.113.2"), mac) || std::memcmp(mac, remote, 6) != 0) _exit(15);
    _exit(0);
  }
  ExpectChildPassed(child, "10 unshare, 11 ip, 12 not listed as a TUN with its peer, "
                           "13 local hardware address, 14 gateway, 15 peer's address");
}

// A real ARP exchange between two network namespaces of the test's own: a veth pair "za"
// (192.0.2.1/24) and "zb" (192.0.2.2/24). The kernel answers for zb's address, yet the
// neighbour table of za has no entry, so only the request finds zb's MAC.
TEST(NetworkInfoTest, ANeighbourMissingFromTheTableIsAskedByArp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto run = [](const char* command) { return std::system(command) == 0; };
    if (!EnterOwnNetworkNamespace()) _exit(10);
    // zb lives in a namespace of its own (a second child's), so the request's sender is not one
    // of its host's own addresses.
    int ready[2];
    if (pipe(ready) != 0) _exit(10);
    const pid_t self = getpid();
    const pid_t peer = fork();
    if (peer == 0) {
      e2e::EndWithTest(self);  // it would otherwise pause forever after a killed test
      if (unshare(CLONE_NEWNET) != 0) _exit(1);
      if (write(ready[1], "x", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    char x;
    if (peer < 0 || read(ready[0], &x, 1) != 1) _exit(10);
    const std::string there = "nsenter --net=/proc/" + std::to_string(peer) + "/ns/net ";
    const bool made = run(("ip link add za type veth peer name zb && ip link set zb netns " +
                           std::to_string(peer) + " && ip addr add 192.0.2.1/24 dev za && "
                           "ip link set za up && " + there + "ip addr add 192.0.2.2/24 dev zb && " +
                           there + "ip link set zb up")
                              .c_str());
    std::string mac;
    if (FILE* in = popen((there + "ip -o link show dev zb | sed -n 's|.*link/ether \\([0-9a-f:]*\\).*|\\1|p'")
                            .c_str(), "r")) {
      char text[32] = {};
      if (std::fgets(text, sizeof(text), in)) mac = text;
      pclose(in);
    }
    const auto end = [peer](int code) {
      kill(peer, SIGKILL);
      waitpid(peer, nullptr, 0);
      _exit(code);
    };
    if (!made || mac.empty()) end(11);
    const SystemNetworkInfo system;
    uint8_t got[6] = {};
    if (system.NeighbourMac(A("192.0.2.2"), got)) end(12);  // not learnt before the request
    if (!system.ResolveNeighbour(A("192.0.2.2"), got)) end(13);
    char text[32];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x\n", got[0], got[1], got[2],
                  got[3], got[4], got[5]);
    if (mac != text) end(14);
    // Nobody has 192.0.2.3: no answer within the wait.
    if (system.ResolveNeighbour(A("192.0.2.3"), got)) end(15);
    // No interface's network holds 198.51.100.1: nothing to ask from.
    if (system.ResolveNeighbour(A("198.51.100.1"), got)) end(16);
    end(0);
  }
  ExpectChildPassed(child, "10 unshare, 11 ip, 12 in the table already, 13 no answer, "
                           "14 wrong MAC, 15 a made-up answer, 16 asked off-network");
}

}  // namespace
}  // namespace zv::nat
