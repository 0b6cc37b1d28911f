// URL rule commands: the rule list (list, add, rename, copy, reorder, delete), one rule's
// settings read in one reply and set family by family, and its URL rewrite rules with the
// tester. The default rule "*://*" is never removed, renamed or moved from last place: a
// command that would is refused.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/admin/site_command_fields.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/site/reverse_proxy.h"
#include "engine/service/site_command_call.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// The spelling SetURLList demands at the end of a list. The other commands ask IsDefaultRuleName
// instead, so do not replace those calls with a comparison against this constant.
constexpr const char* kDefaultRule = "*://*";

// Writes the protocol's word for true or false. Handlers call it with true only after the change
// itself has succeeded.
void SetResult(const SiteCall& call, bool ok) { call.Reply.SetValue(qbw::result, BoolWord(ok)); }

// The site `serverName` names; none refuses the command (these answer "false" for it) and
// gives null.
ReverseProxy* SiteOrRefuse(const SiteCall& call) {
  // A caller that gets null must simply return, because the refusal has already been made here. A
  // second one would be redundant.
  ReverseProxy* site = call.FindSite();
  if (site == nullptr) call.Refuse("no site of that name");
  return site;
}

// Wording shared by the commands that look a rule up themselves, with the name in quotes as the
// client sent it.
std::string NoRule(const std::string& name) { return "no URL rule \"" + name + "\""; }

// ---- the rule list ----

void GetDomainList(const SiteCall& call) {
  // Sends the names packed into one comma text, whereas GetURLList below passes on the text the
  // store builds. The latter shares its field with SetURLList.
  call.Reply.SetValue(qbw::domainList, platform::CommaTextOf(call.NeedStore().GetURLRuleNames()));
}

// The text is the store's own, sent unchanged under the field that SetURLList reads, so a client
// can reorder it and send it back.
void GetURLList(const SiteCall& call) {
  call.Reply.SetValue(qbw::URLList, call.NeedStore().GetURLList());
}

// Rules missing from the list are removed, the others take its order; the default rule must be
// listed, and last.
void SetURLList(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  // Split only for the checks below; the store is given the original text and does its own reading
  // of it.
  const std::vector<std::string> names = platform::ParseCommaText(call.Request.GetValue(qbw::URLList));
  // The empty test has to come first, since back() on an empty vector is undefined. Case and
  // surrounding blanks do not matter for the last name.
  if (names.empty() || !platform::SameText(platform::Trim(names.back()), kDefaultRule)) {
    call.Refuse("the list must end with the default rule \"*://*\"");
    return;
  }
  // Looks at every name but the last. Writing i + 1 < size avoids subtracting from an unsigned
  // size: for three names it checks 0 and 1, and for one name it does not run.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (IsDefaultRuleName(platform::Trim(names[i]))) {
      call.Refuse("the default rule must stay last");
      return;
    }
  }
  // Comes after the checks and before the change, so that what is kept is the table as it was
  // before this command.
  call.KeepRuleTable(site);
  // The reply carries the store's own answer, not a fixed true.
  SetResult(call, site.Permissions().SetURLList(call.Request.GetValue(qbw::URLList)));
  call.Save(site);
}

// A new rule first in the list, its name made unique.
void AddRule(const SiteCall& call, std::string_view field, bool siteRequired) {
  // siteRequired picks how a missing site is handled: NeedSite gives a reference, so its address
  // is never null, while SiteOrRefuse may give null after refusing.
  ReverseProxy* site = siteRequired ? &call.NeedSite() : SiteOrRefuse(call);
  if (site == nullptr) return;
  const std::string name = ReadName(call.Request, field);
  // Trimmed for the test so that a name made only of blanks counts as empty.
  if (!IsStorableRuleName(platform::Trim(name))) {
    call.Refuse("the rule name is empty or holds a control character");
    return;
  }
  call.KeepRuleTable(*site);
  // The store turns down names that stand for the default rule. That path returns without reaching
  // Save.
  if (!site->Permissions().AddURLRuleAtTop(name)) {
    call.Refuse("\"" + name + "\" is a name of the default rule");
    return;
  }
  SetResult(call, true);
  call.Save(*site);
}

// The two add commands share AddRule and differ in the request field that holds the name and in
// the handling of an unknown site.
void AddURLData(const SiteCall& call) { AddRule(call, qbw::URL, false); }
void AddDomain(const SiteCall& call) { AddRule(call, qbw::domainName, true); }

// Renames a rule. Both names are tested against the default rule: the old one so that it keeps its
// name, the new one so that no second rule can pose as it.
void EditURLData(const SiteCall& call) {
  ReverseProxy* site = SiteOrRefuse(call);
  if (site == nullptr) return;
  const std::string from = call.Request.GetValue(qbw::URL);
  const std::string to = call.Request.GetValue(qbw::URLTo);
  if (IsDefaultRuleName(platform::Trim(from)) || IsDefaultRuleName(platform::Trim(to))) {
    call.Refuse("the default rule keeps its name, and no rule takes it");
    return;
  }
  call.KeepRuleTable(*site);
  // False covers two cases, an unknown old name and an unusable new one, which is why the message
  // mentions both.
  if (!site->Permissions().RenameURLRule(from, to)) {
    call.Refuse("no rule \"" + from + "\", or the new name cannot be stored");
    return;
  }
  SetResult(call, true);
  call.Save(*site);
}

// Reports an unknown rule through the return value of the store's removal, in contrast to
// DeleteDomain, which looks for the rule first.
void RemoveURLData(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  const std::string name = call.Request.GetValue(qbw::URL);
  if (IsDefaultRuleName(name)) {
    call.Refuse("the default rule is never removed");
    return;
  }
  call.KeepRuleTable(site);
  // The store's function refuses the default rule as well, so the test above mainly serves to give
  // that case its own message.
  if (!site.Permissions().RemoveURLRuleUnlessDefault(name)) {
    call.Refuse(NoRule(name));
    return;
  }
  SetResult(call, true);
  call.Save(site);
}

void DeleteDomain(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  const std::string name = call.Request.GetValue(qbw::domainName);
  // Called for its check alone; the rule it returns is not used. It stands before the default-rule
  // test and before KeepRuleTable, so a missing rule is dealt with before anything else happens.
  call.NeedRule(qbw::domainName);
  if (IsDefaultRuleName(name)) {
    call.Refuse("the default rule is never removed");
    return;
  }
  call.KeepRuleTable(site);
  // Nothing is read back from this call, so both checks above have to come first.
  site.Permissions().RemoveURLRule(name);
  SetResult(call, true);
  call.Save(site);
}

// The copy is made only of an existing rule.
void CopyURLData(const SiteCall& call) {
  ReverseProxy* site = SiteOrRefuse(call);
  if (site == nullptr) return;
  // The returned rule is not needed, only the certainty that it exists before the table is kept
  // and the copy is made.
  call.NeedRule(qbw::URL);
  call.KeepRuleTable(*site);
  site->Permissions().CopyURLRule(call.Request.GetValue(qbw::URL));
  SetResult(call, true);
  call.Save(*site);
}

// Each item of the form text becomes one line ending with CR LF.
std::string FormLines(const std::string& commaText) {
  std::string lines;
  // For example "a,b" becomes "a", CR LF, "b", CR LF. The last line is ended too, and a text
  // without items gives an empty string.
  for (const std::string& item : platform::ParseCommaText(commaText)) lines += item + "\r\n";
  return lines;
}

void GetURLData(const SiteCall& call) {
  ReverseProxyPermissions& store = call.NeedStore();
  QBData& reply = call.Reply;
  const std::string name = call.Request.GetValue(qbw::URL);
  // Asked for by name before the rule is looked up, so this field is in the reply whether or not
  // the rule exists.
  reply.SetValue(qbw::serversAssignmentData, store.GetURLRuleServers(name));
  const URLRulePtr rule = store.FindURLRule(name);
  if (!rule) {
    // An unknown name is answered with neutral values instead of a refusal: "0" for the limits and
    // the preserve fields, false for the others listed. The log-in and web proxy fields are left
    // out of the reply.
    for (const std::string_view field : {qbw::bandwidthLimit, qbw::ulbwLimit, qbw::dlbwLimit,
                                         qbw::connectionsPerIP, qbw::preservePath,
                                         qbw::preserveTargetPath, qbw::preserveRequestHost}) {
      reply.SetValue(field, "0");
    }
    for (const std::string_view field : {qbw::filePath, qbw::exactMatch,
                                         qbw::countryRestrictionEnabled, qbw::URLTranslate,
                                         qbw::translateContent}) {
      reply.SetValue(field, qbw::False);
    }
    return;
  }
  // From here on the rule exists. The mode is sent as a number, the switches as the protocol's
  // words for true and false.
  reply.SetValue(qbw::authMode, platform::IntToStr(rule->GetAuthType()));
  reply.SetValue(qbw::authHTMLForm, rule->GetAuthHTMLFormPath());
  reply.SetValue(qbw::webProxyThroughURLRuleEnabled,
                 BoolWord(rule->GetWebProxyThroughURLRuleEnabled()));
  reply.SetValue(qbw::webProxyThroughURLRuleHTML, FormLines(rule->GetWebProxyThroughURLRuleHTML()));
  reply.SetValue(qbw::bandwidthLimit, platform::IntToStr(rule->GetBandwidthLimit()));
  reply.SetValue(qbw::ulbwLimit, platform::IntToStr(rule->GetULBWLimit()));
  reply.SetValue(qbw::dlbwLimit, platform::IntToStr(rule->GetDLBWLimit()));
  reply.SetValue(qbw::connectionsPerIP, platform::IntToStr(rule->GetConnectionsPerIP()));
  reply.SetValue(qbw::preservePath, BoolWord(rule->GetPreservePath()));
  reply.SetValue(qbw::preserveTargetPath, BoolWord(rule->GetPreserveTargetPath()));
  reply.SetValue(qbw::preserveRequestHost, BoolWord(rule->GetPreserveRequestHost()));
  reply.SetValue(qbw::filePath, BoolWord(rule->GetIsFilePath()));
  reply.SetValue(qbw::exactMatch, BoolWord(rule->GetExactMatch()));
  reply.SetValue(qbw::countryRestrictionEnabled, BoolWord(rule->GetCountryRestrictionEnabled()));
  reply.SetValue(qbw::URLTranslate, BoolWord(rule->GetLinkTranslation()));
  reply.SetValue(qbw::translateContent, BoolWord(rule->GetContentTranslation()));
}

// "rd" items go to the rule's redirection servers, the others to its back-end servers.
void SetURLData(const SiteCall& call) {
  ReverseProxy& site = call.NeedSite();
  const std::string servers = call.Request.GetValue(qbw::serversAssignmentData);
  // The server list is stored as one value, so it is tested as a whole before the rule is looked
  // up.
  if (!platform::TMemIniFile::IsStorableValue(servers)) {
    call.Refuse("the server list cannot be stored");
    return;
  }
  const std::string name = call.Request.GetValue(qbw::URL);
  // Keeps the rule's state only if there is a rule. An unknown name passes through here and is
  // refused by the failed SetURLRuleServers below.
  if (const URLRulePtr rule = site.Permissions().FindURLRule(name)) call.KeepRule(rule);
  if (!site.Permissions().SetURLRuleServers(name, servers)) {
    call.Refuse(NoRule(name));
    return;
  }
  SetResult(call, true);
  call.Save(site);
}

// ---- one rule's settings ----

// Runs `change` on the rule named by `URL` and saves the site; "false" when there is none.
template <typename Change>
void ChangeRule(const SiteCall& call, Change change) {
  // The frame shared by the single-rule setters below: find the site, find the rule, keep its
  // state, change it, save, answer. Request fields are best read before the call, so that reading
  // them is over when the change begins.
  ReverseProxy& site = call.NeedSite();
  const std::string name = call.Request.GetValue(qbw::URL);
  const URLRulePtr rule = site.Permissions().FindURLRule(name);
  if (!rule) {
    call.Refuse(NoRule(name));
    return;
  }
  // Has to precede the change, otherwise the kept state would already contain the new values.
  call.KeepRule(rule);
  // Runs at most once and before ChangeRule returns, so a lambda passed in may capture the
  // caller's locals by reference.
  change(*rule);
  call.Save(site);
  SetResult(call, true);
}

// Has the same name as the helper among the option commands; the unnamed namespace keeps the two
// apart.
bool Flag(const SiteCall& call, std::string_view field) { return ReadBool(call.Request, field); }

// Switching exact matching on is ignored for a name with "*" after its first character.
void SetExactMatch(const SiteCall& call) {
  const bool on = Flag(call, qbw::exactMatch);
  ChangeRule(call, [on](ReverseProxyURLPermissions& rule) { rule.SetExactMatch(on); });
  // ChangeRule returns nothing, so this line also runs after it has refused an unknown rule.
  call.PurgeCache();
}

void SetFilePath(const SiteCall& call) {
  // Checks for the rule before ChangeRule does, so for this command a missing rule is handled by
  // NeedRule and not by the refusal in ChangeRule.
  call.NeedRule(qbw::URL);
  const bool on = Flag(call, qbw::filePath);
  ChangeRule(call, [on](ReverseProxyURLPermissions& rule) { rule.SetIsFilePath(on); });
  call.PurgeCache();
}

// The three flags are written together each time; there is no way to change one and leave the
// others as they were, so a client has to send the full set.
void SetRuleOptions(const SiteCall& call) {
  const bool path = Flag(call, qbw::preservePath);
  const bool targetPath = Flag(call, qbw::preserveTargetPath);
  const bool host = Flag(call, qbw::preserveRequestHost);
  ChangeRule(call, [=](ReverseProxyURLPermissions& rule) {
    rule.SetPreservePath(path);
    rule.SetPreserveTargetPath(targetPath);
    rule.SetPreserveRequestHost(host);
  });
}

// Every field must be a number, or nothing is stored.
void SetBandwidthLimit(const SiteCall& call) {
  // The returned site is not used. Calling this first means an unknown site is dealt with before a
  // bad number is.
  call.NeedSite();
  // The byte limits are 64 bits wide, the connection count 32. All four are read into locals
  // before ChangeRule starts, which is what keeps a bad last field from leaving the first limits
  // changed.
  const int64_t bandwidth = NeedUnsigned64(call.Request, qbw::bandwidthLimit);
  const int64_t upload = NeedUnsigned64(call.Request, qbw::ulbwLimit);
  const int64_t download = NeedUnsigned64(call.Request, qbw::dlbwLimit);
  const int32_t perClient = NeedUnsigned(call.Request, qbw::connectionsPerIP);
  ChangeRule(call, [=](ReverseProxyURLPermissions& rule) {
    rule.SetBandwidthLimit(bandwidth);
    rule.SetULBWLimit(upload);
    rule.SetDLBWLimit(download);
    rule.SetConnectionsPerIP(perClient);
  });
}

// Switches the feature only; its form text has a command of its own, so turning it off and on
// again does not touch the text here.
void SetWebProxyEnabled(const SiteCall& call) {
  const bool on = Flag(call, qbw::webProxyThroughURLRuleEnabled);
  ChangeRule(call, [on](ReverseProxyURLPermissions& rule) {
    rule.SetWebProxyThroughURLRuleEnabled(on);
  });
}

void SetWebProxyForm(const SiteCall& call) {
  // Capturing by reference works because the lambda runs before ChangeRule returns. The form text
  // is read and converted only when the rule has been found.
  ChangeRule(call, [&](ReverseProxyURLPermissions& rule) {
    rule.SetWebProxyThroughURLRuleHTML(
        FormLines(call.Request.GetValue(qbw::webProxyThroughURLRuleHTML)));
  });
}

// Uses the same two field names as the site-wide options, but here they apply to the one rule
// named by the URL field.
void SetTranslationOptions(const SiteCall& call) {
  const bool links = Flag(call, qbw::URLTranslate);
  const bool content = Flag(call, qbw::translateContent);
  ChangeRule(call, [=](ReverseProxyURLPermissions& rule) {
    rule.SetLinkTranslation(links);
    rule.SetContentTranslation(content);
  });
  call.PurgeCache();
}

// Always off for the default rules.
void SetCountryRestrictionEnabled(const SiteCall& call) {
  // The rule itself decides whether the switch takes effect, so a true result means that the
  // command was carried out, not that the restriction is on.
  const bool on = Flag(call, qbw::countryRestrictionEnabled);
  ChangeRule(call, [on](ReverseProxyURLPermissions& rule) {
    rule.SetCountryRestrictionEnabled(on);
  });
}

// A rule's country list: 0 lets the listed countries use the rule, 1 keeps them off it.
void SetCountryRestrictionData(const SiteCall& call) {
  const std::string countries = call.Request.GetValue(qbw::filterData);
  if (!platform::TMemIniFile::IsStorableValue(countries)) {
    // Makes an unknown site take precedence over the unusable list, in keeping with the normal
    // path, where ChangeRule looks for the site first.
    call.NeedSite();
    call.Refuse("the country list cannot be stored");
    return;
  }
  const int32_t mode = ReadMode(call.Request, qbw::filterMode, 0, 0, 1);
  // The mode and the list go in together, because the same list means the opposite under the other
  // mode: a listed country is let in with 0 and kept out with 1.
  ChangeRule(call, [&](ReverseProxyURLPermissions& rule) {
    rule.SetCountryRestrictionData(mode, countries);
  });
}

void GetCountryRestrictionData(const SiteCall& call) {
  // Called for its check only. A missing rule is treated more mildly than a missing site: the
  // handler just returns without adding a field.
  call.NeedSite();
  const URLRulePtr rule = call.FindRule(qbw::URL);
  if (!rule) return;
  int32_t mode = 0;
  std::string countries;
  rule->GetCountryRestrictionData(mode, countries);
  call.Reply.SetValue(qbw::filterMode, platform::IntToStr(mode));
  call.Reply.SetValue(qbw::filterData, countries);
}

// ---- URL rewrite rules ----

void GetRegExRules(const SiteCall& call) {
  // An unknown site leaves the reply without these fields, while an unknown rule is left to
  // NeedRule.
  if (call.FindSite() == nullptr) return;
  const URLRulePtr rule = call.NeedRule(qbw::URL);
  bool enabled = false;
  bool includesDomain = false;
  std::string lines;
  rule->GetRewriteRules(enabled, lines, includesDomain);
  call.Reply.SetValue(qbw::urlRewriteEnabled, BoolWord(enabled));
  call.Reply.SetValue(qbw::regExRules, lines);
  call.Reply.SetValue(qbw::regExIncludesDomain, BoolWord(includesDomain));
}

// A line that does not parse is kept and has no effect.
void SetRegExRules(const SiteCall& call) {
  ReverseProxy* site = SiteOrRefuse(call);
  if (site == nullptr) return;
  // Used below without a null test, so this relies on NeedRule either giving a rule or not
  // returning here at all.
  const URLRulePtr rule = call.NeedRule(qbw::URL);
  const std::string lines = call.Request.GetValue(qbw::regExRules);
  // Lines are checked one by one after splitting, but the rule is given the original text. A bad
  // line refuses the whole set before the rule's state is touched.
  for (const std::string& line : platform::ParseCommaText(lines)) {
    if (!platform::TMemIniFile::IsStorableValue(line)) {
      call.Refuse("a rewrite rule line holds a line break");
      return;
    }
  }
  // Kept only after the checks have passed, and before SetRewriteRules replaces the switch, the
  // lines and the domain option in one call.
  call.KeepRule(rule);
  rule->SetRewriteRules(Flag(call, qbw::urlRewriteEnabled), lines,
                        Flag(call, qbw::regExIncludesDomain));
  call.Save(*site);
  SetResult(call, true);
}

// The lines are tried on the sample; nothing is stored.
void TestRegEx(const SiteCall& call) {
  // The tester shows its result as text, so the missing site is reported in the output field too
  // and not through a refusal.
  if (call.FindSite() == nullptr) {
    call.Reply.SetValue(qbw::regExTestOutput, "RProxy name not found!");
    return;
  }
  // A static function working on the request's text alone. The site must exist, yet none of its
  // rules or settings influence the outcome, so lines can be tried before they are stored.
  call.Reply.SetValue(qbw::regExTestOutput, ReverseProxyURLPermissions::TestRewriteRules(
                                                call.Request.GetValue(qbw::regExRules),
                                                call.Request.GetValue(qbw::regExTestInput)));
}

// Pairs the command words with their handlers. The order of rows has no bearing on the handlers,
// but a handler without a row cannot be reached from outside, since it sits in the unnamed
// namespace.
constexpr SiteCommandEntry kCommands[] = {
    {qbw::GET_RPROXY_DOMAIN_LIST, GetDomainList},
    {qbw::GET_URL_LIST, GetURLList},
    {qbw::SET_URL_LIST, SetURLList},
    {qbw::ADD_URL_DATA, AddURLData},
    {qbw::EDIT_URL_DATA, EditURLData},
    {qbw::REMOVE_URL_DATA, RemoveURLData},
    {qbw::COPY_URL_DATA, CopyURLData},
    {qbw::ADD_RPROXY_DOMAIN, AddDomain},
    {qbw::DELETE_RPROXY_DOMAIN, DeleteDomain},
    {qbw::GET_URL_DATA, GetURLData},
    {qbw::SET_URL_DATA, SetURLData},
    {qbw::SET_URL_EXACT_MATCH, SetExactMatch},
    {qbw::SET_URL_FILE_PATH, SetFilePath},
    {qbw::SET_URL_RULE_OPTIONS, SetRuleOptions},
    {qbw::SET_BANDWIDTH_LIMIT, SetBandwidthLimit},
    {qbw::SET_WEBPROXY_THROUGH_URL_RULE_ENABLED, SetWebProxyEnabled},
    {qbw::SET_WEBPROXY_THROUGH_URL_RULE_HTML_FORM, SetWebProxyForm},
    {qbw::SET_RPROXY_URL_RULE_TRANSLATION_OPTIONS, SetTranslationOptions},
    {qbw::SET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_ENABLED, SetCountryRestrictionEnabled},
    {qbw::SET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_DATA, SetCountryRestrictionData},
    {qbw::GET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_DATA, GetCountryRestrictionData},
    {qbw::GET_REG_EX_RULES, GetRegExRules},
    {qbw::SET_REG_EX_RULES, SetRegExRules},
    {qbw::TEST_REG_EX, TestRegEx},
};

}  // namespace

// Hands out a view of the static table, not a copy, so it may be kept for as long as the program
// runs.
std::span<const SiteCommandEntry> URLRuleCommands() { return kCommands; }

}  // namespace zv
