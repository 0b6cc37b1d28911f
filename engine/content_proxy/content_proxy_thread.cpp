// The listener's and the workers' place on the road:
//   accept (OnCreateClient, listener thread) -> DispatchAcceptedClient: pooled connection object
//   + Dup + ThreadDetach + AddClientToList, least-loaded worker, pooled outgoing client,
//   WM_CPROXY_NEW_CONNECTION to the worker
//   -> OnNewConnection (worker): PrepareForConnection, AfterClientCreated raises
//   CheckNewClient (country, host name, over-limit mark, DDoS connect check, access lists;
//   RejectClient on a refusal) and applies the client limit (the overload answer "5032")
//   -> ... the connection's own road ...
//   -> WM_CPROXY_CONNECTION_DONE (listener): release the worker, RemoveClientFromList, both
//   objects back to their pools (detached: the next hand-over binds them to their worker).
#include "engine/content_proxy/content_proxy_thread.h"

#include <unistd.h>

#include <algorithm>

#include "engine/content_proxy/content_proxy_messages.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/core/system_utils.h"
#include "engine/ddos/ddos_guard.h"
#include "platform/vcl/date_time.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// The URL a client's answers are counted under: without its query when the settings say so.
std::string GuardURLKey(const std::string& url, const DDoSFirewallSettings& ddos) {
  // Without a '?', find gives npos and substr keeps the whole string. With the setting on,
  // "/a?x=1" and "/a?x=2" both become "/a" and share one count.
  return ddos.IgnoreURLQueryString ? url.substr(0, url.find('?')) : url;
}

// The DDoS guard's limits are unsigned: a negative setting is a limit no client reaches.
std::uint32_t GuardLimit(std::int32_t setting) { return static_cast<std::uint32_t>(setting); }

}  // namespace

ContentProxyThread::ContentProxyThread(const ContentProxySettings& settings,
                                       ContentProxyPermissions& permissions,
                                       ContentProxyReportTarget report,
                                       proxyPerClientIPDataContainer& ddosGuard,
                                       std::int32_t processorCount)
    : FPermissions(permissions),
      FReport(report),
      FDDoSGuard(ddosGuard),
      FSettings(settings),
      FProcessorCount(processorCount > 0 ? processorCount : ProcessorCount()) {
  // Started from the body, after the initialiser list: Execute runs on the new thread and reads
  // FSettings, FPermissions and FReport, so the members have to be built first.
  Start();
}

// Joins here and not in a base destructor, because Execute and the message handlers use members of
// this class that are gone once this destructor has finished.
ContentProxyThread::~ContentProxyThread() { StopAndWait(); }

void ContentProxyThread::Execute() {
  RaiseThreadPriority();
  // Filled before the listener opens and before a worker exists, so workers can read FSnapshot
  // through Snapshot() without a lock.
  TakeSnapshot();
  bool listening = false;
  try {
    // StartListener handles a refused port itself and returns false. An exception from the rest of
    // its setup ends in the catch below, leaves `listening` false and so takes the same failure
    // path.
    listening = StartListener();
  } catch (const std::exception&) {
  }
  if (!listening) {
    // FListeningSocket is a raw pointer obtained from FServer, so it is cleared together with it.
    // The thread then ends, but the object stays until its owner joins it.
    FServer.reset();
    FListeningSocket = nullptr;
    ReportStart(false);
    return;
  }
  // Built after StartListener because a worker's constructor copies ListeningSocket(), which is
  // null until then. The factories make workers, connections and outgoing clients on demand, and
  // the last lambda puts the borrowed outgoing client into its connection.
  FCore = std::make_unique<ContentProxyListenerCore>(
      *FListeningSocket, WM_CPROXY_NEW_CONNECTION, WM_CPROXY_WORKER_CLOSE,
      std::make_unique<ContentProxyThreadManager>(
          FSettings.ClientsPerThread, FSettings.MaxThreadsPooled, FProcessorCount,
          WM_CPROXY_WORKER_TICK, [this] { return std::make_unique<ContentProxyClientThread>(*this); }),
      [this] { return std::make_unique<ContentProxyClientClass>(*this); },
      [] { return std::make_unique<cproxyClient>(); },
      [](cproxyClient& client) { platform::DetachHttpClientEvents(&client); },
      [](ContentProxyClientClass& connection, cproxyClient* client) {
        connection.FUpstreamClient = client;
      });
  // The permissions and the guard outlive this thread, so state from an earlier run is dropped
  // here, before the start is reported as successful.
  FPermissions.GetFirewallSettings().ResetFirewallPorts();
  FDDoSGuard.Clear();
  ReportStart(true);

  // WM_QUIT ends just the inner message loop. Terminated() decides whether the thread really
  // leaves or goes back to waiting for messages.
  while (!Terminated()) {
    Loop().RunMessageLoop([this](platform::Message& msg) { HandleListenerMessage(msg); });
  }

  // StopListener still needs both the core and the server. The core goes next with its worker
  // pool, since workers hold a raw pointer to the listening socket, and the server goes last.
  StopListener();
  FCore.reset();
  FServer.reset();
  FListeningSocket = nullptr;
}

// Runs once per thread, so a later change to a setting copied here has no effect on the snapshot
// until a new listener thread is started. The DDoS settings are not part of it and are read afresh
// at each check.
void ContentProxyThread::TakeSnapshot() {
  ContentProxySnapshot& s = FSnapshot;
  s.ProxyName = FSettings.ProxyName;
  s.AdminEmailAddress = FSettings.AdminEmailAddress;
  s.ListenPort = std::to_string(FSettings.WebServerPort);
  s.TCPWindowSize = FSettings.TCPWindowSize;
  s.SendBufferSize = FSettings.SendBufferSize;
  s.ReceiveBufferSize = FSettings.ReceiveBufferSize;
  s.SendBulkSize = FSettings.SendBulkSize;
  const ContentProxyGeneralValues general = FPermissions.GetGeneralValues();
  s.MaxRequestSize = general.MaxRequestSize;
  s.KeepAlive = general.KeepAlive;
  s.ServerStringMode = general.ServerStringMode;
  s.ForceResolveIP2Country = general.ForceResolveIP2Country;
  // Scales the setting by 1024: a value of 50 gives 51200. The download limit below is scaled the
  // same way.
  s.UploadLimit = general.ULBWLimit * 1024;
  s.DownloadLimit = general.DLBWLimit * 1024;
  // Zero or a negative number means no limit. The snapshot carries just the on/off answer here, as
  // it does for the quota.
  s.PerIPLimitEnabled = general.ConnectionsPerIP > 0;
  s.QuotaEnabled = general.Bandwidth > 0;
  s.Cache = FSettings.Cache;
  s.ServeStaleCacheFile = general.ServeStaleCacheFile;
  CacheBehaviourSettings& cache = FPermissions.GetCacheSettings();
  s.RAMCacheEnabled = cache.GetRAMCacheEnabled();
  s.DiskCacheEnabled = cache.GetDiskCacheEnabled();
  s.CacheWaitTimeout = cache.GetCacheWaitTimeout();
  s.VerifyFrequencyOverride = cache.GetVerifyFrequencyOverride();
  s.NoExpiresHeaderOverride = cache.GetNoExpiresHeaderOverride();
  FPermissions.GetFilters().GetHeaderRulesForMatching(s.RequestHeaderRules, s.ResponseHeaderRules);
  const TransparentProxySettings transparent = FPermissions.GetTransparentProxySettings();
  s.Transparent = transparent.ProxyMode == 1;
  s.TransparentPort = transparent.RedirectionPort;
  std::string reason;
  // If the port list cannot be parsed, whatever the parser left behind is replaced by the single
  // range 443-443, so a mistyped list narrows CONNECT to one port instead of widening it.
  if (!ParsePortRanges(FSettings.ConnectAllowedPorts, s.ConnectAllowedPorts, reason)) {
    s.ConnectAllowedPorts = {{443, 443}};
  }
}

// Hooks up the handlers, address, port and client limit before Start, so the first accepted socket
// already finds them in place. On false, FBoundPort is still 0 and Execute discards the server.
bool ContentProxyThread::StartListener() {
  FServer = std::make_unique<ContentProxyServer>(this);
  FServer->ListenBacklog = 200;
  FServer->OnCreateClient = [this](platform::TSocket handle) {
    // FCore is null until Execute has built it, and sockets accepted without it are closed. A
    // timeout of 0 or less counts as 1 second, giving 1000 ms, so a negative value cannot wrap to
    // a huge wait. Widening to 64 bits before the multiplication prevents an overflow.
    if (FCore && !Terminated()) {
      // At the client limit the core makes room: a head may take "Request Timeout" seconds.
      FCore->HandOver(handle, static_cast<std::uint64_t>(
                                  std::max<std::int32_t>(FSnapshot.KeepAlive.RequestTimeout, 1)) *
                                  1000);
    } else {
      ::close(handle);  // nobody will serve it: never leave the handle open
    }
  };
  // Raised on the worker thread from within AfterClientCreated. The downcast holds because the
  // core's factory creates nothing but ContentProxyClientClass objects.
  FServer->OnClientConnect = [this](THttpMTServer*, TWSocketMTClient* client, std::uint16_t) {
    CheckNewClient(static_cast<ContentProxyClientClass*>(client));
  };
  FServer->OnClientDisconnect = [](THttpMTServer*, TWSocketMTClient* client, std::uint16_t) {
    static_cast<ContentProxyClientClass*>(client)->RequestRelease();
  };
  FListeningSocket = FServer->WSocketServer();
  // "" and "0.0.0.0" listen on every address; anything else exactly where it says.
  FServer->SetAddr(FSettings.UserSetHTTPServerIP.empty() ? "0.0.0.0" : FSettings.UserSetHTTPServerIP);
  FServer->SetPortValue(std::to_string(FSettings.WebServerPort));
  FServer->DefaultDoc.clear();
  // The unsigned comparison catches two cases at once: 6000 is cut to 4800, and -1 turns into
  // 4294967295 and is cut to 4800 as well. 4000 and 0 pass unchanged.
  const std::int32_t limit = static_cast<std::uint32_t>(FSettings.WebServerConnections65) >
                                     static_cast<std::uint32_t>(kMaxContentProxyClients)
                                 ? kMaxContentProxyClients
                                 : FSettings.WebServerConnections65;
  FServer->SetMaxClients(limit);
  ContentProxyLogs& logs = FPermissions.GetLogs();
  try {
    FServer->Start();
    // Each connection's buffers are "TCPWindowSize": accepted sockets copy the listening one's.
    FListeningSocket->SetAcceptedBufferSizes(FSettings.TCPWindowSize);
  } catch (const std::exception& e) {
    logs.WritePlainLogLine(
        "! Content proxy server cannot be started. Possible reason: the listening port is "
        "already used by some other program/contentProxy!");
    // The system's reason names the address, the port and the error ("cannot listen on
    // 127.0.0.1:8080: Address already in use").
    ShowErrorBox("Content proxy \"" + FSettings.ProxyName + "\": port cannot be started: " + e.what(),
                 false);
    return false;
  }
  // Takes the port from the socket, not from the settings. Text that is not a number gives 0,
  // which ListeningPort() shows as an empty string. The field is atomic because other threads may
  // ask for it.
  FBoundPort.store(platform::StrToIntDef(FListeningSocket->GetXPort(), 0));
  PostStatistics();
  logs.WritePlainLogLine("! Content proxy server started (" +
                         platform::DateTimeToStr(platform::Now()) + ")");
  return true;
}

// Accepting stops before the connections are closed, so no new client joins while the old ones are
// handed back. A socket error is swallowed so that Execute can go on with its teardown.
void ContentProxyThread::StopListener() {
  try {
    FServer->Stop();
    // The returns of the closed connections arrive as WM_CPROXY_CONNECTION_DONE; the last one
    // posts WM_QUIT.
    FCore->CloseAll([this] {
      // A nested loop on the listener thread: connections come back as messages, so waiting
      // without handling them would block forever. Ticks that arrive meanwhile are dropped by
      // OnListenerTick, as the thread is already terminated.
      Loop().RunMessageLoop([this](platform::Message& msg) { HandleListenerMessage(msg); });
    });
  } catch (const platform::ESocketException&) {
  }
}

void ContentProxyThread::HandleListenerMessage(platform::Message& msg) {
  switch (msg.message) {
    case WM_CPROXY_TICK: {
      // The message carries a heap object. Taking it into a unique_ptr frees it on leaving the
      // case, and a missing payload is skipped.
      std::unique_ptr<std::uint64_t> milliseconds = msg.TakeWParam<std::uint64_t>();
      if (milliseconds) OnListenerTick(*milliseconds);
      break;
    }
    case WM_CPROXY_CONNECTION_DONE:
      // The parameters are in the order PostConnectionDone sends them: connection first, then
      // outgoing client. A true result becomes the WM_QUIT that ends the nested loop in
      // StopListener.
      if (FCore && FCore->TakeBack(reinterpret_cast<ContentProxyClientClass*>(msg.wParam),
                                   reinterpret_cast<cproxyClient*>(msg.lParam))) {
        platform::PostThreadMessage(ThreadID(), platform::WM_QUIT, 0, 0);
      }
      break;
    case WM_CPROXY_STATUS_LINES: {
      // Blocks from several workers pile up here until the next PostStatistics. The request count
      // in lParam is what the worker counted since its previous report, so it is added to the
      // running total even if the block is missing.
      auto lines = msg.TakeWParam<StatusLineBlock>();
      if (lines) FStatusLines.push_back(std::move(*lines));
      FRequestTotal += static_cast<std::uint64_t>(msg.lParam);
      break;
    }
    case WM_CPROXY_CLOSE_IP: {
      std::unique_ptr<std::string> clientIP = msg.TakeWParam<std::string>();
      if (clientIP && FCore) FCore->PostToWorkers(WM_CPROXY_WORKER_CLOSE, *clientIP);
      break;
    }
    case WM_CPROXY_REFRESH:
      if (FCore) FCore->WorkerPool().PostToAllWorkers(WM_CPROXY_REFRESH);
      break;
    default:
      break;
  }
}

void ContentProxyThread::OnListenerTick(std::uint64_t milliseconds) {
  if (Terminated()) return;
  // Splits off the full seconds: a tick at 3000 reports statistics and flushes the log, while one
  // at 3200 goes straight to the core's own tick.
  if (milliseconds % 1000 == 0) {
    PostStatistics();
    const int clients = FListeningSocket ? FListeningSocket->GetClientCount() : 0;
    std::uint64_t bytes;
    {
      // Reading and zeroing share one lock. Otherwise bytes a worker adds between the two steps
      // would be wiped without being counted.
      std::lock_guard<platform::TCriticalSection> lock(FHistoryLock);
      bytes = FBytesThisSecond;
      FBytesThisSecond = 0;
    }
    // Called after FHistoryLock is released. The history has a lock of its own, and the locks here
    // are leaves that must not be nested.
    FStatsHistory.Add(clients, bytes);
    FPermissions.GetLogs().FlushLogFile();
  }
  FCore->Tick(milliseconds % 1000 == 0, FPoolCounts);
}

void ContentProxyThread::PostStatistics() {
  const int clients = FListeningSocket ? FListeningSocket->GetClientCount() : 0;
  ListenerByteTotals totals;
  {
    // Both totals are copied under one lock so that they belong to the same moment. They run on
    // for the life of the thread, unlike FBytesThisSecond, which restarts each second.
    std::lock_guard<platform::TCriticalSection> lock(FTrafficLock);
    totals.uploadBytes = FUploadBytes;
    totals.downloadBytes = FDownloadBytes;
  }
  PostListenerReport(FReport.Window, FReport.ProxyIdentity,
                     {WM_CP_CLIENTS, WM_CP_STATUS_LINES, WM_CP_TRAFFIC, WM_CP_HITS}, clients,
                     FStatusLines, totals, FRequestTotal);
}

// ---- Admission (worker thread) -------------------------------------------------------------

void ContentProxyThread::CheckNewClient(ContentProxyClientClass* connection) {
  const std::string clientIP = connection->GetPeerAddr();
  ClientAccessLists& lists = FPermissions.GetClientAccessLists();
  std::string country;
  // A negative mode means the country list is not in use, so the country is looked up just when
  // that is forced.
  if (lists.GetCountryListMode() >= 0) {
    try {
      country = FPermissions.LookupClientCountryName(clientIP);
    } catch (const std::exception&) {
      // A failed lookup does not refuse the client. The "-" also marks the connection for another
      // attempt in OnRefresh.
      country = "-";
    }
  } else {
    country = FPermissions.LookupClientCountryNameIfForced(clientIP);
  }
  connection->FClientCountry = country;
  const std::string hostName = connection->ResolveClientHostName();
  if (hostName == "-1") return;  // a reverse lookup decides when it ends
  // The checks stop at the first refusal: a client over the limit reaches neither the guard nor
  // the access lists, and one the guard refuses is not looked up in the lists.
  if (connection->FOverLimit || !CheckClientConnectLimits(clientIP) ||
      !lists.CheckClientAccess(clientIP, country, hostName)) {
    connection->RejectClient();
  }
}

bool ContentProxyThread::CheckClientConnectLimits(const std::string& clientIP) {
  // Fetched per call and not taken from the snapshot, so switching the guard on or off applies
  // from the next check.
  const DDoSFirewallSettings ddos = FPermissions.GetFirewallSettings().GetDDoSFirewallSettings();
  if (!ddos.Enabled) return true;
  return FDDoSGuard.CheckClientLimits(clientIP, GuardLimit(ddos.AllValidURLTimes),
                                      GuardLimit(ddos.FourXXTimes), GuardLimit(ddos.FourOFourTimes));
}

bool ContentProxyThread::CheckClientRequestLimits(const std::string& clientIP,
                                                  const std::string& url) {
  const DDoSFirewallSettings ddos = FPermissions.GetFirewallSettings().GetDDoSFirewallSettings();
  if (!ddos.Enabled) return true;
  return FDDoSGuard.CheckClientRequestLimits(clientIP, GuardURLKey(url, ddos), GuardLimit(ddos.ValidURLTimes),
                                             GuardLimit(ddos.AllValidURLTimes),
                                             GuardLimit(ddos.FourXXTimes),
                                             GuardLimit(ddos.FourOFourTimes));
}

void ContentProxyThread::RecordAnswer(const std::string& clientIP, const std::string& url,
                                      const std::string& status) {
  const DDoSFirewallSettings ddos = FPermissions.GetFirewallSettings().GetDDoSFirewallSettings();
  // While the guard is off nothing is recorded, so answers from that time do not count against a
  // client once it is switched on.
  if (!ddos.Enabled) return;
  // Counted under the key the request check asks for.
  FDDoSGuard.RecordAnswer(clientIP, GuardURLKey(url, ddos), status);
}

void ContentProxyThread::Record4xxAnswer(const std::string& clientIP) {
  if (FPermissions.GetFirewallSettings().GetDDoSFirewallSettings().Enabled)
    FDDoSGuard.Record4xxAnswer(clientIP);
}

void ContentProxyThread::Record404Answer(const std::string& clientIP) {
  if (FPermissions.GetFirewallSettings().GetDDoSFirewallSettings().Enabled)
    FDDoSGuard.Record404Answer(clientIP);
}

// ---- Counters (any thread) -------------------------------------------------------------------

void ContentProxyThread::PostConnectionDone(ContentProxyClientClass* connection,
                                            cproxyClient* client) {
  // The pools belong to the listener thread, so the pair travels there as a message. After this
  // call the listener may reuse both objects at once, and the caller must not touch them again.
  platform::PostThreadMessage(ThreadID(), WM_CPROXY_CONNECTION_DONE, connection, client);
}

void ContentProxyThread::AddDownloadBytes(uint64_t bytes) {
  std::lock_guard<platform::TCriticalSection> lock(FTrafficLock);
  FDownloadBytes += bytes;
}

void ContentProxyThread::AddUploadBytes(uint64_t bytes) {
  std::lock_guard<platform::TCriticalSection> lock(FTrafficLock);
  FUploadBytes += bytes;
}

void ContentProxyThread::AddSecondBytes(std::uint64_t bytes) {
  // A worker calls this with its sum for a whole second, not for single transfers, so the lock is
  // taken rarely.
  std::lock_guard<platform::TCriticalSection> lock(FHistoryLock);
  FBytesThisSecond += bytes;
}

// ================================================================================================
// Worker

ContentProxyClientThread::ContentProxyClientThread(ContentProxyThread& listener)
    : FListener(listener), FListeningSocket(listener.ListeningSocket()) {
  Start();
}

ContentProxyClientThread::~ContentProxyClientThread() {
  // Asks the thread to end and then waits, so that the connection list and counters are not
  // destroyed while Execute still uses them.
  EndWorker();
  WaitFor();
}

void ContentProxyClientThread::EndWorker() {
  // The flag must be set before the message is posted. In the other order the thread could wake on
  // WM_QUIT, find Terminated() still false and go back into its loop with nothing left to wake it.
  Terminate();
  platform::PostThreadMessage(ThreadID(), platform::WM_QUIT, 0, 0);
}

bool ContentProxyClientThread::PostWorkerMessage(platform::UINT message) {
  return platform::PostThreadMessage(ThreadID(), message, 0, 0);
}

void ContentProxyClientThread::RemoveConnection(ContentProxyClientClass* connection) {
  // Removed first, so the emptiness test below sees the list without this connection and the final
  // report has no line for it.
  FConnections.Remove(connection);
  // A worker without connections gets no ticks: what it counted goes out now, not when its
  // next client comes (or never, when the idle worker is ended first).
  if (FConnections.Items().empty() && FRequests != 0) PostStatusLines();
}

void ContentProxyClientThread::Execute() {
  WorkerSchedulingPolicy();
  while (!Terminated()) {
    Loop().RunMessageLoop([this](platform::Message& msg) { HandleWorkerMessage(msg); });
  }
  FConnections.Clear();
}

void ContentProxyClientThread::HandleWorkerMessage(platform::Message& msg) {
  switch (msg.message) {
    case WM_CPROXY_NEW_CONNECTION:
      OnNewConnection(reinterpret_cast<ContentProxyClientClass*>(msg.wParam), msg.lParam);
      break;
    case WM_CPROXY_WORKER_TICK:
      OnWorkerTick();
      break;
    case WM_CPROXY_WORKER_CLOSE: {
      // The text is null when the message names a single connection in wParam, as OnNewConnection
      // sends it. A true result from Close sets FClosing, which is not reset and so ends this
      // worker's tick work for good.
      std::unique_ptr<std::string> clientIP = msg.TakeLParam<std::string>();
      if (FConnections.Close(msg.wParam, clientIP.get())) FClosing = true;
      break;
    }
    case WM_CPROXY_REFRESH:
      OnRefresh();
      break;
    default:
      break;
  }
}

void ContentProxyClientThread::OnNewConnection(ContentProxyClientClass* connection,
                                               platform::LPARAM handle) {
  // Listed before admission runs, because a refusal there may already lead to the connection's
  // removal. It is also prepared before AfterClientCreated, whose admission check works on it.
  FConnections.Add(connection);
  connection->PrepareForConnection();
  // Raises OnClientConnect (the admission check), then applies the listener's client limit.
  if (!FListeningSocket->AfterClientCreated(connection, 0, static_cast<platform::TSocket>(handle))) {
    connection->SendOverloadAnswer();
  }
  // A hand-over may still have been in the queue when EndWorker was called. Its connection then
  // gets a close request of its own, with no address text.
  if (Terminated()) {
    platform::PostThreadMessage(ThreadID(), WM_CPROXY_WORKER_CLOSE, connection, 0);
  }
}

void ContentProxyClientThread::OnWorkerTick() {
  if (Terminated() || FClosing) return;
  // Counts 200 ms per tick, so five ticks make 1000 and the once-a-second part below runs on every
  // fifth.
  FMilliseconds += 200;
  FConnections.ForEachLive([](ContentProxyClientClass& c) { c.RunTickStep(); });
  if (FMilliseconds % 1000 != 0) return;
  // Two separate passes: the live connections have their second counted before the first time-out
  // is checked, so a connection closed by a time-out cannot disturb the counting.
  FConnections.ForEachLive([](ContentProxyClientClass& c) { c.SecondTick(); });
  FConnections.ForEachLive([](ContentProxyClientClass& c) { c.CheckTimeouts(); });
  PostStatusLines();
  if (FBytesThisSecond != 0) {
    FListener.AddSecondBytes(FBytesThisSecond);
    FBytesThisSecond = 0;
  }
}

void ContentProxyClientThread::PostStatusLines() {
  auto lines = std::make_unique<StatusLineBlock>();
  FConnections.ForEachLive([&lines](ContentProxyClientClass& c) {
    lines->Text() += c.BuildStatusLine();
    lines->EndLine();
  });
  // Read and reset without a lock, since the counter belongs to this worker's thread. The number
  // goes out with the lines in one message, and ownership of the block passes along with it.
  const std::int32_t requests = FRequests;
  FRequests = 0;
  platform::PostThreadMessage(FListener.ThreadID(), WM_CPROXY_STATUS_LINES, std::move(lines),
                              requests);
}

void ContentProxyClientThread::OnRefresh() {
  ContentProxyPermissions& permissions = FListener.Permissions();
  for (ContentProxyClientClass* connection : FConnections.Items()) {
    // Looks again just for connections in use whose earlier lookup failed. A country that is
    // already known stays as it was at admission, and no access check is repeated here.
    if (connection->FInUse && connection->FClientCountry == "-") {
      connection->FClientCountry =
          permissions.LookupClientCountryNameIfForced(connection->ClientIP());
    }
  }
}

}  // namespace zv
