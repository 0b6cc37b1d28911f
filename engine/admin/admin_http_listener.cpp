// The administration listeners on the engine's HTTP server framework. Unlike the proxies, the
// administration server keeps every connection on the thread that owns the listener (the
// service thread): a connection is created, set up, served and freed there.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/admin/admin_listener.h"
#include "engine/admin/admin_server.h"
#include "engine/mtserver/http_server.h"
#include "platform/loop/event_loop.h"
#include "platform/net/ssl_context.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// One administration client: the framework's connection and its receive state.
class AdminConnection : public THttpMTConnection {
 public:
  AdminServerConnectionData Data;
  // Called once the reply of the current command has left the send queue.
  std::function<void()> OnReplySent;
  bool ReplyPending = false;

  void ConnectionDataSent(platform::TWSocket* sender, uint16_t errCode) override {
    THttpMTConnection::ConnectionDataSent(sender, errCode);
    if (ReplyPending && !FRequestFields.View().FDocStream && AllSent()) {
      ReplyPending = false;
      if (OnReplySent) OnReplySent();
    }
  }
};

class AdminHttpListener final : public AdminListener, private platform::DeferredTask {
 public:
  AdminHttpListener(AdminServer& owner, bool secure) : FOwner(owner) {
    if (secure) {
      FSslServer = new TSslHttpMTServer();
      FServer.reset(FSslServer);
    } else {
      FServer = std::make_unique<THttpMTServer>();
    }
    FServer->MaxClients = kAdminMaxClients;
    FServer->ListenBacklog = kAdminListenBacklog;
    // What a full listener closes to make room (MakeRoom); the socket lives as long as FServer.
    FServer->WSocketServer()->HeadWaits().Enable();
    FServer->OnCreateClient = [this](platform::TSocket handle) { CreateClient(handle); };
    FServer->OnClientConnect = [this](THttpMTServer*, TWSocketMTClient* client, uint16_t) {
      auto* connection = static_cast<AdminConnection*>(client);
      connection->Data = AdminServerConnectionData();
      connection->Data.peerAddress = connection->GetPeerAddr();
      connection->ReplyPending = false;
      connection->OnReplySent = [this] { FOwner.HandleRequestDone(); };
    };
    FServer->OnClientDisconnect = [this](THttpMTServer*, TWSocketMTClient* client, uint16_t) {
      ClientGone(static_cast<AdminConnection*>(client));
    };
    FServer->OnGetDocument = [](THttpMTServer*, THttpMTConnection*, THttpGetFlag& flags) {
      flags = hg403;
    };
    FServer->OnHeadDocument = [](THttpMTServer*, THttpMTConnection*, THttpGetFlag& flags) {
      flags = hg403;
    };
    FServer->OnPostDocument = [this](THttpMTServer*, THttpMTConnection* client,
                                     THttpGetFlag& flags) { PostDocument(client, flags); };
    FServer->OnPostedData = [this](THttpMTServer*, THttpMTConnection* client, uint16_t error) {
      PostedData(client, error);
    };
  }

  ~AdminHttpListener() override {
    Cancel();
    CloseClients();
    FServer->Stop();
    FClients.clear();
    FGone.clear();
    FServer.reset();
  }

  void Listen() override {
    // Each client takes the server's context and hosts when it is accepted.
    if (FSslServer != nullptr) {
      FSslServer->SetSslContext(FContext);
      FSslServer->SetAcceptableHostsList(FOwner.encryptionSettings.acceptedHosts);
    }
    if (Listening()) return;
    FServer->SetAddr(Addr);
    FServer->SetPortValue(Port);
    FServer->Timeouts = Timeouts;
    FServer->Start();
  }

  void Close() override {
    FServer->Stop();
    CloseClients();
  }

  void CloseClients() override {
    // Copy: closing reports the disconnect, which moves the client to FGone.
    std::vector<AdminConnection*> open;
    for (const auto& c : FClients) open.push_back(c.get());
    for (AdminConnection* connection : open) connection->Close();
  }

  bool Listening() const override {
    const TSslWSocketMTServer* socket = FServer->WSocketServer();
    return socket != nullptr && socket->State() == platform::wsListening;
  }

  int BoundPort() const override {
    if (!Listening()) return 0;
    return platform::StrToIntDef(FServer->WSocketServer()->GetXPort(), 0);
  }

  void SetSslContext(platform::TSslContext* context) override { FContext = context; }

 private:
  void CreateClient(platform::TSocket handle) {
    auto owned = std::make_unique<AdminConnection>();
    AdminConnection* connection = owned.get();
    FClients.push_back(std::move(owned));
    connection->Dup(handle);
    TSslWSocketMTServer* socket = FServer->WSocketServer();
    MakeRoom(*socket, connection->GetPeerAddr());
    socket->AddClientToList(connection);
    if (!socket->AfterClientCreated(connection, 0, handle)) {
      // The framework's busy answer ("HTTP/1.0 503 Service Unavailable").
      connection->SendStr(socket->BannerTooBusy);
      connection->CloseDelayed();
    }
  }

  // At the client limit, a client from another address than the one that fills the listener
  // gets a place: the connection of that address that has waited the longest without a whole
  // request (silent, part of a head, or kept alive after its answer) is closed, here and now,
  // so that one address cannot keep administration out. A client from that address itself, or
  // with none waiting, gets the busy answer as before.
  void MakeRoom(TSslWSocketMTServer& socket, const std::string& newcomer) {
    // As many as the list is over: refused clients stay listed until their answer has gone.
    while (FServer->MaxClients > 0 &&
           socket.FClientList.size() >= static_cast<std::size_t>(FServer->MaxClients)) {
      HeadWaitLink* room = socket.HeadWaits().TakeRoomFromOthers(newcomer);
      if (room == nullptr) return;
      // Reports the disconnect at once (ClientGone), which unlists it.
      static_cast<AdminConnection*>(room->Owner)->Close();
    }
  }

  // A closed connection leaves the list at once and is freed once its own event has returned.
  void ClientGone(AdminConnection* connection) {
    FOwner.ForgetConnection(connection->Data);
    connection->Data = AdminServerConnectionData();
    auto it = std::find_if(FClients.begin(), FClients.end(),
                           [connection](const auto& c) { return c.get() == connection; });
    if (it == FClients.end()) return;
    if (TSslWSocketMTServer* socket = FServer->WSocketServer()) {
      socket->RemoveClientFromList(connection);
    }
    FGone.push_back(std::move(*it));
    FClients.erase(it);
    if (!Queued()) platform::EventLoop::Current().Defer(*this);
  }

  void RunDeferred() override { FGone.clear(); }

  void PostDocument(THttpMTConnection* client, THttpGetFlag& flags) {
    auto* connection = static_cast<AdminConnection*>(client);
    connection->Data.receivedBytes = 0;
    connection->Data.bodyStream.clear();
    connection->Data.contentLength = client->FRequestFields->FRequestContentLength;
    FOwner.restartRequested = false;
    if (client->FRequestFields->FRequestContentLength == 0) {
      // No body will arrive, so no posted-data event: the empty request is answered now (an
      // empty body is refused before any password check, so the reply is ready at once).
      Answer(connection);
      flags = hgWillSendMySelf;
      return;
    }
    connection->SetLineMode(false);
    // A larger body is refused with the framework's answer for a refused POST, unread.
    flags =
        client->FRequestFields->FRequestContentLength <= kMaxAdminBodyBytes ? hgAcceptData : hg404;
  }

  // Runs the request; the reply may come later (a password derived on a worker), so the
  // connection reads nothing more until it has been sent.
  void Answer(AdminConnection* connection) {
    AdminServerConnectionData& data = connection->Data;
    const std::string body = std::move(data.bodyStream);
    data.bodyStream = std::string();
    connection->Pause();
    FOwner.ProcessRequest(body, data, [connection](std::string reply) {
      connection->Resume();
      // The restart a command asked for waits until this reply has been sent.
      connection->ReplyPending = true;
      THttpGetFlag flags = hgWillSendMySelf;
      connection->AnswerString(flags, "", "application/xml", "", reply);
    });
  }

  void PostedData(THttpMTConnection* client, uint16_t error) {
    auto* connection = static_cast<AdminConnection*>(client);
    AdminServerConnectionData& data = connection->Data;
    if (error != 0) {
      client->PostedDataReceived();
      client->Abort();
      return;
    }
    char buffer[kAdminReceiveBufferBytes];
    while (data.receivedBytes < data.contentLength) {
      const int64_t wanted =
          std::min<int64_t>(sizeof buffer, data.contentLength - data.receivedBytes);
      const int got = client->Receive(buffer, static_cast<int>(wanted));
      if (got <= 0) return;  // the rest comes with a later event
      data.bodyStream.append(buffer, static_cast<size_t>(got));
      data.receivedBytes += got;
    }
    client->PostedDataReceived();
    Answer(connection);
  }

  AdminServer& FOwner;
  std::unique_ptr<THttpMTServer> FServer;
  TSslHttpMTServer* FSslServer = nullptr;  // FServer when secure
  platform::TSslContext* FContext = nullptr;
  std::vector<std::unique_ptr<AdminConnection>> FClients;
  std::vector<std::unique_ptr<AdminConnection>> FGone;  // closed, freed after their event
};

}  // namespace

std::unique_ptr<AdminListener> MakeAdminHttpListener(AdminServer& owner, bool secure) {
  return std::make_unique<AdminHttpListener>(owner, secure);
}

}  // namespace zv
