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
  // normal; a refusal (no privilege to lower the nice value) leaves the nice value as it is.
  // The thread is also marked as batch work (SCHED_BATCH), which keeps its nice value and share
  // of the processor but lets its wake-ups wait for the running thread's time slice instead of
  // pre-empting it: on a core that its workers keep busy the listener no longer breaks into a
  // worker for every new connection (two context switches each) but takes the connections that
  // came meanwhile in one accept pass; on an idle core it runs at once as before. Threads it
  // starts inherit both; its workers go back to the ordinary policy (WorkerSchedulingPolicy).
  static void RaiseThreadPriority();

 private:
  // 0 while starting, 1 listening, 2 failed; set once by the thread, waited on by the owner.
  std::atomic<int> FStartState{0};
};

// Worker thread of a listener, at its start: the ordinary policy (SCHED_OTHER) in place of the
// listener's batch mark it inherited, with the listener's nice value kept. A worker woken by its
// sockets pre-empts as before, so an answer does not wait behind another worker's time slice.
void WorkerSchedulingPolicy();

}  // namespace zv
