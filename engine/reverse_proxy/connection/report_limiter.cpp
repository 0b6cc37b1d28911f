/*
 * Decides under one lock whether a key's report is due, from the time it was last said; expired
 * keys are swept before the look-up.
 */
#include "engine/reverse_proxy/connection/report_limiter.h"

namespace zv {

ReportLimiter::ReportLimiter(Clock::duration interval, std::size_t capacity)
    : FInterval(interval), FCapacity(capacity) {}

bool ReportLimiter::Due(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(FLock);
  if (now >= FNextSweep) SweepLocked(now);
  auto at = FLastSaid.find(key);
  if (at != FLastSaid.end()) {
    // A refused call leaves the stored time alone: with a 60 s interval, a key said at 0 is
    // refused at 59 and due at 60.
    if (now - at->second < FInterval) return false;
    at->second = now;
    return true;
  }
  // Full: the next sweep makes room (an entry is kept two intervals at most).
  if (FLastSaid.size() >= FCapacity) return false;
  FLastSaid.emplace(key, now);
  return true;
}

std::size_t ReportLimiter::Size() {
  std::lock_guard<std::mutex> hold(FLock);
  return FLastSaid.size();
}

void ReportLimiter::SweepLocked(Clock::time_point now) {
  std::erase_if(FLastSaid, [&](const auto& entry) { return now - entry.second >= FInterval; });
  FNextSweep = now + FInterval;
}

}  // namespace zv
