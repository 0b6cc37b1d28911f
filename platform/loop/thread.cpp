#include "platform/loop/thread.h"

namespace zv::platform {

TThread::TThread() : FLoop(EventLoop::Create()) {}

TThread::~TThread() {
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) FThread.detach();
    else FThread.join();
  }
  FLoop->CloseQueue();
}

void TThread::Start() {
  if (FStarted.exchange(true)) return;
  FRunning.store(true, std::memory_order_release);
  // A self-freeing thread is detached here, before it can end: it may be gone (object and all)
  // before std::thread's constructor has even returned, so it never touches FThread itself.
  if (FreeOnTerminate) {
    std::thread([this] { Run(); }).detach();
    return;
  }
  FThread = std::thread([this] { Run(); });
}

void TThread::Run() {
  // Keep the loop alive for the whole run even when the object frees itself at the end.
  std::shared_ptr<EventLoop> loop = FLoop;
  loop->BindToCurrentThread();
  try {
    Execute();
  } catch (...) {
    // Thread bodies have no handler of their own; an escaping exception ends the thread with a
    // non-zero exit code instead of the whole process.
    FReturnValue = 1;
  }
  loop->CloseQueue();
  if (FreeOnTerminate) {
    FRunning.store(false, std::memory_order_release);
    delete this;
    return;
  }
  FRunning.store(false, std::memory_order_release);
}

std::uint32_t TThread::ExitCode() const {
  return Running() ? STILL_ACTIVE : FReturnValue;
}

void TThread::WaitFor() {
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

}  // namespace zv::platform
