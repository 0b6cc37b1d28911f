// The URL rule table of a reverse-proxy site: the rule-list lock and the snapshots published for
// the matchers, and the site's identity that holds the table.
#include "engine/reverse_proxy/rules/url_rule_list.h"

#include "engine/core/settings_file.h"
#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"

namespace zv {

// ---- TZvThreadList ----

TZvThreadList::TZvThreadList() : FPublished(std::make_shared<const URLRuleTableSnapshot>()) {}

TZvThreadList::~TZvThreadList() = default;

URLRuleList& TZvThreadList::LockList() {
  FLock.Enter();
  return FList;
}

void TZvThreadList::UnlockList() {
  FLock.Leave();
}

void TZvThreadList::SetDefaultRule(URLRulePtr rule) {
  FDefaultRule = std::move(rule);
}

void TZvThreadList::ListChanged() {
  auto snapshot = std::make_shared<URLRuleTableSnapshot>();
  snapshot->Rules = FList;
  snapshot->Match.reserve(FList.size());
  for (const URLRulePtr& rule : FList) {
    snapshot->Match.push_back(rule ? rule->GetMatchData() : nullptr);
  }
  snapshot->DefaultRule = FDefaultRule;
  FPublished.store(std::move(snapshot));
}

void TZvThreadList::RuleChanged() {
  LockHold hold(FLock);
  ListChanged();
}

std::shared_ptr<const URLRuleTableSnapshot> TZvThreadList::Published() const {
  return FPublished.load();
}

std::shared_ptr<const URLRuleList> TZvThreadList::Snapshot() const {
  std::shared_ptr<const URLRuleTableSnapshot> table = FPublished.load();
  const URLRuleList* rules = &table->Rules;
  return std::shared_ptr<const URLRuleList>(std::move(table), rules);
}

URLRulePtr TZvThreadList::DefaultRule() const {
  return FPublished.load()->DefaultRule;
}

// ---- SiteSettingsBase ----

SiteSettingsBase::SiteSettingsBase(const std::string& proxyName) : SiteIdentity(proxyName) {}

SiteSettingsBase::~SiteSettingsBase() {
  // The rules go with the site; one still held by a connection stays valid for it.
  ListHold hold(FURLRules);
  hold.List().clear();
  FURLRules.SetDefaultRule(nullptr);
  FURLRules.ListChanged();
}

URLRulePtr SiteSettingsBase::GetDefaultRule() {
  return FURLRules.DefaultRule();
}

}  // namespace zv
