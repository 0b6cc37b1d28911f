#include "platform/loop/event_loop.h"

#include <cassert>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "platform/vcl/exceptions.h"

namespace zv::platform {

namespace {

// --- Thread registry: ThreadId -> loop --------------------------------------------------------
struct Registry {
  std::shared_mutex Lock;  // guards Loops
  std::unordered_map<ThreadId, std::weak_ptr<EventLoop>> Loops;
  std::atomic<ThreadId> NextId{1};
};
Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: threads may outlive statics
  return *registry;
}

// --- Window table: handle -> (window, loop) -----------------------------------------------------
// Slots live in fixed chunks that never move, so a slot can be read without the table lock.
// A slot's fields change only when its window is allocated or deallocated, which happens on the
// window's own thread; a message carries the generation it was posted for, so a reused slot is
// never mistaken for the old window.
//
// A slot's own lock is held only to copy or reset its loop reference (a few instructions), so it
// is a flag that waits by yielding rather than a mutex: a slot is 40 bytes, and every socket and
// HTTP client of an idle connection keeps one.
class SlotLock {
 public:
  void lock() noexcept {
    while (FHeld.exchange(true, std::memory_order_acquire)) {
      while (FHeld.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() noexcept { FHeld.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> FHeld{false};
};
struct WindowSlot {
  std::atomic<MessageWindow*> Window{nullptr};
  std::atomic<EventLoop*> Loop{nullptr};
  std::weak_ptr<EventLoop> LoopRef;  // lets a post finish outside any table lock
  std::atomic<std::uint32_t> Generation{1};
  SlotLock RefLock;                  // guards LoopRef
};
static_assert(sizeof(WindowSlot) <= 40, "a window slot stays small: one per socket");
constexpr std::uint32_t kSlotsPerChunk = 4096;
constexpr std::uint32_t kMaxChunks = 4096;  // 16M windows
struct WindowTable {
  std::mutex Lock;  // guards Free, Count and chunk creation
  std::atomic<WindowSlot*> Chunks[kMaxChunks] = {};
  std::vector<std::uint32_t> Free;
  std::uint32_t Count = 0;
  WindowSlot* Find(std::uint32_t index) {
    std::uint32_t chunk = index / kSlotsPerChunk;
    if (chunk >= kMaxChunks) return nullptr;
    WindowSlot* slots = Chunks[chunk].load(std::memory_order_acquire);
    return slots ? &slots[index % kSlotsPerChunk] : nullptr;
  }
};
// True when both name the same loop (or both none), without touching their counts.
bool SameOwner(const std::weak_ptr<EventLoop>& a, const std::weak_ptr<EventLoop>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

WindowTable& TheWindows() {
  static WindowTable* table = new WindowTable();  // never destroyed: threads may outlive statics
  return *table;
}

HWND MakeHandle(std::uint32_t index, std::uint32_t generation) {
  return (static_cast<HWND>(generation) << 32) | (static_cast<HWND>(index) + 1);
}
bool SplitHandle(HWND handle, std::uint32_t& index, std::uint32_t& generation) {
  std::uint32_t low = static_cast<std::uint32_t>(handle & 0xffffffffu);
  if (low == 0) return false;
  index = low - 1;
  generation = static_cast<std::uint32_t>(handle >> 32);
  return true;
}

// --- Descriptor table: fd -> (handler, generation) ---------------------------------------------
// A descriptor is watched by one loop at a time, so every loop shares one table indexed by fd
// number: one entry per descriptor of the process rather than one per descriptor per loop (each
// worker's own table spanned every fd number the process had reached). Entries live in fixed
// chunks that never move, made when a descriptor of their range is first watched. An entry is
// written by the loop that watches its fd (AddFd, RemoveFd) and read by it; a loop holding a
// stale event of a descriptor that has moved on reads another loop's entry, whose generation
// does not match the event's.
constexpr std::size_t kFdsPerChunk = 4096;  // 32 KiB
constexpr std::size_t kMaxFdChunks = 1024;  // 4M descriptors
struct FdTable {
  std::mutex Lock;  // guards chunk creation
  std::atomic<std::atomic<std::uint64_t>*> Chunks[kMaxFdChunks] = {};
  // The entry of fd, or null when no descriptor of its range was ever watched.
  std::atomic<std::uint64_t>* Find(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (fd < 0 || index / kFdsPerChunk >= kMaxFdChunks) return nullptr;
    std::atomic<std::uint64_t>* chunk = Chunks[index / kFdsPerChunk].load(std::memory_order_acquire);
    return chunk ? &chunk[index % kFdsPerChunk] : nullptr;
  }
  // The entry of fd, its chunk made if needed; null for an fd beyond the table.
  std::atomic<std::uint64_t>* Make(int fd) {
    if (std::atomic<std::uint64_t>* entry = Find(fd)) return entry;
    const auto index = static_cast<std::size_t>(fd);
    if (fd < 0 || index / kFdsPerChunk >= kMaxFdChunks) return nullptr;
    std::lock_guard<std::mutex> lock(Lock);
    auto& slot = Chunks[index / kFdsPerChunk];
    std::atomic<std::uint64_t>* chunk = slot.load(std::memory_order_acquire);
    if (!chunk) {
      chunk = new std::atomic<std::uint64_t>[kFdsPerChunk];
      for (std::size_t i = 0; i < kFdsPerChunk; ++i) chunk[i].store(0, std::memory_order_relaxed);
      slot.store(chunk, std::memory_order_release);
    }
    return &chunk[index % kFdsPerChunk];
  }
};
// The generation after `generation` (1..65535, wrapping past 0).
std::uint32_t FollowingGeneration(std::uint32_t generation) {
  generation = (generation + 1) & 0xffffu;
  return generation == 0 ? 1 : generation;
}

FdTable& TheFds() {
  static FdTable* table = new FdTable();  // never destroyed: threads may outlive statics
  return *table;
}

std::atomic<UINT> gFirstPrivateMessage{WM_APP + 200};

// The loop of the calling thread; the holder closes it when a thread without TThread ends.
thread_local EventLoop* tCurrentLoop = nullptr;
struct OwnLoopHolder {
  std::shared_ptr<EventLoop> Loop;
  ~OwnLoopHolder() {
    if (Loop) Loop->CloseQueue();
  }
};
thread_local OwnLoopHolder tOwnLoop;

std::uint64_t SteadyMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

constexpr int kMaxEvents = 256;
// After this many queued messages in a row, one non-blocking pass gives sockets their turn.
constexpr int kMessagesBeforeIoPass = 64;

}  // namespace

// ================================================================================================
// DeferredTask, TimerEntry

DeferredTask::~DeferredTask() { Cancel(); }

void DeferredTask::Cancel() {
  if (FLoop) FLoop->CancelDeferred(*this);
}

TimerEntry::~TimerEntry() {
  if (FLoop) FLoop->StopTimer(*this);
}

// ================================================================================================
// EventLoop

EventLoop::EventLoop() {
  FEpollFd = epoll_create1(EPOLL_CLOEXEC);
  FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FEpollFd < 0 || FWakeFd < 0) throw Exception("cannot create an event loop");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = ~std::uint64_t{0};  // the wake-up fd
  epoll_ctl(FEpollFd, EPOLL_CTL_ADD, FWakeFd, &ev);
  FRing.resize(64);
  RefreshPassNow();
  auto& registry = TheRegistry();
  FId = registry.NextId.fetch_add(1);
}

EventLoop::~EventLoop() {
  CloseQueue();
  {
    // Windows still bound to this loop name nothing any more.
    auto& table = TheWindows();
    std::uint32_t count;
    {
      std::lock_guard<std::mutex> lock(table.Lock);
      count = table.Count;
    }
    for (std::uint32_t index = 0; index < count; ++index) {
      WindowSlot* slot = table.Find(index);
      if (!slot || slot->Loop.load(std::memory_order_acquire) != this) continue;
      std::lock_guard<SlotLock> lock(slot->RefLock);
      // Checked again under the lock: the window may have gone meanwhile and its slot been
      // taken by a window of another loop.
      if (slot->Loop.load(std::memory_order_acquire) != this) continue;
      slot->Loop.store(nullptr, std::memory_order_release);
      slot->LoopRef.reset();
      // The window outlives its thread: it is unbound now and may attach elsewhere.
      if (MessageWindow* window = slot->Window.load(std::memory_order_acquire)) window->FLoop = nullptr;
    }
  }
  while (FDeferredHead) CancelDeferred(*FDeferredHead);
  while (!FTimers.empty()) StopTimer(*FTimers.front());
  if (tCurrentLoop == this) tCurrentLoop = nullptr;
  close(FEpollFd);
  close(FWakeFd);
}

EventLoop& EventLoop::Current() {
  if (tCurrentLoop) return *tCurrentLoop;
  auto loop = Create();
  tOwnLoop.Loop = loop;
  loop->BindToCurrentThread();
  return *loop;
}

EventLoop* EventLoop::CurrentOrNull() { return tCurrentLoop; }

void EventLoop::BindToCurrentThread() {
  tCurrentLoop = this;
  FThreadHash.store(std::hash<std::thread::id>{}(std::this_thread::get_id()),
                    std::memory_order_release);
}

bool EventLoop::IsLoopThread() const { return tCurrentLoop == this; }

std::shared_ptr<EventLoop> EventLoop::Create() {
  auto loop = std::make_shared<EventLoop>();
  loop->FSelf = loop;
  auto& registry = TheRegistry();
  std::unique_lock<std::shared_mutex> lock(registry.Lock);
  registry.Loops[loop->FId] = loop;
  return loop;
}

// --- Messages -----------------------------------------------------------------------------------

bool EventLoop::Post(Message&& msg) { return PostAndWake(std::move(msg), false); }

bool EventLoop::PostQuietly(Message&& msg) { return PostAndWake(std::move(msg), true); }

bool EventLoop::PostAndWake(Message&& msg, bool quietly) {
  Message dropped;  // freed outside the lock
  bool refused = false;
  bool lazy = false;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    if (FClosed.load(std::memory_order_relaxed)) {
      dropped = std::move(msg);
      refused = true;
    } else {
      if (FCount == FRing.size()) {
        std::vector<Message> bigger(FRing.size() * 2);
        for (std::size_t i = 0; i < FCount; ++i)
          bigger[i] = std::move(FRing[(FHead + i) % FRing.size()]);
        FRing.swap(bigger);
        FHead = 0;
      }
      lazy = IsLazy(msg);
      FRing[(FHead + FCount) % FRing.size()] = std::move(msg);
      ++FCount;
    }
  }
  if (refused) return false;  // dropped's destructor frees the payloads
  if (lazy) return true;
  // Quietly: a loop that sleeps holding an early event of a watched-ahead descriptor has had
  // that descriptor's wake-up already, and sleeps on with this message queued unless woken.
  // Its flag is set before it looks at its queue for the last time before sleeping, and this
  // message was queued after that look (or the loop would not sleep): the flag is seen.
  if (FSleeping.load(std::memory_order_seq_cst) &&
      (!quietly || FHoldsEarlyEvents.load(std::memory_order_seq_cst)) &&
      !FWakePending.exchange(true))
    Wake();
  return true;
}

void EventLoop::Wake() {
  std::uint64_t one = 1;
  ssize_t written = write(FWakeFd, &one, sizeof one);
  (void)written;  // EAGAIN only when the counter is already non-zero: the loop wakes anyway
}

void EventLoop::CloseQueue() {
  std::vector<Message> dropped;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    if (FClosed.exchange(true)) return;
    dropped.reserve(FCount);
    for (std::size_t i = 0; i < FCount; ++i)
      dropped.push_back(std::move(FRing[(FHead + i) % FRing.size()]));
    FCount = 0;
    FHead = 0;
  }
  {
    auto& registry = TheRegistry();
    std::unique_lock<std::shared_mutex> lock(registry.Lock);
    registry.Loops.erase(FId);
  }
  // dropped's destructor frees every payload
}

void EventLoop::SetLazyMessages(UINT first, UINT second) {
  std::lock_guard<std::mutex> lock(FQueueLock);
  FLazyMessages[0] = first;
  FLazyMessages[1] = second;
}

bool EventLoop::TakeQueuedLazyMessage(Message& msg) {
  assert(IsLoopThread() && "a loop's queue is taken from its own thread");
  std::lock_guard<std::mutex> lock(FQueueLock);
  if (FCount == 0 || !IsLazy(FRing[FHead])) return false;
  msg = std::move(FRing[FHead]);
  FHead = (FHead + 1) % FRing.size();
  --FCount;
  return true;
}

bool EventLoop::TakeQueued(Message& msg) {
  std::lock_guard<std::mutex> lock(FQueueLock);
  if (FCount == 0) return false;
  msg = std::move(FRing[FHead]);
  FHead = (FHead + 1) % FRing.size();
  --FCount;
  return true;
}

bool EventLoop::GetMessage(Message& msg) {
  msg.FreePayloads();
  for (;;) {
    RunDeferredCalls();
    RunDueTimers();
    if (++FStreak >= kMessagesBeforeIoPass) {
      FStreak = 0;
      RunOnce(0);
    }
    if (TakeQueued(msg)) {
      return !(msg.hwnd == 0 && msg.message == WM_QUIT);
    }
    FStreak = 0;
    int timeout = FDeferredHead ? 0 : MsUntilNextTimer();
    RunOnce(timeout);
  }
}

bool EventLoop::PeekMessage(Message& msg) {
  msg.FreePayloads();
  RunDeferredCalls();
  RunDueTimers();
  RunOnce(0);
  return TakeQueued(msg);
}

void EventLoop::DispatchMessage(Message& msg) {
  if (msg.hwnd == 0) return;
  std::uint32_t index = 0, generation = 0;
  MessageWindow* window = nullptr;
  if (SplitHandle(msg.hwnd, index, generation)) {
    // No lock: only this thread changes a slot whose window lives on this loop.
    WindowSlot* slot = TheWindows().Find(index);
    if (slot && slot->Generation.load(std::memory_order_acquire) == generation &&
        slot->Loop.load(std::memory_order_acquire) == tCurrentLoop)
      window = slot->Window.load(std::memory_order_acquire);
  }
  if (!window) {
    msg.FreePayloads();
    return;
  }
  try {
    window->WndProc(msg);
  } catch (const std::exception& e) {
    window->HandleBackGroundException(e);
  }
}

// --- One pass of the loop ---------------------------------------------------------------------

void EventLoop::RunOnce(int timeoutMs) {
  epoll_event events[kMaxEvents];
  if (timeoutMs != 0) {
    FSleeping.store(true, std::memory_order_seq_cst);
    {
      std::lock_guard<std::mutex> lock(FQueueLock);
      if (FCount != 0) timeoutMs = 0;
    }
  }
  int n = epoll_wait(FEpollFd, events, kMaxEvents, timeoutMs);
  FSleeping.store(false, std::memory_order_relaxed);
  RefreshPassNow();
  for (int i = 0; i < n; ++i) {
    std::uint64_t data = events[i].data.u64;
    if (data == ~std::uint64_t{0}) {
      // Drain first, then allow new wake-ups: the other order can lose one (a post between the
      // two would see its write swallowed and the flag left set).
      std::uint64_t value;
      ssize_t got = read(FWakeFd, &value, sizeof value);
      (void)got;
      FWakePending.store(false);
      continue;
    }
    int fd = static_cast<int>(data & 0xffffffffu);
    std::uint32_t generation = static_cast<std::uint32_t>(data >> 32);
    std::atomic<std::uint64_t>* slot = TheFds().Find(fd);
    if (!slot) continue;
    FdEntry entry;
    entry.Bits = slot->load(std::memory_order_acquire);
    // A handler of an earlier event of this batch may have closed the fd, or the fd number
    // may now belong to someone else: the generation tells.
    // A registration newer than the entry's: a descriptor watched ahead of its hand-over (the
    // entry may still name the handler of a descriptor closed unwatched under that number).
    // Kept for its adoption.
    if (generation == FollowingGeneration(entry.Generation())) {
      KeepEarlyEvent(fd, generation, events[i].events);
      continue;
    }
    IoHandler* handler = entry.Handler();
    if (!handler || entry.Generation() != generation) continue;
    handler->HandleIo(events[i].events);
  }
  RunDeferredCalls();
}

std::uint32_t EventLoop::AddFd(int fd, IoHandler* handler, std::uint32_t events) {
  assert(IsLoopThread() && "a loop's descriptors are watched from its own thread");
  if (fd < 0) {
    errno = EBADF;
    return 0;
  }
  std::atomic<std::uint64_t>* slot = TheFds().Make(fd);
  if (!slot) {
    errno = EMFILE;
    return 0;
  }
  FdEntry entry;
  entry.Bits = slot->load(std::memory_order_acquire);
  const std::uint32_t generation = FollowingGeneration(entry.Generation());
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
  if (epoll_ctl(FEpollFd, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  entry.Set(handler, generation);
  slot->store(entry.Bits, std::memory_order_release);
  return generation;
}

void EventLoop::RemoveFd(int fd, bool closing) {
  assert(IsLoopThread() && "a loop's descriptors are watched from its own thread");
  std::atomic<std::uint64_t>* slot = TheFds().Find(fd);
  if (!slot) return;
  FdEntry entry;
  entry.Bits = slot->load(std::memory_order_acquire);
  if (!entry.Handler()) return;
  if (!closing) epoll_ctl(FEpollFd, EPOLL_CTL_DEL, fd, nullptr);
  entry.Set(nullptr, entry.Generation());  // generation kept: the next AddFd moves past it
  slot->store(entry.Bits, std::memory_order_release);
}

std::uint32_t EventLoop::NextGeneration(int fd) {
  std::atomic<std::uint64_t>* slot = TheFds().Make(fd);
  if (!slot) return 0;
  FdEntry entry;
  entry.Bits = slot->load(std::memory_order_acquire);
  return FollowingGeneration(entry.Generation());
}

bool EventLoop::WatchAhead(int fd, std::uint32_t generation, std::uint32_t events) {
  if (generation == 0) {
    errno = EMFILE;
    return false;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
  return epoll_ctl(FEpollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// An early event's home place in a table of `size` places (a power of two): descriptor numbers
// come in runs, which a multiplicative hash spreads, so that a taken-out entry's probe run is
// short.
namespace {
std::size_t EarlyHome(int fd, std::size_t size) {
  const int bits = std::countr_zero(size);
  return static_cast<std::size_t>((static_cast<std::uint32_t>(fd) * 0x9E3779B1u) >> (32 - bits));
}
}  // namespace

std::size_t EventLoop::EarlyPlace(int fd) const {
  const std::size_t mask = FEarlyEvents.size() - 1;
  std::size_t place = EarlyHome(fd, FEarlyEvents.size());
  while (FEarlyEvents[place].Fd != -1 && FEarlyEvents[place].Fd != fd) place = (place + 1) & mask;
  return place;
}

void EventLoop::KeepEarlyEvent(int fd, std::uint32_t generation, std::uint32_t events) {
  if ((FEarlyCount + 1) * 2 > FEarlyEvents.size()) {
    std::vector<EarlyEvent> old(std::max<std::size_t>(64, FEarlyEvents.size() * 2), {-1, 0, 0});
    old.swap(FEarlyEvents);
    for (const EarlyEvent& kept : old)
      if (kept.Fd != -1) FEarlyEvents[EarlyPlace(kept.Fd)] = kept;
  }
  EarlyEvent& entry = FEarlyEvents[EarlyPlace(fd)];
  if (entry.Fd == fd && entry.Generation == generation) {
    entry.Events |= events;
    return;
  }
  if (entry.Fd == -1) ++FEarlyCount;
  entry = {fd, generation, events};
  FHoldsEarlyEvents.store(true, std::memory_order_seq_cst);
}

std::uint32_t EventLoop::AdoptFd(int fd, IoHandler* handler, std::uint32_t generation) {
  assert(IsLoopThread() && "a loop's descriptors are adopted on its own thread");
  std::atomic<std::uint64_t>* slot = TheFds().Make(fd);
  if (!slot) return 0;
  FdEntry entry;
  entry.Set(handler, generation);
  slot->store(entry.Bits, std::memory_order_release);
  if (FEarlyCount == 0) return 0;
  std::size_t place = EarlyPlace(fd);
  if (FEarlyEvents[place].Fd != fd) return 0;
  const std::uint32_t early =
      FEarlyEvents[place].Generation == generation ? FEarlyEvents[place].Events : 0;
  // Taken out; the entries behind it in its probe run move up where their own probe allows.
  const std::size_t mask = FEarlyEvents.size() - 1;
  for (std::size_t next = (place + 1) & mask; FEarlyEvents[next].Fd != -1;
       next = (next + 1) & mask) {
    const std::size_t home = EarlyHome(FEarlyEvents[next].Fd, FEarlyEvents.size());
    // The entry may move to `place` unless its home lies in (place, next], cyclically.
    const bool stays = place <= next ? (home > place && home <= next) : (home > place || home <= next);
    if (stays) continue;
    FEarlyEvents[place] = FEarlyEvents[next];
    place = next;
  }
  FEarlyEvents[place].Fd = -1;
  if (--FEarlyCount == 0) FHoldsEarlyEvents.store(false, std::memory_order_seq_cst);
  return early;
}

bool EventLoop::HasEarlyEvent(int fd, std::uint32_t generation) const {
  if (FEarlyCount == 0) return false;
  const EarlyEvent& entry = FEarlyEvents[EarlyPlace(fd)];
  return entry.Fd == fd && entry.Generation == generation;
}

bool EventLoop::ModifyFd(int fd, std::uint32_t events) {
  std::atomic<std::uint64_t>* slot = TheFds().Find(fd);
  if (!slot) return false;
  FdEntry entry;
  entry.Bits = slot->load(std::memory_order_acquire);
  if (!entry.Handler()) return false;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = (static_cast<std::uint64_t>(entry.Generation()) << 32) | static_cast<std::uint32_t>(fd);
  return epoll_ctl(FEpollFd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

// --- Deferred calls ---------------------------------------------------------------------------

void EventLoop::Defer(DeferredTask& task, bool late) {
  assert(IsLoopThread() && "deferred calls are queued on the loop's own thread");
  if (task.FLoop) return;
  task.FLoop = this;
  task.FLate = late;
  ++FDeferredCount;
  // Before the first late task; one queued while the calls run waits at the end for the next
  // pass, as every task does (a plain task queuing itself again holds no late one back).
  if (!late && FDeferredLateHead && !FRunningDeferred) {
    DeferredTask* next = FDeferredLateHead;
    task.FPrev = next->FPrev;
    task.FNext = next;
    if (next->FPrev) next->FPrev->FNext = &task;
    else FDeferredHead = &task;
    next->FPrev = &task;
    return;
  }
  task.FPrev = FDeferredTail;
  task.FNext = nullptr;
  if (FDeferredTail) FDeferredTail->FNext = &task;
  else FDeferredHead = &task;
  FDeferredTail = &task;
  if (late && !FDeferredLateHead) FDeferredLateHead = &task;
}

void EventLoop::CancelDeferred(DeferredTask& task) {
  if (task.FLoop != this) return;
  if (FDeferredLateHead == &task) {
    DeferredTask* next = task.FNext;  // late, unless a plain one was queued during the calls
    while (next && !next->FLate) next = next->FNext;
    FDeferredLateHead = next;
  }
  if (task.FPrev) task.FPrev->FNext = task.FNext;
  else FDeferredHead = task.FNext;
  if (task.FNext) task.FNext->FPrev = task.FPrev;
  else FDeferredTail = task.FPrev;
  task.FLoop = nullptr;
  task.FPrev = task.FNext = nullptr;
  --FDeferredCount;
}

void EventLoop::RunDeferredCalls() {
  // At most as many calls as were queued when the pass began: a task that queues itself again
  // waits for the next pass. (No pointer to a queued task is kept across a call: the call may
  // destroy it.)
  struct Running {
    bool& Flag;
    const bool Was;
    explicit Running(bool& flag) : Flag(flag), Was(flag) { Flag = true; }
    ~Running() { Flag = Was; }
  } running(FRunningDeferred);
  std::size_t budget = FDeferredCount;
  while (budget-- > 0 && FDeferredHead) {
    DeferredTask* task = FDeferredHead;
    CancelDeferred(*task);
    task->RunDeferred();
  }
}

// --- Timers -------------------------------------------------------------------------------------

std::uint64_t EventLoop::NowMs() { return FClock ? FClock->NowMs() : SteadyMs(); }

void EventLoop::SetClock(LoopClock* clock) {
  FClock = clock;
  RefreshPassNow();
  Wake();
}

void EventLoop::StartTimer(TimerEntry& timer, std::uint64_t firstDueInMs, std::uint64_t intervalMs) {
  assert(IsLoopThread() && "timers are started on the loop's own thread");
  if (timer.FLoop) timer.FLoop->StopTimer(timer);
  timer.FLoop = this;
  timer.FDueMs = NowMs() + firstDueInMs;
  timer.FIntervalMs = intervalMs;
  timer.FHeapIndex = FTimers.size();
  FTimers.push_back(&timer);
  HeapUp(timer.FHeapIndex);
}

void EventLoop::StopTimer(TimerEntry& timer) {
  if (timer.FLoop != this) return;
  HeapRemove(timer.FHeapIndex);
  timer.FLoop = nullptr;
}

void EventLoop::HeapUp(std::size_t i) {
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (FTimers[parent]->FDueMs <= FTimers[i]->FDueMs) break;
    std::swap(FTimers[parent], FTimers[i]);
    FTimers[parent]->FHeapIndex = parent;
    FTimers[i]->FHeapIndex = i;
    i = parent;
  }
}

void EventLoop::HeapDown(std::size_t i) {
  for (;;) {
    std::size_t left = 2 * i + 1, right = left + 1, smallest = i;
    if (left < FTimers.size() && FTimers[left]->FDueMs < FTimers[smallest]->FDueMs) smallest = left;
    if (right < FTimers.size() && FTimers[right]->FDueMs < FTimers[smallest]->FDueMs) smallest = right;
    if (smallest == i) return;
    std::swap(FTimers[smallest], FTimers[i]);
    FTimers[smallest]->FHeapIndex = smallest;
    FTimers[i]->FHeapIndex = i;
    i = smallest;
  }
}

void EventLoop::HeapRemove(std::size_t i) {
  std::size_t last = FTimers.size() - 1;
  if (i != last) {
    FTimers[i] = FTimers[last];
    FTimers[i]->FHeapIndex = i;
  }
  FTimers.pop_back();
  if (i < FTimers.size()) {
    HeapDown(i);
    HeapUp(i);
  }
}

int EventLoop::MsUntilNextTimer() {
  if (FTimers.empty()) return -1;
  // A fresh read: the pass's time may lag by what ran since, and the wait must not overshoot.
  std::uint64_t now = RefreshPassNow();
  std::uint64_t due = FTimers.front()->FDueMs;
  if (due <= now) return 0;
  if (FClock) return -1;  // a manual clock moves only when the test says so (and wakes us)
  std::uint64_t wait = due - now;
  return wait > 60000 ? 60000 : static_cast<int>(wait);
}

void EventLoop::RunDueTimers() {
  // Every pass comes through here (before each message handed out, too): the pass's time is
  // refreshed whether or not a timer waits.
  std::uint64_t now = RefreshPassNow();
  if (FTimers.empty()) return;
  // Each timer fires at most once per pass; periodic ones are re-armed from now (no catch-up).
  std::size_t budget = FTimers.size();
  while (budget-- > 0 && !FTimers.empty() && FTimers.front()->FDueMs <= now) {
    TimerEntry* timer = FTimers.front();
    if (timer->FIntervalMs > 0) {
      timer->FDueMs = now + timer->FIntervalMs;
      HeapDown(0);
    } else {
      StopTimer(*timer);
    }
    timer->OnTimerDue();
  }
}

// ================================================================================================
// Free functions

bool PostThreadMessage(ThreadId threadId, UINT msg, MsgParam wParam, MsgParam lParam) {
  std::shared_ptr<EventLoop> loop;
  {
    auto& registry = TheRegistry();
    std::shared_lock<std::shared_mutex> lock(registry.Lock);
    auto it = registry.Loops.find(threadId);
    if (it != registry.Loops.end()) loop = it->second.lock();
  }
  if (!loop) return false;  // wParam/lParam free their payloads
  return loop->Post(Message(0, msg, std::move(wParam), std::move(lParam)));
}

bool PostMessage(HWND window, UINT msg, MsgParam wParam, MsgParam lParam) {
  std::uint32_t index = 0, generation = 0;
  if (!SplitHandle(window, index, generation)) return false;
  Message message(window, msg, std::move(wParam), std::move(lParam));
  std::shared_ptr<EventLoop> loop;
  if (WindowSlot* slot = TheWindows().Find(index)) {
    std::lock_guard<SlotLock> lock(slot->RefLock);  // one window's lock: posts to others go on
    if (slot->Generation.load(std::memory_order_acquire) == generation &&
        slot->Window.load(std::memory_order_acquire))
      loop = slot->LoopRef.lock();
  }
  if (!loop) return false;  // message's destructor frees the payloads
  // A window destroyed from here on is caught when the message comes up (generation check).
  return loop->Post(std::move(message));
}

ThreadId GetCurrentThreadId() { return EventLoop::Current().Id(); }

void SetFirstPrivateMessage(UINT first) { gFirstPrivateMessage.store(first); }
UINT FirstPrivateMessage() { return gFirstPrivateMessage.load(); }

// ================================================================================================
// MessageWindow

MessageWindow::MessageWindow() = default;

MessageWindow::~MessageWindow() {
  DeallocateHWnd();
  if (FSlot != 0) {
    auto& table = TheWindows();
    if (WindowSlot* slot = table.Find(FSlot - 1)) {
      std::lock_guard<SlotLock> lock(slot->RefLock);
      slot->LoopRef.reset();
    }
    std::lock_guard<std::mutex> lock(table.Lock);
    table.Free.push_back(FSlot - 1);
  }
}

void MessageWindow::AllocateHWnd() {
  EventLoop& loop = EventLoop::Current();
  if (FHandle != 0 && FLoop == nullptr) DeallocateHWnd();  // its loop ended under it
  if (FHandle != 0) {
    if (FLoop == &loop) return;
    throw Exception("window is still attached to another thread");
  }
  auto& table = TheWindows();
  // A window keeps its slot from its first binding to its destruction: a pooled socket that
  // detaches and attaches every connection takes no table lock. The slot's generation moved on
  // when it was unbound, so what was posted to the old handle is never delivered to the new one.
  if (FSlot == 0) {
    std::uint32_t index;
    std::lock_guard<std::mutex> lock(table.Lock);
    if (!table.Free.empty()) {
      index = table.Free.back();
      table.Free.pop_back();
    } else {
      if (table.Count >= kSlotsPerChunk * kMaxChunks) throw Exception("too many windows");
      index = table.Count++;
      std::uint32_t chunk = index / kSlotsPerChunk;
      if (!table.Chunks[chunk].load(std::memory_order_relaxed))
        table.Chunks[chunk].store(new WindowSlot[kSlotsPerChunk], std::memory_order_release);
    }
    FSlot = index + 1;
  }
  std::uint32_t index = FSlot - 1;
  WindowSlot* slot = table.Find(index);
  {
    std::lock_guard<SlotLock> lock(slot->RefLock);
    // An unbinding keeps the reference (see DeallocateHWnd): a pooled window bound again on the
    // loop it last had takes no new one.
    if (!SameOwner(slot->LoopRef, loop.FSelf)) slot->LoopRef = loop.FSelf;
    slot->Loop.store(&loop, std::memory_order_release);
    slot->Window.store(this, std::memory_order_release);
  }
  FHandle = MakeHandle(index, slot->Generation.load(std::memory_order_acquire));
  FLoop = &loop;
}

void MessageWindow::DeallocateHWnd() {
  if (FHandle == 0) return;
  std::uint32_t index = 0, generation = 0;
  SplitHandle(FHandle, index, generation);
  WindowSlot* slot = TheWindows().Find(index);
  {
    std::lock_guard<SlotLock> lock(slot->RefLock);
    slot->Window.store(nullptr, std::memory_order_release);
    slot->Loop.store(nullptr, std::memory_order_release);
    // LoopRef stays: a post reaches a loop only through a bound window of the handle's
    // generation, and a weak reference keeps no loop running. The next binding replaces it,
    // the window's destruction drops it.
    std::uint32_t next = generation + 1;
    slot->Generation.store(next == 0 ? 1 : next, std::memory_order_release);
  }
  // The slot stays this window's (see AllocateHWnd); the destructor gives it back.
  FHandle = 0;
  FLoop = nullptr;
}

UINT MessageWindow::AllocateMsgHandler() {
  if (FNextPrivate == 0) FNextPrivate = FirstPrivateMessage();
  return FNextPrivate++;
}

void MessageWindow::ResetMsgHandlers() { FNextPrivate = 0; }

void MessageWindow::Perform(UINT msg, WPARAM wParam, LPARAM lParam) {
  assert((FLoop == nullptr || FLoop->IsLoopThread()) && "a window is used on its own loop's thread");
  Message message(FHandle, msg, wParam, static_cast<std::uintptr_t>(lParam));
  WndProc(message);
}

void MessageWindow::WndProc(Message& msg) { msg.FreePayloads(); }

void MessageWindow::HandleBackGroundException(const std::exception&) {}

}  // namespace zv::platform
