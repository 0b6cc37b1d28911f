// URL rule user commands: the authentication type and login form of a rule, and its own users
// one by one or as a whole list. Passwords travel as the administration program sends them;
// the settings file keeps them scrambled.
#include <string>

#include "engine/admin/site_command_fields.h"
#include "engine/core/path_utils.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/site/reverse_proxy.h"
#include "engine/service/site_command_call.h"
#include "platform/vcl/mem_ini_file.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// A user name is stored before the first "*" of its entry, on one settings line.
bool IsUserName(const std::string& name) {
  for (const char c : name) {
    if (c == '*' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

void SetAuthMode(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  const URLRulePtr rule = call.NeedRule(qbw::URL);
  const int32_t type = ReadMode(call.Request, qbw::authMode, 0, AuthNone, AuthHTMLFormVariant);
  call.KeepRule(rule);
  rule->SetAuthType(type);
  call.Save(site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

// A relative path is taken under the program folder.
void SetAuthHTMLForm(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  const URLRulePtr rule = call.NeedRule(qbw::URL);
  const std::string path = call.Request.GetValue(qbw::authHTMLForm);
  if (!platform::TMemIniFile::IsStorableValue(path)) {
    call.Refuse("the login form path holds a line break");
    return;
  }
  call.KeepRule(rule);
  rule->SetAuthHTMLFormPath(ResolveProgramPath(path));
  call.Save(site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

void GetAuthUserList(const SiteCall& call) {
  call.NeedSite();
  const URLRulePtr rule = call.FindRule(qbw::URL);
  call.Reply.SetValue(qbw::authUsernameList, rule ? rule->GetAuthUserList() : std::string());
}

// Runs a user operation of the rule (add, or set a password) with a checked name (one to add
// may not be empty); one the rule does not take is refused, `refusal` followed by the name
// saying why.
void ChangeUser(const SiteCall& call,
                bool (ReverseProxyURLPermissions::*change)(const std::string&, const std::string&),
                bool adding, const std::string& refusal) {
  ReverseProxy& site = call.NeedSite();
  const URLRulePtr rule = call.NeedRule(qbw::URL);
  const std::string name = adding ? ReadName(call.Request, qbw::authUsername)
                                  : call.Request.GetValue(qbw::authUsername);
  if (!IsUserName(name)) {
    call.Refuse("the user name holds \"*\" or a control character");
    return;
  }
  call.KeepRule(rule);
  if (!((*rule).*change)(name, call.Request.GetValue(qbw::authUserPassword))) {
    call.Refuse(refusal + " \"" + name + "\"");
    return;
  }
  call.Save(site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

// Adds the user unless one of that name (letter case ignored) exists.
void AddAuthUser(const SiteCall& call) {
  ChangeUser(call, &ReverseProxyURLPermissions::AddAuthUser, true, "the rule has a user");
}

void SetAuthUserPassword(const SiteCall& call) {
  ChangeUser(call, &ReverseProxyURLPermissions::SetAuthUserPassword, false,
             "the rule has no user");
}

void RemoveAuthUser(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  const std::string name = call.Request.GetValue(qbw::authUsername);
  const URLRulePtr rule = call.NeedRule(qbw::URL);
  call.KeepRule(rule);
  if (!rule->RemoveAuthUser(name)) {
    call.Refuse("the rule has no user \"" + name + "\"");
    return;
  }
  call.Save(site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

void ExportUserData(const SiteCall& call) {
  call.NeedSite();
  call.Reply.SetValue(qbw::userDataList, call.NeedRule(qbw::URL)->ExportUserData());
}

// The whole list is replaced, or nothing is when a line is refused.
void ImportUserData(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  std::string message;
  const URLRulePtr rule = call.NeedRule(qbw::URL);
  call.KeepRule(rule);
  if (!rule->ImportUserData(call.Request.GetValue(qbw::userDataList), message)) {
    call.Refuse(message);
    call.Reply.SetValue(qbw::errorMessage, message);
    return;
  }
  call.Save(site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

constexpr SiteCommandEntry kCommands[] = {
    {qbw::SET_AUTH_MODE, SetAuthMode},
    {qbw::AUTH_HTML_FORM, SetAuthHTMLForm},
    {qbw::GET_AUTH_USER_LIST, GetAuthUserList},
    {qbw::ADD_AUTH_USER, AddAuthUser},
    {qbw::REMOVE_AUTH_USER, RemoveAuthUser},
    {qbw::SET_AUTH_USER_PASSWORD, SetAuthUserPassword},
    {qbw::EXPORT_USER_DATA, ExportUserData},
    {qbw::IMPORT_USER_DATA, ImportUserData},
};

}  // namespace

std::span<const SiteCommandEntry> URLRuleUserCommands() { return kCommands; }

}  // namespace zv
