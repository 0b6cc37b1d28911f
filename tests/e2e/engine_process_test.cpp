// The engine as a process: zvengine started in an empty program folder with the administration
// listener on a port chosen at run time, readiness taken from its service-manager notification,
// stopped with SIGTERM; then the settings it saved.
#include <sys/stat.h>

#include "platform/vcl/mem_ini_file.h"
#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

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
