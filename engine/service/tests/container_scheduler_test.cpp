/*
 * Drives the container's timer by hand and checks which jobs run at which second, using a fixture
 * whose fakes log their calls by name. A tick adds 200 ms to ElapsedMs, so more than ten minutes
 * of schedule run without waiting. Other tests post the listeners' window messages, pump the queue
 * and look at what reached the fakes, and one lets the real timer run on a manual clock. Make
 * creates the container and its fakes, so it comes before any use of them and after the ini text
 * it is to read.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "engine/mtserver/listener_reports.h"
#include "engine/service/tests/fakes.h"
#include "platform/loop/event_loop.h"
#include "platform/vcl/string_list.h"

namespace zv {
namespace {

using testing_fakes::ContainerFixture;
using testing_fakes::FakeSite;

// Adds a runner that turns many ticks into a short list of seconds for each logged call.
class ContainerSchedulerTest : public ContainerFixture {
 protected:
  // Runs ticks until elapsedMs reaches `untilMs`, recording the calls of each tick by `secs`.
  std::map<std::string, std::vector<std::uint64_t>> RunTicks(std::uint64_t untilMs) {
    std::map<std::string, std::vector<std::uint64_t>> bySecs;
    while (Container->ElapsedMs() <= untilMs) {
      const std::uint64_t ms = Container->ElapsedMs();
      // The second as the schedule counts it: 0 for the first tick alone, and 1 already from 200
      // ms on. So 200 to 1800 ms are second 1 (nine ticks), 2000 to 2800 ms are second 2 (five
      // ticks), and so on.
      const std::uint64_t secs = ms == 0 ? 0 : (ms <= 1000 ? 1 : ms / 1000);
      // Emptied before each tick, so calls made while the container was built, or by an earlier
      // tick, are not counted for this one.
      Log.calls.clear();
      Container->OnTimer();
      for (const auto& call : Log.calls) {
        auto& list = bySecs[call];
        // A call repeated within the same second is noted once; the lists hold seconds, not
        // numbers of calls.
        if (list.empty() || list.back() != secs) list.push_back(secs);
      }
    }
    return bySecs;
  }
};

TEST_F(ContainerSchedulerTest, ScheduleBySeconds) {
  Make();
  Sites["Default"]->FailurePeriod = 7;
  auto runs = RunTicks(630 * 1000);
  EXPECT_EQ(runs["ClearClientHostNameCache"], (std::vector<std::uint64_t>{0, 600}));
  EXPECT_EQ(runs["ClearDNSCaches"], (std::vector<std::uint64_t>{0, 600}));
  EXPECT_EQ(runs["PeriodicMaintenance:4"], std::vector<std::uint64_t>{4});
  // Asking the map for a call that was never logged adds an empty list, which is what is expected
  // here.
  EXPECT_EQ(runs["PeriodicMaintenance:0"], std::vector<std::uint64_t>{}) << "never at 0";
  EXPECT_EQ(runs["CheckRequestTimeouts"].front(), 15u);
  // Runs at 15, 30 and so on up to 630, which is 42 times; second 0 is left out although it
  // divides evenly.
  EXPECT_EQ(runs["CheckRequestTimeouts"].size(), 630u / 15);
  // No WAN address known: the lookup runs at 0, 15, 300, 315, 600, 615.
  EXPECT_EQ(runs["UpdateWANAddress"], (std::vector<std::uint64_t>{0, 15, 300, 315, 600, 615}));
  // With a period of 7 the resets fall on multiples of 7, and second 0 counts as one of them.
  const auto& resets = runs["ResetServerFailureCounts"];
  ASSERT_GE(resets.size(), 3u);
  EXPECT_EQ(resets[0], 0u);
  EXPECT_EQ(resets[1], 7u);
  EXPECT_EQ(resets[2], 14u);
}

TEST_F(ContainerSchedulerTest, VisitsTheLastAddedFirst) {
  WriteIni("[Web Listeners]\nCount=3\n0=A\n1=B\n2=C\n");
  Make();
  Container->DispatchSYNFloodEvent(0, 1);  // every site listens on port 0 here: the last one wins
  // The search ends at the first site whose port matches, so A and B hear nothing although they
  // match too.
  EXPECT_EQ(Sites["C"]->SynEvents, std::vector<std::string>{"http:1"});
  EXPECT_TRUE(Sites["A"]->SynEvents.empty());
  EXPECT_TRUE(Sites["B"]->SynEvents.empty());
}

TEST_F(ContainerSchedulerTest, TicksPerSecondValue) {
  Make();
  Sites["Default"]->FailurePeriod = 1;
  int firstSecondResets = 0, clears = 0;
  // Ticks 0..1800 ms: secs 0 once, then 1 on nine ticks; 2000..2800 ms: secs 2 on five ticks.
  for (int tick = 0; tick < 15; ++tick) {
    Log.calls.clear();
    Container->OnTimer();
    firstSecondResets += Log.Count("ResetServerFailureCounts");
    clears += Log.Count("ClearConnectionStatus");
  }
  // A period of 1 divides any second value, so each of the 15 ticks from 0 to 2800 ms resets.
  EXPECT_EQ(firstSecondResets, 15) << "a period of 1 resets on every tick";
  // This job goes by the milliseconds and not by the second value, which stays at 1 for nine ticks
  // and would clear nine times.
  EXPECT_EQ(clears, 3) << "the status list is cleared at 0, 1000 and 2000 ms";
  EXPECT_EQ(Container->ElapsedMs(), 3000u);

  Log.calls.clear();
  Sites["Default"]->FailurePeriod = 0;
  Container->OnTimer();
  Sites["Default"]->FailurePeriod = -5;
  Container->OnTimer();
  // Both values have to be caught before the remainder is taken, since dividing by 0 would end the
  // process. The two ticks still move the time from 3000 to 3400 ms.
  EXPECT_EQ(Log.Count("ResetServerFailureCounts"), 0) << "no period, no reset, no division";
  EXPECT_EQ(Container->ElapsedMs(), 3400u) << "the tick goes on";
}

TEST_F(ContainerSchedulerTest, WanAddressKnownLooksUpOnlyEvery300Seconds) {
  Make();
  // Set before the first tick, so the lookup at 0 already finds an address. The repeats at 15 and
  // 315 seen in the schedule test then fall away, while those every 300 seconds stay.
  Wan->NextAddress = "93.184.216.34";
  auto runs = RunTicks(320 * 1000);
  EXPECT_EQ(runs["UpdateWANAddress"], (std::vector<std::uint64_t>{0, 300}));
  EXPECT_EQ(runs["CheckForUpdates:93.184.216.34"], (std::vector<std::uint64_t>{0, 300}));
  EXPECT_EQ(runs["DynDnsSave"], (std::vector<std::uint64_t>{0, 300}));
}

TEST_F(ContainerSchedulerTest, TickMessagesReachRunningListeners) {
  Make();
  FakeSite* site = Sites["Default"];
  // Both fakes claim this thread as their listener's, so the tick messages land in this thread's
  // own queue, where the loop below can read them.
  site->HttpThread = platform::GetCurrentThreadId();
  ContentProxies["Default"]->Thread = platform::GetCurrentThreadId();
  Container->OnTimer();
  Container->OnTimer();
  std::vector<std::uint64_t> ticks;
  platform::Message msg;
  while (platform::EventLoop::Current().PeekMessage(msg)) {
    // Thread messages carry no window, so a zero handle tells them from messages meant for the
    // container's window.
    if (msg.hwnd == 0 && msg.message == WM_LISTENER_TICK) {
      auto value = msg.TakeWParam<std::uint64_t>();
      ASSERT_TRUE(value);
      ticks.push_back(*value);
    }
  }
  // Two ticks reach two listeners, and the value is the time before the tick adds its 200 ms: 0
  // for the first, 200 for the second.
  EXPECT_EQ(ticks, (std::vector<std::uint64_t>{0, 0, 200, 200}));  // site, content proxy
}

TEST_F(ContainerSchedulerTest, WindowMessagesUpdateProxiesAndFreePayloads) {
  WriteIni("[Web Listeners]\nCount=1\n0=Shop\n");
  Make();
  FakeSite* site = Sites["Shop"];
  auto* proxy = ContentProxies["Default"];
  // Reports name their proxy by its identity in the second parameter. It is a plain number, so a
  // late report can be compared with the living proxies without touching one that is gone.
  const auto siteKey = reinterpret_cast<platform::LPARAM>(site->Identity());
  const auto proxyKey = reinterpret_cast<platform::LPARAM>(proxy->Identity());
  const platform::HWND window = Container->WindowHandle();

  // A site's report: one block per worker, here of `n` lines each.
  auto blocks = [](std::initializer_list<int> counts) {
    auto report = std::make_unique<StatusLineBlocks>();
    // The number runs on across blocks, so a line's text tells its place in the whole report.
    int number = 0;
    for (const int n : counts) {
      StatusLineBlock& block = report->emplace_back();
      for (int i = 0; i < n; ++i, ++number) {
        block.Text() += "line " + std::to_string(number);
        block.EndLine();
      }
    }
    return report;
  };
  using platform::PostMessage;
  EXPECT_TRUE(PostMessage(window, WM_RP_HTTP_TRAFFIC, std::make_unique<ListenerByteTotals>(ListenerByteTotals{10, 20}), siteKey));
  EXPECT_TRUE(PostMessage(window, WM_RP_HTTPS_TRAFFIC, std::make_unique<ListenerByteTotals>(ListenerByteTotals{30, 40}), siteKey));
  EXPECT_TRUE(PostMessage(window, WM_RP_HTTP_CLIENTS, 7, siteKey));
  EXPECT_TRUE(PostMessage(window, WM_RP_HTTPS_CLIENTS, 8, siteKey));
  EXPECT_TRUE(PostMessage(window, WM_RP_HTTP_HITS, std::make_unique<std::uint64_t>(111), siteKey));
  EXPECT_TRUE(PostMessage(window, WM_RP_HTTPS_HITS, std::make_unique<std::uint64_t>(222), siteKey));
  // 2500 lines in three blocks, one of them empty. The cut at 2000 falls inside the third block:
  // 1500 lines from the first, none from the second and 500 from the third.
  EXPECT_TRUE(PostMessage(window, WM_RP_STATUS_LINES, blocks({1500, 0, 1000}), siteKey));
  EXPECT_TRUE(PostMessage(window, WM_CP_TRAFFIC, std::make_unique<ListenerByteTotals>(ListenerByteTotals{1, 2}), proxyKey));
  EXPECT_TRUE(PostMessage(window, WM_CP_CLIENTS, 3, proxyKey));
  EXPECT_TRUE(PostMessage(window, WM_CP_HITS, std::make_unique<std::uint64_t>(333), proxyKey));
  // 12000 lines, cut at 10000 after 3000 lines of the second block.
  EXPECT_TRUE(PostMessage(window, WM_CP_STATUS_LINES, blocks({7000, 5000}), proxyKey));
  EXPECT_TRUE(PostMessage(window, WM_WAN_REPLY, 10060, 0));
  // Reports of a proxy that is gone, or of an unknown message, are dropped and freed.
  EXPECT_TRUE(PostMessage(window, WM_RP_HTTP_TRAFFIC, std::make_unique<ListenerByteTotals>(), 12345));
  EXPECT_TRUE(PostMessage(window, WM_RP_STATUS_LINES, blocks({3}), 12345));
  EXPECT_TRUE(PostMessage(window, 0x400 + 200, std::make_unique<std::uint64_t>(1), 0));
  int restarts = 0;
  Container->SetAdminRestartHandler([&] { ++restarts; });
  // Only queues the request; the handler runs when the queue is pumped below.
  EXPECT_TRUE(Container->PostAdminRestart());
  PumpQueued();

  EXPECT_EQ(site->HttpTotals, (std::pair<std::uint64_t, std::uint64_t>{10, 20}));
  EXPECT_EQ(site->HttpsTotals, (std::pair<std::uint64_t, std::uint64_t>{30, 40}));
  EXPECT_EQ(site->HttpClients, 7u);
  EXPECT_EQ(site->HttpsClients, 8u);
  EXPECT_EQ(site->HttpHits, 111u);
  EXPECT_EQ(site->HttpsHits, 222u);
  ASSERT_EQ(site->Status.size(), 2000u) << "the first 2000 lines of a report";
  EXPECT_EQ(site->Status[1499], "line 1499");
  EXPECT_EQ(site->Status[1500], "line 1500") << "the next block's first line";
  EXPECT_EQ(site->Status.back(), "line 1999");
  EXPECT_EQ(proxy->Totals, (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
  EXPECT_EQ(proxy->Clients, 3u);
  EXPECT_EQ(proxy->Hits, 333u);
  const std::vector<std::string> proxyStatus = platform::ParseCommaText(proxy->StatusText);
  ASSERT_EQ(proxyStatus.size(), 10000u) << "the first 10000 lines of a report";
  EXPECT_EQ(proxyStatus[7000], "line 7000") << "the next block's first line";
  EXPECT_EQ(proxyStatus.back(), "line 9999");
  EXPECT_EQ(Log.Count("ProcessReply:10060"), 1);
  EXPECT_EQ(restarts, 1);

  // Messages still queued when the container goes are freed with the window.
  EXPECT_TRUE(PostMessage(window, WM_RP_STATUS_LINES, blocks({5}), siteKey));
  // The window goes with the container, so the post that follows is refused, and pumping the queue
  // must not reach the dead container.
  Container.reset();
  EXPECT_FALSE(PostMessage(window, WM_RP_HTTP_HITS, std::make_unique<std::uint64_t>(1), siteKey));
  PumpQueued();
}

TEST_F(ContainerSchedulerTest, TimerDrivesTicksOnTheLoopClock) {
  struct ManualClock : platform::LoopClock {
    std::uint64_t Ms = 1000000;
    std::uint64_t NowMs() override { return Ms; }
  } clock;
  // Set before the container exists, so that its timer runs on this clock from the start.
  platform::EventLoop::Current().SetClock(&clock);
  Make();
  PumpQueued();
  EXPECT_EQ(Container->ElapsedMs(), 0u) << "off until StartAll";
  Container->StartAll();
  for (int i = 0; i < 5; ++i) {
    // One step of 200 ms makes one tick due at each pump; five of them give the 1000 ms below.
    clock.Ms += 200;
    PumpQueued();
  }
  EXPECT_EQ(Container->ElapsedMs(), 1000u);
  Container.reset();
  // The clock is a local object and the loop keeps a pointer to it, so the pointer has to be taken
  // back before the test ends.
  platform::EventLoop::Current().SetClock(nullptr);
}

}  // namespace
}  // namespace zv
