// Cost of the event loop's messages: a post and its delivery on the same thread, and a round
// trip (post, handle, post back) between two threads.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/loop/thread.h"

namespace {

using namespace zv::platform;

constexpr UINT WM_PING = WM_APP + 1;
constexpr UINT WM_PONG = WM_APP + 2;

void BM_PostAndGetSameThread(benchmark::State& state) {
  EventLoop& loop = EventLoop::Current();
  ThreadId me = GetCurrentThreadId();
  Message msg;
  for (auto _ : state) {
    PostThreadMessage(me, WM_PING, 1, 2);
    loop.GetMessage(msg);
    benchmark::DoNotOptimize(msg.wParam);
  }
}
BENCHMARK(BM_PostAndGetSameThread);

void BM_PostOwnedPayloadSameThread(benchmark::State& state) {
  EventLoop& loop = EventLoop::Current();
  ThreadId me = GetCurrentThreadId();
  Message msg;
  for (auto _ : state) {
    PostThreadMessage(me, WM_PING, std::make_unique<std::uint64_t>(42), 0);
    loop.GetMessage(msg);
    benchmark::DoNotOptimize(msg.TakeWParam<std::uint64_t>());
  }
}
BENCHMARK(BM_PostOwnedPayloadSameThread);

class Echo : public TThread {
 protected:
  void Execute() override {
    Loop().RunMessageLoop([](Message& msg) {
      if (msg.message == WM_PING) PostThreadMessage(static_cast<ThreadId>(msg.wParam), WM_PONG, 0, 0);
    });
  }
};

void BM_RoundTripBetweenThreads(benchmark::State& state) {
  Echo echo;
  echo.Start();
  EventLoop& loop = EventLoop::Current();
  ThreadId me = GetCurrentThreadId();
  Message msg;
  for (auto _ : state) {
    PostThreadMessage(echo.ThreadID(), WM_PING, me, 0);
    loop.GetMessage(msg);
  }
  PostThreadMessage(echo.ThreadID(), WM_QUIT, 0, 0);
  echo.WaitFor();
}
BENCHMARK(BM_RoundTripBetweenThreads);

// Each benchmark thread posts to and dispatches for a window on its own loop: shows whether
// window messages of many workers contend with each other.
void BM_WindowMessagesPerWorker(benchmark::State& state) {
  struct Window : MessageWindow {
    std::uint64_t Count = 0;
    void WndProc(Message&) override { ++Count; }
  } window;
  window.AllocateHWnd();
  EventLoop& loop = EventLoop::Current();
  Message msg;
  for (auto _ : state) {
    PostMessage(window.Handle(), WM_PING, 0, 0);
    loop.GetMessage(msg);
    EventLoop::DispatchMessage(msg);
  }
  benchmark::DoNotOptimize(window.Count);
  window.DeallocateHWnd();
}
BENCHMARK(BM_WindowMessagesPerWorker)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
