/*
 * Drives the service host as a command line would, through arguments, exit codes, captured output
 * and the unit file it leaves in a scratch folder. The fixture holds one service module and a
 * helper that builds an application around it and runs it. Tests of the running service also bind
 * a datagram socket in place of the service manager's and read the states sent to it. Run changes
 * the signal mask and some tests set NOTIFY_SOCKET, so the teardown undoes both before the next
 * test.
 */
#include "platform/os/service_host.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/os/files.h"

namespace zv::platform {
namespace {

// Gives each test a fresh folder, which serves as unit folder and holds the notification socket,
// and a service module without handlers; tests that start the service set their own.
class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_host_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Folder = pattern;
    Service.Name = "ZvService";
    Service.DisplayName = "Morvane Zv Proxy Server Engine";
    // In milliseconds; the unit gives it in seconds, as TimeoutStartSec=120.
    Service.WaitHint = 120000;
    Service.Dependencies = {"Tcpip"};
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    const std::string cmd = "rm -rf '" + Folder + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Run blocks the stop signals for the process; give them back.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  }
  // Runs one application with the given arguments, the program name first. The argv pointers refer
  // to the strings in args, which is held by value and so outlives Run.
  int RunWith(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    TServiceApplication app(static_cast<int>(argv.size()), argv.data());
    app.UnitFolder = Folder;
    app.ExecutablePath = "/usr/bin/true";  // any program every user may start
    app.HelpText = "Without arguments: runs in the foreground.\nZV_HOME: the program folder.";
    // Answers from the fixture's flag, so the tests decide whether the service runs and systemctl
    // is not asked.
    app.ServiceRunning = [this](const std::string&) { return Running; };
    app.CreateForm(&Service);
    return app.Run();
  }
  // A datagram socket standing in for systemd's notification socket.
  int BindNotifySocket() {
    const std::string path = Folder + "/notify";
    // Non-blocking, so that reading an empty queue returns at once where a test expects no
    // message.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    return fd;
  }
  // Takes one datagram, that is one state line, per call; an empty string means nothing was
  // waiting.
  static std::string Receive(int fd) {
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  std::string Folder;
  TService Service;
  bool Running = false;
};

TEST_F(ServiceHostTest, InstallWritesUnitAndUninstallRemovesIt) {
  ASSERT_EQ(RunWith({"zvengine", "INSTALL"}), 0);
  std::string unit;
  ASSERT_TRUE(ReadFileToString(Folder + "/ZvService.service", unit));
  for (const char* line : {"Description=Morvane Zv Proxy Server Engine\n", "Type=notify\n",
                           "ExecStart=/usr/bin/true\n", "Restart=on-failure\n",
                           "TimeoutStartSec=120\n", "DynamicUser=yes\n",
                           "AmbientCapabilities=CAP_NET_BIND_SERVICE\n",
                           "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n",
                           "After=network-online.target\n", "Environment=ZV_HOME=/var/lib/ZvService\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  // The unit from the first step is still in place. It has to survive the refused removal, go with
  // the accepted one, and make a further removal fail.
  Running = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunWith({"zvengine", "UNINSTALL"}), 1) << "a running service keeps its unit";
  EXPECT_NE(testing::internal::GetCapturedStderr().find("stop it first"), std::string::npos);
  EXPECT_TRUE(FileExists(Folder + "/ZvService.service"));
  Running = false;
  // The switch is also accepted in lower case with a leading slash.
  EXPECT_EQ(RunWith({"zvengine", "/uninstall"}), 0);
  EXPECT_FALSE(FileExists(Folder + "/ZvService.service"));
  EXPECT_EQ(RunWith({"zvengine", "UNINSTALL"}), 1) << "nothing left to remove";
}

TEST_F(ServiceHostTest, ExecStartNamesTheExecutableExactly) {
  // systemd reads "%" as the start of a specifier and splits on blanks; the path must survive.
  const struct {
    const char* path;
    const char* line;
  } cases[] = {
      {"/usr/sbin/zvengine", "ExecStart=/usr/sbin/zvengine\n"},
      {"/opt/zv proxy/zvengine", "ExecStart=\"/opt/zv proxy/zvengine\"\n"},
      {"/opt/100%/zvengine", "ExecStart=/opt/100%%/zvengine\n"},
      {"/opt/zv 50%/zv\"engine", "ExecStart=\"/opt/zv 50%%/zv\\\"engine\"\n"},
  };
  // A blank puts the path in quotes, a percent sign is doubled, and a quote inside gets a
  // backslash; the last case needs all three at once.
  for (const auto& c : cases) {
    EXPECT_NE(SystemdUnitText(Service, c.path).find(c.line), std::string::npos) << c.path;
  }
}

TEST_F(ServiceHostTest, UnknownArgumentPrintsUsage) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunWith({"zvengine", "--foreground"}), 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("usage:"), std::string::npos);
  // The first line break is also the last character, so exactly one line was printed.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
  // A valid switch followed by anything more is refused as well.
  EXPECT_EQ(RunWith({"zvengine", "INSTALL", "extra"}), 2);
}

TEST_F(ServiceHostTest, HelpPrintsUsageAndTextAndSucceeds) {
  for (const char* help : {"--help", "-h"}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunWith({"zvengine", help}), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind from position 0 matches at the start or not at all, so the usage line must come first.
    EXPECT_EQ(out.rfind("usage: zvengine [INSTALL | UNINSTALL | --help]\n", 0), 0u) << out;
    // HelpText has no line break at its end; the host adds it.
    EXPECT_NE(out.find("ZV_HOME: the program folder.\n"), std::string::npos) << out;
  }
}

// The unit's dynamic user is "other" to every file: each folder on the way must let others
// through and the file must let them run it; the sandbox hides /tmp and the homes. INSTALL
// refuses such a program with the reason and writes no unit.
TEST_F(ServiceHostTest, InstallRefusesAProgramTheServiceCannotReach) {
  const std::string program = Folder + "/bin/zvengine";
  ASSERT_EQ(::mkdir((Folder + "/bin").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileAtomic(program, "#!/bin/sh\n", 0755));
  ::chmod(Folder.c_str(), 0755);
  // mkdtemp makes the folder 0700. It was opened to 0755 first, so the refusal has to come from
  // the hidden /tmp and not from permissions.
  EXPECT_NE(ServiceUserCannotReach(program).find("does not see /tmp/"), std::string::npos)
      << "the unit's private /tmp hides it";
  EXPECT_EQ(ServiceUserCannotReach("/usr/bin/true"), "");
  EXPECT_NE(ServiceUserCannotReach("/home/someone/zvengine"), "");
  EXPECT_NE(ServiceUserCannotReach("zvengine"), "");
  EXPECT_NE(ServiceUserCannotReach("/usr/bin"), "") << "a folder";
  EXPECT_NE(ServiceUserCannotReach("/usr/bin/zv-none"), "");

  // Builds the application by hand because RunWith fixes the executable path. One path does not
  // exist and the other lies under a folder the sandbox hides.
  for (const char* path : {"/usr/bin/zv-none", "/tmp/zvengine"}) {
    std::vector<std::string> args = {"zvengine", "INSTALL"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    TServiceApplication app(2, argv.data());
    app.UnitFolder = Folder;
    app.ExecutablePath = path;
    app.CreateForm(&Service);
    testing::internal::CaptureStderr();
    EXPECT_EQ(app.Run(), 1) << path;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("not installed: the service cannot start " + std::string(path) + ": "),
              std::string::npos)
        << err;
    EXPECT_FALSE(FileExists(Folder + "/ZvService.service"));
  }
}

// Permissions are checked with the service's own view: a folder only root may enter.
TEST_F(ServiceHostTest, FolderOthersMayNotEnterOrFileTheyMayNotRun) {
  char pattern[] = "/var/lib/zv_host_XXXXXX";
  // The folder cannot lie in /tmp, which is refused before permissions matter. Creating one here
  // usually takes root, so other users skip the test.
  if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "cannot make a folder under /var/lib";
  const std::string folder = pattern;
  const std::string program = folder + "/zvengine";
  ASSERT_TRUE(WriteFileAtomic(program, "#!/bin/sh\n", 0755));
  ::chmod(folder.c_str(), 0700);
  // Mode 0700 gives others no search permission on the folder, although the program itself is
  // 0755.
  EXPECT_NE(ServiceUserCannotReach(program).find("may not enter " + folder), std::string::npos);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(ServiceUserCannotReach(program), "");
  ::chmod(program.c_str(), 0750);
  // Mode 0750 has no execute bit for others. The folder is open again by now, so the reason must
  // name the file.
  EXPECT_EQ(ServiceUserCannotReach(program), "the file may not be run by other users");
  // This folder lies outside the fixture's, so the teardown does not remove it.
  std::filesystem::remove_all(folder);
}

// The unit as INSTALL writes it, read by systemd's own tools (which run without systemd
// running): it loads without a complaint, and its sandbox rates an exposure of 2.5 or less.
TEST_F(ServiceHostTest, UnitPassesSystemdVerifyAndItsSecurityRating) {
  // A missing tool fails the test instead of skipping it, so the check cannot drop out unnoticed.
  if (std::system("command -v systemd-analyze >/dev/null") != 0) {
    GTEST_FAIL() << "systemd-analyze is missing (scripts/install-deps.sh --test)";
  }
  ASSERT_EQ(RunWith({"zvengine", "INSTALL"}), 0);
  const std::string unit = Folder + "/ZvService.service";
  const std::string out = Folder + "/analyze.txt";
  // Runs a command with both output streams sent to a file, and returns its status with the text.
  // The status is 0 only when the command exits with 0.
  const auto run = [&](const std::string& command) {
    const int status = std::system((command + " >'" + out + "' 2>&1").c_str());
    std::string text;
    ReadFileToString(out, text);
    return std::make_pair(status, text);
  };
  const auto verify = run("systemd-analyze verify '" + unit + "'");
  EXPECT_EQ(verify.first, 0) << verify.second;
  EXPECT_EQ(verify.second, "") << "every line of verify is a complaint";
  // The threshold is on a scale of 0 to 100, so 25 stands for the rating 2.5; a higher exposure
  // makes the command fail.
  const auto security =
      run("systemd-analyze security --offline=true --threshold=25 '" + unit + "'");
  EXPECT_EQ(security.first, 0) << security.second;
  const size_t at = security.second.find("Overall exposure level for ZvService.service: ");
  ASSERT_NE(at, std::string::npos) << security.second;
  EXPECT_LE(std::stod(security.second.substr(at + 47)), 2.5) << security.second;
}

// Groups for other daemons' sockets: only groups that exist are written (systemd refuses to
// start a unit naming a missing one); a missing group is said on the way.
TEST_F(ServiceHostTest, SupplementaryGroupsOnlyWhenTheyExist) {
  // The unit text takes the groups as given and does not look them up; leaving out missing ones is
  // part of INSTALL, tested below.
  EXPECT_NE(SystemdUnitText(Service, "/usr/sbin/zvengine", {"adm", "zvndis"})
                .find("\nSupplementaryGroups=adm zvndis\n"),
            std::string::npos);
  EXPECT_EQ(SystemdUnitText(Service, "/usr/sbin/zvengine").find("SupplementaryGroups"),
            std::string::npos);
  std::vector<std::string> args = {"zvengine", "INSTALL"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  TServiceApplication app(2, argv.data());
  app.UnitFolder = Folder;
  app.ExecutablePath = "/usr/bin/true";
  // One group that exists and one that does not: the first goes into the unit, the second brings
  // out the note.
  app.SupplementaryGroups = {"root", "zv-no-such-group"};
  app.MissingGroupNote = "no group zv-no-such-group";
  app.CreateForm(&Service);
  testing::internal::CaptureStdout();
  EXPECT_EQ(app.Run(), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("no group zv-no-such-group\n"),
            std::string::npos);
  std::string unit;
  ASSERT_TRUE(ReadFileToString(Folder + "/ZvService.service", unit));
  // The line breaks on both sides pin the whole line, so the missing group cannot follow "root".
  EXPECT_NE(unit.find("\nSupplementaryGroups=root\n"), std::string::npos) << unit;
}

TEST_F(ServiceHostTest, FailedStartExitsNonZeroWithoutReady) {
  // Bound before Run, so a state sent during it would wait in the socket's queue to be read
  // afterwards.
  const int notify = BindNotifySocket();
  bool stopCalled = false;
  Service.OnStart = [](TService*, bool& started) { started = false; };
  Service.OnStop = [&](TService*, bool&) { stopCalled = true; };
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunWith({"zvengine"}), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("could not start"), std::string::npos);
  // The stop handler belongs to a service that has started; a failed start must not reach it.
  EXPECT_FALSE(stopCalled);
  EXPECT_EQ(Receive(notify), "");
  close(notify);
}

TEST_F(ServiceHostTest, SignalRunsStopOnTheLoopAndExitsZero) {
  const int notify = BindNotifySocket();
  int stops = 0;
  bool stoppedFlag = false;
  // Sends the signals from inside the start handler, so all three are pending before the loop
  // runs. Were they not blocked by then, SIGTERM would end the test process.
  Service.OnStart = [](TService*, bool& started) {
    started = true;
    kill(getpid(), SIGTERM);  // blocked by the host, read from its signalfd
    kill(getpid(), SIGINT);   // a second signal does not stop twice
    kill(getpid(), SIGHUP);   // nor a third (the terminal closed)
  };
  Service.OnStop = [&](TService*, bool& stopped) {
    ++stops;
    stopped = true;
    stoppedFlag = stopped;
  };
  EXPECT_EQ(RunWith({"zvengine"}), 0);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(stoppedFlag);
  // Datagrams keep their bounds and order, so the two reads also prove that readiness was reported
  // before stopping.
  EXPECT_EQ(Receive(notify), "READY=1");
  EXPECT_EQ(Receive(notify), "STOPPING=1");
  close(notify);
}

TEST(NotifyServiceManagerTest, WithoutSocketReportsFalse) {
  // Removes a value the test run may have inherited, for example when it is itself started by
  // systemd.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
}

}  // namespace
}  // namespace zv::platform
