#include "engine/mtserver/listening_ports.h"

#include <algorithm>
#include <mutex>

namespace zv {

namespace {

// Guards Ports(). A leaf lock: nothing else is taken while it is held.
std::mutex& PortsLock() {
  static std::mutex lock;
  return lock;
}

// One entry per listening socket.
std::vector<uint16_t>& Ports() {
  static std::vector<uint16_t> ports;
  return ports;
}

}  // namespace

void EnterListeningPort(uint16_t port) {
  const std::lock_guard<std::mutex> hold(PortsLock());
  Ports().push_back(port);
}

void LeaveListeningPort(uint16_t port) {
  const std::lock_guard<std::mutex> hold(PortsLock());
  std::vector<uint16_t>& ports = Ports();
  const auto it = std::find(ports.begin(), ports.end(), port);
  if (it != ports.end()) ports.erase(it);
}

std::vector<uint16_t> EngineListeningPorts() {
  std::vector<uint16_t> copy;
  {
    const std::lock_guard<std::mutex> hold(PortsLock());
    copy = Ports();
  }
  std::sort(copy.begin(), copy.end());
  copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
  return copy;
}

}  // namespace zv
