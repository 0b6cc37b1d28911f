// The worker pool without threads: the least-loaded pick, growth when every worker is full, the
// limit that follows the hand-back rate, ticks to busy workers and the end of idle ones.
#include "engine/mtserver/worker_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zv {
namespace {

// The tick message of these tests' pools.
constexpr platform::UINT WM_WORKER_TICK = 0x8000 + 121;

struct FakeWorker {
  explicit FakeWorker(int id, std::vector<std::string>* log) : Id(id), Log(log) {}
  bool Terminated() const { return Ended; }
  bool Running() const { return !Ended; }
  void EndWorker() {
    Ended = true;
    Log->push_back("end " + std::to_string(Id));
  }
  bool PostWorkerMessage(platform::UINT message) {
    Log->push_back((message == WM_WORKER_TICK ? "tick " : "msg ") + std::to_string(Id));
    return true;
  }
  int Id;
  std::vector<std::string>* Log;
  bool Ended = false;
};

class ThreadManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<BasicThreadManager<FakeWorker>> MakePool(int clientsPerThread, int maxThreads,
                                                           int processors) {
    return std::make_unique<BasicThreadManager<FakeWorker>>(
        clientsPerThread, maxThreads, processors, WM_WORKER_TICK,
        [this] { return std::make_unique<FakeWorker>(NextId++, &Log); });
  }
  // Picks `n` times and returns the ids picked.
  std::vector<int> Pick(BasicThreadManager<FakeWorker>& pool, int n) {
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) ids.push_back(pool.PickWorkerThread()->Id);
    return ids;
  }
  int NextId = 0;
  std::vector<std::string> Log;
};

TEST_F(ThreadManagerTest, TheFirstLeastLoadedWorkerIsPicked) {
  auto pool = MakePool(512, 64, 3);
  ASSERT_EQ(pool->Workers().size(), 3u);
  // Round robin while equal: ties go to the lowest index.
  EXPECT_EQ(Pick(*pool, 9), (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
  // Counts 5, 3, 3: the next one goes to the second worker.
  Pick(*pool, 2);  // 0 and 1 now hold 4
  FakeWorker* zero = pool->Workers()[0]->worker.get();
  FakeWorker* one = pool->Workers()[1]->worker.get();
  pool->PickWorkerThread();  // worker 2 holds 4
  pool->PickWorkerThread();  // worker 0 holds 5
  pool->ReleaseWorkerThread(one);
  EXPECT_EQ(pool->Workers()[0]->connectionCount, 5);
  EXPECT_EQ(pool->Workers()[1]->connectionCount, 3);
  pool->ReleaseWorkerThread(pool->Workers()[2]->worker.get());
  EXPECT_EQ(pool->Workers()[2]->connectionCount, 3);
  EXPECT_EQ(pool->PickWorkerThread(), one);
  (void)zero;
}

TEST_F(ThreadManagerTest, ANewWorkerStartsWhenEveryWorkerIsFull) {
  auto pool = MakePool(2, 64, 2);
  EXPECT_EQ(Pick(*pool, 4), (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(pool->PickWorkerThread()->Id, 2);
  EXPECT_EQ(pool->Workers().size(), 3u);
}

TEST_F(ThreadManagerTest, TerminatedWorkersAreNeverPicked) {
  auto pool = MakePool(512, 64, 2);
  pool->Workers()[0]->worker->Ended = true;
  EXPECT_EQ(Pick(*pool, 3), (std::vector<int>{1, 1, 1}));
}

TEST_F(ThreadManagerTest, TheLimitFollowsTheHandBackRate) {
  const struct { std::uint32_t HandedBack; int Max; int Processors; int Limit; } Cases[] = {
      {3000, 64, 4, 32}, {100, 64, 4, 4}, {100, 64, 8, 8}, {512, 64, 4, 4}, {513, 64, 4, 8},
      {1024, 64, 4, 8},  {1025, 64, 4, 16}, {2049, 64, 4, 32}, {4097, 64, 4, 64}, {0, 7, 1, 1},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.HandedBack);
    EXPECT_EQ(WorkerLimit(c.HandedBack, c.Max, c.Processors), c.Limit);
  }
}

TEST_F(ThreadManagerTest, TicksReachBusyWorkersAndIdleOnesAboveTheLimitEnd) {
  auto pool = MakePool(1, 16, 2);  // limit: 16 / 16 raised to the processor count, 2
  FakeWorker* first = pool->PickWorkerThread();
  pool->PickWorkerThread();
  FakeWorker* third = pool->PickWorkerThread();  // a third worker: both others are full
  ASSERT_EQ(pool->Workers().size(), 3u);
  pool->ReleaseWorkerThread(third);  // idle and above the limit: ended at once
  ASSERT_EQ(pool->Workers().size(), 2u);
  Log.clear();

  pool->ResizeWorkerPool();
  EXPECT_EQ(Log, (std::vector<std::string>{"tick 1", "tick 0"}));  // last first
  pool->ReleaseWorkerThread(first);  // idle, but the pool is not above its limit
  Log.clear();
  pool->ResizeWorkerPool();
  EXPECT_EQ(Log, (std::vector<std::string>{"tick 1"}));
  EXPECT_EQ(pool->Workers().size(), 2u);
}

TEST_F(ThreadManagerTest, ABusySecondRaisesTheLimitForTheNextSecond) {
  auto pool = MakePool(512, 128, 8);
  EXPECT_EQ(pool->CurrentWorkerLimit(), 8);  // a quiet second: 128 / 16
  FakeWorker* worker = pool->PickWorkerThread();
  for (int i = 0; i < 600; ++i) {  // 600 short connections in one second
    pool->ReleaseWorkerThread(worker);
    worker = pool->PickWorkerThread();
  }
  for (int i = 0; i < 4; ++i) pool->ResizeWorkerPool();
  EXPECT_EQ(pool->CurrentWorkerLimit(), 8);  // the second is not over yet
  pool->ResizeWorkerPool();
  EXPECT_EQ(pool->CurrentWorkerLimit(), 16);  // 600 per second: 128 / 8
  for (int i = 0; i < 5; ++i) pool->ResizeWorkerPool();
  EXPECT_EQ(pool->CurrentWorkerLimit(), 8);
}

TEST_F(ThreadManagerTest, ReleasingThePoolEndsEveryWorkerLastFirst) {
  auto pool = MakePool(512, 64, 3);
  Log.clear();
  pool.reset();
  EXPECT_EQ(Log, (std::vector<std::string>{"end 2", "end 1", "end 0"}));
}

}  // namespace
}  // namespace zv
