// Back-end and redirection server commands: the site's two server pools as the store's text
// forms, and the connection options of one back-end server. A pool is edited by difference:
// one call removes at most one server and adds at most one (the store's rule).
#include <string>
#include <vector>

#include "engine/admin/site_command_fields.h"
#include "engine/core/stored_entries.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/site/reverse_proxy.h"
#include "engine/service/site_command_call.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

bool Storable(const SiteCall& call, std::string_view field) {
  if (platform::TMemIniFile::IsStorableValue(call.Request.GetValue(field))) return true;
  call.Refuse(std::string(field) + " holds a line break");
  return false;
}

// A list whose every entry names a server that can be reached: an edit would drop one that
// cannot (and move the rules that named the server it replaces onto nothing).
bool Reachable(const SiteCall& call, std::string_view field) {
  for (const std::string& entry : platform::ParseCommaText(call.Request.GetValue(field))) {
    if (std::string problem = ServerAddressProblem(entry); !problem.empty()) {
      call.Refuse(std::string(field) + ": " + problem);
      return false;
    }
  }
  return true;
}

// One part of a server entry read as a field of its own kind is: an empty one takes its
// default, any other text must be what the part holds.
void ReadEntryPart(const EntryPart& part, const std::string& text) {
  switch (part.Kind) {
    case EntryPartKind::Count:
      ReadUnsignedPart(part.Name, text, part.Default);
      return;
    case EntryPartKind::Latency:
      // The administration program shows -2 and -1 as these words and sends them back so.
      if (platform::SameText(text, "Untested") || platform::SameText(text, "N/A")) return;
      ReadIntPart(part.Name, text, part.Default);
      return;
    case EntryPartKind::Flag:
      ReadYesNoPart(part.Name, text);
      return;
    case EntryPartKind::RedirectCode:
      if (!text.empty() && !IsRedirectCode(text)) {
        throw FieldRefused(part.Name, text, "not 301, 302 or 307");
      }
      return;
    case EntryPartKind::Text:
      return;
  }
}

// Every part of every entry of the list: the first one the entry cannot hold refuses the
// command (FieldRefused), before anything changed.
void ReadEntryParts(const SiteCall& call, std::string_view field, bool redirection) {
  ReadListItems(
      call.Request, field,
      [redirection](const std::string& entry) {
        for (const auto& [part, text] : ServerEntryParts(entry, redirection)) {
          ReadEntryPart(*part, text);
        }
      },
      ServerEntryForLog);
}

void GetServersData(const SiteCall& call) {
  call.Reply.SetValue(qbw::serversData, platform::CommaTextOf(platform::ParseCommaText(
                                            call.NeedStore().GetServersData())));
}

// The URL rules that named a replaced server name its successor.
void SetServersData(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  if (!Storable(call, qbw::serversData) || !Reachable(call, qbw::serversData)) return;
  ReadEntryParts(call, qbw::serversData, false);
  call.KeepServerPools(site);
  site.Permissions().SetServersData(call.Request.GetValue(qbw::serversData), true);
  call.Save(site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

void GetRedirectServersData(const SiteCall& call) {
  if (ReverseProxy* site = call.FindSite()) {
    call.Reply.SetValue(qbw::redirectServersData, site->Permissions().GetRedirectServersData());
  }
}

// An unknown site leaves the reply empty.
void SetRedirectServersData(const SiteCall& call) {
  ReverseProxy* site = call.FindSite();
  if (site == nullptr) return LogRefusal(call.Request, "no site of that name");
  if (!Storable(call, qbw::redirectServersData) || !Reachable(call, qbw::redirectServersData)) {
    return;
  }
  ReadEntryParts(call, qbw::redirectServersData, true);
  call.KeepServerPools(*site);
  site->Permissions().SetRedirectServersData(call.Request.GetValue(qbw::redirectServersData), true);
  call.Save(*site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

// Empty when no back-end server has the URL.
void GetServerSettings(const SiteCall& call) {
  if (ReverseProxy* site = call.FindSite()) {
    call.Reply.SetValue(qbw::serverSettings,
                        site->Permissions().GetServerSettings(call.Request.GetValue(qbw::serverURL)));
  }
}

// Secrets of the options (proxy password, key pass phrase) keep the form they travel in.
void SetServerSettings(const SiteCall& call) {
  ReverseProxy* site = call.FindSite();
  if (site == nullptr) return LogRefusal(call.Request, "no site of that name");
  if (!Storable(call, qbw::serverSettings)) return;
  call.KeepServerPools(*site);
  site->Permissions().SetServerSettings(call.Request.GetValue(qbw::serverURL),
                                        call.Request.GetValue(qbw::serverSettings));
  call.Save(*site);
}

constexpr SiteCommandEntry kCommands[] = {
    {qbw::GET_SERVERS_DATA, GetServersData},
    {qbw::SET_SERVERS_DATA, SetServersData},
    {qbw::GET_REDIRECT_SERVERS_DATA, GetRedirectServersData},
    {qbw::SET_REDIRECT_SERVERS_DATA, SetRedirectServersData},
    {qbw::GET_SERVER_SETTINGS, GetServerSettings},
    {qbw::SET_SERVER_SETTINGS, SetServerSettings},
};

}  // namespace

std::span<const SiteCommandEntry> SiteServerCommands() { return kCommands; }

}  // namespace zv
