#include "engine/nat/network_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zv::nat {
namespace {

uint32_t A(const char* dotted) { return inet_addr(dotted); }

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

}  // namespace
}  // namespace zv::nat
