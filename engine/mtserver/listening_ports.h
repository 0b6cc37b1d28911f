// The ports this engine process listens on: every THttpMTServer of the process (administration
// listeners, published sites, content proxies) enters its port while its listening socket is
// listening. The web-proxy form asks it so that a browsed address never leads back into the
// engine itself.
//
// Threads: any. Locks: one leaf mutex of its own, held for one insertion, removal or copy.
#pragma once

#include <cstdint>
#include <vector>

namespace zv {

// A port is counted once per listening socket: two listeners on one port (different addresses)
// enter it twice, and it stays listed until both have left.
void EnterListeningPort(uint16_t port);
void LeaveListeningPort(uint16_t port);
// The listed ports, sorted, each once.
std::vector<uint16_t> EngineListeningPorts();

}  // namespace zv
