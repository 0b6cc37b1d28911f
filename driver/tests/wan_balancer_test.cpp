// WAN load balancing through the NAT: shares by weight and spare capacity, the backup adapter,
// sticky pairs and preferred networks, failover and return, and switching it off.
#include <gtest/gtest.h>

#include "driver/tests/nat_fixture.h"

namespace zv::driver::test {
namespace {

namespace k = ndisapi::code;

const uint8_t kGateway2Mac[6] = {0x02, 0, 0, 0, 0, 0x78};

class WanBalancerTest : public NatFixture {
 protected:
  void SetUp() override {
    NatFixture::SetUp();
    ASSERT_EQ(Run(k::EnableWANLB, U32s({1}), 0), ndisapi::STATUS_SUCCESS);
  }
  // eth0 (public 1.2.3.4) and wan2 (5.6.7.8) with these weights.
  void Install(uint32_t weight0, uint32_t weight1, uint32_t count = 2) {
    ndisapi::LB_AdapterList list{};
    list.Count = count;
    std::memcpy(list.AdapterAddress[0], kEth0Mac, 6);
    std::memcpy(list.AdapterAddress[1], kWan2Mac, 6);
    std::memcpy(list.GatewayAddress[0], kGatewayMac, 6);
    std::memcpy(list.GatewayAddress[1], kGateway2Mac, 6);
    list.PublicAddress[0] = kPublic;
    list.PublicAddress[1] = kPublic2;
    list.Networks[0][0] = Ip(198, 18, 0, 0);
    list.Masks[0][0] = Ip(255, 254, 0, 0);
    list.Weight[0] = weight0;
    list.Weight[1] = weight1;
    std::vector<uint8_t> bytes(sizeof(list));
    std::memcpy(bytes.data(), &list, sizeof(list));
    ASSERT_EQ(Run(k::AddWANLBConfiguration, bytes, 0), ndisapi::STATUS_SUCCESS);
  }
  // A new connection from a host to a server, with the tick count at tick; returns the adapter
  // its SYN left on ("eth0", "wan2", or "" when it left untranslated or not at all).
  std::string Connect(uint32_t tick, uint32_t server, uint16_t sourcePort = 1025,
                      uint32_t host = Ip(192, 168, 0, 10)) {
    Tick = tick;
    Tcpip.SendFrame("eth0", IpFrame(6, host, server, Tcp(sourcePort, 80, 0x02)));
    const auto on0 = Eth0.TakeSent(), on2 = Wan2.TakeSent();
    if (on0.size() + on2.size() != 1) return "?";
    const auto& f = on0.empty() ? on2[0] : on0[0];
    const uint32_t source = AddrAt(f, kIp + 12);
    if (!on0.empty()) return source == kPublic ? "eth0" : "";
    EXPECT_EQ(std::memcmp(f.data(), kGateway2Mac, 6), 0);
    EXPECT_EQ(std::memcmp(f.data() + 6, kWan2Mac, 6), 0);
    EXPECT_TRUE(ChecksumsValid(f));
    return source == kPublic2 ? "wan2" : "";
  }
  // New connections over 100 ticks, to 100 different servers: how many left on eth0.
  int Eth0Share() {
    int count = 0;
    for (uint32_t t = 0; t < 100; ++t)
      count += Connect(t, Ip(203, 0, static_cast<uint8_t>(Round), static_cast<uint8_t>(t))) ==
               "eth0";
    ++Round;
    return count;
  }

  const uint32_t kPublic2 = Ip(5, 6, 7, 8);
  int Round = 1;
};

TEST_F(WanBalancerTest, NewMappingsAreSharedByWeightAndSpareCapacity) {
  const struct {
    uint32_t Weight0, Weight1;
    uint32_t BytesOn0;  // received this second
    int Eth0Share;
  } cases[] = {
      {1000, 1000, 0, 51},
      {3000, 1000, 0, 76},
      {1000, 3000, 0, 26},
      {1000, 1000, 500 * 1024, 34},      // eth0 has half its capacity left
      {1000, 1000, 1000 * 1024 + 1, 0},  // eth0 is full
      {1, 1000, 0, 0},                   // eth0 is the backup
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Weight0 << "/" << c.Weight1 << " " << c.BytesOn0);
    Install(c.Weight0, c.Weight1);
    Nat->Balancer().CountReceived(kPublic, c.BytesOn0, false);
    EXPECT_EQ(Eth0Share(), c.Eth0Share);
  }
}

TEST_F(WanBalancerTest, RepliesReturnThroughTheAdapterTheHostSentOn) {
  Install(1000, 1000);
  ASSERT_EQ(Connect(99, kServer), "wan2");
  const auto reply = One(Receive(Wan2, IpFrame(6, kServer, kPublic2, Tcp(80, 50000, 0x12),
                                               kWan2Mac, kGateway2Mac)));
  EXPECT_EQ(AddrAt(reply, kIp + 16), Ip(192, 168, 0, 10));
  EXPECT_EQ(Be16At(reply, kL4 + 2), 1025);
  EXPECT_EQ(std::memcmp(reply.data(), kEth0Mac, 6), 0);      // as the host's frame came from
  EXPECT_EQ(std::memcmp(reply.data() + 6, kGatewayMac, 6), 0);
  EXPECT_TRUE(ChecksumsValid(reply));
}

TEST_F(WanBalancerTest, PairsAndPreferredNetworksKeepTheirAdapter) {
  Install(1000, 1000);
  ASSERT_EQ(Connect(99, kServer, 1025), "wan2");
  // The same host to the same server sticks to wan2 whatever the tick.
  EXPECT_EQ(Connect(1, kServer, 1026), "wan2");
  // Another host balances afresh.
  EXPECT_EQ(Connect(1, kServer, 1025, Ip(192, 168, 0, 11)), "eth0");
  // eth0's network stays on eth0.
  EXPECT_EQ(Connect(99, Ip(198, 19, 1, 1)), "eth0");
  // Unused for 120 seconds, the pair is forgotten.
  Seconds(120);
  EXPECT_EQ(Connect(1, kServer, 1027), "eth0");
}

TEST_F(WanBalancerTest, AnAdapterWithoutRepliesLeavesServiceForTenSeconds) {
  Install(1000, 1000);
  ASSERT_EQ(Connect(1, kServer), "eth0");
  const auto data = IpFrame(6, Ip(192, 168, 0, 10), kServer, Tcp(1025, 80, 0x10));
  for (int i = 0; i < 19; ++i) Tcpip.SendFrame("eth0", data);
  Seconds(1);
  EXPECT_TRUE(Nat->Balancer().Available(0));  // 20 packets: the SYN and 19 more
  Tcpip.SendFrame("eth0", data);
  Eth0.TakeSent();
  Seconds(1);
  ASSERT_FALSE(Nat->Balancer().Available(0));
  EXPECT_EQ(Eth0Share(), 0);
  // wan2 sent 100 SYNs; one answer keeps it in service.
  Receive(Wan2, IpFrame(6, Ip(203, 0, 1, 0), kPublic2, Tcp(80, 50001, 0x12), kWan2Mac,
                        kGateway2Mac));
  Seconds(9);
  EXPECT_FALSE(Nat->Balancer().Available(0));
  Seconds(1);
  EXPECT_TRUE(Nat->Balancer().Available(0));
  EXPECT_EQ(Eth0Share(), 51);
  // Replies keep an adapter in service.
  for (int i = 0; i < 30; ++i) Tcpip.SendFrame("eth0", data);
  Eth0.TakeSent();
  Receive(Eth0, FromWan(6, kServer, kPublic, Tcp(80, 50000, 0x10)));
  Seconds(2);
  EXPECT_TRUE(Nat->Balancer().Available(0));
}

TEST_F(WanBalancerTest, WithNothingInServiceAMappingStaysOnItsOwnAdapter) {
  Install(1000, 1000);
  Connect(1, kServer, 1025);
  Connect(99, kServer, 1025, Ip(192, 168, 0, 11));
  const auto on0 = IpFrame(6, Ip(192, 168, 0, 10), kServer, Tcp(1025, 80, 0x10));
  const auto on2 = IpFrame(6, Ip(192, 168, 0, 11), kServer, Tcp(1025, 80, 0x10));
  for (int i = 0; i < 21; ++i) {
    Tcpip.SendFrame("eth0", on0);
    Tcpip.SendFrame("eth0", on2);
  }
  Eth0.TakeSent();
  Wan2.TakeSent();
  Seconds(1);
  ASSERT_FALSE(Nat->Balancer().Available(0));
  ASSERT_FALSE(Nat->Balancer().Available(1));
  EXPECT_EQ(Connect(50, Ip(203, 0, 113, 77)), "eth0");
}

TEST_F(WanBalancerTest, SwitchedOffOrEmptyItTranslatesNoMore) {
  Install(1000, 1000);
  ASSERT_EQ(Run(k::EnableWANLB, U32s({0}), 0), ndisapi::STATUS_SUCCESS);
  EXPECT_EQ(Connect(1, kServer), "");
  ASSERT_EQ(Run(k::SetProviderToNAT, U32s({HandleOf("eth0"), kPublic, 0}), 0),
            ndisapi::STATUS_SUCCESS);
  EXPECT_EQ(Connect(1, kServer, 2000), "eth0");

  ASSERT_EQ(Run(k::EnableWANLB, U32s({1}), 0), ndisapi::STATUS_SUCCESS);
  Install(1000, 1000, 0);
  EXPECT_FALSE(Nat->Balancer().Enabled());
}

}  // namespace
}  // namespace zv::driver::test
