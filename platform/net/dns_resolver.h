// The resolver pool behind TWSocket's DnsLookup/ReverseDnsLookup: a few threads that run
// getaddrinfo/getnameinfo and post each result to the asking socket's window, where it is taken
// on the socket's own thread. A request that was cancelled, or whose socket's window is gone,
// ends without an event (its result is freed with the dropped message). Library-internal.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/loop/message.h"

namespace zv::platform {

class DnsRequest {
 public:
  bool Reverse = false;
  std::string Query;          // host name, or address text for a reverse lookup
  HWND Target = 0;            // window of the asking socket
  UINT Msg = 0;               // its private completion message
  std::atomic<bool> Cancelled{false};
  // Filled by the resolver thread before the completion is posted.
  int Error = 0;              // Winsock number
  std::vector<std::string> Results;
};

// Queues the request; the completion is posted with an owned std::shared_ptr<DnsRequest>.
void QueueDnsRequest(std::shared_ptr<DnsRequest> request);

}  // namespace zv::platform
