// Frames through the in-memory adapter and both chains, written to pcap files that tshark checks
// with checksum validation on.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/packet_parser.h"
#include "driver/tests/driver_fixture.h"
#include "platform/ndis/pcap_file.h"

namespace zv::driver::test {
namespace {

using namespace platform::ndis;

// What a translating stage does to every IPv4 packet: a new destination address, then every
// checksum recomputed.
class RewritingStages : public TranslationStages {
 public:
  // The two directions write different octets, so a frame that went through the wrong stage can be
  // told from its last address byte.
  StageResult NatInbound(AdapterBinding&, PacketBuffer& p) override { return Rewrite(p, 10); }
  StageResult NatOutbound(AdapterBinding&, PacketBuffer& p) override { return Rewrite(p, 20); }
  int Rewritten = 0;

 private:
  // Byte 19 is the last one of the destination address. It has to change before the sums are
  // taken, because the TCP and UDP checksums cover the address as well. All four routines are
  // called whatever the protocol, so the fragments and each transport take the same path.
  StageResult Rewrite(PacketBuffer& p, uint8_t lastOctet) {
    p.Ip()[19] = lastOctet;
    RecomputeIpChecksum(p);
    RecomputeTcpChecksum(p);
    RecomputeUdpChecksum(p);
    RecomputeIcmpChecksum(p);
    ++Rewritten;
    return StageResult::Handled;
  }
};

// Returns what the command printed. The exit status is dropped and a pipe that can't be opened
// gives an empty string, so callers notice a failure by the lines that are missing.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// One line per frame: number, ip, tcp, udp, icmp checksum status (1 = good, 0 = bad, empty = no
// such header), and whether tshark found the frame malformed.
std::vector<std::string> TsharkChecksums(const std::string& pcap) {
  // Turns checksum validation on by option and prints the fields comma-separated. An absent field
  // stays empty but keeps its comma, so the position tells which protocol a status belongs to.
  // Error output is discarded to keep it from mixing with the lines.
  const std::string command =
      "tshark -n -r " + pcap +
      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
      " -T fields -E separator=, -e frame.number -e ip.checksum.status"
      " -e tcp.checksum.status -e udp.checksum.status -e icmp.checksum.status"
      " -e _ws.malformed 2>/dev/null";
  std::vector<std::string> lines;
  std::istringstream in(RunCommand(command));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PacketPathTest : public DriverFixture {
 protected:
  void SetUp() override { StartDriver({}, &Stages); }
  RewritingStages Stages;
  std::string Folder = ::testing::TempDir();
};

// A null Expected means no full row is compared: for a fragment only the IP status is looked at,
// for an untranslated frame nothing.
struct CraftedFrame {
  const char* Name;
  std::vector<uint8_t> Frame;
  bool Translated;  // a translating stage sees it (it has a valid IPv4 header)
  const char* Expected;  // tshark's checksum statuses: ip,tcp,udp,icmp
};

// The order matters: the test sends the frames in this order and later matches tshark's line i
// with entry i. Each call builds the list anew, and both calls have to give the same one.
std::vector<CraftedFrame> Frames() {
  return {
      {"tcp odd length", Ipv4Frame(TcpSegment(31), {.Protocol = 6}), true, "1,1,,"},
      {"tcp even length", Ipv4Frame(TcpSegment(64), {.Protocol = 6}), true, "1,1,,"},
      {"udp odd length", Ipv4Frame(UdpSegment(17), {}), true, "1,,1,"},
      {"udp empty", Ipv4Frame(UdpSegment(0), {}), true, "1,,1,"},
      {"icmp odd length", Ipv4Frame(IcmpEcho(5), {.Protocol = 1}), true, "1,,,1"},
      {"udp first fragment", Ipv4Frame(UdpSegment(40), {.FragmentWord = 0x2000}), true, nullptr},
      {"udp second fragment", Ipv4Frame(std::vector<uint8_t>(33, 7), {.FragmentWord = 0x2000 | (1480 / 8)}), true,
       nullptr},
      {"arp", ArpRequest(), false, nullptr},
      {"bad ihl", Ipv4Frame(UdpSegment(8), {.HeaderWords = 4}), false, nullptr},
      {"truncated", Ipv4Frame(TcpSegment(4), {.Protocol = 6, .TotalLengthDelta = 40}), false, nullptr},
  };
}

TEST_F(PacketPathTest, CraftedFramesCrossBothChainsWithValidChecksums) {
  const std::string upPcap = Folder + "/zvndis_up.pcap";
  const std::string downPcap = Folder + "/zvndis_down.pcap";
  {
    // The writers live only inside this block, so they are gone before tshark opens the files.
    PcapWriter up(upPcap), down(downPcap);
    ASSERT_TRUE(up.Good() && down.Good());
    Tcpip.SetCapture(&up);
    Eth0.SetCapture(&down);
    for (const auto& c : Frames()) {
      SCOPED_TRACE(c.Name);
      const int before = Stages.Rewritten;
      EXPECT_EQ(Eth0.IndicateReceive(c.Frame), NDIS_STATUS_SUCCESS);
      EXPECT_EQ(Tcpip.SendFrame("eth0", c.Frame), NDIS_STATUS_SUCCESS);
      // Each frame crosses once upwards and once downwards, so a translated one is rewritten
      // twice.
      EXPECT_EQ(Stages.Rewritten - before, c.Translated ? 2 : 0);
      const auto received = Tcpip.TakeReceived();
      const auto sent = Eth0.TakeSent();
      // ASSERT, because the comparisons below index the first element.
      ASSERT_EQ(received.size(), 1u);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(received[0].size(), c.Frame.size());
      EXPECT_EQ(sent[0].size(), c.Frame.size());
      if (!c.Translated) {
        EXPECT_EQ(received[0], c.Frame);  // untouched
        EXPECT_EQ(sent[0], c.Frame);
      } else {
        EXPECT_EQ(received[0][14 + 19], 10);
        EXPECT_EQ(sent[0][14 + 19], 20);
      }
    }
    // The writers are locals about to go out of scope, so both ends must let go of their pointers
    // first.
    Tcpip.SetCapture(nullptr);
    Eth0.SetCapture(nullptr);
  }
  // Without tshark the checksums would go unchecked, so the test fails instead of passing quietly.
  if (!HaveTshark()) FAIL() << "tshark is not installed: scripts/install-deps.sh installs it";

  const auto frames = Frames();
  for (const std::string& pcap : {upPcap, downPcap}) {
    SCOPED_TRACE(pcap);
    const auto lines = TsharkChecksums(pcap);
    // Untranslated frames are captured as well, so the count covers the whole list and keeps the
    // indexes in step.
    ASSERT_EQ(lines.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(frames[i].Name);
      if (frames[i].Expected) {
        // For the first frame this gives "1,1,1,,,": number 1, IP and TCP good, UDP and ICMP
        // absent, and nothing after the last comma, so not malformed.
        EXPECT_EQ(lines[i], std::to_string(i + 1) + "," + frames[i].Expected + ",");
      } else if (frames[i].Translated) {  // fragments: the IP header checksum is checked
        // Cuts at the second comma, leaving number and IP status: "6,1" for the first fragment.
        // The transport checksum covers the whole datagram and can't be judged from one piece.
        EXPECT_EQ(lines[i].substr(0, lines[i].find(',', lines[i].find(',') + 1)),
                  std::to_string(i + 1) + ",1");
      }
    }
  }
}

TEST_F(PacketPathTest, OwnSourceFramesFollowTheQueueMode) {
  auto own = Ipv4Frame(UdpSegment(4));
  std::memcpy(own.data() + 6, kHostMac, 6);  // the adapter's own address as source
  const uint32_t handle = Eth0Handle();
  // With mode 0 the frame skips the stages but still arrives. The loopback filter drops it and
  // says so in the status. With sent-listen it passes through the inbound stage once and then
  // arrives.
  const struct {
    uint32_t Mode;
    NdisStatus Status;
    int Received;
    int Translated;
  } cases[] = {
      {0, NDIS_STATUS_SUCCESS, 1, 0},  // straight to the protocol
      {ndisapi::MSTCP_FLAG_LOOPBACK_FILTER, NDIS_STATUS_NOT_ACCEPTED, 0, 0},
      {ndisapi::MSTCP_FLAG_SENT_LISTEN, NDIS_STATUS_SUCCESS, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mode);
    ASSERT_EQ(Run(ndisapi::code::SetAdapterMode, U32s({handle, c.Mode}), 0),
              ndisapi::STATUS_SUCCESS);
    const int before = Stages.Rewritten;
    EXPECT_EQ(Eth0.IndicateReceive(own), c.Status);
    EXPECT_EQ(static_cast<int>(Tcpip.TakeReceived().size()), c.Received);
    EXPECT_EQ(Stages.Rewritten - before, c.Translated);
  }
}

TEST_F(PacketPathTest, OversizedFramesPassUnchangedAndAFullPoolRefusesSends) {
  // 1473 bytes of payload, 8 of UDP header and 20 of IP make 1501; the Ethernet header brings it
  // to 1515, one more than a full Ethernet frame. It still has to reach the protocol, but
  // unchanged and past the stages.
  std::vector<uint8_t> big = Ipv4Frame(UdpSegment(1501 - 28));  // 14 + 1501 bytes
  ASSERT_EQ(big.size(), 1515u);
  EXPECT_EQ(Eth0.IndicateReceive(big), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Tcpip.TakeReceived().at(0), big);
  EXPECT_EQ(Stages.Rewritten, 0);

  std::vector<PacketBuffer*> taken;
  while (PacketBuffer* p = Driver->Pool().Take()) taken.push_back(p);
  // Every buffer could be taken, so the receive before it left none in use.
  EXPECT_EQ(taken.size(), kPacketBufferCount);
  EXPECT_EQ(Tcpip.SendFrame("eth0", Ipv4Frame(UdpSegment(4))), NDIS_STATUS_RESOURCES);
  Driver->Pool().GiveBack(taken.back());
  // The buffer is back in the pool, so it must leave this list, or the loop at the end would
  // return it a second time.
  taken.pop_back();
  EXPECT_EQ(Tcpip.SendFrame("eth0", Ipv4Frame(UdpSegment(4))), NDIS_STATUS_SUCCESS);
  for (PacketBuffer* p : taken) Driver->Pool().GiveBack(p);
}

TEST_F(PacketPathTest, OnlyTheThreeProtocolsOnEthernetAndWanMediaAreHooked) {
  MemoryProtocol other("NETBEUI"), wanArp("TCPIP_WANARP");
  Layer.RegisterProtocol(other);
  Layer.RegisterProtocol(wanArp);
  ASSERT_TRUE(other.Open(Layer, "eth0"));
  ASSERT_TRUE(wanArp.Open(Layer, "eth0"));
  ASSERT_TRUE(Tcpip.Open(Layer, "tr0"));
  std::vector<std::string> hooked;
  for (const auto& hook : Driver->Hooks())
    for (const auto& binding : hook->Bindings()) hooked.push_back(hook->Name() + "/" + binding->Name());
  // The order is compared too. NETBEUI is missing for its name, and TCPIP on tr0 for its medium,
  // although both opens succeeded.
  EXPECT_EQ(hooked, (std::vector<std::string>{"TCPIP_WANARP/eth0", "TCPIP/eth0"}));
  // The token-ring open talks to the adapter directly.
  EXPECT_EQ(Tcpip.SendFrame("tr0", ArpRequest()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(TokenRing.TakeSent().size(), 1u);
  // Both protocols are locals, while Layer belongs to the fixture and outlives them.
  Layer.DeregisterProtocol(other);
  Layer.DeregisterProtocol(wanArp);
}

TEST_F(PacketPathTest, ProtocolQueriesSeeCappedAndDecrementedFrameSizes) {
  // The fixture has already started a driver with default parameters. It is taken down by hand so
  // that a new one can start with MTUDecrement set; gtest calls TearDown again after the test, so
  // it has to cope with a second call.
  TearDown();
  Driver.reset();
  DriverParameters parameters;
  parameters.MTUDecrement = 40;
  MemoryAdapter big("eth1", NdisMedium::Medium802_3, {2, 0, 0, 0, 0, 3}, 1514);
  Layer.AddMiniport(big);
  StartDriver(parameters, &Stages);
  ASSERT_TRUE(Tcpip.Open(Layer, "eth1"));
  const struct {
    uint32_t Oid;
    // The total size includes the 14-byte Ethernet header and the frame size does not, so the caps
    // are 1514 and 1500, and the decrement is taken off after the cap.
    uint32_t Expected;
  } cases[] = {
      {OID_GEN_MAXIMUM_FRAME_SIZE, 1460},  // 1514 capped at 1500, less 40
      {OID_GEN_MAXIMUM_TOTAL_SIZE, 1474},  // 1528 capped at 1514, less 40
  };
  for (const auto& c : cases) {
    uint8_t answer[4] = {};
    NdisRequest request;
    request.Oid = c.Oid;
    request.Information = answer;
    EXPECT_EQ(Tcpip.IssueRequest("eth1", request), NDIS_STATUS_SUCCESS);
    uint32_t value;
    std::memcpy(&value, answer, 4);
    EXPECT_EQ(value, c.Expected);
  }
  NdisRequest refused;
  refused.Oid = 0xFC010201;
  EXPECT_EQ(Tcpip.IssueRequest("eth1", refused), NDIS_STATUS_NOT_SUPPORTED);
  // The adapter is a local, so the binding on it has to be closed and the adapter removed before
  // it goes out of scope.
  Tcpip.Close(Layer, "eth1");
  Layer.RemoveMiniport(big);
}

}  // namespace
}  // namespace zv::driver::test

namespace zv::driver::test {
namespace {

// A value that is not a plain number from 0 to 4294967295 counts as 0, like a key that isn't
// there. 4294967296 is one too many and is not cut down to its low 32 bits or to the maximum, and
// a key outside [Parameters] is not read.
TEST(DriverParametersTest, OnlyNumbersOfThirtyTwoBitsCount) {
  const std::string ini = ::testing::TempDir() + "/zvndis_parameters.ini";
  const struct {
    const char* Text;
    uint32_t MTUDecrement, StartupMode;
  } cases[] = {
      {"[Parameters]\r\nMTUDecrement=40\r\nStartupMode=64\r\n", 40, 64},
      {"[Parameters]\r\nMTUDecrement=forty\r\n", 0, 0},
      {"[Parameters]\r\nMTUDecrement=-1\r\nStartupMode=4294967296\r\n", 0, 0},
      {"[Parameters]\r\nStartupMode=4294967295\r\n", 0, 4294967295u},
      {"[Other]\r\nMTUDecrement=40\r\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before it is read. Truncating removes the previous row's text.
    std::ofstream(ini, std::ios::trunc) << c.Text;
    const DriverParameters p = ReadDriverParameters(ini);
    EXPECT_EQ(p.MTUDecrement, c.MTUDecrement);
    EXPECT_EQ(p.StartupMode, c.StartupMode);
  }
  std::filesystem::remove(ini);
  EXPECT_EQ(ReadDriverParameters(ini).MTUDecrement, 0u);  // no file
}

}  // namespace
}  // namespace zv::driver::test
