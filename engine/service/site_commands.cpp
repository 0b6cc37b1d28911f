/*
 * Binds each entry of the six site command tables to a handler on the administration server, and
 * gives those commands their shared look-up, save and undo steps. A handler builds one SiteCall
 * per request and runs the command on it; the command first keeps what it will change, then
 * changes it, then calls Save. Save only marks a failure: the handler reads the mark once the
 * command has returned, runs the kept steps and overwrites the result. For URL rules the kept
 * state is a RuleSettings snapshot, compared with a fresh one so that only what differs is set
 * back.
 */
#include "engine/service/site_commands.h"

#include <algorithm>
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

// Null when the container has no entry of that name. SiteCall::FindSite and the access commands
// both look sites up here, so a name means the same site to both.
ReverseProxy* SiteNamed(serverContainer& container, const std::string& name) {
  ReverseProxyEntry* entry = container.FindReverseProxy(name);
  return entry != nullptr ? SiteObjectOf(entry->site.get()) : nullptr;
}

// Whether the command may change what the site holds in memory. The others only read, add or
// delete a whole site, or start its listeners (which loads a mended settings file).
bool ChangesSite(std::string_view type) {
  // The prefix alone decides: a command that changes a site must not have a type starting with
  // GET_, or it would skip the RefuseUnloaded check.
  if (type.starts_with("GET_")) return false;
  for (const std::string_view reader :
       {qbw::RPROXY_SERVER_ACTIVE, qbw::TEST_REG_EX, qbw::EXPORT_USER_DATA,
        qbw::CLEAR_RPROXY_SCREEN_LOGS, qbw::ADD_NEW_RPROXY_SERVER, qbw::DELETE_RPROXY_SERVER,
        qbw::RESTART_RPROXY_SERVER}) {
    if (type == reader) return false;
  }
  // Unlisted types count as changing, so a new command gets the check by default.
  // STOP_RPROXY_SERVER, for example, is not in the list and is checked, while
  // RESTART_RPROXY_SERVER is let through.
  return true;
}

// Every setting of a URL rule a site command may change, as the rule's getters give it.
struct RuleSettings {
  bool ExactMatch = false, IsFilePath = false, CountryOn = false;
  // Mode and country list have one getter and one setter between them, so they are compared and
  // put back as a pair.
  int32_t CountryMode = 0;
  std::string Countries;
  bool PreservePath = false, PreserveTargetPath = false, PreserveRequestHost = false;
  int64_t Bandwidth = 0, Upload = 0, Download = 0;
  int32_t PerClient = 0;
  bool WebProxy = false;
  std::string WebProxyForm;
  bool Links = false, Content = false;
  // The two rewrite switches and the lines likewise travel together through GetRewriteRules and
  // SetRewriteRules.
  bool RewriteOn = false, RewriteDomain = false;
  std::string RewriteLines;
  int32_t AuthType = 0;
  std::string FormPath, Users;
  RouteServerEntryList Targets;
  RedirServerEntryList Redirs;
  // From here on the log settings, which SettingsOf reads under the rule's log lock.
  int32_t LogMode = 0, Day = 0, Hour = 0, ErrorDay = 0, ErrorHour = 0;
  // Both path pairs are kept whatever the mode, because a command may change the mode and a path
  // at once.
  std::string LogFile, LogFileELFF, ErrorLogFile, ErrorLogFileELFF, LogFields;
  bool Screen = false, File = false, ErrorScreen = false, ErrorFile = false;
};

// Runs twice around a failed save: in KeepRule before the change and in PutBackSettings after it.
// A setting added to RuleSettings must be read here as well; otherwise both snapshots hold its
// default, compare equal, and it is never put back.
RuleSettings SettingsOf(ReverseProxyURLPermissions& rule) {
  RuleSettings r;
  r.ExactMatch = rule.GetExactMatch();
  r.IsFilePath = rule.GetIsFilePath();
  r.CountryOn = rule.GetCountryRestrictionEnabled();
  rule.GetCountryRestrictionData(r.CountryMode, r.Countries);
  r.PreservePath = rule.GetPreservePath();
  r.PreserveTargetPath = rule.GetPreserveTargetPath();
  r.PreserveRequestHost = rule.GetPreserveRequestHost();
  r.Bandwidth = rule.GetBandwidthLimit();
  r.Upload = rule.GetULBWLimit();
  r.Download = rule.GetDLBWLimit();
  r.PerClient = rule.GetConnectionsPerIP();
  r.WebProxy = rule.GetWebProxyThroughURLRuleEnabled();
  r.WebProxyForm = rule.GetWebProxyThroughURLRuleHTML();
  r.Links = rule.GetLinkTranslation();
  r.Content = rule.GetContentTranslation();
  rule.GetRewriteRules(r.RewriteOn, r.RewriteLines, r.RewriteDomain);
  r.AuthType = rule.GetAuthType();
  r.FormPath = rule.GetAuthHTMLFormPath();
  r.Users = rule.GetStoredUserData();
  r.Targets = rule.GetTargetServers();
  r.Redirs = rule.GetTargetRedirServers();
  // Held until the return, so the log values form one consistent set even if another thread
  // changes them under the same lock.
  LockHold hold(rule.FLogLock);
  r.LogMode = rule.GetHTTPLogMode();
  r.Day = rule.GetLogFileRotationDay();
  r.Hour = rule.GetLogFileRotationHour();
  r.ErrorDay = rule.GetErrorLogFileRotationDay();
  r.ErrorHour = rule.GetErrorLogFileRotationHour();
  r.LogFile = rule.GetHTTPLogFile();
  r.LogFileELFF = rule.GetHTTPLogFileELFF();
  r.ErrorLogFile = rule.GetErrorLogFile();
  r.ErrorLogFileELFF = rule.GetErrorLogFileELFF();
  r.LogFields = rule.GetLogFields();
  r.Screen = rule.GetScreenLoggingEnabled();
  r.File = rule.GetFileLoggingEnabled();
  r.ErrorScreen = rule.GetScreenErrorLoggingEnabled();
  r.ErrorFile = rule.GetErrorFileLoggingEnabled();
  return r;
}

// Order counts: the same entries in another order are a difference. The four-iterator form of
// std::equal also compares lengths, so lists of two and three entries differ without a read past
// the shorter one.
template <class Entry>
bool SameEntries(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Entry& x, const Entry& y) {
    return x.Text == y.Text && x.Server == y.Server;
  });
}

// Sets back each group of the rule's settings that differs from `kept`; a group that does not
// differ is left alone (its logs stay open, its expressions compiled).
void PutBackSettings(ReverseProxyURLPermissions& rule, const RuleSettings& kept) {
  // All comparisons below use this one reading, taken before the first setter runs.
  const RuleSettings now = SettingsOf(rule);
  if (now.ExactMatch != kept.ExactMatch) rule.SetExactMatch(kept.ExactMatch);
  if (now.IsFilePath != kept.IsFilePath) rule.SetIsFilePath(kept.IsFilePath);
  // A difference in either value writes both: if only the mode went from 0 to 1, the unchanged
  // list is passed along with it.
  if (now.CountryMode != kept.CountryMode || now.Countries != kept.Countries)
    rule.SetCountryRestrictionData(kept.CountryMode, kept.Countries);
  // After the data above, so the restriction is not switched back on while the command's country
  // list is still in place.
  if (now.CountryOn != kept.CountryOn) rule.SetCountryRestrictionEnabled(kept.CountryOn);
  if (now.PreservePath != kept.PreservePath) rule.SetPreservePath(kept.PreservePath);
  if (now.PreserveTargetPath != kept.PreserveTargetPath)
    rule.SetPreserveTargetPath(kept.PreserveTargetPath);
  if (now.PreserveRequestHost != kept.PreserveRequestHost)
    rule.SetPreserveRequestHost(kept.PreserveRequestHost);
  if (now.Bandwidth != kept.Bandwidth) rule.SetBandwidthLimit(kept.Bandwidth);
  if (now.Upload != kept.Upload) rule.SetULBWLimit(kept.Upload);
  if (now.Download != kept.Download) rule.SetDLBWLimit(kept.Download);
  if (now.PerClient != kept.PerClient) rule.SetConnectionsPerIP(kept.PerClient);
  if (now.WebProxy != kept.WebProxy) rule.SetWebProxyThroughURLRuleEnabled(kept.WebProxy);
  if (now.WebProxyForm != kept.WebProxyForm) rule.SetWebProxyThroughURLRuleHTML(kept.WebProxyForm);
  if (now.Links != kept.Links) rule.SetLinkTranslation(kept.Links);
  if (now.Content != kept.Content) rule.SetContentTranslation(kept.Content);
  if (now.RewriteOn != kept.RewriteOn || now.RewriteLines != kept.RewriteLines ||
      now.RewriteDomain != kept.RewriteDomain) {
    rule.SetRewriteRules(kept.RewriteOn, kept.RewriteLines, kept.RewriteDomain);
  }
  if (now.AuthType != kept.AuthType) rule.SetAuthType(kept.AuthType);
  if (now.FormPath != kept.FormPath) rule.SetAuthHTMLFormPath(kept.FormPath);
  if (now.Users != kept.Users) rule.SetStoredUserData(kept.Users);
  // The whole list is replaced, which undoes added, removed, edited and reordered entries alike.
  if (!SameEntries(now.Targets, kept.Targets)) rule.ReplaceTargetServers(kept.Targets);
  if (!SameEntries(now.Redirs, kept.Redirs)) rule.ReplaceTargetRedirServers(kept.Redirs);
  // Fourteen values form one group: if a command changed only Hour from 0 to 5, all fourteen are
  // set again.
  const bool logsDiffer =
      now.LogMode != kept.LogMode || now.Day != kept.Day || now.Hour != kept.Hour ||
      now.ErrorDay != kept.ErrorDay || now.ErrorHour != kept.ErrorHour ||
      now.LogFile != kept.LogFile || now.LogFileELFF != kept.LogFileELFF ||
      now.ErrorLogFile != kept.ErrorLogFile || now.ErrorLogFileELFF != kept.ErrorLogFileELFF ||
      now.LogFields != kept.LogFields || now.Screen != kept.Screen || now.File != kept.File ||
      now.ErrorScreen != kept.ErrorScreen || now.ErrorFile != kept.ErrorFile;
  if (!logsDiffer) return;
  // In the order the rule's load sets them: the switches of the file logs last, so the files
  // open (anew) with the kept mode and paths.
  LockHold hold(rule.FLogLock);
  rule.SetHTTPLogMode(kept.LogMode);
  rule.SetLogFileRotationDay(kept.Day);
  rule.SetLogFileRotationHour(kept.Hour);
  rule.SetErrorLogFileRotationDay(kept.ErrorDay);
  rule.SetErrorLogFileRotationHour(kept.ErrorHour);
  rule.SetHTTPLogFile(kept.LogFile);
  rule.SetHTTPLogFileELFF(kept.LogFileELFF);
  rule.SetErrorLogFile(kept.ErrorLogFile);
  rule.SetErrorLogFileELFF(kept.ErrorLogFileELFF);
  rule.SetLogFields(kept.LogFields);
  rule.SetScreenLoggingEnabled(kept.Screen);
  rule.SetScreenErrorLoggingEnabled(kept.ErrorScreen);
  rule.SetFileLoggingEnabled(kept.File);
  rule.SetErrorFileLoggingEnabled(kept.ErrorFile);
  // Last, still under the lock, when mode, paths, fields and switches all hold their kept values.
  rule.StartW3CLogs();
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

// Null covers both a missing site and a missing rule; a command that also has to save the site
// calls FindSite as well.
URLRulePtr SiteCall::FindRule(std::string_view field) const {
  ReverseProxy* site = FindSite();
  return site != nullptr ? site->Permissions().FindURLRule(Request.GetValue(field)) : nullptr;
}

// NeedStore throws first when the site is missing, so the message quoting the rule's name means
// that the site was found.
URLRulePtr SiteCall::NeedRule(std::string_view field) const {
  const std::string name = Request.GetValue(field);
  URLRulePtr rule = NeedStore().FindURLRule(name);
  if (!rule) throw std::runtime_error("no URL rule \"" + name + "\"");
  return rule;
}

// Puts nothing back itself, so the command runs on after a failed save and may still set `result`
// to "true"; the handler in AddSiteCommands corrects that afterwards.
void SiteCall::Save(ReverseProxy& site) const {
  // The site's own settings and its store share one file: one write for both.
  SettingsFileBatch batch(site.Name());
  // Both results go into variables first, so a failure of the site's own settings does not skip
  // the store.
  const bool own = site.SaveSiteSettings();
  const bool store = site.SavePermissions();
  // CommitSave stands first because || stops at the first true operand: placed last, it would not
  // run once a part had failed. SaveFailed is only ever raised here, so a later good save does not
  // hide an earlier failure.
  if (!site.Permissions().CommitSave(batch) || !store || !own) SaveFailed = true;
}

void SiteCall::OnSaveFailed(std::function<void()> undo) const { Undo.push_back(std::move(undo)); }

// The snapshot is taken at this call, so it must come before the command's first setter. With a
// bandwidth limit of 100 kept and 500 set by the command, a failed save finds 500 against 100 and
// sets 100 again. The step holds its own copy of the rule pointer.
void SiteCall::KeepRule(const URLRulePtr& rule) const {
  OnSaveFailed([rule, kept = SettingsOf(*rule)] { PutBackSettings(*rule, kept); });
}

// KeepURLRules runs now, not when the save fails. The step holds only a reference to the store, so
// the site must still exist when it runs.
void SiteCall::KeepRuleTable(ReverseProxy& site) const {
  ReverseProxyPermissions& store = site.Permissions();
  OnSaveFailed([&store, kept = store.KeepURLRules()] { store.RestoreURLRules(kept); });
}

void SiteCall::KeepServerPools(ReverseProxy& site) const {
  BackendServerPools& pools = site.Permissions().GetServerPools();
  OnSaveFailed([&pools, kept = pools.KeepForEdit()] { pools.PutBack(kept); });
}

// Going backwards matters when one value was kept twice: for a change from 1 to 2 to 3 the steps
// hold 1 and 2, and running 2 first and 1 last ends at 1.
void SiteCall::PutBack() const {
  for (auto undo = Undo.rbegin(); undo != Undo.rend(); ++undo) (*undo)();
  Undo.clear();
}

// The request may spell the name in another letter case than the entry does. A name that matches
// no site purges nothing.
void SiteCall::PurgeCache() const {
  // The site's own name: the cache keys carry it as the site was created.
  if (ReverseProxyEntry* entry = Container.FindReverseProxy(Request.GetValue(qbw::serverName)))
    PurgeReverseProxySiteCache(Container, entry->name);
}

// The zv:: is needed: inside the class a plain Refuse finds this one-argument member and hides the
// free function.
void SiteCall::Refuse(const std::string& why) const { zv::Refuse(Request, Reply, why); }

void AddSiteCommands(AdminServer& server, serverContainer& container) {
  // The handlers copy this pointer, not the container, which therefore has to outlive them.
  serverContainer* c = &container;
  for (const auto family : {SiteLifecycleCommands, SiteOptionCommands, SiteServerCommands,
                            URLRuleCommands, URLRuleUserCommands, URLRuleLogCommands}) {
    for (const SiteCommandEntry& entry : family()) {
      // Worked out once at registration; the handler carries the answer.
      const bool changes = ChangesSite(entry.Name);
      server.AddCommand(entry.Name, [c, run = entry.Run, changes](AdminCommandCall& call) {
        // Every command of the site writes what it changes at once (SiteCall::Save); none
        // changes a site whose settings file did not load.
        call.SavedItself = true;
        if (changes && RefuseUnloaded(call.Request, call.Reply)) return;
        // Lives for this one request, with SaveFailed false and no undo steps at the start. After
        // a good save the kept steps are dropped unused with it.
        SiteCall site{*c, call.Request, call.Reply};
        run(site);
        if (site.SaveFailed) {
          // The file holds what it held: so does memory again.
          site.PutBack();
          LogRefusal(call.Request, NotSavedReason(call.Request));
          call.Reply.SetValue(qbw::result, qbw::False);  // where the reply has that field
        }
      });
    }
  }
  // The access commands get a look-up function instead of the container; null tells them that no
  // site has the name.
  AddSiteAccessCommands(server, [c](const std::string& name) -> ReverseProxyPermissions* {
    ReverseProxy* site = SiteNamed(*c, name);
    return site != nullptr ? &site->Permissions() : nullptr;
  });
}

void AddSiteCommandParts(EngineParts& parts) {
  // Taken out before the member is assigned anew, since the new function has to call the old one.
  auto previous = std::move(parts.AddAdminCommands);
  // Earlier registrations run first. An empty one is skipped, so this also works as the first link
  // of the chain.
  parts.AddAdminCommands = [previous](AdminServer& server, serverContainer& container) {
    if (previous) previous(server, container);
    AddSiteCommands(server, container);
  };
}

}  // namespace zv
