// Which listed connections of a listening socket are waiting for a request head, by client
// address: what a full listener closes to make room for a new client, so that one address holding
// the listener with connections that never finish a head does not keep every other client out.
//
// A connection's state (HeadWaitLink::State):
//
//   None --Add--> Idle --HeadStarted--> Head --HeadCompleted--> Serving --HeadAwaited--> Idle
//                  ^                     |
//                  +-----HeadAwaited-----+        (only empty lines came)
//   Idle, Head --TakeRoom--> Taken        (every later step answers false: the worker closes it)
//   any --Remove--> None
//
// "Waiting" is Idle (no byte of a next head yet: new, or kept alive) or Head (its head arriving).
// Waiting connections stand in their address's list in the order they began to wait.
//
// Threads: Add, Remove and TakeRoom on the listening socket's owner thread; the other steps on
// the connection's worker. FLock guards everything, and every link's fields but Owner and
// Address (written by Add before the connection reaches its worker and cleared by Remove after it
// came back). Leaf lock.
// Cost: O(log a) per step (a = addresses with listed connections); TakeRoom looks at one
// connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zv::platform {
class EventLoop;
}

namespace zv {

class TWSocketMTClient;
struct HeadWaitLink;

// The connections of one client address (guarded by its index's lock).
struct HeadWaitAddress {
  std::string Text;
  std::size_t Listed = 0;   // listed connections from this address
  std::size_t Waiting = 0;  // of them, those waiting for a head (in the list below)
  HeadWaitLink* First = nullptr;  // waiting the longest
  HeadWaitLink* Last = nullptr;
};

// A connection's place in its listening socket's HeadWaitIndex.
struct HeadWaitLink {
  enum class State : std::uint8_t {
    None,     // not tracked (the index is off, or the connection is not listed)
    Idle,     // waiting: no byte of a head yet
    Head,     // waiting: its head is arriving since HeadSince
    Serving,  // a complete head is being served
    Taken,    // closed by the listener to make room; serves nothing more
  };
  explicit HeadWaitLink(TWSocketMTClient* owner) : Owner(owner) {}
  TWSocketMTClient* const Owner;
  HeadWaitAddress* Address = nullptr;  // null: not tracked
  HeadWaitLink* Prev = nullptr;        // the address's waiting list
  HeadWaitLink* Next = nullptr;
  std::uint64_t HeadSince = 0;  // steady-clock milliseconds
  State Current = State::None;
};

class HeadWaitIndex {
 public:
  HeadWaitIndex();
  ~HeadWaitIndex();
  HeadWaitIndex(const HeadWaitIndex&) = delete;
  HeadWaitIndex& operator=(const HeadWaitIndex&) = delete;

  // Off until the owner turns it on (before its first Add): nothing is tracked and the workers'
  // steps cost a test of the link.
  void Enable() { FEnabled = true; }
  bool Enabled() const { return FEnabled; }

  // Owner: a newly listed connection from `address`; it waits for its first head.
  void Add(HeadWaitLink& link, const std::string& address);
  // Owner: a connection taken off the list. True when TakeRoom had taken it.
  bool Remove(HeadWaitLink& link);

  // Worker steps; false when the listener has taken the connection (the caller closes it).
  bool HeadAwaited(HeadWaitLink& link) { return MoveTo(link, HeadWaitLink::State::Idle, 0); }
  bool HeadStarted(HeadWaitLink& link, std::uint64_t nowMs) {
    return MoveTo(link, HeadWaitLink::State::Head, nowMs);
  }
  bool HeadCompleted(HeadWaitLink& link) { return MoveTo(link, HeadWaitLink::State::Serving, 0); }

  // Owner, at the client limit, for a new client from `newcomer`: takes the connection that has
  // waited the longest at the address with the most waiting connections, and returns it (its
  // worker is to close it); none when no connection waits. An address's own heads younger than
  // `headLimitMs` are not closed for its next connection: that one is refused instead.
  HeadWaitLink* TakeRoom(std::string_view newcomer, std::uint64_t nowMs, std::uint64_t headLimitMs);
  // Owner, at the client limit of a listener where an address never makes room from itself:
  // takes the connection that has waited the longest at the address with the most waiting
  // connections, unless `newcomer`'s own address has as many (the newcomer is refused then:
  // the address that fills the listener gets no more of it), and returns it; none when no
  // connection waits.
  HeadWaitLink* TakeRoomFromOthers(const std::string& newcomer);

  // The clock of the steps and of TakeRoom: the pass time of `loop` (steady-clock milliseconds
  // without a clock read), or the steady clock without a loop.
  static std::uint64_t ClockMs(const platform::EventLoop* loop);

  // The waiting connections of `address` (tests and statistics).
  std::size_t Waiting(const std::string& address);

 private:
  struct MostWaitingFirst {
    bool operator()(const HeadWaitAddress* a, const HeadWaitAddress* b) const;
  };
  // A worker's step (to Idle, Head or Serving); false when the link was taken.
  bool MoveTo(HeadWaitLink& link, HeadWaitLink::State to, std::uint64_t nowMs);
  void Append(HeadWaitLink& link);  // to its address's list, counted
  void Unlink(HeadWaitLink& link);  // from its address's list, counted
  HeadWaitLink* TakeFirst(HeadWaitAddress& address);  // its oldest waiting, as Taken

  bool FEnabled = false;  // owner thread, set before the first connection
  std::mutex FLock;
  // Guarded by FLock: every address with a listed connection, and those addresses ordered by
  // their waiting connections, most first.
  std::unordered_map<std::string, HeadWaitAddress> FAddresses;
  std::set<HeadWaitAddress*, MostWaitingFirst> FRanking;
};

}  // namespace zv
