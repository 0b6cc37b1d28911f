// Helpers for socket tests: drive the calling thread's loop until a condition holds (bounded),
// a temporary folder, and self-signed certificates made with the openssl command.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/loop/event_loop.h"

namespace zv::platform::testing {

// Runs the calling thread's loop (window messages dispatched, thread messages handed to
// onThreadMessage or dropped) until pred() holds or maxMs has passed. Returns pred().
template <class Pred>
bool RunUntil(Pred pred, int maxMs = 10000,
              const std::function<void(Message&)>& onThreadMessage = nullptr) {
  EventLoop& loop = EventLoop::Current();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  Message msg;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    loop.Poll(20);
    while (loop.PeekMessage(msg)) {
      if (msg.hwnd != 0) EventLoop::DispatchMessage(msg);
      else if (onThreadMessage) onThreadMessage(msg);
    }
  }
  return true;
}

// Runs the loop for a while regardless (to show that something does NOT happen).
inline void RunFor(int ms) {
  RunUntil([] { return false; }, ms);
}

// A blocking loopback client for the far side of a test; -1 when the connect fails. A read that
// never gets its data fails the test after 20 s instead of hanging it.
inline int RawConnect(const std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

class TempDir {
 public:
  TempDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/zvnet-XXXXXX";
    char* made = mkdtemp(base.data());
    Path = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!Path.empty()) std::filesystem::remove_all(Path, ec);
  }
  std::string Path;
};

// Writes <dir>/<name>.crt and <dir>/<name>.key, a self-signed RSA-2048/SHA-256 certificate for
// the common name. Returns false when the openssl command fails.
inline bool MakeSelfSignedCert(const std::string& dir, const std::string& name,
                               const std::string& commonName) {
  std::string command = "openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj '/CN=" +
                        commonName + "' -addext 'subjectAltName=DNS:" + commonName + "' -keyout '" +
                        dir + "/" + name + ".key' -out '" + dir + "/" + name +
                        ".crt' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Runs a shell command and returns its standard output and error.
inline std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

}  // namespace zv::platform::testing
