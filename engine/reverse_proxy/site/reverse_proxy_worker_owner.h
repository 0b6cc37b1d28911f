// What a worker thread (ReverseProxyClientThread) needs of the listener that created it and owns
// its pool, declared here so that the worker never includes the listener: the listener
// (ReverseProxyThread) implements it and creates its workers, the workers only know this. It
// extends what the connections know of the listener (ReverseProxyListenerLink: the site's
// settings store, the engine's cache).
//
// Threads: called on the worker's thread. The listening socket, the SNI copy and the thread id
// stay as they are while the listener listens; AddSecondBytes takes the listener's lock.
#pragma once

#include <cstdint>

#include "engine/reverse_proxy/connection/reverse_proxy_site_link.h"
#include "platform/loop/message.h"

namespace zv {

class SNIDomainsInfoContainer;
class TCustomWSocketMTServer;

class ReverseProxyWorkerOwner : public ReverseProxyListenerLink {
 public:
  // The listening socket, which raises the admission check of each connection a worker attaches.
  virtual TCustomWSocketMTServer* ListeningSocket() const = 0;
  // The HTTPS listener's copy of the SNI domains (null for an HTTP listener); read-only while it
  // runs.
  virtual SNIDomainsInfoContainer* SNIDomains() const = 0;
  // The bytes a worker moved in the second that ended.
  virtual void AddSecondBytes(std::uint64_t bytes) = 0;
  // The listener's thread, which takes the workers' status lines (WM_WORKER_STATUS_LINES).
  virtual platform::ThreadId ListenerThreadID() const = 0;
};

}  // namespace zv
