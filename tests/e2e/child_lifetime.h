// Children of a test end with the test, however it ends (an assertion, a sanitizer abort,
// SIGKILL from CTest's time-out): no engine, back end or daemon is left running behind it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace zv::e2e {

// Called in the child between fork and exec, with the parent's getpid() taken before the fork.
// The kernel sends SIGKILL when the THREAD that forked ends, so fork from a thread that lives as
// long as the child should; the signal does not pass through a shell or `env` in between, so
// exec the program itself. A parent that ended before the signal was armed ends the child here.
// Only async-signal-safe calls.
inline void EndWithTest(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
}

}  // namespace zv::e2e
