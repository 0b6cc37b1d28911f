/*
 * Blocks on an eventfd and turns each wake-up into a drain of the driver's pending entries, each
 * posted as its own heap copy. Signal and the destructor write to the same eventfd, so a shutdown
 * wakes the loop just as a report does.
 */
#include "engine/service/syn_flood_logging_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "engine/service/container_messages.h"
#include "platform/loop/event_loop.h"

namespace zv {

SYNFloodLoggingThread::SYNFloodLoggingThread(PacketDriverClient* driverClient,
                                             platform::HWND containerWindow)
    : driverClient(driverClient), FWindow(containerWindow) {
  event = ::eventfd(0, EFD_CLOEXEC);
  // The driver gets the event before Start, so the thread begins with its fields set.
  if (driverClient != nullptr && event >= 0) driverClient->SetSYNEvent(event);
  Start();
}

SYNFloodLoggingThread::~SYNFloodLoggingThread() {
  // The flag comes before the signal: Execute tests it right after its read, and a wake-up without
  // it could lead back into a blocking read and leave WaitFor hanging.
  Terminate();
  Signal();
  WaitFor();
  if (event >= 0) ::close(event);
}

void SYNFloodLoggingThread::Signal() {
  if (event < 0) return;
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(event, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void SYNFloodLoggingThread::Execute() {
  if (event < 0) return;
  while (!Terminated()) {
    uint64_t count = 0;
    const ssize_t n = ::read(event, &count, sizeof count);
    if (n < 0 && errno == EINTR) continue;
    if (Terminated()) break;
    if (driverClient == nullptr) continue;
    SynAttackerData entry;
    // One read resets the eventfd's counter, so several signals may arrive as one wake-up; hence
    // the loop until no entry is left.
    while (driverClient->GetSYNEntry(entry)) {
      platform::PostMessage(FWindow, WM_SYN_FLOOD_EVENT, std::make_unique<SynAttackerData>(entry), 0);
    }
  }
}

}  // namespace zv
