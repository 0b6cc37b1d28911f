#include "engine/service/site_commands.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "engine/admin/admin_server.h"
#include "engine/admin/site_access_commands.h"
#include "engine/admin/site_command_fields.h"
#include "engine/core/settings_file.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/site/reverse_proxy.h"
#include "engine/service/cache_commands.h"
#include "engine/service/engine_parts_factory.h"
#include "engine/service/server_container.h"
#include "engine/service/site_command_call.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

ReverseProxy* SiteNamed(serverContainer& container, const std::string& name) {
  ReverseProxyEntry* entry = container.FindReverseProxy(name);
  return entry != nullptr ? SiteObjectOf(entry->site.get()) : nullptr;
}

// Whether the command may change what the site holds in memory. The others only read, add or
// delete a whole site, or start its listeners (which loads a mended settings file).
bool ChangesSite(std::string_view type) {
  if (type.starts_with("GET_")) return false;
  for (const std::string_view reader :
       {qbw::RPROXY_SERVER_ACTIVE, qbw::TEST_REG_EX, qbw::EXPORT_USER_DATA,
        qbw::CLEAR_RPROXY_SCREEN_LOGS, qbw::ADD_NEW_RPROXY_SERVER, qbw::DELETE_RPROXY_SERVER,
        qbw::RESTART_RPROXY_SERVER}) {
    if (type == reader) return false;
  }
  return true;
}

}  // namespace

ReverseProxy* SiteCall::FindSite() const {
  return SiteNamed(Container, Request.GetValue(qbw::serverName));
}

ReverseProxy& SiteCall::NeedSite() const {
  ReverseProxy* site = FindSite();
  if (site == nullptr) throw std::runtime_error("no site of that name");
  return *site;
}

ReverseProxyPermissions& SiteCall::NeedStore() const { return NeedSite().Permissions(); }

URLRulePtr SiteCall::FindRule(std::string_view field) const {
  ReverseProxy* site = FindSite();
  return site != nullptr ? site->Permissions().FindURLRule(Request.GetValue(field)) : nullptr;
}

URLRulePtr SiteCall::NeedRule(std::string_view field) const {
  const std::string name = Request.GetValue(field);
  URLRulePtr rule = NeedStore().FindURLRule(name);
  if (!rule) throw std::runtime_error("no URL rule \"" + name + "\"");
  return rule;
}

void SiteCall::Save(ReverseProxy& site) const {
  // The site's own settings and its store share one file: one write for both.
  SettingsFileBatch batch(site.Name());
  const bool own = site.SaveSiteSettings();
  const bool store = site.SavePermissions();
  if (!site.Permissions().CommitSave(batch) || !store || !own) SaveFailed = true;
}

void SiteCall::PurgeCache() const {
  // The site's own name: the cache keys carry it as the site was created.
  if (ReverseProxyEntry* entry = Container.FindReverseProxy(Request.GetValue(qbw::serverName)))
    PurgeReverseProxySiteCache(Container, entry->name);
}

void SiteCall::Refuse(const std::string& why) const { zv::Refuse(Request, Reply, why); }

void AddSiteCommands(AdminServer& server, serverContainer& container) {
  serverContainer* c = &container;
  for (const auto family : {SiteLifecycleCommands, SiteOptionCommands, SiteServerCommands,
                            URLRuleCommands, URLRuleUserCommands, URLRuleLogCommands}) {
    for (const SiteCommandEntry& entry : family()) {
      const bool changes = ChangesSite(entry.Name);
      server.AddCommand(entry.Name, [c, run = entry.Run, changes](AdminCommandCall& call) {
        // Every command of the site writes what it changes at once (SiteCall::Save); none
        // changes a site whose settings file did not load.
        call.SavedItself = true;
        if (changes && RefuseUnloaded(call.Request, call.Reply)) return;
        SiteCall site{*c, call.Request, call.Reply};
        run(site);
        if (site.SaveFailed) {
          LogRefusal(call.Request, NotSavedReason(call.Request));
          call.Reply.SetValue(qbw::result, qbw::False);  // where the reply has that field
        }
      });
    }
  }
  AddSiteAccessCommands(server, [c](const std::string& name) -> ReverseProxyPermissions* {
    ReverseProxy* site = SiteNamed(*c, name);
    return site != nullptr ? &site->Permissions() : nullptr;
  });
}

void AddSiteCommandParts(EngineParts& parts) {
  auto previous = std::move(parts.AddAdminCommands);
  parts.AddAdminCommands = [previous](AdminServer& server, serverContainer& container) {
    if (previous) previous(server, container);
    AddSiteCommands(server, container);
  };
}

}  // namespace zv
