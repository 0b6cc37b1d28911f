// ReverseProxyThread: the listener of one port of a reverse-proxy site. It owns the listening
// server, accepts in its own thread, hands each accepted socket with a pooled connection object
// and a pooled back-end client to the least-loaded worker, takes both back when the connection
// ends, and once a second reports its client count, traffic, request count and connection
// status lines to the container's window and keeps a statistics history.
//
// Kind 0 listens for plain HTTP (ReverseProxyServer). Kind 1 listens for HTTPS
// (ReverseProxySSLServer) with its own copy of the site's SNI domains: one TLS context per
// domain, built before listening; a domain whose certificate or key does not load keeps the
// listener from starting (never half-configured). Each worker builds its own contexts from the
// same copy and the server-name callback of a handshake picks the worker's context for the name
// the client sent, else "*". Sessions live only in the listener's session cache, keyed by the
// session id followed by "ZvProxy".
//
// Threads:
// - Creation and the site-facing operations (SetPingOwner, GetStatsHistorySince) on the service
//   thread; Execute, the message handlers, the pools and the worker pool on the listener thread.
// - CheckNewClient runs on a worker thread (raised when the worker attaches the connection); the
//   ReverseProxyListenerLink operations on worker threads.
// Locks (leaves, never nested): FHistoryLock guards the history and the bytes of the current
// second; FProbeLock the probe role; the SNI copy's own lock while the listener or a worker
// builds contexts from it. The session cache locks itself; the byte totals are atomic.
// Ownership: the site owns the thread object and joins it (also after a failed start).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/mtserver/http_server.h"
#include "engine/mtserver/listener_core.h"
#include "engine/mtserver/listener_reports.h"
#include "engine/mtserver/listener_thread.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/connection/reverse_proxy_site_link.h"
#include "engine/reverse_proxy/site/reverse_proxy_worker_owner.h"
#include "engine/reverse_proxy/site/sni_domains.h"
#include "platform/loop/thread.h"
#include "platform/net/ssl_context.h"
#include "platform/vcl/critical_section.h"

namespace zv {

class PingerWebClient;

class ReverseProxy;
class ReverseProxyClientThread;
class ReverseProxyThread;
class proxyPerClientIPDataContainer;
using ReverseProxyListenerCore =
    BasicListenerCore<ReverseProxyClientClass, rproxyClient, ReverseProxyClientThread>;

// Listener kinds.
inline constexpr std::int32_t kHTTPListener = 0;
inline constexpr std::int32_t kHTTPSListener = 1;
// Most clients one listener takes, whatever the site asks for.
inline constexpr std::int32_t kMaxListenerClients = 4800;

// The server of a listener: the framework's server (plain or TLS) with its owner and a client
// limit kept both in the server and in its listening socket.
template <class Server>
class BasicReverseProxyServer : public Server {
 public:
  explicit BasicReverseProxyServer(ReverseProxyThread* owner) : FOwnerThread(owner) {}
  ReverseProxyThread* OwnerThread() const { return FOwnerThread; }
  void SetClientLimit(std::int32_t limit) {
    this->MaxClients = limit;
    this->WSocketServer()->SetMaxClients(limit);
  }
  std::int32_t ClientLimit() const { return this->WSocketServer()->MaxClients(); }

 private:
  ReverseProxyThread* FOwnerThread;
};
using ReverseProxyServer = BasicReverseProxyServer<THttpMTServer>;
using ReverseProxySSLServer = BasicReverseProxyServer<TSslHttpMTServer>;

// What the session cache appends to a session id to make its key.
inline constexpr const char* kSessionKeySuffix = "ZvProxy";

// A site's listener settings (its "ServerData"); a listener copies them when it is created.
struct ListenerSettings {
  std::string SiteName;
  std::string UserSetHTTPServerIP = "0.0.0.0";
  std::uint16_t WebServerPort = 80;
  std::uint16_t SecureWebServerPort = 443;
  std::int32_t WebServerConnections65 = 4000;
  std::string AdminEmailAddress = "No webmaster email specified";
  std::int32_t ClientsPerThread = 512;
  std::int32_t MaxThreadsPooled = 64;
  std::int32_t TCPWindowSize = 65536;
  std::int32_t SendBufferSize = 16384;
  std::int32_t ReceiveBufferSize = 16384;
  std::int32_t SendBulkSize = 1460;
};

// Where a listener reports: the container's window and the value that names the site there.
struct ListenerReportTarget {
  platform::HWND Window = 0;
  const void* SiteIdentity = nullptr;
};

// What the site's connections share with the site and the engine: the site's login sessions,
// the engine's account-check pool, the engine's proxy cache and the site's Digest nonces (each
// may be none). All outlive the listener.
struct ListenerSharedParts {
  LoginSessionStore* Sessions = nullptr;
  AccountCheckPool* AccountChecks = nullptr;
  ProxyCache* Cache = nullptr;
  DigestNonceTable* DigestNonces = nullptr;
};

class ReverseProxyThread : public ListenerThread, public ReverseProxyWorkerOwner {
 public:
  // Copies the settings and starts the thread at once. `permissions` is the site's store and
  // `ddosGuard` the site's DDoS guard (both outlive the thread); `sniDomains` the HTTPS
  // listener's own copy of the site's SNI domains (kind 1 only).
  ReverseProxyThread(std::int32_t kind, const ListenerSettings& settings,
                     ReverseProxyPermissions& permissions, ListenerReportTarget report,
                     proxyPerClientIPDataContainer& ddosGuard, std::int32_t processorCount = 0,
                     std::unique_ptr<SNIDomainsInfoContainer> sniDomains = nullptr,
                     ListenerSharedParts shared = {});
  // Ends the thread (terminate flag, WM_QUIT) when it still runs and waits for it.
  ~ReverseProxyThread() override;

  std::int32_t Kind() const { return FKind; }
  // IsRunning, WaitForStart and StopAndWait (the stop sequence brings every connection back
  // before the thread ends): the listener thread's handshake.
  // After a failed start: why (the failure line without its "! ").
  std::string StartFailure() const { return FStartFailure; }

  // ---- Site-facing (service thread) -----------------------------------------------------------
  void SetPingOwner(bool owner);
  bool IsPingOwner();
  // Comma text of "clients*bytes" of the history entries stamped after `stamp`; "" when none.
  std::string GetStatsHistorySince(std::int64_t stamp);

  // ---- Workers (any thread) -------------------------------------------------------------------
  // Admission of a new client, raised by the framework when its worker attaches it.
  void CheckNewClient(ReverseProxyClientClass* connection);

  // ---- ReverseProxyWorkerOwner (worker threads) -----------------------------------------------
  TCustomWSocketMTServer* ListeningSocket() const override { return FListeningSocket; }
  SNIDomainsInfoContainer* SNIDomains() const override { return FSNIDomains.get(); }
  void AddSecondBytes(std::uint64_t bytes) override;
  platform::ThreadId ListenerThreadID() const override { return ThreadID(); }

  // ---- ReverseProxyListenerLink ---------------------------------------------------------------
  const ReverseProxySiteSnapshot& SiteSnapshot() override { return FSnapshot; }
  ReverseProxyPermissions* SiteSettings() override { return &FPermissions; }
  URLRulePtr DefaultRule() override { return FDefaultRule; }
  LoginSessionStore* LoginSessions() override { return FShared.Sessions; }
  AccountCheckPool* AccountChecks() override { return FShared.AccountChecks; }
  DigestNonceTable* DigestNonces() override { return FShared.DigestNonces; }
  ProxyCache* Cache() override { return FShared.Cache; }
  void PostConnectionFinished(ReverseProxyClientClass* connection, rproxyClient* backend) override;
  void AddTraffic(uint64_t sent, uint64_t received) override;
  bool CheckClientConnectLimits(const std::string& clientIP) override;
  bool CheckClientRequestLimits(const std::string& clientIP, const std::string& url,
                                int maxURLHits, int maxValidAnswers, int max4xxAnswers,
                                int max404Answers) override;
  void RecordAnswer(const std::string& clientIP, const std::string& url,
                    const std::string& status) override;
  void Record4xxAnswer(const std::string& clientIP) override;
  void Record404Answer(const std::string& clientIP) override;

  // The pool sizes published at the end of each tick (any thread).
  PoolCounts GetPoolCounts() const;
  // The port actually listened on (the chosen one when the settings ask for port 0).
  std::string ListeningPort() const { return FBoundPort.load() == 0 ? "" : std::to_string(FBoundPort.load()); }

 protected:
  void Execute() override;

 private:
  void CreateServer();
  bool PrepareListener();
  bool StartListener();
  void StopListener();
  void ReleaseServer();
  void HandleListenerMessage(platform::Message& msg);
  void OnListenerTick(std::uint64_t milliseconds);
  void PostStatistics();
  void AddHistoryEntry();
  void RefreshServerConnectionCounts();
  // An accepted socket: the core hands it over (making room at the client limit).
  void DispatchAcceptedClient(platform::TSocket handle);
  void OnConnectionFinished(ReverseProxyClientClass* connection, rproxyClient* backend);
  void OnClientDisconnect(TWSocketMTClient* client, std::uint16_t error);
  void WriteCatchAllLine(const std::string& line);
  // FStartFailure into the site's log ("! " line), and on standard error with the site's name
  // the system's reason when there is one, else FStartFailure.
  void ReportStartFailure(const std::string& systemReason = "");
  // Builds the context of every SNI domain (HTTPS); false names the failed domain in the log.
  bool PrepareDomainContexts();
  // TLS events of the HTTPS server's connections (worker threads).
  void OnSslServerName(platform::TWSocket* sender, platform::TSslContext*& context);
  void OnSslSvrNewSession(SSL_SESSION* session, const unsigned char* sessId, int idLen);
  SSL_SESSION* OnSslSvrGetSession(const unsigned char* sessId, int idLen);
  std::string KindName() const { return FKind == kHTTPListener ? "HTTP" : "HTTPS"; }
  // Back-end latency probes of the probe role (reverse_proxy_pinger.cpp; listener thread).
  void RunPingSchedule(std::uint64_t milliseconds);
  void RefreshPingList();
  void StartPingers();
  void OnPingDone(PingerWebClient& probe);
  void AbortPingers();

  // The byte totals: added to at every request's end by the workers without a lock (each total
  // on its own; a report reads each as it stands).
  std::atomic<std::uint64_t> FBytesSent{0};
  std::atomic<std::uint64_t> FBytesReceived{0};
  // Guarded by FHistoryLock.
  platform::TCriticalSection FHistoryLock;
  std::uint64_t FBytesThisSecond = 0;
  ListenerStatsHistory FStatsHistory;
  // Listener thread only.
  std::int32_t FClientLimit;
  StatusLineBlocks FStatusLines;  // from the workers during the current second
  std::uint64_t FRequestTotal = 0;
  // Guarded by FProbeLock.
  platform::TCriticalSection FProbeLock;
  bool FPingOwner = false;
  // Probes, listener thread only: the URLs of the current round (each with the URL whose
  // server's connection options it uses), how many of them are not started yet, the probes in
  // flight and the ended ones (freed on the next tick, never inside their own event).
  struct PingTarget {
    std::string URL;
    std::string OptionsURL;
  };
  std::vector<PingTarget> FPingURLs;
  std::int32_t FPingURLCount = 0;
  std::int32_t FPingsPending = 0;
  std::vector<std::unique_ptr<PingerWebClient>> FPingers;
  std::vector<std::unique_ptr<PingerWebClient>> FPingersEnded;
  bool FProbing = false;  // the role was held at the last tick

  ReverseProxyPermissions& FPermissions;
  const ListenerReportTarget FReport;
  proxyPerClientIPDataContainer& FDDoSGuard;
  const ListenerSharedParts FShared;
  // The server of either kind; FSslServer views it as the TLS server for kind 1.
  std::unique_ptr<THttpMTServer> FServer;
  ReverseProxySSLServer* FSslServer = nullptr;
  std::unique_ptr<SNIDomainsInfoContainer> FSNIDomains;  // kind 1; contexts set while listening
  std::vector<std::unique_ptr<platform::TSslContext>> FDomainContexts;  // owned for FSNIDomains
  std::unique_ptr<platform::TSslAvlSessionCache> FSessionCache;         // kind 1
  std::unique_ptr<ReverseProxyListenerCore> FCore;  // while listening
  PublishedPoolCounts FPoolCounts;
  TCustomWSocketMTServer* FListeningSocket = nullptr;
  const ListenerSettings FSettings;
  const std::int32_t FKind;
  const std::int32_t FProcessorCount;
  ReverseProxySiteSnapshot FSnapshot;
  URLRulePtr FDefaultRule;  // the site's rule "*://*": its log gets the start and failure lines
  std::atomic<int> FBoundPort{0};
  std::string FStartFailure;  // written before the start is reported failed
};

}  // namespace zv
