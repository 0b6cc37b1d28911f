// Connection, start-up data and administration-server commands.
#include <string>
#include <vector>

#include "engine/admin/admin_server.h"
#include "engine/admin/site_command_fields.h"
#include "engine/core/header_constants.h"
#include "engine/core/path_utils.h"
#include "platform/os/files.h"
#include "platform/vcl/string_list.h"
#include "platform/xml/xml_document.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

void CheckConnection(AdminCommandCall& call) { call.Reply.SetValue(qbw::result, qbw::True); }

void Initialize(AdminCommandCall& call) {
  AdminServer& server = call.Server;
  call.Reply.SetValue(qbw::rproxyServerNameList,
                      platform::CommaTextOf(server.Engine()->GetReverseProxyNames()));
  call.Reply.SetValue(qbw::cproxyServerNameList,
                      platform::CommaTextOf(server.Engine()->GetContentProxyNames()));
  call.Reply.SetValue(qbw::adminServerIP, server.HttpAddress());
  call.Reply.SetValue(qbw::adminServerPort, server.HttpPort());
  call.Reply.SetValue(qbw::adminServerSecurePort, server.HttpsPort());
  call.Reply.SetValue(qbw::IPStatusString, server.ipStatusText);
  call.Reply.SetValue(qbw::engineVersion, ProductVersion);
}

void GetIpStatus(AdminCommandCall& call) {
  call.Reply.SetValue(qbw::IPStatusString, call.Server.ipStatusText);
}

void GetFolderList(AdminCommandCall& call) {
  std::string folder = call.Request.GetValue(qbw::path);
  EnsureTrailingBackslash(folder);
  const bool filesWanted = ReadBool(call.Request, qbw::selectFile);
  std::vector<std::string> folders, files;
  bool found = false;
  ListFolderEntries(folder, folders, files, found, filesWanted);
  // A name the reply document cannot carry (bytes that are not UTF-8, control characters)
  // would spoil the whole answer; it is left out and the rest is listed.
  const auto unsendable = [](const std::string& path) { return !platform::IsXmlText(path); };
  std::erase_if(folders, unsendable);
  std::erase_if(files, unsendable);
  call.Reply.SetValue(qbw::result, BoolWord(found));
  call.Reply.SetValue(qbw::pathList, platform::CommaTextOf(folders));
  call.Reply.SetValue(qbw::fileList, platform::CommaTextOf(files));
}

void GetFolderListNoDefault(AdminCommandCall& call) {
  call.Reply.SetValue(qbw::result,
                      BoolWord(platform::DirectoryExists(call.Request.GetValue(qbw::path))));
}

// A port left empty keeps the listener's; an empty address too (the HTTP listener takes new
// values only when both are given). The address may be IPv6, as the settings file's may.
std::string PortText(const QBData& request, std::string_view field) {
  const int32_t port = ReadPort(request, field, 0);
  return port == 0 ? std::string() : std::to_string(port);
}

// New TLS files must load before anything is stored: the HTTPS listener restarts with them
// after the reply, and files it cannot use would take it down. Both files empty turn it off.
void ChangeAdminSettings(AdminCommandCall& call) {
  AdminServer& server = call.Server;
  const std::string port = PortText(call.Request, qbw::listeningPort);
  const std::string securePort = PortText(call.Request, qbw::secureServerPort);
  const std::string ip = ReadAddress(call.Request, qbw::ip, true);
  const std::string certFile = call.Request.GetValue(qbw::certFile);
  const std::string privateKey = call.Request.GetValue(qbw::privateKey);
  if (!certFile.empty() || !privateKey.empty()) {
    if (std::string problem = AdminCertificateProblem(certFile, privateKey); !problem.empty()) {
      Refuse(call.Request, call.Reply, problem);
      return;
    }
  }
  const std::string oldPort = server.pendingPort;
  const std::string oldSecurePort = server.pendingSecurePort;
  const std::string oldIP = server.pendingIP;
  const AdminEncryptionSettings oldEncryption = server.encryptionSettings;
  const bool oldRestart = server.restartRequested;
  const auto restore = [&server, oldPort, oldSecurePort, oldIP, oldEncryption, oldRestart] {
    server.pendingPort = oldPort;
    server.pendingSecurePort = oldSecurePort;
    server.pendingIP = oldIP;
    server.encryptionSettings = oldEncryption;
    server.restartRequested = oldRestart;
  };
  server.pendingPort = port;
  server.pendingSecurePort = securePort;
  server.pendingIP = ip;
  server.encryptionSettings.certFile = certFile;
  server.encryptionSettings.privateKey = privateKey;
  server.encryptionSettings.acceptedHosts = call.Request.GetValue(qbw::acceptedHosts);
  server.restartRequested = true;
  // The TLS files are written now (the listeners' addresses and ports once they have moved),
  // so a save that fails is answered "false" and changes nothing.
  if (!server.SaveSettings()) {
    restore();
    call.Reply.SetValue(qbw::result, qbw::False);
    return;
  }
  // The engine's save after the command failed: memory and the section go back as they were.
  call.Undo = [&server, restore] {
    restore();
    server.SaveSettings();
  };
  call.Reply.SetValue(qbw::result, qbw::True);
}

void GetAdminEncryptionSettings(AdminCommandCall& call) {
  const AdminEncryptionSettings& tls = call.Server.encryptionSettings;
  call.Reply.SetValue(qbw::certFile, tls.certFile);
  call.Reply.SetValue(qbw::privateKey, tls.privateKey);
  call.Reply.SetValue(qbw::caFile, tls.caFile);
  call.Reply.SetValue(qbw::caPath, tls.caPath);
  call.Reply.SetValue(qbw::acceptedHosts, tls.acceptedHosts);
}

// An empty password would open the administration to anyone on the loopback; it is refused.
// A new password is written at once, so a restart cannot bring the old one back; when it cannot
// be written the old one stays in force and the command answers "false".
void ChangeAdminPassword(AdminCommandCall& call) {
  const std::string password = call.Request.GetValue(qbw::adminPassword);
  if (password.empty()) {
    Refuse(call.Request, call.Reply,
           "an empty password would let anyone on this machine administer the engine");
    return;
  }
  AdminPassword& current = call.Server.adminPassword;
  const AdminPassword previous = current;
  current.Set(password);
  if (!call.Server.SaveSettings()) {
    current = previous;
    call.Reply.SetValue(qbw::result, qbw::False);
    return;
  }
  call.Undo = [&server = call.Server, &current, previous] {
    current = previous;
    server.SaveSettings();
  };
  call.Reply.SetValue(qbw::result, qbw::True);
}

}  // namespace

void AddAdminServerCommands(AdminServer& server) {
  server.AddCommand(qbw::CHECK_CONNECTION, CheckConnection);
  server.AddCommand(qbw::INITIALIZE, Initialize);
  server.AddCommand(qbw::GET_IP_STATUS, GetIpStatus);
  server.AddCommand(qbw::GET_FOLDER_LIST, GetFolderList);
  server.AddCommand(qbw::GET_FOLDER_LIST_NO_DEFAULT, GetFolderListNoDefault);
  server.AddCommand(qbw::CHANGE_ADMIN_SETTINGS, ChangeAdminSettings);
  server.AddCommand(qbw::GET_ADMIN_ENCRYPTION_SETTINGS, GetAdminEncryptionSettings);
  server.AddCommand(qbw::CHANGE_ADMIN_PASSWORD, ChangeAdminPassword);
}

}  // namespace zv
