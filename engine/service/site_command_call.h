// What one site command works with: the container, its request and reply records, and the
// look-ups, saves and refusals every site command family shares (site_commands.h).
//
// A command that changes the site writes the change at once (Save). Before it changes anything
// it keeps what it is about to change (KeepRule, KeepRuleTable, KeepServerPools, OnSaveFailed);
// when a save fails, what was kept is put back in memory, last kept first, and the command
// answers `result` "false" with the reason logged on one line: memory and the settings file
// hold the same, as they did before the command.
//
// Threads: the service thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/reverse_proxy/rules/url_rule_list.h"
#include "protocol/qb_type_list.h"

namespace zv {

class ReverseProxy;
class ReverseProxyPermissions;
class serverContainer;

struct SiteCall {
  serverContainer& Container;
  const QBData& Request;
  QBData& Reply;
  // Set by a Save that could not write everything.
  mutable bool SaveFailed = false;
  // What puts the command's change back (OnSaveFailed and the Keep... calls).
  mutable std::vector<std::function<void()>> Undo{};

  // The site `serverName` names (letter case ignored), or null.
  ReverseProxy* FindSite() const;
  // The same; no site throws, which the dispatcher answers with its processing-error warning.
  ReverseProxy& NeedSite() const;
  ReverseProxyPermissions& NeedStore() const;
  // The rule of the site named exactly by the request field `field` (letter case kept); null
  // when the site or the rule does not exist.
  URLRulePtr FindRule(std::string_view field) const;
  // The same; no site or no rule throws (processing-error warning).
  URLRulePtr NeedRule(std::string_view field) const;
  // Writes the site's own settings and its whole store to its settings file. A part that
  // cannot be written is logged and marks the call: the command then answers `result` "false"
  // whatever it set, the file keeps what it held, and what the command kept is put back.
  void Save(ReverseProxy& site) const;
  // `undo` puts back a change the command is about to make, when a save fails.
  void OnSaveFailed(std::function<void()> undo) const;
  // Keeps every setting of the rule (switches, limits, servers, users, logs); what differs
  // when a save fails is set back.
  void KeepRule(const URLRulePtr& rule) const;
  // Keeps the site's rule table: which rules, under which names, in which order.
  void KeepRuleTable(ReverseProxy& site) const;
  // Keeps the site's two server pools and every rule's server entries.
  void KeepServerPools(ReverseProxy& site) const;
  // Runs what was kept, last first (the registration does, once the command has run).
  void PutBack() const;
  // Removes the site's cached objects (plain and compressed keys), which a changed setting
  // would no longer answer the same way.
  void PurgeCache() const;
  // Refuses the command (site_command_fields.h).
  void Refuse(const std::string& why) const;
};

using SiteCommand = void (*)(const SiteCall& call);

struct SiteCommandEntry {
  std::string_view Name;  // the request type
  SiteCommand Run;
};

// The families, each in a file of its own.
std::span<const SiteCommandEntry> SiteLifecycleCommands();
std::span<const SiteCommandEntry> SiteOptionCommands();
std::span<const SiteCommandEntry> SiteServerCommands();
std::span<const SiteCommandEntry> URLRuleCommands();
std::span<const SiteCommandEntry> URLRuleUserCommands();
std::span<const SiteCommandEntry> URLRuleLogCommands();

}  // namespace zv
