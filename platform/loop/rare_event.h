// RareEvent<Sig>: an event slot that most objects never set, held out of line. It reads and
// assigns like a std::function (assign a callable or nullptr, test it, call it) but costs one
// pointer while unset instead of a std::function's 32 bytes; setting it allocates the function
// once, and setting it again reuses that block. For the slots of objects kept by the thousand
// (a socket and an HTTP client per idle client connection) that only some owners use.
//
// Threads: as the owner's own fields (no locks).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace zv::platform {

template <class Sig>
class RareEvent;

template <class R, class... Args>
class RareEvent<R(Args...)> {
 public:
  using Function = std::function<R(Args...)>;

  RareEvent() = default;
  RareEvent(std::nullptr_t) {}  // NOLINT: assignable from nullptr like a std::function
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, RareEvent> &&
           !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&
           std::is_constructible_v<Function, F&&>)
      RareEvent(F&& f) {  // NOLINT: converts from any callable like a std::function
    Set(Function(std::forward<F>(f)));
  }
  RareEvent(const RareEvent& other) { *this = other; }
  RareEvent(RareEvent&&) noexcept = default;
  RareEvent& operator=(RareEvent&&) noexcept = default;
  RareEvent& operator=(const RareEvent& other) {
    if (this != &other) Set(other.FFunction ? Function(*other.FFunction) : Function());
    return *this;
  }
  RareEvent& operator=(std::nullptr_t) {
    FFunction.reset();
    return *this;
  }
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, RareEvent> &&
           !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&
           std::is_constructible_v<Function, F&&>) RareEvent&
  operator=(F&& f) {
    Set(Function(std::forward<F>(f)));
    return *this;
  }
  ~RareEvent() = default;

  explicit operator bool() const { return FFunction != nullptr; }
  R operator()(Args... args) const { return (*FFunction)(std::forward<Args>(args)...); }

 private:
  void Set(Function&& function) {
    if (!function) {
      FFunction.reset();
    } else if (FFunction) {
      *FFunction = std::move(function);
    } else {
      FFunction = std::make_unique<Function>(std::move(function));
    }
  }

  std::unique_ptr<Function> FFunction;  // null while unset
};

}  // namespace zv::platform
