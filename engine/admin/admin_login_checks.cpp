/*
 * Hashes submitted passwords on worker threads and works out how long a failing address must wait.
 * Submit puts a job on a mutex-guarded queue; Work takes it, runs AdminPassword::Matches and posts
 * a verdict with the job's Id, which pairs it with its request even when workers finish out of
 * order. The throttle starts no timer: DelayMs only computes the wait from what Failed and
 * Succeeded have recorded.
 */
#include "engine/admin/admin_login_checks.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include "engine/admin/admin_password.h"
#include "platform/loop/event_loop.h"

namespace zv {

PasswordDerivationPool::PasswordDerivationPool(platform::HWND replyTo,
                                               platform::UINT replyMessage, int threads,
                                               std::size_t maxQueued)
    : FReplyTo(replyTo), FReplyMessage(replyMessage), FMaxQueued(maxQueued) {
  for (int i = 0; i < threads; ++i) FThreads.emplace_back([this] { Work(); });
}

PasswordDerivationPool::~PasswordDerivationPool() {
  {
    // The flag is set under the lock, so a worker that has just tested it and is about to sleep
    // cannot miss the wake-up.
    std::lock_guard<std::mutex> hold(FLock);
    FStopping = true;
    for (PasswordJob& job : FQueue) OPENSSL_cleanse(job.Clear.data(), job.Clear.size());
    FQueue.clear();
  }
  FWake.notify_all();
  for (std::thread& t : FThreads) t.join();
}

bool PasswordDerivationPool::Submit(PasswordJob job) {
  {
    std::lock_guard<std::mutex> hold(FLock);
    if (FStopping || FQueue.size() >= FMaxQueued) return false;
    FQueue.push_back(std::move(job));
  }
  FWake.notify_one();
  return true;
}

void PasswordDerivationPool::Work() {
  for (;;) {
    PasswordJob job;
    {
      std::unique_lock<std::mutex> hold(FLock);
      FWake.wait(hold, [this] { return FStopping || !FQueue.empty(); });
      // Tested before the queue is touched, because the wait also ends with an empty queue when
      // the pool stops.
      if (FStopping) return;
      job = std::move(FQueue.front());
      FQueue.pop_front();
    }
    // The derivation runs with the lock released, so Submit and the other workers need not wait
    // for it.
    auto verdict = std::make_unique<PasswordVerdict>();
    verdict->Id = job.Id;
    verdict->Matched = AdminPassword::Matches(job.Stored, job.Clear);
    OPENSSL_cleanse(job.Clear.data(), job.Clear.size());
    platform::PostMessage(FReplyTo, FReplyMessage, std::move(verdict), 0);
  }
}

std::uint64_t AdminLoginThrottle::DelayMs(const std::string& address, std::uint64_t nowMs) const {
  const auto it = FEntries.find(address);
  if (it == FEntries.end()) return 0;
  const Entry& e = it->second;
  if (nowMs - e.LastMs >= kFailureWindowMs || e.Failures < kFreeFailures) return 0;
  // Five failures give step 0 and 1000 ms, seven give 4000 ms, eight or more 8000 ms. The cap of 8
  // keeps the shift small however high the count grows. With eight failures, the last at 50000, a
  // call at 53000 returns 5000.
  const int steps = std::min(e.Failures - kFreeFailures, 8);
  const std::uint64_t due = e.LastMs + std::min(kFirstDelayMs << steps, kMaxDelayMs);
  return due > nowMs ? due - nowMs : 0;
}

void AdminLoginThrottle::Failed(const std::string& address, std::uint64_t nowMs) {
  if (FEntries.size() >= kMaxAddresses && FEntries.count(address) == 0) Prune(nowMs);
  Entry& e = FEntries[address];
  // A minute without a failure forgets the address; a steady guesser stays slow.
  if (nowMs - e.LastMs >= kFailureWindowMs) e.Failures = 0;
  ++e.Failures;
  e.LastMs = nowMs;
}

void AdminLoginThrottle::Succeeded(const std::string& address) { FEntries.erase(address); }

void AdminLoginThrottle::Prune(std::uint64_t nowMs) {
  std::erase_if(FEntries, [nowMs](const auto& entry) {
    return nowMs - entry.second.LastMs >= kFailureWindowMs;
  });
  // Still full: forget the entries whose last failure is oldest (half of them).
  if (FEntries.size() >= kMaxAddresses) {
    // The median time is the cut, and entries equal to it go too, so at least one place is freed
    // for the new address.
    std::vector<std::uint64_t> times;
    for (const auto& entry : FEntries) times.push_back(entry.second.LastMs);
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    const std::uint64_t cut = times[times.size() / 2];
    std::erase_if(FEntries, [cut](const auto& entry) { return entry.second.LastMs <= cut; });
  }
}

}  // namespace zv
