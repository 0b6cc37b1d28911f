// An event user space registers with the driver: an eventfd the driver signals. Made from a
// descriptor received from the caller; anything but an eventfd is refused.
#pragma once

#include <memory>

namespace zv::platform::ndis {

class NdisEvent {
 public:
  // Takes ownership of fd. Returns null (and closes fd) when fd is not an eventfd.
  static std::shared_ptr<NdisEvent> FromDescriptor(int fd);
  ~NdisEvent();
  NdisEvent(const NdisEvent&) = delete;
  NdisEvent& operator=(const NdisEvent&) = delete;

  // Adds one to the eventfd's counter, waking a reader.
  void Signal() const;
  int Descriptor() const { return FFd; }

 private:
  explicit NdisEvent(int fd) : FFd(fd) {}
  int FFd;
};

}  // namespace zv::platform::ndis
