/*
 * Accepts a descriptor as an event only after its link under /proc/self/fd shows an eventfd; the
 * object then owns it and closes it when the last shared pointer goes.
 */
#include "platform/ndis/ndis_event.h"

#include <unistd.h>

#include <cstdint>
#include <string>

namespace zv::platform::ndis {

namespace {
bool IsEventFd(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[64];
  const ssize_t n = readlink(link.c_str(), target, sizeof(target));
  // readlink adds no terminating zero, so the string is built from the returned length.
  return n > 0 && std::string(target, static_cast<size_t>(n)) == "anon_inode:[eventfd]";
}
}  // namespace

std::shared_ptr<NdisEvent> NdisEvent::FromDescriptor(int fd) {
  if (fd < 0) return nullptr;
  if (!IsEventFd(fd)) {
    close(fd);
    return nullptr;
  }
  return std::shared_ptr<NdisEvent>(new NdisEvent(fd));
}

NdisEvent::~NdisEvent() { close(FFd); }

void NdisEvent::Signal() const {
  const uint64_t one = 1;
  // A full counter (2^64 - 2 unread signals) cannot take more; the reader is awake anyway.
  [[maybe_unused]] const ssize_t n = write(FFd, &one, sizeof(one));
}

}  // namespace zv::platform::ndis
