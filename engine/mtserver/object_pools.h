// The two pools of a listener thread: connection objects (rproxyObjectManager) and back-end
// clients (rproxyClientManager). Accepting a connection takes one of each; the hand-back of a
// finished connection returns both. Objects reset themselves when they are taken into use and
// released (the connection's PrepareForConnection / ReleaseToPool); a pool only keeps, hands out
// and frees them.
//
// How many idle objects a pool keeps follows the returns of the last whole second (the tables in
// ConnectionObjectIdleCap / BackendClientIdleCap): a burst leaves up to 1024 warm objects, a
// quiet listener shrinks back to 32 within two seconds.
//
// Threads: a pool is used only on its listener's thread (take, return, trim); no locks.
// Ownership: a pool owns every object it ever created, in use or idle; freeing the pool frees
// them all (the listener frees it only when every connection object is back).
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zv {

// Idle connection objects kept after a second with `returnedLastSecond` returns.
std::size_t ConnectionObjectIdleCap(std::uint32_t returnedLastSecond);
// Idle back-end clients kept after a second with `returnedLastSecond` returns.
std::size_t BackendClientIdleCap(std::uint32_t returnedLastSecond);

// Every object of a pool, by address, and the idle ones. The last returned is the first taken
// again (its memory is the warmest). The bookkeeping is 16 bytes per object in one array (no
// list or index node per object: a listener keeps thousands while their connections idle), and
// 16 more per idle object. Each entry keeps its idle flag, so a second return of one object is
// ignored (or, above the cap, frees it once and takes it off the idle list).
template <class T>
class RecyclingPool {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;
  // Runs just before an object is freed (a back-end client drops its event handlers).
  using BeforeFree = std::function<void(T&)>;

  explicit RecyclingPool(Factory make, BeforeFree beforeFree = {})
      : FMake(std::move(make)), FBeforeFree(std::move(beforeFree)) {}
  // Frees every object, the highest address first.
  ~RecyclingPool() {
    while (!FAll.empty()) {
      FreeObject(FAll.back().Object);
      FAll.pop_back();
    }
  }
  RecyclingPool(const RecyclingPool&) = delete;
  RecyclingPool& operator=(const RecyclingPool&) = delete;

  // The last idle object, or a new one.
  T* Take() {
    if (!FIdle.empty()) {
      const IdleRef idle = FIdle.back();
      FIdle.pop_back();
      Entry& entry = FAll[idle.At];
      assert(entry.Object == idle.Object && entry.Idle && "an idle reference names its entry");
      entry.Idle = false;
      return idle.Object;
    }
    std::unique_ptr<T> made = FMake();
    T* object = made.get();
    // No object is idle: no reference to an entry moves.
    FAll.insert(LowerBound(object), Entry{object});
    made.release();  // owned by FAll now
    return object;
  }
  // Keeps the object idle, or frees it when the idle list already holds more than `cap`
  // (so the idle list may hold one more than its cap until the next trim). An object that is
  // not the pool's is ignored, and so is a second return of an idle object below the cap.
  void Return(T* object, std::size_t cap) {
    const auto it = LowerBound(object);
    if (it == FAll.end() || it->Object != object) return;  // not ours
    const auto at = static_cast<std::size_t>(it - FAll.begin());
    if (FIdle.size() > cap) {
      if (it->Idle) {
        std::erase_if(FIdle, [object](const IdleRef& idle) { return idle.Object == object; });
      }
      FreeObject(object);
      FAll.erase(it);
      for (IdleRef& idle : FIdle) {
        if (idle.At > at) --idle.At;
      }
      assert(IdleRefsHold() && "the references above a freed entry are mended");
      return;
    }
    if (!it->Idle) {
      it->Idle = true;
      FIdle.push_back(IdleRef{object, at});
    }
  }
  // Frees idle objects, the highest address first, until at most `cap` are idle.
  void Trim(std::size_t cap) {
    if (FIdle.size() <= cap) return;
    std::size_t excess = FIdle.size() - cap;
    for (auto it = FAll.end(); it != FAll.begin() && excess > 0;) {
      --it;
      if (!it->Idle) continue;
      it->Idle = false;
      it->Doomed = true;
      --excess;
    }
    std::erase_if(FIdle, [this](const IdleRef& idle) { return FAll[idle.At].Doomed; });
    auto kept = FAll.begin();
    for (Entry& entry : FAll) {
      if (entry.Doomed) {
        FreeObject(entry.Object);
      } else {
        *kept++ = entry;
      }
    }
    FAll.erase(kept, FAll.end());
    // The idle entries left lie below every freed one (the highest went first): none moved.
    assert(IdleRefsHold() && "a trim moves no idle entry");
  }

  std::size_t IdleCount() const { return FIdle.size(); }
  std::size_t TotalCount() const { return FAll.size(); }

 private:
  struct Entry {
    T* Object;  // owned
    bool Idle = false;
    bool Doomed = false;  // chosen by Trim
  };
  typename std::vector<Entry>::iterator LowerBound(const T* object) {
    return std::lower_bound(FAll.begin(), FAll.end(), object, [](const Entry& entry, const T* key) {
      return std::less<const T*>()(entry.Object, key);
    });
  }
  // An idle object and the place of its entry in FAll: a take clears the entry's flag without
  // looking the object up. FAll changes shape only where no reference moves or where they are
  // mended: a new object is inserted only while none is idle, a trim frees the idle objects of
  // the highest addresses, a return above the cap erases one entry and mends the references
  // above it.
  struct IdleRef {
    T* Object;
    std::size_t At;
  };
  // Every idle reference names its entry, marked idle (Debug checks).
  bool IdleRefsHold() const {
    return std::all_of(FIdle.begin(), FIdle.end(), [this](const IdleRef& idle) {
      return idle.At < FAll.size() && FAll[idle.At].Object == idle.Object && FAll[idle.At].Idle;
    });
  }
  void FreeObject(T* object) {
    if (FBeforeFree) FBeforeFree(*object);
    delete object;
  }

  Factory FMake;
  BeforeFree FBeforeFree;
  std::vector<Entry> FAll;  // sorted by address
  std::vector<IdleRef> FIdle;  // in return order
};

// Counts the returns of the current and of the last whole second, which choose the idle cap.
class ReturnRate {
 public:
  void CountReturn() { ++FThisSecond; }
  // Starts the next second.
  void NextSecond() {
    FLastSecond = FThisSecond;
    FThisSecond = 0;
  }
  std::uint32_t LastSecond() const { return FLastSecond; }

 private:
  std::uint32_t FLastSecond = 0;
  std::uint32_t FThisSecond = 0;
};

// The connection-object pool. T is the connection class; it carries the over-limit mark
// `FOverLimit`, which the listener's admission check reads.
template <class T>
class BasicObjectManager {
 public:
  // `make` builds a connection object for the pool's listener; an empty one means the pool has
  // no listener, and then nothing is ever taken.
  explicit BasicObjectManager(typename RecyclingPool<T>::Factory make)
      : FHasListener(static_cast<bool>(make)), FPool(std::move(make)) {}

  // An object for a new connection of a listener whose server allows `clientLimit` clients, or
  // null when the pool has no listener. Marks it over the limit when more than clientLimit + 40
  // objects are in use with it.
  T* TakeObject(std::int32_t clientLimit) {
    if (!FHasListener) return nullptr;
    T* object = FPool.Take();
    ++FInUse;
    object->FOverLimit = FInUse > static_cast<std::uint64_t>(std::int64_t{clientLimit} + 40);
    return object;
  }
  void ReleaseObject(T* object) {
    FRate.CountReturn();
    if (FInUse > 0) --FInUse;
    FPool.Return(object, ConnectionObjectIdleCap(FRate.LastSecond()));
  }
  // Once a second: trims the idle objects to the cap of the last whole second's returns, then
  // starts counting the next second.
  void TrimIdle() {
    FPool.Trim(ConnectionObjectIdleCap(FRate.LastSecond()));
    FRate.NextSecond();
  }
  bool HasObjectsInUse() const { return FInUse != 0; }
  std::uint64_t InUse() const { return FInUse; }
  std::size_t IdleCount() const { return FPool.IdleCount(); }
  std::size_t TotalCount() const { return FPool.TotalCount(); }

 private:
  bool FHasListener;
  RecyclingPool<T> FPool;
  ReturnRate FRate;
  std::uint64_t FInUse = 0;
};

// The back-end client pool.
template <class T>
class BasicClientManager {
 public:
  BasicClientManager(typename RecyclingPool<T>::Factory make,
                     typename RecyclingPool<T>::BeforeFree beforeFree)
      : FPool(std::move(make), std::move(beforeFree)) {}

  T* TakeClient() { return FPool.Take(); }
  void ReleaseClient(T* client) {
    FRate.CountReturn();
    FPool.Return(client, BackendClientIdleCap(FRate.LastSecond()));
  }
  void TrimIdle() {
    FPool.Trim(BackendClientIdleCap(FRate.LastSecond()));
    FRate.NextSecond();
  }
  std::size_t IdleCount() const { return FPool.IdleCount(); }
  std::size_t TotalCount() const { return FPool.TotalCount(); }

 private:
  RecyclingPool<T> FPool;
  ReturnRate FRate;
};

}  // namespace zv
