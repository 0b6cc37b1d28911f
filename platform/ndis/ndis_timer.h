// A timer that runs its callback on a thread of its own, then waits the period again after each
// run (a one-shot timer that re-arms itself at the end of each run). Stop waits for a run in
// progress to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zv::platform::ndis {

class NdisTimer {
 public:
  NdisTimer() = default;
  ~NdisTimer() { Stop(); }
  NdisTimer(const NdisTimer&) = delete;
  NdisTimer& operator=(const NdisTimer&) = delete;

  // Starts the thread; a timer already running is left as it is.
  void Start(std::chrono::milliseconds period, std::function<void()> callback);
  void Stop();
  bool Running() const { return FThread.joinable(); }

 private:
  std::thread FThread;
  std::mutex FLock;  // guards FStopping
  std::condition_variable FWake;
  bool FStopping = false;
};

}  // namespace zv::platform::ndis
