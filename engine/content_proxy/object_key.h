// The name a content proxy's request has in the proxy cache and in the DDoS guard.
//
// Threads: pure function, any thread.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// "<CProxy:" proxy ">" scheme "://" user "@" host:port path, then "?" query when there is one.
// The user part is the verified proxy user ("guest" while authentication is off), so each proxy
// and each user has objects of its own; an https object's key begins with "https://", so an http
// and an https object of one host and port never share a key. `path` is the normalised request
// path (it begins with "/").
std::string ContentProxyObjectKey(std::string_view proxyName, std::string_view scheme,
                                  std::string_view user, std::string_view hostPort,
                                  std::string_view path, std::string_view query);

}  // namespace zv
