// Raw connections from one loopback address that hold a listener's every place: with request
// heads they never finish, or with whole requests a back end never answers. For the tests of who
// a full listener refuses.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace zv::e2e {

// A connection from `source` (a loopback address: 127.0.0.2, ...) to 127.0.0.1:port; -1 when
// it cannot be made.
inline int ConnectFrom(const char* source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    return fd;
  }
  close(fd);
  return -1;
}

// Whether the peer has answered or closed fd (it is readable) within `limitMs`.
inline bool PeerSpoke(int fd, int limitMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, limitMs) > 0;
}

// What the peer sends on fd until it closes, or nothing more comes for 10 s.
inline std::string ReadToClose(int fd) {
  std::string in;
  char buffer[4096];
  while (PeerSpoke(fd, 10000)) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<size_t>(n));
  }
  return in;
}

inline constexpr char OverloadAnswer[] =
    "HTTP/1.0 503 Service Unavailable\r\nContent-type: text/plain\r\nContent-length: 48\r\n\r\n"
    "Proxy server overloaded. Please try again later.";

// `Places` connections from `Source` to a listener, each having sent `Text` (the start of a head,
// or a whole request to a back end that never answers).
class HeldListener {
 public:
  HeldListener(const char* source, int port, int places, std::string text)
      : Source(source), Port(port), Places(places), Text(std::move(text)) {}
  ~HeldListener() { Release(); }
  HeldListener(const HeldListener&) = delete;
  HeldListener& operator=(const HeldListener&) = delete;

  // Opens connections until `Places` of them are open and `full()` says that the listener holds
  // them all (a connection the listener refused or closed is replaced); false when that is not
  // so within `limit`.
  bool Fill(const std::function<bool()>& full, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (size_t i = Fds.size(); i-- > 0;) {
        if (PeerSpoke(Fds[i], 0)) {
          close(Fds[i]);
          Fds.erase(Fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      while (static_cast<int>(Fds.size()) < Places) {
        const int fd = ConnectFrom(Source, Port);
        if (fd < 0) return false;
        send(fd, Text.data(), Text.size(), MSG_NOSIGNAL);
        Fds.push_back(fd);
      }
      if (full() && !AnyClosed()) return true;
      poll(nullptr, 0, 50);
    }
    return false;
  }
  // Fill until a further connection from the same address asking `request` (a whole request
  // that closes) gets the overload answer: the listener is full of these connections.
  bool FillUntilRefused(const std::string& request, std::chrono::milliseconds limit) {
    return Fill([&] { return AskAgain(request) == OverloadAnswer; }, limit);
  }
  // After a newcomer was let in: the oldest connection was closed for it, and room is made
  // oldest first, so the newest stays. (A refused connection is counted until its answer has
  // gone, so on a slow machine a second oldest may be closed as well.) One of the newest may
  // not have held a place at all: on a slow machine the listener can refuse it while the
  // connection refused before it still counts, and its overload answer can come after the
  // refusal that told `Fill` the listener was full; such a connection is no held one closed.
  void ExpectOnlyTheOldestClosed() const {
    ASSERT_GE(Fds.size(), 2u);
    EXPECT_TRUE(PeerSpoke(Fds[0], 5000)) << "the oldest makes room";
    size_t closed = 1;
    while (closed < Fds.size() && PeerSpoke(Fds[closed], 0)) ++closed;
    size_t stayed = 0;
    for (size_t i = closed; i < Fds.size(); ++i) {
      if (!PeerSpoke(Fds[i], 200)) {
        ++stayed;
        continue;
      }
      const std::string got = ReadToClose(Fds[i]);
      EXPECT_EQ(got, OverloadAnswer) << i << " stays: a held connection was closed (it got \""
                                     << got.substr(0, 80) << "\")";
    }
    EXPECT_GT(stayed, 0u) << "the newest held connection stays";
  }
  bool AnyClosed() const {
    for (int fd : Fds) {
      if (PeerSpoke(fd, 0)) return true;
    }
    return false;
  }
  // One more connection from the same address with a whole request: its answer.
  std::string AskAgain(const std::string& request) const {
    const int fd = ConnectFrom(Source, Port);
    if (fd < 0) return "";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = ReadToClose(fd);
    close(fd);
    return answer;
  }
  void Release() {
    for (int fd : Fds) close(fd);
    Fds.clear();
  }

  const char* const Source;
  const int Port;
  const int Places;
  const std::string Text;
  std::vector<int> Fds;  // oldest first
};

// How many requests for `path` the hostile back end (tests/fixtures/hostile_backend.py) on `port`
// has received, by its request log.
inline int RequestsSeen(int port, const std::string& path) {
  const std::string log =
      RunClient({"curl", "-s", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/_log"},
                std::chrono::seconds(15))
          .Output;
  const std::string line = "GET " + path + " ";
  int count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  return count;
}


}  // namespace zv::e2e
