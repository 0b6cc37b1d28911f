// The engine as a process: zvengine started in an empty program folder with the administration
// listener on a port chosen at run time, readiness taken from its service-manager notification,
// stopped with SIGTERM; then the settings it saved.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>
#include <utility>

#include "platform/vcl/mem_ini_file.h"
#include "tests/e2e/process.h"

namespace zv::e2e {
namespace {

using namespace std::chrono_literals;

// Two different ports that were free a moment ago: both stay bound until both are read back,
// so the kernel cannot hand out the same port twice.
std::pair<int, int> FreePorts() {
  int fds[2];
  int ports[2];
  for (int i = 0; i < 2; ++i) {
    fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fds[i], reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fds[i], reinterpret_cast<sockaddr*>(&address), &length);
    ports[i] = ntohs(address.sin_port);
  }
  close(fds[0]);
  close(fds[1]);
  return {ports[0], ports[1]};
}

class EngineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Home = pattern;
    std::tie(AdminPort, SecurePort) = FreePorts();
    // The readiness notification arrives on this datagram socket, as it would to systemd.
    NotifyPath = Home + "/notify";
    NotifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, NotifyPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(NotifyFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override {
    close(NotifyFd);
    const std::string cmd = "rm -rf '" + Home + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void WriteAdminSection(const std::string& extra = "") {
    platform::TMemIniFile ini(Home + "/ZV.ini");
    ini.SetText("[AdminServer]\nIP=127.0.0.1\nPort=" + std::to_string(AdminPort) +
                "\nSecurePort=" + std::to_string(SecurePort) + "\n" + extra);
    // The sites these tests name ("Default", "Shop", "Blog") start with their listeners off:
    // their default port 80 on every address is not for tests.
    ini.WriteString("ServerData", "RunWebServerNextTime", "0");
    ini.UpdateFile();
    for (const char* site : {"Shop", "Blog"}) {
      platform::TMemIniFile siteIni(Home + "/ZV - " + site + ".ini");
      siteIni.WriteString("ServerData", "RunWebServerNextTime", "0");
      siteIni.UpdateFile();
    }
  }
  std::unique_ptr<ChildProcess> StartEngine() {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{ZVENGINE_PATH},
        std::map<std::string, std::string>{{"ZV_HOME", Home}, {"NOTIFY_SOCKET", NotifyPath}},
        Home + "/stderr.txt");
  }
  // The next notification line, "" when none comes within the limit.
  std::string NextNotification(std::chrono::milliseconds limit) {
    pollfd p{NotifyFd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buffer[256];
    const ssize_t n = recv(NotifyFd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  ProcessResult CheckConnection() {
    const std::string body =
        "<message><type>request</type><adminlogindata><username>admin</username><password>"
        "</password></adminlogindata><requestType>CHECK_CONNECTION</requestType><data></data>"
        "</message>";
    return RunClient({"curl", "-s", "--max-time", "20", "-H", "Content-Type: text/xml",
                      "--data-binary", body, "http://127.0.0.1:" + std::to_string(AdminPort) + "/"},
                     25s);
  }
  std::string Stderr() {
    std::ifstream in(Home + "/stderr.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string Home;
  std::string NotifyPath;
  int NotifyFd = -1;
  int AdminPort = 0;
  int SecurePort = 0;
};

TEST_F(EngineProcessTest, StartsAnswersAndSavesOnSigterm) {
  WriteAdminSection();
  auto engine = StartEngine();
  ASSERT_EQ(NextNotification(60s), "READY=1") << Stderr();

  const ProcessResult check = CheckConnection();
  EXPECT_EQ(check.ExitCode, 0);
  EXPECT_NE(check.Output.find("<responseType>CHECK_CONNECTION</responseType><data><result>true"),
            std::string::npos) << check.Output;

  engine->Signal(SIGTERM);
  EXPECT_EQ(NextNotification(30s), "STOPPING=1");
  const ProcessResult end = engine->Wait(60s);
  EXPECT_EQ(end.ExitCode, 0) << Stderr();

  const platform::TMemIniFile ini(Home + "/ZV.ini");
  EXPECT_EQ(ini.ReadString("Web Listeners", "Count", ""), "1");
  EXPECT_EQ(ini.ReadString("Web Listeners", "0", ""), "Default");
  EXPECT_EQ(ini.ReadString("Content Web Listeners", "Count", ""), "1");
  EXPECT_EQ(ini.ReadString("Content Web Listeners", "0", ""), "Default");
  EXPECT_EQ(ini.ReadString("ServerData", "CacheSize", ""), "256");
  EXPECT_EQ(ini.ReadString("ServerData", "DiskCacheSize", ""), "4000");
  EXPECT_EQ(ini.ReadString("ServerData", "DiskCacheFolder", ""), Home + "/cache");
  EXPECT_EQ(ini.ReadString("ServerData", "VerifyFrequencyOverride", ""), "-1");
  EXPECT_EQ(ini.ReadString("AdminServer", "Port", ""), std::to_string(AdminPort));
  struct stat st{};
  ASSERT_EQ(stat((Home + "/ZV.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EngineProcessTest, SettingsSurviveARestart) {
  WriteAdminSection(
      "[Web Listeners]\nCount=2\n0=Shop\n1=Blog\n[Content Web Listeners]\nCount=0\n"
      "[ServerData]\nCacheSize=64\nUseProxyChain=1\nProxyIP=10.9.9.9\nProxyPort=3128\n"
      "IPGetterURLList=http://a/,http://b/\n");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto engine = StartEngine();
    ASSERT_EQ(NextNotification(60s), "READY=1") << Stderr();
    engine->Signal(SIGINT);
    EXPECT_EQ(NextNotification(30s), "STOPPING=1");
    EXPECT_EQ(engine->Wait(60s).ExitCode, 0) << Stderr();
    const platform::TMemIniFile ini(Home + "/ZV.ini");
    EXPECT_EQ(ini.ReadString("Web Listeners", "Count", ""), "2");
    EXPECT_EQ(ini.ReadString("Web Listeners", "1", ""), "Blog");
    EXPECT_EQ(ini.ReadString("Content Web Listeners", "Count", ""), "0");
    EXPECT_EQ(ini.ReadString("ServerData", "CacheSize", ""), "64");
    EXPECT_EQ(ini.ReadString("ServerData", "UseProxyChain", ""), "1");
    EXPECT_EQ(ini.ReadString("ServerData", "ProxyIP", ""), "10.9.9.9");
    EXPECT_EQ(ini.ReadString("ServerData", "IPGetterURLList", ""), "http://a/,http://b/");
  }
}

TEST_F(EngineProcessTest, AdministrationPortTakenFailsTheStart) {
  WriteAdminSection();
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(AdminPort));
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  auto engine = StartEngine();
  const ProcessResult end = engine->Wait(60s);
  close(blocker);
  EXPECT_EQ(end.ExitCode, 1) << "a clean failure, not a sanitizer report";
  EXPECT_EQ(NextNotification(0ms), "") << "never reported ready";
  const std::string err = Stderr();
  EXPECT_NE(err.find("Unable to start Remote Admin HTTP Server on port"), std::string::npos) << err;
  EXPECT_NE(err.find("could not start"), std::string::npos) << err;
  // Nothing was saved: the settings file is as the test wrote it.
  const platform::TMemIniFile ini(Home + "/ZV.ini");
  EXPECT_FALSE(ini.SectionExists("Web Listeners"));
}

TEST_F(EngineProcessTest, UnknownArgumentIsAUsageError) {
  EXPECT_EQ(RunClient({ZVENGINE_PATH, "--frobnicate"}, 20s).ExitCode, 2);
}

}  // namespace
}  // namespace zv::e2e
