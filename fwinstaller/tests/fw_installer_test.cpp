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
#include <regex>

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

// Debian's python3, by the path whose processes the installer looks for.
constexpr const char* kPython = "/usr/bin/python3";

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

// The engine, listening on ports chosen now on every address of the test's own namespace (a
// port bound to loopback alone is not for the installer to open).
class Engine {
 public:
  Engine() : Runner(ZVENGINE_PATH) {
    platform::TMemIniFile ini(Runner.Home() + "/ZV.ini");
    ini.SetText("[AdminServer]\nIP=0.0.0.0\nPort=" + std::to_string(Runner.AdminPort) +
                "\nSecurePort=" + std::to_string(Runner.SecurePort) +
                "\n[Web Listeners]\nCount=0\n[Content Web Listeners]\nCount=0\n"
                "[ServerData]\nRunWebServerNextTime=0\n");
    ini.UpdateFile();
  }
  e2e::EngineRunner Runner;
};

TEST(FwInstaller, SocketTablesAndComments) {
  // One line of a socket table: local address, remote address, state, inode.
  const auto line = [](const std::string& local, const std::string& remote, const char* state,
                       int inode) {
    return "   0: " + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
           " 1\n";
  };
  const std::string title =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string none4 = "00000000:0000", none6 = "00000000000000000000000000000000:0000";
  // Listening TCP sockets other machines reach are kept; loopback-bound and connected ones not.
  const std::string tcp =
      title + line("00000000:1F90", none4, "0A", 111) +                       // 0.0.0.0
      line("0100007F:1F91", "0100007F:C350", "01", 222) +                     // connected
      line("0100007F:1F92", none4, "0A", 223) +                               // 127.0.0.1
      line("0200007F:1F93", none4, "0A", 224) +                               // 127.0.0.2
      line("0102000A:1F94", none4, "0A", 225) +                               // 10.0.2.1
      line("00000000000000000000000001000000:1F95", none6, "0A", 226) +       // ::1
      line("00000000000000000000000000000000:1F96", none6, "0A", 227) +       // ::
      line("0000000000000000FFFF00000100007F:1F97", none6, "0A", 228) +       // ::ffff:127.0.0.1
      line("B80D0120000000000000000001000000:1F98", none6, "0A", 229);        // 2001:db8::1
  EXPECT_EQ(ParseSocketTable(tcp, true),
            (std::map<unsigned long, int>{{111, 8080}, {225, 8084}, {227, 8086}, {229, 8088}}));
  // Unconnected UDP sockets other machines reach are kept.
  const std::string udp = title + line(none6.substr(0, 32) + ":0035", none6, "07", 333) +
                          line("0100007F:0036", "0100007F:0035", "01", 444) +  // connected
                          line("0100007F:0037", none4, "07", 445);             // 127.0.0.1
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

// Whether the ruleset opens the port: it names it as a number of its own.
bool Opens(const std::string& ruleset, int port) {
  return std::regex_search(ruleset, std::regex("[^0-9]" + std::to_string(port) + "[^0-9]"));
}

TEST(FwInstaller, PortsBoundToLoopbackStayShut) {
  LoadRuleset(nullptr);
  const std::vector<int> ports = e2e::FreePortList(4);
  const int loopback = ports[0], any = ports[1], loopback6 = ports[2], loopbackUdp = ports[3];
  // One program: web servers on 127.0.0.1 and on 0.0.0.0, TCP on ::1, UDP on 127.0.0.1.
  e2e::ChildProcess program(
      {kPython, "-c",
       "import http.server, socket, sys, threading\n"
       "p = [int(a) for a in sys.argv[1:]]\n"
       "six = socket.socket(socket.AF_INET6); six.bind(('::1', p[2])); six.listen()\n"
       "udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); udp.bind(('127.0.0.1', p[3]))\n"
       "for host, port in (('127.0.0.1', p[0]), ('0.0.0.0', p[1])):\n"
       "    s = http.server.ThreadingHTTPServer((host, port), http.server.SimpleHTTPRequestHandler)\n"
       "    threading.Thread(target=s.serve_forever, daemon=True).start()\n"
       "threading.Event().wait()\n",
       std::to_string(loopback), std::to_string(any), std::to_string(loopback6),
       std::to_string(loopbackUdp)},
      {}, "/dev/null");
  // Both web servers answer before the firewall is up, so "shut" below is the firewall's doing.
  for (int i = 0; i < 600 && (Status(any) == "000" || Status(loopback) == "000"); ++i) usleep(50000);
  ASSERT_NE(Status(any), "000");
  ASSERT_NE(Status(loopback), "000");
  LoadRuleset(kDropFirewall);
  ASSERT_EQ(Status(any), "000");

  const RunResult r = Installer({"install", kPython, "two listeners"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(Status(any), "000");
  EXPECT_EQ(Status(loopback), "000");
  const std::string ruleset = Ruleset();
  EXPECT_TRUE(Opens(ruleset, any)) << ruleset;
  for (const int shut : {loopback, loopback6, loopbackUdp})
    EXPECT_FALSE(Opens(ruleset, shut)) << shut << "\n" << ruleset;
  EXPECT_EQ(CountOf(ruleset, "udp dport"), 0) << ruleset;
  EXPECT_EQ(Installer({"uninstall", kPython}).Status, 0);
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
