// The engine as a process: zvengine started in an empty program folder with the administration
// listener on a port chosen at run time, readiness taken from its service-manager notification,
// stopped with SIGTERM; then the settings it saved.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/vcl/mem_ini_file.h"
#include "tests/e2e/engine_fixture.h"
#include "tests/e2e/held_listener.h"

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

// Hand-edited settings with mistakes: the engine starts on what it can read, says each line
// that does not parse and each value it cannot read once on standard error (file, line, what
// it used instead), and keeps what it does not know across its save.
TEST_F(EngineProcessTest, SettingsMistakesAreSaidOnceAndUnknownEntriesKept) {
  WriteAdminSection("[Web Listeners]\nCount=1\n0=Shop\n[Content Web Listeners]\nCount=0\n");
  {
    // An administration port with a letter O for a zero (the HTTPS one: without a certificate
    // it binds nothing, so the default it falls back to is never taken from an operator).
    platform::TMemIniFile admin(Home + "/ZV.ini");
    admin.WriteString("AdminServer", "SecurePort", "3OO34");
    admin.UpdateFile();
  }
  {
    std::ofstream zv(Home + "/ZV.ini", std::ios::app);
    zv << "[ServerData\nCacheSize=lots\nCachSize=64\nthis line has no equals sign\n"
          "[Web Listener]\nCount=1\n0=Blog\n";
    std::ofstream shop(Home + "/ZV - Shop.ini");
    shop << "[ServerData]\nRunWebServerNextTime=0\nWebServerPort=abc\n"
            "RunSecureWebServerNextTime=yes\n";
  }
  auto engine = StartReadyEngine();
  EXPECT_EQ(CheckConnection().ExitCode, 0);
  ExpectCleanStop(engine);

  const std::string err = Stderr();
  const std::string zv = Home + "/ZV.ini:", shop = Home + "/ZV - Shop.ini:";
  const std::string said[] = {
      "\"[ServerData\" read as the section [ServerData] (its \"]\" is missing)",
      "[ServerData] CacheSize=lots cannot be read as a number: 256 is used instead",
      "\"this line has no equals sign\" skipped: it is not a \"key=value\" line",
      shop + "3: [ServerData] WebServerPort=abc cannot be read as a number: 80 is used instead",
      shop + "4: [ServerData] RunSecureWebServerNextTime=yes cannot be read as a number: 1 is "
             "used instead",
      zv + "4: [AdminServer] SecurePort=3OO34 cannot be read as a number: 30034 is used instead",
  };
  for (const std::string& line : said) {
    const size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said once: " << line;
  }
  EXPECT_NE(err.find(zv), std::string::npos) << err;

  // Saved: the keys and sections it does not know, as they were.
  const platform::TMemIniFile ini(Home + "/ZV.ini");
  EXPECT_EQ(ini.ReadString("ServerData", "CachSize", ""), "64");
  EXPECT_EQ(ini.ReadString("Web Listener", "0", ""), "Blog");
  EXPECT_EQ(ini.ReadString("Web Listeners", "0", ""), "Shop");
}

// What keeps part of a site from working is said on standard error with its reason: at start a
// server entry that does not read (file and line), a certificate that does not load and a cache
// folder that cannot hold the cache; a back end that fails, when it fails.
TEST_F(EngineProcessTest, WhatCannotWorkIsSaidWithItsReason) {
  const auto [closed, tlsPort] = FreePorts();
  const std::string notFolder = Home + "/not-a-folder";
  std::ofstream(notFolder) << "a file";
  WriteAdminSection("[Web Listeners]\nCount=1\n0=Shop\n[Content Web Listeners]\nCount=0\n"
                    "[ServerData]\nDiskCacheFolder=" + notFolder + "\n");
  const std::string dead = "127.0.0.1:" + std::to_string(closed);
  {
    std::ofstream shop(Home + "/ZV - Shop.ini");
    shop << "[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << SitePort
         << "\nSecureWebServerPort=" << tlsPort
         << "\nRunWebServerNextTime=1\nRunSecureWebServerNextTime=1\n"
            "[HTTPServerData]\nDomain Count=1\nDomain0=*://*\n"
            "Servers=" << dead << "/*lots,127.0.0.1:80x/\n"
            "TargetServers=http://" << dead << "/\n"
            "[EncryptionSettings]\nCertFile=" << Home << "/missing.pem\nPrivateKey=" << Home
         << "/missing.key\n";
  }
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  EXPECT_EQ(RunClient({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                       "http://127.0.0.1:" + std::to_string(SitePort) + "/"},
                      15s)
                .Output,
            "503");
  ExpectCleanStop(engine);

  const std::string err = Stderr();
  const std::string shop = Home + "/ZV - Shop.ini:10: [HTTPServerData] Servers: ";
  const std::string said[] = {
      shop + "\"" + dead + "/*lots\": its weight \"lots\" is not a number: 50 is used instead",
      shop + "\"127.0.0.1:80x/\" has the port \"80x\", not a number from 1 to 65535: the server "
             "cannot be reached",
      "the SSL cert for the domain \"*\" cannot be initialized! (\"" + Home +
          "/missing.pem\" does not exist)",
      "[ServerData] DiskCacheFolder: \"" + notFolder +
          "\" is not a folder: the disk cache stores nothing there",
      "Site Shop: the back-end server http://" + dead + "/ failed (Connection refused",
  };
  for (const std::string& line : said) {
    const size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said once: " << line;
  }
  // The entries are kept as written.
  const platform::TMemIniFile ini(Home + "/ZV - Shop.ini");
  EXPECT_NE(ini.ReadString("HTTPServerData", "Servers", "").find("127.0.0.1:80x/"),
            std::string::npos);
}

// A site's HTTPS listener without a certificate (every new site, "Default" at a first start) is
// said once as a notice naming how to give it one, not as an error; its log keeps the line. So
// is the administration server's, naming its commands.
TEST_F(EngineProcessTest, AnHTTPSListenerWithoutACertificateYetIsANotice) {
  const int tlsPort = FreePortList(1)[0];
  WriteAdminSection("[Content Web Listeners]\nCount=0\n[ServerData]\nSecureWebServerPort=" +
                    std::to_string(tlsPort) + "\n");
  auto engine = StartReadyEngine();
  EXPECT_EQ(ConnectTo(tlsPort), -1);
  const std::string log = Field(AdminCommand("GET_RPROXY_LOG_TEXT",
                                             "<serverName>Default</serverName><domainName>*://*"
                                             "</domainName><lastReadTime>0</lastReadTime><screenLogMode>access"
                                             "</screenLogMode>")
                                    .Output,
                                "logLines");
  EXPECT_NE(log.find("! HTTPS reverse proxy server cannot start."), std::string::npos) << log;
  ExpectCleanStop(engine);
  // Each said once.
  EXPECT_EQ(StderrLinesWith("Notice: Site Default: the HTTPS listener on port " +
                            std::to_string(tlsPort) +
                            " is off until the site has a certificate: CREATE_CERTIFICATE with "
                            "assignCertToServer \"true\""),
            1)
      << Stderr();
  EXPECT_EQ(Stderr().find("Error: Site Default"), std::string::npos) << Stderr();
  EXPECT_EQ(StderrLinesWith("Notice: Remote Admin HTTPS Server on port " +
                            std::to_string(SecurePort) +
                            " is off until it has a certificate: CREATE_ADMIN_CERTIFICATE with "
                            "assignCertToServer \"true\" (or CHANGE_ADMIN_SETTINGS with certFile "
                            "and privateKey)."),
            1)
      << Stderr();
}

// A request without one of its fields is answered ERROR; the engine's log says which field.
TEST_F(EngineProcessTest, ARequestLackingAFieldIsNamedInTheLog) {
  WriteAdminSection();
  auto engine = StartReadyEngine();
  const ProcessResult reply = AdminCommand("GET_RPROXY_STATUS", "<serverNam>Default</serverNam>");
  EXPECT_NE(reply.Output.find("<errorMessage>Parse Error in XML Request</errorMessage>"),
            std::string::npos)
      << reply.Output;
  ExpectCleanStop(engine);
  EXPECT_NE(Stderr().find("Parse Error in XML Request from 127.0.0.1: the field <serverName> is "
                          "missing"),
            std::string::npos)
      << Stderr();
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
  const int blocker = ListenOn(AdminPort);
  ASSERT_GE(blocker, 0);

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

// Moving the administration listener to a port another program holds: the command was answered
// before the move, so the failure is said on standard error, once, with the port the listener
// stays on; it answers there and the settings keep that port.
TEST_F(EngineProcessTest, AnAdministrationMoveToATakenPortIsSaidAndTheOldPortStays) {
  WriteAdminSection();
  auto engine = StartReadyEngine();
  const int taken = FreePortList(1)[0];
  const int blocker = ListenOn(taken);
  ASSERT_GE(blocker, 0);
  const std::string reply = SendCommand(
      "CHANGE_ADMIN_SETTINGS", "<ip>127.0.0.1</ip><listeningPort>" + std::to_string(taken) +
                                   "</listeningPort><secureServerPort>" +
                                   std::to_string(SecurePort) +
                                   "</secureServerPort><certFile></certFile><privateKey>"
                                   "</privateKey><acceptedHosts>localhost</acceptedHosts>");
  EXPECT_EQ(Field(reply, "result"), "true") << reply;
  const std::string failure = "Unable to start Remote Admin HTTP Server on 127.0.0.1:" +
                              std::to_string(taken) + ": Address already in use (#10048); it stays on " +
                              "127.0.0.1:" + std::to_string(AdminPort) + ".";
  Within(10s, [&] { return Stderr().find(failure) != std::string::npos; });
  const std::string err = Stderr();
  const size_t at = err.find(failure);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(failure, at + 1), std::string::npos) << "said once: " << err;
  EXPECT_EQ(Field(CheckConnection().Output, "result"), "true");
  close(blocker);
  ExpectCleanStop(engine);
  const platform::TMemIniFile ini(Home + "/ZV.ini");
  EXPECT_EQ(ini.ReadString("AdminServer", "Port", ""), std::to_string(AdminPort));
}

TEST_F(EngineProcessTest, UnknownArgumentIsAUsageErrorAndHelpSucceeds) {
  EXPECT_EQ(RunClient({ZVENGINE_PATH, "--frobnicate"}, 20s).ExitCode, 2);
  const ProcessResult help = RunClient({ZVENGINE_PATH, "--help"}, 20s);
  EXPECT_EQ(help.ExitCode, 0);
  for (const char* text : {"usage: ", "ZV_HOME", "Without arguments", "INSTALL", "ZV_NDIS_SOCKET",
                           "docs/administration.md"}) {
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

// One address filling the administration listener keeps nobody else out: a command from another
// address is answered in the place of that address's connection that has waited the longest
// without a whole request (kept alive after its answer, silent, or with part of a head), while a
// further connection from the address itself gets the busy answer and closes nothing.
TEST_F(EngineProcessTest, OneAddressFillingTheAdministrationListenerKeepsNobodyElseOut) {
  constexpr size_t Places = 50;  // the administration listener's client limit
  WriteAdminSection();
  auto engine = StartReadyEngine();
  const std::string body =
      "<message><type>request</type><adminlogindata><username>admin</username><password>"
      "</password></adminlogindata><requestType>CHECK_CONNECTION</requestType><data></data>"
      "</message>";
  const std::string check = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string answered = "<result>true</result>";
  // Closed by the engine with nothing said (a reset counts as a close too).
  const auto closedUnanswered = [](int fd) {
    char c;
    return PeerSpoke(fd, 0) && recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  };

  std::vector<int> held;  // from 127.0.0.2, oldest first
  held.push_back(ConnectFrom("127.0.0.2", AdminPort));
  ASSERT_GE(held[0], 0);
  ASSERT_NE(Exchange(held[0], check).find(answered), std::string::npos) << Stderr();
  const std::string halfHead = "POST / HTTP/1.1\r\nContent-Le";
  while (held.size() < Places) {
    const int fd = ConnectFrom("127.0.0.2", AdminPort);
    ASSERT_GE(fd, 0);
    if (held.size() % 2 == 0) send(fd, halfHead.data(), halfHead.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }

  const int own = ConnectFrom("127.0.0.2", AdminPort);
  ASSERT_GE(own, 0);
  const std::string busy = ReadToClose(own);
  close(own);
  EXPECT_EQ(busy.rfind("HTTP/1.0 503 Service Unavailable", 0), 0u) << busy;
  for (size_t i = 0; i < Places; ++i) EXPECT_FALSE(PeerSpoke(held[i], 0)) << i;

  // Each newcomer stays connected, so the next one needs a place again.
  std::vector<int> others;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    others.push_back(ConnectFrom("127.0.0.1", AdminPort));
    ASSERT_GE(others.back(), 0);
    EXPECT_NE(Exchange(others.back(), check).find(answered), std::string::npos) << Stderr();
    EXPECT_TRUE(closedUnanswered(held[i]));
  }
  for (size_t i = 3; i < Places; ++i) EXPECT_FALSE(PeerSpoke(held[i], 0)) << i << " stays";
  for (int fd : held) close(fd);
  for (int fd : others) close(fd);
  ExpectCleanStop(engine);
}

// The banner of `make run` says whether an administration password is set, and its first
// command where the password goes (the engine itself is replaced by a program that ends at once).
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
  EXPECT_NE(none.Output.find("<password></password>"), std::string::npos) << none.Output;
  EXPECT_NE(none.Output.find("once CHANGE_ADMIN_PASSWORD has set a password, put it between"),
            std::string::npos)
      << none.Output;
  {
    std::ofstream ini(run + "/ZV.ini");
    ini << "[AdminServer]\r\nPort=4000\r\nPassword=pbkdf2-sha256$1$c2FsdA==$Eg+2z/z4syxD5=\r\n";
  }
  const ProcessResult set = RunClient({"bash", script, build, run}, 20s);
  EXPECT_NE(set.Output.find("An administration password is set"), std::string::npos) << set.Output;
  EXPECT_NE(set.Output.find(":4000/"), std::string::npos) << set.Output;
  EXPECT_NE(set.Output.find("<password>PASSWORD</password>"), std::string::npos) << set.Output;
  EXPECT_NE(set.Output.find("the administration password in place of PASSWORD"), std::string::npos)
      << set.Output;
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

// A test process that aborts (an assertion, a sanitizer report) never runs its destructors: the
// engines and fixtures it started must not outlive it all the same.
TEST(ChildProcessTest, ChildrenEndWithATestThatAborts) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    close(pipeFds[0]);
    ChildProcess sleeper({"sleep", "60"}, {});
    const pid_t pid = sleeper.Pid();
    if (write(pipeFds[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) _exit(2);
    _exit(1);  // as an abort would: no destructor runs
  }
  close(pipeFds[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(read(pipeFds[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(test, &status, 0), test);
  // Reparented and signalled; gone (or a zombie awaiting its new parent) within seconds.
  auto running = [sleeper] {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string pid, name, state;
    return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running()) << "process " << sleeper << " outlived the test that started it";
  if (running()) kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace zv::e2e
