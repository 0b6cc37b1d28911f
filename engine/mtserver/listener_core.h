// What every proxy listener does the same way with its connections, whatever their class:
// - BasicListenerCore: the hand-over of an accepted socket (a pooled connection object and a
//   pooled outgoing client, given to the least-loaded worker with the listener's new-connection
//   message; at the client limit, room made first from the address holding the most connections
//   that wait for a request head), the hand-back of a finished connection (both objects back to their pools, still
//   detached, the worker released), the close-all of the stop sequence and its wait for every
//   object, and the pools' ticks.
// - WorkerConnectionList: a worker's list of the connections handed to it, walked from the end
//   (a step may take its connection off the list), and the close by connection, by client
//   address or of all.
//
// A connection class offers: the pointer FWorkerThread (set here, a base of the worker class),
// IsLive(), AbortConnection(bool reset), ClientIP() (a text) and the framework's socket operations
// (DupAccepted, ThreadDetach, Loop); an outgoing client ThreadDetach and Loop.
//
// Threads: the core on its listener's thread only; a worker list on its worker only. No locks.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/mtserver/object_pools.h"
#include "engine/mtserver/worker_pool.h"
#include "engine/mtserver/wsocket_mts.h"
#include "platform/loop/message.h"

namespace zv {

// The sizes of a listener's pools as of its last tick (statistics and tests).
struct PoolCounts {
  std::uint64_t ObjectsInUse = 0;
  std::uint64_t ObjectsTotal = 0;
  std::uint64_t ClientsTotal = 0;
  std::uint64_t Ticks = 0;  // ticks handled so far
};

// The counts a listener publishes for other threads; it outlives the listener's core.
class PublishedPoolCounts {
 public:
  void Store(const PoolCounts& counts) {
    FObjectsInUse.store(counts.ObjectsInUse);
    FObjectsTotal.store(counts.ObjectsTotal);
    FClientsTotal.store(counts.ClientsTotal);
    FTicks.fetch_add(1);
  }
  PoolCounts Load() const {
    return {FObjectsInUse.load(), FObjectsTotal.load(), FClientsTotal.load(), FTicks.load()};
  }

 private:
  std::atomic<std::uint64_t> FObjectsInUse{0}, FObjectsTotal{0}, FClientsTotal{0}, FTicks{0};
};

template <class Connection, class Client, class Worker>
class BasicListenerCore {
 public:
  using Workers = BasicThreadManager<Worker>;
  // Links a connection just taken from its pool with the outgoing client taken for it.
  using LinkClient = std::function<void(Connection& connection, Client* client)>;

  // `socket` is the listener's listening socket; the messages are those of the listener's
  // workers: the hand-over (WParam the connection, LParam the handle) and the close (WParam 0
  // and no LParam: close every connection).
  BasicListenerCore(TCustomWSocketMTServer& socket, platform::UINT newConnectionMessage,
                    platform::UINT closeMessage, std::unique_ptr<Workers> workers,
                    typename RecyclingPool<Connection>::Factory makeConnection,
                    typename RecyclingPool<Client>::Factory makeClient,
                    typename RecyclingPool<Client>::BeforeFree freeClient, LinkClient link)
      : FSocket(socket),
        FNewConnectionMessage(newConnectionMessage),
        FCloseMessage(closeMessage),
        FWorkers(std::move(workers)),
        FClients(std::move(makeClient), std::move(freeClient)),
        FObjects(std::move(makeConnection)),
        FLink(std::move(link)) {
    FSocket.HeadWaits().Enable();
  }
  // Frees the pools (every object is back), then ends the workers.
  ~BasicListenerCore() = default;

  // An accepted socket goes to a worker; without an object (the listener is ending) the handle
  // is closed, never left open. Called from the listening socket's OnCreateClient (its
  // AcceptedPeer is the handle's peer). At the client limit room is made first (MakeRoom);
  // `headLimitMs` is how long a request head may take ("Request Timeout").
  void HandOver(platform::TSocket handle, std::uint64_t headLimitMs) {
    if (!FStopping) MakeRoom(headLimitMs);
    // The connections being closed for room do not count against the client limit.
    const auto extra = static_cast<std::int32_t>(FRoomPending);
    Connection* connection =
        FStopping ? nullptr : FObjects.TakeObject(FSocket.MaxClients() + extra);
    if (connection == nullptr) {
      ::close(handle);
      return;
    }
    connection->DupAccepted(handle, FSocket);
    FSocket.AddClientToList(connection);
    connection->currentClientCount -= extra;
    Worker* worker = FWorkers->PickWorkerThread();
    connection->FWorkerThread = worker;
    Client* client = FClients.TakeClient();
    FLink(*connection, client);
    // A client new from the pool's factory is bound to this thread; a pooled one is detached.
    if (client->Loop() != nullptr) client->ThreadDetach();
    // A worker's queue exists for its whole life and the pool ends only idle workers, so the
    // post reaches it: straight to its loop, which the worker holds as long as it lives (no
    // look-up of the thread's loop by its id). The socket is watched on the worker's loop from
    // here: its first event wakes a sleeping worker, with no wake-up of its own.
    connection->PostHandOver(worker->Loop(),
                             platform::Message(0, FNewConnectionMessage, connection, handle));
  }

  // A connection handed back (it has detached itself from its worker). True when the stop
  // sequence has seen the last one back. Both objects stay detached in their pools: this thread
  // holds them without binding them to its loop (a pooled object has no socket, timer or window
  // message to deliver), so the next hand-over has nothing to undo, and a pooled object freed
  // by a trim or by the pool's end is freed unbound.
  bool TakeBack(Connection* connection, Client* client) {
    if (connection == nullptr) return false;
    assert(connection->Loop() == nullptr && (client == nullptr || client->Loop() == nullptr) &&
           "a connection is handed back detached from its worker");
    if (auto* worker = static_cast<Worker*>(connection->FWorkerThread)) {
      FWorkers->ReleaseWorkerThread(worker);
    }
    if (client != nullptr) FClients.ReleaseClient(client);
    if (FSocket.HeadWaits().Remove(connection->HeadWait()) && FRoomPending > 0) --FRoomPending;
    FSocket.RemoveClientFromList(connection);
    const std::size_t remaining = FSocket.FClientList.size();
    connection->FWorkerThread = nullptr;
    FObjects.ReleaseObject(connection);
    return FStopping && remaining == 0;
  }

  // The stop sequence: every worker closes its connections; `pump` runs the listener's loop
  // until every object is back.
  template <class Pump>
  void CloseAll(Pump pump) {
    FStopping = true;
    for (auto it = FWorkers->Workers().rbegin(); it != FWorkers->Workers().rend(); ++it) {
      Worker& worker = *(*it)->worker;
      if (!worker.Terminated()) platform::PostThreadMessage(worker.ThreadID(), FCloseMessage, 0, 0);
    }
    while (FObjects.HasObjectsInUse()) pump();
  }
  bool Stopping() const { return FStopping; }

  // Every listener tick (200 ms); `secondEnded` on the ticks that end a second. The pool
  // sizes go to `published`.
  void Tick(bool secondEnded, PublishedPoolCounts& published) {
    if (secondEnded) {
      FClients.TrimIdle();
      FObjects.TrimIdle();
    }
    FWorkers->ResizeWorkerPool();
    PoolCounts counts;
    counts.ObjectsInUse = FObjects.InUse();
    counts.ObjectsTotal = FObjects.TotalCount();
    counts.ClientsTotal = FClients.TotalCount();
    published.Store(counts);
  }

  Workers& WorkerPool() { return *FWorkers; }
  // Connections closed for room whose hand-back has not come yet (tests).
  std::size_t RoomPending() const { return FRoomPending; }
  // Posts a message with `clientIP` to every worker that has not been told to end.
  void PostToWorkers(platform::UINT message, const std::string& clientIP) {
    for (auto& container : FWorkers->Workers()) {
      if (container->worker->Terminated()) continue;
      platform::PostThreadMessage(container->worker->ThreadID(), message, 0,
                                  std::make_unique<std::string>(clientIP));
    }
  }

 private:
  // At the client limit, makes room for the client just accepted, so that one address holding
  // the listener with connections that never finish a head (or idle ones) keeps nobody else out:
  // the connection waiting the longest at the address with the most connections waiting for a
  // head is closed by its worker (as nginx reuses its idle keep-alive connections). None waits,
  // or only the newcomer's own address with a head younger than `headLimitMs`: the newcomer gets
  // the overload answer, as it would without this.
  void MakeRoom(std::uint64_t headLimitMs) {
    const int limit = FSocket.MaxClients();
    if (limit <= 0) return;
    std::string newcomer;
    // As many as the list is over the limit: refused clients stay listed until their overload
    // answer is sent and they close, and room made for one would still leave the newcomer over.
    while (FSocket.FClientList.size() >= static_cast<std::size_t>(limit) + FRoomPending) {
      if (newcomer.empty()) platform::SocketAddressHost(FSocket.AcceptedPeer(), newcomer);
      HeadWaitLink* room = FSocket.HeadWaits().TakeRoom(
          newcomer, HeadWaitIndex::ClockMs(FSocket.Loop()), headLimitMs);
      if (room == nullptr) return;
      ++FRoomPending;
      auto* connection = static_cast<Connection*>(room->Owner);
      // The worker's queue is in order: this close reaches it before the object could come
      // back to it for another client; a worker that no longer holds it ignores it.
      if (auto* worker = static_cast<Worker*>(connection->FWorkerThread)) {
        platform::PostThreadMessage(worker->ThreadID(), FCloseMessage, connection, 0);
      }
    }
  }

  TCustomWSocketMTServer& FSocket;
  const platform::UINT FNewConnectionMessage;
  const platform::UINT FCloseMessage;
  bool FStopping = false;
  // Connections MakeRoom closed whose hand-back has not come yet.
  std::size_t FRoomPending = 0;
  // Members are destroyed last to first: the pools go before the workers.
  std::unique_ptr<Workers> FWorkers;
  BasicClientManager<Client> FClients;
  BasicObjectManager<Connection> FObjects;
  LinkClient FLink;
};

template <class Connection>
class WorkerConnectionList {
 public:
  void Add(Connection* connection) { FItems.push_back(connection); }
  // A connection is listed once, from its hand-over to its hand-back. Connections end roughly in
  // the order they came, so the search from the front is short.
  void Remove(Connection* connection) {
    const auto at = std::find(FItems.begin(), FItems.end(), connection);
    if (at != FItems.end()) FItems.erase(at);
    assert(std::find(FItems.begin(), FItems.end(), connection) == FItems.end() &&
           "a connection is listed once");
  }
  void Clear() { FItems.clear(); }
  const std::vector<Connection*>& Items() const { return FItems; }

  // Runs `step` for every live connection, last first. A step may take its connection off the
  // list (it hands itself back); walking from the end keeps the indexes of the rest valid.
  template <class Step>
  void ForEachLive(Step step) {
    for (std::size_t i = FItems.size(); i-- > 0;) {
      if (i >= FItems.size()) continue;
      Connection* connection = FItems[i];
      if (connection->IsLive()) step(*connection);
    }
  }

  // The close message: the connections of one client address, one connection (`one` not 0),
  // or every connection (true: the listener is stopping).
  bool Close(platform::WPARAM one, const std::string* clientIP) {
    if (clientIP != nullptr) {
      ForEachLive([clientIP](Connection& c) {
        if (c.ClientIP() == *clientIP) c.AbortConnection(/*reset=*/true);
      });
      return false;
    }
    if (one == 0) {
      ForEachLive([](Connection& c) { c.AbortConnection(); });
      return true;
    }
    auto* connection = reinterpret_cast<Connection*>(one);
    if (std::find(FItems.begin(), FItems.end(), connection) != FItems.end() && connection->IsLive()) {
      connection->AbortConnection();
    }
    return false;
  }

 private:
  std::vector<Connection*> FItems;  // handed to this worker and not yet handed back
};

}  // namespace zv
