// What DriverStages leaves to the NAT stages it is given: packets no earlier stage translated,
// the commands it does not own, and the first part of the tick.
#include "driver/driver_stages.h"

#include "driver/tests/stage_fixture.h"

namespace zv::driver::test {
namespace {

namespace api = ndisapi;
namespace code = ndisapi::code;

// Counts the packets, commands and ticks that reach the NAT position behind DriverStages. The
// packet methods return Pass, so counting does not stop a frame. The fixture hands this object to
// DriverStages, and the test compares the counts after sending traffic through the driver.
class CountingNat : public TranslationStages {
 public:
  StageResult NatInbound(AdapterBinding&, PacketBuffer&) override {
    ++Inbound;
    return StageResult::Pass;
  }
  StageResult NatOutbound(AdapterBinding&, PacketBuffer&) override {
    ++Outbound;
    return StageResult::Pass;
  }
  void OnSecondTimer() override { ++Ticks; }
  // Returning true claims the command, which lets Run report success although nothing is written
  // to the output.
  bool RunCommand(uint32_t commandCode, AdapterBinding*, std::span<const uint8_t>,
                  std::span<uint8_t>, uint32_t&) override {
    Commands.push_back(commandCode);
    return true;
  }
  int Inbound = 0, Outbound = 0, Ticks = 0;
  std::vector<uint32_t> Commands;
};

class DriverStagesTest : public DriverFixture {
 protected:
  void SetUp() override {
    // StartDriver comes first because it creates the driver that Attach dereferences.
    StartDriver({}, &Stages);
    Stages.Attach(*Driver);
  }
  CountingNat Nat;
  DriverStages Stages{&Nat};
};

TEST_F(DriverStagesTest, TheNatStagesGetWhatNoEarlierStageTook) {
  api::PROXY_REDIRECTION_RULE rule{{1, 0, 0}, Port(80), Addr("192.168.1.1"), Port(8080)};
  std::vector<uint8_t> input(sizeof(rule));
  std::memcpy(input.data(), &rule, sizeof(rule));
  ASSERT_EQ(Run(code::SetProxyRedirectionRule, input, 0), api::STATUS_SUCCESS);

  Eth0.IndicateReceive(BuildFrame({.DestinationPort = 80}));  // diverted: NAT skipped
  Eth0.IndicateReceive(BuildFrame({.DestinationPort = 443}));
  Tcpip.SendFrame("eth0", BuildFrame({.DestinationPort = 443}));
  // Two frames came in but only the one to port 443 counts; the rule took the one to port 80.
  EXPECT_EQ(Nat.Inbound, 1);
  EXPECT_EQ(Nat.Outbound, 1);

  ASSERT_EQ(Run(code::GetNATCounters, {}, 16), api::STATUS_SUCCESS);
  // The list holds one code, so the earlier SetProxyRedirectionRule never came this far.
  EXPECT_EQ(Nat.Commands, std::vector<uint32_t>{code::GetNATCounters});
  Driver->RunSecondTimer();
  EXPECT_EQ(Nat.Ticks, 1);
}

}  // namespace
}  // namespace zv::driver::test
