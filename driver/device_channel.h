// The driver's device on Linux: a SEQPACKET Unix socket carrying one command per message,
// {code, output length, input} -> {status, bytes, output}. Event handles travel as eventfds
// (SCM_RIGHTS) with the command that registers them.
//
// The server admits only root and the engine's user (SO_PEERCRED); its socket file belongs to
// root and the engine's group with mode 0660. Each connection is one open of the device.
// Threads: one accept thread and one thread per connection; answers of a connection are sent
// under that connection's send lock (a pass-through request may be answered from the adapter's
// thread).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zv::driver {

class ZvNdis;

struct DeviceServerOptions {
  std::string SocketPath;
  uid_t EngineUid = 0;  // admitted besides root; owner of the socket file (when not 0)
  gid_t EngineGid = 0;  // group of the socket file; its members are admitted too (when not 0)
};

class DeviceServer {
 public:
  DeviceServer(ZvNdis& driver, DeviceServerOptions options);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // True when a daemon answers on the socket: the path belongs to it, not to a new start.
  static bool Served(const std::string& socketPath);
  // Creates the socket (replacing a stale file) and starts accepting; false with a reason.
  bool Start(std::string& error);
  // Stops accepting, ends every connection and removes the socket file.
  void Stop();

 private:
  struct Connection;
  void AcceptLoop();
  // Root, the engine's user, or a member of the engine's group.
  bool PeerAdmitted(int fd) const;
  void Serve(std::shared_ptr<Connection> connection);

  ZvNdis& FDriver;
  const DeviceServerOptions FOptions;
  int FListenFd = -1;
  int FStopFd = -1;  // eventfd: readable once Stop was called
  std::thread FAcceptThread;
  struct Worker {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
    std::weak_ptr<Connection> Link;  // shut down by Stop, which a blocked answer waits for
  };
  std::mutex FLock;  // guards FWorkers
  std::list<Worker> FWorkers;  // connection threads; ended ones are joined at the next accept
};

// The caller's side of the device.
class DeviceClient {
 public:
  DeviceClient() = default;
  ~DeviceClient();
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;

  bool Connect(const std::string& socketPath, std::string& error);
  // Runs one command. Returns the status (STATUS_INVALID_PARAMETER also when the channel
  // fails); output gets the answer's bytes. eventFd, when not -1, is attached (not closed).
  uint32_t Control(uint32_t code, std::span<const uint8_t> input, uint32_t outputLength,
                   std::vector<uint8_t>& output, int eventFd = -1);

 private:
  int FFd = -1;
};

}  // namespace zv::driver
