// RareEvent<Sig>: an event slot that most objects never set. It reads and assigns like a
// std::function (assign a callable or nullptr, test it, call it) but costs one byte while unset
// instead of a std::function's 32 bytes: the function of a set slot lives in a table shared by
// every slot of the process, found by the slot's address. Setting it allocates the function
// once, and setting it again reuses that block. For the slots of objects kept by the thousand (a
// socket and an HTTP client per idle client connection) that only some owners use; an unset
// slot is tested without touching the table.
//
// Threads: as the owner's own fields (a slot is set, cleared and called on its owner's thread);
// the shared table has its own locks, taken only for a slot that is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace zv::platform {

namespace rare_event_detail {

struct Holder {
  virtual ~Holder() = default;
};

// The functions of the set slots, by slot address, in a few shards (each with its lock) so
// threads that set or call their slots at once seldom wait for each other.
class Table {
 public:
  // The function stored for `slot` (which is set).
  static Holder* Find(const void* slot) {
    Shard& shard = ShardOf(slot);
    std::lock_guard<std::mutex> lock(shard.Lock);
    return shard.Functions.find(slot)->second.get();
  }
  static void Insert(const void* slot, std::unique_ptr<Holder> function) {
    Shard& shard = ShardOf(slot);
    std::lock_guard<std::mutex> lock(shard.Lock);
    shard.Functions[slot] = std::move(function);
  }
  // Removes the function of `slot` and returns it (freed by the caller, outside the lock).
  static std::unique_ptr<Holder> Take(const void* slot) {
    Shard& shard = ShardOf(slot);
    std::lock_guard<std::mutex> lock(shard.Lock);
    auto node = shard.Functions.extract(slot);
    return node.empty() ? nullptr : std::move(node.mapped());
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex Lock;
    std::unordered_map<const void*, std::unique_ptr<Holder>> Functions;
  };
  static Shard& ShardOf(const void* slot) {
    // Never destroyed: objects with set slots may be freed after static destructors ran.
    static Shard* shards = new Shard[kShards];
    const auto address = reinterpret_cast<std::uintptr_t>(slot);
    return shards[(address >> 4 ^ address >> 12) % kShards];
  }
};

}  // namespace rare_event_detail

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
  RareEvent(RareEvent&& other) { *this = std::move(other); }
  RareEvent& operator=(RareEvent&& other) {
    if (this != &other) {
      Set(other.FSet ? std::move(other.Stored()) : Function());
      other.Clear();
    }
    return *this;
  }
  RareEvent& operator=(const RareEvent& other) {
    if (this != &other) Set(other.FSet ? Function(other.Stored()) : Function());
    return *this;
  }
  RareEvent& operator=(std::nullptr_t) {
    Clear();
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
  ~RareEvent() { Clear(); }

  explicit operator bool() const { return FSet; }
  R operator()(Args... args) const { return Stored()(std::forward<Args>(args)...); }

 private:
  struct Holder : rare_event_detail::Holder {
    explicit Holder(Function&& function) : Stored(std::move(function)) {}
    Function Stored;
  };
  Function& Stored() const {
    return static_cast<Holder*>(rare_event_detail::Table::Find(this))->Stored;
  }
  void Set(Function&& function) {
    if (!function) {
      Clear();
    } else if (FSet) {
      Stored() = std::move(function);
    } else {
      rare_event_detail::Table::Insert(this, std::make_unique<Holder>(std::move(function)));
      FSet = true;
    }
  }
  void Clear() {
    if (!FSet) return;
    FSet = false;
    rare_event_detail::Table::Take(this);  // freed here, outside the table's lock
  }

  bool FSet = false;  // the table holds this slot's function
};

}  // namespace zv::platform
