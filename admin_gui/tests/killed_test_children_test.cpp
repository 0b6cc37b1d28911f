// A test killed with SIGKILL part-way (as CTest's time-out kills it) leaves none of its children
// running: the engine, a Python back end and a QProcess, each started the way the tests start
// them, end with it. This test is the children's subreaper, so it sees them end by reaping them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/child_lifetime.h"

namespace zv::test {
namespace {

using namespace std::chrono_literals;

struct Child {
  std::string Name;
  pid_t Pid = -1;
};

// The parent process id from /proc/<pid>/stat, -1 when there is no such process.
pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the name in parentheses may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

TEST(KilledTestChildrenTest, NoChildOutlivesATestKilledPartWay) {
  // Orphans of the killed holder come to this process instead of init.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t parent = getpid();
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    e2e::EndWithTest(parent);
    dup2(out[1], STDOUT_FILENO);
    execl(CHILDREN_HOLDER_PATH, CHILDREN_HOLDER_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);

  // Its children's ids, up to "READY"; the bound is for a holder that never gets there (a loaded
  // machine may take many seconds to start the engine under the sanitizers).
  std::vector<Child> children;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (text.find("READY\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  std::istringstream lines(text);
  for (std::string word; lines >> word && word == "CHILD";) {
    Child child;
    lines >> child.Name >> child.Pid;
    children.push_back(child);
  }
  EXPECT_NE(text.find("READY\n"), std::string::npos) << "the holder said:\n" << text;
  ASSERT_EQ(children.size(), 3u) << text;
  for (const Child& child : children) {
    SCOPED_TRACE(child.Name);
    ASSERT_GT(child.Pid, 0);
    EXPECT_EQ(ParentOf(child.Pid), holder) << "not running as the holder's child";
  }

  ASSERT_EQ(kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Each child, reparented here, is reaped once it has ended; the bound only matters when one
  // keeps running.
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (const Child& child : children) {
    SCOPED_TRACE(child.Name);
    pid_t reaped = 0;
    while ((reaped = waitpid(child.Pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reaped, child.Pid) << "process " << child.Pid << " outlived the killed test";
    if (reaped == 0) {
      kill(child.Pid, SIGKILL);
      waitpid(child.Pid, &status, 0);
    }
  }
}

}  // namespace
}  // namespace zv::test
