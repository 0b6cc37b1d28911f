/*
 * Turns host names into address texts, and address texts into host names, on a small set of
 * detached threads, so the asking thread never waits for the system's blocking lookups. A queued
 * request is shared between asker and pool: one thread takes it, looks it up outside the lock,
 * writes the outcome into it and posts it to the request's window. Cancelling is a flag read
 * before and after the lookup, so a lookup under way runs to its end.
 */
#include "platform/net/dns_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/loop/event_loop.h"
#include "platform/net/winsock_errors.h"

namespace zv::platform {

namespace {

struct ResolverPool {
  std::mutex Lock;  // guards Queue, Started, Wanted
  std::condition_variable Ready;
  std::deque<std::shared_ptr<DnsRequest>> Queue;
  int Started = 0;
  int Wanted = 4;
};

// Never destroyed, because detached threads may still be waiting on its lock and condition while
// the process exits.
ResolverPool& ThePool() {
  static ResolverPool* pool = new ResolverPool();  // lives as long as the process
  return *pool;
}

void Resolve(DnsRequest& request) {
  if (request.Reverse) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, request.Query.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, request.Query.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      length = sizeof(sockaddr_in6);
    } else {
      request.Error = WSAEINVAL;
      return;
    }
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name an error; otherwise the numeric text would come
    // back as if it were the name.
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host,
                         nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
      request.Error = WinsockErrorFromGai(rc);
      return;
    }
    request.Results.emplace_back(host);
    return;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(request.Query.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    request.Error = WinsockErrorFromGai(rc);
    return;
  }
  std::vector<std::string> v4, v6;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN];
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
      v4.emplace_back(text);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
      v6.emplace_back(text);
    }
  }
  freeaddrinfo(list);
  // IPv4 first: the engine's address rules and logs are IPv4-minded.
  for (auto& a : v4)
    if (std::find(request.Results.begin(), request.Results.end(), a) == request.Results.end())
      request.Results.push_back(a);
  for (auto& a : v6)
    if (std::find(request.Results.begin(), request.Results.end(), a) == request.Results.end())
      request.Results.push_back(a);
  if (request.Results.empty()) request.Error = WSANO_DATA;
}

void ResolverThread() {
  ResolverPool& pool = ThePool();
  for (;;) {
    std::shared_ptr<DnsRequest> request;
    {
      std::unique_lock<std::mutex> lock(pool.Lock);
      // The predicate covers spurious wakeups and requests queued before this thread began to
      // wait, whose notify it missed.
      pool.Ready.wait(lock, [&] { return !pool.Queue.empty(); });
      request = std::move(pool.Queue.front());
      pool.Queue.pop_front();
    }
    if (request->Cancelled.load()) continue;
    Resolve(*request);
    if (request->Cancelled.load()) continue;
    // Read before the post: its arguments move the request away, and their evaluation order is
    // unspecified.
    HWND target = request->Target;
    UINT msg = request->Msg;
    // A gone window makes the post fail; the owned copy of the pointer is freed with it.
    PostMessage(target, msg, std::make_unique<std::shared_ptr<DnsRequest>>(std::move(request)), 0);
  }
}

}  // namespace

void SetDnsResolverThreads(int count) {
  ResolverPool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.Lock);
  // At least one, or requests would queue with no thread to take them. Lowering the count stops no
  // running thread.
  pool.Wanted = count < 1 ? 1 : count;
}

void QueueDnsRequest(std::shared_ptr<DnsRequest> request) {
  ResolverPool& pool = ThePool();
  {
    std::lock_guard<std::mutex> lock(pool.Lock);
    pool.Queue.push_back(std::move(request));
    // Threads start on demand up to the wanted count and stay for the life of the process.
    if (pool.Started < pool.Wanted && pool.Queue.size() > 0) {
      // At most one thread starts per request, so with 4 wanted the first four requests start one
      // each, even if earlier threads are idle.
      ++pool.Started;
      std::thread(ResolverThread).detach();
    }
  }
  pool.Ready.notify_one();
}

}  // namespace zv::platform
