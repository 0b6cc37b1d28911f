// The thread that waits for the packet driver's SYN-flood reports and hands each one to the
// container's window, where the proxy listening on the attacked port logs it.
//
// The thread blocks on an eventfd. When a driver client exists the eventfd is given to it
// (SetSYNEvent), and after each signal every pending report is read (GetSYNEntry) and posted to
// the container's window as WM_SYN_FLOOD_EVENT; the dispatch itself runs on the service thread,
// so this thread never reads the proxy lists. Ending: Terminate, signal, join (the destructor).
#pragma once

#include <atomic>

#include "engine/service/engine_parts.h"
#include "platform/loop/message.h"
#include "platform/loop/thread.h"

namespace zv {

class SYNFloodLoggingThread : public platform::TThread {
 public:
  // Starts at once. driverClient may be null (no driver: the thread only waits for its end).
  SYNFloodLoggingThread(PacketDriverClient* driverClient, platform::HWND containerWindow);
  // Ends the thread (terminate flag, signal, wait) and closes the event.
  ~SYNFloodLoggingThread() override;

  // Wakes the thread as the driver does.
  void Signal();
  int EventFd() const { return event; }

 protected:
  void Execute() override;

 private:
  PacketDriverClient* driverClient;
  platform::HWND FWindow;
  int event = -1;
};

}  // namespace zv
