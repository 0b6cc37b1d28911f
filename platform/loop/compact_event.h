// CompactEvent<Sig>: an event slot that reads and assigns like a std::function (assign a
// callable or nullptr, test it, call it, copy it) in 16 bytes instead of 32: a pointer to the
// callable's operations and one pointer of room for the callable itself. The handlers set on
// sockets and HTTP clients capture one pointer (their owner), so they fit in place; a larger
// or non-trivial callable is kept in a block of its own. For the slots most objects set, on
// objects kept by the thousand (a socket and an HTTP client per idle client connection).
//
// A handler may replace or clear its own slot while it runs, as with a std::function: a
// callable kept in place is not overwritten by clearing.
//
// Threads: as the owner's own fields (no locks).
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace zv::platform {

template <class Sig>
class CompactEvent;

namespace compact_event_detail {
template <class T>
struct IsStdFunction : std::false_type {};
template <class Sig>
struct IsStdFunction<std::function<Sig>> : std::true_type {};
}  // namespace compact_event_detail

template <class R, class... Args>
class CompactEvent<R(Args...)> {
  template <class F>
  static constexpr bool Callable =
      !std::is_same_v<std::decay_t<F>, CompactEvent> &&
      !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&
      std::is_constructible_v<std::function<R(Args...)>, F&&>;

 public:
  CompactEvent() = default;
  CompactEvent(std::nullptr_t) {}  // NOLINT: assignable from nullptr like a std::function
  template <class F>
  requires Callable<F> CompactEvent(F&& f) {  // NOLINT: converts from any callable
    Set(std::forward<F>(f));
  }
  CompactEvent(const CompactEvent& other) { CopyFrom(other); }
  CompactEvent(CompactEvent&& other) noexcept { TakeFrom(other); }
  CompactEvent& operator=(const CompactEvent& other) {
    if (this != &other) {
      CompactEvent copy(other);
      Reset();
      TakeFrom(copy);
    }
    return *this;
  }
  CompactEvent& operator=(CompactEvent&& other) noexcept {
    if (this != &other) {
      Reset();
      TakeFrom(other);
    }
    return *this;
  }
  CompactEvent& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }
  template <class F>
  requires Callable<F> CompactEvent& operator=(F&& f) {
    CompactEvent next(std::forward<F>(f));
    Reset();
    TakeFrom(next);
    return *this;
  }
  ~CompactEvent() { Reset(); }

  explicit operator bool() const { return FOps != nullptr; }
  friend bool operator==(const CompactEvent& event, std::nullptr_t) { return !event; }

  // Calls the callable (set: as a std::function's call, undefined while unset).
  R operator()(Args... args) const {
    return FOps->Invoke(const_cast<void*>(static_cast<const void*>(FRoom)),
                        std::forward<Args>(args)...);
  }

 private:
  struct Ops {
    R (*Invoke)(void* room, Args&&... args);
    void (*Copy)(void* to, const void* from);  // null: the room's bytes are copied
    void (*Destroy)(void* room);               // null: nothing to free
  };

  template <class F>
  static constexpr bool InPlace = sizeof(F) <= sizeof(void*) && alignof(F) <= alignof(void*) &&
                                  std::is_trivially_copyable_v<F> &&
                                  std::is_trivially_destructible_v<F>;

  template <class F>
  static F& Held(void* room) {
    if constexpr (InPlace<F>) {
      return *std::launder(reinterpret_cast<F*>(room));
    } else {
      return **std::launder(reinterpret_cast<F**>(room));
    }
  }

  template <class F>
  static R InvokeHeld(void* room, Args&&... args) {
    if constexpr (std::is_void_v<R>) {
      std::invoke(Held<F>(room), std::forward<Args>(args)...);
    } else {
      return std::invoke(Held<F>(room), std::forward<Args>(args)...);
    }
  }

  template <class F>
  static constexpr Ops kOps = InPlace<F>
      ? Ops{&InvokeHeld<F>, nullptr, nullptr}
      : Ops{&InvokeHeld<F>,
            [](void* to, const void* from) {
              ::new (to) F*(new F(**std::launder(reinterpret_cast<F* const*>(from))));
            },
            [](void* room) { delete *std::launder(reinterpret_cast<F**>(room)); }};

  template <class F>
  void Set(F&& f) {
    using Fn = std::decay_t<F>;
    if constexpr (compact_event_detail::IsStdFunction<Fn>::value || std::is_pointer_v<Fn> ||
                  std::is_member_pointer_v<Fn>) {
      if (!f) return;  // an empty std::function or a null pointer leaves the slot unset
    }
    if constexpr (InPlace<Fn>) {
      ::new (static_cast<void*>(FRoom)) Fn(std::forward<F>(f));
    } else {
      ::new (static_cast<void*>(FRoom)) Fn*(new Fn(std::forward<F>(f)));
    }
    FOps = &kOps<Fn>;
  }

  void CopyFrom(const CompactEvent& other) {
    if (other.FOps == nullptr) return;
    if (other.FOps->Copy != nullptr) {
      other.FOps->Copy(FRoom, other.FRoom);
    } else {
      std::memcpy(FRoom, other.FRoom, sizeof(FRoom));
    }
    FOps = other.FOps;
  }

  // The room's bytes move as they are (a callable in place is trivially copyable; one in a
  // block of its own moves as its pointer).
  void TakeFrom(CompactEvent& other) noexcept {
    std::memcpy(FRoom, other.FRoom, sizeof(FRoom));
    FOps = other.FOps;
    other.FOps = nullptr;
  }

  void Reset() {
    const Ops* ops = FOps;
    FOps = nullptr;
    if (ops != nullptr && ops->Destroy != nullptr) ops->Destroy(FRoom);
  }

  const Ops* FOps = nullptr;
  alignas(void*) unsigned char FRoom[sizeof(void*)] = {};
};

}  // namespace zv::platform
