// The proxy-user commands of the content proxies: the authentication type, and the proxy's
// users one by one or as a whole list. Passwords travel as the administration program sends
// them; the settings file keeps them scrambled.
//
// Every command that changes something saves the proxy's file at once; when that fails the
// change is put back, the reason logged and `result` is "false". A user name holding "*" or a
// control character is refused ("false"): its stored form could not give it back.
#include <functional>
#include <string>

#include "engine/admin/site_command_fields.h"
#include "engine/content_proxy/content_proxy.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/content_proxy/proxy_auth_state.h"
#include "engine/service/content_proxy_commands.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// Saves the proxy after a change; when the save fails, `putBack` undoes the change. Answers
// `result` and returns whether the change stays.
bool SaveOrPutBack(const ContentProxyCall& call, ContentProxy& proxy,
                   const std::function<void()>& putBack) {
  const bool saved = call.Save(proxy);
  if (!saved) {
    putBack();
    LogRefusal(call.Request, NotSavedReason(call.Request));
  }
  call.Reply.SetValue(qbw::result, BoolWord(saved));
  return saved;
}

// Runs a change of the user list and saves it; the list as it was comes back when the save fails.
// A change the list does not take is refused, `refusal` saying why.
void ChangeUsers(const ContentProxyCall& call, const std::function<bool(AuthUserList&)>& change,
                 const std::function<std::string()>& refusal) {
  ContentProxy& proxy = call.NeedProxy();
  AuthUserList& users = proxy.Permissions().GetAuthUsers();
  const std::string before = users.GetStoredUserData();
  if (!change(users)) {
    call.Refuse(refusal());
    return;
  }
  SaveOrPutBack(call, proxy, [&users, &before] { users.SetStoredUserData(before); });
}

void GetAuthData(const ContentProxyCall& call) {
  call.Reply.SetValue(qbw::authMode,
                      platform::IntToStr(call.NeedProxy().Permissions().GetAuthType()));
}

void SetAuthData(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  ContentProxyPermissions& store = proxy.Permissions();
  // Any other type would refuse every client.
  const int32_t type = ReadMode(call.Request, qbw::authMode, 0, ProxyAuthNone, ProxyAuthNtlm);
  const int32_t before = store.GetAuthType();
  store.SetAuthType(type);
  SaveOrPutBack(call, proxy, [&store, before] { store.SetAuthType(before); });
}

void GetAuthUserList(const ContentProxyCall& call) {
  call.Reply.SetValue(qbw::authUsernameList,
                      call.NeedProxy().Permissions().GetAuthUsers().GetUserList());
}

void ExportUserData(const ContentProxyCall& call) {
  call.Reply.SetValue(qbw::userDataList,
                      call.NeedProxy().Permissions().GetAuthUsers().ExportUserData());
}

// The whole list is replaced, or nothing is when a line is refused.
void ImportUserData(const ContentProxyCall& call) {
  const std::string text = call.Request.GetValue(qbw::userDataList);
  std::string message;
  ChangeUsers(
      call, [&](AuthUserList& users) { return users.ImportUserData(text, message); },
      [&message] {
        return message.empty() ? std::string("the user list was not taken") : message;
      });
  if (!message.empty()) call.Reply.SetValue(qbw::errorMessage, message);
}

// Adds the user, or sets the password of the first one of that name (letter case ignored); one
// the list does not take is refused, `refusal` followed by the name saying why.
void ChangeUser(const ContentProxyCall& call,
                bool (AuthUserList::*change)(const std::string&, const std::string&), bool adding,
                const std::string& refusal) {
  const std::string name = adding ? ReadName(call.Request, qbw::authUsername)
                                  : call.Request.GetValue(qbw::authUsername);
  const std::string password = call.Request.GetValue(qbw::authUserPassword);
  if (!AuthUserList::IsStorableUserName(name) || !AuthUserList::IsStorablePassword(password)) {
    call.Refuse("the user name holds \"*\" or a control character, or the password cannot be stored");
    return;
  }
  ChangeUsers(
      call, [&](AuthUserList& users) { return (users.*change)(name, password); },
      [&] { return refusal + " \"" + name + "\""; });
}

void AddAuthUser(const ContentProxyCall& call) {
  ChangeUser(call, &AuthUserList::AddUser, true, "the proxy has a user");
}

void SetAuthUserPassword(const ContentProxyCall& call) {
  ChangeUser(call, &AuthUserList::SetUserPassword, false, "the proxy has no user");
}

void RemoveAuthUser(const ContentProxyCall& call) {
  const std::string name = call.Request.GetValue(qbw::authUsername);
  ChangeUsers(
      call, [&name](AuthUserList& users) { return users.RemoveUser(name); },
      [&name] { return "the proxy has no user \"" + name + "\""; });
}

constexpr ContentProxyCommandEntry kCommands[] = {
    {qbw::GET_CPROXY_AUTH_DATA, GetAuthData},
    {qbw::SET_CPROXY_AUTH_DATA, SetAuthData},
    {qbw::GET_CPROXY_AUTH_USER_LIST, GetAuthUserList},
    {qbw::EXPORT_CPROXY_USER_DATA, ExportUserData},
    {qbw::IMPORT_CPROXY_USER_DATA, ImportUserData},
    {qbw::ADD_CPROXY_AUTH_USER, AddAuthUser},
    {qbw::SET_CPROXY_AUTH_USER_PASSWORD, SetAuthUserPassword},
    {qbw::REMOVE_CPROXY_AUTH_USER, RemoveAuthUser},
};

}  // namespace

std::span<const ContentProxyCommandEntry> ContentProxyUserCommands() { return kCommands; }

}  // namespace zv
