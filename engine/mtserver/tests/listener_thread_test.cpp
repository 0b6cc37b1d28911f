// The listener thread's scheduling: the batch policy with the raised nice value on the listener,
// the ordinary policy with the same nice value on a worker it starts.
#include "engine/mtserver/listener_thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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

}  // namespace
}  // namespace zv
