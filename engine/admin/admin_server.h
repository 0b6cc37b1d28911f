// The engine's remote administration endpoint: an HTTP and an HTTPS listener on the service
// thread's loop, each POST carrying one XML command that the dispatcher runs and answers.
//
// Threads: everything here runs on the service thread (listeners, connections, dispatcher, the
// restart on message 1151); no lock guards AdminServer. `ipStatusText` is written by the
// engine's public-address check on the same thread.
//
// Safety: while no administration password is set, commands are accepted from loopback clients
// only; the password is kept as a salted PBKDF2-SHA256 hash; the HTTPS listener starts only
// with a working TLS context (TLS 1.2 or later).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/admin/admin_engine_link.h"
#include "engine/admin/admin_listener.h"
#include "engine/admin/admin_password.h"
#include "platform/loop/event_loop.h"
#include "protocol/qb_type_list.h"

namespace zv {

namespace platform {
class TSslContext;
}  // namespace platform

// The body limit of one command.
inline constexpr int64_t kMaxAdminBodyBytes = 4194304;
// Bytes read from a client per receive.
inline constexpr size_t kAdminReceiveBufferBytes = 16384;
// Per listener.
inline constexpr int kAdminMaxClients = 50;
inline constexpr int kAdminListenBacklog = 200;
// Window message the container's handler answers with AdminServer::Restart(true).
inline constexpr unsigned kAdminRestartMessage = 0x400 + 127;  // WM_USER + 127 = 1151

// The TLS files of the HTTPS listener (the administration server uses certFile, privateKey and
// acceptedHosts; caFile and caPath stay empty and are only reported).
struct AdminEncryptionSettings {
  std::string certFile;
  std::string privateKey;
  std::string caFile;
  std::string caPath;
  std::string acceptedHosts;
};

// The receive state of one administration client; created on connect, freed on disconnect.
class AdminServerConnectionData {
 public:
  std::string bodyStream;    // the POST body received so far
  int64_t contentLength = 0;  // of the current POST
  int64_t receivedBytes = 0;  // body bytes received for the current POST
  std::string userName;      // of the last request parsed here (never compared)
  std::string password;      // of the last request parsed here
  std::string peerAddress;   // the client's address, for the loopback rule
};

class AdminServer;

// One command run: the records and the connection it came on.
struct AdminCommandCall {
  AdminServer& Server;
  const QBData& Request;
  QBData& Reply;
  AdminServerConnectionData& Connection;
};
// A command branch. It only fills the reply record; a failure it does not handle itself is
// thrown and answered with the processing-error warning.
using AdminCommand = std::function<void(AdminCommandCall&)>;

class AdminServer {
 public:
  // Builds the listeners and the TLS context, loads section "AdminServer" of "ZV.ini" and
  // starts both listeners (Restart without saving). With `start` false nothing is loaded or
  // started (tests drive the dispatcher without sockets). `engine` may be null; an empty
  // `listeners` makes the engine's own (MakeAdminHttpListener).
  explicit AdminServer(AdminEngineLink* engine = nullptr, bool start = true,
                       const AdminListenerFactory& listeners = {});
  // Stops both listeners, saves the section and frees everything.
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  void LoadSettings();
  void SaveSettings();
  // True when the HTTP listener listens (also when it already did). Applies pending values;
  // falls back to the previous address and port; reports a failure in the engine's error box.
  bool StartHttpListener();
  // As StartHttpListener for the HTTPS listener; never starts without a working TLS context.
  bool StartHttpsListener();
  // Closes both listeners, starts them with the pending values, clears the pending address
  // and saves the section when `save` is set.
  void Restart(bool save);

  // The dispatcher: the reply document for one request body.
  std::string ProcessRequest(std::string_view body, AdminServerConnectionData& connection);
  // True when the password is the administration password. While none is set, only an empty
  // password from a loopback client passes.
  bool CheckPassword(std::string_view password, const AdminServerConnectionData& connection);
  // Adds a command branch under its request type name (letter case ignored). Families of
  // commands add theirs here; a name without a branch is answered "Unsupported Command".
  void AddCommand(std::string_view name, AdminCommand command);
  bool HasCommand(std::string_view name) const;

  // Current (not pending) listener values.
  const std::string& HttpAddress() const;
  const std::string& HttpPort() const;
  const std::string& HttpsAddress() const;
  const std::string& HttpsPort() const;
  bool HttpListening() const;
  bool HttpsListening() const;
  // The port the listener is bound to (differs from HttpPort only for port "0").
  int HttpBoundPort() const;
  int HttpsBoundPort() const;

  // Called by the listeners after a reply has been sent: when a command changed the listening
  // address or ports (or asked for a restart), the listeners are restarted now, so the reply
  // that asked for it has reached the client on the old connection first.
  void HandleRequestDone();

  AdminEngineLink* Engine() { return FEngine; }

  // The fields the dispatcher reads and writes.
  std::unique_ptr<platform::TSslContext> sslContext;
  AdminEncryptionSettings encryptionSettings;
  std::string pendingPort;
  std::string pendingSecurePort;
  std::string pendingIP;
  AdminPassword adminPassword;
  bool restartRequested = false;
  std::string ipStatusText;

 private:
  bool StartListener(AdminListener& listener, bool secure);

  // Runs Restart(true) from the loop when no container window takes message 1151.
  class RestartTask : public platform::DeferredTask {
   public:
    explicit RestartTask(AdminServer& owner) : FOwner(owner) {}
    void RunDeferred() override { FOwner.Restart(true); }

   private:
    AdminServer& FOwner;
  };

  AdminEngineLink FNoEngine;
  AdminEngineLink* FEngine;
  RestartTask FRestartTask;
  std::unique_ptr<AdminListener> plainServer;
  std::unique_ptr<AdminListener> secureServer;
  std::unordered_map<std::string, AdminCommand> FCommands;  // key: upper-cased name
};

// The engine's administration server (null while there is none).
extern AdminServer* AdminServerInstance;

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackAddress(std::string_view address);

// Adds the connection, start-up data and administration-server commands.
void AddAdminServerCommands(AdminServer& server);

}  // namespace zv
