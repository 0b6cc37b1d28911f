#include "engine/service/content_proxy_commands.h"

#include <stdexcept>

#include "engine/admin/admin_server.h"
#include "engine/admin/site_access_commands.h"
#include "engine/admin/site_command_fields.h"
#include "engine/content_proxy/content_proxy.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/core/settings_file.h"
#include "engine/core/text_utils.h"
#include "engine/core/time_utils.h"
#include "engine/proxy/settings/family_util.h"
#include "engine/service/engine_parts_factory.h"
#include "engine/service/server_container.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

ContentProxy* ContentProxyCall::FindProxy() const {
  ContentProxyEntry* entry = Container.FindContentProxy(Request.GetValue(qbw::serverName));
  return entry != nullptr ? ContentProxyObjectOf(entry->proxy.get()) : nullptr;
}

ContentProxy& ContentProxyCall::NeedProxy() const {
  ContentProxy* proxy = FindProxy();
  if (proxy == nullptr) throw std::runtime_error("no content proxy of that name");
  return *proxy;
}

bool ContentProxyCall::Save(ContentProxy& proxy) const {
  SettingsFileBatch batch(proxy.Name());
  const bool own = proxy.SaveProxySettings();
  const bool store = proxy.Permissions().SaveSettings();
  try {
    batch.Commit();
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(proxy.Name(), e);
  }
  return own && store;
}

void ContentProxyCall::Refuse(const std::string& why) const { zv::Refuse(Request, Reply, why); }

namespace {

constexpr double kSecondsPerDay = 86400.0;

std::string Signed(uint64_t value) { return platform::IntToStr(static_cast<int64_t>(value)); }

void AddNewProxy(const ContentProxyCall& call) {
  const std::string name = ReadName(call.Request, qbw::serverName);
  if (!IsStorableProxyName(name)) {
    call.Refuse("the name holds \"/\" or a control character");
    return;
  }
  if (call.Container.FindContentProxy(name) != nullptr) {
    call.Refuse("a content proxy of that name exists");
    return;
  }
  bool added = call.Container.AddContentProxy(name, true);
  // A proxy the engine's settings cannot name would be gone after a restart: it goes at once.
  if (added && !call.Container.SaveSettings()) {
    call.Container.RemoveContentProxy(name);
    LogRefusal(call.Request, "\"ZV.ini\" could not be written");
    added = false;
  }
  call.Reply.SetValue(qbw::result, BoolWord(added));
}

// The proxy saves its own settings when it stops; its settings file stays.
void DeleteProxy(const ContentProxyCall& call) {
  const std::string name = call.Request.GetValue(qbw::serverName);
  ContentProxyEntry* entry = call.Container.FindContentProxy(name);
  if (entry == nullptr) {
    call.Reply.SetValue(qbw::result, qbw::True);
    return;
  }
  const std::string stored = entry->name;
  call.Container.RemoveContentProxy(stored);
  if (!call.Container.SaveSettings()) {
    // "ZV.ini" still names it: it comes back as it was stopped.
    call.Container.AddContentProxy(stored, true);
    LogRefusal(call.Request, "\"ZV.ini\" could not be written");
    call.Reply.SetValue(qbw::result, qbw::False);
    return;
  }
  call.Reply.SetValue(qbw::result, qbw::True);
}

// The switch of the next start records what the administrator asked for (the outcome shows in
// CPROXY_SERVER_ACTIVE), so a listener whose port is taken for now is tried again at the
// engine's next start.
void RecordListenerState(const ContentProxyCall& call, ContentProxy& proxy, bool run) {
  const bool before = proxy.RunWebServerNextTime;
  proxy.RunWebServerNextTime = run;
  if (!call.Save(proxy)) {
    proxy.RunWebServerNextTime = before;
    LogRefusal(call.Request, NotSavedReason(call.Request));
    call.Reply.SetValue(qbw::result, qbw::False);
    return;
  }
  call.Reply.SetValue(qbw::result, qbw::True);
}

void RestartProxy(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  proxy.RestartListener();
  RecordListenerState(call, proxy, true);
}

void StopProxy(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  proxy.StopListener();
  RecordListenerState(call, proxy, false);
}

void ProxyActive(const ContentProxyCall& call) {
  call.Reply.SetValue(qbw::serverRunning, BoolWord(call.NeedProxy().IsListenerRunning()));
}

void ProxyStatus(const ContentProxyCall& call) {
  ContentProxy* proxy = call.FindProxy();
  if (proxy == nullptr) return;  // every field travels empty
  QBData& reply = call.Reply;
  const bool running = proxy->IsListenerRunning();
  reply.SetValue(qbw::serverRunning, BoolWord(running));
  reply.SetValue(qbw::clientCount, platform::IntToStr(proxy->clientCount));
  std::string runningTime = "-";
  if (running) {
    const double seconds = (platform::Now() - proxy->StartTime()) * kSecondsPerDay;
    runningTime = FormatDuration(seconds > 0 ? static_cast<uint32_t>(seconds) : 0);
  }
  reply.SetValue(qbw::serverStartTime, runningTime);
  reply.SetValue(qbw::downloadBytes, Signed(proxy->DownloadBytes()));
  reply.SetValue(qbw::uploadBytes, Signed(proxy->UploadBytes()));
  reply.SetValue(qbw::httpHitsCount, Signed(proxy->requestTotal));
}

void ProxyUserCount(const ContentProxyCall& call) {
  call.Reply.SetValue(qbw::userCount, platform::IntToStr(call.NeedProxy().clientCount));
}

// A client sends back the stamp of its previous reply to receive only newer entries.
void ProxyStats(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  const int64_t since = NeedInt64(call.Request, qbw::lastReadTime);
  call.Reply.SetValue(qbw::httpStats, proxy.GetStatsHistory(since));
  call.Reply.SetValue(qbw::lastReadTime, CurrentTimeStamp());
}

void ProxyActionsData(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  call.Reply.SetValue(qbw::cproxyActionsData, proxy.statusText);
  call.Reply.SetValue(qbw::actionsCountryResolutionEnabled,
                      BoolWord(proxy.Permissions().GetForceResolveIP2Country()));
}

void SetActionsCountryResolution(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  const bool on = ReadBool(call.Request, qbw::actionsCountryResolutionEnabled);
  const bool before = proxy.Permissions().GetForceResolveIP2Country();
  proxy.Permissions().SetForceResolveIP2Country(on);
  if (!call.Save(proxy)) {
    proxy.Permissions().SetForceResolveIP2Country(before);
    LogRefusal(call.Request, NotSavedReason(call.Request));
    return;
  }
  if (on) proxy.ResolveLiveConnections();
}

// Closes the client's connections and refuses it from now on through the proxy's address list
// (an allow list loses the address instead of turning into a deny list).
void FilterClientIP(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  const std::string ip = NeedAddressPattern(call.Request, qbw::ip);
  ClientAccessLists& lists = proxy.Permissions().GetClientAccessLists();
  platform::TStringList before;
  lists.GetIPList(before);
  const int32_t modeBefore = lists.GetIPListMode();
  proxy.CloseConnectionsOfIP(ip);
  proxy.BlockClientIP(ip);
  if (!call.Save(proxy)) {
    lists.ClearIPList();
    for (int i = 0; i < before.Count(); ++i) lists.AddIPListEntry(before.Strings(i));
    lists.SetIPListMode(modeBefore);
    LogRefusal(call.Request, NotSavedReason(call.Request));
    call.Reply.SetValue(qbw::result, qbw::False);
    return;
  }
  call.Reply.SetValue(qbw::result, qbw::True);
}

constexpr ContentProxyCommandEntry kCommands[] = {
    {qbw::ADD_NEW_CPROXY_SERVER, AddNewProxy},
    {qbw::DELETE_CPROXY_SERVER, DeleteProxy},
    {qbw::RESTART_CPROXY_SERVER, RestartProxy},
    {qbw::STOP_CPROXY_SERVER, StopProxy},
    {qbw::CPROXY_SERVER_ACTIVE, ProxyActive},
    {qbw::GET_CPROXY_STATUS, ProxyStatus},
    {qbw::GET_CPROXY_USER_COUNT, ProxyUserCount},
    {qbw::GET_CPROXY_STATS, ProxyStats},
    {qbw::GET_CPROXY_ACTIONS_DATA, ProxyActionsData},
    {qbw::SET_CPROXY_ACTIONS_COUNTRY_RESOLUTION, SetActionsCountryResolution},
    {qbw::FILTER_CPROXY_CLIENT_IP, FilterClientIP},
};

}  // namespace

namespace {

// Whether the command may change what the proxy holds in memory. The others only read, clear
// the screen logs, add or delete a whole proxy, or start its listener (which loads a mended
// settings file).
bool ChangesProxy(std::string_view type) {
  if (type.starts_with("GET_")) return false;
  for (const std::string_view reader :
       {qbw::CPROXY_SERVER_ACTIVE, qbw::EXPORT_CPROXY_USER_DATA, qbw::CLEAR_CPROXY_SCREEN_LOGS,
        qbw::ADD_NEW_CPROXY_SERVER, qbw::DELETE_CPROXY_SERVER, qbw::RESTART_CPROXY_SERVER}) {
    if (type == reader) return false;
  }
  return true;
}

}  // namespace

void AddContentProxyCommandTable(AdminServer& server, serverContainer& container,
                                 std::span<const ContentProxyCommandEntry> commands) {
  serverContainer* c = &container;
  for (const auto& entry : commands) {
    const bool changes = ChangesProxy(entry.Name);
    server.AddCommand(entry.Name, [c, run = entry.Run, changes](AdminCommandCall& call) {
      // Every command writes what it changes itself; none changes a proxy whose settings file
      // did not load (it is refused with one line saying so).
      call.SavedItself = true;
      if (changes && RefuseUnloaded(call.Request, call.Reply)) return;
      run(ContentProxyCall{*c, call.Request, call.Reply});
    });
  }
}

void AddContentProxyCommands(AdminServer& server, serverContainer& container) {
  AddContentProxyCommandTable(server, container, kCommands);
  AddContentProxyCommandTable(server, container, ContentProxyUserCommands());
  AddContentProxyCommandTable(server, container, ContentProxyFilterCommands());
  AddContentProxyCommandTable(server, container, ContentProxyLogCommands());
  AddContentProxyCommandTable(server, container, ContentProxyOptionCommands());
  serverContainer* c = &container;
  AddContentProxyFirewallCommands(server, [c](const std::string& name) -> FirewallSettings* {
    ContentProxyEntry* entry = c->FindContentProxy(name);
    ContentProxy* proxy = entry != nullptr ? ContentProxyObjectOf(entry->proxy.get()) : nullptr;
    return proxy != nullptr ? &proxy->Permissions().GetFirewallSettings() : nullptr;
  });
}

void AddContentProxyCommandParts(EngineParts& parts) {
  auto previous = std::move(parts.AddAdminCommands);
  parts.AddAdminCommands = [previous](AdminServer& server, serverContainer& container) {
    if (previous) previous(server, container);
    AddContentProxyCommands(server, container);
  };
}

}  // namespace zv
