// LentState<T>: a group of an object's fields that lives only while a request is in flight.
// The calling thread's pool lends one at the first write (the non-const access) and takes it
// back, reset, when the object goes idle (Return), so thousands of idle kept-alive connections
// hold one pointer per group instead of the group, and a busy thread lends the same few objects
// over and over (no allocation per request). A const access while nothing is lent reads a blank
// object of default values; it never lends.
//
// Threads: lent and returned on the owner's thread; each thread has its own pool (an object
// borrowed on one thread may be returned to another's pool). No locks.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace zv::platform {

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
    if (pool.size() >= MaxPooled) {
      FState.reset();
      return;
    }
    if constexpr (requires(T & state) { state.Recycle(); }) {
      FState->Recycle();
    } else {
      *FState = T{};
    }
    pool.push_back(std::move(FState));
  }

 private:
  static std::vector<std::unique_ptr<T>>& Pool() {
    thread_local std::vector<std::unique_ptr<T>> pool;
    return pool;
  }
  static const T& Blank() {
    static const T blank{};
    return blank;
  }
  T& Borrow() {
    auto& pool = Pool();
    if (pool.empty()) {
      FState = std::make_unique<T>();
    } else {
      FState = std::move(pool.back());
      pool.pop_back();
    }
    return *FState;
  }

  std::unique_ptr<T> FState;  // null while idle
};

}  // namespace zv::platform
