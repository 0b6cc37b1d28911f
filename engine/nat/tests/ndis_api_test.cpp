/*
 * Tests CNdisApi against a driver core that runs in the test process. Most tests build a
 * DriverRig, a FakeNetwork and a client on the rig's socket, call the client, and then check both
 * its answer and what arrived at the far side: recorded commands, frames on the in-memory adapters
 * or signals on an eventfd. The client is declared last so that it is destroyed first, while the
 * server and the network it was given still exist. The load balancing tests change the fake
 * network between calls and count the tables that were sent.
 */
#include "engine/nat/ndis_api.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <gtest/gtest.h>

#include <functional>

#include "engine/nat/tests/driver_rig.h"

namespace zv::nat {
namespace {

using testing::Address;
using testing::DriverRig;
using testing::FakeNetwork;
namespace k = api::code;

// Finds an adapter's index by name, so the tests do not depend on the order in which the driver
// lists its adapters. Returns -1 when the name is not in the list.
int Position(const api::TCP_AdapterList& list, const char* name) {
  for (uint32_t i = 0; i < list.AdapterCount; ++i)
    if (std::string(reinterpret_cast<const char*>(list.AdapterNameList[i])) == name)
      return static_cast<int>(i);
  return -1;
}

// A client can be built without a daemon at its socket path. Requests then report failure through
// their normal results: false, a count of 0 or kVersionUnknown.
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
  // On input count is the room in the array. A failed call must leave it at 4, so a caller cannot
  // take it for a number of addresses found.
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
  // The unary plus makes a temporary value of the field, because EXPECT_EQ takes its arguments by
  // reference and should not bind to a field inside the driver's record. The same form is used for
  // record fields throughout these tests.
  EXPECT_EQ(+list.AdapterHandle[wan], rig.Handle("wan0"));
  EXPECT_GE(Position(list, "lan0"), 0);

  EXPECT_TRUE(client.SetFirewallRule(Address("192.0.2.7"), htons(8080)));
  EXPECT_TRUE(client.ResetFirewallPort(htons(8080)));
  EXPECT_TRUE(client.SetClientToNAT(rig.Handle("lan0"), Address("198.51.100.53")));
  // An adapter handle the driver never gave is refused by the driver.
  api::FWDRV_REDIRECT_FILTER stranger{};
  stranger.AdapterHandle = 0xBAD;
  EXPECT_FALSE(client.SetRedirectFilter(stranger));
  // The stages record each command under its own code, so the ResetFirewallPort call above does
  // not appear here and exactly one rule is expected.
  const auto rules = rig.Stages.Records<api::FIREWALL_RULE>(k::SetFirewallRule);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(+rules[0].Address, Address("192.0.2.7"));
  // The port is compared in network order, as it was passed in: the client must not swap it on the
  // way.
  EXPECT_EQ(+rules[0].Port, htons(8080));
  const auto clients = rig.Stages.Records<api::NAT_CLIENT>(k::SetClientToNAT);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(+clients[0].AdapterHandle, rig.Handle("lan0"));
  EXPECT_EQ(+clients[0].DnsServer, Address("198.51.100.53"));

  // 5000000000 is above the 32-bit limit of 4294967295, so a counter cut to 32 bits anywhere on
  // the way would fail the check below.
  rig.Stages.SetCounters(5000000000ull, 7);
  api::NAT_COUNT_DATA counters{};
  ASSERT_TRUE(client.GetNATCounters(counters));
  EXPECT_EQ(+counters.BytesToPublic, 5000000000ull);
  EXPECT_EQ(+counters.BytesToPrivate, 7u);
  api::PORT_NAT_DATA entry{};
  // Nothing was queued in the rig, so the stages refuse the query. This false is the end mark that
  // a loop reading log entries relies on.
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
  // count goes in as the room (16) and comes back as the number of addresses (1). The single
  // result must be wan0's, although rw0 has the same MAC and is listed earlier.
  ASSERT_TRUE(client.InitFullIPInformationByAdapterIndex(Position(list, "wan0"), addresses, count));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(addresses[0], Address("203.0.113.5"));
  // Set again because the call before replaced the room with its result.
  count = 16;
  // The driver lists two adapters, so the valid indexes are 0 and 1.
  EXPECT_FALSE(client.InitFullIPInformationByAdapterIndex(2, addresses, count));  // = the count
  const uint8_t lanMac[6] = {2, 0, 0, 0, 0, 1}, other[6] = {2, 0, 0, 0, 0, 7};
  EXPECT_TRUE(client.isEthernetAdapter(lanMac));
  EXPECT_FALSE(client.isEthernetAdapter(other));
  EXPECT_EQ(client.UpdateGatewayByIp(Address("203.0.113.5")), Address("203.0.113.1"));
  // lan0 holds this address but has no default gateway, which is reported as 0.
  EXPECT_EQ(client.UpdateGatewayByIp(Address("192.0.2.1")), 0u);
  EXPECT_EQ(client.GetDNSIp(), Address("198.51.100.53"));
  EXPECT_EQ(client.UpdateDNSByIp(Address("203.0.113.5")), Address("198.51.100.53"));
  EXPECT_EQ(client.UpdateDNSByIp(Address("203.0.113.99")), 0u);  // no interface holds it

  const uint8_t wanMac[6] = {2, 0, 0, 0, 0, 2};
  uint32_t first = 0, index = 0;
  // Looks the interface up by MAC and returns its first address and its index. The index must be
  // 3, wan0's, and not 7, which belongs to the rw0 entry without an address.
  ASSERT_TRUE(client.InitIPInformation(wanMac, false, first, index));
  EXPECT_EQ(first, Address("203.0.113.5"));
  EXPECT_EQ(index, 3u);
  // The index found above leads to wan0's MTU of 1492, index 2 is lan0 with 1500, and an index
  // that no interface has gives 0.
  EXPECT_EQ(client.InitMTUInformation(index), 1492);
  EXPECT_EQ(client.InitMTUInformation(2), 1500);
  EXPECT_EQ(client.InitMTUInformation(99), 0);
  EXPECT_FALSE(client.InitIPInformation(other, false, first, index));

  // The known names match in any letter case. NDISWANIPV6 begins with NDISWANIP, so a match on the
  // beginning alone would give the wrong text. Other names lose their device prefix, and a name
  // without one is returned as it is.
  EXPECT_EQ(CNdisApi::AdapterFriendlyName("\\DEVICE\\NDISWANIP"), "WAN Network Interface (IP)");
  EXPECT_EQ(CNdisApi::AdapterFriendlyName("\\device\\NdisWanBh"), "WAN Network Interface (BH)");
  EXPECT_EQ(CNdisApi::AdapterFriendlyName("\\DEVICE\\NDISWANIPV6"), "WAN Network Interface (IPv6)");
  EXPECT_EQ(CNdisApi::AdapterFriendlyName("\\Device\\eth0"), "eth0");
  EXPECT_EQ(CNdisApi::AdapterFriendlyName("veth-lan"), "veth-lan");
}

// An eventfd the test owns; Signalled() tells whether the driver wrote to it.
struct Event {
  // Non-blocking, so that Signalled returns false when nothing was written; a blocking read would
  // hang the test.
  Event() : Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Event() { close(Fd); }
  // The read also sets the eventfd's counter back to 0, so each call reports only the signals
  // since the call before.
  bool Signalled() const {
    uint64_t value = 0;
    return read(Fd, &value, sizeof(value)) == sizeof(value) && value > 0;
  }
  int Fd;
};

// Builds a frame with every byte set to mark, so a test can recognise it by its content. length
// must not exceed the record's Buffer, since memset fills that many bytes.
api::PacketRecord Frame(uint8_t mark, uint32_t length = 60) {
  api::PacketRecord record{};
  record.DeviceFlags = api::PACKET_FLAG_ON_SEND;
  record.Length = length;
  std::memset(record.Buffer, mark, length);
  return record;
}

// Every operation the engine itself does not send, one case each, against the driver core.
TEST(NdisApiTest, PacketQueueFilterAndEventOperationsGetTheDriversAnswers) {
  DriverRig rig;
  FakeNetwork network;
  CNdisApi client(rig.SocketPath, network);
  ASSERT_TRUE(client.IsDriverLoaded());
  const uint32_t lan = rig.Handle("lan0"), wan = rig.Handle("wan0");
  namespace ndis = platform::ndis;

  // The cases share one rig and one client and run in the order listed, so each must take out the
  // frames it sent and clear the events it set. An ASSERT inside a case returns from that lambda
  // only, and the cases after it still run.
  const struct {
    const char* Name;
    std::function<void()> Check;
  } Cases[] = {
      {"GetBytesReturned after GetVersion",
       [&] {
         EXPECT_EQ(client.GetVersion(), api::kDriverVersion);
         EXPECT_TRUE(client.ResetPacketFilterTable());
         // The count belongs to the latest request: 0 after the reset, which has no output, then 4
         // after the direct GetVersion call that fills a uint32_t.
         EXPECT_EQ(client.GetBytesReturned(), 0u);
         uint32_t v = 0;
         ASSERT_TRUE(client.DeviceIoControl(k::GetVersion, nullptr, 0, &v, 4));
         EXPECT_EQ(client.GetBytesReturned(), 4u);
       }},
      {"SendPacketToAdapter puts the frame on the wire",
       [&] {
         api::ETH_REQUEST request{wan, Frame(0x11, 100)};
         ASSERT_TRUE(client.SendPacketToAdapter(request));
         // TakeSent is checked for exactly one frame of 100 bytes, so neither padding nor the
         // unused part of the record's buffer may reach the wire.
         const auto sent = rig.Wan.TakeSent();
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0], std::vector<uint8_t>(100, 0x11));
         // One byte above the largest frame length must be refused.
         request.Packet.Length = api::kMaxFrameLength + 1;
         EXPECT_FALSE(client.SendPacketToAdapter(request));
       }},
      {"SendPacketToMstcp indicates the frame to the stack",
       [&] {
         const api::ETH_REQUEST request{lan, Frame(0x22)};
         ASSERT_TRUE(client.SendPacketToMstcp(request));
         // The frame goes up and not out: the in-memory protocol bound to lan0 receives it.
         const auto received = rig.Tcpip.TakeReceived();
         ASSERT_EQ(received.size(), 1u);
         EXPECT_EQ(received[0], std::vector<uint8_t>(60, 0x22));
       }},
      {"SendPacketsToAdapter and SendPacketsToMstcp carry every record",
       [&] {
         // Two different lengths show that each record keeps its own: the second frame must arrive
         // with 1514 bytes, not 64.
         const api::PacketRecord frames[] = {Frame(1, 64), Frame(2, 1514)};
         ASSERT_TRUE(client.SendPacketsToAdapter(wan, frames));
         const auto sent = rig.Wan.TakeSent();
         ASSERT_EQ(sent.size(), 2u);
         EXPECT_EQ(sent[1].size(), 1514u);
         ASSERT_TRUE(client.SendPacketsToMstcp(lan, frames));
         EXPECT_EQ(rig.Tcpip.TakeReceived().size(), 2u);
       }},
      {"ReadPacket, ReadPackets and the queue size: nothing is ever queued",
       [&] {
         api::ETH_REQUEST request{lan, {}};
         EXPECT_FALSE(client.ReadPacket(request));
         api::PacketRecord records[2];
         uint32_t read = 7;
         EXPECT_FALSE(client.ReadPackets(lan, records, read));
         // Starts at 9 so that the 0 below proves an answer was written.
         uint32_t size = 9;
         ASSERT_TRUE(client.GetAdapterPacketQueueSize(lan, size));
         EXPECT_EQ(size, 0u);
         EXPECT_TRUE(client.FlushAdapterPacketQueue(lan));
         // Flushing an empty queue succeeds, but a handle the driver never gave is still an error.
         EXPECT_FALSE(client.FlushAdapterPacketQueue(0xBAD));
       }},
      {"SetAdapterMode is read back by GetAdapterMode",
       [&] {
         ASSERT_TRUE(client.SetAdapterMode({lan, api::MSTCP_FLAG_LOOPBACK_FILTER}));
         api::ADAPTER_MODE mode{lan, 0};
         ASSERT_TRUE(client.GetAdapterMode(mode));
         EXPECT_EQ(+mode.Flags, api::MSTCP_FLAG_LOOPBACK_FILTER);
         api::ADAPTER_MODE stranger{0xBAD, 5};
         EXPECT_FALSE(client.GetAdapterMode(stranger));
         // A failed query leaves the caller's flags as they were.
         EXPECT_EQ(+stranger.Flags, 5u);
       }},
      {"SetPacketEvent registers and clears",
       [&] {
         Event event;
         EXPECT_TRUE(client.SetPacketEvent(lan, event.Fd));
         EXPECT_TRUE(client.SetPacketEvent(lan, -1));
         EXPECT_FALSE(client.SetPacketEvent(0xBAD, event.Fd));
       }},
      {"Hardware packet filter set and query pass through to the adapter",
       [&] {
         ASSERT_TRUE(client.SetHwPacketFilter(wan, 0x0B));
         uint32_t filter = 0;
         ASSERT_TRUE(client.GetHwPacketFilter(wan, filter));
         // The value set through the driver is read back from the adapter; the failed query below
         // must leave its output at 0x77.
         EXPECT_EQ(filter, 0x0Bu);
         uint32_t untouched = 0x77;
         EXPECT_FALSE(client.GetHwPacketFilter(0xBAD, untouched));
         EXPECT_EQ(untouched, 0x77u);
         // The request is a header followed by its data in one buffer, here 4 data bytes, which is
         // also the length given in the header.
         std::vector<uint8_t> unknown(sizeof(api::PACKET_OID_DATA) + 4);
         const api::PACKET_OID_DATA head{wan, 0x00FFEEDD, 4};
         std::memcpy(unknown.data(), &head, sizeof(head));
         EXPECT_FALSE(client.PktvecRequest(unknown, false));  // an OID the adapter refuses
       }},
      {"Static filter table: set, size, read back with stamps, reset",
       [&] {
         // The table is a 4-byte count followed by that many filters of kStaticFilterSize bytes.
         // The filler 0x5A makes it visible which bytes the driver changes.
         std::vector<uint8_t> table(4 + 2 * api::kStaticFilterSize, 0x5A);
         const uint32_t two = 2;
         std::memcpy(table.data(), &two, 4);
         ASSERT_TRUE(client.SetPacketFilterTable(table));
         uint32_t count = 0;
         ASSERT_TRUE(client.GetPacketFilterTableSize(count));
         EXPECT_EQ(count, 2u);
         std::vector<uint8_t> copy(table.size());
         ASSERT_TRUE(client.GetPacketFilterTable(copy));
         EXPECT_EQ(copy[4], 0x5A);  // the filter's own bytes pass unchanged
         uint32_t counter = 1;
         // The counters were sent as 0x5A bytes and read back as 0, so the driver sets them itself
         // when it takes the table. The offset skips the 4-byte count and then goes to the
         // counters of the first filter.
         std::memcpy(&counter, copy.data() + 4 + api::kStaticFilterCountersOffset, 4);
         EXPECT_EQ(counter, 0u);  // statistics start at 0
         // One byte less than the full table is refused; the driver does not return a part of it.
         std::vector<uint8_t> tooSmall(table.size() - 1);
         EXPECT_FALSE(client.GetPacketFilterTable(tooSmall));
         ASSERT_TRUE(client.GetPacketFilterTableResetStats(copy));
         ASSERT_TRUE(client.ResetPacketFilterTable());
         ASSERT_TRUE(client.GetPacketFilterTableSize(count));
         EXPECT_EQ(count, 0u);
       }},
      {"A WAN line-up signals the WAN event and is listed by GetRasLinks",
       [&] {
         Event event;
         ASSERT_TRUE(client.SetWANEvent(event.Fd));
         ndis::WanLineUp lineUp;
         lineUp.LinkSpeed = 560;
         lineUp.MaximumTotalSize = 1500;
         std::memcpy(lineUp.RemoteAddress, "\x20\x41\x09\x09\x09\x09", 6);
         lineUp.ProtocolBuffer.assign(16, 0xAB);
         // The adapter reports the line-up as a status indication. The event must be signalled by
         // the time this call returns, because the next line checks it without waiting.
         rig.Wan.IndicateStatus(ndis::NDIS_STATUS_WAN_LINE_UP, &lineUp);
         EXPECT_TRUE(event.Signalled());
         auto links = std::make_unique<api::RAS_LINKS>();
         ASSERT_TRUE(client.GetRasLinks(wan, *links));
         ASSERT_EQ(+links->nNumberOfLinks, 1u);
         EXPECT_EQ(+links->RasLinks[0].LinkSpeed, 560u);
         EXPECT_EQ(links->RasLinks[0].RemoteAddress[5], 9);
         // The event is taken back before Event's destructor closes the descriptor, so the
         // registration does not outlive it.
         ASSERT_TRUE(client.SetWANEvent(-1));
       }},
      {"Closing and opening an adapter signals the adapter-list event",
       [&] {
         Event event;
         ASSERT_TRUE(client.SetAdapterListChangeEvent(event.Fd));
         rig.Tcpip.Close(rig.Layer, "lan0");
         EXPECT_TRUE(event.Signalled());
         ASSERT_TRUE(rig.Tcpip.Open(rig.Layer, "lan0"));
         // The check above emptied the counter, so this one proves that opening the adapter sent a
         // signal of its own.
         EXPECT_TRUE(event.Signalled());
         ASSERT_TRUE(client.SetAdapterListChangeEvent(-1));
       }},
      {"GetNATPortsTableSize and GetNATPortsTable per protocol",
       [&] {
         // The last three values are ports: the first two in network order and the public one,
         // 50000, in host order, as the driver keeps them.
         const api::PORT_NAT_DATA mapping{6, Address("198.51.100.9"), Address("192.0.2.7"),
                                          htons(80), htons(40001), 50000};
         rig.Stages.SetTcpPorts({mapping, mapping});
         uint32_t count = 0;
         ASSERT_TRUE(client.GetNATPortsTableSize(6, count));
         EXPECT_EQ(count, 2u);
         // 17 is UDP, for which the stages hold no mappings; the call succeeds and overwrites the
         // 2 from before with 0.
         ASSERT_TRUE(client.GetNATPortsTableSize(17, count));
         EXPECT_EQ(count, 0u);
         // Room for one record while two mappings exist: the call still succeeds and got says how
         // many were filled in.
         api::PORT_NAT_DATA entries[1];
         uint32_t got = 0;
         ASSERT_TRUE(client.GetNATPortsTable(6, entries, got));
         ASSERT_EQ(got, 1u);  // as many as fit
         EXPECT_EQ(+entries[0].PrivateAddress, Address("192.0.2.7"));
         EXPECT_EQ(+entries[0].PublicPort, 50000);
       }},
  };
  for (const auto& c : Cases) {
    // Adds the case's name to any failure message, since the checks all run from this one loop.
    SCOPED_TRACE(c.Name);
    c.Check();
  }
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
  // Of the administrator's three entries only the first resolves, so the table that reaches the
  // driver has Count 1 and its entry moves up to index 0.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].Count, 1u);
  EXPECT_EQ(+sent[0].PublicAddress[0], Address("203.0.113.5"));
  // 0x99 ends the MAC held in the neighbour table, so the gateway was resolved without ARP.
  EXPECT_EQ(+sent[0].GatewayAddress[0][5], 0x99);
  EXPECT_EQ(+sent[0].Networks[0][0], Address("203.0.113.5"));
  EXPECT_EQ(+sent[0].Masks[0][0], Address("255.255.255.0"));
  EXPECT_EQ(+sent[0].Weight[0], 1000u);
  EXPECT_EQ(+sent[0].Available[0], 0u);  // the marks stay in the client's copy
  // The client switches load balancing on by itself once an entry resolves; the test never calls
  // EnableWANLB.
  EXPECT_EQ(rig.Stages.Inputs(k::EnableWANLB).size(), 1u);
  api::LB_AdapterList stored{};
  // The client's own copy keeps the administrator's entries at their places, with Available
  // telling which of them resolved: 1, 0, 0.
  client.GetCurrentLBConfiguration(stored);
  EXPECT_EQ(+stored.Available[0], 1u);
  EXPECT_EQ(+stored.Available[1], 0u);
  EXPECT_EQ(+stored.Available[2], 0u);

  client.AddressesChanged();  // nothing changed: nothing sent
  EXPECT_EQ(rig.Stages.Inputs(k::AddWANLBConfiguration).size(), 1u);

  // ARP answers are off by default in FakeNetwork, so neither lookup can find the gateway's MAC
  // any more.
  network.SetGatewayKnown(false);
  client.AddressesChanged();  // the gateway no longer answers: the entry is withdrawn
  sent = rig.Stages.Records<api::LB_AdapterList>(k::AddWANLBConfiguration);
  ASSERT_EQ(sent.size(), 2u);
  // The withdrawal is sent as a table with Count 0, so the driver stops using the old entry.
  EXPECT_EQ(+sent[1].Count, 0u);
}

// With the neighbour table empty and ARP answering, the MAC must be the one ending in 0x98. It is
// checked twice: in a direct UpdateRouter call and in the table sent to the driver.
TEST(NdisApiTest, AGatewayMissingFromTheNeighbourTableIsAskedByArp) {
  DriverRig rig;
  FakeNetwork network;
  network.SetGatewayKnown(false);
  network.SetArpAnswers(true);
  CNdisApi client(rig.SocketPath, network);
  uint8_t mac[6] = {};
  ASSERT_TRUE(client.UpdateRouter(Address("203.0.113.1"), mac));
  EXPECT_EQ(mac[5], 0x98);
  ASSERT_TRUE(client.AddWANLBConfiguration(AdministratorTable()));
  const auto sent = rig.Stages.Records<api::LB_AdapterList>(k::AddWANLBConfiguration);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].Count, 1u);
  EXPECT_EQ(+sent[0].GatewayAddress[0][5], 0x98);
  network.SetArpAnswers(false);
  const uint8_t untouched[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(mac, untouched, 6);
  // With both lookups failing, the caller's buffer must keep its bytes 1 to 6, so an address known
  // from before is not lost.
  EXPECT_FALSE(client.UpdateRouter(Address("203.0.113.1"), mac));
  EXPECT_EQ(std::memcmp(mac, untouched, 6), 0);
}

TEST(NdisApiTest, AddressChangesAreIgnoredWhileLoadBalancingIsOff) {
  DriverRig rig;
  FakeNetwork network;
  CNdisApi client(rig.SocketPath, network);
  network.SetGatewayKnown(false);
  api::LB_AdapterList table = AdministratorTable();
  // The call succeeds and still sends one table although no entry resolves. That table is the
  // single one counted at the end.
  ASSERT_TRUE(client.AddWANLBConfiguration(table));  // nothing resolvable: not switched on
  EXPECT_TRUE(rig.Stages.Inputs(k::EnableWANLB).empty());
  // The gateway is resolvable from here on, so only the switched-off state can keep
  // AddressesChanged from sending a second table.
  network.SetGatewayKnown(true);
  client.AddressesChanged();
  EXPECT_EQ(rig.Stages.Inputs(k::AddWANLBConfiguration).size(), 1u);
}

}  // namespace
}  // namespace zv::nat
