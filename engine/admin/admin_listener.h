// One listener of the administration server (HTTP or HTTPS). The engine's listener is
// MakeAdminHttpListener, on the engine's HTTP server framework and the service thread's loop;
// tests of the start and fall-back rules put a fake in its place.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/mtserver/http_timeouts.h"

namespace zv {

namespace platform {
class TSslContext;
}

class AdminServer;

class AdminListener {
 public:
  virtual ~AdminListener() = default;

  std::string Addr;  // listening address ("0.0.0.0" for every IPv4 address)
  std::string Port;  // decimal port text
  // Slow or idle clients must not hold the client slots: 10 s for a request head, 30 s for a
  // stalled body or a kept-alive connection without a request. Applied by Listen.
  THttpTimeouts Timeouts{10000, 30000, 30000};

  // Starts listening on Addr:Port. A listener that listens already keeps its socket and takes
  // the TLS context and accepted hosts for the clients it accepts from now on. Throws
  // platform::ESocketException when the socket cannot be opened, bound or listened on.
  virtual void Listen() = 0;
  // Closes the listening socket and disconnects every client.
  virtual void Close() = 0;
  // Disconnects every client and keeps the listening socket: a client connecting meanwhile
  // waits in the backlog.
  virtual void CloseClients() = 0;
  virtual bool Listening() const = 0;
  // The bound port (differs from Port only for port "0"); 0 while not listening.
  virtual int BoundPort() const = 0;
  // The TLS context of an HTTPS listener (not owned; null for none).
  virtual void SetSslContext(platform::TSslContext* context) = 0;
};

using AdminListenerFactory =
    std::function<std::unique_ptr<AdminListener>(AdminServer& owner, bool secure)>;

// The engine's listener: POST bodies of at most kMaxAdminBodyBytes go to the owner's
// dispatcher, GET and HEAD are answered 403, at most kAdminMaxClients clients.
std::unique_ptr<AdminListener> MakeAdminHttpListener(AdminServer& owner, bool secure);

}  // namespace zv
