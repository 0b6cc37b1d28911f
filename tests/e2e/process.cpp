/*
 * Starts programs for the tests, waits for them under a time limit and collects a client's output.
 * Both constructors and RunClient go through Spawn, which prepares arguments, environment and
 * program path before the fork and returns a pid only once the exec is known not to have reported
 * an error. WaitFor then polls that pid and reaps it, by force after the limit. A pid is valid
 * only until it is reaped, so ChildProcess records this in FReaped and sends no signal afterwards.
 */
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/e2e/child_lifetime.h"

extern char** environ;

namespace zv::e2e {

namespace {

// The result points into the strings of `texts`, which must stay alive and unchanged until execve;
// the closing null is how execve finds the end.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// argv[0] as a path: as given when it holds a '/', else the first executable of PATH.
std::string ProgramPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // An empty PATH entry means the current folder. With ":/bin", start and end are both 0 and give
  // ".", then start 1 gives "/bin"; the <= lets a trailing ':' count as an empty entry too.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end > start ? folders.substr(start, end - start) : ".";
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// Starts a child that ends with the thread that starts it (EndWithTest): a test that aborts
// (an assertion, a sanitizer report, a SIGKILL) leaves no engine or fixture running behind it.
// Only system calls run between fork and exec.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int stdoutFd, const std::string& stderrPath, const RunAs* user = nullptr) {
  std::vector<std::string> args = argv;
  std::map<std::string, std::string> merged;
  // Splitting at the first '=' keeps later ones in the value: "A=b=c" becomes A with "b=c". The
  // map holds one entry per name, so `env` replaces an inherited value instead of adding a second
  // one.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envTexts;
  for (const auto& [k, v] : merged) envTexts.push_back(k + "=" + v);
  auto argp = Pointers(args);
  auto envp = Pointers(envTexts);
  // Resolved before the fork because it allocates memory, and with the test's own PATH, not one
  // given in `env`.
  const std::string program = ProgramPath(argv.at(0));

  // The child reports a failed exec through this pipe; a successful exec closes it empty.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
  if (pid == 0) {
    // The child starts with no signal blocked, whatever the test thread has blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int fd = open("/dev/null", O_RDONLY);
    // If descriptor 0 was closed in the parent, open returns 0 itself, and closing it would take
    // standard input away again.
    if (fd >= 0 && fd != STDIN_FILENO) {
      dup2(fd, STDIN_FILENO);
      close(fd);
    }
    // The copy made by dup2 lacks close-on-exec, so it survives the exec while the caller's pipe
    // ends close.
    if (stdoutFd >= 0) dup2(stdoutFd, STDOUT_FILENO);
    if (!stderrPath.empty()) {
      fd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0 && fd != STDERR_FILENO) {
        dup2(fd, STDERR_FILENO);
        close(fd);
      }
    }
    // The files above are opened as the test's user; the child's own user comes before the
    // parent-death signal, which a change of user clears.
    if (user != nullptr && (setgroups(0, nullptr) != 0 || setresgid(user->Gid, user->Gid, user->Gid) != 0 ||
                            setresuid(user->Uid, user->Uid, user->Uid) != 0))
      _exit(126);
    EndWithTest(parent);
    execve(program.c_str(), argp.data(), envp.data());
    const int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  // While the parent held this write end, the read below would never see the end of the pipe after
  // a successful exec.
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  // A whole int is the child's errno from execve; that child is reaped here, as the caller gets no
  // pid for it.
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    waitpid(pid, &status, 0);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
  return pid;
}

// A child ended by a signal gives ExitCode -1 with Signal set; one that ran out of time gives -1
// with Signal 0.
ProcessResult WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
      return result;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.ExitCode = -1;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const std::string& stderrPath)
    : FPid(Spawn(argv, env, -1, stderrPath)) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const std::string& stderrPath,
                           const RunAs& user)
    : FPid(Spawn(argv, env, -1, stderrPath, &user)) {}

ChildProcess::~ChildProcess() {
  if (!FReaped && FPid > 0) {
    kill(FPid, SIGKILL);
    int status = 0;
    waitpid(FPid, &status, 0);
  }
}

void ChildProcess::Signal(int signal) {
  if (!FReaped) kill(FPid, signal);
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds limit) {
  ProcessResult result = WaitFor(FPid, limit);
  // Set after a timeout as well, since WaitFor has then killed and reaped the child.
  FReaped = true;
  return result;
}

ProcessResult RunClient(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = Spawn(argv, {}, pipeFds[1], "");
  // With this copy open, read would not report the end of output when the client exits.
  close(pipeFds[1]);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipeFds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  // This wait has its own budget: with a limit of 15 s, reading may take 15 s and the wait another
  // 16 s.
  ProcessResult result = WaitFor(pid, std::chrono::milliseconds(1000) + limit);
  result.Output = std::move(output);
  return result;
}

}  // namespace zv::e2e
