// The engine's remote administration endpoint: an HTTP and an HTTPS listener on the service
// thread's loop, each POST carrying one XML command that the dispatcher runs and answers.
//
// Threads: everything here runs on the service thread (listeners, connections, dispatcher, the
// restart on message 1151); no lock guards AdminServer. Only the password key derivations run
// elsewhere, on the workers of PasswordDerivationPool, whose verdicts come back as messages. `ipStatusText` is written by the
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
#include "engine/admin/admin_login_checks.h"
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
// Key derivations run on this many worker threads; at most one waits per connection.
inline constexpr int kAdminPasswordThreads = 2;
inline constexpr std::size_t kAdminMaxPasswordJobs = 2 * kAdminMaxClients;
// The ERROR text for a remote client while no password is set (only loopback clients may then
// administer the engine).
inline constexpr std::string_view kLoopbackOnlyText =
    "Authentication Error: no administration password is set; commands are accepted from this "
    "machine only.";
// The ERROR text when every password worker slot is taken.
inline constexpr std::string_view kPasswordChecksBusyText =
    "Authentication Error: too many password checks at once; try again.";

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
  std::function<void()> Undo;
  // Set by a branch that writes what it changes itself (and answers a failed write itself): the
  // save step after the command is then left out, so nothing is written twice.
  bool SavedItself = false;
};
// The `errorMessage` of a command whose settings could not be saved (where its reply has one).
inline constexpr std::string_view kSettingsNotSavedText = "The settings could not be saved.";
// A command branch. It only fills the reply record; a failure it does not handle itself is
// thrown and answered with the processing-error warning. A branch that changes what the engine
// holds in memory sets `Undo` to put it back: when the save after the command fails, the
// dispatcher runs it and answers `result` "false", so memory and files never disagree.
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

  // Reads section "AdminServer"; a "Password" that claims the hash form but does not parse is
  // reported and treated as no password (loopback clients only) until a new one is set.
  void LoadSettings();
  // Writes the section when it differs from the file. False (the reason logged) when "ZV.ini"
  // could not be read or written; the file then stays as it was.
  bool SaveSettings();
  // True when the HTTP listener listens (also when it already did). Applies pending values;
  // falls back to the previous address and port; reports a failure in the engine's error box.
  bool StartHttpListener();
  // As StartHttpListener for the HTTPS listener; never starts without a working TLS context.
  bool StartHttpsListener();
  // Restarts both listeners with the pending values and the TLS files: every client is
  // disconnected; a listener whose address and port stay keeps its listening socket, the others
  // close and open anew. Clears the pending address and saves the section when `save` is set.
  void Restart(bool save);

  // The dispatcher: parses one request body, checks its password and runs its command. `done`
  // gets the reply document, at once or later on this thread's loop: a password that needs a
  // key derivation is checked on a worker thread (never on this one), after the wait an address
  // has earned by failing repeatedly. `done` is never called once ForgetConnection(connection)
  // has run.
  using ReplyHandler = std::function<void(std::string reply)>;
  void ProcessRequest(std::string_view body, AdminServerConnectionData& connection,
                      ReplyHandler done);
  // Drops the requests of a connection that has gone.
  void ForgetConnection(const AdminServerConnectionData& connection);
  // True when the password is the administration password, derived on this thread (tests and
  // tools). While none is set, only an empty password from a loopback client passes.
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

  // Called by the listeners after a reply has been sent: starts the listener restart a command
  // asked for (new address or ports), so the reply went out over the old listener.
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
  // StartHttpsListener with the TLS context set up anew, also for a listener that listens.
  bool OpenHttpsListener();
  // Steps 3 to 8 of a request whose password passed: the command, the save, the reply.
  std::string RunCommand(std::unique_ptr<QBData> request, AdminServerConnectionData& connection);

  // A request waiting for its password check.
  struct PendingLogin;
  class LoginWindow : public platform::MessageWindow {
   public:
    explicit LoginWindow(AdminServer& owner) : FOwner(owner) {}
    void WndProc(platform::Message& msg) override;

   private:
    AdminServer& FOwner;
  };
  void StartDerivation(std::uint64_t id);
  void FinishLogin(std::uint64_t id, bool matched);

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

  LoginWindow FLoginWindow{*this};
  platform::UINT FVerdictMessage = 0;
  AdminLoginThrottle FThrottle;
  std::unordered_map<std::uint64_t, std::unique_ptr<PendingLogin>> FPending;
  std::uint64_t FNextLoginId = 1;
  // Last member: its workers are joined before anything they post to goes.
  std::unique_ptr<PasswordDerivationPool> FDerivations;
};

// The engine's administration server (null while there is none).
extern AdminServer* AdminServerInstance;

// Why the HTTPS listener could not serve with these files, "" when it could: both are set and a
// TLS context loads them, the key matching the certificate.
std::string AdminCertificateProblem(const std::string& certFile, const std::string& privateKey);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackAddress(std::string_view address);

// Adds the connection, start-up data and administration-server commands.
void AddAdminServerCommands(AdminServer& server);

}  // namespace zv
