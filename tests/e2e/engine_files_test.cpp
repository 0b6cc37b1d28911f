// The engine and the files an operator gives it: a site settings file the engine's user cannot
// read (left behind by a run as root), or a site's or content proxy's file that lost its content
// or was cut short, keeps its owner stopped, is said at start with its reason, is never saved
// over, and loads when an administrator starts the owner once it can be; a ZV.ini that cannot be
// read, lost its content or was cut short ends the start; a list of ZV.ini that names an entry
// twice says so; an access log on a disk that fills holds only whole lines, says once that
// lines are lost and goes on when space returns; and a settings file that others may read is
// left to its owner alone by the save that writes passwords into it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

class EngineFilesTest : public EngineProcessTest {
 protected:
  // The engine started as the user "nobody", as its service runs it: no root, no capabilities.
  // It runs from a link (or a copy) in the test's home, which nobody may enter: the build
  // tree may lie below a folder only root can (a checkout in a `mktemp -d` folder).
  std::unique_ptr<ChildProcess> StartAsNobody() {
    const std::string program = Home + "/zvengine";
    if (access(program.c_str(), X_OK) != 0 && link(ZVENGINE_PATH, program.c_str()) != 0) {
      std::filesystem::copy_file(ZVENGINE_PATH, program);
      std::filesystem::permissions(program, std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
    }
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{program},
        std::map<std::string, std::string>{{"ZV_HOME", Home}, {"NOTIFY_SOCKET", NotifyPath}},
        Home + "/stderr.txt", RunAs{kNobody, kNoGroup});
  }
  // The lines of the one access log file in `folder` (rotated names begin with "access").
  static std::vector<std::string> AccessLines(const std::string& folder) {
    return LogLines(folder, "access");
  }
};

// The engine runs as an ordinary user (as its service does); the site's file belongs to root
// with mode 0600, as a run as root leaves it. Its defaults would publish the site on every
// address, with none of its access lists: the site stays stopped instead (a start by command
// too), the start says why, and the stop saves nothing over the file; a start by command once
// the file reads loads the site from it.
TEST_F(EngineFilesTest, ASiteFileThatCannotBeReadKeepsTheSiteStoppedUntilItCanBe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the engine as another user";
  PythonBackend backend("one");
  ASSERT_NE(backend.Port(), 0);
  WriteAdminSection();
  WriteShopSite("[HTTPServerData]\n" + OneBackendRule(backend.Port()));
  const std::string siteFile = Home + "/ZV - Shop.ini";
  const std::string before = ReadFile(siteFile);
  ASSERT_EQ(chmod(siteFile.c_str(), 0600), 0);
  for (const std::string& path : {Home, Home + "/ZV.ini", Home + "/ZV - Blog.ini", NotifyPath}) {
    ASSERT_EQ(chown(path.c_str(), kNobody, kNoGroup), 0) << path;
  }

  auto engine = StartAsNobody();
  ASSERT_EQ(NextNotification(60s), "READY=1") << Stderr();
  EXPECT_EQ(StderrLinesWith(siteFile + " cannot be read (Permission denied)"), 1) << Stderr();
  // Nothing tried to listen: no port (its own nor a default one) was asked for.
  EXPECT_EQ(StderrLinesWith("cannot be started"), 0) << Stderr();
  EXPECT_EQ(StderrLinesWith("cannot start"), 0) << Stderr();
  const std::string active = SendCommand("RPROXY_SERVER_ACTIVE", "<serverName>Shop</serverName>");
  EXPECT_EQ(Field(active, "serverRunning"), "false") << active;
  EXPECT_EQ(Field(active, "secureServerRunning"), "false") << active;

  // Still unreadable: a start by command starts nothing.
  SendCommand("RESTART_RPROXY_SERVER", "<serverName>Shop</serverName><serverType>http</serverType>");
  EXPECT_EQ(Field(SendCommand("RPROXY_SERVER_ACTIVE", "<serverName>Shop</serverName>"),
                  "serverRunning"),
            "false");
  EXPECT_EQ(ConnectTo(SitePort), -1);

  // Given to the engine's user meanwhile, the file is not saved over with the defaults of a site
  // that never loaded: neither by a command that changes one of its lists nor by the stop.
  ASSERT_EQ(chown(siteFile.c_str(), kNobody, kNoGroup), 0);
  SendCommand("SET_RPROXY_IP_FIREWALL_MODE_DATA",
              "<serverName>Shop</serverName><filterMode>1</filterMode><filterData>10.1.1.1</filterData>");
  EXPECT_EQ(ReadFile(siteFile), before);
  ExpectCleanStop(engine);
  EXPECT_EQ(ReadFile(siteFile), before);

  // Unreadable at start again, then readable: a start by command loads the site as its file has
  // it (its own port, its back end), and the stop saves it.
  ASSERT_EQ(chown(siteFile.c_str(), 0, 0), 0);
  engine = StartAsNobody();
  ASSERT_EQ(NextNotification(60s), "READY=1") << Stderr();
  EXPECT_EQ(ConnectTo(SitePort), -1);
  ASSERT_EQ(chown(siteFile.c_str(), kNobody, kNoGroup), 0);
  SendCommand("RESTART_RPROXY_SERVER", "<serverName>Shop</serverName><serverType>http</serverType>");
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  EXPECT_EQ(HttpGet("http://127.0.0.1:" + std::to_string(SitePort) + "/echo").Status, "200");
  ExpectCleanStop(engine);
  const platform::TMemIniFile saved(siteFile);
  EXPECT_EQ(saved.ReadString("ServerData", "WebServerPort", ""), std::to_string(SitePort));
  EXPECT_EQ(saved.ReadString("HTTPServerData", "TargetServers", ""),
            "http://127.0.0.1:" + std::to_string(backend.Port()) + "/");
}

// A site's or content proxy's file that is there but lost its content (emptied, section lines
// only) or was cut off in mid-line ("WebServerPort=3" of a longer port) would start on defaults
// (every address, port 80 or 8080, or the cut port) and its stop would write them over the file.
// Both stay stopped instead, say why at start and at every start by command, and keep the file
// byte for byte; once the file is mended, a start by command loads it.
TEST_F(EngineFilesTest, ASettingsFileThatLostItsContentKeepsItsOwnerStoppedAndUnsaved) {
  const int proxyPort = FreePortList(1)[0];
  const std::string shopFile = Home + "/ZV - Shop.ini";
  const std::string fwdFile = Home + "/ZV - fwd.ini";
  const std::string shopText = "[ServerData]\r\nUserSetHTTPServerIP=127.0.0.1\r\nWebServerPort=" +
                               std::to_string(SitePort) + "\r\n";
  const std::string fwdText = "[CProxyServerData]\r\nUserSetHTTPServerIP=127.0.0.1\r\nWebServerPort=" +
                              std::to_string(proxyPort) + "\r\n";
  // The text up to the first digit of the port: a write that stopped there.
  const auto cut = [](const std::string& text) { return text.substr(0, text.find("Port=") + 6); };
  const std::string noSettings = " holds no settings (it is empty or has section lines only)";
  const std::string cutShort =
      ": no line end after the last line: the file may be cut short; add the line end, then "
      "restart";
  const struct {
    const char* what;
    std::string shop, fwd, reason;
  } cases[] = {
      {"empty", "", "", noSettings},
      {"section lines only", "[ServerData]\r\n[HTTPServerData]\r\n", "[CProxyServerData]\n",
       noSettings},
      {"cut in mid-line", cut(shopText), cut(fwdText), cutShort},
  };
  ASSERT_EQ(cut(shopText).size(), 60u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAdminSection("[Web Listeners]\nCount=1\n0=Shop\n[Content Web Listeners]\nCount=1\n0=fwd\n");
    std::ofstream(shopFile, std::ios::binary | std::ios::trunc) << c.shop;
    std::ofstream(fwdFile, std::ios::binary | std::ios::trunc) << c.fwd;
    const std::string shopSaid = "Site Shop not started: " + shopFile + c.reason;
    const std::string fwdSaid = "Content proxy \"fwd\" not started: " + fwdFile + c.reason;
    const auto running = [&] {
      const std::string site = SendCommand("RPROXY_SERVER_ACTIVE", "<serverName>Shop</serverName>");
      return Field(site, "serverRunning") + Field(site, "secureServerRunning") +
             Field(SendCommand("CPROXY_SERVER_ACTIVE", "<serverName>fwd</serverName>"), "serverRunning");
    };
    const auto restart = [&] {
      SendCommand("RESTART_RPROXY_SERVER", "<serverName>Shop</serverName><serverType>http</serverType>");
      SendCommand("RESTART_CPROXY_SERVER", "<serverName>fwd</serverName>");
    };

    auto engine = StartReadyEngine();
    EXPECT_EQ(StderrLinesWith(shopSaid), 1) << Stderr();
    EXPECT_EQ(StderrLinesWith(fwdSaid), 1) << Stderr();
    EXPECT_EQ(StderrLinesWith("cannot be started"), 0) << Stderr();
    EXPECT_EQ(running(), "falsefalsefalse");
    // A change by command is refused, saying that nothing was written and why, naming the
    // site or the content proxy as what it is.
    const struct {
      const char* Type;
      std::string Data, Said;
    } changes[] = {
        {"ADD_URL_DATA", "<serverName>Shop</serverName><URL>*://*/b/</URL>",
         "ADD_URL_DATA for site \"Shop\""},
        {"SET_RPROXY_IP_FIREWALL_MODE_DATA",
         "<serverName>shop</serverName><filterMode>1</filterMode><filterData>10.1.1.1</filterData>",
         "SET_RPROXY_IP_FIREWALL_MODE_DATA for site \"shop\""},
        {"ADD_CPROXY_AUTH_USER",
         "<serverName>fwd</serverName><authUsername>al</authUsername>"
         "<authUserPassword>pw</authUserPassword>",
         "ADD_CPROXY_AUTH_USER for content proxy \"fwd\""},
    };
    for (const auto& change : changes) {
      SCOPED_TRACE(change.Type);
      EXPECT_EQ(Field(SendCommand(change.Type, change.Data), "result"), "false");
      const std::string file = change.Type[4] == 'C' ? "ZV - fwd.ini" : "ZV - Shop.ini";
      const std::string kind = change.Type[4] == 'C' ? "content proxy" : "site";
      const std::string said = change.Said + " refused: nothing was written: its settings file \"" +
                               file + "\" did not load at start; mend the file, then start the " +
                               kind + " by command";
      EXPECT_EQ(StderrLinesWith(said), 1) << Stderr();
    }
    EXPECT_EQ(StderrLinesWith("could not be written"), 0) << Stderr();
    // A start by command with the file unchanged: the same answer, said again.
    restart();
    EXPECT_EQ(running(), "falsefalsefalse");
    EXPECT_EQ(StderrLinesWith(shopSaid), 2) << Stderr();
    EXPECT_EQ(StderrLinesWith(fwdSaid), 2) << Stderr();
    EXPECT_EQ(ConnectTo(SitePort), -1);
    ExpectCleanStop(engine);
    EXPECT_EQ(ReadFile(shopFile), c.shop);
    EXPECT_EQ(ReadFile(fwdFile), c.fwd);

    // Mended while the engine runs: a start by command loads each from its file.
    engine = StartReadyEngine();
    EXPECT_EQ(running(), "falsefalsefalse");
    std::ofstream(shopFile, std::ios::binary | std::ios::trunc) << shopText;
    std::ofstream(fwdFile, std::ios::binary | std::ios::trunc) << fwdText;
    restart();
    EXPECT_TRUE(WaitForPort(SitePort)) << Stderr();
    EXPECT_TRUE(WaitForPort(proxyPort)) << Stderr();
    ExpectCleanStop(engine);
    const platform::TMemIniFile shop(shopFile), fwd(fwdFile);
    EXPECT_EQ(shop.ReadString("ServerData", "WebServerPort", ""), std::to_string(SitePort));
    EXPECT_EQ(fwd.ReadString("CProxyServerData", "WebServerPort", ""), std::to_string(proxyPort));
    EXPECT_EQ(fwd.ReadString("CProxyServerData", "RunWebServerNextTime", ""), "1");
    std::remove((Home + "/stderr.txt").c_str());
  }
}

// A site's and a content proxy's files made by hand with the usual umask (0644): the first save
// that writes users' passwords into each leaves it to its owner (0600) and says so once on
// standard error; a later save says nothing more. A file that others cannot read keeps its mode.
TEST_F(EngineFilesTest, ASaveOfPasswordsLeavesTheSettingsFileToItsOwner) {
  const int proxyPort = FreePortList(1)[0];
  auto engine = StartSiteAndProxy("", proxyPort);
  const struct {
    const char* File;
    mode_t Before, After;
    const char* Type;
    std::string Data;
  } saves[] = {
      {"ZV - Shop.ini", 0644, 0600, "ADD_AUTH_USER",
       "<serverName>Shop</serverName><URL>*://*</URL><authUsername>alice</authUsername>"
       "<authUserPassword>s3cret</authUserPassword>"},
      {"ZV - fwd.ini", 0664, 0600, "ADD_CPROXY_AUTH_USER",
       "<serverName>fwd</serverName><authUsername>bob</authUsername>"
       "<authUserPassword>s3cret</authUserPassword>"},
      {"ZV - Shop.ini", 0700, 0700, "SET_AUTH_USER_PASSWORD",
       "<serverName>Shop</serverName><URL>*://*</URL><authUsername>alice</authUsername>"
       "<authUserPassword>other</authUserPassword>"},
  };
  for (const auto& save : saves) {
    SCOPED_TRACE(save.Type);
    const std::string path = Home + "/" + save.File;
    ASSERT_EQ(chmod(path.c_str(), save.Before), 0);
    EXPECT_EQ(Field(SendCommand(save.Type, save.Data), "result"), "true");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, save.After);
  }
  // Said once for each file it tightened, at the save that did it; a second save of a private
  // file says nothing.
  EXPECT_EQ(Field(SendCommand("ADD_CPROXY_AUTH_USER",
                              "<serverName>fwd</serverName><authUsername>carol</authUsername>"
                              "<authUserPassword>s3cret</authUserPassword>"),
                  "result"),
            "true");
  const std::string said = ": mode changed from ";
  EXPECT_EQ(StderrLinesWith(Home + "/ZV - Shop.ini" + said + "0644 to 0600: the file holds "
                            "passwords, so only its owner may read it"),
            1)
      << Stderr();
  EXPECT_EQ(StderrLinesWith(Home + "/ZV - fwd.ini" + said + "0664 to 0600"), 1) << Stderr();
  EXPECT_EQ(StderrLinesWith(Home + "/ZV - Shop.ini" + said + "0700"), 0) << Stderr();
  // The passwords are in the files (in their stored form), which only the owner reads.
  EXPECT_NE(ReadFile(Home + "/ZV - Shop.ini").find("alice"), std::string::npos);
  EXPECT_NE(ReadFile(Home + "/ZV - fwd.ini").find("carol"), std::string::npos);
  ExpectCleanStop(engine);
}

// ZV.ini holds the administration password and address and the list of sites: an engine that
// cannot read it does not start on defaults (an administration server on every address, a new
// site on port 80), it says why and ends; the file stays as it was.
TEST_F(EngineFilesTest, AnEngineThatCannotReadItsMainFileDoesNotStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the engine as another user";
  WriteAdminSection();
  const std::string mainFile = Home + "/ZV.ini";
  const std::string before = ReadFile(mainFile);
  ASSERT_EQ(chmod(mainFile.c_str(), 0600), 0);
  ASSERT_EQ(chown(Home.c_str(), kNobody, kNoGroup), 0);
  ASSERT_EQ(chown(NotifyPath.c_str(), kNobody, kNoGroup), 0);
  auto engine = StartAsNobody();
  const ProcessResult end = engine->Wait(60s);
  EXPECT_NE(end.ExitCode, 0) << Stderr();
  EXPECT_EQ(StderrLinesWith(mainFile + " cannot be read (Permission denied)"), 1) << Stderr();
  EXPECT_EQ(Stderr().find("Sanitizer"), std::string::npos) << Stderr();
  EXPECT_EQ(ReadFile(mainFile), before);
  EXPECT_FALSE(std::filesystem::exists(Home + "/ZV - Default.ini"));
}

// ZV.ini that is there but empty, or cut off in mid-line, is no first start: on defaults the
// engine would drop every site and content proxy it names at its next save. It does not start,
// says why, and leaves the file as it was.
TEST_F(EngineFilesTest, AnEngineWhoseMainFileLostItsContentDoesNotStart) {
  const std::string mainFile = Home + "/ZV.ini";
  WriteAdminSection("[Web Listeners]\nCount=0\n[Content Web Listeners]\nCount=0\n");
  // Cut in the last value: a disk cache of 4 MiB where 4000 were meant.
  const std::string whole = ReadFile(mainFile) + "[ServerData]\r\nDiskCacheSize=4000\r\n";
  const struct {
    const char* what;
    std::string text, said;
  } cases[] = {
      {"empty", "", " holds no settings (it is empty or has section lines only)"},
      {"section lines only", "[AdminServer]\r\n[Web Listeners]\r\n",
       " holds no settings (it is empty or has section lines only)"},
      {"cut in mid-line", whole.substr(0, whole.size() - 5),
       ": no line end after the last line: the file may be cut short; add the line end, then "
       "restart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(mainFile, std::ios::binary | std::ios::trunc) << c.text;
    // Not StartEngine: the file names no administration port of the test's own to check.
    auto engine = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZVENGINE_PATH},
        std::map<std::string, std::string>{{"ZV_HOME", Home}, {"NOTIFY_SOCKET", NotifyPath}},
        Home + "/stderr.txt");
    const ProcessResult end = engine->Wait(60s);
    EXPECT_NE(end.ExitCode, 0) << Stderr();
    EXPECT_EQ(StderrLinesWith("The engine does not start: " + mainFile + c.said), 1) << Stderr();
    EXPECT_EQ(Stderr().find("Sanitizer"), std::string::npos) << Stderr();
    EXPECT_EQ(ReadFile(mainFile), c.text);
    std::remove((Home + "/stderr.txt").c_str());
  }
}

// A list of ZV.ini that names a site or content proxy twice (letter case aside) says so and
// keeps the first; the empty name is a name ("ZV - .ini"), once like any other. The save keeps
// what was loaded.
TEST_F(EngineFilesTest, AListNamingAnEntryTwiceSaysSoAndKeepsTheFirst) {
  WriteAdminSection("[Web Listeners]\nCount=4\n0=Shop\n1=\n2=SHOP\n3=\n"
                    "[Content Web Listeners]\nCount=3\n0=fwd\n1=Fwd\n2=\n");
  std::ofstream(Home + "/ZV - .ini", std::ios::binary)
      << "[ServerData]\nRunWebServerNextTime=0\n[CProxyServerData]\nRunWebServerNextTime=0\n";
  std::ofstream(Home + "/ZV - fwd.ini", std::ios::binary) << "[CProxyServerData]\nRunWebServerNextTime=0\n";
  auto engine = StartReadyEngine();
  const std::string list = " of " + Home + "/ZV.ini names it twice (letter case aside).";
  EXPECT_EQ(StderrLinesWith("Site \"SHOP\" skipped: [Web Listeners]" + list), 1) << Stderr();
  EXPECT_EQ(StderrLinesWith("Site \"\" skipped: [Web Listeners]" + list), 1) << Stderr();
  EXPECT_EQ(StderrLinesWith("Content proxy \"Fwd\" skipped: [Content Web Listeners]" + list), 1)
      << Stderr();
  EXPECT_EQ(StderrLinesWith("skipped:"), 3) << Stderr();
  EXPECT_EQ(Field(SendCommand("RPROXY_SERVER_ACTIVE", "<serverName></serverName>"), "serverRunning"),
            "false");
  ExpectCleanStop(engine);
  const platform::TMemIniFile saved(Home + "/ZV.ini");
  for (const auto& [section, first] : {std::pair{"Web Listeners", "Shop"}, {"Content Web Listeners", "fwd"}}) {
    SCOPED_TRACE(section);
    EXPECT_EQ(saved.ReadString(section, "Count", ""), "2");
    EXPECT_EQ(saved.ReadString(section, "0", ""), first);
    EXPECT_EQ(saved.ReadString(section, "1", "<missing>"), "");
  }
}

// The log folder is a small disk that the test fills but for one page: the lines that do not fit
// are lost, yet the file never ends in the middle of a line, so the first line written after
// space returns stands on its own. The loss is said once, with its reason.
TEST_F(EngineFilesTest, AnAccessLogOnAFullDiskHoldsOnlyWholeLines) {
  const std::string logs = Home + "/logs";
  if (const std::string why = MountSmallDisk(logs); !why.empty()) GTEST_SKIP() << why;
  PythonBackend backend("one");
  ASSERT_NE(backend.Port(), 0);
  WriteAdminSection();
  WriteShopSite("RunSecureWebServerNextTime=0\n[HTTPServerData]\n" + OneBackendRule(backend.Port()) +
                "HTTPLogMode=1\nFileLoggingEnabled=1\nHTTPLogFile=" + logs + "/access.log\n");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();

  // One page stays free: the log file can grow to 4096 bytes and no further.
  FillDisk(logs);
  const std::string filler = logs + "/filler";
  struct stat full {};
  ASSERT_EQ(stat(filler.c_str(), &full), 0);
  ASSERT_EQ(truncate(filler.c_str(), full.st_size - 4096), 0);
  const std::string site = "http://127.0.0.1:" + std::to_string(SitePort);
  const std::string padding(40, 'p');
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(HttpGet(site + "/echo?before" + std::to_string(i) + padding).Status, "200") << Stderr();
  }
  // The lines go to the file in batches, on the engine's time: space returns only once a batch
  // has met the full disk (the loss said) and the page is (nearly) used up. A batch that still
  // fitted, even to the page's last bytes, says nothing, and freeing the disk after it would
  // let the rest of the lines in.
  const auto logSize = [&] {
    std::uintmax_t size = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
      if (entry.path().filename().string().rfind("access", 0) == 0) size += entry.file_size();
    }
    return size;
  };
  const std::string lost = "lines are lost: No space left on device";
  ASSERT_TRUE(Within(60s, [&] { return StderrLinesWith(lost) == 1 && logSize() > 4096 - 200; }))
      << logSize() << "\n" << Stderr();

  std::remove(filler.c_str());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(HttpGet(site + "/echo?after" + std::to_string(i)).Status, "200");
  }
  ASSERT_TRUE(Within(60s, [&] {
    const std::vector<std::string> lines = AccessLines(logs);
    return !lines.empty() && lines.back().find("?after4 ") != std::string::npos;
  }));
  ExpectCleanStop(engine);

  // Notices ("! ...") and one line a request, each ending with its time.
  const std::regex whole(R"(! .*|< \d{3} returned for [^<]* at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  int after = 0;
  for (const std::string& line : AccessLines(logs)) {
    EXPECT_TRUE(std::regex_match(line, whole)) << "a torn line: " << line;
    after += line.find("?after") != std::string::npos;
  }
  EXPECT_EQ(after, 5);
  EXPECT_EQ(StderrLinesWith(lost), 1) << Stderr();
  EXPECT_EQ(StderrLinesWith("lines are written again"), 1) << Stderr();
}

// A log whose file cannot be made (a file stands where its folder must be) is said once with its
// reason; the site answers all the same.
TEST_F(EngineFilesTest, ALogFileThatCannotBeOpenedIsSaidOnceAndTheSiteServes) {
  PythonBackend backend("one");
  ASSERT_NE(backend.Port(), 0);
  std::ofstream(Home + "/logs") << "not a folder";
  WriteAdminSection();
  WriteShopSite("RunSecureWebServerNextTime=0\n[HTTPServerData]\n" + OneBackendRule(backend.Port()) +
                "HTTPLogMode=1\nFileLoggingEnabled=1\nHTTPLogFile=" + Home + "/logs/access.log\n");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(HttpGet("http://127.0.0.1:" + std::to_string(SitePort) + "/echo").Status, "200");
  }
  ExpectCleanStop(engine);
  EXPECT_EQ(StderrLinesWith(Home + "/logs/access@"), 1) << Stderr();
  EXPECT_EQ(StderrLinesWith("cannot be opened (Not a directory); its lines are lost."), 1)
      << Stderr();
}

}  // namespace
}  // namespace zv::e2e
