// A fixed-answer HTTP/1.1 keep-alive server for load tests, in two builds of the same work:
//   layer     - on the engine's socket layer: the listening socket accepts on the owner thread,
//               hands each connection to one of N worker threads (detach/attach, thread messages)
//               and gets it back when it ends, exactly as the proxies do;
//   reference - a trivial hand-written epoll server: one acceptor thread, N epoll worker threads.
// Both answer every request (a header block ending in an empty line) with the same response.
// Usage: sockets_bench_server layer|reference <workers>. Prints "PORT <n>" and serves until its
// standard input closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/mtserver/wsocket_mts.h"
#include "platform/loop/thread.h"

namespace {

// The body "Hello, world!" is 13 bytes, the number Content-Length states; change both together, or
// a keep-alive client loses the place where the next answer starts.
const char kAnswer[] =
    "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
    "Connection: keep-alive\r\n\r\nHello, world!";
// sizeof counts the terminating zero, which must not go out on the wire.
constexpr std::size_t kAnswerLength = sizeof kAnswer - 1;

// Counts complete header blocks in a byte stream that may split "\r\n\r\n" across reads.
struct RequestCounter {
  // Stays between 0 and 3 from one call to the next.
  int Matched = 0;  // how much of "\r\n\r\n" ends the data seen so far
  // Returns how many blocks end within this piece, carrying a partial ending over in Matched:
  // "\r\n\r" in one read leaves 3, and a "\n" opening the next read completes the request. Bodies
  // are not recognised, so the count holds for requests without one.
  int Feed(const char* data, std::size_t length) {
    static const char kEnd[] = "\r\n\r\n";
    int requests = 0;
    for (std::size_t i = 0; i < length; ++i) {
      char c = data[i];
      if (c == kEnd[Matched]) {
        if (++Matched == 4) {
          ++requests;
          Matched = 0;
        }
      } else {
        // A '\r' that breaks a match may itself begin the real ending: in "\r\r\n\r\n" the second
        // '\r' restarts at 1 and the block is still counted.
        Matched = c == '\r' ? 1 : 0;
      }
    }
    return requests;
  }
};

// ================================================================================================
// On the socket layer

using namespace zv;
using namespace zv::platform;

// Owner to worker: wParam is the connection, lParam its socket handle.
constexpr UINT WM_NEW_CONNECTION = WM_APP + 120;
// Worker to owner: wParam is the connection that ended.
constexpr UINT WM_CONNECTION_FINISHED = WM_APP + 103;

// Counter and buffer travel with the connection, since one header block may arrive over several
// OnDataAvailable calls.
class BenchConnection : public TWSocketMTClient {
 public:
  RequestCounter Counter;
  char Buffer[16384];
};

// Serves the connections posted to it from its own message loop until WM_QUIT. Owner and Server
// must be set before Start, because Execute reads them on the new thread.
class LayerWorker : public TThread {
 public:
  ThreadId Owner = 0;
  TCustomWSocketMTServer* Server = nullptr;

 protected:
  void Execute() override {
    Loop().RunMessageLoop([this](Message& msg) {
      if (msg.message != WM_NEW_CONNECTION) return;
      auto* connection = reinterpret_cast<BenchConnection*>(msg.wParam);
      // Pairs with the ThreadDetach the owner made before posting; the way back has the same pair,
      // with the roles swapped.
      connection->ThreadAttach();
      connection->ClearSessionClosedFlag();
      // The object may come from the idle list. A Matched of 2 left by the former client would
      // make a bare "\r\n" count as a request.
      connection->Counter = RequestCounter();
      connection->BufSize = sizeof connection->Buffer;
      connection->OnDataAvailable = [](TWSocket* s, std::uint16_t) {
        auto* c = static_cast<BenchConnection*>(s);
        int n = c->Receive(c->Buffer, sizeof c->Buffer);
        if (n <= 0) return;
        // One read can hold several pipelined requests: two and a half blocks give two answers now
        // and the third once its end arrives.
        for (int requests = c->Counter.Feed(c->Buffer, static_cast<std::size_t>(n)); requests > 0; --requests)
          c->Send(kAnswer, static_cast<int>(kAnswerLength));
      };
      connection->OnSessionClosed = [this](TWSocket* s, std::uint16_t) {
        // Detach comes before the post, because the owner attaches the connection when it handles
        // the message and may then hand it to another worker.
        s->ThreadDetach();
        PostThreadMessage(Owner, WM_CONNECTION_FINISHED, s, 0);
      };
      if (!Server->AfterClientCreated(connection, 0, static_cast<TSocket>(msg.lParam))) connection->Close();
    });
  }
};

// Runs the listener on the calling thread and spreads connections over the workers. The accept
// callback and the message loop below share this thread, so 'all', 'idle' and 'next' need no lock.
int RunLayer(int workers) {
  TWSocketMTServer listener;
  listener.Addr = "127.0.0.1";
  // Port 0 lets the system choose a free port, which is known only after Listen.
  listener.Port = "0";
  listener.ListenBacklog = 1024;
  std::vector<std::unique_ptr<LayerWorker>> pool;
  for (int i = 0; i < workers; ++i) {
    pool.push_back(std::make_unique<LayerWorker>());
    pool.back()->Owner = GetCurrentThreadId();
    pool.back()->Server = &listener;
    pool.back()->Start();
  }
  // Owns every connection until the run ends, while 'idle' merely points at the finished ones. It
  // grows only when none is idle, so its size is the highest number in use at one time.
  std::vector<std::unique_ptr<BenchConnection>> all;
  std::vector<BenchConnection*> idle;
  std::size_t next = 0;
  listener.OnCreateClient = [&](TCustomWSocketMTServer*, TSocket handle) {
    BenchConnection* connection;
    if (idle.empty()) {
      all.push_back(std::make_unique<BenchConnection>());
      connection = all.back().get();
    } else {
      connection = idle.back();
      idle.pop_back();
    }
    connection->Dup(handle);
    connection->ThreadDetach();
    listener.AddClientToList(connection);
    // Posted last, since from here on the worker uses the connection. Workers take turns: with
    // three of them the order is 0, 1, 2, 0.
    PostThreadMessage(pool[next++ % pool.size()]->ThreadID(), WM_NEW_CONNECTION, connection, handle);
  };
  listener.Listen();
  std::printf("PORT %s\n", listener.GetXPort().c_str());
  // Output to a pipe is buffered, so without the flush the reader would wait for the port.
  std::fflush(stdout);

  // Standard input closing ends the run.
  struct StdinWatch : IoHandler {
    bool Closed = false;
    void HandleIo(std::uint32_t) override {
      char c[256];
      // End of input and a read error both stop the run; bytes that do arrive are discarded.
      if (::read(0, c, sizeof c) <= 0) Closed = true;
    }
  } watch;
  EventLoop& loop = EventLoop::Current();
  loop.AddFd(0, &watch, EPOLLIN);
  Message msg;
  while (!watch.Closed) {
    loop.Poll(-1);
    while (loop.PeekMessage(msg)) {
      if (msg.hwnd != 0) {
        EventLoop::DispatchMessage(msg);
      } else if (msg.message == WM_CONNECTION_FINISHED) {
        auto* connection = reinterpret_cast<BenchConnection*>(msg.wParam);
        // The owner takes the connection back before it touches the client list, and offers it for
        // reuse last.
        connection->ThreadAttach();
        listener.RemoveClientFromList(connection);
        idle.push_back(connection);
      }
    }
  }
  // The loop holds a pointer to 'watch', a local of this function.
  loop.RemoveFd(0);
  listener.Close();
  // All workers are told to quit before the first wait, so they wind down side by side.
  for (auto& worker : pool) PostThreadMessage(worker->ThreadID(), WM_QUIT, 0, 0);
  for (auto& worker : pool) worker->WaitFor();
  listener.FClientList.clear();  // the objects belong to 'all'
  return 0;
}

// ================================================================================================
// Trivial epoll reference

struct RefConnection {
  int Fd;
  RequestCounter Counter;
};

// Serves one epoll set in which a null data pointer marks the handoff pipe and any other pointer
// is a RefConnection.
void ReferenceWorker(int epollFd, int handoffFd) {
  epoll_event events[256];
  char buffer[16384];
  std::vector<std::unique_ptr<RefConnection>> connections;
  for (;;) {
    // A wait interrupted by a signal returns -1, which skips the loop below and waits again.
    int n = epoll_wait(epollFd, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        int fd;
        // The pipe does not block, so this empties it and stops when nothing is left. Writes this
        // small are atomic, so a descriptor never arrives in halves.
        while (::read(handoffFd, &fd, sizeof fd) == sizeof fd) {
          // Descriptors are never negative, which leaves -1 free as the stop mark.
          if (fd < 0) return;
          auto* connection = new RefConnection{fd, {}};
          epoll_event ev{};
          // Level-triggered: data beyond one buffer is reported again by the next wait.
          ev.events = EPOLLIN;
          ev.data.ptr = connection;
          epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
        }
        continue;
      }
      auto* connection = static_cast<RefConnection*>(events[i].data.ptr);
      ssize_t got = ::recv(connection->Fd, buffer, sizeof buffer, 0);
      // Zero means the peer closed, a negative value an error. A descriptor appears at most once
      // in a batch, so no later event points at the deleted object.
      if (got <= 0) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, connection->Fd, nullptr);
        ::close(connection->Fd);
        delete connection;
        continue;
      }
      // MSG_NOSIGNAL turns a send to a vanished peer into an error instead of a SIGPIPE that would
      // end the process.
      for (int requests = connection->Counter.Feed(buffer, static_cast<std::size_t>(got)); requests > 0; --requests)
        ::send(connection->Fd, kAnswer, kAnswerLength, MSG_NOSIGNAL);
    }
  }
}

int RunReference(int workers) {
  int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd, 1024) != 0)
    return 1;
  // The bind used port 0, so the chosen port has to be read back.
  socklen_t length = sizeof address;
  getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("PORT %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  std::vector<std::thread> threads;
  std::vector<int> handoff;
  for (int i = 0; i < workers; ++i) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_NONBLOCK) != 0) return 1;
    int epollFd = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, pipeFds[0], &ev);
    handoff.push_back(pipeFds[1]);
    threads.emplace_back(ReferenceWorker, epollFd, pipeFds[0]);
  }
  std::thread acceptor([&] {
    std::size_t next = 0;
    for (;;) {
      int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) return;
      // Keeps small answers from waiting for the acknowledgement of earlier ones.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The descriptor now belongs to the worker that reads it, which also closes it.
      ssize_t written = ::write(handoff[next++ % handoff.size()], &fd, sizeof fd);
      (void)written;
    }
  });
  char c[256];
  while (::read(0, c, sizeof c) > 0) {
  }
  ::shutdown(listenFd, SHUT_RDWR);
  // The shutdown makes the blocked accept fail, which ends the acceptor. Joining it first ensures
  // that no descriptor is written behind the stop mark.
  acceptor.join();
  for (int fd : handoff) {
    int stop = -1;
    ssize_t written = ::write(fd, &stop, sizeof stop);
    (void)written;
  }
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s layer|reference <workers>\n", argv[0]);
    return 2;
  }
  int workers = std::atoi(argv[2]);
  // atoi gives 0 for text that is no number; at least one worker is needed, as both modes take a
  // remainder by the worker count.
  if (workers < 1) workers = 1;
  if (std::strcmp(argv[1], "layer") == 0) return RunLayer(workers);
  if (std::strcmp(argv[1], "reference") == 0) return RunReference(workers);
  return 2;
}
