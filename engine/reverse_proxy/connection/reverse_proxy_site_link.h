// What a reverse-proxy connection needs of the site that owns it, declared here so that the
// connection module never includes the site module (the site module implements both
// interfaces):
// - ReverseProxySiteSnapshot: the listener thread's copy of the site's settings, taken when the
//   listener starts; every connection object copies it in its constructor and keeps it.
// - ReverseProxyListenerLink: the listener thread that created the object (its pool, its
//   counters, the DDoS guard of its site, the hand-back of a finished connection).
// - ReverseProxyWorkerLink: the worker thread that runs the object between PrepareForConnection
//   and the hand-back.
//
// Threads: the listener link is called from the worker thread that runs the connection, so
// every operation of it must be safe from any thread (counters are atomics, the hand-back is a
// posted thread message). The worker link is called only on its own worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "engine/reverse_proxy/rules/url_rule_list.h"

namespace zv {

class ReverseProxyPermissions;
class ReverseProxyClientClass;
class rproxyClient;
class LoginSessionStore;
class AccountCheckPool;
class DigestNonceTable;
class ProxyCache;
namespace platform {
class TSslContext;
}

// Thread message the listener receives when a connection has been handed back
// (WParam the connection, LParam its back-end client or 0).
inline constexpr unsigned WM_CONNECTION_FINISHED = 32871;

// The listener's settings snapshot (names as in the site's settings file).
struct ReverseProxySiteSnapshot {
  int Secure = 0;                 // 1 HTTPS listener, 0 HTTP listener
  std::string SiteName;
  std::string AdminEmailAddress;  // "AdminEmailAddress"
  std::string LocalPort;          // this listener's port
  std::string HTTPPortText;       // "WebServerPort"
  std::string HTTPSPortText;      // "SecureWebServerPort"
  int TCPWindowSize = 65536;      // "TCPWindowSize"
  int SendBufferSize = 65536;     // "SendBufferSize"
  int ReceiveBufferSize = 65536;  // "ReceiveBufferSize"
  int SendBulkSize = 65536;       // "SendBulkSize"
  int MaxRequestSize = 32768;     // MaxRequestSize: most header bytes of one request
  bool KeepAliveEnabled = true;   // "Keep-Alive Enabled"
  int KeepAliveTimeout = 60;      // seconds, "Keep-Alive Timeout"
  int KeepAliveMaxRequests = 20;  // "Keep-Alive Max Requests" (0: no limit)
  int RequestTotalTime = 10;      // "Request Total Time"
  int RequestTimeout = 5;         // "Request Timeout"
  int TransferTimeout = 16;       // "Transfer Timeout"
  int ServerTransferTimeout = 60; // "Server Transfer Timeout"
  int64_t CompressMinSize = 1024;     // compression size range (bytes)
  int64_t CompressMaxSize = 2097152;
  bool ForceResolveIP2Country = false;
  int ServerStringMode = 0;       // 0 name and version, 1 name only, else no "Server:" line
  bool ServeStaleCacheFile = false;
  bool VerifyFrequencyOverride = false;
  bool NoExpiresHeaderOverride = false;
  bool RAMCacheEnabled = false;
  bool DiskCacheEnabled = false;
  bool IgnoreRequestNoCache = false;
  int CacheWaitTimeout = 0;       // milliseconds, "Cache Wait Timeout"
  bool GoogleAdwordsMode = false;
  bool Accept500AsError = false;
  bool PersistentCookies = false; // "Persistent Cookies": the sticky "ZVDomain" cookie
  int DomainListMode = -1;        // below 0: the host-name list is off
};

// The listener thread that created a connection object. Implemented by the site module
// (ReverseProxyThread). Every operation may be called from a worker thread.
class ReverseProxyListenerLink {
 public:
  virtual ~ReverseProxyListenerLink() = default;

  // Filled before the first connection object is built and unchanged while any lives: the
  // connection objects read it in place.
  virtual const ReverseProxySiteSnapshot& SiteSnapshot() = 0;
  // The site's settings store; lives as long as the listener.
  virtual ReverseProxyPermissions* SiteSettings() = 0;
  // The site's rule named "*://*", looked up once when the listener started.
  virtual URLRulePtr DefaultRule() = 0;

  // Hands a finished connection back: posts WM_CONNECTION_FINISHED to the listener thread
  // (the connection has already detached itself from its worker). Must not fail while the
  // listener runs; the listener attaches the objects, unlists the client and pools both.
  virtual void PostConnectionFinished(ReverseProxyClientClass* connection, rproxyClient* backend) = 0;

  // The site's login sessions (form logins, types 5 and 6); shared by the site's listeners.
  // Null: no form login passes.
  virtual LoginSessionStore* LoginSessions() { return nullptr; }
  // The engine's pool of account checks of this machine (type 6). Null: every check refuses.
  virtual AccountCheckPool* AccountChecks() { return nullptr; }
  // The nonces the site's Digest challenges handed out, with the counts already used; shared by
  // the site's listeners. Null: no Digest response passes.
  virtual DigestNonceTable* DigestNonces() { return nullptr; }
  // The engine's proxy cache, shared by every site (it locks itself). Null: no cache tier takes
  // part in any request.
  virtual ProxyCache* Cache() { return nullptr; }

  // Traffic totals of the listener (reported to the container each second): the bytes one
  // request sent to and received from its client.
  virtual void AddTraffic(uint64_t sent, uint64_t received) = 0;

  // --- The site's DDoS guard (each only while the site's DDoS firewall is on). A link without
  // a guard admits every client and counts nothing. -----------------------------------------
  // Connect-time check with the site's current DDoS settings (both admission paths: the
  // listener's connect handler and the end of a reverse lookup); false refuses the client.
  virtual bool CheckClientConnectLimits(const std::string& clientIP) = 0;
  // Request-time check of one client for one URL key with the connection's copy of the limits;
  // false refuses the request.
  virtual bool CheckClientRequestLimits(const std::string& clientIP, const std::string& url,
                                        int maxURLHits, int maxValidAnswers, int max4xxAnswers,
                                        int max404Answers) {
    (void)clientIP, (void)url, (void)maxURLHits, (void)maxValidAnswers, (void)max4xxAnswers,
        (void)max404Answers;
    return true;
  }
  // Counts one answer by its status text: "2xx"/"3xx" a valid answer to the URL, "404" a 404
  // answer, any other "4..." a 4xx answer; anything else nothing.
  virtual void RecordAnswer(const std::string& clientIP, const std::string& url,
                            const std::string& status) {
    (void)clientIP, (void)url, (void)status;
  }
  // The built-in answers: 401 and 403 count as 4xx, the target-unavailable page as 404.
  virtual void Record4xxAnswer(const std::string& clientIP) { (void)clientIP; }
  virtual void Record404Answer(const std::string& clientIP) { (void)clientIP; }
};

// The worker thread that runs a connection. Implemented by the site module
// (ReverseProxyClientThread). Called only on that worker's thread.
class ReverseProxyWorkerLink {
 public:
  virtual ~ReverseProxyWorkerLink() = default;
  virtual void CountRequest() = 0;
  virtual void CountRAMHit() = 0;
  virtual void CountDiskHit() = 0;
  // Bytes moved this second (client and back-end directions together).
  virtual void AddBytes(int64_t bytes) = 0;
  // Removes the connection from the worker's list (called by the connection when it detaches).
  virtual void RemoveConnection(ReverseProxyClientClass* connection) = 0;
  // TLS context of the worker's SNI domain entry "*", or null (HTTPS listeners only).
  virtual platform::TSslContext* DefaultSslContext() { return nullptr; }
};

}  // namespace zv
