// Frames carrying the adapter's own address as their source still meet the client blocks, even
// where they skip the chains: forging that address must not get a blocked client through.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/tests/driver_fixture.h"

namespace zv::driver::test {
namespace {

using platform::ndis::NdisStatus;

class BlockEveryClient : public TranslationStages {
 public:
  bool IsClientBlocked(AdapterBinding&, PacketBuffer&) override {
    ++Checked;
    return true;
  }
  int Checked = 0;
};

class OwnAddressTest : public DriverFixture {
 protected:
  void SetUp() override { StartDriver({}, &Stages); }
  BlockEveryClient Stages;
};

TEST_F(OwnAddressTest, BlockedClientsStayBlockedWhateverTheQueueMode) {
  auto ip = Ipv4Frame(UdpSegment(4));
  auto arp = EthernetHeader(0x0806, kHostMac, kPeerMac, 42);
  for (auto* frame : {&ip, &arp}) std::memcpy(frame->data() + 6, kHostMac, 6);
  const struct {
    const char* Name;
    const std::vector<uint8_t>* Frame;
    uint32_t Mode;
    int Received;
  } cases[] = {
      {"IPv4, mode 0", &ip, 0, 0},
      {"IPv4, chains", &ip, ndisapi::MSTCP_FLAG_SENT_LISTEN, 0},
      {"ARP, mode 0", &arp, 0, 1},  // no client to block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(Run(ndisapi::code::SetAdapterMode, U32s({Eth0Handle(), c.Mode}), 0),
              ndisapi::STATUS_SUCCESS);
    const int checked = Stages.Checked;
    Eth0.IndicateReceive(*c.Frame);
    EXPECT_EQ(static_cast<int>(Tcpip.TakeReceived().size()), c.Received);
    EXPECT_EQ(Stages.Checked - checked, c.Received ? 0 : 1);
  }
}

}  // namespace
}  // namespace zv::driver::test
