// A kept-alive client for the parallel end-to-end tests of both proxies: on one connection it
// alternates a GET of the back end's /big with a length of its own and a POST to /echo with a
// body of its own (tests/fixtures/rproxy_backend.py), and checks every answer byte for byte.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace zv::e2e {

// Client `client`'s `requests` exchanges on the connected socket `fd` (closed here). `target`
// comes before each path ("" for origin-form, "http://host:port" for a forward proxy); `host` is
// the Host value. Every exact answer counts in `exact`. Returns "" or the first fault.
inline std::string KeptAliveExchanges(int fd, int client, int requests, const std::string& target,
                                      const std::string& host, std::atomic<int>& exact) {
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string failure;
  std::string in;  // bytes read past the previous answer
  for (int r = 0; r < requests && failure.empty(); ++r) {
    const size_t size = 1 + static_cast<size_t>((client * 7919 + r * 104729) % 100000);
    std::string request, expected;
    if (r % 2 == 0) {
      request = "GET " + target + "/big?bytes=" + std::to_string(size) + " HTTP/1.1\r\nHost: " +
                host + "\r\n\r\n";
      for (size_t i = 0; i < size; ++i) expected += static_cast<char>(((i % 65536) * 7 + 3) & 0xFF);
    } else {
      for (size_t i = 0; i < size; ++i) expected += static_cast<char>('a' + (i * 31 + client + r) % 26);
      request = "POST " + target + "/echo HTTP/1.1\r\nHost: " + host +
                "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + expected;
    }
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      failure = "send";
      break;
    }
    char buffer[65536];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<size_t>(n));
    }
    const size_t lengthAt = in.find("Content-Length: ");
    if (headEnd == std::string::npos || lengthAt == std::string::npos || lengthAt > headEnd) {
      failure = "head: " + in.substr(0, 200);
      break;
    }
    const size_t length = std::stoul(in.substr(lengthAt + 16));
    while (in.size() < headEnd + 4 + length) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<size_t>(n));
    }
    if (in.size() < headEnd + 4 + length) {
      failure = "short body";
      break;
    }
    std::string body = in.substr(headEnd + 4, length);
    in.erase(0, headEnd + 4 + length);
    if (r % 2 == 1) {  // the echo starts with the request head the back end received
      const size_t split = body.find("\r\n\r\n");
      body = split == std::string::npos ? std::string() : body.substr(split + 4);
    }
    if (body == expected) {
      ++exact;
    } else {
      failure = "body of request " + std::to_string(r) + " differs";
    }
  }
  close(fd);
  return failure;
}

}  // namespace zv::e2e
