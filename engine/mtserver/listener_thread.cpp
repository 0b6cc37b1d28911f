// The start-and-stop handshake of a proxy listener thread.
#include "engine/mtserver/listener_thread.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zv {

bool ListenerThread::WaitForStart() {
  FStartState.wait(0);
  return FStartState.load() == 1;
}

void ListenerThread::ReportStart(bool listening) {
  FStartState.store(listening ? 1 : 2);
  FStartState.notify_all();
}

void ListenerThread::StopAndWait() {
  Terminate();
  platform::PostThreadMessage(ThreadID(), platform::WM_QUIT, 0, 0);
  WaitFor();
}

void ListenerThread::RaiseThreadPriority() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -2);
  // The nice value stays; only the wake-up pre-emption goes (no privilege needed).
  sched_param param{};
  param.sched_priority = 0;
  (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
}

namespace {

class SystemTurnProbe final : public ListenerTurn::Probe {
 public:
  int Processor() override { return ::sched_getcpu(); }
  bool ConnectionsWaiting(int listeningFd) override {
    pollfd listening{listeningFd, POLLIN, 0};
    return ::poll(&listening, 1, 0) == 1 && (listening.revents & POLLIN) != 0;
  }
  void Yield() override { (void)::sched_yield(); }
};

}  // namespace

ListenerTurn::Probe& ListenerTurn::SystemProbe() {
  static SystemTurnProbe probe;
  return probe;
}

bool ListenerTurn::AfterPass(int events, Probe& probe) {
  if (events < kBusyPassEvents) return false;
  // Running, or about to run: nothing to give it.
  const int mark = FWaitMark.load(std::memory_order_relaxed);
  if (mark == 0) return false;
  const int fd = FListeningFd.load(std::memory_order_relaxed);
  if (fd < 0) return false;
  // Asleep on another processor: its wake-up does not wait for this one.
  if (probe.Processor() + 1 != mark) return false;
  if (!probe.ConnectionsWaiting(fd)) return false;
  probe.Yield();
  return true;
}

void WorkerSchedulingPolicy() {
  sched_param param{};
  param.sched_priority = 0;
  (void)::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &param);
}

}  // namespace zv
