#include "platform/loop/event_loop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/thread.h"

namespace zv::platform {
namespace {

// A payload that counts live instances, so ownership mistakes show as counts (and as ASan leaks
// or double frees).
struct Counted {
  static std::atomic<int> Alive;
  explicit Counted(int v) : Value(v) { ++Alive; }
  ~Counted() { --Alive; }
  int Value;
};
std::atomic<int> Counted::Alive{0};

struct OtherPayload {
  int Value = 0;
};

// A payload is taken only as the type it was posted as; anything else is a bug that a debug
// build stops on, and that never frees the payload as the wrong type.
TEST(MessagePayloadTest, TakenOnlyAsThePostedType) {
  {
    Message msg(0, WM_APP, std::make_unique<Counted>(7), std::make_unique<OtherPayload>());
    EXPECT_EQ(Counted::Alive.load(), 1);
    EXPECT_DEBUG_DEATH(
        { EXPECT_EQ(msg.TakeWParam<OtherPayload>(), nullptr); }, "another type");
    EXPECT_DEBUG_DEATH(
        { EXPECT_EQ(msg.TakeLParam<Counted>(), nullptr); }, "another type");
    EXPECT_TRUE(msg.OwnsWParam());
    std::unique_ptr<Counted> taken = msg.TakeWParam<Counted>();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->Value, 7);
    EXPECT_NE(msg.TakeLParam<OtherPayload>(), nullptr);
  }
  EXPECT_EQ(Counted::Alive.load(), 0);
  Message plain(0, WM_APP, 5, 0);
  EXPECT_EQ(plain.TakeWParam<Counted>(), nullptr) << "a number is not a payload";
}

constexpr UINT WM_TEST = WM_APP + 1;
constexpr UINT WM_TEST_STOP = WM_APP + 2;

// A thread that records the values of the thread messages it receives until WM_QUIT.
class RecordingThread : public TThread {
 public:
  std::vector<int> Values;
  int Taken = 0;
  bool TakePayloads = true;

 protected:
  void Execute() override {
    Loop().RunMessageLoop([this](Message& msg) {
      if (msg.message != WM_TEST) return;
      if (TakePayloads) {
        if (auto payload = msg.TakeWParam<Counted>()) {
          Values.push_back(payload->Value);
          ++Taken;
          return;
        }
      }
      Values.push_back(static_cast<int>(msg.lParam));
    });
  }
};

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { Counted::Alive = 0; }
  void TearDown() override { EXPECT_EQ(Counted::Alive.load(), 0); }
};

TEST_F(EventLoopTest, ThreadMessagesArriveInOrderAndPayloadsAreOwned) {
  struct Case {
    const char* Name;
    bool ReceiverTakes;
  } cases[] = {{"receiver frees", true}, {"queue frees what the receiver left", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RecordingThread thread;
    thread.TakePayloads = c.ReceiverTakes;
    // The queue exists before the thread runs: these posts must succeed.
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(PostThreadMessage(thread.ThreadID(), WM_TEST, std::make_unique<Counted>(i), i));
    thread.Start();
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s)
      senders.emplace_back([&thread, s] {
        for (int i = 0; i < 1000; ++i)
          PostThreadMessage(thread.ThreadID(), WM_TEST, std::make_unique<Counted>(1000), 1000 + s);
      });
    for (auto& t : senders) t.join();
    ASSERT_TRUE(PostThreadMessage(thread.ThreadID(), WM_QUIT, 0, 0));
    thread.WaitFor();
    ASSERT_EQ(thread.Values.size(), 4100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(thread.Values[i], i);
    EXPECT_EQ(thread.Taken, c.ReceiverTakes ? 4100 : 0);
    EXPECT_EQ(thread.ExitCode(), 0u);
  }
}

// Many short sleeps and wake-ups in a row: a lost wake-up would stall the exchange.
TEST_F(EventLoopTest, PingPongBetweenThreadsNeverStalls) {
  class Ponger : public TThread {
   protected:
    void Execute() override {
      Loop().RunMessageLoop([](Message& msg) {
        PostThreadMessage(static_cast<ThreadId>(msg.wParam), WM_TEST, 0, msg.lParam + 1);
      });
    }
  } ponger;
  ponger.Start();
  std::promise<LPARAM> done;
  auto result = done.get_future();
  std::thread pinger([&] {
    EventLoop& loop = EventLoop::Current();
    ThreadId me = GetCurrentThreadId();
    Message msg;
    LPARAM value = 0;
    for (int i = 0; i < 20000; ++i) {
      PostThreadMessage(ponger.ThreadID(), WM_TEST, me, value);
      loop.GetMessage(msg);
      value = msg.lParam;
    }
    done.set_value(value);
  });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "stalled";
  EXPECT_EQ(result.get(), 20000);
  pinger.join();
  PostThreadMessage(ponger.ThreadID(), WM_QUIT, 0, 0);
  ponger.WaitFor();
}

TEST_F(EventLoopTest, PostToEndedThreadFailsAndFreesPayload) {
  ThreadId id;
  {
    RecordingThread thread;
    thread.Start();
    id = thread.ThreadID();
    ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
    thread.WaitFor();
    EXPECT_FALSE(thread.Running());
    // Ended: posts fail, payload freed by the post itself.
    EXPECT_FALSE(PostThreadMessage(id, WM_TEST, std::make_unique<Counted>(1), 0));
    EXPECT_EQ(Counted::Alive.load(), 0);
  }
  EXPECT_FALSE(PostThreadMessage(id, WM_TEST, std::make_unique<Counted>(1), 0));
  EXPECT_FALSE(PostThreadMessage(0, WM_TEST, std::make_unique<Counted>(1), 0));
}

TEST_F(EventLoopTest, MessagesQueuedWhenThreadEndsAreFreed) {
  RecordingThread thread;
  thread.Start();
  ASSERT_TRUE(PostThreadMessage(thread.ThreadID(), WM_QUIT, 0, 0));
  // Whatever is still queued behind WM_QUIT is dropped with the queue.
  for (int i = 0; i < 10; ++i)
    PostThreadMessage(thread.ThreadID(), WM_TEST, std::make_unique<Counted>(i), 0);
  thread.WaitFor();
  EXPECT_EQ(Counted::Alive.load(), 0);
}

TEST_F(EventLoopTest, QuitEndsOneLoopAndTheNextLoopGoesOn) {
  EventLoop& loop = EventLoop::Current();
  ThreadId me = GetCurrentThreadId();
  PostThreadMessage(me, WM_TEST, 0, 1);
  PostThreadMessage(me, WM_QUIT, 0, 0);
  PostThreadMessage(me, WM_TEST, 0, 2);
  PostThreadMessage(me, WM_QUIT, 0, 0);
  std::vector<int> first, second;
  loop.RunMessageLoop([&](Message& m) { first.push_back(static_cast<int>(m.lParam)); });
  loop.RunMessageLoop([&](Message& m) { second.push_back(static_cast<int>(m.lParam)); });
  EXPECT_EQ(first, std::vector<int>{1});
  EXPECT_EQ(second, std::vector<int>{2});
}

// Lazy messages: they stay queued (in order with the rest) while the loop sleeps, a handler can
// take those at the head of the queue before it acts, and once the numbers are cleared every
// post wakes the loop again.
TEST_F(EventLoopTest, LazyMessagesWaitForTheNextWakeAndKeepTheirOrder) {
  constexpr UINT WM_LAZY = WM_APP + 3;
  std::thread owner([] {
    EventLoop& loop = EventLoop::Current();
    const ThreadId me = GetCurrentThreadId();
    loop.SetLazyMessages(WM_LAZY, WM_TEST);
    PostThreadMessage(me, WM_LAZY, 0, 1);
    PostThreadMessage(me, WM_TEST, 0, 2);
    PostThreadMessage(me, WM_TEST_STOP, 0, 3);
    PostThreadMessage(me, WM_LAZY, 0, 4);
    Message msg;
    std::vector<int> taken;
    while (loop.TakeQueuedLazyMessage(msg)) taken.push_back(static_cast<int>(msg.lParam));
    EXPECT_EQ(taken, (std::vector<int>{1, 2})) << "only the lazy ones at the head";
    ASSERT_TRUE(loop.GetMessage(msg));
    EXPECT_EQ(msg.lParam, 3);
    ASSERT_TRUE(loop.TakeQueuedLazyMessage(msg));
    EXPECT_EQ(msg.lParam, 4);
    EXPECT_FALSE(loop.TakeQueuedLazyMessage(msg));
  });
  owner.join();

  // Across threads: a sleeping loop is not woken by a lazy post; the next other message wakes
  // it and both arrive in posting order. Cleared numbers: a post wakes it by itself.
  struct Sleeper : public TThread {
    std::promise<void> Ready;
    std::atomic<int> Count{0};
    std::vector<int> Values;  // read after the thread has ended
    void Execute() override {
      Loop().SetLazyMessages(WM_LAZY);
      Ready.set_value();
      Loop().RunMessageLoop([this](Message& msg) {
        Values.push_back(static_cast<int>(msg.lParam));
        if (msg.lParam == 2) Loop().SetLazyMessages(0);
        ++Count;
      });
    }
  } sleeper;
  auto ready = sleeper.Ready.get_future();
  sleeper.Start();
  ready.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // it falls asleep meanwhile
  PostThreadMessage(sleeper.ThreadID(), WM_LAZY, 0, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sleeper.Count.load(), 0) << "a lazy post woke the loop";
  PostThreadMessage(sleeper.ThreadID(), WM_TEST, 0, 2);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sleeper.Count.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PostThreadMessage(sleeper.ThreadID(), WM_LAZY, 0, 3);
  while (sleeper.Count.load() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(sleeper.Count.load(), 3) << "a post after the numbers were cleared did not wake it";
  PostThreadMessage(sleeper.ThreadID(), WM_QUIT, 0, 0);
  sleeper.WaitFor();
  EXPECT_EQ(sleeper.Values, (std::vector<int>{1, 2, 3}));
}

// A descriptor another thread watches ahead on a loop, with its hand-over posted quietly. A
// quiet post does not wake a loop asleep for nothing; the descriptor's first event does, and
// the loop keeps that event for the adoption. A loop that took the event before the post and
// fell asleep again is woken by the quiet post, or the hand-over would wait for the next event.
TEST_F(EventLoopTest, AQuietPostWakesOnlyALoopHoldingAWatchedDescriptorsEvent) {
  struct Taker : public TThread, IoHandler {
    std::atomic<int> Taken{0};
    std::atomic<std::uint32_t> Early{0};
    std::atomic<std::uint32_t> Later{0};
    void HandleIo(std::uint32_t events) override { Later |= events; }
    void Execute() override {
      Loop().RunMessageLoop([this](Message& msg) {
        if (msg.message == WM_TEST_STOP) Loop().RemoveFd(static_cast<int>(msg.lParam));
        if (msg.message != WM_TEST) return;
        if (msg.lParam >= 0) {
          const int fd = static_cast<int>(msg.lParam);
          Early = Loop().AdoptFd(fd, this, static_cast<std::uint32_t>(msg.wParam));
        }
        ++Taken;
      });
    }
  };
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  for (const bool registeredFirst : {false, true}) {
    SCOPED_TRACE(registeredFirst ? "registered, then posted" : "posted, then registered");
    Taker taker;
    taker.Start();
    ASSERT_TRUE(waitFor([&] { return taker.Loop().Sleeping(); }));
    taker.Loop().PostQuietly(Message(0, WM_TEST, 0, -1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(taker.Taken.load(), 0) << "a quiet post woke a loop asleep for nothing";

    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
    const std::uint32_t generation = EventLoop::NextGeneration(pipe[1]);
    ASSERT_NE(generation, 0u);
    const auto post = [&] {
      return taker.Loop().PostQuietly(Message(0, WM_TEST, generation, pipe[1]));
    };
    if (!registeredFirst) {
      ASSERT_TRUE(post());
    }
    ASSERT_TRUE(taker.Loop().WatchAhead(pipe[1], generation, EPOLLOUT | EPOLLET));
    if (registeredFirst) {
      // The loop wakes on the event, keeps it, finds only the first post and sleeps again.
      ASSERT_TRUE(waitFor([&] { return taker.Taken.load() == 1 && taker.Loop().Sleeping(); }));
      ASSERT_TRUE(post());
    }
    ASSERT_TRUE(waitFor([&] { return taker.Taken.load() == 2; })) << "the hand-over was not taken";
    EXPECT_EQ(taker.Early.load(), std::uint32_t{EPOLLOUT}) << "the event before the adoption";
    // After the adoption events go to the handler: the pipe, filled and drained, is writable again.
    char buffer[4096] = {};
    while (::write(pipe[1], buffer, sizeof buffer) > 0) {
    }
    while (::read(pipe[0], buffer, sizeof buffer) > 0) {
    }
    EXPECT_TRUE(waitFor([&] { return (taker.Later.load() & EPOLLOUT) != 0; }));
    PostThreadMessage(taker.ThreadID(), WM_TEST_STOP, 0, pipe[1]);
    PostThreadMessage(taker.ThreadID(), WM_QUIT, 0, 0);
    taker.WaitFor();
    ::close(pipe[0]);
    ::close(pipe[1]);
  }
}

// A burst of descriptors watched ahead on a sleeping loop: the loop keeps each one's event
// until it adopts it, whatever the order of the adoptions, for numbers in a run and numbers 64
// apart, more of them than the loop's table first holds.
TEST_F(EventLoopTest, ABurstOfWatchedDescriptorsIsAdoptedInAnyOrder) {
  struct Adopter : public TThread, IoHandler {
    std::atomic<int> Adopted{0};
    std::atomic<int> WithTheirEvent{0};
    void HandleIo(std::uint32_t) override {}
    void Execute() override {
      Loop().RunMessageLoop([this](Message& msg) {
        const int fd = static_cast<int>(msg.lParam);
        if (msg.message == WM_TEST_STOP) Loop().RemoveFd(fd);
        if (msg.message != WM_TEST) return;
        if (Loop().AdoptFd(fd, this, static_cast<std::uint32_t>(msg.wParam)) == EPOLLOUT)
          ++WithTheirEvent;
        ++Adopted;
      });
    }
  } adopter;
  adopter.Start();
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return adopter.Loop().Sleeping(); }));
  std::vector<int> readEnds, writeEnds;
  for (int i = 0; i < 60; ++i) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
    int writeEnd = pipe[1];
    if (i < 12) {  // 400, 464, 528, ...
      writeEnd = ::fcntl(pipe[1], F_DUPFD_CLOEXEC, 400 + 64 * i);
      ASSERT_EQ(writeEnd, 400 + 64 * i);
      ::close(pipe[1]);
    }
    readEnds.push_back(pipe[0]);
    writeEnds.push_back(writeEnd);
  }
  std::vector<std::pair<int, std::uint32_t>> watched;
  for (const int fd : writeEnds) {
    const std::uint32_t generation = EventLoop::NextGeneration(fd);
    ASSERT_TRUE(adopter.Loop().WatchAhead(fd, generation, EPOLLOUT | EPOLLET));
    watched.emplace_back(fd, generation);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every event taken and kept
  // Every third first, then the rest from the end.
  std::vector<std::pair<int, std::uint32_t>> order;
  for (std::size_t i = 0; i < watched.size(); i += 3) order.push_back(watched[i]);
  for (std::size_t i = watched.size(); i-- > 0;)
    if (i % 3 != 0) order.push_back(watched[i]);
  for (const auto& [fd, generation] : order)
    ASSERT_TRUE(PostThreadMessage(adopter.ThreadID(), WM_TEST, generation, fd));
  ASSERT_TRUE(waitFor([&] { return adopter.Adopted.load() == static_cast<int>(order.size()); }));
  EXPECT_EQ(adopter.WithTheirEvent.load(), static_cast<int>(order.size()));
  for (const int fd : writeEnds) PostThreadMessage(adopter.ThreadID(), WM_TEST_STOP, 0, fd);
  PostThreadMessage(adopter.ThreadID(), WM_QUIT, 0, 0);
  adopter.WaitFor();
  for (const int fd : readEnds) ::close(fd);
  for (const int fd : writeEnds) ::close(fd);
}

// A window that records what it receives on which thread.
class RecordingWindow : public MessageWindow {
 public:
  std::vector<int> Values;
  std::thread::id Thread;
  void WndProc(Message& msg) override {
    Thread = std::this_thread::get_id();
    if (auto p = msg.TakeWParam<Counted>()) Values.push_back(p->Value);
    else Values.push_back(static_cast<int>(msg.lParam));
    if (msg.message == WM_TEST_STOP) PostThreadMessage(GetCurrentThreadId(), WM_QUIT, 0, 0);
  }
};

// Runs a window on its own thread; the test posts to it from outside.
class WindowThread : public TThread {
 public:
  RecordingWindow Window;
  std::promise<HWND> Ready;
  bool DestroyBeforeLoop = false;

 protected:
  void Execute() override {
    Window.AllocateHWnd();
    Ready.set_value(Window.Handle());
    Loop().RunMessageLoop([](Message&) {});
    Window.DeallocateHWnd();
  }
};

TEST_F(EventLoopTest, WindowMessagesRunOnTheWindowsThread) {
  WindowThread thread;
  auto ready = thread.Ready.get_future();
  thread.Start();
  HWND hwnd = ready.get();
  ASSERT_NE(hwnd, 0u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(PostMessage(hwnd, WM_TEST, std::make_unique<Counted>(i), 0));
  ASSERT_TRUE(PostMessage(hwnd, WM_TEST_STOP, 0, 99));
  thread.WaitFor();
  EXPECT_EQ(thread.Window.Values, (std::vector<int>{0, 1, 2, 3, 4, 99}));
  EXPECT_NE(thread.Window.Thread, std::this_thread::get_id());
  // The window's handle is gone with its thread: posts fail and free the payload.
  EXPECT_FALSE(PostMessage(hwnd, WM_TEST, std::make_unique<Counted>(7), 0));
}

TEST_F(EventLoopTest, MessageToDestroyedOrDetachedWindowIsDroppedAndFreed) {
  EventLoop& loop = EventLoop::Current();
  struct Case {
    const char* Name;
    bool Destroy;  // destroy the window, else detach it and attach it again
  } cases[] = {{"destroyed", true}, {"detached and attached again", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto window = std::make_unique<RecordingWindow>();
    window->AllocateHWnd();
    HWND old = window->Handle();
    ASSERT_TRUE(PostMessage(old, WM_TEST, std::make_unique<Counted>(1), 0));
    EXPECT_EQ(Counted::Alive.load(), 1);
    if (c.Destroy) {
      window.reset();
    } else {
      window->DeallocateHWnd();
      window->AllocateHWnd();
      EXPECT_NE(window->Handle(), old);
    }
    EXPECT_FALSE(PostMessage(old, WM_TEST, std::make_unique<Counted>(2), 0));
    PostThreadMessage(GetCurrentThreadId(), WM_QUIT, 0, 0);
    loop.RunMessageLoop([](Message&) {});
    EXPECT_EQ(Counted::Alive.load(), 0);
    if (window) {
      EXPECT_TRUE(window->Values.empty());
    }
  }
}

// A pooled socket detaches from one worker and attaches on another every connection; its window
// keeps its table slot, and a destroyed window's slot goes to the next window made. Neither the
// window's new binding nor the slot's next window gets what was posted to the old handle.
TEST_F(EventLoopTest, AReusedSlotNeverDeliversAMessageMeantForItsOldBinding) {
  EventLoop& loop = EventLoop::Current();
  struct Attacher : public TThread {
    RecordingWindow* Window = nullptr;
    std::promise<HWND> Ready;
    void Execute() override {
      Window->AllocateHWnd();
      Ready.set_value(Window->Handle());
      Loop().RunMessageLoop([](Message&) {});
      Window->DeallocateHWnd();
    }
  };
  RecordingWindow window;
  window.AllocateHWnd();
  HWND old = window.Handle();
  ASSERT_TRUE(PostMessage(old, WM_TEST, std::make_unique<Counted>(1), 0));  // queued here
  window.DeallocateHWnd();
  Attacher other;
  other.Window = &window;
  auto ready = other.Ready.get_future();
  other.Start();
  HWND moved = ready.get();
  EXPECT_NE(moved, old);
  EXPECT_EQ(moved & 0xffffffffu, old & 0xffffffffu);  // the same slot, a new generation
  EXPECT_FALSE(PostMessage(old, WM_TEST, std::make_unique<Counted>(2), 0));
  ASSERT_TRUE(PostMessage(moved, WM_TEST, std::make_unique<Counted>(3), 0));
  ASSERT_TRUE(PostMessage(moved, WM_TEST_STOP, 0, 99));
  other.WaitFor();
  EXPECT_EQ(window.Values, (std::vector<int>{3, 99}));

  // Destroyed with a message queued: the slot's next window (made here, on the same loop) does
  // not get it.
  auto first = std::make_unique<RecordingWindow>();
  first->AllocateHWnd();
  HWND gone = first->Handle();
  ASSERT_TRUE(PostMessage(gone, WM_TEST, std::make_unique<Counted>(4), 0));
  first.reset();
  RecordingWindow next;
  next.AllocateHWnd();
  EXPECT_NE(next.Handle(), gone);
  EXPECT_FALSE(PostMessage(gone, WM_TEST, std::make_unique<Counted>(5), 0));
  PostThreadMessage(GetCurrentThreadId(), WM_QUIT, 0, 0);
  loop.RunMessageLoop([](Message&) {});
  EXPECT_TRUE(next.Values.empty());
  EXPECT_EQ(window.Values, (std::vector<int>{3, 99}));
  EXPECT_EQ(Counted::Alive.load(), 0);  // every dropped payload freed
}

// An unbound window remembers the loop it had: bound again on that loop, after that loop has
// ended, or after binding elsewhere, its new handle reaches the loop it is bound to now.
TEST_F(EventLoopTest, AWindowBoundAgainGetsItsMessagesOnItsNewLoop) {
  EventLoop& loop = EventLoop::Current();
  struct Binder : public TThread {
    RecordingWindow* Window = nullptr;
    bool Run = false;  // run the loop until WM_TEST_STOP, else unbind at once and end
    std::promise<HWND> Ready;
    void Execute() override {
      Window->AllocateHWnd();
      Ready.set_value(Window->Handle());
      if (Run) Loop().RunMessageLoop([](Message&) {});
      Window->DeallocateHWnd();
    }
  };
  const auto bindOn = [](RecordingWindow& window, bool run, std::unique_ptr<Binder>& thread) {
    thread = std::make_unique<Binder>();
    thread->Window = &window;
    thread->Run = run;
    auto ready = thread->Ready.get_future();
    thread->Start();
    return ready.get();
  };
  const auto deliveredHere = [&loop](RecordingWindow& window, int value) {
    window.Values.clear();
    if (!PostMessage(window.Handle(), WM_TEST, std::make_unique<Counted>(value), 0)) return false;
    PostThreadMessage(GetCurrentThreadId(), WM_QUIT, 0, 0);
    loop.RunMessageLoop([](Message&) {});
    return window.Values == std::vector<int>{value} && window.Thread == std::this_thread::get_id();
  };

  RecordingWindow window;
  window.AllocateHWnd();
  window.DeallocateHWnd();
  window.AllocateHWnd();  // the loop it had
  EXPECT_TRUE(deliveredHere(window, 1));

  // Unbound, then bound on another thread whose loop runs: that loop gets the message.
  window.DeallocateHWnd();
  std::unique_ptr<Binder> running;
  const HWND there = bindOn(window, true, running);
  window.Values.clear();
  ASSERT_TRUE(PostMessage(there, WM_TEST, std::make_unique<Counted>(2), 0));
  ASSERT_TRUE(PostMessage(there, WM_TEST_STOP, 0, 99));
  running->WaitFor();
  EXPECT_EQ(window.Values, (std::vector<int>{2, 99}));
  EXPECT_NE(window.Thread, std::this_thread::get_id());

  // Bound on a thread that unbinds it and ends: its loop is gone; bound here again, the window
  // is reached here, and its handle of that thread reaches nothing.
  std::unique_ptr<Binder> ended;
  const HWND gone = bindOn(window, false, ended);
  ended->WaitFor();
  ended.reset();
  window.AllocateHWnd();
  EXPECT_FALSE(PostMessage(gone, WM_TEST, std::make_unique<Counted>(3), 0));
  EXPECT_TRUE(deliveredHere(window, 4));
  EXPECT_EQ(Counted::Alive.load(), 0);
}

TEST_F(EventLoopTest, PrivateMessageNumbersArePerObject) {
  RecordingWindow a, b;
  std::vector<UINT> numbersA, numbersB;
  for (int i = 0; i < 6; ++i) numbersA.push_back(a.AllocateMsgHandler());
  for (int i = 0; i < 6; ++i) numbersB.push_back(b.AllocateMsgHandler());
  EXPECT_EQ(numbersA, numbersB);  // each object has its own numbering
  EXPECT_EQ(numbersA.front(), FirstPrivateMessage());
  for (std::size_t i = 1; i < numbersA.size(); ++i) EXPECT_NE(numbersA[i], numbersA[i - 1]);
  a.AllocateHWnd();
  a.DeallocateHWnd();
  a.AllocateHWnd();
  EXPECT_EQ(a.AllocateMsgHandler(), numbersA.back() + 1);  // kept across detach/attach
}

// Two pipes watched by the calling thread's loop, both readable in one batch: whichever handler
// runs first hands the other's fd number over with `takeOver` (after the loop stopped watching
// it, the number names `spare`, which is never written), and `release` ends the new owner's
// watch of it after the batch. Returns how many times the two were called; the fds are closed.
struct CountingHandler : IoHandler {
  std::atomic<int> Calls{0};
  std::function<void()> Action;
  void HandleIo(std::uint32_t) override {
    ++Calls;
    if (Action) Action();
  }
};
struct BatchTakeOver {
  int FirstCalls = 0, SecondCalls = 0;
};
BatchTakeOver RunBatchWithTakeOver(const std::function<void(int fd)>& takeOver,
                                   const std::function<void(int fd)>& release) {
  EventLoop& loop = EventLoop::Current();
  int a[2], b[2], spare[2];
  EXPECT_EQ(pipe(a), 0);
  EXPECT_EQ(pipe(b), 0);
  EXPECT_EQ(pipe(spare), 0);
  CountingHandler first, second;
  EXPECT_NE(loop.AddFd(a[0], &first, EPOLLIN | EPOLLET), 0u);
  EXPECT_NE(loop.AddFd(b[0], &second, EPOLLIN | EPOLLET), 0u);
  int handed = -1;
  auto handOver = [&](int fd) {
    handed = fd;
    loop.RemoveFd(fd);
    EXPECT_EQ(dup2(spare[0], fd), fd);
    takeOver(fd);
  };
  first.Action = [&] {
    if (second.Calls == 0) handOver(b[0]);
  };
  second.Action = [&] {
    if (first.Calls == 0) handOver(a[0]);
  };
  EXPECT_EQ(write(a[1], "x", 1), 1);
  EXPECT_EQ(write(b[1], "y", 1), 1);
  Message msg;
  loop.PeekMessage(msg);
  loop.PeekMessage(msg);
  BatchTakeOver result{first.Calls, second.Calls};
  for (int fd : {a[0], b[0]}) {
    if (fd == handed) {
      release(fd);
    } else {
      loop.RemoveFd(fd);
    }
  }
  for (int fd : {a[0], a[1], b[0], b[1], spare[0], spare[1]}) close(fd);
  return result;
}

// Stale readiness: a handler earlier in a batch closes another fd and a new owner registers the
// same fd number; the old owner's pending event must not reach anyone.
TEST_F(EventLoopTest, StaleReadinessOfAReusedFdIsDiscarded) {
  CountingHandler newOwner;
  BatchTakeOver calls = RunBatchWithTakeOver(
      [&newOwner](int fd) {
        ASSERT_NE(EventLoop::Current().AddFd(fd, &newOwner, EPOLLIN | EPOLLET), 0u);
      },
      [](int fd) { EventLoop::Current().RemoveFd(fd); });
  EXPECT_EQ(calls.FirstCalls + calls.SecondCalls, 1);
  EXPECT_EQ(newOwner.Calls, 0);
}

// The same when another thread's loop takes the fd number over: the loops share one descriptor
// table, and the old loop's pending event must not run the new owner's handler.
TEST_F(EventLoopTest, StaleReadinessOfAnFdTakenOverByAnotherLoopIsDiscarded) {
  CountingHandler newOwner;
  std::promise<std::uint32_t> registered;
  std::promise<void> finish;
  std::thread other;
  BatchTakeOver calls = RunBatchWithTakeOver(
      [&](int fd) {
        other = std::thread([&registered, &finish, &newOwner, fd] {
          EventLoop& mine = EventLoop::Current();
          registered.set_value(mine.AddFd(fd, &newOwner, EPOLLIN | EPOLLET));
          finish.get_future().wait();
          mine.RemoveFd(fd);  // on its own loop's thread
        });
        ASSERT_NE(registered.get_future().get(), 0u);
      },
      [&](int) {
        finish.set_value();
        other.join();
      });
  EXPECT_EQ(calls.FirstCalls + calls.SecondCalls, 1);
  EXPECT_EQ(newOwner.Calls, 0);
}

TEST_F(EventLoopTest, DeferredCallsRunAfterTheCurrentHandlerAndCanBeCancelled) {
  EventLoop& loop = EventLoop::Current();
  struct Task : DeferredTask {
    int Runs = 0;
    void RunDeferred() override { ++Runs; }
  } kept, cancelled;
  loop.Defer(kept);
  loop.Defer(kept);  // queued once
  loop.Defer(cancelled);
  cancelled.Cancel();
  Message msg;
  loop.PeekMessage(msg);
  EXPECT_EQ(kept.Runs, 1);
  EXPECT_EQ(cancelled.Runs, 0);
}

TEST_F(EventLoopTest, LateDeferredCallsRunAfterTheOthersOfThePass) {
  EventLoop& loop = EventLoop::Current();
  std::string order;
  struct Task : DeferredTask {
    std::string* Order = nullptr;
    char Name = '?';
    void RunDeferred() override { *Order += Name; }
  } tasks[4];
  const char* names = "abXY";  // a, b: plain; X, Y: late
  for (int i = 0; i < 4; ++i) {
    tasks[i].Order = &order;
    tasks[i].Name = names[i];
  }
  Task &a = tasks[0], &b = tasks[1], &x = tasks[2], &y = tasks[3];
  struct Case {
    const char* Name;
    std::function<void()> Queue;
    const char* Expected;
  } cases[] = {
      {"mixed", [&] { loop.Defer(x, true); loop.Defer(a); loop.Defer(y, true); loop.Defer(b); }, "abXY"},
      {"the first late one cancelled",
       [&] { loop.Defer(x, true); loop.Defer(y, true); loop.Defer(a); x.Cancel(); loop.Defer(b); }, "abY"},
      {"the last late one cancelled",
       [&] { loop.Defer(a); loop.Defer(x, true); loop.Defer(y, true); y.Cancel(); loop.Defer(b); }, "abX"},
      {"the only late one cancelled, then queued again",
       [&] { loop.Defer(x, true); x.Cancel(); loop.Defer(a); loop.Defer(x, true); loop.Defer(b); }, "abX"},
      {"a plain one cancelled before a late one",
       [&] { loop.Defer(a); loop.Defer(y, true); loop.Defer(b); a.Cancel(); }, "bY"},
      {"late only", [&] { loop.Defer(y, true); loop.Defer(x, true); }, "YX"},
  };
  for (const Case& c : cases) {
    order.clear();
    c.Queue();
    Message msg;
    loop.PeekMessage(msg);
    EXPECT_EQ(order, c.Expected) << c.Name;
    for (Task& t : tasks) EXPECT_FALSE(t.Queued()) << c.Name;
  }
  // A plain task that queues itself again while the calls run waits for the next pass behind
  // the late ones, as before: it holds none of them back.
  struct Again : DeferredTask {
    std::string* Order = nullptr;
    EventLoop* Loop = nullptr;
    void RunDeferred() override {
      *Order += 'a';
      Loop->Defer(*this);
    }
  } again;
  again.Order = &order;
  again.Loop = &loop;
  order.clear();
  loop.Defer(again);
  loop.Defer(x, true);
  Message msg;
  loop.PeekMessage(msg);
  again.Cancel();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order.substr(0, 2), "aX");
  EXPECT_EQ(std::count(order.begin(), order.end(), 'X'), 1);
  EXPECT_LE(std::count(order.begin(), order.end(), 'a'), 3);
}

TEST_F(EventLoopTest, ADeferredCallMayDestroyAnotherQueuedTask) {
  EventLoop& loop = EventLoop::Current();
  struct Task : DeferredTask {
    std::function<void()> Action;
    int Runs = 0;
    void RunDeferred() override {
      ++Runs;
      if (Action) Action();
    }
  };
  auto victim = std::make_unique<Task>();
  auto last = std::make_unique<Task>();
  Task killer;
  killer.Action = [&] { victim.reset(); };  // cancels itself in its destructor
  loop.Defer(killer);
  loop.Defer(*victim);
  loop.Defer(*last);
  Message msg;
  loop.PeekMessage(msg);
  EXPECT_EQ(killer.Runs, 1);
  EXPECT_EQ(last->Runs, 1);
  // A task that queues itself again runs once per pass over the list, not forever.
  Task again;
  again.Action = [&] { loop.Defer(again); };
  loop.Defer(again);
  loop.PeekMessage(msg);
  EXPECT_GE(again.Runs, 1);
  EXPECT_LE(again.Runs, 2);  // one pass before and one after waiting for readiness
  again.Cancel();
}

// Descriptors ready together are served in one pass, and nothing a handler queues runs until
// every handler of the pass has: the pass's writes leave together at its end (the plain ones,
// then the late ones), so a peer is woken once per pass rather than once per event.
TEST_F(EventLoopTest, APassServesEveryReadyDescriptorBeforeItsDeferredCalls) {
  EventLoop& loop = EventLoop::Current();
  constexpr int kPipes = 4;
  std::string order;
  struct Task : DeferredTask {
    std::string* Order = nullptr;
    char Name = '?';
    void RunDeferred() override { *Order += Name; }
  };
  Task plain[kPipes], late[kPipes];
  CountingHandler handlers[kPipes];
  int fds[kPipes][2];
  for (int i = 0; i < kPipes; ++i) {
    ASSERT_EQ(pipe(fds[i]), 0);
    plain[i].Order = late[i].Order = &order;
    plain[i].Name = static_cast<char>('a' + i);
    late[i].Name = static_cast<char>('A' + i);
    // Even handlers queue a late task first (an answer), odd ones only a plain one (a request).
    handlers[i].Action = [&, i] {
      char byte;
      EXPECT_EQ(read(fds[i][0], &byte, 1), 1);
      order += 'h';
      if (i % 2 == 0) loop.Defer(late[i], true);
      loop.Defer(plain[i]);
    };
    ASSERT_NE(loop.AddFd(fds[i][0], &handlers[i], EPOLLIN | EPOLLET), 0u);
  }
  for (int i = 0; i < kPipes; ++i) ASSERT_EQ(write(fds[i][1], "x", 1), 1);
  Message msg;
  EXPECT_FALSE(loop.PeekMessage(msg));
  for (const CountingHandler& handler : handlers) EXPECT_EQ(handler.Calls, 1);
  // Handlers run in the order epoll reports them; their tasks in the order they were queued.
  ASSERT_EQ(order.size(), std::size_t{kPipes + kPipes + kPipes / 2}) << order;  // h, plain, late
  EXPECT_EQ(order.substr(0, kPipes), std::string(kPipes, 'h')) << order;
  std::string plainRun = order.substr(kPipes, kPipes), lateRun = order.substr(2 * kPipes);
  std::string sortedPlain = plainRun;
  std::sort(sortedPlain.begin(), sortedPlain.end());
  EXPECT_EQ(sortedPlain, "abcd") << order;
  std::string sortedLate = lateRun;
  std::sort(sortedLate.begin(), sortedLate.end());
  EXPECT_EQ(sortedLate, "AC") << order;
  // The late tasks keep the order of their handlers, as the plain ones do.
  EXPECT_EQ(lateRun[0] == 'A', plainRun.find('a') < plainRun.find('c')) << order;
  for (int i = 0; i < kPipes; ++i) {
    loop.RemoveFd(fds[i][0]);
    close(fds[i][0]);
    close(fds[i][1]);
  }
}

// What a descriptor's handler queues comes out of GetMessage in a fixed order: the pass's
// deferred calls, then due timers, then queued messages; a timer due later still fires while
// the loop waits for its next message.
TEST_F(EventLoopTest, WhatAPassQueuesKeepsItsOrderAndLaterTimersStillFire) {
  EventLoop& loop = EventLoop::Current();
  const ThreadId me = GetCurrentThreadId();
  std::vector<std::string> seen;
  struct Task : DeferredTask {
    std::vector<std::string>* Seen = nullptr;
    void RunDeferred() override { Seen->push_back("deferred"); }
  } task;
  task.Seen = &seen;
  struct Timer : TimerEntry {
    std::vector<std::string>* Seen = nullptr;
    std::string Name;
    ThreadId Owner = 0;
    void OnTimerDue() override {
      Seen->push_back(Name);
      if (Name == "later timer") PostThreadMessage(Owner, WM_TEST, 0, 2);
    }
  } now, later;
  now.Seen = later.Seen = &seen;
  now.Name = "timer";
  later.Name = "later timer";
  later.Owner = me;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  CountingHandler handler;
  handler.Action = [&] {
    char byte;
    EXPECT_EQ(read(fds[0], &byte, 1), 1);
    seen.push_back("handler");
    PostThreadMessage(me, WM_TEST, 0, 1);
    loop.StartTimer(now, 0, 0);
    loop.Defer(task);
  };
  ASSERT_NE(loop.AddFd(fds[0], &handler, EPOLLIN | EPOLLET), 0u);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  Message msg;
  ASSERT_TRUE(loop.GetMessage(msg));
  EXPECT_EQ(msg.lParam, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"handler", "deferred", "timer"}));
  loop.StartTimer(later, 20, 0);
  ASSERT_TRUE(loop.GetMessage(msg));
  EXPECT_EQ(msg.lParam, 2) << "the timer's message";
  EXPECT_EQ(seen.back(), "later timer");
  loop.RemoveFd(fds[0]);
  close(fds[0]);
  close(fds[1]);
}

// A loop with nothing left to do sleeps: whatever woke it last (a descriptor, a message), it
// takes no processor time while it waits for the next thing.
TEST_F(EventLoopTest, AnIdleLoopSleepsWhateverWokeItLast) {
  struct Idle : TThread {
    int Fd = -1;
    std::promise<clockid_t> Clock;
    std::atomic<int> Served{0};
    struct Reader : IoHandler {
      Idle* Owner = nullptr;
      void HandleIo(std::uint32_t) override {
        char bytes[16];
        while (read(Owner->Fd, bytes, sizeof bytes) > 0) {
        }
        ++Owner->Served;
      }
    } ReadHandler;
    void Execute() override {
      clockid_t cpu;
      EXPECT_EQ(pthread_getcpuclockid(pthread_self(), &cpu), 0);
      ReadHandler.Owner = this;
      EXPECT_NE(Loop().AddFd(Fd, &ReadHandler, EPOLLIN | EPOLLET), 0u);
      Clock.set_value(cpu);
      Loop().RunMessageLoop([this](Message&) { ++Served; });
      Loop().RemoveFd(Fd);
    }
  };
  auto cpuMs = [](clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
  };
  const struct {
    const char* Wake;
    bool ByDescriptor;
  } cases[] = {{"a descriptor", true}, {"a message", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Wake);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    Idle idle;
    idle.Fd = fds[0];
    auto clock = idle.Clock.get_future();
    idle.Start();
    const clockid_t cpu = clock.get();
    for (int round = 1; round <= 3; ++round) {
      if (c.ByDescriptor) ASSERT_EQ(write(fds[1], "x", 1), 1);
      else ASSERT_TRUE(PostThreadMessage(idle.ThreadID(), WM_TEST, 0, round));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (idle.Served.load() < round && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(idle.Served.load(), round);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // done looking by now
      const double before = cpuMs(cpu);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_LT(cpuMs(cpu) - before, 30.0) << "the loop kept running while idle";
    }
    PostThreadMessage(idle.ThreadID(), WM_QUIT, 0, 0);
    idle.WaitFor();
    close(fds[0]);
    close(fds[1]);
  }
}

// The pass time: read when the wait returns and before timers and messages, held for the rest
// of the pass (a handler that takes long sees the time its pass began), never read per use;
// timers started or waited for use the clock itself, so a long pass does not delay them.
TEST_F(EventLoopTest, PassTimeIsHeldWithinAPassAndTimersUseTheClock) {
  EventLoop& loop = EventLoop::Current();
  struct CountingClock : LoopClock {
    std::uint64_t Now = std::uint64_t{1} << 50;  // far from the steady clock
    int Reads = 0;
    std::uint64_t NowMs() override {
      ++Reads;
      return Now;
    }
  } clock;
  loop.SetClock(&clock);
  EXPECT_EQ(loop.PassNowMs(), clock.Now);
  const std::uint64_t start = clock.Now;
  clock.Now += 500;
  const int reads = clock.Reads;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(loop.PassNowMs(), start);
  EXPECT_EQ(clock.Reads, reads) << "the pass time costs no clock read";

  // What a timer and a deferred call of the pass see.
  struct Watcher : TimerEntry, DeferredTask {
    EventLoop* Loop = nullptr;
    std::uint64_t FiredAt = 0, Seen = 0;
    void OnTimerDue() override { FiredAt = Loop->PassNowMs(); }
    void RunDeferred() override { Seen = Loop->PassNowMs(); }
  } watcher;
  watcher.Loop = &loop;
  TimerEntry& timer = watcher;
  DeferredTask& task = watcher;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct Handler : IoHandler {
    std::function<void()> Action;
    void HandleIo(std::uint32_t) override { Action(); }
  } handler;
  std::uint64_t atEntry = 0, afterWork = 0;
  handler.Action = [&] {
    atEntry = loop.PassNowMs();
    clock.Now += 1000;  // a long pass
    afterWork = loop.PassNowMs();
    loop.StartTimer(timer, 100, 0);  // due 100 ms after now, not after the pass began
    loop.Defer(task);
  };
  ASSERT_NE(loop.AddFd(fds[0], &handler, EPOLLIN | EPOLLET), 0u);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  loop.Poll(0);
  EXPECT_EQ(atEntry, start + 500) << "refreshed when the wait returned";
  EXPECT_EQ(afterWork, start + 500) << "held for the rest of the pass";
  EXPECT_EQ(watcher.Seen, start + 500) << "deferred calls of the pass see the same time";
  const struct {
    std::uint64_t Advance;
    bool Fired;
  } steps[] = {{0, false}, {99, false}, {1, true}};
  for (const auto& s : steps) {
    clock.Now += s.Advance;
    loop.Poll(0);
    EXPECT_EQ(loop.PassNowMs(), clock.Now) << "the next pass reads the clock";
    EXPECT_EQ(watcher.FiredAt != 0, s.Fired) << "at +" << clock.Now - start;
  }
  EXPECT_EQ(watcher.FiredAt, start + 1600) << "a timer sees the time it fires at";

  // Each message handed out comes with a fresh pass time.
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_TEST, 0, 1));
  clock.Now += 7;
  Message msg;
  ASSERT_TRUE(loop.GetMessage(msg));
  EXPECT_EQ(loop.PassNowMs(), start + 1607);

  loop.RemoveFd(fds[0]);
  close(fds[0]);
  close(fds[1]);
  loop.SetClock(nullptr);
  EXPECT_LT(loop.PassNowMs(), start) << "back on the steady clock at once";
}

}  // namespace
}  // namespace zv::platform
