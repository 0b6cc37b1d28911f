// The start-and-stop handshake of a proxy listener thread.
#include "engine/mtserver/listener_thread.h"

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
}

}  // namespace zv
