// A critical section as the engine uses it: re-entrant for the thread that holds it, so a thread
// that already holds it may enter again (each Enter is matched by one Leave).
#pragma once

#include <mutex>

namespace zv::platform {

class TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  // Blocks until the section is free or already held by the calling thread.
  void Enter() { FMutex.lock(); }
  // Leaves one hold; the caller must hold the section.
  void Leave() { FMutex.unlock(); }
  // Enters without blocking; false when another thread holds the section.
  bool TryEnter() { return FMutex.try_lock(); }

  // The class library's synonyms.
  void Acquire() { Enter(); }
  void Release() { Leave(); }

  // BasicLockable, so std::lock_guard and std::unique_lock work in platform code and tests.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex FMutex;
};

using CriticalSection = TCriticalSection;

}  // namespace zv::platform
