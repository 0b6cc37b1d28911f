// Helpers of the HTTP client tests: child processes (the Python fixtures, nginx, openssl
// s_server) on loopback ports chosen at run time, a temporary folder, and a loop runner with a
// deadline.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/loop/event_loop.h"
#include "tests/e2e/child_lifetime.h"

namespace zv::platform::testing {

// The source tree: ZV_SOURCE_DIR when set (CTest sets it), else the tree the test was built
// from, so the program also finds its fixtures when run by itself.
inline std::string SourceDir() {
  const char* s = std::getenv("ZV_SOURCE_DIR");
  return s ? s : ZV_SOURCE_ROOT;
}

// A child process with a pipe on its standard input (closing it ends the Python fixtures) and
// one on its standard output, read line by line. The destructor ends it (SIGTERM to its own id)
// and reaps it; a test that dies first takes it along (EndWithTest).
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, bool mergeStderr = true) {
    // The child of a threaded process may not allocate before exec: its argv is made here.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    const pid_t parent = getpid();
    FPid = fork();
    if (FPid == 0) {
      e2e::EndWithTest(parent);
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (mergeStderr) dup2(out[1], 2);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FIn = in[1];
    FOut = out[0];
    fcntl(FOut, F_SETFL, O_NONBLOCK);
  }
  ~ChildProcess() {
    if (FIn >= 0) close(FIn);
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) close(FOut);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next output line, or "" after timeoutMs.
  std::string ReadLine(int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      const size_t nl = FBuffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = FBuffer.substr(0, nl);
        FBuffer.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return "";
      pollfd p{FOut, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(FOut, buf, sizeof buf);
      if (n <= 0) return "";
      FBuffer.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads lines until one contains `needle`; returns it ("" on time-out).
  std::string WaitForLine(const std::string& needle, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string line = ReadLine(100);
      if (line.find(needle) != std::string::npos) return line;
    }
    return "";
  }
  // Every line available within timeoutMs.
  std::vector<std::string> DrainLines(int timeoutMs = 200) {
    std::vector<std::string> lines;
    while (true) {
      std::string line = ReadLine(timeoutMs);
      if (line.empty()) break;
      lines.push_back(line);
    }
    return lines;
  }
  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = -1;
  int FIn = -1;
  int FOut = -1;
  std::string FBuffer;
};

// Starts a fixture that prints "PORT <n>" first; Port() is 0 when it did not.
class PortedChild {
 public:
  explicit PortedChild(const std::vector<std::string>& argv) : FChild(argv, false) {
    // The bound is for a fixture that never starts: Python can take seconds on a loaded machine.
    const std::string line = FChild.ReadLine(60000);
    if (line.rfind("PORT ", 0) == 0) FPort = std::atoi(line.c_str() + 5);
  }
  int Port() const { return FPort; }
  ChildProcess& Child() { return FChild; }

 private:
  ChildProcess FChild;
  int FPort = 0;
};

// A port that nobody listens on right now (bound, read back, closed).
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zv-httpcli-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    FPath = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

inline int RunCommand(const std::string& command) { return std::system(command.c_str()); }

// Runs the calling thread's loop until pred() holds or timeoutMs pass. pred() is tested after
// every pass, not only after messages (a client's completion comes as a deferred call of the
// loop), and no wait lasts more than 5 ms (a test's manual clock never ends a wait by itself).
inline bool RunLoopUntil(const std::function<bool()>& pred, int timeoutMs = 20000) {
  EventLoop& loop = EventLoop::Current();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Message msg;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!loop.PeekMessage(msg)) {
      loop.Poll(5);
      continue;
    }
    if (msg.hwnd == 0 && msg.message == WM_QUIT) return pred();
    if (msg.hwnd != 0) EventLoop::DispatchMessage(msg);
    msg.FreePayloads();
  }
  return true;
}

}  // namespace zv::platform::testing
