// ReverseProxyClientThread: one worker thread of a listener. It runs the socket traffic of its
// share of the listener's connections: the listener posts each accepted connection with
// WM_NEW_CONNECTION; from then on the connection's socket events, its back-end client and its
// timers run here until the connection hands itself back to the listener. Once a second the
// worker reports the status lines of its connections and its request and byte counts.
//
// Threads: every member is touched only on the worker's own thread, except the pool protocol
// (EndWorker, PostWorkerMessage, Terminated, Running, ThreadID), which the listener's thread
// calls. The counters are plain: only this thread's connections add to them.
// An HTTPS listener's worker builds its own TLS context for each of the listener's SNI domains
// when it starts and frees them when it ends; a handshake's server-name callback looks the name
// up here (FindSNIContext), without a lock.
// Ownership: the worker pool of the listener owns the worker (ReverseProxyThreadManager); the
// connections in the list belong to the listener's object pool. The worker knows its listener
// only as a ReverseProxyWorkerOwner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/mtserver/listener_core.h"
#include "engine/mtserver/listener_reports.h"
#include "engine/mtserver/worker_pool.h"
#include "engine/reverse_proxy/connection/reverse_proxy_site_link.h"
#include "engine/reverse_proxy/site/reverse_proxy_worker_owner.h"
#include "platform/loop/thread.h"

namespace zv {

namespace platform {
class TSslContext;
}
class TCustomWSocketMTServer;

class ReverseProxyClientThread : public platform::TThread, public ReverseProxyWorkerLink {
 public:
  // Starts the worker at once.
  explicit ReverseProxyClientThread(ReverseProxyWorkerOwner& listener);
  // Ends the worker (when not done yet) and waits for its thread.
  ~ReverseProxyClientThread() override;

  // ---- Pool protocol (listener thread) --------------------------------------------------------
  // Sets the terminate flag, then posts WM_QUIT; the thread ends when it reads it.
  void EndWorker();
  // Posts a message without arguments once; false when the thread has ended.
  bool PostWorkerMessage(platform::UINT message);

  // ---- ReverseProxyWorkerLink (worker thread) -------------------------------------------------
  void CountRequest() override { ++FRequests; }
  void CountRAMHit() override { ++FRAMHits; }
  void CountDiskHit() override { ++FDiskHits; }
  void AddBytes(int64_t bytes) override { FBytesThisSecond += static_cast<std::uint64_t>(bytes); }
  void RemoveConnection(ReverseProxyClientClass* connection) override;
  platform::TSslContext* DefaultSslContext() override { return FindSNIContext("*"); }

  // The context for a server name (letter case ignored), else the one of "*", else none.
  platform::TSslContext* FindSNIContext(const std::string& serverName) const;

 protected:
  void Execute() override;

 private:
  // Request groups a tick must free before it asks the heap to give its free pages back.
  static constexpr std::size_t TrimmedGroupsBeforeHeapTrim = 64;
  void CreateSNIContexts();
  platform::TSslContext* FindExact(const std::string& lowerName) const;
  void HandleWorkerMessage(platform::Message& msg);
  void OnNewConnection(ReverseProxyClientClass* connection, platform::LPARAM handle);
  void OnWorkerTick();
  void OnResolveConnections();
  void OnCountServerConnections();
  // The status lines of the live connections, last first, and the requests of this second.
  void PostStatusLines();
  // Hands this second's request and hit counts to the engine-wide cache statistics, zeroes them.
  void FlushCacheCounters();

  std::uint64_t FBytesThisSecond = 0;
  std::uint64_t FMilliseconds = 0;
  bool FClosing = false;  // close-all received: ticks are ignored from now on
  std::int32_t FRAMHits = 0;
  std::int32_t FDiskHits = 0;
  std::int32_t FRequests = 0;
  ReverseProxyWorkerOwner& FListener;
  TCustomWSocketMTServer* FListeningSocket;
  WorkerConnectionList<ReverseProxyClientClass> FConnections;
  // A domain's context: the worker's own, or the listener's when the worker's cannot load.
  struct SNIContext {
    std::string Name;
    std::unique_ptr<platform::TSslContext> Own;
    platform::TSslContext* Context;
  };
  // Sorted like the listener's SNI copy (ordinal order of the names).
  std::vector<SNIContext> FSNIContexts;
};

using ReverseProxyThreadContainer = BasicThreadContainer<ReverseProxyClientThread>;
using ReverseProxyThreadManager = BasicThreadManager<ReverseProxyClientThread>;

}  // namespace zv
