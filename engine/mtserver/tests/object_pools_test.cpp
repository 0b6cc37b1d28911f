// The two object pools: idle caps by return rate, the over-limit mark, reuse order and trimming.
#include "engine/mtserver/object_pools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zv {
namespace {

struct FakeConnection {
  bool FOverLimit = false;
};

struct FakeClient {
  explicit FakeClient(std::vector<std::string>* log) : Log(log) {}
  ~FakeClient() { Log->push_back("freed"); }
  std::vector<std::string>* Log;
};

TEST(ObjectPoolsTest, IdleCapsFollowTheReturnsOfTheLastSecond) {
  const struct { std::uint32_t Returned; std::size_t Objects; std::size_t Clients; } Cases[] = {
      {0, 32, 32},     {10, 32, 32},    {11, 64, 64},     {20, 64, 64},    {21, 64, 128},
      {30, 64, 128},   {40, 64, 128},   {41, 256, 256},   {100, 256, 256}, {101, 512, 512},
      {150, 512, 512}, {200, 512, 512}, {201, 1024, 1024}, {100000, 1024, 1024},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Returned);
    EXPECT_EQ(ConnectionObjectIdleCap(c.Returned), c.Objects);
    EXPECT_EQ(BackendClientIdleCap(c.Returned), c.Clients);
  }
}

class ObjectManagerTest : public ::testing::Test {
 protected:
  BasicObjectManager<FakeConnection> Pool{[] { return std::make_unique<FakeConnection>(); }};
};

TEST_F(ObjectManagerTest, PoolWithoutListenerHandsOutNothing) {
  BasicObjectManager<FakeConnection> orphan{nullptr};
  EXPECT_EQ(orphan.TakeObject(100), nullptr);
  EXPECT_FALSE(orphan.HasObjectsInUse());
}

TEST_F(ObjectManagerTest, ObjectsAboveTheClientLimitPlus40CarryTheMark) {
  std::vector<FakeConnection*> taken;
  for (int i = 0; i < 141; ++i) taken.push_back(Pool.TakeObject(100));
  EXPECT_FALSE(taken[139]->FOverLimit);  // the 140th
  EXPECT_TRUE(taken[140]->FOverLimit);   // the 141st
  // A reused object loses the mark once the pool is below the limit again.
  Pool.ReleaseObject(taken[140]);
  Pool.ReleaseObject(taken[139]);
  EXPECT_FALSE(Pool.TakeObject(100)->FOverLimit);
  EXPECT_EQ(Pool.InUse(), 140u);
}

TEST_F(ObjectManagerTest, TheLastReturnedObjectIsTakenFirst) {
  FakeConnection* first = Pool.TakeObject(10);
  EXPECT_EQ(Pool.TotalCount(), 1u);
  Pool.ReleaseObject(first);
  EXPECT_FALSE(Pool.HasObjectsInUse());
  EXPECT_EQ(Pool.TakeObject(10), first);
  EXPECT_EQ(Pool.TotalCount(), 1u);
  EXPECT_TRUE(Pool.HasObjectsInUse());
}

TEST_F(ObjectManagerTest, AReturnBeyondTheCapFreesTheObject) {
  std::vector<FakeConnection*> taken;
  for (int i = 0; i < 34; ++i) taken.push_back(Pool.TakeObject(1000));
  // The cap is 32 (a quiet last second); the idle list may reach 33 and no more.
  for (int i = 0; i < 33; ++i) Pool.ReleaseObject(taken[static_cast<std::size_t>(i)]);
  EXPECT_EQ(Pool.IdleCount(), 33u);
  Pool.ReleaseObject(taken[33]);
  EXPECT_EQ(Pool.IdleCount(), 33u);
  EXPECT_EQ(Pool.TotalCount(), 33u);
  EXPECT_FALSE(Pool.HasObjectsInUse());
}

TEST_F(ObjectManagerTest, TrimUsesTheBusySecondsCapOnceThenShrinks) {
  std::vector<FakeConnection*> taken(300);
  auto takeAndReturnAll = [&] {
    for (auto& object : taken) object = Pool.TakeObject(1000);
    for (FakeConnection* object : taken) Pool.ReleaseObject(object);
  };
  takeAndReturnAll();  // after a quiet second the cap is 32: one more may stay until the trim
  EXPECT_EQ(Pool.IdleCount(), 33u);
  Pool.TrimIdle();
  EXPECT_EQ(Pool.IdleCount(), 32u);
  takeAndReturnAll();  // after 300 returns the cap is 1024
  EXPECT_EQ(Pool.IdleCount(), 300u);
  Pool.TrimIdle();     // the busy second's cap
  EXPECT_EQ(Pool.IdleCount(), 300u);
  Pool.TrimIdle();     // a second without returns still trims with the busy second's cap
  EXPECT_EQ(Pool.IdleCount(), 300u);
  Pool.TrimIdle();     // then 32
  EXPECT_EQ(Pool.IdleCount(), 32u);
  EXPECT_EQ(Pool.TotalCount(), 32u);
}

TEST(ClientManagerTest, FreedClientsRunTheirHookFirstAndThePoolFreesAllAtTheEnd) {
  std::vector<std::string> log;
  {
    BasicClientManager<FakeClient> pool(
        [&log] { return std::make_unique<FakeClient>(&log); },
        [&log](FakeClient&) { log.push_back("detached"); });
    std::vector<FakeClient*> taken;
    for (int i = 0; i < 35; ++i) taken.push_back(pool.TakeClient());
    for (FakeClient* client : taken) pool.ReleaseClient(client);
    EXPECT_EQ(pool.IdleCount(), 33u);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "detached");
    EXPECT_EQ(log[1], "freed");
    log.clear();
  }
  EXPECT_EQ(log.size(), 66u);  // every client still pooled: hook, then free
}

// The pool keeps its objects by address: what it frees, hands out again or ignores must not
// depend on the order in which objects were made, taken and returned.
TEST(ClientManagerTest, TrimAndReturnsFreeOnlyIdleObjectsOfTheirOwnPool) {
  std::vector<std::string> log;
  struct Numbered : FakeClient {
    Numbered(std::vector<std::string>* log, int number) : FakeClient(log), Number(number) {}
    int Number;
  };
  int made = 0;
  BasicClientManager<Numbered> pool(
      [&log, &made] { return std::make_unique<Numbered>(&log, made++); },
      [&log](Numbered& client) { log.push_back("detached " + std::to_string(client.Number)); });
  std::vector<Numbered*> taken(300);
  for (auto& client : taken) client = pool.TakeClient();
  for (Numbered* client : taken) pool.ReleaseClient(client);
  pool.TrimIdle();  // a busy second ends: the cap is 512 now
  for (auto& client : taken) client = pool.TakeClient();
  const int madeBefore = made;
  // Every third one stays in use; the others go back in a scrambled order (all stay idle).
  std::vector<Numbered*> idle;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i % 3 != 0) idle.push_back(taken[(i * 7) % taken.size()]);
  }
  std::vector<Numbered*> inUse;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (std::find(idle.begin(), idle.end(), taken[i]) == idle.end()) inUse.push_back(taken[i]);
  }
  for (Numbered* client : idle) pool.ReleaseClient(client);
  Numbered stranger(&log, -1);
  pool.ReleaseClient(&stranger);  // not the pool's: ignored
  EXPECT_EQ(pool.IdleCount(), idle.size());
  EXPECT_EQ(pool.TotalCount(), 300u);
  log.clear();
  pool.TrimIdle();  // the busy seconds' cap (512): nothing freed
  pool.TrimIdle();
  EXPECT_EQ(log.size(), 0u);
  pool.TrimIdle();  // after a quiet second: down to 32 idle
  EXPECT_EQ(pool.IdleCount(), 32u);
  EXPECT_EQ(pool.TotalCount(), inUse.size() + 32);
  EXPECT_EQ(log.size(), 2 * (idle.size() - 32));
  for (Numbered* client : inUse) {
    EXPECT_EQ(std::count(log.begin(), log.end(), "detached " + std::to_string(client->Number)), 0)
        << client->Number;
  }
  // The idle ones left are handed out again, each once, before any new one is made.
  std::vector<Numbered*> again;
  for (int i = 0; i < 32; ++i) again.push_back(pool.TakeClient());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(std::unique(again.begin(), again.end()), again.end());
  for (Numbered* client : again) {
    EXPECT_NE(std::find(idle.begin(), idle.end(), client), idle.end());
  }
  EXPECT_EQ(made, madeBefore);
  EXPECT_EQ(pool.TotalCount(), inUse.size() + 32);
  log.clear();
}

// A second return of one object is ignored below the cap, and above it frees the object once;
// the idle objects left (their entries moved by the frees and the trim between them, in any
// address order) are each handed out once, before a new one is made.
TEST(ClientManagerTest, ASecondReturnIsIgnoredAndIdleObjectsSurviveFreesAroundThem) {
  std::vector<std::string> log;
  int made = 0;
  BasicClientManager<FakeClient> pool(
      [&log, &made] {
        ++made;
        return std::make_unique<FakeClient>(&log);
      },
      [](FakeClient&) {});
  std::vector<FakeClient*> taken(80);
  for (auto& client : taken) client = pool.TakeClient();
  // Scrambled returns: the cap is 32 (a quiet last second), so the first 33 stay idle (the
  // first 32 returned twice) and the rest are freed (entries erased below and above the idle
  // ones).
  std::vector<FakeClient*> order;
  for (std::size_t i = 0; i < taken.size(); ++i) order.push_back(taken[(i * 37) % taken.size()]);
  std::vector<FakeClient*> idle(order.begin(), order.begin() + 33);
  for (FakeClient* client : idle) {
    pool.ReleaseClient(client);
    if (pool.IdleCount() <= 32) pool.ReleaseClient(client);  // ignored: still idle once
  }
  EXPECT_EQ(pool.IdleCount(), 33u);
  for (auto it = order.begin() + 33; it != order.end(); ++it) pool.ReleaseClient(*it);
  EXPECT_EQ(pool.IdleCount(), 33u);
  EXPECT_EQ(pool.TotalCount(), 33u);
  EXPECT_EQ(std::count(log.begin(), log.end(), "freed"), 47);
  // Above the cap, a second return of an idle object frees it and takes it off the idle list.
  log.clear();
  pool.ReleaseClient(idle[5]);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(pool.IdleCount(), 32u);
  EXPECT_EQ(pool.TotalCount(), 32u);
  idle.erase(idle.begin() + 5);
  pool.TrimIdle();  // the first second ends (the cap of a quiet one): nothing freed
  EXPECT_EQ(pool.TotalCount(), 32u);
  const int madeBefore = made;
  std::vector<FakeClient*> again;
  for (std::size_t i = 0; i < idle.size(); ++i) again.push_back(pool.TakeClient());
  EXPECT_EQ(made, madeBefore);
  EXPECT_EQ(pool.IdleCount(), 0u);
  std::sort(again.begin(), again.end());
  std::sort(idle.begin(), idle.end());
  EXPECT_EQ(again, idle);
  FakeClient* fresh = pool.TakeClient();
  EXPECT_EQ(made, madeBefore + 1);
  EXPECT_FALSE(std::binary_search(idle.begin(), idle.end(), fresh));
  // Back in a new order with trims between: the survivors are still handed out once each.
  std::reverse(again.begin(), again.end());
  for (FakeClient* client : again) pool.ReleaseClient(client);
  pool.ReleaseClient(fresh);
  pool.TrimIdle();  // the cap of the busy first second
  pool.TrimIdle();  // then of the second one's 33 returns
  pool.TrimIdle();  // then of a quiet one: 32 idle
  EXPECT_EQ(pool.IdleCount(), 32u);
  std::vector<FakeClient*> last;
  for (int i = 0; i < 32; ++i) last.push_back(pool.TakeClient());
  std::sort(last.begin(), last.end());
  EXPECT_EQ(std::unique(last.begin(), last.end()), last.end());
  EXPECT_EQ(made, madeBefore + 1);
  for (FakeClient* client : last) pool.ReleaseClient(client);
  log.clear();
}

}  // namespace
}  // namespace zv
