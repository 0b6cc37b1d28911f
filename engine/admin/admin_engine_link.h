// What the administration server asks of the engine around it. The engine's container fills
// this in; until it exists (and in tests) the defaults report no sites and no content proxies,
// save nothing and leave the listener restart to the administration server itself.
#pragma once

#include <string>
#include <vector>

namespace zv {

class AdminEngineLink {
 public:
  virtual ~AdminEngineLink() = default;
  // Names of the reverse-proxy sites, the last created first.
  virtual std::vector<std::string> GetReverseProxyNames() { return {}; }
  // Names of the content proxies, the last created first.
  virtual std::vector<std::string> GetContentProxyNames() { return {}; }
  // The save step after a command whose reply has a `result` field (serverName "notFound"
  // when the request names no proxy). False when a settings file could not be written (the
  // reason is logged): the command then answers `result` "false".
  virtual bool SaveAfterAdminCommand(const std::string& serverName,
                                     const std::string& requestType) {
    (void)serverName;
    (void)requestType;
    return true;
  }
  // Posts window message 1151 to the container's window, whose handler calls
  // AdminServer::Restart(true). False when there is no such window: the administration server
  // then defers the restart on its own loop.
  virtual bool PostAdminRestart() { return false; }
};

}  // namespace zv
