// ContentProxyThread: the listener of one content proxy. It owns the listening server, accepts
// in its own thread, hands each accepted socket with a pooled connection object and a pooled
// outgoing client to the least-loaded worker (ContentProxyClientThread), takes both back when
// the connection ends, and once a second reports its client count, traffic, request count and
// connection status lines to the container's window and keeps the statistics history. The pools
// and the worker pool are the framework's (engine/mtserver), shared with the reverse proxy.
//
// Threads: creation and the proxy-facing operations on the service thread; Execute, the message
// handlers, the pools and the worker pool on the listener thread; CheckNewClient and the
// ContentProxyListenerLink operations on worker threads.
// Locks (leaves): FTrafficLock guards the byte totals, FHistoryLock the bytes of the current
// second; the history locks itself.
// Ownership: the proxy owns the thread object and joins it, also after a failed start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_link.h"
#include "engine/mtserver/http_server.h"
#include "engine/mtserver/listener_core.h"
#include "engine/mtserver/listener_reports.h"
#include "engine/mtserver/listener_thread.h"
#include "engine/mtserver/object_pools.h"
#include "engine/mtserver/worker_pool.h"
#include "platform/loop/thread.h"
#include "platform/vcl/critical_section.h"

namespace zv {

class ContentProxyPermissions;
class ContentProxyThread;
class proxyPerClientIPDataContainer;

// Most clients one listener takes, whatever the settings ask for.
inline constexpr std::int32_t kMaxContentProxyClients = 4800;

// The proxy's listener settings (its "CProxyServerData" keys of the proxy object).
struct ContentProxySettings {
  std::string ProxyName;
  std::string UserSetHTTPServerIP = "127.0.0.1";
  std::uint16_t WebServerPort = 8080;
  std::int32_t WebServerConnections65 = 4000;
  std::string AdminEmailAddress = "No admin email specified";
  std::int32_t ClientsPerThread = 512;
  std::int32_t MaxThreadsPooled = 64;
  std::int32_t TCPWindowSize = 65536;
  std::int32_t SendBufferSize = 16384;
  std::int32_t ReceiveBufferSize = 16384;
  std::int32_t SendBulkSize = 1460;
  // Ports a CONNECT may reach: a comma list of ports and ranges ("443,8443,9000-9010").
  std::string ConnectAllowedPorts = "443";
  // The engine's proxy cache (not a setting: handed over at start; null: none).
  ProxyCache* Cache = nullptr;
};

// Where a listener reports: the container's window and the value that names the proxy there.
struct ContentProxyReportTarget {
  platform::HWND Window = 0;
  const void* ProxyIdentity = nullptr;
};

class ContentProxyServer : public THttpMTServer {
 public:
  explicit ContentProxyServer(ContentProxyThread* owner) : listenerThread(owner) {}
  std::int32_t GetMaxClients() const { return WSocketServer()->MaxClients(); }
  void SetMaxClients(std::int32_t limit) {
    MaxClients = limit;
    WSocketServer()->SetMaxClients(limit);
  }
  ContentProxyThread* listenerThread;
};

class ContentProxyClientThread;
using ContentProxyThreadManager = BasicThreadManager<ContentProxyClientThread>;
using ContentProxyListenerCore =
    BasicListenerCore<ContentProxyClientClass, cproxyClient, ContentProxyClientThread>;

class ContentProxyThread : public ListenerThread, public ContentProxyListenerLink {
 public:
  // Copies the settings and starts the thread at once. `permissions` and `ddosGuard` are the
  // proxy's and outlive the thread.
  ContentProxyThread(const ContentProxySettings& settings, ContentProxyPermissions& permissions,
                     ContentProxyReportTarget report, proxyPerClientIPDataContainer& ddosGuard,
                     std::int32_t processorCount = 0);
  ~ContentProxyThread() override;

  // IsRunning, WaitForStart and StopAndWait: the listener thread's handshake.
  // Comma text of "clients*bytes" of the history entries stamped after `stamp` (any thread).
  std::string GetStatsHistorySince(std::int64_t stamp) { return FStatsHistory.GetSince(stamp); }
  PoolCounts GetPoolCounts() const { return FPoolCounts.Load(); }
  std::string ListeningPort() const {
    return FBoundPort.load() == 0 ? "" : std::to_string(FBoundPort.load());
  }

  // ---- Workers --------------------------------------------------------------------------------
  TCustomWSocketMTServer* ListeningSocket() const { return FListeningSocket; }
  void AddSecondBytes(std::uint64_t bytes);
  // Admission of a new client, raised by the framework when its worker attaches it.
  void CheckNewClient(ContentProxyClientClass* connection);

  // ---- ContentProxyListenerLink ----------------------------------------------------------------
  const ContentProxySnapshot& Snapshot() override { return FSnapshot; }
  ContentProxyPermissions& Permissions() override { return FPermissions; }
  void PostConnectionDone(ContentProxyClientClass* connection, cproxyClient* client) override;
  void AddDownloadBytes(uint64_t bytes) override;
  void AddUploadBytes(uint64_t bytes) override;
  bool CheckClientConnectLimits(const std::string& clientIP) override;
  bool CheckClientRequestLimits(const std::string& clientIP, const std::string& url) override;
  void RecordAnswer(const std::string& clientIP, const std::string& url,
                    const std::string& status) override;
  void Record4xxAnswer(const std::string& clientIP) override;
  void Record404Answer(const std::string& clientIP) override;

 protected:
  void Execute() override;

 private:
  bool StartListener();
  void StopListener();
  void TakeSnapshot();
  void HandleListenerMessage(platform::Message& msg);
  void OnListenerTick(std::uint64_t milliseconds);
  void PostStatistics();

  platform::TCriticalSection FTrafficLock;
  std::uint64_t FDownloadBytes = 0;  // guarded by FTrafficLock
  std::uint64_t FUploadBytes = 0;    // guarded by FTrafficLock
  platform::TCriticalSection FHistoryLock;
  std::uint64_t FBytesThisSecond = 0;  // guarded by FHistoryLock
  ListenerStatsHistory FStatsHistory;
  // Listener thread only.
  StatusLineBlocks FStatusLines;  // from the workers during the current second
  std::uint64_t FRequestTotal = 0;

  ContentProxyPermissions& FPermissions;
  const ContentProxyReportTarget FReport;
  proxyPerClientIPDataContainer& FDDoSGuard;
  std::unique_ptr<ContentProxyServer> FServer;
  std::unique_ptr<ContentProxyListenerCore> FCore;  // while listening
  PublishedPoolCounts FPoolCounts;
  TCustomWSocketMTServer* FListeningSocket = nullptr;
  const ContentProxySettings FSettings;
  const std::int32_t FProcessorCount;
  ContentProxySnapshot FSnapshot;
  std::atomic<int> FBoundPort{0};
};

// One worker thread of a listener: the socket traffic of its share of the connections, from
// WM_CPROXY_NEW_CONNECTION until the connection hands itself back; once a second its status
// lines, request and byte counts and the connections' time-outs.
// Threads: its own, except the pool protocol (EndWorker, PostWorkerMessage, Terminated,
// Running, ThreadID) which the listener calls.
class ContentProxyClientThread : public platform::TThread, public ContentProxyWorkerLink {
 public:
  explicit ContentProxyClientThread(ContentProxyThread& listener);
  ~ContentProxyClientThread() override;

  void EndWorker();
  bool PostWorkerMessage(platform::UINT message);

  void CountRequest() override { ++FRequests; }
  void AddBytes(int64_t bytes) override { FBytesThisSecond += static_cast<std::uint64_t>(bytes); }
  void RemoveConnection(ContentProxyClientClass* connection) override;

 protected:
  void Execute() override;

 private:
  void HandleWorkerMessage(platform::Message& msg);
  void OnNewConnection(ContentProxyClientClass* connection, platform::LPARAM handle);
  void OnWorkerTick();
  // The status lines of the live connections and the requests counted since the last report.
  void PostStatusLines();
  void OnRefresh();

  std::uint64_t FBytesThisSecond = 0;
  std::uint64_t FMilliseconds = 0;
  bool FClosing = false;
  std::int32_t FRequests = 0;
  ContentProxyThread& FListener;
  TCustomWSocketMTServer* FListeningSocket;
  WorkerConnectionList<ContentProxyClientClass> FConnections;
};

}  // namespace zv
