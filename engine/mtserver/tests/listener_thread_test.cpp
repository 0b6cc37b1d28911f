// The listener thread's scheduling: the batch policy with the raised nice value on the listener,
// the ordinary policy with the same nice value on a worker it starts; a busy worker's yield to a
// listener waiting for its core.
#include "engine/mtserver/listener_thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/net/tests/socket_test_util.h"

namespace zv {
namespace {

struct Scheduling {
  int Policy = -1;
  int Nice = 100;
};

Scheduling Current() {
  Scheduling s;
  s.Policy = ::sched_getscheduler(0);
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno == 0) s.Nice = nice;
  return s;
}

// Raises its priority as a listener does, then starts one worker thread and reports what each
// thread ran with.
class ProbeListener : public ListenerThread {
 public:
  ProbeListener() { Start(); }
  ~ProbeListener() override { WaitFor(); }
  Scheduling Before, Listener, WorkerInherited, Worker;

 protected:
  void Execute() override {
    Before = Current();
    RaiseThreadPriority();
    Listener = Current();
    std::thread worker([this] {
      WorkerInherited = Current();
      WorkerSchedulingPolicy();
      Worker = Current();
    });
    worker.join();
    ReportStart(true);
  }
};

TEST(ListenerThreadTest, ListenerRunsAsBatchWorkAndItsWorkersAsOrdinaryThreadsWithItsNiceValue) {
  ProbeListener probe;
  ASSERT_TRUE(probe.WaitForStart());
  probe.WaitFor();
  ASSERT_EQ(probe.Before.Policy, SCHED_OTHER);
  EXPECT_EQ(probe.Listener.Policy, SCHED_BATCH);
  // -2 where the process may lower its nice value, else unchanged.
  EXPECT_TRUE(probe.Listener.Nice == -2 || probe.Listener.Nice == probe.Before.Nice)
      << probe.Listener.Nice;
  EXPECT_EQ(probe.WorkerInherited.Policy, SCHED_BATCH);
  EXPECT_EQ(probe.Worker.Policy, SCHED_OTHER);
  EXPECT_EQ(probe.Worker.Nice, probe.Listener.Nice);
}

// A worker's probe with a fake processor and accept queue, counting what it was asked.
struct FakeProbe : ListenerTurn::Probe {
  int Cpu = 3;
  bool Waiting = false;
  int CpuReads = 0, Polls = 0, Yields = 0, PolledFd = -1;
  int Processor() override {
    ++CpuReads;
    return Cpu;
  }
  bool ConnectionsWaiting(int fd) override {
    ++Polls;
    PolledFd = fd;
    return Waiting;
  }
  void Yield() override { ++Yields; }
};

// The worker yields only after a busy pass, with the listener asleep in its wait on the worker's
// processor and connections in the queue; the cheap checks come first, so a light pass or a
// running listener costs no call at all and the queue is polled only when a yield could help.
TEST(ListenerTurnTest, AWorkerYieldsOnlyWhenConnectionsWaitForTheListenerOnItsCore) {
  constexpr int kBusy = ListenerTurn::kBusyPassEvents;
  const struct {
    const char* Name;
    int Events;
    int Mark;  // the listener's wait mark: 0 running, else its processor + 1
    int Fd;
    bool Waiting;
    bool Yields;
    int CpuReads, Polls;
  } cases[] = {
      {"a light pass (one client at a time)", kBusy - 1, 3 + 1, 7, true, false, 0, 0},
      {"a pass without events", 0, 3 + 1, 7, true, false, 0, 0},
      {"the listener runs", kBusy, 0, 7, true, false, 0, 0},
      {"no listening socket (stopping)", kBusy, 3 + 1, -1, true, false, 0, 0},
      {"the listener sleeps on another processor", kBusy, 5 + 1, 7, true, false, 1, 0},
      {"the listener sleeps on processor 0, the worker on 3", 4 * kBusy, 0 + 1, 7, true, false, 1,
       0},
      {"the listener sleeps here, no connection waits", kBusy, 3 + 1, 7, false, false, 1, 1},
      {"the listener sleeps here, connections wait", kBusy, 3 + 1, 7, true, true, 1, 1},
      {"a long pass, the listener sleeps here, connections wait", 256, 3 + 1, 7, true, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ListenerTurn turn;
    turn.WaitMark().store(c.Mark);
    turn.SetListeningFd(c.Fd);
    FakeProbe probe;
    probe.Waiting = c.Waiting;
    EXPECT_EQ(turn.AfterPass(c.Events, probe), c.Yields);
    EXPECT_EQ(probe.Yields, c.Yields ? 1 : 0);
    EXPECT_EQ(probe.CpuReads, c.CpuReads);
    EXPECT_EQ(probe.Polls, c.Polls);
    if (c.Polls != 0) EXPECT_EQ(probe.PolledFd, c.Fd);
  }
}

// The system's probe: a listening socket reads as waiting exactly while a connection is in its
// accept queue; the processor is one this process may run on.
TEST(ListenerTurnTest, TheSystemProbeSeesTheAcceptQueue) {
  ListenerTurn::Probe& probe = ListenerTurn::SystemProbe();
  // Listening unbound takes a free port on every address.
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::listen(listening, 16), 0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_FALSE(probe.ConnectionsWaiting(listening));
  const int client = platform::testing::RawConnect(std::to_string(ntohs(address.sin_port)));
  ASSERT_GE(client, 0);
  EXPECT_TRUE(probe.ConnectionsWaiting(listening));
  const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  EXPECT_FALSE(probe.ConnectionsWaiting(listening)) << "the queue is empty again";
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int cpu = probe.Processor();
  ASSERT_GE(cpu, 0);
  EXPECT_TRUE(CPU_ISSET(cpu, &allowed));
  probe.Yield();  // returns; nothing to check beyond that
  for (int fd : {accepted, client, listening}) ::close(fd);
}

}  // namespace
}  // namespace zv
