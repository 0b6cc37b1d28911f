/*
 * Carries device commands over a Unix SOCK_SEQPACKET socket, one message for each request and each
 * reply. On the server, AcceptLoop admits peers by their credentials and gives each connection a
 * thread running Serve, which decodes requests and passes them to the driver; the completion
 * answers through the shared Connection. One eventfd tells these threads to stop, and Stop joins
 * them before closing it. DeviceClient is the other end: it sends a request and waits for its
 * reply.
 */
#include "driver/device_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/zvndis.h"
#include "protocol/redirector/device_request.h"
#include "protocol/redirector/zvndis_api.h"

namespace zv::driver {

namespace api = ndisapi;

namespace {

constexpr size_t kMaxRequestMessage = sizeof(api::DeviceRequestHeader) + api::kMaxDeviceInput;
constexpr size_t kMaxReplyMessage = sizeof(api::DeviceReplyHeader) + api::kMaxDeviceOutput;
// Room for the largest message on either side (the kernel caps it at twice wmem_max).
constexpr int kSocketBuffer = 2 * 1024 * 1024;

// A SOCK_SEQPACKET message must fit the send buffer whole, so both ends enlarge their buffers
// before exchanging messages.
void SizeBuffers(int fd) {
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // Leaves room for the terminating zero: with Linux's 108-byte sun_path, a path of 107 bytes fits
  // and one of 108 is refused.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Receives one message and at most one descriptor; extra descriptors are closed. Returns the
// message size, 0 at the end, -1 on error, or -2 for a message longer than the buffer.
ssize_t ReceiveMessage(int fd, std::vector<uint8_t>& buffer, int& receivedFd) {
  receivedFd = -1;
  iovec io{buffer.data(), buffer.size()};
  // Has room for four descriptors although one is wanted, so a few extra ones arrive and can be
  // closed. Beyond four, the kernel sets MSG_CTRUNC and the message is reported as -2.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the control header: on a 64-bit system a cmsg_len of 24 means (24 - 16)
    // / 4 = 2 descriptors.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int one;
      std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (receivedFd < 0)
        receivedFd = one;
      else
        close(one);
    }
  }
  // receivedFd may be set even with this result, so the caller has to close it in that case too.
  if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return -2;
  return n;
}

}  // namespace

// --- Server -----------------------------------------------------------------------------------

struct DeviceServer::Connection {
  int Fd = -1;
  std::mutex SendLock;  // guards sends on Fd and Fd's closing
  ~Connection() {
    if (Fd >= 0) close(Fd);
  }
  void Reply(uint32_t status, std::span<const uint8_t> output) {
    api::DeviceReplyHeader header{status, static_cast<uint32_t>(output.size())};
    // Header and output go out in one sendmsg, because the client expects both in the same
    // message.
    iovec io[2] = {{&header, sizeof(header)},
                   {const_cast<uint8_t*>(output.data()), output.size()}};
    msghdr message{};
    message.msg_iov = io;
    message.msg_iovlen = 2;
    std::lock_guard lock(SendLock);
    // A caller that went away gets no answer; its connection ends on the next read.
    [[maybe_unused]] const ssize_t n = sendmsg(Fd, &message, MSG_NOSIGNAL);
  }
};

DeviceServer::DeviceServer(ZvNdis& driver, DeviceServerOptions options)
    : FDriver(driver), FOptions(std::move(options)) {}

DeviceServer::~DeviceServer() { Stop(); }

bool DeviceServer::Served(const std::string& socketPath) {
  sockaddr_un address;
  if (!FillAddress(socketPath, address)) return false;
  const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  // A successful connect proves that a listener exists; a socket file left behind by a dead
  // process refuses it.
  const bool answered = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(probe);
  return answered;
}

bool DeviceServer::Start(std::string& error) {
  sockaddr_un address;
  if (!FillAddress(FOptions.SocketPath, address)) {
    error = "socket path too long or empty: " + FOptions.SocketPath;
    return false;
  }
  FListenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  FStopFd = eventfd(0, EFD_CLOEXEC);
  if (FListenFd < 0 || FStopFd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // A socket someone still answers on belongs to a running daemon; anything else is stale.
  if (Served(FOptions.SocketPath)) {
    error = "another zvndis serves " + FOptions.SocketPath;
    // Resetting the descriptor also matters for Stop, which unlinks the path whenever FListenFd is
    // open and would remove the running daemon's socket.
    close(FListenFd);
    FListenFd = -1;
    return false;
  }
  // Needed before bind, which fails if the path exists.
  unlink(FOptions.SocketPath.c_str());
  // Nobody may connect between bind and chmod: the file starts without permissions. The file
  // belongs to the engine's user (root when none is named) and group, so each can open it; who
  // is served is still decided by the peer's credentials.
  const mode_t old = umask(0777);
  const int bound = bind(FListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  umask(old);
  if (bound != 0 ||
      chown(FOptions.SocketPath.c_str(), FOptions.EngineUid, FOptions.EngineGid) != 0 ||
      chmod(FOptions.SocketPath.c_str(), 0660) != 0 || listen(FListenFd, 16) != 0) {
    error = FOptions.SocketPath + ": " + std::strerror(errno);
    return false;
  }
  // Started last, when the socket is already listening and a failure can no longer occur.
  FAcceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

void DeviceServer::Stop() {
  if (FStopFd >= 0) {
    // Nobody reads the eventfd, so it stays readable and this one write wakes the accept loop and
    // every serving thread.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(FStopFd, &one, sizeof(one));
  }
  // Joined first, so that no worker can be added after the list is taken below.
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(FLock);
    // Taken out under the lock but joined without it.
    workers.swap(FWorkers);
  }
  // A caller that never reads its answers leaves its thread blocked in a send; shutting the
  // socket down ends that send, so the daemon still stops.
  for (auto& worker : workers)
    if (const auto connection = worker.Link.lock()) shutdown(connection->Fd, SHUT_RDWR);
  for (auto& worker : workers) worker.Thread.join();
  if (FListenFd >= 0) {
    close(FListenFd);
    unlink(FOptions.SocketPath.c_str());
    FListenFd = -1;
  }
  // Closed only after all joins, since the threads poll it. Setting it to -1 lets the destructor
  // call Stop again without effect.
  if (FStopFd >= 0) close(FStopFd);
  FStopFd = -1;
}

bool DeviceServer::PeerAdmitted(int fd) const {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  if (peer.uid == 0 || peer.uid == FOptions.EngineUid) return true;
  // A member of the engine's group (a service with a dynamic user joins it as a supplementary
  // group; its user id is not known in advance).
  if (FOptions.EngineGid == 0) return false;
  if (peer.gid == FOptions.EngineGid) return true;
  gid_t groups[256];
  length = sizeof(groups);
  // length is in bytes and comes back as the size used: 12 means 3 groups. A peer with more than
  // 256 groups makes the call fail and is refused.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &length) != 0) return false;
  return std::find(groups, groups + length / sizeof(gid_t), FOptions.EngineGid) !=
         groups + length / sizeof(gid_t);
}

void DeviceServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{FListenFd, POLLIN, 0}, {FStopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a pending connection does not delay the stop.
    if (fds[1].revents) return;
    const int fd = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!PeerAdmitted(fd)) {
      close(fd);
      continue;
    }
    SizeBuffers(fd);
    auto connection = std::make_shared<Connection>();
    connection->Fd = fd;
    std::lock_guard lock(FLock);
    // Finished threads are collected here, at the next connection, or else by Stop. Done is set
    // after Serve returns, so this join waits only for the thread's last steps.
    for (auto it = FWorkers.begin(); it != FWorkers.end();) {
      if (it->Done->load()) {
        it->Thread.join();
        it = FWorkers.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    FWorkers.push_back({std::thread([this, connection, done] {
                          Serve(connection);
                          *done = true;
                        }),
                        done, connection});
  }
}

void DeviceServer::Serve(std::shared_ptr<Connection> connection) {
  FDriver.OpenDevice();
  // One spare byte lets an input one byte over the limit arrive whole and be judged by its length;
  // anything longer comes back as -2.
  std::vector<uint8_t> buffer(kMaxRequestMessage + 1);
  for (;;) {
    pollfd fds[2] = {{connection->Fd, POLLIN, 0}, {FStopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Leaves by break, as do the other exits, so that CloseDevice always balances OpenDevice.
    if (fds[1].revents) break;
    int eventFd;
    const ssize_t n = ReceiveMessage(connection->Fd, buffer, eventFd);
    if (n == 0 || n == -1) {
      if (eventFd >= 0) close(eventFd);
      break;
    }
    // Also catches -2. Since each message is separate, the next one can still be read correctly,
    // so the connection goes on after the error reply.
    if (n < static_cast<ssize_t>(sizeof(api::DeviceRequestHeader))) {
      if (eventFd >= 0) close(eventFd);
      connection->Reply(api::STATUS_INVALID_PARAMETER, {});
      continue;
    }
    api::DeviceRequestHeader header;
    std::memcpy(&header, buffer.data(), sizeof(header));
    DeviceCommand command;
    command.Code = header.Code;
    command.OutputLength = header.OutputLength;
    command.Input.assign(buffer.begin() + sizeof(header), buffer.begin() + n);
    // eventFd is -1 when the message brought no descriptor.
    command.Event = platform::ndis::NdisEvent::FromDescriptor(eventFd);
    FDriver.DeviceControl(std::move(command),
                          [connection](uint32_t status, std::span<const uint8_t> output) {
                            connection->Reply(status, output);
                          });
  }
  FDriver.CloseDevice();
}

// --- Client -----------------------------------------------------------------------------------

DeviceClient::~DeviceClient() {
  if (FFd >= 0) close(FFd);
}

bool DeviceClient::Connect(const std::string& socketPath, std::string& error) {
  sockaddr_un address;
  if (!FillAddress(socketPath, address)) {
    error = "socket path too long or empty";
    return false;
  }
  FFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (FFd < 0 || connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    error = socketPath + ": " + std::strerror(errno);
    return false;
  }
  SizeBuffers(FFd);
  return true;
}

uint32_t DeviceClient::Control(uint32_t code, std::span<const uint8_t> input,
                               uint32_t outputLength, std::vector<uint8_t>& output, int eventFd) {
  // Failures to send or receive return the same status as a refused command, with output empty.
  // Replies carry no request number, so calls on one client must not overlap.
  output.clear();
  if (FFd < 0) return api::STATUS_INVALID_PARAMETER;
  if (!api::SendDeviceRequest(FFd, code, input.data(), input.size(), outputLength, eventFd))
    return api::STATUS_INVALID_PARAMETER;
  std::vector<uint8_t> reply(kMaxReplyMessage + 1);
  int strayFd;
  const ssize_t n = ReceiveMessage(FFd, reply, strayFd);
  if (strayFd >= 0) close(strayFd);
  api::DeviceReplyHeader answer;
  // Compared as signed, so the results -1 and -2 fail here along with an end of stream and a short
  // message.
  if (n < static_cast<ssize_t>(sizeof(answer))) return api::STATUS_INVALID_PARAMETER;
  std::memcpy(&answer, reply.data(), sizeof(answer));
  // The size in the header must match the bytes received and stay within what was asked for.
  if (answer.Bytes != static_cast<size_t>(n) - sizeof(answer) || answer.Bytes > outputLength)
    return api::STATUS_INVALID_PARAMETER;
  output.assign(reply.begin() + sizeof(answer), reply.begin() + n);
  return answer.Status;
}

}  // namespace zv::driver
