// The real zvengine for tests of any framework (GoogleTest, Qt Test): free loopback ports, a
// program folder of its own, readiness taken from its service-manager notification, and a stop
// that waits for its end. Nothing here asserts; callers check the results.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace zv::e2e {

// `count` different loopback ports, free when chosen and kept for this process until it ends.
// They come from below the kernel's ephemeral range, so no client connection and no bind to
// port 0 can take one, and each is held by a lock file, so tests running beside this one never
// choose it between our choice and the engine's bind. 0 for a port none could be found for.
inline std::vector<int> FreePortList(int count) {
  int ephemeralLow = 32768;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%d", &ephemeralLow) != 1) ephemeralLow = 32768;
    std::fclose(range);
  }
  const int high = std::max(ephemeralLow - 1, 2048);
  const int low = std::max(1025, high - 12000);
  const std::string folder = "/tmp/zv-test-ports";
  mkdir(folder.c_str(), 0777);
  static unsigned next = static_cast<unsigned>(getpid()) * 7919u +
                         static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    int chosen = 0;
    for (int attempt = 0; attempt <= high - low && chosen == 0; ++attempt) {
      const int port = low + static_cast<int>(next++ % static_cast<unsigned>(high - low + 1));
      const int lockFd = open((folder + "/" + std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
      if (lockFd < 0) continue;
      if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        close(lockFd);
        continue;
      }
      const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      const bool free = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(probe);
      if (!free) {
        close(lockFd);
        continue;
      }
      chosen = port;  // the lock stays held (its descriptor open) until the process ends
    }
    ports.push_back(chosen);
  }
  return ports;
}

// A datagram socket bound at `path` that receives the engine's readiness notification, as
// systemd would; -1 when it cannot be bound.
inline int BindNotifySocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The next notification line on the socket, "" when none comes within the limit.
inline std::string NextNotification(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
  char buffer[256];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// One engine in a temporary program folder. Write its settings files into Home() before Start.
class EngineRunner {
 public:
  explicit EngineRunner(std::string enginePath) : FEnginePath(std::move(enginePath)) {
    char pattern[] = "/tmp/zv_engine_XXXXXX";
    if (mkdtemp(pattern) != nullptr) FHome = pattern;
    const std::vector<int> ports = FreePortList(2);
    AdminPort = ports[0];
    SecurePort = ports[1];
    FNotifyPath = FHome + "/notify";
    FNotifyFd = BindNotifySocket(FNotifyPath);
  }
  ~EngineRunner() {
    Stop();
    if (FNotifyFd >= 0) close(FNotifyFd);
    if (!FHome.empty()) std::system(("rm -rf '" + FHome + "'").c_str());
  }
  EngineRunner(const EngineRunner&) = delete;
  EngineRunner& operator=(const EngineRunner&) = delete;

  const std::string& Home() const { return FHome; }
  // The running engine's process, -1 when none runs.
  pid_t Pid() const { return FEngine ? FEngine->Pid() : -1; }

  // Starts the engine and waits for READY; false when it did not come.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::map<std::string, std::string> env{{"ZV_HOME", FHome}, {"NOTIFY_SOCKET", FNotifyPath}};
    FEngine = std::make_unique<ChildProcess>(std::vector<std::string>{FEnginePath}, env,
                                             FHome + "/stderr.txt");
    // What an earlier run said on its way out (STOPPING=1) may still wait in the socket.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const std::string note = NextNotification(FNotifyFd, left);
      if (note == "READY=1") return true;
      if (note.empty()) return false;
    }
  }
  // SIGTERM and the end of the process; true when it exited 0.
  bool Stop() {
    if (!FEngine) return true;
    FEngine->Signal(SIGTERM);
    const ProcessResult end = FEngine->Wait(std::chrono::seconds(60));
    FEngine.reset();
    return end.ExitCode == 0;
  }

  int AdminPort = 0;
  int SecurePort = 0;

 private:
  std::string FEnginePath;
  std::string FHome;
  std::string FNotifyPath;
  int FNotifyFd = -1;
  std::unique_ptr<ChildProcess> FEngine;
};

}  // namespace zv::e2e
