// Which of a site's repeated reports on standard error (the journal) are due: a back-end server
// that keeps failing, a page file that cannot be read. Each key is said once per interval, not
// once per request.
//
// The keys are what the operator set up (a site and one of its pool entries, a page file), never
// a text a request chose; the table is bounded all the same: the entries whose interval has
// passed are dropped once an interval, and a full table takes no new key (its report is not
// said) until then, so neither the journal nor the engine's memory grows with what clients send.
//
// Threads: any worker thread. Locks: its own, held for one look-up (and at most once an interval
// for the sweep of expired entries); taken after no other lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zv {

class ReportLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // One report per key and `interval`; at most `capacity` keys remembered at once.
  ReportLimiter(Clock::duration interval, std::size_t capacity);
  ReportLimiter(const ReportLimiter&) = delete;
  ReportLimiter& operator=(const ReportLimiter&) = delete;

  // Whether the report of `key` is to be said at `now`: the first time, and again once the
  // interval has passed since it was last said. False for a new key while the table is full of
  // keys said within the interval.
  bool Due(const std::string& key, Clock::time_point now = Clock::now());
  // The keys remembered now (tests and statistics).
  std::size_t Size();

 private:
  // Drops the keys whose interval has passed. Caller holds FLock.
  void SweepLocked(Clock::time_point now);

  const Clock::duration FInterval;
  const std::size_t FCapacity;
  std::mutex FLock;
  // Guarded by FLock: when each key was last said, and when the next sweep is due.
  std::unordered_map<std::string, Clock::time_point> FLastSaid;
  Clock::time_point FNextSweep{};
};

}  // namespace zv
