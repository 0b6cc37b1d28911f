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

// The listener's turn on a busy worker's core. Woken by new connections while a worker runs on
// its core, the batch-marked listener waits for the worker's time slice to end (up to a few
// milliseconds) before it accepts them. A worker that has just ended a busy pass gives the core
// up (sched_yield) when the listener sleeps in its wait on this same core and connections wait
// in the accept queue: the listener is then woken and not yet run, and accepts at once. The
// checks cost no system call until the pass was busy and the listener is marked as waiting on
// this processor; then one poll of the listening socket, and the yield only when it is readable.
// A light load (a pass of few events: one client at a time) pays nothing.
//
// Threads: the mark and the descriptor are written by the listener (its loop keeps the mark,
// EventLoop::SetWaitMark), read by its workers; AfterPass on a worker. Atomics, no lock.
class ListenerTurn {
 public:
  // A pass of at least this many events is busy.
  static constexpr int kBusyPassEvents = 8;

  // What a worker asks of the system; tests give a fake.
  class Probe {
   public:
    virtual ~Probe() = default;
    // The calling thread's processor.
    virtual int Processor() = 0;
    // True when a connection waits to be accepted on the listening socket (no wait).
    virtual bool ConnectionsWaiting(int listeningFd) = 0;
    // Gives the processor up to another thread ready to run there.
    virtual void Yield() = 0;
  };
  // The system's answers: sched_getcpu, poll with no wait, sched_yield.
  static Probe& SystemProbe();

  // Listener thread: the mark its loop keeps; the listening socket (-1 while none or closing).
  std::atomic<int>& WaitMark() { return FWaitMark; }
  void SetListeningFd(int fd) { FListeningFd.store(fd, std::memory_order_relaxed); }

  // A worker, at the end of a pass of `events` events: true when it gave its core up.
  bool AfterPass(int events, Probe& probe);

 private:
  std::atomic<int> FWaitMark{0};  // see EventLoop::SetWaitMark
  std::atomic<int> FListeningFd{-1};
};

// Worker thread of a listener, at its start: the ordinary policy (SCHED_OTHER) in place of the
// listener's batch mark it inherited, with the listener's nice value kept. A worker woken by its
// sockets pre-empts as before, so an answer does not wait behind another worker's time slice.
void WorkerSchedulingPolicy();

}  // namespace zv
