#include "engine/nat/ndis_api.h"

#include <gtest/gtest.h>

#include "engine/nat/tests/driver_rig.h"

namespace zv::nat {
namespace {

using testing::Address;
using testing::DriverRig;
using testing::FakeNetwork;
namespace k = api::code;

int Position(const api::TCP_AdapterList& list, const char* name) {
  for (uint32_t i = 0; i < list.AdapterCount; ++i)
    if (std::string(reinterpret_cast<const char*>(list.AdapterNameList[i])) == name)
      return static_cast<int>(i);
  return -1;
}

TEST(NdisApiTest, WithoutTheDaemonTheDeviceIsAbsentAndEveryRequestFails) {
  FakeNetwork network;
  CNdisApi client(::testing::TempDir() + "/no-such-zvndis.sock", network);  // the monitor runs too
  EXPECT_FALSE(client.IsDriverLoaded());
  EXPECT_EQ(client.GetVersion(), kVersionUnknown);
  api::TCP_AdapterList list{};
  EXPECT_FALSE(client.GetTcpipBoundAdaptersInfo(list));
  EXPECT_EQ(client.GetRedirectFiltersNum(1), 0u);
  EXPECT_FALSE(client.SetFirewallRule(Address("192.0.2.7"), htons(80)));
  EXPECT_FALSE(client.EnableWANLB(1));
  api::NAT_COUNT_DATA counters{};
  EXPECT_FALSE(client.GetNATCounters(counters));
  uint32_t addresses[4];
  uint32_t count = 4;
  EXPECT_FALSE(client.InitFullIPInformationByAdapterIndex(0, addresses, count));
  EXPECT_EQ(count, 4u);  // untouched
}

TEST(NdisApiTest, RequestsReachTheDriverWithTheirRecords) {
  DriverRig rig;
  FakeNetwork network;
  CNdisApi client(rig.SocketPath, network);
  ASSERT_TRUE(client.IsDriverLoaded());
  EXPECT_EQ(client.GetVersion(), api::kDriverVersion);

  api::TCP_AdapterList list{};
  ASSERT_TRUE(client.GetTcpipBoundAdaptersInfo(list));
  ASSERT_EQ(list.AdapterCount, 2u);
  const int wan = Position(list, "wan0");
  ASSERT_GE(wan, 0);
  EXPECT_EQ(+list.AdapterHandle[wan], rig.Handle("wan0"));
  EXPECT_GE(Position(list, "lan0"), 0);

  EXPECT_TRUE(client.SetFirewallRule(Address("192.0.2.7"), htons(8080)));
  EXPECT_TRUE(client.ResetFirewallPort(htons(8080)));
  EXPECT_TRUE(client.SetClientToNAT(rig.Handle("lan0"), Address("198.51.100.53")));
  // An adapter handle the driver never gave is refused by the driver.
  api::FWDRV_REDIRECT_FILTER stranger{};
  stranger.AdapterHandle = 0xBAD;
  EXPECT_FALSE(client.SetRedirectFilter(stranger));
  const auto rules = rig.Stages.Records<api::FIREWALL_RULE>(k::SetFirewallRule);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(+rules[0].Address, Address("192.0.2.7"));
  EXPECT_EQ(+rules[0].Port, htons(8080));
  const auto clients = rig.Stages.Records<api::NAT_CLIENT>(k::SetClientToNAT);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(+clients[0].AdapterHandle, rig.Handle("lan0"));
  EXPECT_EQ(+clients[0].DnsServer, Address("198.51.100.53"));

  rig.Stages.SetCounters(5000000000ull, 7);
  api::NAT_COUNT_DATA counters{};
  ASSERT_TRUE(client.GetNATCounters(counters));
  EXPECT_EQ(+counters.BytesToPublic, 5000000000ull);
  EXPECT_EQ(+counters.BytesToPrivate, 7u);
  api::PORT_NAT_DATA entry{};
  EXPECT_FALSE(client.GetLogEntry(entry));  // empty queue
}

TEST(NdisApiTest, AdapterAddressesComeFromTheInterfaceWithTheAdaptersMac) {
  DriverRig rig;
  FakeNetwork network;
  // The wire-side interface shares the adapter's MAC but holds no address: the TAP's count.
  network.AddFirst(InterfaceInfo{"rw0", 7, kLinkEthernet, {2, 0, 0, 0, 0, 2}, {}});
  CNdisApi client(rig.SocketPath, network);
  api::TCP_AdapterList list{};
  ASSERT_TRUE(client.GetTcpipBoundAdaptersInfo(list));
  uint32_t addresses[16] = {};
  uint32_t count = 16;
  ASSERT_TRUE(client.InitFullIPInformationByAdapterIndex(Position(list, "wan0"), addresses, count));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(addresses[0], Address("203.0.113.5"));
  count = 16;
  EXPECT_FALSE(client.InitFullIPInformationByAdapterIndex(2, addresses, count));  // = the count
  const uint8_t lanMac[6] = {2, 0, 0, 0, 0, 1}, other[6] = {2, 0, 0, 0, 0, 7};
  EXPECT_TRUE(client.isEthernetAdapter(lanMac));
  EXPECT_FALSE(client.isEthernetAdapter(other));
  EXPECT_EQ(client.UpdateGatewayByIp(Address("203.0.113.5")), Address("203.0.113.1"));
  EXPECT_EQ(client.UpdateGatewayByIp(Address("192.0.2.1")), 0u);
  EXPECT_EQ(client.GetDNSIp(), Address("198.51.100.53"));

  EXPECT_EQ(CNdisApi::AdapterFriendlyName("\\DEVICE\\NDISWANIP"), "WAN Network Interface (IP)");
  EXPECT_EQ(CNdisApi::AdapterFriendlyName("\\device\\NdisWanBh"), "WAN Network Interface (BH)");
  EXPECT_EQ(CNdisApi::AdapterFriendlyName("\\DEVICE\\NDISWANIPV6"), "WAN Network Interface (IPv6)");
  EXPECT_EQ(CNdisApi::AdapterFriendlyName("\\Device\\eth0"), "eth0");
  EXPECT_EQ(CNdisApi::AdapterFriendlyName("veth-lan"), "veth-lan");
}

// The administrator's table: entry 0 on wan0 (resolvable), entry 1 on an adapter the driver does
// not have, entry 2 on wan0 with an address that is not wan0's.
api::LB_AdapterList AdministratorTable() {
  api::LB_AdapterList table{};
  table.Count = 3;
  const uint8_t wan[6] = {2, 0, 0, 0, 0, 2}, gone[6] = {2, 0, 0, 0, 0, 8};
  std::memcpy(table.AdapterAddress[0], wan, 6);
  std::memcpy(table.AdapterAddress[1], gone, 6);
  std::memcpy(table.AdapterAddress[2], wan, 6);
  table.PublicAddress[0] = Address("203.0.113.5");
  table.PublicAddress[1] = Address("203.0.113.6");
  table.PublicAddress[2] = Address("203.0.113.77");
  table.Weight[0] = 1000;
  table.Weight[1] = 500;
  table.Weight[2] = 300;
  return table;
}

TEST(NdisApiTest, WanTableSendsOnlyResolvedEntriesAndAddressChangesResendOnlyWhatChanged) {
  DriverRig rig;
  FakeNetwork network;
  CNdisApi client(rig.SocketPath, network);
  ASSERT_TRUE(client.AddWANLBConfiguration(AdministratorTable()));
  auto sent = rig.Stages.Records<api::LB_AdapterList>(k::AddWANLBConfiguration);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].Count, 1u);
  EXPECT_EQ(+sent[0].PublicAddress[0], Address("203.0.113.5"));
  EXPECT_EQ(+sent[0].GatewayAddress[0][5], 0x99);
  EXPECT_EQ(+sent[0].Networks[0][0], Address("203.0.113.5"));
  EXPECT_EQ(+sent[0].Masks[0][0], Address("255.255.255.0"));
  EXPECT_EQ(+sent[0].Weight[0], 1000u);
  EXPECT_EQ(+sent[0].Available[0], 0u);  // the marks stay in the client's copy
  EXPECT_EQ(rig.Stages.Inputs(k::EnableWANLB).size(), 1u);
  api::LB_AdapterList stored{};
  client.GetCurrentLBConfiguration(stored);
  EXPECT_EQ(+stored.Available[0], 1u);
  EXPECT_EQ(+stored.Available[1], 0u);
  EXPECT_EQ(+stored.Available[2], 0u);

  client.AddressesChanged();  // nothing changed: nothing sent
  EXPECT_EQ(rig.Stages.Inputs(k::AddWANLBConfiguration).size(), 1u);

  network.SetGatewayKnown(false);
  client.AddressesChanged();  // the gateway no longer answers: the entry is withdrawn
  sent = rig.Stages.Records<api::LB_AdapterList>(k::AddWANLBConfiguration);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(+sent[1].Count, 0u);
}

TEST(NdisApiTest, AddressChangesAreIgnoredWhileLoadBalancingIsOff) {
  DriverRig rig;
  FakeNetwork network;
  CNdisApi client(rig.SocketPath, network);
  network.SetGatewayKnown(false);
  api::LB_AdapterList table = AdministratorTable();
  ASSERT_TRUE(client.AddWANLBConfiguration(table));  // nothing resolvable: not switched on
  EXPECT_TRUE(rig.Stages.Inputs(k::EnableWANLB).empty());
  network.SetGatewayKnown(true);
  client.AddressesChanged();
  EXPECT_EQ(rig.Stages.Inputs(k::AddWANLBConfiguration).size(), 1u);
}

}  // namespace
}  // namespace zv::nat
