// The NAT and WAN load-balancing commands through a running engine: against the real zvndis
// daemon on a control socket of the test's own (the settings reach the ini file and come back
// after a restart), and with no daemon at all (the absent device).
#include <sys/stat.h>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

class NatCommandsTest : public EngineProcessTest {
 protected:
  // zvndis on Home/zvndis.sock; the socket exists when this returns.
  std::unique_ptr<ChildProcess> StartDriver() {
    SocketPath = Home + "/zvndis.sock";
    platform::TMemIniFile ini(Home + "/zvndis.ini");
    ini.WriteString("Device", "SocketPath", SocketPath);
    ini.UpdateFile();
    auto daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZVNDIS_PATH, Home + "/zvndis.ini"},
        std::map<std::string, std::string>{}, Home + "/zvndis-stderr.txt");
    struct stat st{};
    for (int i = 0; i < 500 && stat(SocketPath.c_str(), &st) != 0; ++i) poll(nullptr, 0, 10);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << ReadFile(Home + "/zvndis-stderr.txt");
    return daemon;
  }
  std::string SocketPath;
};

const std::string kSetNat =
    "<NPATEnabled>true</NPATEnabled><LANAdapter>lan0</LANAdapter>"
    "<blockedNATIPList>192.0.2.50,192.0.2.51</blockedNATIPList><defaultDNS>192.0.2.53</defaultDNS>";

TEST_F(NatCommandsTest, SettingsGoThroughTheDaemonAndSurviveARestart) {
  auto daemon = StartDriver();
  WriteAdminSection();
  auto engine = StartReadyEngine({{"ZV_NDIS_SOCKET", SocketPath}});
  // The daemon's in-memory back end has no adapters: the LAN adapter is stored, matches none.
  std::string reply = SendCommand("SET_NPAT_SETTINGS", kSetNat);
  EXPECT_EQ(Field(reply, "result"), "true");
  // The engine leaves the machine's forwarding switch alone and refuses NAT while it is off.
  const bool forwarding = ReadFile("/proc/sys/net/ipv4/ip_forward").rfind('1', 0) == 0;
  EXPECT_EQ(Field(reply, "errorMessage"), forwarding ? ""
                      : "IP forwarding is off! Switch on net.ipv4.ip_forward or set "
                        "ManageIPForwarding=1.") << reply;
  SendCommand("SET_PAT_RULES", "<PATRules>203.0.113.5*8080*192.0.2.20*80*TCP*1</PATRules>");
  SendCommand("SET_NPAT_LOG_SETTINGS",
       "<fileLogsEnabled>true</fileLogsEnabled><logFile>" + Home +
           "/logs/nat.log</logFile><logRotationDay>2</logRotationDay><logRotationHour>0</logRotationHour>");
  SendCommand("SET_WANLB_SETTINGS", "<WANLBData>eth9*203.0.113.5*300</WANLBData>");
  EXPECT_EQ(Field(SendCommand("GET_NPAT_COUNTERS"), "uploadBytes"), "0");
  ASSERT_TRUE(StopEngine(engine)) << Stderr();
  const platform::TMemIniFile ini(Home + "/ZV.ini");
  EXPECT_EQ(ini.ReadString("NAT Settings", "Enabled", ""), "1");
  EXPECT_EQ(ini.ReadString("NAT Settings", "New PAT Format", ""), "0");

  engine = StartReadyEngine({{"ZV_NDIS_SOCKET", SocketPath}});
  const std::string settings = SendCommand("GET_NPAT_SETTINGS");
  EXPECT_EQ(Field(settings, "NPATEnabled"), "true");
  EXPECT_EQ(Field(settings, "adapterList"), "");
  EXPECT_EQ(Field(settings, "LANAdapter"), "lan0");
  EXPECT_EQ(Field(settings, "blockedNATIPList"), "192.0.2.50,192.0.2.51");
  EXPECT_EQ(Field(settings, "defaultDNS"), "192.0.2.53");
  EXPECT_EQ(Field(settings, "PATRules"), "203.0.113.5*8080*192.0.2.20*80*TCP*1");
  EXPECT_EQ(Field(settings, "fileLogsEnabled"), "true");
  EXPECT_EQ(Field(settings, "logRotationDay"), "2");
  EXPECT_EQ(Field(settings, "logFile"), Home + "/logs/nat.log");
  EXPECT_EQ(Field(SendCommand("GET_WANLB_SETTINGS"), "WANLBData"), "eth9*203.0.113.5*300");
  // The log was started with NAT (when NAT could go on): its file has the header.
  ASSERT_TRUE(StopEngine(engine)) << Stderr();
  if (!forwarding) return;
  const std::string logFile =
      platform::TMemIniFile(Home + "/ZV.ini").ReadString("NAT Settings", "OldLogPath", "");
  EXPECT_EQ(ReadFile(logFile).rfind("# Morvane ZvProxy NPAT Log\r\n", 0), 0u) << logFile;
}

TEST_F(NatCommandsTest, WithoutTheDaemonNatIsRefusedAndNothingIsStored) {
  WriteAdminSection();
  auto engine = StartReadyEngine({{"ZV_NDIS_SOCKET", Home + "/none.sock"}});
  // The engine says once, at start, where it looked for the daemon.
  const std::string said = Stderr();
  const size_t at = said.find("answers on " + Home + "/none.sock");
  EXPECT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find("answers on", at + 1), std::string::npos) << said;
  const std::string reply = SendCommand("SET_NPAT_SETTINGS", kSetNat);
  EXPECT_EQ(Field(reply, "result"), "true");
  EXPECT_EQ(Field(reply, "errorMessage"), "ZVNDIS driver not loaded!");
  EXPECT_EQ(Field(SendCommand("GET_NPAT_SETTINGS"), "NPATEnabled"), "false");
  ASSERT_TRUE(StopEngine(engine)) << Stderr();
  EXPECT_EQ(platform::TMemIniFile(Home + "/ZV.ini").ReadString("NAT Settings", "Enabled", "<none>"),
            "<none>");
}

}  // namespace
}  // namespace zv::e2e
