// Child processes for end-to-end tests: start a program with its own environment, wait for it
// with a time limit, and run short clients capturing their output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zv::e2e {

struct ProcessResult {
  int ExitCode = -1;   // -1 when it did not end in time (it is then killed)
  int Signal = 0;      // the signal that ended it, 0 when it exited
  std::string Output;  // standard output
};

// A user to run a child as: no supplementary groups, real and effective ids both (no root left,
// no capabilities), as a service manager starts a service's user.
struct RunAs {
  uid_t Uid;
  gid_t Gid;
};

class ChildProcess {
 public:
  // Starts argv[0] with the current environment plus `env`; standard error goes to `stderrPath`
  // (appended) unless empty. Throws std::runtime_error when it cannot start. The child gets
  // SIGKILL when the calling thread ends without stopping it (a test that aborts or is killed
  // leaves nothing), so start it from a thread that outlives it.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& stderrPath = "");
  // The same, run as `user` (the caller is root). A wrapper such as setpriv would do the same,
  // but the change of user would clear the signal that ends the child with the test.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& stderrPath, const RunAs& user);
  // Kills a child still running and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return FPid; }
  void Signal(int signal);
  // Waits for the end; ExitCode -1 after the limit (the child is killed then).
  ProcessResult Wait(std::chrono::milliseconds limit);

 private:
  pid_t FPid = -1;
  bool FReaped = false;
};

// Runs a client to its end (bounded) and returns its exit code and standard output.
ProcessResult RunClient(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace zv::e2e
