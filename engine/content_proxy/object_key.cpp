// The name of a content proxy's request in the proxy cache and the DDoS guard.
#include "engine/content_proxy/object_key.h"

namespace zv {

std::string ContentProxyObjectKey(std::string_view proxyName, std::string_view scheme,
                                  std::string_view user, std::string_view hostPort,
                                  std::string_view path, std::string_view query) {
  std::string key;
  key.reserve(16 + proxyName.size() + scheme.size() + user.size() + hostPort.size() +
              path.size() + query.size());
  key.append("<CProxy:").append(proxyName).append(">");
  key.append(scheme).append("://").append(user).append("@").append(hostPort).append(path);
  if (!query.empty()) key.append("?").append(query);
  return key;
}

}  // namespace zv
