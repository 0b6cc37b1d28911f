// A critical section as the engine uses it: re-entrant for the thread that holds it, so a thread
// that already holds it may enter again (each Enter is matched by one Leave).
#pragma once

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

namespace zv::platform {

class TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  // Blocks until the section is free or already held by the calling thread.
  void Enter() {
    FMutex.lock();
    Entered();
  }
  // Leaves one hold; the caller must hold the section.
  void Leave() {
    assert(HeldByCurrentThread() && "a critical section left by a thread that does not hold it");
    if (--FDepth == 0) FOwner.store(std::thread::id(), std::memory_order_relaxed);
    FMutex.unlock();
  }
  // Enters without blocking; false when another thread holds the section.
  bool TryEnter() {
    if (!FMutex.try_lock()) return false;
    Entered();
    return true;
  }
  // True when the calling thread holds the section: for the assertions of code whose caller
  // must hold it.
  bool HeldByCurrentThread() const {
    return FOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // The class library's synonyms.
  void Acquire() { Enter(); }
  void Release() { Leave(); }

  // BasicLockable, so std::lock_guard and std::unique_lock work in platform code and tests.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  void Entered() {
    FOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++FDepth;
  }
  std::recursive_mutex FMutex;
  // The holder and its number of holds; written only by the holder, so a thread reading its
  // own id here reads what it wrote itself.
  std::atomic<std::thread::id> FOwner{};
  int FDepth = 0;
};

using CriticalSection = TCriticalSection;

}  // namespace zv::platform
