// Thread and window messages: numbers, parameters and owned payloads.
//
// Ownership: a parameter is either a plain number (or a pointer the sender keeps owning, such as
// a pooled connection object) or an owned payload made from a std::unique_ptr. An owned payload
// belongs to the queue until the receiver takes it with TakeWParam/TakeLParam; whatever the
// receiver has not taken when the Message is destroyed or overwritten is freed then, and so is
// the payload of a message that is never delivered (post to an ended thread, a destroyed window,
// or an object detached from its loop). Nothing is ever leaked or freed twice.
//
// Threads: Message objects are plain values owned by one thread at a time; no locks inside.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace zv::platform {

using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
// A window handle: 0 is "no window". Handles are never reused for another window, so a handle
// kept after its window was destroyed simply names nothing.
using HWND = std::uint64_t;
// A thread identifier of this layer (not the kernel's tid). 0 is "no thread".
using ThreadId = std::uint32_t;

// Message numbers as the engine uses them.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

// Frees an owned payload; null for a plain parameter.
using PayloadDeleter = void (*)(std::uintptr_t);

// One message parameter as given to a post: a number, a non-owned pointer, or an owned payload.
// Move-only; an owned payload that never reaches a queue is freed by the destructor.
class MsgParam {
 public:
  MsgParam() = default;
  template <class T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
  MsgParam(T value) : FValue(static_cast<std::uintptr_t>(value)) {}  // NOLINT: implicit by design
  template <class T>
  MsgParam(T* pointer) : FValue(reinterpret_cast<std::uintptr_t>(pointer)) {}  // not owned
  MsgParam(std::nullptr_t) {}
  template <class T>
  MsgParam(std::unique_ptr<T>&& owned)  // owned: freed by the receiver or by the queue
      : FValue(reinterpret_cast<std::uintptr_t>(owned.release())),
        FDeleter(FValue ? &DeleteAs<T> : nullptr) {}
  MsgParam(MsgParam&& other) noexcept : FValue(other.FValue), FDeleter(other.FDeleter) {
    other.FDeleter = nullptr;
  }
  MsgParam& operator=(MsgParam&& other) noexcept {
    if (this != &other) {
      Free();
      FValue = other.FValue;
      FDeleter = std::exchange(other.FDeleter, nullptr);
    }
    return *this;
  }
  MsgParam(const MsgParam&) = delete;
  MsgParam& operator=(const MsgParam&) = delete;
  ~MsgParam() { Free(); }

  std::uintptr_t Value() const { return FValue; }
  bool Owned() const { return FDeleter != nullptr; }
  // Hands the value and its deleter over (this parameter no longer owns anything).
  std::pair<std::uintptr_t, PayloadDeleter> Release() {
    return {FValue, std::exchange(FDeleter, nullptr)};
  }

  template <class T>
  static void DeleteAs(std::uintptr_t value) {
    delete reinterpret_cast<T*>(value);
  }

 private:
  void Free() {
    if (FDeleter) std::exchange(FDeleter, nullptr)(FValue);
  }
  std::uintptr_t FValue = 0;
  PayloadDeleter FDeleter = nullptr;
};

// A received message. hwnd is 0 for a thread message. Move-only: it owns the payloads the
// receiver has not taken yet.
struct Message {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;

  Message() = default;
  Message(HWND window, UINT msg, MsgParam w, MsgParam l) : hwnd(window), message(msg) {
    auto [wv, wd] = w.Release();
    auto [lv, ld] = l.Release();
    wParam = wv;
    lParam = static_cast<LPARAM>(lv);
    FWDeleter = wd;
    FLDeleter = ld;
  }
  Message(Message&& other) noexcept { MoveFrom(other); }
  Message& operator=(Message&& other) noexcept {
    if (this != &other) {
      FreePayloads();
      MoveFrom(other);
    }
    return *this;
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() { FreePayloads(); }

  // Takes the owned payload of a parameter. A parameter that was not posted as owned gives an
  // empty pointer (the receiver must not free what the sender keeps), and so does one posted as
  // another type: its deleter names the type it was posted as. That is a bug of the sender or
  // receiver (a debug build stops on it); the payload stays owned here and is freed as the type
  // it really has.
  template <class T>
  std::unique_ptr<T> TakeWParam() {
    if (!PostedAs<T>(FWDeleter)) return nullptr;
    FWDeleter = nullptr;
    return std::unique_ptr<T>(reinterpret_cast<T*>(wParam));
  }
  template <class T>
  std::unique_ptr<T> TakeLParam() {
    if (!PostedAs<T>(FLDeleter)) return nullptr;
    FLDeleter = nullptr;
    return std::unique_ptr<T>(reinterpret_cast<T*>(static_cast<std::uintptr_t>(lParam)));
  }
  // True when the parameter with this deleter was posted as an owned T.
  template <class T>
  static bool PostedAs(PayloadDeleter deleter) {
    if (deleter == nullptr) return false;
    const bool same = deleter == &MsgParam::DeleteAs<std::remove_cv_t<T>>;
    assert(same && "a thread-message payload taken as another type than it was posted as");
    return same;
  }
  bool OwnsWParam() const { return FWDeleter != nullptr; }
  bool OwnsLParam() const { return FLDeleter != nullptr; }

  // Frees the payloads not taken (a dropped message).
  void FreePayloads() {
    if (FWDeleter) std::exchange(FWDeleter, nullptr)(wParam);
    if (FLDeleter) std::exchange(FLDeleter, nullptr)(static_cast<std::uintptr_t>(lParam));
  }

 private:
  void MoveFrom(Message& other) {
    hwnd = other.hwnd;
    message = other.message;
    wParam = other.wParam;
    lParam = other.lParam;
    FWDeleter = std::exchange(other.FWDeleter, nullptr);
    FLDeleter = std::exchange(other.FLDeleter, nullptr);
  }
  PayloadDeleter FWDeleter = nullptr;
  PayloadDeleter FLDeleter = nullptr;
};

}  // namespace zv::platform
