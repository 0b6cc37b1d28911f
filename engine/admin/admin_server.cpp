#include "engine/admin/admin_server.h"

#include <arpa/inet.h>

#include <cassert>
#include <exception>

#include "engine/admin/admin_codec.h"
#include "engine/admin/site_command_fields.h"
#include "engine/core/settings_file.h"
#include "engine/core/system_utils.h"
#include "engine/core/text_utils.h"
#include "platform/net/ssl_context.h"
#include "platform/loop/event_loop.h"
#include "platform/net/winsock_errors.h"
#include "platform/net/wsocket.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

AdminServer* AdminServerInstance = nullptr;

namespace {

constexpr char kSection[] = "AdminServer";
constexpr char kDefaultIP[] = "0.0.0.0";
constexpr char kDefaultPort[] = "30033";
constexpr char kDefaultSecurePort[] = "30034";
constexpr char kDefaultAcceptedHosts[] = "localhost";

// A failure outside the dispatcher's own handler is reported, never allowed to stop serving.
void ReportAdminFailure(std::string_view what, const char* detail) {
  std::string text = "Remote Admin: ";
  text += what;
  if (detail != nullptr && *detail != '\0') {
    text += ": ";
    text += detail;
  }
  ShowErrorBox(text, false);
}

// A listener's port from the settings file. A value that is no number is said by the settings
// reader (file, line and key) and one out of range here, the same way: the default is used.
std::string ReadListenerPort(const platform::TMemIniFile& ini, const char* key,
                             const char* defaultPort) {
  const std::int32_t fallback = platform::StrToIntDef(defaultPort, 0);
  const std::int32_t port = ini.ReadInteger(kSection, key, fallback);
  if (port >= 0 && port <= 65535) return std::to_string(port);
  ReportSettingsProblem("Default", kSection, key,
                        std::to_string(port) + " is no port: " + defaultPort + " is used instead");
  return defaultPort;
}

// The answer to a command refused for a field it cannot take, its reason logged: `result`
// "false" (and the reason in `errorMessage`) where the reply has those fields, else the
// processing-error warning.
std::unique_ptr<QBData> RefusedReply(const QBData& request, const std::string& why) {
  LogRefusal(request, why);
  auto reply = std::make_unique<QBData>(request.type()->name, false);
  if (reply->GetValue(qbw::result) == qbw::NotFound) return MakeWarningReply(kCommandFailedText);
  reply->SetValue(qbw::result, qbw::False);
  reply->SetValue(qbw::errorMessage, why);
  return reply;
}

}  // namespace

bool IsLoopbackAddress(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string AdminCertificateProblem(const std::string& certFile, const std::string& privateKey) {
  if (certFile.empty() || privateKey.empty()) return "no certificate or private key file is set";
  platform::TSslContext context;
  context.SslVersionMethod = platform::sslV23_SERVER;
  context.SslCertFile = certFile;
  context.SslPrivKeyFile = privateKey;
  try {
    context.InitContext();
  } catch (const std::exception& e) {
    return std::string("the certificate or private key cannot be used: ") + e.what();
  }
  if (!context.IsInitialized()) return "the certificate or private key cannot be used";
  return "";
}

AdminServer::AdminServer(AdminEngineLink* engine, bool start,
                         const AdminListenerFactory& listeners)
    : sslContext(std::make_unique<platform::TSslContext>()),
      FEngine(engine != nullptr ? engine : &FNoEngine),
      FRestartTask(*this),
      plainServer(listeners ? listeners(*this, false) : MakeAdminHttpListener(*this, false)),
      secureServer(listeners ? listeners(*this, true) : MakeAdminHttpListener(*this, true)) {
  plainServer->Addr = kDefaultIP;
  plainServer->Port = kDefaultPort;
  secureServer->Addr = kDefaultIP;
  secureServer->Port = kDefaultSecurePort;
  encryptionSettings.acceptedHosts = kDefaultAcceptedHosts;

  // The TLS floor (1.2, no bug-compatibility options, default ciphers) is the context's own;
  // the administration listener verifies no client certificates.
  sslContext->SslVerifyPeer = false;
  sslContext->SslSessionCacheModes =
      platform::sslSESS_CACHE_NO_INTERNAL_LOOKUP | platform::sslSESS_CACHE_NO_INTERNAL_STORE;
  sslContext->SslVersionMethod = platform::sslV23_SERVER;
  sslContext->SslSessionTimeout = 300;
  sslContext->SslSessionCacheSize = 20480;
  sslContext->SslDefaultSessionIDContext = "ZVP_ADMIN_SERVER";

  FLoginWindow.AllocateHWnd();
  FVerdictMessage = FLoginWindow.AllocateMsgHandler();
  FDerivations = std::make_unique<PasswordDerivationPool>(
      FLoginWindow.Handle(), FVerdictMessage, kAdminPasswordThreads, kAdminMaxPasswordJobs);

  AddAdminServerCommands(*this);
  if (AdminServerInstance == nullptr) AdminServerInstance = this;
  if (start) {
    LoadSettings();
    Restart(false);
  }
}

AdminServer::~AdminServer() {
  FRestartTask.Cancel();
  plainServer->Close();
  secureServer->Close();
  FDerivations.reset();
  FPending.clear();
  FLoginWindow.DeallocateHWnd();
  SaveSettings();
  if (AdminServerInstance == this) AdminServerInstance = nullptr;
}

const std::string& AdminServer::HttpAddress() const { return plainServer->Addr; }
const std::string& AdminServer::HttpPort() const { return plainServer->Port; }
const std::string& AdminServer::HttpsAddress() const { return secureServer->Addr; }
const std::string& AdminServer::HttpsPort() const { return secureServer->Port; }
bool AdminServer::HttpListening() const { return plainServer->Listening(); }
bool AdminServer::HttpsListening() const { return secureServer->Listening(); }
int AdminServer::HttpBoundPort() const { return plainServer->BoundPort(); }
int AdminServer::HttpsBoundPort() const { return secureServer->BoundPort(); }

void AdminServer::LoadSettings() {
  IniHold ini("Default");
  if (ini == nullptr) return;
  try {
    plainServer->Addr = ini->ReadString(kSection, "IP", kDefaultIP);
    secureServer->Addr = plainServer->Addr;
    plainServer->Port = ReadListenerPort(*ini, "Port", kDefaultPort);
    secureServer->Port = ReadListenerPort(*ini, "SecurePort", kDefaultSecurePort);
    if (adminPassword.LoadStored(ini->ReadString(kSection, "Password", "")) ==
        AdminPassword::StoredForm::Damaged) {
      ShowErrorBox("Remote Admin: the stored administration password in " + ini->FileName() +
                       " is damaged; no password is in force (commands from this machine only) "
                       "until a new one is set.",
                   false);
    }
    encryptionSettings.certFile = ini->ReadString(kSection, "CertFile", "");
    encryptionSettings.privateKey = ini->ReadString(kSection, "PrivateKey", "");
    encryptionSettings.acceptedHosts =
        ini->ReadString(kSection, "AcceptedHosts", kDefaultAcceptedHosts);
  } catch (const platform::Exception&) {
    // Values read so far stay.
  }
}

bool AdminServer::SaveSettings() {
  IniHold ini("Default");
  if (ini == nullptr) {
    ReportAdminFailure("settings not saved", (SettingsFilePath("Default") + " cannot be read").c_str());
    return false;
  }
  bool saved = true;
  try {
    const std::string before = ini->GetText();
    ini->WriteString(kSection, "IP", plainServer->Addr);
    ini->WriteString(kSection, "Port", plainServer->Port);
    ini->WriteString(kSection, "SecurePort", secureServer->Port);
    ini->WriteString(kSection, "Password", adminPassword.Stored());
    ini->WriteString(kSection, "CertFile", encryptionSettings.certFile);
    ini->WriteString(kSection, "PrivateKey", encryptionSettings.privateKey);
    ini->WriteString(kSection, "AcceptedHosts", encryptionSettings.acceptedHosts);
    if (ini->GetText() != before) UpdateIniFile(ini);
  } catch (const platform::Exception& e) {
    // The file on disk stays as it was.
    ReportAdminFailure("settings not saved", e.what());
    saved = false;
  }
  return saved;
}

bool AdminServer::StartListener(AdminListener& listener, bool secure) {
  std::string& pendingListenerPort = secure ? pendingSecurePort : pendingPort;
  const std::string oldAddr = listener.Addr;
  const std::string oldPort = listener.Port;
  bool applied = false;
  if (secure) {
    if (!pendingIP.empty() || !pendingSecurePort.empty()) {
      if (!pendingIP.empty()) listener.Addr = pendingIP;
      if (!pendingSecurePort.empty()) listener.Port = pendingSecurePort;
      applied = true;
    }
  } else if (!pendingIP.empty() && !pendingPort.empty()) {
    listener.Addr = pendingIP;
    listener.Port = pendingPort;
    applied = true;
  }
  const std::string failure =
      std::string("Unable to start Remote Admin ") + (secure ? "HTTPS" : "HTTP") + " Server on ";
  try {
    listener.Listen();
    pendingListenerPort.clear();
    return true;
  } catch (const platform::ESocketException& first) {
    std::string why = failure + listener.Addr + ":" + listener.Port + ": " +
                      platform::WSocketErrorDesc(first.ErrorCode);
    if (applied && (listener.Addr != oldAddr || listener.Port != oldPort)) {
      listener.Addr = oldAddr;
      listener.Port = oldPort;
      try {
        listener.Listen();
        pendingListenerPort.clear();
        if (secure) pendingIP.clear();
        // The command that asked for the move was answered before it: only this says it failed.
        ShowErrorBox(why + "; it stays on " + listener.Addr + ":" + listener.Port + ".", false);
        return true;
      } catch (const platform::ESocketException& again) {
        why += "; and on " + listener.Addr + ":" + listener.Port + ": " +
               platform::WSocketErrorDesc(again.ErrorCode);
      }
    }
    ShowErrorBox(why + ".", false);
    return false;
  }
}

bool AdminServer::StartHttpListener() { return StartListener(*plainServer, false); }

bool AdminServer::StartHttpsListener() {
  // A running listener keeps its context: rebuilding it would pull it from live connections.
  if (secureServer->Listening()) {
    pendingSecurePort.clear();
    return true;
  }
  return OpenHttpsListener();
}

bool AdminServer::OpenHttpsListener() {
  // Never a listener without a working certificate: every handshake would fail. A context that
  // cannot be set up is reported once, with the reason, like a port that cannot be opened. The
  // address and port asked for are kept (saved, and answered by INITIALIZE): the listener opens
  // there once a certificate is set.
  const auto stayOff = [this] {
    secureServer->Close();
    secureServer->SetSslContext(nullptr);
    if (!pendingIP.empty()) secureServer->Addr = pendingIP;
    if (!pendingSecurePort.empty()) secureServer->Port = pendingSecurePort;
    pendingSecurePort.clear();
  };
  std::string why;
  if (encryptionSettings.certFile.empty() || encryptionSettings.privateKey.empty()) {
    // The usual state of a new installation, not a fault.
    stayOff();
    ShowNotice("Remote Admin HTTPS Server on port " + secureServer->Port +
               " is off until it has a certificate: CREATE_ADMIN_CERTIFICATE with "
               "assignCertToServer \"true\" (or CHANGE_ADMIN_SETTINGS with certFile and "
               "privateKey).");
    return false;
  }
  sslContext->SslCertFile = encryptionSettings.certFile;
  sslContext->SslPrivKeyFile = encryptionSettings.privateKey;
  try {
    sslContext->InitContext();
  } catch (const std::exception& e) {
    why = std::string("the certificate or private key cannot be used: ") + e.what();
  }
  if (!sslContext->IsInitialized()) {
    sslContext->DeInitContext();
    if (why.empty()) why = "the certificate or private key cannot be used";
  }
  if (!why.empty()) {
    stayOff();
    ShowErrorBox("Unable to start Remote Admin HTTPS Server on port " + secureServer->Port +
                     ": " + why + ".",
                 false);
    return false;
  }
  secureServer->SetSslContext(sslContext.get());
  return StartListener(*secureServer, true);
}

void AdminServer::Restart(bool save) {
  // A listener that stays on its address and port keeps its socket and drops only its clients:
  // a client connecting during the restart (a console's next request right after the command
  // that asked for it) waits in the backlog instead of being refused.
  const bool httpMoves = !pendingIP.empty() && !pendingPort.empty();
  const bool httpStays =
      plainServer->Listening() &&
      (!httpMoves || (pendingIP == plainServer->Addr && pendingPort == plainServer->Port));
  const bool httpsStays = secureServer->Listening() &&
                          (pendingIP.empty() || pendingIP == secureServer->Addr) &&
                          (pendingSecurePort.empty() || pendingSecurePort == secureServer->Port);
  if (httpStays) {
    plainServer->CloseClients();
  } else {
    plainServer->Close();
  }
  if (httpsStays) {
    secureServer->CloseClients();
  } else {
    secureServer->Close();
  }
  // The TLS files are read anew either way; clients accepted from now on get the new context.
  secureServer->SetSslContext(nullptr);
  sslContext->DeInitContext();
  StartHttpListener();
  OpenHttpsListener();
  pendingIP.clear();
  if (save) SaveSettings();
}

void AdminServer::HandleRequestDone() {
  if (pendingIP.empty() && pendingPort.empty() && pendingSecurePort.empty() &&
      !restartRequested) {
    return;
  }
  restartRequested = false;
  if (!FEngine->PostAdminRestart()) {
    // No container window: restart from the loop once the current handler has returned, so
    // the reply that asked for it has gone out first.
    if (!FRestartTask.Queued()) platform::EventLoop::Current().Defer(FRestartTask);
  }
}

bool AdminServer::CheckPassword(std::string_view password,
                                const AdminServerConnectionData& connection) {
  if (adminPassword.IsEmpty() && !IsLoopbackAddress(connection.peerAddress)) return false;
  return adminPassword.Verify(password);
}

void AdminServer::AddCommand(std::string_view name, AdminCommand command) {
  FCommands[platform::UpperCase(name)] = std::move(command);
}

bool AdminServer::HasCommand(std::string_view name) const {
  return FCommands.count(platform::UpperCase(name)) != 0;
}

// A request waiting for its key derivation (or for the wait its address has earned first).
struct AdminServer::PendingLogin : platform::TimerEntry {
  AdminServer* Owner = nullptr;
  std::uint64_t Id = 0;
  std::unique_ptr<QBData> Request;
  AdminServerConnectionData* Connection = nullptr;
  std::string Stored;  // the password hash the derivation checks against
  ReplyHandler Done;
  void OnTimerDue() override { Owner->StartDerivation(Id); }
};

void AdminServer::LoginWindow::WndProc(platform::Message& msg) {
  if (msg.message != FOwner.FVerdictMessage) return;
  if (std::unique_ptr<PasswordVerdict> verdict = msg.TakeWParam<PasswordVerdict>()) {
    FOwner.FinishLogin(verdict->Id, verdict->Matched);
  }
}

void AdminServer::ProcessRequest(std::string_view body, AdminServerConnectionData& connection,
                                 ReplyHandler done) {
  assert(FLoginWindow.Loop() != nullptr && FLoginWindow.Loop()->IsLoopThread() &&
         "the administration server runs on the service thread's loop");
  std::string why;
  std::unique_ptr<QBData> request =
      ParseAdminRequest(body, connection.userName, connection.password, &why);
  if (IsErrorReply(*request)) {
    if (!why.empty()) {
      ShowErrorBox(std::string(kParseErrorText) + " from " + connection.peerAddress + ": " + why,
                   false);
    }
    return done(BuildAdminResponse(std::move(request)));
  }
  if (adminPassword.IsEmpty() && !IsLoopbackAddress(connection.peerAddress)) {
    return done(BuildAdminResponse(MakeErrorReply(kLoopbackOnlyText)));
  }
  switch (adminPassword.QuickCheck(connection.password)) {
    case AdminPassword::Check::Accepted:
      return done(RunCommand(std::move(request), connection));
    case AdminPassword::Check::Refused:
      FThrottle.Failed(connection.peerAddress, platform::EventLoop::Current().NowMs());
      return done(BuildAdminResponse(MakeErrorReply(kWrongPasswordText)));
    case AdminPassword::Check::NeedsDerivation:
      break;
  }
  auto pending = std::make_unique<PendingLogin>();
  pending->Owner = this;
  pending->Id = FNextLoginId++;
  pending->Request = std::move(request);
  pending->Connection = &connection;
  pending->Done = std::move(done);
  PendingLogin& waiting = *pending;
  FPending.emplace(waiting.Id, std::move(pending));
  platform::EventLoop& loop = platform::EventLoop::Current();
  const std::uint64_t delay = FThrottle.DelayMs(connection.peerAddress, loop.NowMs());
  if (delay > 0) {
    loop.StartTimer(waiting, delay, 0);
  } else {
    StartDerivation(waiting.Id);
  }
}

void AdminServer::StartDerivation(std::uint64_t id) {
  const auto it = FPending.find(id);
  if (it == FPending.end()) return;
  PendingLogin& login = *it->second;
  login.Stored = adminPassword.Stored();
  if (FDerivations->Submit(PasswordJob{id, login.Stored, login.Connection->password})) return;
  ReplyHandler done = std::move(login.Done);
  FPending.erase(it);
  done(BuildAdminResponse(MakeErrorReply(kPasswordChecksBusyText)));
}

void AdminServer::FinishLogin(std::uint64_t id, bool matched) {
  const auto it = FPending.find(id);
  if (it == FPending.end()) return;  // its connection has gone
  PendingLogin& login = *it->second;
  if (login.Stored != adminPassword.Stored()) {
    // The password changed while this one was derived: check against the one now in force.
    if (adminPassword.IsEmpty()) {
      matched = login.Connection->password.empty();
    } else {
      StartDerivation(id);
      return;
    }
  }
  std::unique_ptr<PendingLogin> owned = std::move(it->second);
  FPending.erase(it);
  AdminServerConnectionData& connection = *owned->Connection;
  if (!matched) {
    FThrottle.Failed(connection.peerAddress, platform::EventLoop::Current().NowMs());
    return owned->Done(BuildAdminResponse(MakeErrorReply(kWrongPasswordText)));
  }
  adminPassword.Remember(owned->Stored, connection.password);
  FThrottle.Succeeded(connection.peerAddress);
  owned->Done(RunCommand(std::move(owned->Request), connection));
}

void AdminServer::ForgetConnection(const AdminServerConnectionData& connection) {
  std::erase_if(FPending, [&connection](const auto& entry) {
    return entry.second->Connection == &connection;
  });
}

std::string AdminServer::RunCommand(std::unique_ptr<QBData> request,
                                    AdminServerConnectionData& connection) {
  const std::string typeName = request->type()->name;
  std::unique_ptr<QBData> reply;
  std::function<void()> undo;
  bool savedItself = false;
  const std::uint64_t refusalsBefore = RefusalsLogged();
  try {
    reply = std::make_unique<QBData>(typeName, false);
    const auto command =
        typeName.empty() ? FCommands.end() : FCommands.find(platform::UpperCase(typeName));
    if (command == FCommands.end()) {
      return BuildAdminResponse(MakeErrorReply(kUnsupportedCommandText));
    }
    AdminCommandCall call{*this, *request, *reply, connection, {}};
    command->second(call);
    undo = std::move(call.Undo);
    savedItself = call.SavedItself;
  } catch (const FieldRefused& refused) {
    // The branch stopped before it changed anything: nothing to save.
    return BuildAdminResponse(RefusedReply(*request, refused.what()));
  } catch (const std::exception& e) {
    LogRefusal(*request, e.what());
    return BuildAdminResponse(MakeWarningReply(kCommandFailedText));
  } catch (...) {
    LogRefusal(*request, "an unexpected failure");
    return BuildAdminResponse(MakeWarningReply(kCommandFailedText));
  }

  // A command that refused its input changed nothing, so it writes nothing either.
  const bool refused = RefusalsLogged() != refusalsBefore;
  if (!savedItself && !refused && reply->GetValue(qbw::result) != qbw::NotFound) {
    bool saved = false;
    try {
      saved = FEngine->SaveAfterAdminCommand(request->GetValue(qbw::serverName), typeName);
    } catch (const std::exception& e) {
      ReportAdminFailure("saving after " + typeName + " failed", e.what());
    } catch (...) {
      ReportAdminFailure("saving after " + typeName + " failed", nullptr);
    }
    if (!saved) {
      // What is in memory goes back to what the files hold; the client is told.
      if (undo) undo();
      reply->SetValue(qbw::result, qbw::False);
      reply->SetValue(qbw::errorMessage, kSettingsNotSavedText);
    }
  }
  request.reset();
  return BuildAdminResponse(std::move(reply));
}

}  // namespace zv
