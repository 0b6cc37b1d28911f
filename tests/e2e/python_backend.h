// A Python back end from tests/fixtures, started for a test and ended with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/e2e/child_lifetime.h"
#include "tests/e2e/source_tree.h"

namespace zv::e2e {

// The Python back end of tests/fixtures/rproxy_backend.py (answers carry "X-Server: <name>"),
// or of another script there, on a loopback port it chooses; it ends when its standard input
// closes (here: at destruction), and with the thread that made it. With a certificate and key file (PEM) it serves TLS.
class PythonBackend {
 public:
  explicit PythonBackend(const std::string& name, const std::string& certificate = "",
                         const std::string& key = "",
                         const std::string& scriptName = "rproxy_backend.py") {
    // Everything the child needs is made before the fork: the child of a threaded process may
    // neither allocate nor throw before exec.
    const std::string script = FixturePath(scriptName);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    FPid = fork();
    if (FPid == 0) {
      EndWithTest(parent);
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (certificate.empty()) {
        execlp("python3", "python3", script.c_str(), name.c_str(), static_cast<char*>(nullptr));
      } else {
        execlp("python3", "python3", script.c_str(), name.c_str(), certificate.c_str(), key.c_str(),
               static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FStdin = in[1];
    // The port line is the back end's handshake: it is written once the socket listens. The
    // bound is for a back end that never starts; a loaded machine can take seconds to start
    // Python, and a reader that gave up early would end the back end on a broken pipe.
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    // A loaded machine may take a while to start Python; the handshake bounds the wait.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 60000) > 0 && read(out[0], &c, 1) == 1)
      line += c;
    close(out[0]);
    if (line.rfind("PORT ", 0) == 0) FPort = std::stoi(line.substr(5));
  }
  ~PythonBackend() { Stop(); }
  // Ends the back end and waits for it: its port then refuses connections.
  void Stop() {
    if (FStdin >= 0) close(FStdin);
    FStdin = -1;
    int status;
    if (FPid > 0) waitpid(FPid, &status, 0);
    FPid = -1;
  }
  PythonBackend(const PythonBackend&) = delete;
  PythonBackend& operator=(const PythonBackend&) = delete;
  // 0 when it did not start.
  int Port() const { return FPort; }
  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = -1;
  int FStdin = -1;
  int FPort = 0;
};

}  // namespace zv::e2e
