// Connection, start-up data and administration-server commands.
#include <string>
#include <vector>

#include "engine/admin/admin_server.h"
#include "engine/core/header_constants.h"
#include "engine/core/path_utils.h"
#include "platform/os/files.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

bool ReadBool(const QBData& request, std::string_view field) {
  return platform::SameText(request.GetValue(field), qbw::True);
}

std::string_view BoolWord(bool value) { return value ? qbw::True : qbw::False; }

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
  call.Reply.SetValue(qbw::result, BoolWord(found));
  call.Reply.SetValue(qbw::pathList, platform::CommaTextOf(folders));
  call.Reply.SetValue(qbw::fileList, platform::CommaTextOf(files));
}

void GetFolderListNoDefault(AdminCommandCall& call) {
  call.Reply.SetValue(qbw::result,
                      BoolWord(platform::DirectoryExists(call.Request.GetValue(qbw::path))));
}

void ChangeAdminSettings(AdminCommandCall& call) {
  AdminServer& server = call.Server;
  server.pendingPort = call.Request.GetValue(qbw::listeningPort);
  server.pendingSecurePort = call.Request.GetValue(qbw::secureServerPort);
  server.pendingIP = call.Request.GetValue(qbw::ip);
  server.encryptionSettings.certFile = call.Request.GetValue(qbw::certFile);
  server.encryptionSettings.privateKey = call.Request.GetValue(qbw::privateKey);
  server.encryptionSettings.acceptedHosts = call.Request.GetValue(qbw::acceptedHosts);
  server.restartRequested = true;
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
// A new password is written at once, so a restart cannot bring the old one back.
void ChangeAdminPassword(AdminCommandCall& call) {
  const std::string password = call.Request.GetValue(qbw::adminPassword);
  if (password.empty()) {
    call.Reply.SetValue(qbw::result, qbw::False);
    return;
  }
  call.Server.adminPassword.Set(password);
  call.Server.SaveSettings();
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
