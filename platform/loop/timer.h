// TTimer: a periodic timer on the owning thread's loop (the container's 200 ms timer, per-object
// timers).
//
// Threads: create, enable, disable and destroy on the thread whose loop runs it; OnTimer runs
// there. Ticks do not catch up: a tick that runs late is followed by the next one a whole
// Interval later, so code that counts ticks (milliseconds += Interval) sees one tick per call.
// Ownership: the timer belongs to its creator; destruction stops it.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/loop/event_loop.h"

namespace zv::platform {

class TTimer : private TimerEntry {
 public:
  // Binds to the calling thread's loop; disabled, Interval 1000 ms.
  TTimer();
  ~TTimer() override;

  // Enabling (re)starts the interval from now; disabling stops it.
  void SetEnabled(bool enabled);
  bool Enabled() const { return FEnabled; }
  // Milliseconds; 0 stops ticks while Enabled stays set. Restarts a running timer.
  void SetInterval(std::uint32_t intervalMs);
  std::uint32_t Interval() const { return FInterval; }

  std::function<void(TTimer* sender)> OnTimer;

 private:
  void OnTimerDue() override;
  void Restart();
  EventLoop* FLoop;
  bool FEnabled = false;
  std::uint32_t FInterval = 1000;
};

}  // namespace zv::platform
