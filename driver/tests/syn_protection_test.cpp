// Client blocks and SYN-flood protection through both chains and the one-second timer: levels,
// lifetimes, the forged RST|ACK, SYN-ACK limits and the level reports.
#include "driver/syn_protection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "driver/client_blocks.h"
#include "driver/tests/stage_fixture.h"

namespace zv::driver::test {
namespace {

namespace api = ndisapi;
namespace code = ndisapi::code;
using platform::ndis::NdisEvent;

// The same addresses as PacketSpec's defaults, so a spec that leaves out its destination or port
// still goes to port 80 of this server.
constexpr const char* kServer = "198.51.100.7";
constexpr const char* kClient = "203.0.113.5";

// Threshold is a number of half-open connections and Lifetime a number of timer seconds.
// SynAckLimit ends up in the record's SynAckRetries.
struct Level {
  uint32_t Value, Threshold, Lifetime, SynAckLimit;
};

// The record is zeroed first, so levels not listed stay all zero. The port goes in as network byte
// order, as LevelOf(Port(80)) expects below.
std::unique_ptr<api::SYN_PORT> SynPort(uint16_t port, std::initializer_list<Level> levels) {
  auto record = std::make_unique<api::SYN_PORT>();
  std::memset(record.get(), 0, sizeof(*record));
  record->Port = Port(port);
  size_t i = 0;
  for (const Level& l : levels) {
    record->LevelValue[i] = l.Value;
    record->LowerThreshold[i] = l.Threshold;
    record->Lifetime[i] = l.Lifetime;
    record->SynAckRetries[i] = l.SynAckLimit;
    ++i;
  }
  return record;
}

// The server's SYN-ACK to a client port, and the client's answer to it.
PacketSpec SynAck(uint16_t clientPort, uint16_t serverPort = 80) {
  // Flags 0x12 are SYN and ACK. The numbers matter later: the client must acknowledge 5000 + 1 =
  // 5001, and its own next sequence is 1001.
  return {.Source = kServer, .SourcePort = serverPort, .Destination = kClient,
          .DestinationPort = clientPort, .Flags = 0x12, .Sequence = 5000, .Acknowledgement = 1001};
}
// The default acknowledgement completes the handshake that SynAck opens. Any other value lets a
// test send an ACK that does not match.
PacketSpec ClientAck(uint16_t clientPort, uint32_t acknowledgement = 5001) {
  return {.Source = kClient, .SourcePort = clientPort, .Destination = kServer,
          .DestinationPort = 80, .Flags = 0x10, .Sequence = 1001,
          .Acknowledgement = acknowledgement};
}

class SynProtectionTest : public StageFixture {
 protected:
  void Protect(uint16_t port, std::initializer_list<Level> levels) {
    auto record = SynPort(port, levels);
    std::vector<uint8_t> input(sizeof(api::SYN_PORT));
    std::memcpy(input.data(), record.get(), input.size());
    ASSERT_EQ(Run(code::SetSYNPort, input, 0), api::STATUS_SUCCESS);
  }
  // The level value and port GetSYNEntry reports (zeros when nothing changed).
  std::pair<uint32_t, uint16_t> SynEntry() {
    // The six bytes are a 32-bit level value and then the port, high byte first: 0, 80 reads as
    // 80.
    std::vector<uint8_t> out;
    EXPECT_EQ(Run(code::GetSYNEntry, {}, 6, &out), api::STATUS_SUCCESS);
    if (out.size() != 6) return {};
    return {U32At(out, 0), static_cast<uint16_t>(out[4] << 8 | out[5])};
  }
  uint32_t Block(uint32_t commandCode, const char* address, uint16_t port) {
    // Address and port are both in network byte order, which is how the rule is compared with
    // packet headers.
    api::FIREWALL_RULE rule{Addr(address), Port(port)};
    return Run(commandCode, Bytes(rule), 0);
  }
};

TEST_F(SynProtectionTest, ABlockedClientLosesOnlyItsTcpPacketsToThePort) {
  ASSERT_EQ(Block(code::SetFirewallRule, kClient, 80), api::STATUS_SUCCESS);
  ASSERT_EQ(Block(code::SetFirewallRule, kClient, 80), api::STATUS_SUCCESS);
  ASSERT_EQ(Block(code::SetFirewallRule, "203.0.113.6", 80), api::STATUS_SUCCESS);
  // Source port and protocol come from the defaults: port 40000, TCP. Each later packet changes
  // one property of this one, so whatever passes shows which property the block depends on.
  const PacketSpec toHttp{.Source = kClient, .Destination = kServer, .DestinationPort = 80};
  EXPECT_TRUE(Receive(toHttp).empty());
  EXPECT_EQ(Receive({.Source = kClient, .Destination = kServer, .DestinationPort = 443}).size(), 1u);
  EXPECT_EQ(Receive({.Source = kClient, .Destination = kServer, .DestinationPort = 80,
                     .Protocol = 17})
                .size(),
            1u);
  EXPECT_EQ(Receive({.Source = "203.0.113.7", .Destination = kServer, .DestinationPort = 80}).size(),
            1u);

  // Added twice, one removal lifts it.
  ASSERT_EQ(Block(code::RemoveFirewallRule, kClient, 80), api::STATUS_SUCCESS);
  EXPECT_EQ(Receive(toHttp).size(), 1u);
  EXPECT_TRUE(Receive({.Source = "203.0.113.6", .Destination = kServer}).empty());
  // The two bytes are port 80 in network byte order. No address is given, so this lifts the block
  // still held for 203.0.113.6.
  ASSERT_EQ(Run(code::ResetFirewallPort, {0, 80}, 0), api::STATUS_SUCCESS);
  EXPECT_EQ(Receive({.Source = "203.0.113.6", .Destination = kServer}).size(), 1u);
}

TEST_F(SynProtectionTest, AnUnansweredSynAckIsEndedByAForgedResetWhenItsLifetimeRunsOut) {
  Protect(80, {{1, 0, 30, 5}});
  ASSERT_EQ(Send(SynAck(40000)).size(), 1u);
  ASSERT_EQ(Send(SynAck(40001)).size(), 1u);
  EXPECT_EQ(Receive(ClientAck(40001, 4999)).size(), 1u);  // not the SYN-ACK's sequence + 1
  EXPECT_EQ(Receive(ClientAck(40001)).size(), 1u);        // the handshake completes: forgotten
  // Two SYN-ACKs were tracked. The wrong acknowledgement reached the stack but removed nothing,
  // the right one removed port 40001, and only port 40000 is left to expire.
  EXPECT_EQ(Stages.Syn().HalfOpenCount(), 1u);

  // The lifetime is 30, so 29 seconds must pass quietly and the thirtieth must bring the reset.
  Tick(29);
  EXPECT_TRUE(Tcpip.TakeReceived().empty());
  Tick(1);
  // The reset is handed up to the server's own stack, not sent on the wire, so it is looked for
  // among the frames Tcpip received.
  const auto resets = Tcpip.TakeReceived();
  ASSERT_EQ(resets.size(), 1u);
  const Frame& f = resets[0];
  ASSERT_EQ(f.size(), kForgedResetLength);
  Seen reset = Read(f);
  EXPECT_EQ(reset.Source, kClient);
  EXPECT_EQ(reset.SourcePort, 40000);
  EXPECT_EQ(reset.Destination, kServer);
  EXPECT_EQ(reset.DestinationPort, 80);
  // 0x14 is RST and ACK. The sequence is the SYN-ACK's acknowledgement, 1001, and the
  // acknowledgement its sequence plus one, 5001, so the stack can match the reset to its half-open
  // connection.
  EXPECT_EQ(reset.Flags, 0x14);
  EXPECT_EQ(reset.Sequence, 1001u);
  EXPECT_EQ(reset.Acknowledgement, 5001u);
  EXPECT_TRUE(reset.ChecksumsValid);
  EXPECT_TRUE(std::equal(f.begin(), f.begin() + 6, kPeerMac));  // to the SYN-ACK's sender
  EXPECT_TRUE(std::equal(f.begin() + 6, f.begin() + 12, kHostMac));
  EXPECT_EQ(f[14 + 8], 128);  // TTL
  EXPECT_EQ(f[14 + 5], 5);    // identification
  // The headers end at 14 + 20 + 20 = 54. What follows is padding and must be zero.
  EXPECT_TRUE(std::all_of(f.begin() + 54, f.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(Stages.Syn().HalfOpenCount(), 0u);
  // Expiry removed the entry, so waiting on must not produce a second reset.
  Tick(60);
  EXPECT_TRUE(Tcpip.TakeReceived().empty());
}

TEST_F(SynProtectionTest, RetransmittedSynAcksBeyondTheLevelLimitAreDropped) {
  Protect(80, {{1, 0, 30, 0}});
  Protect(81, {{1, 0, 30, 2}});
  EXPECT_EQ(Send(SynAck(40000)).size(), 1u);  // limit 0: the first passes
  EXPECT_TRUE(Send(SynAck(40000)).empty());   // every retransmission is dropped
  EXPECT_TRUE(Send(SynAck(40000)).empty());
  // The client port is the same, but another server port makes it another connection, so the drops
  // on port 80 do not count against it.
  EXPECT_EQ(Send(SynAck(40000, 81)).size(), 1u);  // limit 2: two SYN-ACKs in all
  EXPECT_EQ(Send(SynAck(40000, 81)).size(), 1u);
  EXPECT_TRUE(Send(SynAck(40000, 81)).empty());
  EXPECT_EQ(Send(SynAck(40000, 82)).size(), 1u);  // an unprotected port
  EXPECT_EQ(Send(SynAck(40000, 82)).size(), 1u);
}

TEST_F(SynProtectionTest, LevelChangesAreSignalledAndReportedOnePortPerCall) {
  // The eventfd adds up its signals until it is read, and being non-blocking it makes the read
  // below fail, not hang, if none came.
  auto event = NdisEvent::FromDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(event);
  ASSERT_EQ(Run(code::SetSYNEvent, U32s({1}), 0, nullptr, event), api::STATUS_SUCCESS);
  // Two connections on port 80 meet its second threshold of 2, and one on port 81 meets its
  // threshold of 1: reaching a threshold is enough.
  Protect(80, {{11, 0, 30, 5}, {12, 2, 10, 5}});
  Protect(81, {{21, 0, 30, 5}, {22, 1, 10, 5}});
  EXPECT_EQ(SynEntry(), std::pair(0u, uint16_t{0}));  // nothing changed: the record as it came
  Send(SynAck(40000, 80));
  Send(SynAck(40001, 80));
  Send(SynAck(40000, 81));
  Tick();
  uint64_t signals = 0;
  ASSERT_EQ(read(event->Descriptor(), &signals, sizeof(signals)), 8);
  // One signal for each port whose level changed, not one for each connection: three SYN-ACKs, two
  // ports.
  EXPECT_EQ(signals, 2u);
  EXPECT_EQ(SynEntry(), std::pair(12u, uint16_t{80}));
  EXPECT_EQ(SynEntry(), std::pair(22u, uint16_t{81}));
  EXPECT_EQ(SynEntry(), std::pair(0u, uint16_t{0}));

  // The new level's shorter lifetime applies to the connections already tracked.
  Tick(9);
  EXPECT_EQ(Tcpip.TakeReceived().size(), 3u);
}

TEST_F(SynProtectionTest, RemovingAPortDropsItsHalfOpenConnections) {
  Protect(80, {{1, 0, 5, 5}});
  Send(SynAck(40000));
  ASSERT_EQ(Run(code::RemoveSYNPort, {0, 80}, 0), api::STATUS_SUCCESS);
  EXPECT_EQ(Stages.Syn().HalfOpenCount(), 0u);
  // Twice the lifetime of 5, so an entry that had outlived its port would have sent its reset by
  // now.
  Tick(10);
  EXPECT_TRUE(Tcpip.TakeReceived().empty());
  EXPECT_EQ(Send(SynAck(40000)).size(), 1u);
  EXPECT_EQ(Stages.Syn().HalfOpenCount(), 0u);  // no longer protected
}

TEST(SynProtectionTable, LevelForTheNumberOfHalfOpenConnections) {
  const struct {
    uint32_t HalfOpen;
    int Level;
  } cases[] = {
      {50, 0},   // below the first threshold: the level stays
      {150, 0},
      {250, 1},
      {350, 2},  // above the last threshold: the last defined level
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.HalfOpen);
    SynProtection syn;
    // With 250 connections the thresholds 100 and 200 are met but 300 is not, which gives index 1.
    syn.AddPort(*SynPort(80, {{1, 100, 30, 5}, {2, 200, 30, 5}, {3, 300, 30, 5}}));
    for (uint32_t i = 0; i < c.HalfOpen; ++i) {
      // A different client port each time makes every SYN-ACK a new connection and not a
      // retransmission.
      auto packet = ParsedPacket(BuildFrame(SynAck(static_cast<uint16_t>(1000 + i))));
      ASSERT_TRUE(syn.OutboundAllowed(*packet, 1));
    }
    std::vector<HalfOpenEntry> expired;
    // Tick returns how many ports changed level. Going from level 0 straight to level 2 is still
    // one change.
    EXPECT_EQ(syn.Tick(expired), c.Level == 0 ? 0u : 1u);
    EXPECT_EQ(syn.LevelOf(Port(80)), c.Level);
    EXPECT_TRUE(expired.empty());
  }
}

TEST(SynProtectionTable, AboveTheCapNothingNewIsTracked) {
  SynProtection syn(2);
  // With limit 0 a tracked connection would lose its first retransmission, so the one that passes
  // below proves that port 3 was not tracked.
  syn.AddPort(*SynPort(80, {{1, 0, 30, 0}}));
  for (uint16_t port = 1; port <= 3; ++port) {
    auto packet = ParsedPacket(BuildFrame(SynAck(port)));
    EXPECT_TRUE(syn.OutboundAllowed(*packet, 1));
  }
  EXPECT_EQ(syn.HalfOpenCount(), 2u);
  auto retransmission = ParsedPacket(BuildFrame(SynAck(3)));
  EXPECT_TRUE(syn.OutboundAllowed(*retransmission, 1));  // untracked: never dropped
}

}  // namespace
}  // namespace zv::driver::test
