// The listener's place on the road:
//   accept (OnCreateClient, listener thread) -> DispatchAcceptedClient: pooled connection object
//   + Dup + ThreadDetach + AddClientToList, least-loaded worker, pooled back-end client,
//   WM_NEW_CONNECTION to the worker
//   -> CheckNewClient (worker thread, raised by AfterClientCreated): country, host name,
//   over-limit mark, DDoS connect check, access lists; RefuseClient on a refusal
//   -> ... the connection's own road ...
//   -> WM_CONNECTION_FINISHED (listener thread; it does not wake the listener, which takes it
//   before its next accept or tick): release the worker, RemoveClientFromList, both objects
//   back to their pools (detached: the next hand-over binds them to their worker).
#include "engine/reverse_proxy/site/reverse_proxy_thread.h"

#include <unistd.h>

#include <algorithm>

#include "engine/core/system_utils.h"
#include "engine/core/time_utils.h"
#include "engine/ddos/ddos_guard.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/site/pinger_web_client.h"
#include "engine/reverse_proxy/site/reverse_proxy_client_thread.h"
#include "engine/reverse_proxy/site/site_messages.h"
#include "platform/os/files.h"
#include "platform/vcl/date_time.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// The user agent of the back-end clients.
constexpr const char* kBackendUserAgent = "Kestrona ZVWF/ZvProxy";

// The DDoS guard's limits are unsigned: a negative setting is a limit no client reaches.
std::uint32_t GuardLimit(std::int32_t setting) { return static_cast<std::uint32_t>(setting); }
// How often the session cache drops expired sessions.
constexpr int kSessionCacheFlushMs = 3000;

}  // namespace

ReverseProxyThread::ReverseProxyThread(std::int32_t kind, const ListenerSettings& settings,
                                       ReverseProxyPermissions& permissions,
                                       ListenerReportTarget report,
                                       proxyPerClientIPDataContainer& ddosGuard,
                                       std::int32_t processorCount,
                                       std::unique_ptr<SNIDomainsInfoContainer> sniDomains,
                                       ListenerSharedParts shared)
    : FClientLimit(settings.WebServerConnections65),
      FPermissions(permissions),
      FReport(report),
      FDDoSGuard(ddosGuard),
      FShared(shared),
      FSettings(settings),
      FKind(kind),
      FProcessorCount(processorCount > 0 ? processorCount : ProcessorCount()) {
  FDefaultRule = FPermissions.GetDefaultRule();
  FSNIDomains = std::move(sniDomains);
  Start();
}

ReverseProxyThread::~ReverseProxyThread() { StopAndWait(); }

// ================================================================================================
// Life of the listener (listener thread)

void ReverseProxyThread::Execute() {
  RaiseThreadPriority();
  bool listening = false;
  try {
    CreateServer();
    listening = StartListener();
  } catch (const std::exception&) {
  }
  if (!listening) {
    if (FStartFailure.empty()) FStartFailure = KindName() + " reverse proxy server cannot start.";
    ReleaseServer();
    ReportStart(false);
    return;
  }
  FCore = std::make_unique<ReverseProxyListenerCore>(
      *FListeningSocket, WM_NEW_CONNECTION, WM_CLOSE_CONNECTIONS,
      std::make_unique<ReverseProxyThreadManager>(
          FSettings.ClientsPerThread, FSettings.MaxThreadsPooled, FProcessorCount, WM_WORKER_TICK,
          [this] { return std::make_unique<ReverseProxyClientThread>(*this); }),
      [this] { return std::make_unique<ReverseProxyClientClass>(*this); },
      [] {
        auto client = std::make_unique<rproxyClient>();
        client->Agent = kBackendUserAgent;
        return client;
      },
      [](rproxyClient& client) { platform::DetachHttpClientEvents(&client); },
      [](ReverseProxyClientClass& connection, rproxyClient* backend) {
        connection.FBackendClient = backend;
      });
  FPermissions.ResetFirewallPorts();
  FDDoSGuard.Clear();
  // A hand-back, and a worker's counts when it runs empty, need not wake this thread: they are
  // taken before the next accept (which needs the worker's share and the place under the client
  // limit that a hand-back frees) or before the next tick, whichever comes first.
  Loop().SetLazyMessages(WM_CONNECTION_FINISHED, WM_WORKER_STATUS_LINES);
  ReportStart(true);

  while (!Terminated()) {
    Loop().RunMessageLoop([this](platform::Message& msg) { HandleListenerMessage(msg); });
  }

  StopListener();
  FCore.reset();
  RefreshServerConnectionCounts();
  ReleaseServer();
}

void ReverseProxyThread::CreateServer() {
  if (FKind == kHTTPSListener) {
    auto server = std::make_unique<ReverseProxySSLServer>(this);
    server->OnSslSvrNewSession = [this](platform::TWSocket*, SSL_SESSION* session,
                                        const unsigned char* sessId, int idLen, bool&) {
      OnSslSvrNewSession(session, sessId, idLen);
    };
    server->OnSslSvrGetSession = [this](platform::TWSocket*, SSL_SESSION*& session,
                                        const unsigned char* sessId, int idLen, bool& incRefCount) {
      session = OnSslSvrGetSession(sessId, idLen);
      incRefCount = false;  // the cache handed over a reference of its own
    };
    FSessionCache = std::make_unique<platform::TSslAvlSessionCache>();
    FSessionCache->FlushInterval = kSessionCacheFlushMs;
    FSslServer = server.get();
    FServer = std::move(server);
  } else {
    FServer = std::make_unique<ReverseProxyServer>(this);
  }
  FServer->ListenBacklog = 200;
  FServer->OnCreateClient = [this](platform::TSocket handle) { DispatchAcceptedClient(handle); };
  FServer->OnClientConnect = [this](THttpMTServer*, TWSocketMTClient* client, std::uint16_t) {
    CheckNewClient(static_cast<ReverseProxyClientClass*>(client));
  };
  FServer->OnClientDisconnect = [this](THttpMTServer*, TWSocketMTClient* client, std::uint16_t error) {
    OnClientDisconnect(client, error);
  };
  FServer->AuthDigestMethod = TAuthDigestMethod::daAuth;
  FServer->WSocketServer()->Tag = FKind;
  FListeningSocket = FServer->WSocketServer();

  // The settings snapshot every connection object copies when it is built.
  ReverseProxySiteSnapshot& s = FSnapshot;
  s.Secure = FKind == kHTTPSListener ? 1 : 0;
  s.SiteName = FSettings.SiteName;
  s.AdminEmailAddress = FSettings.AdminEmailAddress;
  s.HTTPPortText = std::to_string(FSettings.WebServerPort);
  s.HTTPSPortText = std::to_string(FSettings.SecureWebServerPort);
  s.LocalPort = FKind == kHTTPListener ? s.HTTPPortText : s.HTTPSPortText;
  s.TCPWindowSize = FSettings.TCPWindowSize;
  s.SendBufferSize = FSettings.SendBufferSize;
  s.ReceiveBufferSize = FSettings.ReceiveBufferSize;
  s.SendBulkSize = FSettings.SendBulkSize;
  s.MaxRequestSize = FPermissions.GetMaxRequestSize();
  const KeepAliveSettings keepAlive = FPermissions.GetKeepAliveAndTimeoutSettings();
  s.KeepAliveEnabled = keepAlive.KeepAliveEnabled;
  s.KeepAliveTimeout = keepAlive.KeepAliveTimeout;
  s.RequestTimeout = keepAlive.RequestTimeout;
  s.KeepAliveMaxRequests = keepAlive.KeepAliveMaxRequests;
  s.RequestTotalTime = keepAlive.RequestTotalTime;
  s.TransferTimeout = keepAlive.TransferTimeout;
  s.ServerTransferTimeout = keepAlive.ServerTransferTimeout;
  FPermissions.GetCompressionSizeLimits(s.CompressMinSize, s.CompressMaxSize);
  s.ForceResolveIP2Country = FPermissions.GetForceResolveIP2Country();
  s.ServerStringMode = FPermissions.GetServerStringMode();
  s.ServeStaleCacheFile = FPermissions.GetServeStaleCacheFile();
  const SiteCacheSettings cache = FPermissions.GetCacheSettings();
  s.VerifyFrequencyOverride = cache.VerifyFrequencyOverride;
  s.NoExpiresHeaderOverride = cache.NoExpiresHeaderOverride;
  s.RAMCacheEnabled = cache.RAMCacheEnabled;
  s.DiskCacheEnabled = cache.DiskCacheEnabled;
  s.IgnoreRequestNoCache = cache.IgnoreRequestNoCache;
  s.CacheWaitTimeout = cache.CacheWaitTimeout;
  s.GoogleAdwordsMode = FPermissions.GetGoogleAdwordsMode();
  s.Accept500AsError = FPermissions.GetAccept500AsError();
  s.PersistentCookies = FPermissions.GetPersistentCookies();
  s.DomainListMode = FPermissions.GetDomainListMode();
}

bool ReverseProxyThread::PrepareListener() {
  FServer->SetAddr(FSettings.UserSetHTTPServerIP);
  FServer->SetPortValue(std::to_string(FKind == kHTTPListener ? FSettings.WebServerPort
                                                              : FSettings.SecureWebServerPort));
  FServer->DefaultDoc.clear();
  // Compared as unsigned, so a negative limit also gives the most.
  const std::int32_t limit =
      static_cast<std::uint32_t>(FClientLimit) > static_cast<std::uint32_t>(kMaxListenerClients)
          ? kMaxListenerClients
          : FClientLimit;
  if (FSslServer != nullptr) {
    FSslServer->SetClientLimit(limit);
    return PrepareDomainContexts();
  }
  static_cast<ReverseProxyServer&>(*FServer).SetClientLimit(limit);
  return true;
}

bool ReverseProxyThread::PrepareDomainContexts() {
  std::string failed = "*";  // no domain at all: nothing to serve the default name with
  std::string why = "no certificate is set for the domain \"*\"";
  // The state of a new site: the name "*" has neither a certificate nor a key file.
  bool noCertificateYet = false;
  bool ok = FSNIDomains != nullptr;
  if (ok) {
    std::lock_guard<platform::TCriticalSection> lock(FSNIDomains->Lock());
    for (const auto& [name, domain] : FSNIDomains->Entries()) {
      if (ServedWithDefaultCertificate(name, *domain)) continue;
      auto context = std::make_unique<platform::TSslContext>();
      ConfigureDomainContext(*context, *domain);
      context->SslDefaultSessionIDContext = FSettings.SiteName;
      // One list for the whole server: the domain prepared last decides.
      FSslServer->SetAcceptableHostsList(domain->acceptedHosts);
      if (std::string problem = InitDomainContext(*context); !problem.empty()) {
        failed = name;
        why = std::move(problem);
        noCertificateYet =
            name == "*" && context->SslCertFile.empty() && context->SslPrivKeyFile.empty();
        ok = false;
        break;
      }
      domain->context = context.get();
      FDomainContexts.push_back(std::move(context));
    }
    if (ok && FSNIDomains->FindContext("*") == nullptr) ok = false;
  }
  if (!ok) {
    FStartFailure = KindName() +
                    " reverse proxy server cannot start. Possible reason: the SSL cert for the "
                    "domain \"" + failed + "\" cannot be initialized!";
    if (noCertificateYet) {
      // Expected until the site is given a certificate: a notice that says how, not an error.
      WriteCatchAllLine("! " + FStartFailure);
      ShowNotice("Site " + FSettings.SiteName + ": the HTTPS listener on port " +
                 std::to_string(FSettings.SecureWebServerPort) +
                 " is off until the site has a certificate: CREATE_CERTIFICATE with "
                 "assignCertToServer \"true\" (or RPROXY_SET_SNI_DOMAIN_SETTINGS with certFile and "
                 "privateKey) for the SNI domain \"*\", then RESTART_RPROXY_SERVER with serverType "
                 "\"secure\".");
    } else {
      ReportStartFailure(FStartFailure + " (" + why + ")");
    }
  }
  return ok;
}

void ReverseProxyThread::ReportStartFailure(const std::string& systemReason) {
  WriteCatchAllLine("! " + FStartFailure);
  // Also for the journal: a site that does not come up must be seen without the console.
  ShowErrorBox("Site " + FSettings.SiteName + ": " +
                   (systemReason.empty() ? FStartFailure : systemReason),
               false);
}

bool ReverseProxyThread::StartListener() {
  if (!PrepareListener()) return false;
  if (FSslServer != nullptr) FSslServer->SetSslContext(FSNIDomains->FindContext("*"));
  try {
    FServer->Start();
    // Each connection's buffers are "TCPWindowSize": accepted sockets copy the listening one's.
    FListeningSocket->SetAcceptedBufferSizes(FSettings.TCPWindowSize);
  } catch (const std::exception& e) {
    FStartFailure = KindName() +
                    " reverse proxy port cannot be started. Possible reason: the listening port "
                    "is already used by some other program/reverseProxy! (" +
                    platform::DateTimeToStr(platform::Now()) + ")";
    // The system's reason names the address, the port and the error ("cannot listen on
    // 127.0.0.1:8080: Address already in use").
    ReportStartFailure(KindName() + " reverse proxy port cannot be started: " + e.what());
    return false;
  }
  FBoundPort.store(platform::StrToIntDef(FListeningSocket->GetXPort(), 0));
  PostStatistics();
  WriteCatchAllLine("! " + KindName() + " reverse proxy port started (" +
                    platform::DateTimeToStr(platform::Now()) + ")");
  return true;
}

void ReverseProxyThread::StopListener() {
  // The stop waits for every hand-back: each one wakes the thread from now on.
  Loop().SetLazyMessages(0);
  AbortPingers();
  try {
    FServer->Stop();
    // The returns of the closed connections arrive as WM_CONNECTION_FINISHED; the last one
    // posts WM_QUIT.
    FCore->CloseAll([this] {
      Loop().RunMessageLoop([this](platform::Message& msg) { HandleListenerMessage(msg); });
    });
  } catch (const platform::ESocketException&) {
  }
}

void ReverseProxyThread::ReleaseServer() {
  FServer.reset();
  FSslServer = nullptr;
  FListeningSocket = nullptr;
  if (FSNIDomains) {
    std::lock_guard<platform::TCriticalSection> lock(FSNIDomains->Lock());
    for (const auto& entry : FSNIDomains->Entries()) entry.second->context = nullptr;
  }
  FDomainContexts.clear();
}

void ReverseProxyThread::WriteCatchAllLine(const std::string& line) {
  if (FDefaultRule) FDefaultRule->WriteTextLogLine(line);
}

// ================================================================================================
// Messages (listener thread)

void ReverseProxyThread::HandleListenerMessage(platform::Message& msg) {
  switch (msg.message) {
    case WM_LISTENER_TICK: {
      std::unique_ptr<std::uint64_t> milliseconds = msg.TakeWParam<std::uint64_t>();
      if (milliseconds) OnListenerTick(*milliseconds);
      break;
    }
    case WM_CONNECTION_FINISHED:
      OnConnectionFinished(reinterpret_cast<ReverseProxyClientClass*>(msg.wParam),
                           reinterpret_cast<rproxyClient*>(msg.lParam));
      break;
    case WM_WORKER_STATUS_LINES: {
      auto lines = msg.TakeWParam<StatusLineBlock>();
      if (lines) FStatusLines.push_back(std::move(*lines));
      FRequestTotal += static_cast<std::uint64_t>(msg.lParam);
      break;
    }
    case WM_CLOSE_CONNECTIONS_OF_IP: {
      std::unique_ptr<std::string> clientIP = msg.TakeWParam<std::string>();
      if (clientIP && FCore) FCore->PostToWorkers(WM_CLOSE_CONNECTIONS, *clientIP);
      break;
    }
    case WM_RESOLVE_CONNECTIONS:
      if (FCore) FCore->WorkerPool().PostToAllWorkers(WM_RESOLVE_CONNECTIONS);
      break;
    default:
      break;
  }
}

void ReverseProxyThread::DispatchAcceptedClient(platform::TSocket handle) {
  if (!FCore || Terminated()) {
    ::close(handle);  // nobody will serve it: never leave the handle open
    return;
  }
  // The hand-backs waiting in the queue first: they free worker shares and places under the
  // client limit that this connection may need.
  platform::Message waiting;
  while (Loop().TakeQueuedLazyMessage(waiting)) {
    HandleListenerMessage(waiting);
    waiting.FreePayloads();
  }
  // At the client limit the core makes room: a head may take "Request Timeout" seconds.
  FCore->HandOver(handle,
                  static_cast<std::uint64_t>(std::max<std::int32_t>(FSnapshot.RequestTimeout, 1)) * 1000);
}

void ReverseProxyThread::OnConnectionFinished(ReverseProxyClientClass* connection,
                                              rproxyClient* backend) {
  if (connection == nullptr || !FCore) return;
  if (FCore->TakeBack(connection, backend)) {
    platform::PostThreadMessage(ThreadID(), platform::WM_QUIT, 0, 0);
  }
}

void ReverseProxyThread::OnClientDisconnect(TWSocketMTClient* client, std::uint16_t error) {
  auto* connection = static_cast<ReverseProxyClientClass*>(client);
  if (connection->FSocketError == 0) connection->FSocketError = error;
  connection->RequestRelease();
}

void ReverseProxyThread::OnListenerTick(std::uint64_t milliseconds) {
  if (Terminated()) return;
  RunPingSchedule(milliseconds);
  if (milliseconds % 1000 == 0) {
    PostStatistics();
    AddHistoryEntry();
    if (milliseconds % 3000 == 0) RefreshServerConnectionCounts();
    FPermissions.ResetRuleBandwidthCounters();
    FPermissions.FlushRuleLogs();
  }
  FCore->Tick(milliseconds % 1000 == 0, FPoolCounts);
}

PoolCounts ReverseProxyThread::GetPoolCounts() const { return FPoolCounts.Load(); }

void ReverseProxyThread::PostStatistics() {
  const bool http = FKind == kHTTPListener;
  const int clients = FListeningSocket ? FListeningSocket->GetClientCount() : 0;
  ListenerByteTotals totals;
  totals.uploadBytes = FBytesReceived.load(std::memory_order_relaxed);
  totals.downloadBytes = FBytesSent.load(std::memory_order_relaxed);
  const ListenerReportMessages messages =
      http ? ListenerReportMessages{WM_RP_HTTP_CLIENTS, WM_RP_STATUS_LINES, WM_RP_HTTP_TRAFFIC,
                                    WM_RP_HTTP_HITS}
           : ListenerReportMessages{WM_RP_HTTPS_CLIENTS, WM_RP_STATUS_LINES, WM_RP_HTTPS_TRAFFIC,
                                    WM_RP_HTTPS_HITS};
  PostListenerReport(FReport.Window, FReport.SiteIdentity, messages, clients, FStatusLines, totals,
                     FRequestTotal);
}

void ReverseProxyThread::AddHistoryEntry() {
  const int clients = FListeningSocket ? FListeningSocket->GetClientCount() : 0;
  std::uint64_t bytes;
  {
    std::lock_guard<platform::TCriticalSection> lock(FHistoryLock);
    bytes = FBytesThisSecond;
    FBytesThisSecond = 0;
  }
  FStatsHistory.Add(clients, bytes);
}

void ReverseProxyThread::RefreshServerConnectionCounts() {
  FPermissions.ResetServerConnectionCounts();
  if (!Terminated() && FCore) FCore->WorkerPool().PostToAllWorkers(WM_COUNT_SERVER_CONNECTIONS);
}

// ================================================================================================
// Admission (worker thread)

void ReverseProxyThread::CheckNewClient(ReverseProxyClientClass* connection) {
  // Only a TLS connection asks for its server name's context (the handler is a heap block).
  if (FKind == kHTTPSListener) {
    connection->OnSslServerName = [this](platform::TWSocket* sender,
                                         platform::TSslContext*& context,
                                         int&) { OnSslServerName(sender, context); };
  }
  const std::string& clientIP = connection->ClientIP();  // the text the hand-over wrote
  std::string country;
  if (FPermissions.GetCountryListMode() >= 0) {
    try {
      country = FPermissions.LookupClientCountryName(clientIP);
    } catch (const std::exception&) {
      country = "-";
    }
  } else {
    country = FPermissions.LookupClientCountryNameIfForced(clientIP);
  }
  connection->FClientCountry = country;
  const std::string hostName = connection->ResolveClientHostName();
  // A pending reverse lookup: the connection decides when it ends.
  if (hostName == "-1") return;
  if (connection->FOverLimit || !CheckClientConnectLimits(clientIP) ||
      !FPermissions.CheckClientAccess(clientIP, country, hostName)) {
    connection->RefuseClient();
  }
}

// The checks run outside every lock of the store: a refusal reports the client to the store,
// which takes its own locks to block it in the driver.
bool ReverseProxyThread::CheckClientConnectLimits(const std::string& clientIP) {
  // The site's current settings, never values an earlier connection left in a pooled object.
  // The switch is read without a lock; the limits only when it is on.
  if (!FPermissions.GetDDoSFirewallEnabled()) return true;
  const DDoSFirewallSettings ddos = FPermissions.GetDDoSFirewallSettings();
  if (!ddos.Enabled) return true;
  return FDDoSGuard.CheckClientLimits(clientIP, GuardLimit(ddos.AllValidURLTimes),
                                      GuardLimit(ddos.FourXXTimes),
                                      GuardLimit(ddos.FourOFourTimes));
}

bool ReverseProxyThread::CheckClientRequestLimits(const std::string& clientIP,
                                                  const std::string& url, int maxURLHits,
                                                  int maxValidAnswers, int max4xxAnswers,
                                                  int max404Answers) {
  return FDDoSGuard.CheckClientRequestLimits(clientIP, url, GuardLimit(maxURLHits),
                                             GuardLimit(maxValidAnswers),
                                             GuardLimit(max4xxAnswers), GuardLimit(max404Answers));
}

void ReverseProxyThread::RecordAnswer(const std::string& clientIP, const std::string& url,
                                      const std::string& status) {
  FDDoSGuard.RecordAnswer(clientIP, url, status);
}

void ReverseProxyThread::Record4xxAnswer(const std::string& clientIP) {
  FDDoSGuard.Record4xxAnswer(clientIP);
}

void ReverseProxyThread::Record404Answer(const std::string& clientIP) {
  FDDoSGuard.Record404Answer(clientIP);
}

// ================================================================================================
// TLS (worker threads)

void ReverseProxyThread::OnSslServerName(platform::TWSocket* sender,
                                         platform::TSslContext*& context) {
  auto* connection = static_cast<ReverseProxyClientClass*>(sender);
  auto* worker = static_cast<ReverseProxyClientThread*>(connection->FWorkerThread);
  if (worker == nullptr) return;
  // None leaves the context the connection started with (the "*" one).
  platform::TSslContext* chosen = worker->FindSNIContext(sender->SslServerName);
  if (chosen != nullptr) context = chosen;
}

void ReverseProxyThread::OnSslSvrNewSession(SSL_SESSION* session, const unsigned char* sessId,
                                            int idLen) {
  if (idLen <= 0) return;
  FSessionCache->CacheSvrSession(
      session, std::string(reinterpret_cast<const char*>(sessId), static_cast<std::size_t>(idLen)) +
                   kSessionKeySuffix);
}

SSL_SESSION* ReverseProxyThread::OnSslSvrGetSession(const unsigned char* sessId, int idLen) {
  if (idLen <= 0) return nullptr;
  return FSessionCache->GetSvrSession(
      std::string(reinterpret_cast<const char*>(sessId), static_cast<std::size_t>(idLen)) +
      kSessionKeySuffix);
}

// ================================================================================================
// Counters and site-facing operations (any thread)

void ReverseProxyThread::PostConnectionFinished(ReverseProxyClientClass* connection,
                                                rproxyClient* backend) {
  // Straight to this thread's loop, which lives as long as this object: the workers that hand
  // connections back end before it.
  Loop().Post(platform::Message(0, WM_CONNECTION_FINISHED, connection, backend));
}

void ReverseProxyThread::AddTraffic(uint64_t sent, uint64_t received) {
  FBytesSent.fetch_add(sent, std::memory_order_relaxed);
  FBytesReceived.fetch_add(received, std::memory_order_relaxed);
}

void ReverseProxyThread::AddSecondBytes(std::uint64_t bytes) {
  std::lock_guard<platform::TCriticalSection> lock(FHistoryLock);
  FBytesThisSecond += bytes;
}

void ReverseProxyThread::SetPingOwner(bool owner) {
  std::lock_guard<platform::TCriticalSection> lock(FProbeLock);
  FPingOwner = owner;
}

bool ReverseProxyThread::IsPingOwner() {
  std::lock_guard<platform::TCriticalSection> lock(FProbeLock);
  return FPingOwner;
}

std::string ReverseProxyThread::GetStatsHistorySince(std::int64_t stamp) {
  return FStatsHistory.GetSince(stamp);
}

}  // namespace zv
