/*
 * Runs TThread on real threads and checks each way one can end here: told to quit and joined,
 * freeing itself, freeing itself before Start has returned, and throwing. Small subclasses
 * override Execute and report through an atomic or a promise. A self-freeing object can't be asked
 * anything once it may have ended, so its destructor does the reporting and the test waits for
 * that with a time limit.
 */
#include "platform/loop/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace zv::platform {
namespace {

class QuitOnMessageThread : public TThread {
 public:
  std::atomic<bool> SawTerminated{false};

 protected:
  void Execute() override {
    Loop().RunMessageLoop([](Message&) {});
    SawTerminated = Terminated();
    SetReturnValue(7);
  }
};

TEST(TThreadTest, RunningFlagExitCodeAndJoin) {
  QuitOnMessageThread thread;
  EXPECT_FALSE(thread.Running());
  thread.Start();
  EXPECT_TRUE(thread.Running());
  EXPECT_EQ(thread.ExitCode(), STILL_ACTIVE);
  thread.Terminate();
  // Terminate has just set a flag that a waiting loop does not notice; WM_QUIT is what makes
  // RunMessageLoop return. The flag goes first so that Execute finds it set.
  ASSERT_TRUE(PostThreadMessage(thread.ThreadID(), WM_QUIT, 0, 0));
  thread.WaitFor();
  EXPECT_FALSE(thread.Running());
  EXPECT_EQ(thread.ExitCode(), 7u);
  EXPECT_TRUE(thread.SawTerminated);
}

class SelfFreeingThread : public TThread {
 public:
  explicit SelfFreeingThread(std::promise<void>* done) : FDone(done) { FreeOnTerminate = true; }
  ~SelfFreeingThread() override { FDone->set_value(); }

 protected:
  void Execute() override { Loop().RunMessageLoop([](Message&) {}); }

 private:
  std::promise<void>* FDone;
};

TEST(TThreadTest, FreeOnTerminateDeletesItselfWhenExecuteReturns) {
  std::promise<void> done;
  auto finished = done.get_future();
  auto* thread = new SelfFreeingThread(&done);
  // Read before Start, while the object surely exists; from the post onwards the thread may delete
  // it.
  ThreadId id = thread->ThreadID();
  thread->Start();
  ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Ends at once: the thread may be done before Start has returned on the starting thread.
class InstantSelfFreeingThread : public TThread {
 public:
  explicit InstantSelfFreeingThread(std::atomic<int>* done) : FDone(done) { FreeOnTerminate = true; }
  ~InstantSelfFreeingThread() override { ++*FDone; }

 protected:
  void Execute() override {}

 private:
  std::atomic<int>* FDone;
};

TEST(TThreadTest, FreeOnTerminateThreadThatEndsBeforeStartReturns) {
  constexpr int kThreads = 300;
  std::atomic<int> done{0};
  for (int i = 0; i < kThreads; ++i) (new InstantSelfFreeingThread(&done))->Start();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done.load() < kThreads && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done.load(), kThreads);
}

class ThrowingThread : public TThread {
 protected:
  void Execute() override { throw std::runtime_error("boom"); }
};

TEST(TThreadTest, EscapingExceptionEndsOnlyTheThread) {
  ThrowingThread thread;
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(thread.ExitCode(), 1u);
  // Run closes the queue before it ends, even after an exception, so a post after the join must
  // fail.
  EXPECT_FALSE(PostThreadMessage(thread.ThreadID(), WM_QUIT, 0, 0));
}

}  // namespace
}  // namespace zv::platform
