// TThread: a thread with its own event loop.
//
// Threads and ownership:
// - The constructor creates the thread's EventLoop, so ThreadID() can be posted to at once; the
//   thread itself starts with Start() (call it after the derived object is fully built).
// - Execute runs on the new thread with EventLoop::Current() == Loop(). When Execute returns the
//   loop's queue is closed (later posts fail, queued payloads are freed) and the running flag
//   drops; ExitCode() is STILL_ACTIVE (259) until then.
// - FreeOnTerminate: the thread deletes its object when Execute returns (the engine's workers and
//   failed listeners); nobody may touch the object after that. Otherwise the destructor joins;
//   a derived class whose Execute uses its own members ends it (Terminate, WM_QUIT, WaitFor)
//   in its own destructor, before those members go.
// - Terminate only sets the flag (any thread); the thread's own loop decides when to look at it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/loop/event_loop.h"

namespace zv::platform {

inline constexpr std::uint32_t STILL_ACTIVE = 259;

class TThread {
 public:
  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the thread once; later calls do nothing.
  void Start();
  void Terminate() { FTerminated.store(true, std::memory_order_release); }
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // True from Start until Execute has returned.
  bool Running() const { return FRunning.load(std::memory_order_acquire); }
  // STILL_ACTIVE while running, else the value given to SetReturnValue (0 by default).
  std::uint32_t ExitCode() const;
  ThreadId ThreadID() const { return FLoop->Id(); }
  EventLoop& Loop() { return *FLoop; }
  // Must be set before Start.
  bool FreeOnTerminate = false;
  // Blocks until Execute has returned (not for FreeOnTerminate threads).
  void WaitFor();

 protected:
  virtual void Execute() = 0;
  void SetReturnValue(std::uint32_t value) { FReturnValue = value; }

 private:
  void Run();
  std::shared_ptr<EventLoop> FLoop;
  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FStarted{false};
  std::uint32_t FReturnValue = 0;
};

}  // namespace zv::platform
