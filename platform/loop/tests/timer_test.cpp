#include "platform/loop/timer.h"

#include <gtest/gtest.h>

#include <vector>

namespace zv::platform {
namespace {

class ManualClock : public LoopClock {
 public:
  std::uint64_t Now = 1000000;
  std::uint64_t NowMs() override { return Now; }
};

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { EventLoop::Current().SetClock(&FClock); }
  void TearDown() override { EventLoop::Current().SetClock(nullptr); }
  // One pass of the loop without waiting.
  void Pump() {
    Message msg;
    EventLoop::Current().PeekMessage(msg);
  }
  ManualClock FClock;
};

TEST_F(TimerTest, TicksEveryIntervalWithoutCatchUp) {
  TTimer timer;
  int ticks = 0;
  timer.OnTimer = [&](TTimer*) { ++ticks; };
  timer.SetInterval(200);
  timer.SetEnabled(true);
  const struct {
    std::uint64_t Advance;
    int Ticks;
  } steps[] = {
      {199, 0},   // not due yet
      {1, 1},     // due
      {200, 2},   // next one a whole interval later
      {1000, 3},  // late by four intervals: one tick, no catch-up
      {199, 3},   // the next is due 200 ms after the late tick
      {1, 4},
  };
  for (const auto& s : steps) {
    FClock.Now += s.Advance;
    Pump();
    EXPECT_EQ(ticks, s.Ticks) << "after +" << s.Advance;
  }
}

TEST_F(TimerTest, DisableAndDestroyStopTicks) {
  int ticks = 0;
  {
    TTimer timer;
    timer.OnTimer = [&](TTimer*) { ++ticks; };
    timer.SetInterval(100);
    timer.SetEnabled(true);
    FClock.Now += 100;
    Pump();
    timer.SetEnabled(false);
    FClock.Now += 500;
    Pump();
    EXPECT_EQ(ticks, 1);
    timer.SetEnabled(true);  // restarts from now
    FClock.Now += 100;
    Pump();
    EXPECT_EQ(ticks, 2);
  }
  FClock.Now += 500;
  Pump();
  EXPECT_EQ(ticks, 2);
}

}  // namespace
}  // namespace zv::platform
