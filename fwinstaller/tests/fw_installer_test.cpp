// zvfwinstaller against real nftables inside a network namespace of the test's own: a real
// zvengine is reached only once its ports are installed, another program's port stays shut.
#include "fwinstaller/fw_installer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "platform/vcl/mem_ini_file.h"
#include "tests/e2e/engine_runner.h"

namespace zv::fw {
namespace {

using namespace std::chrono_literals;

// A host firewall as a careful administrator keeps it: answers to our own connections pass,
// everything else that no rule accepts is dropped.
constexpr const char* kDropFirewall =
    "table inet filter {\n chain input {\n  type filter hook input priority filter; policy drop;\n"
    "  ct state established,related accept\n }\n}\n";

RunResult Installer(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ZVFWINSTALLER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

std::string Ruleset() { return RunProgram({"nft", "list", "ruleset"}).Out; }

void LoadRuleset(const char* text) {
  ASSERT_EQ(RunProgram({"nft", "flush", "ruleset"}).Status, 0);
  if (text != nullptr) {
    ASSERT_EQ(RunProgram({"nft", "-f", "-"}, text).Status, 0);
  }
}

// curl's status for the loopback port: "000" when the connection gets no answer.
std::string Status(int port) {
  return RunProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                     "http://127.0.0.1:" + std::to_string(port) + "/"})
      .Out;
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The engine, listening on loopback ports chosen now.
class Engine {
 public:
  Engine() : Runner(ZVENGINE_PATH) {
    platform::TMemIniFile ini(Runner.Home() + "/ZV.ini");
    ini.SetText("[AdminServer]\nIP=127.0.0.1\nPort=" + std::to_string(Runner.AdminPort) +
                "\nSecurePort=" + std::to_string(Runner.SecurePort) +
                "\n[Web Listeners]\nCount=0\n[Content Web Listeners]\nCount=0\n"
                "[ServerData]\nRunWebServerNextTime=0\n");
    ini.UpdateFile();
  }
  e2e::EngineRunner Runner;
};

TEST(FwInstaller, SocketTablesAndComments) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
      "   1: 0100007F:1F91 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 222 1\n";
  EXPECT_EQ(ParseSocketTable(tcp, true), (std::map<unsigned long, int>{{111, 8080}}));
  const std::string udp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "  1: 00000000000000000000000000000000:0035 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 333 2 0 0\n"
      "  2: 0100007F:0036 0100007F:0035 01 00000000:00000000 00:00000000 00000000     0        0 444 2 0 0\n";
  EXPECT_EQ(ParseSocketTable(udp, false), (std::map<unsigned long, int>{{333, 53}}));
  EXPECT_EQ(CommentProgram(RuleComment("/opt/a:b/p", "Name")), std::string("/opt/a:b/p"));
  EXPECT_EQ(CommentProgram("other comment"), std::nullopt);
}

TEST(FwInstaller, CommandLines) {
  LoadRuleset(kDropFirewall);
  const std::string before = Ruleset();
  const struct {
    std::vector<std::string> Args;
    int Exit;
  } Cases[] = {
      {{"INSTALL", "/usr/bin/true", "N"}, 0},
      {{"install", "/usr/bin/true"}, kUsageExit},
      {{"uninstall"}, kUsageExit},
      {{}, kUsageExit},
      {{"bogus", "/usr/bin/true", "N"}, 0},
      {{"uninstall", "/usr/bin/true", "ignored", "words"}, 0},
      {{"install", "/usr/bin/true", "listens on nothing"}, 1},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Args.empty() ? "(none)" : c.Args[0] + " " + std::to_string(c.Args.size()));
    const RunResult r = Installer(c.Args);
    EXPECT_EQ(r.Status, c.Exit);
    EXPECT_EQ(r.Out, "");
    if (c.Args.empty()) {
      EXPECT_NE(r.Err.find("usage:"), std::string::npos);
    }
    EXPECT_EQ(Ruleset(), before);
  }
}

TEST(FwInstaller, HostileNamesAreRefusedBeforeAnythingChanges) {
  Engine engine;
  ASSERT_TRUE(engine.Runner.Start());
  LoadRuleset(kDropFirewall);
  const std::string before = Ruleset();
  const struct {
    const char* Why;
    std::string Program;
    std::string Name;
  } Cases[] = {
      {"double quote", ZVENGINE_PATH, "a\"b"},
      {"newline", ZVENGINE_PATH, "a\nflush ruleset"},
      {"commands", ZVENGINE_PATH, "\" ; flush ruleset ; \""},
      {"too long", ZVENGINE_PATH, std::string(200, 'n')},
      {"separator", ZVENGINE_PATH, "a:b"},
      {"relative path", "zvengine", "N"},
      {"name not UTF-8", ZVENGINE_PATH, "na\xffme"},
      {"path not UTF-8", std::string(ZVENGINE_PATH) + "\xff", "N"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Why);
    const RunResult r = Installer({"install", c.Program, c.Name});
    EXPECT_NE(r.Status, 0);
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
    EXPECT_NE(r.Err.find("; nothing was changed"), std::string::npos) << r.Err;
    EXPECT_EQ(Ruleset(), before);
  }
}

TEST(FwInstaller, InstallOpensTheProgramsPortsAndUninstallClosesThem) {
  LoadRuleset(nullptr);
  Engine engine;
  ASSERT_TRUE(engine.Runner.Start());
  const int other = e2e::FreePortList(1)[0];
  e2e::ChildProcess server({"python3", "-m", "http.server", std::to_string(other), "--bind",
                            "127.0.0.1"},
                           {}, "/dev/null");
  // The other program's port must answer before the firewall closes it, or "closed" below
  // would prove nothing; Python may take a while to start on a loaded machine.
  for (int i = 0; i < 600 && Status(other) == "000"; ++i) usleep(50000);
  ASSERT_NE(Status(other), "000");
  const int admin = engine.Runner.AdminPort;
  ASSERT_NE(Status(admin), "000");
  LoadRuleset(kDropFirewall);
  EXPECT_EQ(Status(admin), "000");

  const std::string comment = "zvfw:" + std::string(ZVENGINE_PATH) + ":ZvProxy engine";
  for (int round = 0; round < 2; ++round) {
    const RunResult r = Installer({"install", ZVENGINE_PATH, "ZvProxy engine"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out + r.Err, "");
    EXPECT_NE(Status(admin), "000");
    EXPECT_EQ(Status(other), "000");
    // Again: the program's rules are replaced, never doubled.
    EXPECT_EQ(CountOf(Ruleset(), comment), 1) << Ruleset();
  }
  EXPECT_NE(Ruleset().find("policy drop"), std::string::npos);

  // "/opt/x" must not take "/opt/x y"'s rules: exact program only.
  ASSERT_EQ(Installer({"uninstall", std::string(ZVENGINE_PATH).substr(0, 5)}).Status, 0);
  EXPECT_EQ(CountOf(Ruleset(), comment), 1);
  ASSERT_EQ(Installer({"uninstall", ZVENGINE_PATH}).Status, 0);
  EXPECT_EQ(CountOf(Ruleset(), "zvfw:"), 0);
  EXPECT_EQ(Status(admin), "000");
  EXPECT_EQ(Installer({"uninstall", ZVENGINE_PATH}).Status, 0);
}

TEST(FwInstaller, WithoutATableInstallMakesAnOpenOne) {
  Engine engine;
  ASSERT_TRUE(engine.Runner.Start());
  LoadRuleset(nullptr);
  ASSERT_EQ(Installer({"install", ZVENGINE_PATH, "engine"}).Status, 0);
  const std::string ruleset = Ruleset();
  EXPECT_EQ(CountOf(ruleset, "table "), 1) << ruleset;
  EXPECT_NE(ruleset.find("table inet filter"), std::string::npos);
  EXPECT_NE(ruleset.find("policy accept"), std::string::npos);
  EXPECT_NE(Status(engine.Runner.AdminPort), "000");
}

TEST(FwInstaller, NotRootGoesThroughPkexec) {
  char folder[] = "/tmp/zv_fw_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  chmod(folder, 0755);
  const std::string dir = folder;
  ASSERT_EQ(RunProgram({"cp", ZVFWINSTALLER_PATH, dir + "/zvfwinstaller"}).Status, 0);
  chmod((dir + "/zvfwinstaller").c_str(), 0755);
  // A pkexec that records what it was given and answers 3.
  std::ofstream(dir + "/pkexec") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                                 << dir << "/record/args\nexit 3\n";
  chmod((dir + "/pkexec").c_str(), 0755);
  mkdir((dir + "/record").c_str(), 0777);
  chmod((dir + "/record").c_str(), 0777);
  const RunResult r = RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "env", "PATH=" + dir + ":/usr/bin:/bin", dir + "/zvfwinstaller",
                                  "install", "/usr/sbin/x y", "My name", "extra"});
  EXPECT_EQ(r.Status, 3) << r.Err;
  std::ifstream in(dir + "/record/args");
  std::stringstream args;
  args << in.rdbuf();
  EXPECT_EQ(args.str(), dir + "/zvfwinstaller\ninstall\n/usr/sbin/x y\nMy name\nextra\n");
  RunProgram({"rm", "-rf", dir});
}

}  // namespace
}  // namespace zv::fw

// The tests run in a network namespace of their own, with its own (empty) nftables ruleset.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    std::printf("SKIP: the firewall installer's tests need root (a network namespace and nftables)\n");
    return 77;
  }
  if (unshare(CLONE_NEWNET) != 0 ||
      zv::fw::RunProgram({"ip", "link", "set", "lo", "up"}).Status != 0 ||
      zv::fw::RunProgram({"nft", "list", "ruleset"}).Status != 0) {
    std::printf("SKIP: no network namespace with nf_tables here\n");
    return 77;
  }
  return RUN_ALL_TESTS();
}
