// The worker's place on the road: WM_NEW_CONNECTION from the listener attaches the connection
// here and runs its admission (the listening socket raises OnClientConnect -> the listener's
// CheckNewClient, on this thread) and the client-limit test (overload answer). From then on the
// connection's events run here; it leaves by handing itself back to the listener
// (PostConnectionFinished), after taking itself off this worker's list (RemoveConnection).
#include "engine/reverse_proxy/site/reverse_proxy_client_thread.h"

#include <algorithm>

#include "engine/cache/proxy_cache.h"
#include "engine/mtserver/listener_thread.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/site/sni_domains.h"
#include "engine/reverse_proxy/site/site_messages.h"
#include "platform/loop/lent_state.h"
#include "platform/net/ssl_context.h"
#include "platform/os/heap_settings.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

ReverseProxyClientThread::ReverseProxyClientThread(ReverseProxyWorkerOwner& listener)
    : FListener(listener), FListeningSocket(listener.ListeningSocket()) {
  Start();
}

ReverseProxyClientThread::~ReverseProxyClientThread() {
  EndWorker();
  WaitFor();
}

void ReverseProxyClientThread::EndWorker() {
  Terminate();
  platform::PostThreadMessage(ThreadID(), platform::WM_QUIT, 0, 0);
}

bool ReverseProxyClientThread::PostWorkerMessage(platform::UINT message) {
  return platform::PostThreadMessage(ThreadID(), message, 0, 0);
}

void ReverseProxyClientThread::RemoveConnection(ReverseProxyClientClass* connection) {
  FConnections.Remove(connection);
  // A worker without connections gets no ticks: what it counted goes out now, not when its
  // next client comes (or never, when the idle worker is ended first).
  if (FConnections.Items().empty() && (FRequests != 0 || FRAMHits != 0 || FDiskHits != 0)) {
    PostStatusLines();
    FlushCacheCounters();
  }
}

void ReverseProxyClientThread::Execute() {
  WorkerSchedulingPolicy();
  if (FListener.SNIDomains() != nullptr) CreateSNIContexts();
  // A WM_QUIT without the terminate flag only restarts the loop.
  while (!Terminated()) {
    Loop().RunMessageLoop([this](platform::Message& msg) { HandleWorkerMessage(msg); });
  }
  FConnections.Clear();
  FSNIContexts.clear();
}

void ReverseProxyClientThread::CreateSNIContexts() {
  SNIDomainsInfoContainer& domains = *FListener.SNIDomains();
  std::lock_guard<platform::TCriticalSection> lock(domains.Lock());
  for (const auto& [name, domain] : domains.Entries()) {
    // Left out, so FindSNIContext gives it the context of "*".
    if (ServedWithDefaultCertificate(name, *domain)) continue;
    auto context = std::make_unique<platform::TSslContext>();
    ConfigureDomainContext(*context, *domain);
    try {
      context->InitContext();
    } catch (const std::exception&) {
    }
    // The listener started only when every domain loaded. Files that changed since and no
    // longer load (a key that does not match the new certificate, a file half written) leave
    // the domain with the context the listener loaded at its start, never another name's.
    if (!context->IsInitialized() && domain->context != nullptr) {
      FSNIContexts.push_back({name, nullptr, domain->context});
    } else {
      platform::TSslContext* own = context.get();
      FSNIContexts.push_back({name, std::move(context), own});
    }
  }
}

platform::TSslContext* ReverseProxyClientThread::FindExact(const std::string& lowerName) const {
  const auto at = std::lower_bound(
      FSNIContexts.begin(), FSNIContexts.end(), lowerName,
      [](const SNIContext& entry, const std::string& name) { return entry.Name < name; });
  return at != FSNIContexts.end() && at->Name == lowerName ? at->Context : nullptr;
}

platform::TSslContext* ReverseProxyClientThread::FindSNIContext(
    const std::string& serverName) const {
  if (platform::TSslContext* context = FindExact(platform::LowerCase(serverName))) return context;
  return FindExact("*");
}

void ReverseProxyClientThread::HandleWorkerMessage(platform::Message& msg) {
  switch (msg.message) {
    case WM_NEW_CONNECTION:
      OnNewConnection(reinterpret_cast<ReverseProxyClientClass*>(msg.wParam), msg.lParam);
      break;
    case WM_WORKER_TICK:
      OnWorkerTick();
      break;
    case WM_CLOSE_CONNECTIONS: {
      std::unique_ptr<std::string> clientIP = msg.TakeLParam<std::string>();
      if (FConnections.Close(msg.wParam, clientIP.get())) FClosing = true;
      break;
    }
    case WM_RESOLVE_CONNECTIONS:
      OnResolveConnections();
      break;
    case WM_COUNT_SERVER_CONNECTIONS:
      OnCountServerConnections();
      break;
    default:
      break;
  }
}

void ReverseProxyClientThread::OnNewConnection(ReverseProxyClientClass* connection,
                                               platform::LPARAM handle) {
  FConnections.Add(connection);
  connection->PrepareForConnection();
  // Raises OnClientConnect (the admission check), then applies the listener's client limit.
  if (!FListeningSocket->AfterClientCreated(connection, 0, static_cast<platform::TSocket>(handle))) {
    connection->OnDataSent = [connection](platform::TWSocket* sender, std::uint16_t error) {
      connection->OverloadAnswerSent(sender, error);
    };
    connection->SendStr(BuildOverloadAnswer());
  }
  // A worker being ended is no longer picked; a connection that still reached it closes at once.
  if (Terminated()) {
    platform::PostThreadMessage(ThreadID(), WM_CLOSE_CONNECTIONS, connection, 0);
  }
}

void ReverseProxyClientThread::OnWorkerTick() {
  if (Terminated() || FClosing) return;
  FMilliseconds += 200;
  FConnections.ForEachLive([](ReverseProxyClientClass& connection) { connection.RunTickStep(); });
  // The request groups that no request of this worker needed since the last tick go back to
  // the heap (what a burst of connections, now idle, borrowed at once); after many, the heap
  // gives its free pages back to the system (they lie between the idle connections' blocks).
  if (platform::LentPools::TrimIdle() >= TrimmedGroupsBeforeHeapTrim) {
    platform::TrimHeap();
  }
  if (FMilliseconds % 1000 != 0) return;
  const std::uint64_t seconds = FMilliseconds / 1000;
  FConnections.ForEachLive([seconds](ReverseProxyClientClass& c) { c.OnSecondTick(seconds); });
  FConnections.ForEachLive([](ReverseProxyClientClass& connection) { connection.CheckTimeouts(); });
  PostStatusLines();
  FlushCacheCounters();
  if (FBytesThisSecond != 0) {
    FListener.AddSecondBytes(FBytesThisSecond);
    FBytesThisSecond = 0;
  }
}

void ReverseProxyClientThread::PostStatusLines() {
  auto lines = std::make_unique<StatusLineBlock>();
  FConnections.ForEachLive([&lines](ReverseProxyClientClass& c) {
    c.AppendConnectionStatusLine(lines->Text());
    lines->EndLine();
  });
  // FlushCacheCounters, which runs next, zeroes the count after the cache has it too.
  const std::int32_t requests = FRequests;
  platform::PostThreadMessage(FListener.ListenerThreadID(), WM_WORKER_STATUS_LINES, std::move(lines),
                              requests);
}

void ReverseProxyClientThread::FlushCacheCounters() {
  if (ProxyCache* cache = FListener.Cache()) {
    if (FRequests != 0) cache->AddRequests(static_cast<std::uint32_t>(FRequests));
    if (FRAMHits != 0) cache->AddRAMHits(static_cast<std::uint32_t>(FRAMHits));
    if (FDiskHits != 0) cache->AddDiskHits(static_cast<std::uint32_t>(FDiskHits));
  }
  FRequests = 0;
  FRAMHits = 0;
  FDiskHits = 0;
}

void ReverseProxyClientThread::OnResolveConnections() {
  ReverseProxyPermissions& permissions = *FListener.SiteSettings();
  const std::vector<ReverseProxyClientClass*>& connections = FConnections.Items();
  for (std::size_t i = connections.size(); i-- > 0;) {
    if (i >= connections.size()) continue;
    ReverseProxyClientClass& connection = *connections[i];
    if (connection.FClientCountry == "-") {
      connection.FClientCountry =
          permissions.LookupClientCountryNameIfForced(connection.ClientIP());
    }
    if (connection.FClientHostName.empty()) connection.ResolveClientHostName();
  }
}

void ReverseProxyClientThread::OnCountServerConnections() {
  ReverseProxyPermissions& permissions = *FListener.SiteSettings();
  for (ReverseProxyClientClass* connection : FConnections.Items()) {
    if (!connection->FInUse || connection->BackendHost().empty()) continue;
    permissions.CountServerConnection(connection->BackendHost(), connection->BackendPort(),
                                      connection->BackendPath(), connection->RuleIsFilePath());
  }
}

}  // namespace zv
