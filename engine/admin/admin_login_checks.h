// Password checks of the administration server without blocking its thread:
// - PasswordDerivationPool: a few worker threads run the key derivations (about 25 ms each) from
//   a bounded queue and post each verdict back to a window on the service thread's loop.
// - AdminLoginThrottle: slows down an address that keeps failing. The first kFreeFailures
//   failures cost nothing extra; after them each next attempt from that address waits (1 s,
//   doubling up to kMaxDelayMs after its last failure) before it is even hashed, so a password
//   storm cannot keep the workers busy while the right password waits. An address is forgotten
//   after kFailureWindowMs without a failure, or at once when it gives the right password.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/loop/message.h"

namespace zv {

// One derivation: is `Clear` the password `Stored` holds? `Id` names the waiting request.
struct PasswordJob {
  std::uint64_t Id = 0;
  std::string Stored;
  std::string Clear;
};

// The payload of the verdict message (owned; the window frees it).
struct PasswordVerdict {
  std::uint64_t Id = 0;
  bool Matched = false;
};

class PasswordDerivationPool {
 public:
  // `threads` workers; at most `maxQueued` jobs wait. Verdicts go to `replyTo` as message
  // `replyMessage` with an owned PasswordVerdict in WParam.
  PasswordDerivationPool(platform::HWND replyTo, platform::UINT replyMessage, int threads,
                         std::size_t maxQueued);
  // Drops the waiting jobs and joins the workers (a derivation under way finishes first; its
  // verdict goes to a window that may no longer exist, which is harmless).
  ~PasswordDerivationPool();
  PasswordDerivationPool(const PasswordDerivationPool&) = delete;
  PasswordDerivationPool& operator=(const PasswordDerivationPool&) = delete;

  // Queues a job; false when maxQueued jobs already wait. Any thread.
  bool Submit(PasswordJob job);

 private:
  void Work();

  const platform::HWND FReplyTo;
  const platform::UINT FReplyMessage;
  const std::size_t FMaxQueued;
  std::mutex FLock;  // guards FQueue and FStopping; a leaf lock
  std::condition_variable FWake;
  std::deque<PasswordJob> FQueue;
  bool FStopping = false;
  std::vector<std::thread> FThreads;
};

// Failures per address. Service thread only; times in milliseconds of the loop's clock.
class AdminLoginThrottle {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr std::uint64_t kFailureWindowMs = 60000;
  static constexpr std::uint64_t kFirstDelayMs = 1000;
  static constexpr std::uint64_t kMaxDelayMs = 8000;
  // Addresses remembered at most; the oldest entries go first when it is reached.
  static constexpr std::size_t kMaxAddresses = 4096;

  // How long the next attempt from `address` waits before it is hashed (0: at once).
  std::uint64_t DelayMs(const std::string& address, std::uint64_t nowMs) const;
  void Failed(const std::string& address, std::uint64_t nowMs);
  void Succeeded(const std::string& address);

 private:
  struct Entry {
    int Failures = 0;          // since the address was last forgotten
    std::uint64_t LastMs = 0;  // of the last failure
  };
  void Prune(std::uint64_t nowMs);
  std::unordered_map<std::string, Entry> FEntries;
};

}  // namespace zv
