// The time-outs of an HTTP server's connections (see http_server.h for what each measures).
// A header of its own so that owners can carry them in their settings without the framework.
#pragma once

#include <cstdint>

namespace zv {

// Milliseconds; 0 turns one off. All off by default: an owner that runs the framework's own
// request cycle sets them (the administration server does); the proxies time their connections
// themselves and leave them off.
struct THttpTimeouts {
  uint32_t HeaderMs = 0;  // the request head, from its start to its empty line
  uint32_t BodyMs = 0;    // a body (either way) that makes no progress
  uint32_t IdleMs = 0;    // a kept-alive connection waiting for its next request
};

}  // namespace zv
