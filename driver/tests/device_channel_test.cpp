#include "driver/device_channel.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "driver/tests/driver_fixture.h"
#include "tests/e2e/child_lifetime.h"

namespace zv::driver::test {
namespace {

namespace api = ndisapi;
namespace k = api::code;

class DeviceChannelTest : public DriverFixture {
 protected:
  void SetUp() override {
    StartDriver();
    SocketPath = ::testing::TempDir() + "/zvndis_test_" + std::to_string(getpid()) + ".sock";
    Server = std::make_unique<DeviceServer>(*Driver, DeviceServerOptions{SocketPath, 0, 0});
    std::string error;
    ASSERT_TRUE(Server->Start(error)) << error;
  }
  void TearDown() override {
    Server.reset();
    DriverFixture::TearDown();
  }

  std::string SocketPath;
  std::unique_ptr<DeviceServer> Server;
};

TEST_F(DeviceChannelTest, AnswersCommandsAndCarriesEventfds) {
  struct stat st{};
  ASSERT_EQ(stat(SocketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  DeviceServer second(*Driver, DeviceServerOptions{SocketPath, 0, 0});
  std::string error;
  EXPECT_FALSE(second.Start(error));  // the running server keeps its socket

  DeviceClient client;
  ASSERT_TRUE(client.Connect(SocketPath, error)) << error;
  std::vector<uint8_t> out;
  ASSERT_EQ(client.Control(k::GetVersion, {}, 4, out), api::STATUS_SUCCESS);
  EXPECT_EQ(U32At(out, 0), api::kDriverVersion);
  EXPECT_EQ(client.Control(k::GetVersion, {}, 3, out), api::STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(out.empty());
  // The largest answer fits one message.
  ASSERT_EQ(client.Control(k::GetRasLinks, U32s({Eth0Handle()}), 268292, out),
            api::STATUS_SUCCESS);
  EXPECT_EQ(out.size(), 268292u);

  const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_EQ(client.Control(k::SetAdapterListChangeEvent, U32s({1}), 0, out, event),
            api::STATUS_SUCCESS);
  MemoryAdapter eth1("eth1", NdisMedium::Medium802_3, {2, 0, 0, 0, 0, 5});
  Layer.AddMiniport(eth1);
  ASSERT_TRUE(Tcpip.Open(Layer, "eth1"));
  uint64_t count = 0;
  EXPECT_EQ(read(event, &count, sizeof(count)), static_cast<ssize_t>(sizeof(count)));
  EXPECT_EQ(count, 1u);
  // Any other descriptor is no event.
  EXPECT_EQ(client.Control(k::SetWANEvent, U32s({1}), 0, out, STDERR_FILENO),
            api::STATUS_INVALID_PARAMETER);
  close(event);
  Tcpip.Close(Layer, "eth1");
  Layer.RemoveMiniport(eth1);
}

// Besides root, the engine's user and the members of the engine's group may use the device: a
// service with a dynamic user is known by the group it joins, not by its user id.
TEST_F(DeviceChannelTest, CallersOfAnotherUserNeedTheEnginesGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user \"nobody\" on this system";
  const gid_t engineGroup = 4242;
  const struct {
    const char* Name;
    gid_t SocketGroup;
    std::vector<gid_t> CallerGroups;
    uint32_t Status;  // refused: the connection ends without an answer
  } cases[] = {
      {"another user", 0, {}, api::STATUS_INVALID_PARAMETER},
      {"another user of another group", engineGroup, {4343}, api::STATUS_INVALID_PARAMETER},
      {"a member of the engine's group", engineGroup, {engineGroup}, api::STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Server.reset();
    Server = std::make_unique<DeviceServer>(*Driver, DeviceServerOptions{SocketPath, 0, c.SocketGroup});
    std::string error;
    ASSERT_TRUE(Server->Start(error)) << error;
    // Open the file to everyone so the server's own check is what decides.
    ASSERT_EQ(chmod(SocketPath.c_str(), 0666), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);
      if (setgroups(c.CallerGroups.size(), c.CallerGroups.data()) != 0 ||
          setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
        _exit(10);
      }
      DeviceClient client;
      if (!client.Connect(SocketPath, error)) _exit(11);
      std::vector<uint8_t> out;
      const uint32_t status = client.Control(k::GetVersion, {}, 4, out);
      _exit(status == c.Status && (status == api::STATUS_SUCCESS || out.empty()) ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  Server.reset();
  EXPECT_EQ(Driver->OpenCount(), 0);
}

// A caller that sends requests and never reads the answers blocks its connection's thread in a
// send once its socket is full; stopping the server (as the daemon does on SIGTERM, before it
// gives the interfaces back) still ends that thread.
TEST_F(DeviceChannelTest, StopsBesideACallerThatNeverReadsItsAnswers) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, SocketPath.data(), SocketPath.size());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const api::DeviceRequestHeader request{k::GetVersion, 4};
  // Until the server takes no request for a second: its answers fill the socket.
  size_t sent = 0;
  for (int i = 0; i < 1000000; ++i) {
    if (send(fd, &request, sizeof(request), MSG_NOSIGNAL) == sizeof(request)) {
      ++sent;
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    pollfd writable{fd, POLLOUT, 0};
    if (poll(&writable, 1, 1000) == 0) break;
  }
  EXPECT_GT(sent, 0u);
  Server->Stop();
  EXPECT_EQ(Driver->OpenCount(), 0);
  close(fd);
}

// Starts the daemon on the ini and returns its process; log gets what it says on stderr up to
// its "serving" line (or its end).
pid_t SpawnDaemon(const std::string& daemon, const std::string& ini, std::string& log) {
  int logPipe[2];
  if (pipe(logPipe) != 0) return -1;
  char* argv[] = {const_cast<char*>(daemon.c_str()), const_cast<char*>(ini.c_str()), nullptr};
  // A daemon never ends by itself: it goes with the test, however the test ends.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    e2e::EndWithTest(parent);
    dup2(logPipe[1], STDERR_FILENO);
    close(logPipe[0]);
    close(logPipe[1]);
    execv(daemon.c_str(), argv);
    _exit(127);
  }
  close(logPipe[1]);
  pollfd readable{logPipe[0], POLLIN, 0};
  while (pid > 0 && log.find("zvndis: serving ") == std::string::npos &&
         poll(&readable, 1, 10000) == 1) {
    char buffer[256];
    const ssize_t n = read(logPipe[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    log.append(buffer, static_cast<size_t>(n));
  }
  close(logPipe[0]);
  return pid;
}

// "EngineUser" alone names who may use the device besides root: that user can open the socket
// file too, not only pass the server's check; another user still cannot.
TEST_F(DeviceChannelTest, TheEnginesUserAloneCanOpenTheSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user \"nobody\" on this system";
  Server.reset();
  Server =
      std::make_unique<DeviceServer>(*Driver, DeviceServerOptions{SocketPath, nobody->pw_uid, 0});
  std::string error;
  ASSERT_TRUE(Server->Start(error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(SocketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  for (const uid_t caller : {nobody->pw_uid, nobody->pw_uid - 1}) {
    SCOPED_TRACE(caller);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);
      if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(caller) != 0)
        _exit(10);
      DeviceClient client;
      if (!client.Connect(SocketPath, error)) _exit(11);
      std::vector<uint8_t> out;
      _exit(client.Control(k::GetVersion, {}, 4, out) == api::STATUS_SUCCESS ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), caller == nobody->pw_uid ? 0 : 11);
  }
}

// The daemon with its ini file, driven by zvndisctl.
TEST(ZvndisDaemonTest, StartsWithItsIniAndAnswersTheCommandLineClient) {
  const std::string daemon = ZVNDIS_PATH;
  const std::string ctl = ZVNDISCTL_PATH;
  const std::string folder = ::testing::TempDir();
  const std::string socket = folder + "/zvndis_daemon_" + std::to_string(getpid()) + ".sock";
  const std::string ini = folder + "/zvndis_" + std::to_string(getpid()) + ".ini";
  std::ofstream(ini) << "[Parameters]\r\nMTUDecrement=40\r\n[Device]\r\nSocketPath=" << socket
                     << "\r\n";
  std::string log;
  const pid_t pid = SpawnDaemon(daemon, ini, log);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(log, "zvndis: serving " + socket + "\n");
  struct stat st{};
  std::string output;
  if (FILE* pipe = popen((ctl + " -s " + socket + " version").c_str(), "r")) {
    char buffer[64];
    while (fgets(buffer, sizeof(buffer), pipe)) output += buffer;
    EXPECT_EQ(pclose(pipe), 0);
  }
  EXPECT_EQ(output, "0x00083000\n");
  EXPECT_EQ(std::system((ctl + " -s " + socket + " raw 0x830020C0 3 >/dev/null 2>&1").c_str()) >> 8,
            1);
  EXPECT_EQ(std::system((ctl + " -s " + socket + " adapters >/dev/null").c_str()), 0);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(stat(socket.c_str(), &st), 0);  // removed at stop
  unlink(ini.c_str());
}

// A hand-edited ini: what the daemon cannot read as written is said, one line each, before it
// serves (a number that is not one, a key given twice whose first value wins, a line without
// "="), so a typo does not leave a setting silently at its default.
TEST(ZvndisDaemonTest, SaysWhatItCannotReadInItsIni) {
  const std::string daemon = ZVNDIS_PATH;
  const std::string folder = ::testing::TempDir();
  const std::string socket = folder + "/zvndis_typos_" + std::to_string(getpid()) + ".sock";
  const std::string ini = folder + "/zvndis_typos_" + std::to_string(getpid()) + ".ini";
  std::ofstream(ini) << "[Parameters]\nMTUDecrement=forty\nStartupMode=0\n[Device]\nSocketPath="
                     << socket << "\nSocketPath=" << folder << "/second.sock\nAdapters eth9\n";
  std::string log;
  const pid_t pid = SpawnDaemon(daemon, ini, log);
  ASSERT_GT(pid, 0);
  for (const std::string& says :
       {ini + ":2: [Parameters] MTUDecrement=forty", ini + ":6: \"SocketPath=" + folder,
        ini + ":7: \"Adapters eth9\"", "zvndis: serving " + socket})
    EXPECT_NE(log.find(says), std::string::npos) << says << " not in:\n" << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  unlink(ini.c_str());
}

// What a newcomer types first: the usage, an ini file name that is wrong, a command the
// command-line client does not know (told without asking any daemon).
TEST(ZvndisDaemonTest, HelpPrintsTheUsageAndWrongArgumentsAreRefused) {
  const std::string daemon = ZVNDIS_PATH;
  const std::string client = ZVNDISCTL_PATH;
  const std::string noSocket = " -s " + ::testing::TempDir() + "/no-zvndis.sock ";
  const struct {
    std::string Command;
    int Exit;
    const char* Says;  // on stdout and stderr together
  } Cases[] = {
      {daemon + " --help", 0, "usage: zvndis [INI-FILE]"},
      {daemon + " -h", 0, "SIGHUP"},
      {daemon + " --bogus", 2, "usage: zvndis"},
      {daemon + " /nonexistent/zvndis.ini", 1,
       "zvndis: /nonexistent/zvndis.ini: No such file or directory"},
      {client + " --help", 0, "restore [STATE-FOLDER]"},
      {client + noSocket + "-h", 0, "needs no daemon"},
      {client + noSocket + "bogus", 2, "usage: zvndisctl"},
      {client + noSocket + "version", 1, "no-zvndis.sock"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Command);
    std::string output;
    FILE* pipe = popen((c.Command + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe)) output += buffer;
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.Exit);
    EXPECT_NE(output.find(c.Says), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace zv::driver::test
