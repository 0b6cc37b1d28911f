#include "platform/loop/timer.h"

namespace zv::platform {

TTimer::TTimer() : FLoop(&EventLoop::Current()) {}

// The timer entry unlinks itself from its loop's heap (if the loop still has it armed).
TTimer::~TTimer() = default;

void TTimer::SetEnabled(bool enabled) {
  FEnabled = enabled;
  Restart();
}

void TTimer::SetInterval(std::uint32_t intervalMs) {
  FInterval = intervalMs;
  Restart();
}

void TTimer::Restart() {
  FLoop->StopTimer(*this);
  if (FEnabled && FInterval > 0) FLoop->StartTimer(*this, FInterval, FInterval);
}

void TTimer::OnTimerDue() {
  if (OnTimer) OnTimer(this);
}

}  // namespace zv::platform
