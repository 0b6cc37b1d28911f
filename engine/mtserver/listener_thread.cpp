// The start-and-stop handshake of a proxy listener thread.
#include "engine/mtserver/listener_thread.h"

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

void WorkerSchedulingPolicy() {
  sched_param param{};
  param.sched_priority = 0;
  (void)::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &param);
}

}  // namespace zv
