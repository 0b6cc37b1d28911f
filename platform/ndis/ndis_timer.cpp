/*
 * Runs a callback periodically on one thread, pausing in a condition variable's timed wait so that
 * Stop can cut the pause short.
 */
#include "platform/ndis/ndis_timer.h"

namespace zv::platform::ndis {

void NdisTimer::Start(std::chrono::milliseconds period, std::function<void()> callback) {
  if (FThread.joinable()) return;
  FStopping = false;
  FThread = std::thread([this, period, callback = std::move(callback)] {
    std::unique_lock lock(FLock);
    while (!FWake.wait_for(lock, period, [this] { return FStopping; })) {
      // Released during the callback, so Stop can set the flag meanwhile.
      lock.unlock();
      callback();
      lock.lock();
    }
  });
}

void NdisTimer::Stop() {
  if (!FThread.joinable()) return;
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  FThread.join();
}

}  // namespace zv::platform::ndis
