// Multi-threaded listening and client sockets: the listening socket accepts on its owner's thread
// and hands out only the accepted handle; the owner attaches the handle to a pooled client object,
// lists it, and moves it to a worker thread, where the connection is started, counted against
// the client limit and serviced.
//
// Calling protocol (every step names its thread):
//  1. owner:  Listen; on a waiting connection TriggerSessionAvailable accepts it and fires
//             OnCreateClient(handle).
//  2. owner:  inside OnCreateClient: client->DupAccepted(handle, *server) (or
//             Dup then ThreadDetach); server->AddClientToList(client); post it to a worker.
//  3. worker: client->ThreadAttach(); server->AfterClientCreated(client, 0, handle); false means
//             refused (its data-available handler is already cleared): answer and close it.
//  4. owner:  when the connection has ended (the worker detached it): RemoveClientFromList(client);
//             then reset and pool (or destroy) the object; it may stay detached meanwhile.
// Locks: FCriticalSection guards FClientList for GetClientCount/GetClient (any thread).
// AddClientToList and RemoveClientFromList take no lock: only the owner thread changes the list.
// Ownership: the listening socket never creates or owns clients; the list only points to them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/mtserver/head_waits.h"
#include "platform/net/wsocket.h"
#include "platform/vcl/critical_section.h"

namespace zv {

class TWSocketMTClient;
class TCustomWSocketMTServer;
class THttpMTConnection;

using TWSocketMTClientConnectEvent =
    std::function<void(TCustomWSocketMTServer* sender, TWSocketMTClient* client, std::uint16_t error)>;

class TCustomWSocketMTServer : public platform::TWSocket {
 public:
  TCustomWSocketMTServer();
  // Unlists every client before destroying it, so destruction always ends (a client destroyed
  // here does not unlist itself).
  ~TCustomWSocketMTServer() override;

  // Properties only: never sent, never copied to clients.
  std::string Banner = "Welcome to TcpSrv";
  std::string BannerTooBusy = "Sorry, too many clients";
  int MaxClients() const { return FMaxClients; }
  void SetMaxClients(int value) { FMaxClients = value; }
  int ClientNum() const { return FClientNum; }

  std::function<void(TCustomWSocketMTServer* sender, platform::TSocket newHSocket)> OnCreateClient;
  TWSocketMTClientConnectEvent OnClientConnect;
  TWSocketMTClientConnectEvent OnClientDisconnect;

  // Accepts the waiting connection and reports only its handle (owner thread).
  void TriggerSessionAvailable(std::uint16_t errCode) override;
  // The kernel buffers every accepted connection is to have, `bytes` each way: set here, on the
  // listening socket, whose buffer sizes every accepted socket copies (so a connection that
  // asks for the same size again makes no system call for it; see DupAccepted).
  void SetAcceptedBufferSizes(int bytes) {
    SetSocketRcvBufSize(bytes);
    SetSocketSndBufSize(bytes);
  }
  // The peer address of the handle OnCreateClient is reporting (valid inside that event).
  const sockaddr_storage& AcceptedPeer() const { return FAcceptedPeer; }
  // Fires OnCreateClient, which takes the handle; without a handler the handle is closed.
  void TriggerCreateClient(platform::TSocket newHSocket);
  virtual void TriggerClientConnect(TWSocketMTClient* client, std::uint16_t error);
  virtual void TriggerClientDisconnect(TWSocketMTClient* client, std::uint16_t error);

  // Owner thread only; no lock. A listed client enters HeadWaits (when it is on) and leaves it
  // when it is unlisted.
  void AddClientToList(TWSocketMTClient* client);
  void RemoveClientFromList(TWSocketMTClient* client);
  // The listed clients waiting for a request head, by address: what a full listener may close
  // for a new client. Off unless the owner turns it on.
  HeadWaitIndex& HeadWaits() { return FHeadWaits; }
  // Worker thread: fires the connect event, then applies the client limit recorded at
  // registration. False = refused (data-available handler cleared, StartConnection called).
  bool AfterClientCreated(TWSocketMTClient* client, std::uint16_t error, platform::TSocket newHSocket);
  // Any thread, under FCriticalSection.
  virtual int GetClientCount();
  virtual TWSocketMTClient* GetClient(int nIndex);

  // An entry's key: the client's address as unsigned decimal text (at most 20 digits), in
  // place.
  struct ClientListKey {
    char Text[20];
    std::uint8_t Size = 0;
    std::string_view View() const { return {Text, Size}; }
    // Ordinal (byte by byte) text order: "10" before "9".
    friend bool operator<(const ClientListKey& a, const ClientListKey& b) { return a.View() < b.View(); }
    friend bool operator==(const ClientListKey& a, const ClientListKey& b) { return a.View() == b.View(); }
  };
  // The key of a client: the text of its address.
  static ClientListKey ClientKey(const TWSocketMTClient* client);
  // The length of that text (its decimal digits), without writing it.
  static std::uint8_t ClientKeyLength(const TWSocketMTClient* client);
  // An entry: the client and the length of its key, whose text follows from the address and is
  // written only where keys of different lengths are compared (keys of one length compare as
  // the addresses do). Plain bytes, so that an insertion or removal moves the entries behind it
  // with one memmove.
  struct ClientListEntry {
    TWSocketMTClient* second = nullptr;
    std::uint8_t KeySize = 0;
    ClientListKey Key() const { return ClientKey(second); }
  };
  // Entries in ascending ordinal order of their keys; duplicates accepted. Read directly only on
  // the owner thread.
  std::vector<ClientListEntry> FClientList;
  static_assert(std::is_trivially_copyable_v<ClientListKey>, "a key is plain bytes");
  static_assert(std::is_trivially_copyable_v<ClientListEntry>, "an entry is plain bytes");
  platform::TCriticalSection FCriticalSection;

 private:
  HeadWaitIndex FHeadWaits;
  sockaddr_storage FAcceptedPeer{};
  int FClientNum = 0;
  int FMaxClients = 0;
};

class TWSocketMTServer : public TCustomWSocketMTServer {};

class TSslWSocketMTServer : public TWSocketMTServer {
 public:
  // SslEnable false, Port "443", Proto "tcp", Addr "0.0.0.0", server mode.
  TSslWSocketMTServer();
  // Inherited, then (no error, client connected, TLS state none, SslEnable on this socket): copy
  // SslMode, SslAcceptableHosts and the five TLS events to the client and start its handshake.
  // A failure to start it turns TLS off on the client, aborts it and goes to the client's
  // background-exception handler; nothing propagates.
  void TriggerClientConnect(TWSocketMTClient* client, std::uint16_t error) override;
};

class TWSocketMTClient : public platform::TWSocket {
 public:
  TWSocketMTClient() = default;
  ~TWSocketMTClient() override = default;

  platform::SettingText Banner;  // sent by StartConnection when not empty
  TCustomWSocketMTServer* Server() const { return FServer; }

  // Reports the close once; then the listening socket's TriggerClientDisconnect (exceptions
  // swallowed). A pooled object must clear the flag (ClearSessionClosedFlag) before reuse.
  void TriggerSessionClosed(std::uint16_t errCode) override;
  // The values captured by Dup, also after the connection has closed.
  std::string GetPeerAddr() override { return FPeerAddr; }
  std::string GetPeerPort() override {
    return FPeerPort < 0 ? std::string() : std::to_string(FPeerPort);
  }
  void Dup(platform::TSocket newHSocket) override;
  // DupDetached with what the listening socket that accepted the handle knows of it: the peer
  // address accept4 gave (its AcceptedPeer) and the buffer sizes the handle inherited. The
  // connection needs no system call before its worker attaches it.
  void DupAccepted(platform::TSocket newHSocket, const TCustomWSocketMTServer& listening);
  virtual void StartConnection();
  // The HTTP connection this client is, or none: what the HTTP server asks of every new
  // connection, without a dynamic_cast through the connection classes.
  virtual THttpMTConnection* AsHttpConnection() { return nullptr; }

  // Where the request cycle stands, for a full listener making room (HeadWaitIndex): waiting for
  // a next head (kept alive, or only empty lines came), the first byte of a head, the head
  // complete (also for a refused client, which is closing). False when the listener has taken
  // the connection to make room: the caller closes it and serves nothing more.
  bool HeadAwaited() { return FServer == nullptr || FServer->HeadWaits().HeadAwaited(FHeadWait); }
  bool HeadStarted();
  bool HeadCompleted() { return FServer == nullptr || FServer->HeadWaits().HeadCompleted(FHeadWait); }
  HeadWaitLink& HeadWait() { return FHeadWait; }

  bool SessionClosedFlag() const { return FSessionClosedFlag; }
  void ClearSessionClosedFlag() { FSessionClosedFlag = false; }

  std::int32_t currentClientCount = 0;
  std::int32_t currentMaxClients = 0;

 protected:
  friend class TCustomWSocketMTServer;
  TCustomWSocketMTServer* FServer = nullptr;
  std::string FPeerAddr;
  // The port captured with FPeerAddr, kept as a number (-1: none); GetPeerPort writes it.
  std::int32_t FPeerPort = -1;
  bool FSessionClosedFlag = false;
  HeadWaitLink FHeadWait{this};  // the listing socket's, see HeadWaits()
  void SetPeerPort(const std::string& port);
};

class TSslWSocketMTClient : public TWSocketMTClient {
 public:
  void StartConnection() override { TWSocketMTClient::StartConnection(); }
};

}  // namespace zv
