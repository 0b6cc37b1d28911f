// What a content-proxy connection needs of the listener and worker that run it, declared apart
// so that the connection's phases include no thread code:
// - ContentProxySnapshot: the listener's copy of the proxy's settings, taken when the listener
//   starts; every connection object copies it in its constructor (a change reaches connections
//   after a listener restart).
// - ContentProxyListenerLink: the listener thread that created the object (its store, its
//   counters, the DDoS guard, the hand-back). Called from worker threads: every operation is
//   safe from any thread.
// - ContentProxyWorkerLink: the worker that runs the object; called on that worker only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/content_proxy/content_filters.h"  // HeaderRule
#include "engine/proxy/settings/general_settings.h"  // KeepAliveSettings

namespace zv {

class ContentProxyPermissions;
class ProxyCache;
class ContentProxyClientClass;
class cproxyClient;

// An inclusive range of ports.
struct PortRange {
  uint16_t First = 0, Last = 0;
};

// Reads a comma list of ports and ranges ("443,8443,9000-9010"): false, with the reason, when an
// item is not a port or a range of ports (1..65535, first not above last) or the list is empty.
bool ParsePortRanges(std::string_view text, std::vector<PortRange>& ranges, std::string& reason);
bool PortInRanges(const std::vector<PortRange>& ranges, uint16_t port);

struct ContentProxySnapshot {
  std::string ProxyName;
  std::string AdminEmailAddress = "No admin email specified";
  std::string ListenPort;          // the proxy's own port as text
  int TCPWindowSize = 65536;
  int SendBufferSize = 16384;
  int ReceiveBufferSize = 16384;
  int SendBulkSize = 1460;
  int MaxRequestSize = 32768;
  KeepAliveSettings KeepAlive;
  int ServerStringMode = 0;        // 0 name and version, 1 name, else none
  bool ForceResolveIP2Country = false;
  int64_t UploadLimit = 0;         // bytes per second per connection; 0 none
  int64_t DownloadLimit = 0;
  bool PerIPLimitEnabled = false;  // ConnectionsPerIP above 0
  bool QuotaEnabled = false;       // "Bandwidth" above 0: connections count their traffic
  std::vector<PortRange> ConnectAllowedPorts{{443, 443}};
  // Transparent mode ("ProxyMode" 1): origin-form requests go to the destination the packet
  // redirector reports, on TransparentPort ("TransparentProxyRedirectionPort").
  bool Transparent = false;
  std::string TransparentPort = "80";
  // The header filter rules, lower-cased (a change reaches connections after a restart).
  std::vector<HeaderRule> RequestHeaderRules, ResponseHeaderRules;
  // The engine's proxy cache (null: none) and the proxy's use of it.
  ProxyCache* Cache = nullptr;
  bool RAMCacheEnabled = true;
  bool DiskCacheEnabled = true;
  bool ServeStaleCacheFile = false;
  int32_t CacheWaitTimeout = 2000;   // milliseconds
  bool VerifyFrequencyOverride = false;
  bool NoExpiresHeaderOverride = false;
};

class ContentProxyListenerLink {
 public:
  virtual ~ContentProxyListenerLink() = default;
  virtual const ContentProxySnapshot& Snapshot() = 0;
  virtual ContentProxyPermissions& Permissions() = 0;
  // Hands a finished connection back (WM_CPROXY_CONNECTION_DONE); the connection has already
  // detached itself from its worker.
  virtual void PostConnectionDone(ContentProxyClientClass* connection, cproxyClient* client) = 0;
  virtual void AddDownloadBytes(uint64_t bytes) = 0;
  virtual void AddUploadBytes(uint64_t bytes) = 0;
  // The proxy's DDoS guard, while its "DDoSFirewallEnabled" is on (else every check passes and
  // nothing is counted).
  virtual bool CheckClientConnectLimits(const std::string& clientIP) = 0;
  virtual bool CheckClientRequestLimits(const std::string& clientIP, const std::string& url) = 0;
  virtual void RecordAnswer(const std::string& clientIP, const std::string& url,
                            const std::string& status) = 0;
  virtual void Record4xxAnswer(const std::string& clientIP) = 0;
  virtual void Record404Answer(const std::string& clientIP) = 0;
};

class ContentProxyWorkerLink {
 public:
  virtual ~ContentProxyWorkerLink() = default;
  virtual void CountRequest() = 0;
  virtual void AddBytes(int64_t bytes) = 0;
  virtual void RemoveConnection(ContentProxyClientClass* connection) = 0;
};

}  // namespace zv
