// The worker pool of one listener (a reverse-proxy site's or a content proxy's): one worker per
// processor at start,
// one more whenever every worker already holds `ClientsPerThread` connections, and idle workers
// ended while the pool holds more than a limit that follows the rate of finished connections.
//
// The pool is a template over its worker type so that its choices can be tested without threads;
// each listener names its worker type and the tick message its workers read. A worker type
// offers: bool Terminated() const; bool Running() const; void EndWorker() (terminate flag, then
// WM_QUIT); bool PostWorkerMessage(platform::UINT message) (no arguments, posted once).
//
// Threads: the pool and its containers are used only on the listener's thread; no locks.
// Ownership: the pool owns its workers. An ended worker is kept until its thread has gone
// (reaped on a later tick, or joined when the pool is destroyed), so no thread outlives the
// listener that started it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/loop/message.h"

namespace zv {

// Processors this process may use: its affinity set within its cgroup's CPU quota (at least 1).
std::int32_t ProcessorCount();

// The number of workers above which idle workers are ended, for `handedBackLastSecond`
// connections handed back in the last whole second: all of `maxThreadsPooled` above 4096, half
// above 2048, a quarter above 1024, an eighth above 512, else a sixteenth; never below the
// processor count.
std::int32_t WorkerLimit(std::uint32_t handedBackLastSecond, std::int32_t maxThreadsPooled,
                         std::int32_t processorCount);

// One worker of the pool and the connections handed to it and not yet handed back.
template <class Worker>
struct BasicThreadContainer {
  std::unique_ptr<Worker> worker;
  std::int32_t connectionCount = 0;
};

template <class Worker>
class BasicThreadManager {
 public:
  using Container = BasicThreadContainer<Worker>;
  // Builds and starts one worker.
  using WorkerFactory = std::function<std::unique_ptr<Worker>()>;

  // Starts `processorCount` workers. `tickMessage` is the thread message a busy worker gets on
  // every listener tick.
  BasicThreadManager(std::int32_t clientsPerThread, std::int32_t maxThreadsPooled,
                     std::int32_t processorCount, platform::UINT tickMessage,
                     WorkerFactory makeWorker)
      : FProcessorCount(processorCount < 1 ? 1 : processorCount),
        FTickMessage(tickMessage),
        FClientsPerThread(clientsPerThread),
        FMaxThreadsPooled(maxThreadsPooled),
        FMakeWorker(std::move(makeWorker)) {
    // Before the first tick the limit is that of a quiet second.
    FWorkerLimit = WorkerLimit(0, FMaxThreadsPooled, FProcessorCount);
    for (std::int32_t i = 0; i < FProcessorCount; ++i) AddContainer();
  }
  // Ends every worker and waits for their threads.
  ~BasicThreadManager() { ReleaseAllWorkers(); }
  BasicThreadManager(const BasicThreadManager&) = delete;
  BasicThreadManager& operator=(const BasicThreadManager&) = delete;

  // The worker for a new connection: the first least-loaded worker that is not terminated, or a
  // new one when every worker holds `ClientsPerThread` connections already.
  Worker* PickWorkerThread() {
    Container* pick = nullptr;
    for (auto& container : FWorkers) {
      if (container->worker->Terminated()) continue;
      if (pick == nullptr || container->connectionCount < pick->connectionCount) pick = container.get();
    }
    if (pick == nullptr || pick->connectionCount >= FClientsPerThread) pick = AddContainer();
    ++pick->connectionCount;
    return pick->worker.get();
  }

  // A connection of `worker` has been handed back; an idle worker beyond the limit is ended.
  void ReleaseWorkerThread(Worker* worker) {
    ++FHandedBackThisSecond;
    for (std::size_t i = 0; i < FWorkers.size(); ++i) {
      Container& container = *FWorkers[i];
      if (container.worker.get() != worker) continue;
      --container.connectionCount;
      if (static_cast<std::int32_t>(FWorkers.size()) > FWorkerLimit && container.connectionCount <= 0) {
        EndContainer(i);
      }
      return;
    }
  }

  // Every listener tick (200 ms): recomputes the limit, ticks the busy workers and ends idle
  // workers beyond the limit.
  void ResizeWorkerPool() {
    FMilliseconds += 200;
    if (FMilliseconds % 1000 == 0) {
      FHandedBackLastSecond = FHandedBackThisSecond;
      FHandedBackThisSecond = 0;
    }
    FWorkerLimit = WorkerLimit(FHandedBackLastSecond, FMaxThreadsPooled, FProcessorCount);
    for (std::size_t i = FWorkers.size(); i-- > 0;) {
      if (FWorkers[i]->connectionCount != 0) {
        FWorkers[i]->worker->PostWorkerMessage(FTickMessage);
      } else if (static_cast<std::int32_t>(FWorkers.size()) > FWorkerLimit) {
        EndContainer(i);
      }
    }
    std::erase_if(FEnding, [](const std::unique_ptr<Worker>& worker) { return !worker->Running(); });
  }

  // Posts a message without arguments to every worker, once.
  void PostToAllWorkers(platform::UINT message) {
    for (auto& container : FWorkers) container->worker->PostWorkerMessage(message);
  }

  // Ends every worker, the last first, and waits for their threads.
  void ReleaseAllWorkers() {
    while (!FWorkers.empty()) EndContainer(FWorkers.size() - 1);
    FEnding.clear();
  }

  const std::vector<std::unique_ptr<Container>>& Workers() const { return FWorkers; }
  std::int32_t CurrentWorkerLimit() const { return FWorkerLimit; }

 private:
  Container* AddContainer() {
    auto container = std::make_unique<Container>();
    container->worker = FMakeWorker();
    FWorkers.push_back(std::move(container));
    return FWorkers.back().get();
  }
  // Tells the worker to end and keeps it until its thread has gone; the container goes now.
  void EndContainer(std::size_t index) {
    std::unique_ptr<Worker> worker = std::move(FWorkers[index]->worker);
    FWorkers.erase(FWorkers.begin() + static_cast<std::ptrdiff_t>(index));
    worker->EndWorker();
    FEnding.push_back(std::move(worker));
  }

  const std::int32_t FProcessorCount;
  const platform::UINT FTickMessage;
  std::uint32_t FHandedBackLastSecond = 0;
  std::uint32_t FHandedBackThisSecond = 0;
  std::int32_t FWorkerLimit = 0;
  std::uint64_t FMilliseconds = 0;
  const std::int32_t FClientsPerThread;
  const std::int32_t FMaxThreadsPooled;
  WorkerFactory FMakeWorker;
  std::vector<std::unique_ptr<Container>> FWorkers;  // in order of creation
  std::vector<std::unique_ptr<Worker>> FEnding;      // told to end, thread not yet gone
};

}  // namespace zv
