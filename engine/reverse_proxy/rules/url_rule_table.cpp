// The site's URL rule table (adding, naming, finding, removing, re-ordering, storing), the
// matcher that picks the rule of a request, and the rule administration commands.
//
// The default rule "*://*" always exists once the list is loaded and always stands last: no
// removal, re-ordering or rename moves or drops it.
#include <algorithm>

#include "engine/core/address_utils.h"
#include "engine/core/path_utils.h"
#include "engine/core/settings_file.h"
#include "engine/core/text_utils.h"
#include "engine/regex/regex.h"
#include "engine/proxy/settings/family_util.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

constexpr char DefaultName[] = "*://*";

// Leading and trailing blanks and control characters removed.
std::string TrimName(const std::string& name) {
  return platform::Trim(name);
}

bool IsNamedLike(const URLRuleList& rules, const std::string& name,
                 const ReverseProxyURLPermissions* except) {
  return std::any_of(rules.begin(), rules.end(), [&](const URLRulePtr& rule) {
    return rule.get() != except && platform::SameText(rule->GetRuleName(), name);
  });
}

// The first of name, name [2], name [3], ... that no rule (other than `except`) has.
std::string UniqueAmong(const URLRuleList& rules, const std::string& name,
                        const ReverseProxyURLPermissions* except) {
  std::string candidate = name;
  for (int n = 2; IsNamedLike(rules, candidate, except); ++n) {
    candidate = name + " [" + std::to_string(n) + "]";
  }
  return candidate;
}

// Keeps the default rule at the end of the table.
void MoveDefaultLast(URLRuleList& rules, const URLRulePtr& defaultRule) {
  if (!defaultRule) return;
  auto it = std::find(rules.begin(), rules.end(), defaultRule);
  if (it == rules.end() || it + 1 == rules.end()) return;
  rules.erase(it);
  rules.push_back(defaultRule);
}

}  // namespace

// ---- rule table ----

std::string ReverseProxyPermissions::MakeUniqueRuleName(const std::string& name, bool listLocked) {
  (void)listLocked;  // the rule-list lock is re-entrant
  ListHold hold(FURLRules);
  return UniqueAmong(hold.List(), TrimName(name), nullptr);
}

URLRulePtr ReverseProxyPermissions::AddURLRule(const std::string& name, bool loadSettings,
                                               bool atHead) {
  std::string given = name;
  if (!given.empty() && given[0] != '/') UnescapeDots(given);
  const std::string unique = MakeUniqueRuleName(given, false);
  const bool isDefault = platform::SameText(unique, DefaultName);
  // Names the stored form cannot hold, and the older default names (never read back), are
  // refused.
  if (!IsStorableRuleName(unique) || (IsDefaultRuleName(unique) && !isDefault)) return nullptr;
  auto rule = std::make_shared<ReverseProxyURLPermissions>(GetProxyName(), unique);
  rule->SetOwner(this);
  // The rule is not in the table yet, so it loads without the rule-list lock.
  if (loadSettings) rule->LoadSettings();
  ListHold hold(FURLRules);
  URLRuleList& rules = hold.List();
  if (isDefault) FURLRules.SetDefaultRule(rule);
  if (atHead && !isDefault) {
    rules.insert(rules.begin(), rule);
  } else {
    rules.push_back(rule);
  }
  MoveDefaultLast(rules, FURLRules.LockedDefaultRule());
  FURLRules.ListChanged();
  return rule;
}

URLRulePtr ReverseProxyPermissions::FindURLRule(const std::string& name) {
  const std::shared_ptr<const URLRuleList> rules = FURLRules.Snapshot();
  for (const URLRulePtr& rule : *rules) {
    if (rule->GetRuleName() == name) return rule;
  }
  return nullptr;
}

namespace {

// Splits "base [n]" for the renumbering of namesakes after a removal: without " [" before the
// last character the base is the whole name and the number 1.
void SplitForRemoval(const std::string& name, std::string& base, int& number, size_t& numberAt) {
  const size_t p = name.find(" [");
  if (p != std::string::npos && p + 1 < name.size() - 1) {
    base = name.substr(0, p);
    numberAt = p + 2;
    number = platform::StrToIntDef(name.substr(numberAt, name.size() - 1 - numberAt), 1);
  } else {
    base = name;
    numberAt = name.size() + 2;
    number = 1;
  }
}

// The name of a namesake moved down by one number.
std::string RenumberedName(const std::string& base, int number) {
  return number <= 1 ? base : base + " [" + std::to_string(number) + "]";
}

}  // namespace

void ReverseProxyPermissions::RemoveURLRule(const std::string& name) {
  URLRulePtr rule = FindURLRule(name);
  if (!rule) return;
  std::vector<URLRulePtr> renamed;
  {
    ListHold hold(FURLRules);
    URLRuleList& rules = hold.List();
    if (rule == FURLRules.LockedDefaultRule()) return;  // the default rule always stays
    auto it = std::find(rules.begin(), rules.end(), rule);
    if (it == rules.end()) return;
    rules.erase(it);
    FURLRules.ListChanged();

    std::string base;
    int n = 1;
    size_t numberAt = 0;
    SplitForRemoval(name, base, n, numberAt);
    const std::string prefix = base + " [";
    for (const URLRulePtr& other : rules) {
      const std::string otherName = other->GetRuleName();
      if (otherName.size() <= base.size() + 2 || !HasPrefixNoCase(otherName, prefix)) continue;
      const size_t at = base.size() + 2;
      const int m = platform::StrToIntDef(otherName.substr(at, otherName.size() - 1 - at), 1);
      if (m > n) {
        other->SetRuleName(RenumberedName(base, m - 1));
        renamed.push_back(other);
      }
    }
  }
  // Outside the rule-list lock: the removed rule keeps its section, and a renumbered rule that
  // takes over its name writes its own settings there afterwards. One write for all of them.
  SettingsFileBatch batch(GetProxyName());
  rule->CloseLogsAndSave();
  rule->FlushSettingsFile();
  // A connection may still hold the rule; it no longer belongs to this site.
  rule->SetOwner(nullptr);
  for (const URLRulePtr& other : renamed) other->SaveSettings();
  if (!renamed.empty()) SaveURLRuleList();
  CommitSave(batch);
}

std::vector<std::string> ReverseProxyPermissions::GetURLRuleNames() {
  std::vector<std::string> names;
  const std::shared_ptr<const URLRuleList> rules = FURLRules.Snapshot();
  for (const URLRulePtr& rule : *rules) names.push_back(rule->GetRuleName());
  return names;
}

void ReverseProxyPermissions::ReorderURLRules(const std::vector<std::string>& names) {
  auto named = [&](const std::string& ruleName) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return platform::SameText(n, ruleName); });
  };
  // Rules the list no longer names are removed, last first (the default rule stays).
  const std::shared_ptr<const URLRuleTableSnapshot> before = FURLRules.Published();
  for (auto it = before->Rules.rbegin(); it != before->Rules.rend(); ++it) {
    const std::string ruleName = (*it)->GetRuleName();
    if (*it != before->DefaultRule && !named(ruleName)) RemoveURLRule(ruleName);
  }
  ListHold hold(FURLRules);
  URLRuleList& rules = hold.List();
  const URLRulePtr defaultRule = FURLRules.LockedDefaultRule();
  URLRuleList ordered;
  for (const std::string& n : names) {
    for (const URLRulePtr& rule : rules) {
      if (rule == defaultRule) continue;
      if (!platform::SameText(rule->GetRuleName(), n)) continue;
      if (std::find(ordered.begin(), ordered.end(), rule) == ordered.end()) ordered.push_back(rule);
      break;
    }
  }
  // Rules the list names more than once or in another form stay; so does the default rule,
  // always last.
  for (const URLRulePtr& rule : rules) {
    if (rule != defaultRule && std::find(ordered.begin(), ordered.end(), rule) == ordered.end()) {
      ordered.push_back(rule);
    }
  }
  if (defaultRule && std::find(rules.begin(), rules.end(), defaultRule) != rules.end()) {
    ordered.push_back(defaultRule);
  }
  rules.swap(ordered);
  FURLRules.ListChanged();
}

void ReverseProxyPermissions::LoadURLRuleList() {
  {
    IniHold ini(GetProxyName());
    if (ini) {
      try {
        const int32_t count = families::BoundedKeyCount(
            *ini, GetSiteSectionName(), "Domain",
            platform::StrToIntDef(ini->ReadString(GetSiteSectionName(), "Domain Count", "0"), 0));
        for (int32_t i = 0; i < count; ++i) {
          const std::string name =
              ini->ReadString(GetSiteSectionName(), "Domain" + std::to_string(i), "");
          if (!IsDefaultRuleName(name)) AddURLRule(name, false, false);
        }
      } catch (const platform::Exception&) {
      }
    }
  }
  // Every site has its default rule, also when the list could not be read.
  if (!GetDefaultRule()) AddURLRule(DefaultName, false, false);
}

bool ReverseProxyPermissions::SaveURLRuleList() {
  // The names come from the published table, so the file is written without the rule-list
  // lock: administration waits for the disk, nobody else does.
  const std::vector<std::string> names = GetURLRuleNames();
  IniHold ini(GetProxyName());
  if (!ini) return false;
  try {
    ini->WriteString(GetSiteSectionName(), "Domain Count", std::to_string(names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
      ini->WriteString(GetSiteSectionName(), "Domain" + std::to_string(i), names[i]);
    }
    UpdateIniFile(ini);
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(GetProxyName(), e);
  }
  return true;
}

URLRulePtr ReverseProxyPermissions::MatchURLRule(const std::string& url, const std::string& country,
                                                 std::string& matched) {
  // Preparation: rest is the URL after its scheme; the any-form lets an expression match
  // requests of both listeners. The scratch texts are the thread's own, so a request allocates
  // nothing here once its thread has matched a URL of the same length.
  const std::string_view whole(url);
  const size_t schemeEnd = whole.find("://");
  const std::string_view rest = schemeEnd == std::string_view::npos ? whole : whole.substr(schemeEnd + 3);
  const size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  // The two forms are written when the first rule that compares them comes (a table of plain
  // rules never needs the any-form, one of the default rule alone neither).
  thread_local std::string anyForm;
  thread_local std::string normalisedPath;
  thread_local std::vector<std::string> groups;
  bool anyFormWritten = false, pathWritten = false;
  const auto anyFormOfURL = [&]() -> const std::string& {
    if (!anyFormWritten) {
      anyForm.assign("any://").append(rest);
      anyFormWritten = true;
    }
    return anyForm;
  };
  const auto pathOfURL = [&]() -> const std::string& {
    if (!pathWritten) {
      normalisedPath.assign(slash == std::string_view::npos ? std::string_view()
                                                            : rest.substr(slash));
      EnsureTrailingSlash(normalisedPath);
      pathWritten = true;
    }
    return normalisedPath;
  };

  // One lock-free load of the published table: the rules, their match data and the default
  // rule of one moment. Nothing here waits for administration or for the settings file.
  const std::shared_ptr<const URLRuleTableSnapshot> table = FURLRules.Published();
  URLRulePtr result = table->DefaultRule;
  for (size_t i = 0; i < table->Rules.size(); ++i) {
    const URLRuleMatchData& data = *table->Match[i];
    if (data.IsExpression) {
      if (!data.Expression) continue;
      const CompiledRegEx* expression = data.Expression->Expression();
      const bool hit = MatchRegExGroups(expression, groups, url) ||
                       MatchRegExGroups(expression, groups, anyFormOfURL());
      if (hit && data.IsCountryAllowed(country)) {
        result = table->Rules[i];
        matched = host;
        break;
      }
      continue;
    }
    if (data.IsDefaultPattern) continue;
    bool hit = false;
    if (data.ExactMatch) {
      hit = platform::SameText(rest, data.ExactText);
    } else {
      const std::optional<platform::TMask>& mask =
          data.HasPath && data.IsFilePath ? data.FilePathMask : data.PathMask;
      hit = mask && mask->Matches(pathOfURL()) && MatchHostWildcard(host, data.Host);
    }
    // A rule whose country restriction refuses the client is passed over, as an expression
    // rule is: the administrator turned the restriction on for this rule.
    if (hit && data.IsCountryAllowed(country)) {
      result = table->Rules[i];
      matched = data.Name;
      break;
    }
  }
  if (!matched.empty()) matched = StripRuleNameSuffix(matched);
  return result;
}

// ---- putting a change of the rule table back ----

std::vector<ReverseProxyPermissions::KeptURLRule> ReverseProxyPermissions::KeepURLRules() {
  std::vector<KeptURLRule> kept;
  const std::shared_ptr<const URLRuleList> rules = FURLRules.Snapshot();
  for (const URLRulePtr& rule : *rules) kept.push_back({rule, rule->GetRuleName()});
  return kept;
}

void ReverseProxyPermissions::RestoreURLRules(const std::vector<KeptURLRule>& kept) {
  const auto isKept = [&kept](const URLRulePtr& rule) {
    return std::any_of(kept.begin(), kept.end(),
                       [&rule](const KeptURLRule& k) { return k.Rule == rule; });
  };
  URLRuleList gone, back;
  {
    ListHold hold(FURLRules);
    URLRuleList& rules = hold.List();
    for (const URLRulePtr& rule : rules) {
      if (!isKept(rule)) gone.push_back(rule);
    }
    URLRuleList restored;
    for (const KeptURLRule& k : kept) {
      if (k.Rule->GetRuleName() != k.Name) k.Rule->SetRuleName(k.Name);
      if (std::find(rules.begin(), rules.end(), k.Rule) == rules.end()) back.push_back(k.Rule);
      k.Rule->SetOwner(this);
      restored.push_back(k.Rule);
    }
    rules.swap(restored);
    FURLRules.ListChanged();
  }
  // Outside the rule-list lock, as a removal closes its rule's logs.
  for (const URLRulePtr& rule : gone) {
    rule->CloseLogs();
    rule->SetOwner(nullptr);
  }
  for (const URLRulePtr& rule : back) rule->ReopenLogs();
  RecomputeAnyURLRuleCountryRestricted();
}

// ---- rule administration ----

std::string ReverseProxyPermissions::GetURLList() {
  return platform::CommaTextOf(GetURLRuleNames());
}

bool ReverseProxyPermissions::SetURLList(const std::string& commaText) {
  ReorderURLRules(platform::ParseCommaText(commaText));
  return true;
}

bool ReverseProxyPermissions::AddURLRuleAtTop(const std::string& name) {
  return AddURLRule(name, true, true) != nullptr;
}

bool ReverseProxyPermissions::RenameURLRule(const std::string& oldName,
                                            const std::string& newName) {
  const std::string from = TrimName(oldName);
  const std::string to = TrimName(newName);
  URLRulePtr rule = FindURLRule(from);
  if (!rule) return false;
  // The default rule keeps its name; the older default names are never read back.
  if (rule == GetDefaultRule() || !IsStorableRuleName(to) || IsDefaultRuleName(to)) return false;
  std::vector<URLRulePtr> renamed{rule};
  {
    ListHold hold(FURLRules);
    URLRuleList& rules = hold.List();
    auto split = [](const std::string& name, std::string& base, int& number) {
      const size_t p = name.find(" [");
      if (p != std::string::npos) {
        base = name.substr(0, p);
        const size_t at = p + 2;
        number =
            name.size() > at ? platform::StrToIntDef(name.substr(at, name.size() - 1 - at), 0) : 0;
      } else {
        base = name;
        number = 1;
      }
    };
    std::string oldBase;
    int oldNumber = 1;
    split(from, oldBase, oldNumber);
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      const URLRulePtr& other = *it;
      if (other == rule) continue;
      std::string base;
      int number = 1;
      split(other->GetRuleName(), base, number);
      if (platform::SameText(base, oldBase) && number > oldNumber) {
        other->SetRuleName(RenumberedName(base, number - 1));
        renamed.push_back(other);
      }
    }
    rule->SetRuleName(UniqueAmong(rules, to, rule.get()));
  }
  // The renamed rules' settings move to the sections of their new names, and the list follows,
  // so a restart finds them, with one write.
  SettingsFileBatch batch(GetProxyName());
  for (const URLRulePtr& other : renamed) other->SaveSettings();
  SaveURLRuleList();
  CommitSave(batch);
  return true;
}

bool ReverseProxyPermissions::RemoveURLRuleUnlessDefault(const std::string& name) {
  if (IsDefaultRuleName(name)) return false;
  URLRulePtr rule = FindURLRule(name);
  if (!rule || rule == GetDefaultRule()) return false;
  RemoveURLRule(name);
  return true;
}

void ReverseProxyPermissions::CopyURLRule(const std::string& name) {
  URLRulePtr copy = AddURLRule(StripRuleNameSuffix(name), false, true);
  if (!copy) return;
  if (URLRulePtr source = FindURLRule(name)) source->SaveSettingsAs(copy->GetRuleName());
  copy->LoadSettings();
}

std::string ReverseProxyPermissions::GetURLRuleServers(const std::string& name) {
  URLRulePtr rule = FindURLRule(name);
  if (!rule) return std::string();
  std::vector<std::string> texts;
  for (const RouteServerEntry& entry : rule->GetTargetServers()) texts.push_back(entry.Text);
  for (const RedirServerEntry& entry : rule->GetTargetRedirServers()) texts.push_back(entry.Text);
  return platform::CommaTextOf(texts);
}

bool ReverseProxyPermissions::SetURLRuleServers(const std::string& name,
                                                const std::string& commaText) {
  URLRulePtr rule = FindURLRule(name);
  if (!rule) return false;
  std::vector<std::string> targets, redirs;
  for (std::string& entry : platform::ParseCommaText(commaText)) {
    if (entry.size() >= 3 && entry.compare(0, 2, "rd") == 0) {
      redirs.push_back(std::move(entry));
    } else {
      targets.push_back(std::move(entry));
    }
  }
  ListHold hold(FURLRules);
  rule->SetTargetServers(targets);
  rule->SetTargetRedirServers(redirs);
  return true;
}

}  // namespace zv
