// Records of a site's two server pools and the rule entries bound to them.
//
// Every field of these records (and every pool list) is guarded by the site's pool lock
// (BackendServerPools::GetPoolLock). Records are shared-owned: the pool holds one reference and
// every URL-rule entry that names the server holds another, so a record dropped from its pool by
// an administration edit stays valid while a rule entry or a running selection still uses it and
// is freed with its last reference.
//
// A target record's Host, Port, Path, HostIsIP, ServerId and Address are set before the record
// joins its pool and never change after (an edit of them makes another record): whoever holds
// the record, taken under the pool lock, reads them without the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zv {

class HTTPClientConnectionOptions;

// A server's connection options as one value: never changed once shared; an edit replaces the
// whole object, so a choice holds the options it was made with while the record moves on.
using ConnectionOptionsPtr = std::shared_ptr<const HTTPClientConnectionOptions>;

// One back-end ("target") server of a site.
class ReverseProxyRouteData {
 public:
  ReverseProxyRouteData();
  ~ReverseProxyRouteData();
  ReverseProxyRouteData(const ReverseProxyRouteData&) = delete;
  ReverseProxyRouteData& operator=(const ReverseProxyRouteData&) = delete;

  std::string Host;
  std::string Port;       // decimal text
  std::string Path;       // always begins with "/"
  bool HostIsIP = false;  // Host is a dotted IPv4 address
  int32_t Capacity = 0;   // weight in the balanced choice
  int32_t PingTime = -2;  // ms of the last probe; -2 never probed, negative = failed
  int32_t MaxConnections = 0;
  int32_t ConnectionCount = 0;  // recounted by the listener every 3 s
  int32_t FailureCount = 0;     // since the last periodic reset
  std::string ServerId;         // upper-case hex MD5 of "ZVD:" + Address
  ConnectionOptionsPtr ConnectionOptions;  // never null; UseSsl = the TLS flag
  std::string Address;  // lower-cased "ssl://" or "http://" + host:port/path
  std::string PingURL;
};

// One redirection server of a site.
class ReverseProxyRedirData {
 public:
  std::string Host;
  std::string Port;
  std::string Path;
  int32_t Capacity = 0;
  int32_t PingTime = -2;
  std::string ServerId;
  bool UseSsl = false;
  std::string RedirectCode;  // "301", "302" or "307"
  bool RelativeRedirect = false;
  std::string Address;  // lower-cased "rdssl://" or "rdhttp://" + host:port/path
  std::string PingURL;
  int32_t FailureCount = 0;
};

using RouteDataPtr = std::shared_ptr<ReverseProxyRouteData>;
using RedirDataPtr = std::shared_ptr<ReverseProxyRedirData>;

// One entry of a URL rule's target list: the text as stored ("http://host:port/path", optionally
// followed by "*"-separated numbers) and the pool record it names, or none.
struct RouteServerEntry {
  std::string Text;
  RouteDataPtr Server;
};

// One entry of a URL rule's redirection list ("rdhttp://..." or "rdssl://...").
struct RedirServerEntry {
  std::string Text;
  RedirDataPtr Server;
};

using RouteServerEntryList = std::vector<RouteServerEntry>;
using RedirServerEntryList = std::vector<RedirServerEntry>;

}  // namespace zv
