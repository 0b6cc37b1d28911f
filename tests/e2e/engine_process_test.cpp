// The engine as a process: zvengine started in an empty program folder with the administration
// listener on a port chosen at run time, readiness taken from its service-manager notification,
// stopped with SIGTERM; then the settings it saved.
#include <sys/stat.h>

#include <filesystem>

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
  // Which address and port, and the system's reason, once.
  const std::string failure = "Unable to start Remote Admin HTTP Server on 127.0.0.1:" +
                              std::to_string(AdminPort) + ": Address already in use";
  const size_t at = err.find(failure);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(failure, at + 1), std::string::npos) << "reported once: " << err;
  EXPECT_NE(err.find("could not start"), std::string::npos) << err;
  // Nothing was saved: the settings file is as the test wrote it.
  const platform::TMemIniFile ini(Home + "/ZV.ini");
  EXPECT_FALSE(ini.SectionExists("Web Listeners"));
}

TEST_F(EngineProcessTest, UnknownArgumentIsAUsageErrorAndHelpSucceeds) {
  EXPECT_EQ(RunClient({ZVENGINE_PATH, "--frobnicate"}, 20s).ExitCode, 2);
  const ProcessResult help = RunClient({ZVENGINE_PATH, "--help"}, 20s);
  EXPECT_EQ(help.ExitCode, 0);
  for (const char* text : {"usage: ", "ZV_HOME", "Without arguments", "INSTALL"}) {
    EXPECT_NE(help.Output.find(text), std::string::npos) << text << " in " << help.Output;
  }
}

// A damaged settings file (random bytes) is kept aside, byte for byte, before anything can save
// over it, and the log says where it went.
TEST_F(EngineProcessTest, DamagedSettingsFileIsKeptAside) {
  WriteAdminSection();
  const std::string noise = NoiseBytes(2048, 7);
  std::ofstream(Home + "/ZV - Blog.ini", std::ios::binary) << noise;
  auto engine = StartEngine();
  ASSERT_EQ(NextNotification(60s), "READY=1") << Stderr();
  engine->Signal(SIGTERM);
  EXPECT_EQ(NextNotification(30s), "STOPPING=1");
  EXPECT_EQ(engine->Wait(60s).ExitCode, 0);
  std::string aside;
  for (const auto& e : std::filesystem::directory_iterator(Home)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("ZV - Blog.ini.damaged-", 0) == 0) aside = name;
  }
  ASSERT_FALSE(aside.empty()) << Stderr();
  std::ifstream in(Home + "/" + aside, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), noise);
  EXPECT_NE(Stderr().find("kept aside as " + aside), std::string::npos) << Stderr();
}

// The banner of `make run` says whether an administration password is set (the engine itself is
// replaced by a program that ends at once).
TEST_F(EngineProcessTest, RunBannerTellsWhetherAPasswordIsSet) {
  const std::string build = Home + "/build";
  ASSERT_EQ(mkdir(build.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((build + "/engine").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((build + "/engine/service").c_str(), 0700), 0);
  {
    std::ofstream fake(build + "/engine/service/zvengine");
    fake << "#!/bin/sh\nexit 0\n";
  }
  ASSERT_EQ(chmod((build + "/engine/service/zvengine").c_str(), 0755), 0);
  const std::string run = Home + "/run";
  const std::string script = std::string(ZV_SOURCE_ROOT) + "/scripts/run-engine.sh";
  const ProcessResult none = RunClient({"bash", script, build, run}, 20s);
  EXPECT_EQ(none.ExitCode, 0);
  EXPECT_NE(none.Output.find("No administration password is set"), std::string::npos) << none.Output;
  {
    std::ofstream ini(run + "/ZV.ini");
    ini << "[AdminServer]\r\nPort=4000\r\nPassword=pbkdf2-sha256$1$c2FsdA==$Eg+2z/z4syxD5=\r\n";
  }
  const ProcessResult set = RunClient({"bash", script, build, run}, 20s);
  EXPECT_NE(set.Output.find("An administration password is set"), std::string::npos) << set.Output;
  EXPECT_NE(set.Output.find(":4000/"), std::string::npos) << set.Output;
}

// Closing the terminal the engine runs in stops it as SIGTERM does: settings saved, exit 0.
TEST_F(EngineProcessTest, HangUpSavesAndStops) {
  WriteAdminSection();
  auto engine = StartEngine();
  ASSERT_EQ(NextNotification(60s), "READY=1") << Stderr();
  engine->Signal(SIGHUP);
  EXPECT_EQ(NextNotification(30s), "STOPPING=1");
  const ProcessResult end = engine->Wait(60s);
  EXPECT_EQ(end.ExitCode, 0) << Stderr();
  EXPECT_EQ(end.Signal, 0);
  EXPECT_EQ(platform::TMemIniFile(Home + "/ZV.ini").ReadString("Web Listeners", "Count", ""), "1");
}

// A full disk: the program folder is a small tmpfs that the test fills. A new password that
// cannot be saved is refused ("false", not an ERROR reply), the old one stays in force, and the
// settings file stays as it was.
TEST_F(EngineProcessTest, FullDiskRefusesAPasswordChangeAndKeepsTheOldOne) {
  const std::string disk = Home + "/disk";
  if (const std::string why = MountSmallDisk(disk); !why.empty()) GTEST_SKIP() << why;
  ProgramFolder = disk;
  WriteAdminSection();
  auto engine = StartEngine();
  ASSERT_EQ(NextNotification(60s), "READY=1") << Stderr();

  auto command = [this](const std::string& type, const std::string& data, const std::string& pw) {
    const std::string body =
        "<message><type>request</type><adminlogindata><username>admin</username><password>" +
        pw + "</password></adminlogindata><requestType>" + type + "</requestType><data>" + data +
        "</data></message>";
    return RunClient({"curl", "-s", "--max-time", "20", "--data-binary", body,
                      "http://127.0.0.1:" + std::to_string(AdminPort) + "/"},
                     25s).Output;
  };
  EXPECT_NE(command("CHANGE_ADMIN_PASSWORD", "<adminPassword>first</adminPassword>", "")
                .find("<result>true</result>"),
            std::string::npos);
  const std::string saved = platform::TMemIniFile(disk + "/ZV.ini").GetText();

  FillDisk(disk);
  const std::string refused =
      command("CHANGE_ADMIN_PASSWORD", "<adminPassword>second</adminPassword>", "first");
  EXPECT_NE(refused.find("<responseType>CHANGE_ADMIN_PASSWORD</responseType>"), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("<result>false</result>"), std::string::npos) << refused;
  const std::string check = command("CHECK_CONNECTION", "", "first");
  EXPECT_NE(check.find("<result>true</result>"), std::string::npos) << check << Stderr();
  EXPECT_NE(command("CHECK_CONNECTION", "", "second").find("wrong password"), std::string::npos);
  EXPECT_EQ(platform::TMemIniFile(disk + "/ZV.ini").GetText(), saved);
  EXPECT_NE(Stderr().find("No space left on device"), std::string::npos) << Stderr();

  engine->Signal(SIGTERM);
  EXPECT_EQ(NextNotification(30s), "STOPPING=1");
  EXPECT_EQ(engine->Wait(60s).ExitCode, 0) << Stderr();
  EXPECT_EQ(platform::TMemIniFile(disk + "/ZV.ini").GetText(), saved);
}

}  // namespace
}  // namespace zv::e2e
