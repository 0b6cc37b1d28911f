// ListenerThread: the start-and-stop handshake every proxy listener thread shares (the reverse
// proxy's ReverseProxyThread, the content proxy's ContentProxyThread). The owner creates the
// thread, waits until its Execute reports that it listens or has failed, and at the end asks it
// to stop and joins it.
//
// Threads: WaitForStart, IsRunning and StopAndWait on the owner's thread; ReportStart and
// RaiseThreadPriority on the listener thread. The start state is an atomic; no lock.
#pragma once

#include <atomic>

#include "platform/loop/thread.h"

namespace zv {

class ListenerThread : public platform::TThread {
 public:
  // False once the start has failed or the thread has ended.
  bool IsRunning() const { return FStartState.load() != 2 && Running(); }
  // Waits until the listener listens (true) or has failed to start (false).
  bool WaitForStart();
  // Asks the thread to stop (terminate flag, WM_QUIT) and waits until it has ended.
  void StopAndWait();

 protected:
  // Listener thread, once: the start's outcome, waking WaitForStart.
  void ReportStart(bool listening);
  // Listener thread: the highest priority it may have. Windows' "highest" is two steps above
  // normal; a refusal (no privilege to lower the nice value) leaves the thread as it is.
  static void RaiseThreadPriority();

 private:
  // 0 while starting, 1 listening, 2 failed; set once by the thread, waited on by the owner.
  std::atomic<int> FStartState{0};
};

}  // namespace zv
