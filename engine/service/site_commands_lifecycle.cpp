// Site lifecycle, status and statistics commands: create and delete a site, start and stop
// its listeners, and read their state, counters, statistics history and live connections.
#include <cstdint>
#include <string>

#include "engine/admin/site_command_fields.h"
#include "engine/core/text_utils.h"
#include "engine/core/time_utils.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/site/reverse_proxy.h"
#include "engine/service/server_container.h"
#include "engine/service/site_command_call.h"
#include "platform/vcl/date_time.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

constexpr double kSecondsPerDay = 86400.0;

// The site's name is part of its settings file's name: it may not lead out of the program
// folder nor hold what a settings line cannot.
bool IsStorableSiteName(const std::string& name) {
  for (const char c : name) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool IsSecure(const SiteCall& call) {
  return platform::SameText(call.Request.GetValue(qbw::serverType), "secure");
}

// A listener's running time as hours:minutes:seconds, "-" while it does not run.
std::string RunningTime(bool running, platform::TDateTime start) {
  if (!running) return "-";
  const double seconds = (platform::Now() - start) * kSecondsPerDay;
  return FormatDuration(seconds > 0 ? static_cast<uint32_t>(seconds) : 0);
}

std::string Signed(uint64_t value) { return platform::IntToStr(static_cast<int64_t>(value)); }

void AddNewSite(const SiteCall& call) {
  const std::string name = ReadName(call.Request, qbw::serverName);
  if (!IsStorableSiteName(name)) {
    call.Refuse("the name holds \"/\" or a control character");
    return;
  }
  if (call.Container.FindReverseProxy(name) != nullptr) {
    call.Refuse("a site of that name exists");
    return;
  }
  bool added = call.Container.AddReverseProxy(name, true);
  // A site the engine's settings cannot name would be gone after a restart: it goes at once.
  if (added && !call.Container.SaveSettings()) {
    call.Container.RemoveReverseProxy(name);
    call.SaveFailed = true;
    added = false;
  }
  call.Reply.SetValue(qbw::result, BoolWord(added));
}

// The site saves its own settings before it is freed; its settings file stays.
void DeleteSite(const SiteCall& call) {
  const ReverseProxyEntry* entry =
      call.Container.FindReverseProxy(call.Request.GetValue(qbw::serverName));
  const std::string stored = entry != nullptr ? entry->name : std::string();
  call.Container.RemoveReverseProxy(stored);
  if (!stored.empty()) {
    // "ZV.ini" still names it: it comes back from its settings file.
    call.OnSaveFailed([&container = call.Container, stored] {
      container.AddReverseProxy(stored, true);
    });
  }
  if (!call.Container.SaveSettings()) call.SaveFailed = true;
  call.Reply.SetValue(qbw::result, qbw::True);
}

// The outcome shows in RPROXY_SERVER_ACTIVE; the switch of the next start records what the
// administrator asked for, so a listener whose port is taken for now is tried again at the
// engine's next start.
// The switches of the next start as they were come back when the save fails; the listener
// keeps the state the command gave it.
void KeepRunSwitches(const SiteCall& call, ReverseProxy& site) {
  call.OnSaveFailed([&site, http = site.RunWebServerNextTime,
                     https = site.RunSecureWebServerNextTime] {
    site.RunWebServerNextTime = http;
    site.RunSecureWebServerNextTime = https;
  });
}

void RestartListener(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  KeepRunSwitches(call, site);
  if (IsSecure(call)) {
    site.RestartHTTPSListener();
    site.RunSecureWebServerNextTime = true;
  } else {
    site.RestartHTTPListener();
    site.RunWebServerNextTime = true;
  }
  call.Save(site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

void StopListener(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  KeepRunSwitches(call, site);
  if (IsSecure(call)) {
    site.StopHTTPSListener();
    site.RunSecureWebServerNextTime = false;
  } else {
    site.StopHTTPListener();
    site.RunWebServerNextTime = false;
  }
  call.Save(site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

void SiteActive(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  call.Reply.SetValue(qbw::secureServerRunning, BoolWord(site.IsHTTPSListenerRunning()));
  call.Reply.SetValue(qbw::serverRunning, BoolWord(site.IsHTTPListenerRunning()));
}

// The counters the listeners last reported; nothing is asked of the listener threads.
void SiteStatus(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  QBData& reply = call.Reply;
  const bool http = site.IsHTTPListenerRunning();
  const bool https = site.IsHTTPSListenerRunning();
  reply.SetValue(qbw::serverRunning, BoolWord(http));
  reply.SetValue(qbw::secureServerRunning, BoolWord(https));
  reply.SetValue(qbw::clientCount,
                 platform::IntToStr(static_cast<int32_t>(site.GetHTTPClientCount() +
                                                         site.HTTPSClientCount())));
  reply.SetValue(qbw::downloadBytes, Signed(site.HTTPBytesSent() + site.HTTPSBytesSent()));
  reply.SetValue(qbw::uploadBytes, Signed(site.HTTPBytesReceived() + site.HTTPSBytesReceived()));
  reply.SetValue(qbw::serverStartTime, RunningTime(http, site.HTTPStartTime()));
  reply.SetValue(qbw::secureServerStartTime, RunningTime(https, site.HTTPSStartTime()));
  reply.SetValue(qbw::httpHitsCount, Signed(site.HTTPRequestCount()));
  reply.SetValue(qbw::sslHitsCount, Signed(site.HTTPSRequestCount()));
}

void SiteUserCount(const SiteCall& call) {
  call.Reply.SetValue(qbw::userCount, platform::IntToStr(call.NeedSite().GetHTTPClientCount()));
}

// A client sends back the stamp of its previous reply to receive only newer entries.
void SiteStats(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  const int64_t since = NeedInt64(call.Request, qbw::lastReadTime);
  std::string http;
  std::string https;
  site.GetStatsHistory(http, https, static_cast<uint64_t>(since < 0 ? 0 : since));
  call.Reply.SetValue(qbw::httpStats, http);
  call.Reply.SetValue(qbw::sslStats, https);
  call.Reply.SetValue(qbw::lastReadTime, CurrentTimeStamp());
}

void SiteActionsData(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  call.Reply.SetValue(qbw::actionsData, platform::CommaTextOf(site.ConnectionStatus()));
  call.Reply.SetValue(qbw::actionsCountryResolutionEnabled,
                      BoolWord(site.Permissions().GetForceResolveIP2Country()));
}

void SetActionsCountryResolution(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  const bool on = ReadBool(call.Request, qbw::actionsCountryResolutionEnabled);
  ReverseProxyPermissions& store = site.Permissions();
  call.OnSaveFailed([&store, before = store.GetForceResolveIP2Country()] {
    store.SetForceResolveIP2Country(before);
  });
  store.SetForceResolveIP2Country(on);
  if (on) site.ResolveLiveConnections();
  call.Save(site);
}

// Closes the client's connections and refuses it from now on through the site's address list
// (an allow list loses the address instead of turning into a deny list).
void FilterClientIP(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  const std::string ip = NeedAddressPattern(call.Request, qbw::ip);
  ClientAccessLists& lists = site.Permissions().GetClientAccessLists();
  platform::TStringList before;
  lists.GetIPList(before);
  call.OnSaveFailed([&lists, before = before.ToVector(), mode = lists.GetIPListMode()] {
    lists.ClearIPList();
    for (const std::string& entry : before) lists.AddIPListEntry(entry);
    lists.SetIPListMode(mode);
  });
  site.CloseConnectionsOfIP(ip);
  site.BlockClientIP(ip);
  call.Save(site);
  call.Reply.SetValue(qbw::result, qbw::True);
}

constexpr SiteCommandEntry kCommands[] = {
    {qbw::ADD_NEW_RPROXY_SERVER, AddNewSite},
    {qbw::DELETE_RPROXY_SERVER, DeleteSite},
    {qbw::RESTART_RPROXY_SERVER, RestartListener},
    {qbw::STOP_RPROXY_SERVER, StopListener},
    {qbw::RPROXY_SERVER_ACTIVE, SiteActive},
    {qbw::GET_RPROXY_STATUS, SiteStatus},
    {qbw::GET_RPROXY_USER_COUNT, SiteUserCount},
    {qbw::GET_RPROXY_STATS, SiteStats},
    {qbw::GET_RPROXY_ACTIONS_DATA, SiteActionsData},
    {qbw::SET_RPROXY_ACTIONS_COUNTRY_RESOLUTION, SetActionsCountryResolution},
    {qbw::FILTER_RPROXY_CLIENT_IP, FilterClientIP},
};

}  // namespace

std::span<const SiteCommandEntry> SiteLifecycleCommands() { return kCommands; }

}  // namespace zv
