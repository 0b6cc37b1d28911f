// LentState<T>: a group of an object's fields that lives only while a request is in flight.
// The calling thread's pool lends one at the first write (the non-const access) and takes it
// back, reset, when the object goes idle (Return), so thousands of idle kept-alive connections
// hold one pointer per group instead of the group, and a busy thread lends the same few objects
// over and over (no allocation per request). A const access while nothing is lent reads a blank
// object of default values; it never lends.
//
// Threads: lent and returned on the owner's thread; each thread has its own pool (an object
// borrowed on one thread may be returned to another's pool). No locks.
//
// A pool keeps what a burst of requests left behind until its thread calls
// LentPools::TrimIdle (a worker's periodic tick): that frees the objects no borrower needed
// since the previous call, so a quiet thread gives back what thousands of idle connections
// borrowed at once while a busy one keeps the few it lends over and over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace zv::platform {

// The calling thread's pools of lent objects, of every type.
class LentPools {
 public:
  // Frees, in each of the calling thread's pools, the objects that stayed pooled since the
  // previous call (the fewest the pool held in between); returns how many were freed.
  static std::size_t TrimIdle() {
    std::size_t freed = 0;
    for (auto trim : Trims()) freed += trim();
    return freed;
  }

 private:
  template <class T>
  friend class LentState;
  using TrimFunction = std::size_t (*)();
  static std::vector<TrimFunction>& Trims() {
    thread_local std::vector<TrimFunction> trims;
    return trims;
  }
};

template <class T>
class LentState {
 public:
  // Objects a thread keeps for reuse; beyond that a returned object is freed.
  static constexpr std::size_t MaxPooled = 256;

  LentState() = default;
  LentState(const LentState&) = delete;
  LentState& operator=(const LentState&) = delete;
  LentState(LentState&&) = default;
  LentState& operator=(LentState&&) = default;
  ~LentState() = default;

  // The lent object (one is borrowed when none is held).
  T& operator*() { return FState ? *FState : Borrow(); }
  T* operator->() { return &**this; }
  // The lent object, or the blank one while none is held.
  const T& operator*() const { return FState ? *FState : Blank(); }
  const T* operator->() const { return &**this; }
  // Reads without lending (from a non-const context).
  const T& View() const { return **this; }
  bool Held() const { return FState != nullptr; }

  // Gives the object back to the calling thread's pool, reset to its defaults (by its own
  // Recycle where it has one, which may keep some blocks for the next borrower).
  void Return() {
    if (!FState) return;
    auto& pool = Pool();
    if (pool.Objects.size() >= MaxPooled) {
      FState.reset();
      return;
    }
    if constexpr (requires(T & state) { state.Recycle(); }) {
      FState->Recycle();
    } else {
      *FState = T{};
    }
    pool.Objects.push_back(std::move(FState));
  }

  // Objects in the calling thread's pool (for tests).
  static std::size_t PooledCount() { return Pool().Objects.size(); }

 private:
  struct ThreadPool {
    std::vector<std::unique_ptr<T>> Objects;
    std::size_t Fewest = 0;  // the fewest pooled since the last trim
  };
  static ThreadPool& Pool() {
    thread_local ThreadPool pool = [] {
      LentPools::Trims().push_back(&TrimPool);
      return ThreadPool{};
    }();
    return pool;
  }
  static std::size_t TrimPool() {
    ThreadPool& pool = Pool();
    const std::size_t idle = std::min(pool.Fewest, pool.Objects.size());
    pool.Objects.resize(pool.Objects.size() - idle);
    if (idle != 0 && pool.Objects.empty()) pool.Objects.shrink_to_fit();
    pool.Fewest = pool.Objects.size();
    return idle;
  }
  static const T& Blank() {
    static const T blank{};
    return blank;
  }
  T& Borrow() {
    auto& pool = Pool();
    if (pool.Objects.empty()) {
      FState = std::make_unique<T>();
    } else {
      FState = std::move(pool.Objects.back());
      pool.Objects.pop_back();
      pool.Fewest = std::min(pool.Fewest, pool.Objects.size());
    }
    return *FState;
  }

  std::unique_ptr<T> FState;  // null while idle
};

}  // namespace zv::platform
