/*
 * Reads and changes who may reach a site and how flood protection behaves, for sites and content
 * proxies. Two tables pair request type names with handlers, and the Add functions register each
 * row with a callback that looks the store up by server name when the command arrives. The setters
 * check their whole input first, remember the old state, change memory, then save; a failed save
 * puts the old state back and refuses the command. The flood-protection handlers work on a
 * firewall family, so both kinds of owner share them, with OnSiteFirewall fetching the family from
 * a site.
 */
#include "engine/admin/site_access_commands.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/admin/admin_server.h"
#include "engine/admin/mode_list_commands.h"
#include "engine/admin/site_command_fields.h"
#include "engine/core/system_utils.h"
#include "engine/proxy/settings/firewall_settings.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

using Site = ReverseProxyPermissions;

// The site, for the commands that cannot run without one.
Site& NeedSite(Site* site) {
  if (site == nullptr) {
    // Callers evaluate this before any field is read or list touched, so a missing site changes
    // nothing.
    throw platform::Exception("no site of that name");
  }
  return *site;
}

// The 1-based number of the first item a settings line cannot hold, or 0.
size_t FirstUnstorableItem(const std::vector<std::string>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    // Counting from 1 leaves 0 free to mean that every item can be stored: for two items of which
    // the second is bad, the result is 2.
    if (!platform::TMemIniFile::IsStorableValue(items[i])) return i + 1;
  }
  return 0;
}

// For number 2 and the text abc this gives: item 2 "abc". QuotedValue cuts a long item, so the log
// line stays short.
std::string ItemText(size_t number, const std::string& item) {
  return "item " + std::to_string(number) + " " + QuotedValue(item);
}

// The settings file could not be written (the store has logged why): what the command changed
// in memory has been put back by the caller, and the command is refused.
void NotSaved(const QBData& request, QBData& reply) {
  Refuse(request, reply, NotSavedReason(request));
}

// ---- access lists ----

using ClientList = ModeList<Site>;

}  // namespace

// Defined outside the unnamed namespace because mode_list_commands.h declares it for other stores'
// lists too. It takes all items or refuses: the loop stops at the first bad one.
bool SelectAddressPatterns(const std::vector<std::string>& items, std::vector<std::string>& entries,
                           std::string& why) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (!ClientAccessLists::IsIPListEntryAccepted(items[i])) {
      why = ItemText(i + 1, items[i]) + " is " + kNotAnAddressPattern;
      return false;
    }
    // After a refusal `entries` still holds the items accepted before the bad one; SetListModeData
    // returns without using them.
    entries.push_back(items[i]);
  }
  return true;
}

bool SelectStorable(const std::vector<std::string>& items, std::vector<std::string>& entries,
                    std::string& why) {
  if (const size_t bad = FirstUnstorableItem(items); bad != 0) {
    // `bad` counts from 1, so the item itself sits at `bad - 1`.
    why = ItemText(bad, items[bad - 1]) + " cannot be stored";
    return false;
  }
  entries = items;
  return true;
}

namespace {

// The initialisers are positional and must keep the order of ModeList's fields: select, set mode,
// get mode, clear, add, get, save. Several share a signature, so a swapped pair would still
// compile. The lambdas capture nothing, which lets them become plain function pointers and the
// table a constant usable as a template argument.
constexpr ClientList kAddressList = {
    SelectAddressPatterns,
    [](Site& site, int32_t mode) { site.SetIPListMode(mode); },
    [](Site& site) { return site.GetIPListMode(); },
    [](Site& site) { site.ClearIPList(); },
    [](Site& site, const std::string& entry) { site.AddIPListEntry(entry); },
    [](Site& site, platform::TStringList& list) { site.GetIPList(list); },
    [](Site& site) { return site.SaveIPList(); },
};
// Unlike the address list, this one checks only that a settings line can hold the item, not that
// it names a country.
constexpr ClientList kCountryList = {
    SelectStorable,
    [](Site& site, int32_t mode) { site.SetCountryListMode(mode); },
    [](Site& site) { return site.GetCountryListMode(); },
    [](Site& site) { site.ClearCountryList(); },
    [](Site& site, const std::string& entry) { site.AddCountryListEntry(entry); },
    [](Site& site, platform::TStringList& list) { site.GetCountryList(list); },
    [](Site& site) { return site.SaveCountryList(); },
};
// Empty items and duplicates are not added; the list keeps itself sorted.
constexpr ClientList kDomainList = {
    SelectStorable,
    [](Site& site, int32_t mode) { site.SetDomainListMode(mode); },
    [](Site& site) { return site.GetDomainListMode(); },
    [](Site& site) { site.ClearDomainList(); },
    [](Site& site, const std::string& entry) { site.AddDomainListEntry(entry); },
    [](Site& site, platform::TStringList& list) { site.GetDomainList(list); },
    [](Site& site) { return site.SaveDomainList(); },
};

// The list is a template argument rather than a parameter, so each instance is a plain function
// with the SiteAccessCommand signature and fits in the command table.
template <const ClientList& List>
void SetListModeData(Site* found, const QBData& request, QBData& reply) {
  // Four arguments select the template from mode_list_commands.h, not this one; NeedSite throws
  // before that template starts.
  SetListModeData(List, NeedSite(found), request, reply);
}

template <const ClientList& List>
void GetListModeData(Site* found, const QBData&, QBData& reply) {
  // The request is not passed on: the answer depends on the site alone.
  GetListModeData(List, NeedSite(found), reply);
}

// ---- DDoS guard (over the firewall family: a site's or a content proxy's) ----

using Firewall = FirewallSettings;

// Why a command for a site or content proxy that does not exist does nothing.
constexpr const char* kNoneOfThatName = "nothing has that name";

// The family, for the commands that cannot run without one.
Firewall& NeedStore(Firewall* firewall) {
  if (firewall == nullptr) {
    throw platform::Exception(kNoneOfThatName);
  }
  return *firewall;
}

// Thresholds are unsigned 32-bit values kept in int32_t fields. The cast brings back the number
// that was sent: 4000000000 is held as -294967296 and shown as 4000000000 again.
std::string Unsigned(int32_t value) {
  return platform::UIntToStr(static_cast<uint32_t>(value));
}

void GetDDoSFirewallSettings(Firewall* found, const QBData&, QBData& reply) {
  // One copy is taken and every field is answered from it, instead of asking the store once per
  // field.
  const DDoSFirewallSettings ddos = NeedStore(found).GetDDoSFirewallSettings();
  reply.SetValue(qbw::ddosFirewallEnabled, BoolWord(ddos.Enabled));
  reply.SetValue(qbw::ddosValidURLTimes, Unsigned(ddos.ValidURLTimes));
  reply.SetValue(qbw::ddosValidResetPeriod, Unsigned(ddos.ValidResetPeriod));
  reply.SetValue(qbw::ddosAllValidURLTimes, Unsigned(ddos.AllValidURLTimes));
  reply.SetValue(qbw::ddosAllValidResetPeriod, Unsigned(ddos.AllValidResetPeriod));
  reply.SetValue(qbw::ddos404Times, Unsigned(ddos.FourOFourTimes));
  reply.SetValue(qbw::ddos404ResetPeriod, Unsigned(ddos.FourOFourResetPeriod));
  reply.SetValue(qbw::ddos4xxTimes, Unsigned(ddos.FourXXTimes));
  reply.SetValue(qbw::ddos4xxResetPeriod, Unsigned(ddos.FourXXResetPeriod));
  reply.SetValue(qbw::ddosAllResetPeriod, Unsigned(ddos.AllResetPeriod));
  reply.SetValue(qbw::ddosIgnoreQueryString, BoolWord(ddos.IgnoreURLQueryString));
}

// The command's own defaults stand for texts that are not numbers; they differ from the
// defaults of a settings file that lacks the keys.
void SetDDoSFirewallSettings(Firewall* found, const QBData& request, QBData& reply) {
  Firewall& site = NeedStore(found);
  // The new values are gathered in a local first. A field that is refused throws from here, before
  // the store has been touched.
  DDoSFirewallSettings ddos;
  ddos.Enabled = ReadBool(request, qbw::ddosFirewallEnabled);
  // The default stands in for an empty or missing field only; "abc" or "-1" throws FieldRefused
  // instead of becoming 10.
  ddos.ValidURLTimes = ReadUnsigned32(request, qbw::ddosValidURLTimes, 10);
  ddos.ValidResetPeriod = ReadUnsigned32(request, qbw::ddosValidResetPeriod, 120);
  ddos.AllValidURLTimes = ReadUnsigned32(request, qbw::ddosAllValidURLTimes, 100);
  ddos.AllValidResetPeriod = ReadUnsigned32(request, qbw::ddosAllValidResetPeriod, 30);
  ddos.FourOFourTimes = ReadUnsigned32(request, qbw::ddos404Times, 10);
  ddos.FourOFourResetPeriod = ReadUnsigned32(request, qbw::ddos404ResetPeriod, 2);
  ddos.FourXXTimes = ReadUnsigned32(request, qbw::ddos4xxTimes, 10);
  ddos.FourXXResetPeriod = ReadUnsigned32(request, qbw::ddos4xxResetPeriod, 2);
  ddos.AllResetPeriod = ReadUnsigned32(request, qbw::ddosAllResetPeriod, 2);
  ddos.IgnoreURLQueryString = ReadBool(request, qbw::ddosIgnoreQueryString);
  // The old settings must be read before the new ones are set, or a failed save would have nothing
  // to go back to.
  const DDoSFirewallSettings before = site.GetDDoSFirewallSettings();
  site.SetDDoSFirewallSettings(ddos);
  if (!site.SaveFirewallSettings()) {
    site.SetDDoSFirewallSettings(before);
    NotSaved(request, reply);
  }
}

// Changes the switch alone and leaves the thresholds as they are; the save still covers the
// firewall settings through the same call as the other setters.
void SetDDoSFirewallEnabled(Firewall* found, const QBData& request, QBData& reply) {
  Firewall& site = NeedStore(found);
  // An empty or missing field reads as false, so such a request switches the guard off.
  const bool on = ReadBool(request, qbw::ddosFirewallEnabled);
  const bool before = site.GetDDoSFirewallSettings().Enabled;
  site.SetDDoSFirewallEnabled(on);
  if (!site.SaveFirewallSettings()) {
    site.SetDDoSFirewallEnabled(before);
    NotSaved(request, reply);
    return;
  }
  reply.SetValue(qbw::result, qbw::True);
}

void GetDDoSExceptions(Firewall* site, const QBData&, QBData& reply) {
  // With no store the reply is left as it came, whereas GetDDoSFirewallSettings throws in the same
  // case.
  if (site == nullptr) return;
  reply.SetValue(qbw::IPList, platform::CommaTextOf(site->GetDDoSExcludedIPs()));
}

// The guard compares a client's address with each item as text: an item must be an address
// (IPv4 or IPv6), the first one that is not refuses the command.
void SetDDoSExceptions(Firewall* site, const QBData& request, QBData& reply) {
  if (site == nullptr) {
    Refuse(request, reply, kNoneOfThatName);
    return;
  }
  // The empty part name keeps the refusal short: it gives the list field, the item's number and
  // the problem. ReadAddressPart needs a value, so an empty item is refused, but an empty field
  // yields no items and thereby clears the exceptions.
  const std::vector<std::string> items = ReadListItems(
      request, qbw::IPList, [](const std::string& item) { ReadAddressPart("", item, true); });
  const std::vector<std::string> before = site->GetDDoSExcludedIPs();
  // Replaces the whole list; addresses the request leaves out are no longer exceptions.
  site->SetDDoSExcludedIPs(items);
  if (!site->SaveFirewallSettings()) {
    site->SetDDoSExcludedIPs(before);
    NotSaved(request, reply);
    return;
  }
  reply.SetValue(qbw::result, qbw::True);
}

// ---- SYN-flood protection ----

void GetEnableSYNFirewall(Firewall* site, const QBData&, QBData& reply) {
  if (site == nullptr) return;
  reply.SetValue(qbw::enableSYNFirewall, BoolWord(site->GetSYNFirewallEnabled()));
}

void SetEnableSYNFirewall(Firewall* site, const QBData& request, QBData& reply) {
  // Only logged: the reply gets no result here, unlike SetDDoSExceptions, which answers "false".
  if (site == nullptr) return LogRefusal(request, kNoneOfThatName);
  const bool on = ReadBool(request, qbw::enableSYNFirewall);
  const bool before = site->GetSYNFirewallEnabled();
  site->SetSYNFirewallEnabled(on);
  if (!site->SaveFirewallSettings()) {
    // Memory goes back before the refusal is sent, so a later read shows the value that was in
    // force.
    site->SetSYNFirewallEnabled(before);
    NotSaved(request, reply);
    return;
  }
  reply.SetValue(qbw::result, qbw::True);
}

void GetSYNFirewallSettings(Firewall* site, const QBData&, QBData& reply) {
  if (site == nullptr) return;
  reply.SetValue(qbw::SYNSettings, platform::CommaTextOf(site->GetSYNFirewallSettings()));
}

// New thresholds reach the driver the next time the protection is switched on. Entries are
// stored as given: the driver's client reads them leniently ("50" is 50 and 50, a number that
// cannot be read is 30), and this reply has no field that could report a refusal.
void SetSYNFirewallSettings(Firewall* site, const QBData& request, QBData& reply) {
  if (site == nullptr) return LogRefusal(request, kNoneOfThatName);
  const std::vector<std::string> items =
      platform::ParseCommaText(request.GetValue(qbw::SYNSettings));
  // All items are checked before the store is changed, so one bad entry leaves the old thresholds
  // complete.
  for (size_t i = 0; i < items.size(); ++i) {
    if (!platform::TMemIniFile::IsStorableValue(items[i])) {
      Refuse(request, reply, ItemText(i + 1, items[i]) + " holds a line break");
      return;
    }
  }
  const std::vector<std::string> before = site->GetSYNFirewallSettings();
  site->SetSYNFirewallSettings(items);
  if (!site->SaveFirewallSettings()) {
    site->SetSYNFirewallSettings(before);
    NotSaved(request, reply);
  }
}

// A flood-protection command run on a site's firewall family.
template <void (*Run)(Firewall*, const QBData&, QBData&)>
void OnSiteFirewall(Site* site, const QBData& request, QBData& reply) {
  // A missing site becomes a null family, so each handler keeps its own way of answering that
  // case. `Run` is a template argument so that the instance has no state and fits the table.
  Run(site != nullptr ? &site->GetFirewallSettings() : nullptr, request, reply);
}

}  // namespace

// The size must equal the number of rows and match the header's declaration. With too few rows the
// rest would be filled with an empty name and a null handler, and AddSiteAccessCommands would
// register those as well.
const std::array<SiteAccessCommandEntry, 15> kSiteAccessCommands = {{
    {qbw::SET_RPROXY_IP_FIREWALL_MODE_DATA, SetListModeData<kAddressList>},
    {qbw::GET_RPROXY_IP_FIREWALL_MODE_DATA, GetListModeData<kAddressList>},
    {qbw::SET_RPROXY_COUNTRY_FIREWALL_MODE_DATA, SetListModeData<kCountryList>},
    {qbw::GET_RPROXY_COUNTRY_FIREWALL_MODE_DATA, GetListModeData<kCountryList>},
    {qbw::SET_RPROXY_DOMAIN_FIREWALL_MODE_DATA, SetListModeData<kDomainList>},
    {qbw::GET_RPROXY_DOMAIN_FIREWALL_MODE_DATA, GetListModeData<kDomainList>},
    {qbw::GET_RPROXY_DDOS_FIREWALL_SETTINGS, OnSiteFirewall<GetDDoSFirewallSettings>},
    {qbw::SET_RPROXY_DDOS_FIREWALL_SETTINGS, OnSiteFirewall<SetDDoSFirewallSettings>},
    {qbw::SET_RPROXY_DDOS_FIREWALL_ENABLED, OnSiteFirewall<SetDDoSFirewallEnabled>},
    {qbw::GET_RPROXY_DDOS_EXCEPTIONS, OnSiteFirewall<GetDDoSExceptions>},
    {qbw::SET_RPROXY_DDOS_EXCEPTIONS, OnSiteFirewall<SetDDoSExceptions>},
    {qbw::GET_RPROXY_ENABLE_SYN_FIREWALL, OnSiteFirewall<GetEnableSYNFirewall>},
    {qbw::SET_RPROXY_ENABLE_SYN_FIREWALL, OnSiteFirewall<SetEnableSYNFirewall>},
    {qbw::GET_RPROXY_SYN_FIREWALL_SETTINGS, OnSiteFirewall<GetSYNFirewallSettings>},
    {qbw::SET_RPROXY_SYN_FIREWALL_SETTINGS, OnSiteFirewall<SetSYNFirewallSettings>},
}};

// The handlers stand here without a wrapper, since they already take a firewall family. The
// separate guard switch has no row: a content proxy changes it through the full DDoS settings.
const std::array<FirewallCommandEntry, 8> kContentProxyFirewallCommands = {{
    {qbw::GET_CPROXY_DDOS_FIREWALL_SETTINGS, GetDDoSFirewallSettings},
    {qbw::SET_CPROXY_DDOS_FIREWALL_SETTINGS, SetDDoSFirewallSettings},
    {qbw::GET_CPROXY_DDOS_EXCEPTIONS, GetDDoSExceptions},
    {qbw::SET_CPROXY_DDOS_EXCEPTIONS, SetDDoSExceptions},
    {qbw::GET_CPROXY_ENABLE_SYN_FIREWALL, GetEnableSYNFirewall},
    {qbw::SET_CPROXY_ENABLE_SYN_FIREWALL, SetEnableSYNFirewall},
    {qbw::GET_CPROXY_SYN_FIREWALL_SETTINGS, GetSYNFirewallSettings},
    {qbw::SET_CPROXY_SYN_FIREWALL_SETTINGS, SetSYNFirewallSettings},
}};

// Every callback holds its own copy of the lookup and handler, so nothing refers to this
// function's parameters after it returns.
void AddContentProxyFirewallCommands(AdminServer& server, FirewallLookup findFirewall) {
  for (const FirewallCommandEntry& entry : kContentProxyFirewallCommands) {
    server.AddCommand(entry.Name, [run = entry.Run, findFirewall](AdminCommandCall& call) {
      // Set before the handler runs, so it holds even when the handler throws; the reading
      // commands set it too.
      call.SavedItself = true;
      run(findFirewall(call.Request.GetValue(qbw::serverName)), call.Request, call.Reply);
    });
  }
}

// The lookup runs at each command, not at registration, so no store pointer is kept between
// commands.
void AddSiteAccessCommands(AdminServer& server, SiteStoreLookup findSite) {
  for (const SiteAccessCommandEntry& entry : kSiteAccessCommands) {
    server.AddCommand(entry.Name, [run = entry.Run, findSite](AdminCommandCall& call) {
      call.SavedItself = true;
      // The lookup's result goes on unchecked; null is a valid argument here and each handler
      // deals with it.
      run(findSite(call.Request.GetValue(qbw::serverName)), call.Request, call.Reply);
    });
  }
}

}  // namespace zv
