/*
 * Runs the service module's start and stop handlers against a real container and administration
 * server, with fake sites and a fake dynamic-DNS updater. Each test gets its own temporary program
 * folder through ZV_HOME, writes a ZV.ini there and then starts the service. The results are read
 * from the global instances, the call log and the saved file. A started service has to be stopped
 * or shut down within the test, because the globals outlive the service object.
 */
#include "engine/service/zv_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/admin/admin_server.h"
#include "engine/service/server_container.h"
#include "engine/service/tests/fakes.h"
#include "protocol/qb_type_list.h"

namespace zv {
namespace {

using testing_fakes::CallLog;
using testing_fakes::FakeDynDns;
using testing_fakes::FakeSite;

class ZvServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_service_XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Home = pattern;
    setenv("ZV_HOME", Home.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZV_HOME");
    const std::string cmd = "rm -rf '" + Home + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void WriteIni(const std::string& text) {
    platform::TMemIniFile ini(Home + "/ZV.ini");
    ini.SetText(text);
    ini.UpdateFile();
  }
  EngineParts Parts() {
    EngineParts parts;
    // The fakes hold a pointer to Log, which is a fixture member and so outlives the service local
    // to each test.
    parts.MakeReverseProxy = [this](const std::string& name) {
      return std::make_unique<FakeSite>(name, &Log);
    };
    parts.MakeDynDnsUpdater = [this](serverContainer&) { return std::make_unique<FakeDynDns>(&Log); };
    return parts;
  }
  std::string Home;
  CallLog Log;
};

TEST_F(ZvServiceTest, StartsInOrderAndStopsInOrder) {
  WriteIni("[AdminServer]\nIP=127.0.0.1\nPort=0\nSecurePort=0\n[Web Listeners]\nCount=1\n0=Shop\n");
  TZvService service(Parts());
  EXPECT_EQ(service.Name, "ZvService");
  EXPECT_EQ(service.DisplayName, "Morvane Zv Proxy Server Engine");
  EXPECT_EQ(service.WaitHint, 120000u);
  bool started = false;
  service.ServiceStart(&service, started);
  ASSERT_TRUE(started);
  ASSERT_NE(ServerContainer, nullptr);
  ASSERT_NE(AdminServerInstance, nullptr);
  EXPECT_NE(QBTypes, nullptr);
  EXPECT_TRUE(ServerContainer->TimerEnabled());
  EXPECT_EQ(Log.Count("StartSite:Shop"), 1);

  Log.calls.clear();
  // Starts as false, so the check below passes only if the handler sets it.
  bool stopped = false;
  service.ServiceStop(&service, stopped);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(ServerContainer, nullptr);
  EXPECT_EQ(AdminServerInstance, nullptr);
  EXPECT_EQ(QBTypes, nullptr);
  // Every proxy first, then the dynamic-DNS settings inside the container's destruction.
  EXPECT_EQ(Log.calls, (std::vector<std::string>{"StopSite:Shop", "DynDnsDestroyed"}));
  const platform::TMemIniFile ini(Home + "/ZV.ini");
  // The configured site must survive the save made while stopping.
  EXPECT_EQ(ini.ReadString("Web Listeners", "0", ""), "Shop");
}

TEST_F(ZvServiceTest, TakenAdministrationPortStartsNoProxy) {
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one. getsockname reads it back, and
  // ZV.ini then names a port that is certainly taken.
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t length = sizeof address;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  WriteIni("[AdminServer]\nIP=127.0.0.1\nPort=" + std::to_string(ntohs(address.sin_port)) +
           "\nSecurePort=0\n");

  TZvService service(Parts());
  // Starts as true, so the handler has to report the failure itself.
  bool started = true;
  // What the failed start prints on standard error is captured and dropped, to keep it out of the
  // test output.
  testing::internal::CaptureStderr();
  service.ServiceStart(&service, started);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(started);
  EXPECT_EQ(Log.Count("StartSite:Default"), 0);
  // The container exists even after a failed start, which is why the shutdown below is needed.
  EXPECT_FALSE(ServerContainer->TimerEnabled());
  service.ServiceShutdown(&service);  // clean up what the failed start built
  close(blocker);
}

}  // namespace
}  // namespace zv
