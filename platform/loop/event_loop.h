// The per-thread event loop: epoll for file descriptors, an eventfd to wake it, a timer heap,
// a queue of thread and window messages, and a list of deferred calls.
//
// Threads and ownership:
// - Every thread of the engine has one EventLoop. A TThread creates its loop in its constructor,
//   so the thread's queue exists (and PostThreadMessage to it succeeds) before the thread runs;
//   any other thread gets its loop on first use of EventLoop::Current(). A loop is closed when its
//   thread ends: later posts fail and the messages still queued are dropped (payloads freed).
// - PostThreadMessage and PostMessage may be called from any thread. Everything else on a loop
//   (fds, timers, deferred calls, windows, GetMessage) is used only on the loop's own thread.
// - Messages are handled one at a time, in posting order per sender; there are no nested loops.
//   While waiting for a message, GetMessage runs readiness events, due timers and deferred calls.
// - Locks: the message queue has its own mutex (leaf lock). Window handles are checked on
//   delivery without a lock; a post takes only its target window's slot lock, and the table's
//   allocation lock is taken only to attach or detach a window. None of them is held while a
//   queue's mutex is taken.
//
// Hot path: readiness events and deferred calls allocate nothing; the queue is a ring buffer that
// only grows; a post wakes the loop through the eventfd only when the loop is (about to be) asleep
// and the message is not one of the loop's lazy ones.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/loop/message.h"

namespace zv::platform {

class EventLoop;
class MessageWindow;

// Receives readiness of one file descriptor registered with a loop (sockets use this).
class IoHandler {
 public:
  virtual ~IoHandler() = default;
  // events: the EPOLL* bits reported. Runs on the loop's thread.
  virtual void HandleIo(std::uint32_t events) = 0;
};

// A call made by the loop after the current handler has returned (intrusive: no allocation).
// A task is queued at most once; Cancel removes it. The owner must cancel before destruction.
class DeferredTask {
 public:
  virtual ~DeferredTask();
  virtual void RunDeferred() = 0;
  bool Queued() const { return FLoop != nullptr; }
  void Cancel();

 private:
  friend class EventLoop;
  EventLoop* FLoop = nullptr;
  DeferredTask* FPrev = nullptr;
  DeferredTask* FNext = nullptr;
  bool FLate = false;  // queued behind every task queued without `late`
};

// A timer entry of a loop's timer heap (intrusive: no allocation). Fires OnTimerDue on the loop's
// thread. Periodic timers do not catch up: after a late tick the next one is due one interval
// after the tick actually ran.
class TimerEntry {
 public:
  virtual ~TimerEntry();
  virtual void OnTimerDue() = 0;
  bool Armed() const { return FLoop != nullptr; }

 private:
  friend class EventLoop;
  EventLoop* FLoop = nullptr;
  std::uint64_t FDueMs = 0;
  std::uint64_t FIntervalMs = 0;  // 0: one shot
  std::size_t FHeapIndex = 0;
};

// Time source of a loop, in milliseconds. Tests inject a manual clock.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual std::uint64_t NowMs() = 0;
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // A new loop, registered so that posts to its Id() succeed before any thread runs it.
  static std::shared_ptr<EventLoop> Create();
  // The calling thread's loop; created and registered on first use.
  static EventLoop& Current();
  // The loop bound to the calling thread, or null when it has none yet.
  static EventLoop* CurrentOrNull();
  // Binds this loop to the calling thread (TThread does this first thing in the new thread).
  void BindToCurrentThread();
  ThreadId Id() const { return FId; }
  bool IsLoopThread() const;

  // --- Messages ---------------------------------------------------------------------------------
  // Waits for the next message, running readiness events, timers and deferred calls meanwhile.
  // Returns false (and msg.message == WM_QUIT) when WM_QUIT was taken, true otherwise. Window
  // messages are returned too (msg.hwnd != 0) and must be passed to DispatchMessage.
  bool GetMessage(Message& msg);
  // Like GetMessage but does not wait: false when no message is queued after one pass over
  // ready events and due timers.
  bool PeekMessage(Message& msg);
  // One pass without taking messages: deferred calls, due timers, readiness (waiting at most
  // timeoutMs, -1 = until something happens), deferred calls again. For tests and tools that
  // drive a loop by hand.
  void Poll(int timeoutMs) {
    RunDeferredCalls();
    RunDueTimers();
    RunOnce(FDeferredHead ? 0 : timeoutMs);
  }
  // Delivers a window message to its window's WndProc when the window still exists on this loop;
  // drops it (freeing its payloads) otherwise. Thread messages are ignored.
  static void DispatchMessage(Message& msg);
  // Runs until WM_QUIT: window messages are dispatched, thread messages go to the handler (which
  // may take their payloads; what it leaves is freed after it returns).
  template <class Handler>
  void RunMessageLoop(Handler&& onThreadMessage) {
    Message msg;
    while (GetMessage(msg)) {
      if (msg.hwnd != 0) DispatchMessage(msg);
      else onThreadMessage(msg);
      msg.FreePayloads();
    }
  }
  // Posts to this loop. False (payloads freed) when the loop has been closed.
  bool Post(Message&& msg);
  // Posts without waking the loop, unless it sleeps holding events of a descriptor watched
  // ahead for it (WatchAhead) and not adopted yet. For a hand-over message followed by the
  // WatchAhead of its descriptor: the descriptor's first event wakes the loop instead.
  bool PostQuietly(Message&& msg);
  // Thread messages with these numbers do not wake this loop: they wait until it wakes for
  // something else (a readiness event, a timer, another message); for messages that nobody
  // waits on. 0 leaves a place unused; (0, 0), the start: every message wakes it. Loop thread
  // only; a post that races with a change either sees the new numbers or is taken by the
  // loop's next look at its queue.
  void SetLazyMessages(UINT first, UINT second = 0);
  // Takes the oldest queued message when it is one of the lazy thread messages (order is kept:
  // nothing behind another message is taken). Loop thread only: for a handler that must see
  // them before it acts.
  bool TakeQueuedLazyMessage(Message& msg);
  // Closes the queue: later posts fail; queued messages are dropped and their payloads freed.
  void CloseQueue();
  bool Closed() const { return FClosed.load(std::memory_order_acquire); }

  // --- File descriptors (loop thread only) ------------------------------------------------------
  // Registers fd edge-triggered for events (EPOLLIN|EPOLLOUT|EPOLLRDHUP usually). The returned
  // generation is carried in the epoll data; events of an older registration of the same fd
  // number are discarded. Returns 0 and sets errno when epoll refuses the fd.
  std::uint32_t AddFd(int fd, IoHandler* handler, std::uint32_t events);
  // Stops delivering events of fd (pending ones of this batch are discarded too). With
  // `closing` the caller closes fd at once and no other process holds it (it was made
  // close-on-exec): closing takes it out of the epoll set, so no system call is made here.
  void RemoveFd(int fd, bool closing = false);
  // Changes the event mask of a registered fd.
  bool ModifyFd(int fd, std::uint32_t events);

  // --- A descriptor watched ahead of its hand-over ----------------------------------------------
  // A thread that hands a descriptor to this loop may register it with this loop's epoll
  // itself, so that the descriptor's own first event wakes the loop (no wake-up write and read
  // of the loop's eventfd, no registration on the loop's thread):
  //  1. generation = EventLoop::NextGeneration(fd);
  //  2. the hand-over posted with PostQuietly, then WatchAhead(fd, generation, events) (a loop
  //     woken by the registration before the post would sleep again: the post wakes a loop that
  //     holds an early event);
  //  3. the loop, given the hand-over, takes the descriptor with AdoptFd(fd, handler,
  //     generation). Events that came before it are kept for it and returned.
  // A descriptor watched ahead must be adopted before anything else registers its number.
  // The generation the next registration of fd takes (any thread: for a descriptor that no loop
  // watches).
  static std::uint32_t NextGeneration(int fd);
  // Any thread. False (errno set) when epoll refuses the descriptor.
  bool WatchAhead(int fd, std::uint32_t generation, std::uint32_t events);
  // Any thread: the loop waits in epoll (a hint: it may wake or fall asleep right after).
  bool Sleeping() const { return FSleeping.load(std::memory_order_seq_cst); }
  // Loop thread. Returns the events that came before the adoption (0 when none).
  std::uint32_t AdoptFd(int fd, IoHandler* handler, std::uint32_t generation);
  // Loop thread: an event of fd watched ahead with `generation` came (so it is registered).
  bool HasEarlyEvent(int fd, std::uint32_t generation) const;

  // --- Timers and deferred calls (loop thread only) -------------------------------------------
  void StartTimer(TimerEntry& timer, std::uint64_t firstDueInMs, std::uint64_t intervalMs);
  void StopTimer(TimerEntry& timer);
  // Queues `task` for the end of the current pass. A `late` task runs after every task queued
  // without it while the pass's events were handled (the rest keep their order): a pass's
  // writes to one kind of peer leave back to back, then those to the other.
  void Defer(DeferredTask& task, bool late = false);
  void CancelDeferred(DeferredTask& task);
  // Reads the clock (the steady clock, or the clock a test set).
  std::uint64_t NowMs();
  // The time of the current pass of the loop, in NowMs's milliseconds, without a clock read:
  // taken when the loop's wait returns and each time it looks for due timers (before every
  // message it hands out). Activity stamps and time-out checks of code running on the loop's
  // thread use it; it lags the clock by at most the time spent since that read (the pass's
  // handlers so far), so a stamp taken from it is never later than the true time and a check
  // made from it sees at most one pass less than has gone by. Timers are not held back by it:
  // due timers and the wait are judged with a fresh read. Loop thread only.
  std::uint64_t PassNowMs() const { return FPassNowMs; }
  // Not owned; null restores the steady clock. Wakes the loop so timers are re-evaluated.
  void SetClock(LoopClock* clock);
  // Wakes a sleeping loop (after a manual clock was advanced, for instance).
  void Wake();

 private:
  friend class MessageWindow;
  // One watched descriptor in 8 bytes (the process's descriptor table, shared by every loop,
  // has one per fd number up to the highest watched: see event_loop.cpp): the handler's address
  // in the low 48 bits (a user space address fits) and the registration's generation
  // (1..65535, wrapping) above it. The generation only has to tell a registration from the one
  // before it within one epoll batch.
  struct FdEntry {
    static constexpr unsigned kHandlerBits = 48;
    static constexpr std::uint64_t kHandlerMask = (std::uint64_t{1} << kHandlerBits) - 1;
    std::uint64_t Bits = 0;
    IoHandler* Handler() const {
      return reinterpret_cast<IoHandler*>(static_cast<std::uintptr_t>(Bits & kHandlerMask));
    }
    std::uint32_t Generation() const { return static_cast<std::uint32_t>(Bits >> kHandlerBits); }
    void Set(IoHandler* handler, std::uint32_t generation) {
      const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handler));
      assert((address & ~kHandlerMask) == 0 && "a handler's address fits in 48 bits");
      Bits = (static_cast<std::uint64_t>(generation) << kHandlerBits) | (address & kHandlerMask);
    }
  };
  static_assert(sizeof(void*) == 8, "the descriptor table packs 64-bit addresses");
  // An event of a descriptor watched ahead, not adopted yet.
  struct EarlyEvent {
    int Fd;
    std::uint32_t Generation;
    std::uint32_t Events;
  };
  bool PostAndWake(Message&& msg, bool quietly);
  bool TakeQueued(Message& msg);
  bool IsLazy(const Message& msg) const {
    return msg.hwnd == 0 && msg.message != 0 &&
           (msg.message == FLazyMessages[0] || msg.message == FLazyMessages[1]);
  }
  // One pass: deferred calls, due timers, epoll_wait(timeoutMs), deferred calls.
  void RunOnce(int timeoutMs);
  void RunDeferredCalls();
  // Reads the clock into the pass's time (FPassNowMs) and returns it.
  std::uint64_t RefreshPassNow() { return FPassNowMs = NowMs(); }
  void RunDueTimers();
  int MsUntilNextTimer();
  void HeapUp(std::size_t i);
  void HeapDown(std::size_t i);
  void HeapRemove(std::size_t i);

  ThreadId FId = 0;
  std::weak_ptr<EventLoop> FSelf;  // set by Create; windows post through it
  std::atomic<std::uint64_t> FThreadHash{0};  // hash of the bound std::thread::id
  int FEpollFd = -1;
  int FWakeFd = -1;

  std::mutex FQueueLock;  // guards FRing, FHead, FCount
  std::vector<Message> FRing;
  std::size_t FHead = 0;
  std::size_t FCount = 0;
  UINT FLazyMessages[2] = {0, 0};  // guarded by FQueueLock
  std::atomic<bool> FClosed{false};
  std::atomic<bool> FSleeping{false};
  std::atomic<bool> FWakePending{false};
  // The early events by descriptor (loop thread only): open addressing with linear probing in
  // a table of a power-of-two size kept at most half full (Fd -1: a free place). A burst of
  // hand-overs to a sleeping loop leaves one entry each until the loop adopts them in turn.
  std::vector<EarlyEvent> FEarlyEvents;
  std::size_t FEarlyCount = 0;
  std::atomic<bool> FHoldsEarlyEvents{false};  // FEarlyCount is not 0
  void KeepEarlyEvent(int fd, std::uint32_t generation, std::uint32_t events);
  // The place of fd's entry, or of the free place that ends its probe.
  std::size_t EarlyPlace(int fd) const;

  std::vector<TimerEntry*> FTimers;  // binary heap on FDueMs
  DeferredTask* FDeferredHead = nullptr;
  DeferredTask* FDeferredTail = nullptr;
  DeferredTask* FDeferredLateHead = nullptr;  // the first late task
  bool FRunningDeferred = false;               // inside RunDeferredCalls
  std::size_t FDeferredCount = 0;
  LoopClock* FClock = nullptr;
  std::uint64_t FPassNowMs = 0;  // see PassNowMs
  int FStreak = 0;  // messages taken since the last I/O pass
};

// Posts a thread message. Returns false only when the thread has ended (or the id names no
// thread); the payloads are then freed.
bool PostThreadMessage(ThreadId threadId, UINT msg, MsgParam wParam, MsgParam lParam);
// Posts a window message. False (payloads freed) when the window does not exist or is not bound
// to a loop; a message still queued when its window is destroyed or detached is dropped.
bool PostMessage(HWND window, UINT msg, MsgParam wParam, MsgParam lParam);
// The calling thread's identifier (creates its loop on first use).
ThreadId GetCurrentThreadId();

// First private message number handed to each window object; the engine moves it to
// WM_APP + 200 at start-up (SetFirstPrivateMessage) so its own numbers stay free.
void SetFirstPrivateMessage(UINT first);
UINT FirstPrivateMessage();

// A "window": a message handler bound to one loop. Messages posted to its handle are delivered
// to WndProc on that loop's thread. DeallocateHWnd (or destruction) and a later AllocateHWnd on
// another thread give a new handle; messages queued for the old one are dropped and their
// payloads freed. An unbound window keeps its table slot until it is destroyed (the handle's
// generation tells its bindings apart).
//
// Threads: AllocateHWnd binds to the calling thread's loop; WndProc runs on it. Handle() may be
// read from the owning thread; other threads use a copy of the handle value (posting to a stale
// handle fails harmlessly).
class MessageWindow {
 public:
  MessageWindow();
  virtual ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  // Binds to the calling thread's loop and gives a new handle (no-op when already bound to it;
  // throws platform::Exception when bound to another thread's loop).
  void AllocateHWnd();
  // Unbinds; queued messages for the old handle are dropped when they come up.
  void DeallocateHWnd();
  HWND Handle() const { return FHandle; }
  EventLoop* Loop() const { return FLoop; }

  // A private message number of this object, unique among this object's numbers; numbers start
  // at FirstPrivateMessage() and are kept across detach/attach.
  UINT AllocateMsgHandler();
  // Releases every private number (used when a pooled object is rebuilt).
  void ResetMsgHandlers();

  // Handles one message synchronously on the calling (owning) thread.
  void Perform(UINT msg, WPARAM wParam, LPARAM lParam);

  virtual void WndProc(Message& msg);
  // An exception that escaped WndProc during DispatchMessage ends up here (the loop goes on).
  // The default ignores it; sockets hand it to their background-exception handler.
  virtual void HandleBackGroundException(const std::exception& e);

 private:
  friend class EventLoop;
  HWND FHandle = 0;
  EventLoop* FLoop = nullptr;  // cleared by the loop when it ends first
  UINT FNextPrivate = 0;
  std::uint32_t FSlot = 0;  // the window table's slot + 1, kept while unbound; 0: none yet
};

}  // namespace zv::platform
