/*
 * Holds one proxy site's content filter settings and judges targets, header lines and the time of
 * day against them. The lists, modes, keywords, schedule and header rules are shared state guarded
 * by FFilterLock; setters change them and then call Changed() with the lock still held.
 * LoadFilters and SaveFilters move the same state from and to the site's section of the ini file.
 * Matching works on copies: GetFilterSnapshot and GetHeaderRulesForMatching give out values that
 * the schedule and header line functions judge without the lock, while target domains and
 * countries are checked against the live lists under it.
 */
#include "engine/content_proxy/content_filters.h"

#include <ctime>

#include "engine/core/settings_file.h"
#include "engine/core/text_utils.h"
#include "engine/proxy/settings/access_lists.h"
#include "engine/proxy/settings/family_util.h"
#include "engine/proxy/settings/site_identity.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// A number within [low, high] written as the text, else nothing.
bool InRange(const std::string& text, int low, int high, int& value) {
  int32_t n = 0;
  // On failure value keeps what it held, so each caller assigns its own fallback. Both bounds are
  // allowed: with 0 and 23, "23" passes and "24" does not.
  if (!platform::TryStrToInt(text, n) || n < low || n > high) return false;
  value = n;
  return true;
}

// Blanks around a request header's value are no part of it (the target drops them), so a rule
// cannot be walked around with a trailing blank.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The result is a view into the caller's text and lives no longer than that text. A value made
  // only of blanks gives an empty view.
  return text;
}

// Compares exactly, and name and value must both come from the same rule. The callers lower-case
// the line's two halves, so the rules have to be in lower case already, as
// GetHeaderRulesForMatching delivers them.
bool AnyRuleEquals(const std::vector<HeaderRule>& rules, const std::string& name,
                   const std::string& value) {
  for (const HeaderRule& rule : rules) {
    if (rule.Name == name && rule.Value == value) return true;
  }
  return false;
}

// Splits a stored rule at its first ":"; a rule without one is both name and value.
HeaderRule SplitRule(const std::string& rule) {
  const size_t colon = rule.find(':');
  if (colon == std::string::npos) return {rule, rule};
  // A rule whose only ":" is its last character keeps its whole text as the value.
  if (colon + 1 == rule.size()) return {rule.substr(0, colon), rule};
  // Later colons stay in the value: "X-A:b:c" gives the name "X-A" and the value "b:c".
  return {rule.substr(0, colon), rule.substr(colon + 1)};
}

// Pairs names and values by index and replaces the earlier rules. If one list is longer, its
// surplus entries are dropped.
void BuildRules(const std::vector<std::string>& names, const std::vector<std::string>& values,
                std::vector<std::string>& rules) {
  rules.clear();
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    rules.push_back(names[i] + ":" + values[i]);
  }
}

}  // namespace

// Days count from 1 for Monday to 7 for Sunday, so "> 5" means the weekend. The times become
// minutes of the day, and the day tested is the current one, also in the part of a window after
// midnight.
bool IsInsideFilterSchedule(const FilterSchedule& s, int dayOfWeek, int hour, int minute) {
  if (!s.Enabled) return true;
  if (s.OnlyWeekdays && dayOfWeek > 5) return false;
  const int now = hour * 60 + minute;
  const int start = s.StartHour * 60 + s.StartMin;
  const int end = s.EndHour * 60 + s.EndMin;
  // Equal times mean the whole day, not an empty window; without this line the last return would
  // give the same result only by way of the midnight case.
  if (start == end) return true;
  // The end minute is outside: 9:00 to 18:00 is 540 to 1080, so 17:59 (1079) is inside and 18:00
  // is not.
  if (start < end) return now >= start && now < end;
  // For 22:30 to 6:00 the start is 1350 and the end 360: 23:00 (1380) passes the first test, 5:59
  // (359) the second, and noon (720) neither.
  return now >= start || now < end;  // across midnight
}

bool IsInsideFilterSchedule(const FilterSchedule& schedule) {
  if (!schedule.Enabled) return true;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the caller's own structure, where plain localtime would use a buffer shared between
  // threads.
  localtime_r(&now, &local);
  // tm_wday counts Sunday as 0; as 7 it falls under the weekend test together with Saturday's 6.
  const int day = local.tm_wday == 0 ? 7 : local.tm_wday;
  return IsInsideFilterSchedule(schedule, day, local.tm_hour, local.tm_min);
}

bool RequestHeaderLineMatches(std::string_view line, const std::vector<HeaderRule>& rules) {
  if (rules.empty()) return false;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  // "X-Test: Abc " is compared as "x-test" and "abc". The name is not trimmed, only the value.
  return AnyRuleEquals(rules, platform::LowerCase(line.substr(0, colon)),
                       platform::LowerCase(TrimBlanks(line.substr(colon + 1))));
}

bool ResponseHeaderLineMatches(std::string_view line, const std::vector<HeaderRule>& rules) {
  if (rules.empty()) return false;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.size() - colon - 1 <= 1) return false;
  return AnyRuleEquals(rules, platform::LowerCase(line.substr(0, colon)),
                       platform::LowerCase(line.substr(colon + 2)));
}

ContentProxyFilters::ContentProxyFilters(SiteIdentity& site) : FSite(site) {
  // Duplicates are ignored only in a sorted TStringList, so both settings belong together. The
  // domain list is not set to sort itself; its order is left to the modelists functions that
  // insert into it.
  FCountryList.SetSorted(true);
  FCountryList.SetDuplicates(platform::TDuplicates::dupIgnore);
  FDomainList.SetDuplicates(platform::TDuplicates::dupAccept);
}

// ---- Target lists ------------------------------------------------------------------------------

void ContentProxyFilters::ClearFilterCountryList() {
  LockHold hold(FFilterLock);
  FCountryList.Clear();
  Changed();
}

// The result is true also for a country already listed, which the list then ignores.
bool ContentProxyFilters::AddFilterCountryListEntry(const std::string& country) {
  LockHold hold(FFilterLock);
  FCountryList.Add(country);
  Changed();
  return true;
}

// The mode is stored unchecked. GetFilterSnapshot reports the country filter as on from 0 upwards,
// so a negative mode means off; the domain mode follows the same rule.
void ContentProxyFilters::SetFilterCountryListMode(int32_t mode) {
  LockHold hold(FFilterLock);
  FCountryListMode = mode;
  Changed();
}

int32_t ContentProxyFilters::GetFilterCountryListMode() {
  LockHold hold(FFilterLock);
  return FCountryListMode;
}

void ContentProxyFilters::GetFilterCountryList(platform::TStringList& list) {
  LockHold hold(FFilterLock);
  // Appends to the caller's list without clearing it first.
  for (int i = 0; i < FCountryList.Count(); ++i) list.Add(FCountryList[i]);
}

void ContentProxyFilters::ClearFilterDomainList() {
  LockHold hold(FFilterLock);
  FDomainList.Clear();
  Changed();
}

bool ContentProxyFilters::AddFilterDomainListEntry(const std::string& pattern) {
  LockHold hold(FFilterLock);
  // A refused entry leaves without Changed(), as nothing was altered.
  if (!modelists::AddDomainEntry(FDomainList, pattern)) return false;
  Changed();
  return true;
}

void ContentProxyFilters::SetFilterDomainListMode(int32_t mode) {
  LockHold hold(FFilterLock);
  FDomainListMode = mode;
  Changed();
}

int32_t ContentProxyFilters::GetFilterDomainListMode() {
  LockHold hold(FFilterLock);
  return FDomainListMode;
}

void ContentProxyFilters::GetFilterDomainList(platform::TStringList& list) {
  LockHold hold(FFilterLock);
  for (int i = 0; i < FDomainList.Count(); ++i) list.Add(FDomainList[i]);
}

bool ContentProxyFilters::CheckTargetDomain(const std::string& host) {
  std::string name = platform::LowerCase(host);
  // Drops the one dot that ends a fully qualified name, so "Example.COM." is judged as
  // "example.com".
  if (!name.empty() && name.back() == '.') name.pop_back();
  LockHold hold(FFilterLock);
  return modelists::DomainListAllows(FDomainList, FDomainListMode, name);
}

bool ContentProxyFilters::CheckTargetCountry(const std::string& country,
                                             const std::string& address) {
  // The list and its mode are read under one hold, so a check cannot mix an old mode with new
  // entries.
  LockHold hold(FFilterLock);
  return modelists::CountryListAllows(FCountryList, FCountryListMode, country, address);
}

// ---- Keywords, schedule, header rules ----------------------------------------------------------

ContentFilterTexts ContentProxyFilters::GetContentFilterSettings() {
  LockHold hold(FFilterLock);
  return FContent;
}

void ContentProxyFilters::SetContentFilterSettings(const ContentFilterTexts& values) {
  LockHold hold(FFilterLock);
  FContent = values;
  Changed();
}

FilterScheduleTexts ContentProxyFilters::GetFilterSchedule() {
  LockHold hold(FFilterLock);
  return FSchedule;
}

void ContentProxyFilters::SetFilterSchedule(const FilterScheduleTexts& values) {
  FilterScheduleTexts v = values;
  int unused = 0;
  // Each bad field is replaced alone: a start hour of "24" becomes "9" while the other three stay.
  // The parsed number is not needed, since the schedule is stored as text.
  if (!InRange(v.StartHour, 0, 23, unused)) v.StartHour = "9";
  if (!InRange(v.EndHour, 0, 23, unused)) v.EndHour = "18";
  if (!InRange(v.StartMin, 0, 59, unused)) v.StartMin = "00";
  if (!InRange(v.EndMin, 0, 59, unused)) v.EndMin = "00";
  LockHold hold(FFilterLock);
  FSchedule = v;
  Changed();
}

HeaderFilterLists ContentProxyFilters::GetHeaderFilterRules() {
  HeaderFilterLists lists;
  LockHold hold(FFilterLock);
  for (const std::string& rule : FRequestRules) {
    HeaderRule r = SplitRule(rule);
    lists.RequestNames.push_back(std::move(r.Name));
    lists.RequestValues.push_back(std::move(r.Value));
  }
  for (const std::string& rule : FResponseRules) {
    HeaderRule r = SplitRule(rule);
    lists.ResponseNames.push_back(std::move(r.Name));
    lists.ResponseValues.push_back(std::move(r.Value));
  }
  return lists;
}

void ContentProxyFilters::SetHeaderFilterRules(const HeaderFilterLists& lists) {
  LockHold hold(FFilterLock);
  // Both rule sets change under one hold, so a reader cannot get new request rules with old
  // response rules.
  BuildRules(lists.RequestNames, lists.RequestValues, FRequestRules);
  BuildRules(lists.ResponseNames, lists.ResponseValues, FResponseRules);
  Changed();
}

void ContentProxyFilters::GetHeaderRulesForMatching(std::vector<HeaderRule>& request,
                                                    std::vector<HeaderRule>& response) {
  // Takes the lock inside and returns a copy, so the lower-casing below runs without it. Names and
  // values come in equal numbers, which lets one index serve both.
  const HeaderFilterLists lists = GetHeaderFilterRules();
  const auto lower = [](const std::vector<std::string>& names,
                        const std::vector<std::string>& values, std::vector<HeaderRule>& out) {
    out.clear();
    for (size_t i = 0; i < names.size(); ++i) {
      out.push_back({platform::LowerCase(names[i]), platform::LowerCase(values[i])});
    }
  };
  lower(lists.RequestNames, lists.RequestValues, request);
  lower(lists.ResponseNames, lists.ResponseValues, response);
}

FilterSnapshot ContentProxyFilters::GetFilterSnapshot() {
  FilterSnapshot s;
  LockHold hold(FFilterLock);
  // Only whether the list filters are on is copied, not their entries; CheckTargetDomain and
  // CheckTargetCountry read those from the live lists.
  s.TargetDomainOn = FDomainListMode >= 0;
  s.TargetCountryOn = FCountryListMode >= 0;
  s.URLFilterOn = FContent.URLFilterEnabled;
  s.ContentFilterOn = FContent.ContentFilterEnabled;
  s.URLKeywords = FContent.URLKeywords;
  s.ContentKeywords = FContent.ContentKeywords;
  s.Schedule.Enabled = FSchedule.Enabled;
  s.Schedule.OnlyWeekdays = FSchedule.OnlyWeekdays;
  // Stored texts were checked when set; a file edited by hand falls back to the defaults.
  if (!InRange(FSchedule.StartHour, 0, 23, s.Schedule.StartHour)) s.Schedule.StartHour = 9;
  if (!InRange(FSchedule.StartMin, 0, 59, s.Schedule.StartMin)) s.Schedule.StartMin = 0;
  if (!InRange(FSchedule.EndHour, 0, 23, s.Schedule.EndHour)) s.Schedule.EndHour = 18;
  if (!InRange(FSchedule.EndMin, 0, 59, s.Schedule.EndMin)) s.Schedule.EndMin = 0;
  return s;
}

// ---- Load and save -----------------------------------------------------------------------------

void ContentProxyFilters::LoadFilters() {
  IniHold ini(FSite.GetProxyName());
  // Without the ini file the present settings stay in force and Changed() is not called.
  if (!ini) return;
  const std::string& s = FSite.GetSiteSectionName();
  const auto flag = [&ini, &s](const char* key, int32_t fallback) {
    int32_t n = 0;
    // A missing key or a text that is no number gives the fallback; otherwise any number but 0
    // counts as true.
    return (platform::TryStrToInt(ini->ReadString(s, key, ""), n) ? n : fallback) != 0;
  };
  LockHold hold(FFilterLock);
  try {
    // The callbacks below only add entries, so without clearing, a reload would keep those removed
    // from the file.
    FCountryList.Clear();
    FDomainList.Clear();
    modelists::ReadList(*ini, s, "FilterCountryList", "", FCountryListMode, FStoredCountryCount,
                        [this](const std::string& entry) { FCountryList.Add(entry); });
    modelists::ReadList(*ini, s, "FilterDomainList", "", FDomainListMode, FStoredDomainCount,
                        [this](const std::string& entry) {
                          // Add would append at the end, because this list does not sort itself.
                          modelists::InsertSorted(FDomainList, entry);
                        });
    FContent.URLFilterEnabled = flag("URLFilterEnabled", 0);
    FContent.ContentFilterEnabled = flag("ContentFilterEnabled", 0);
    FContent.URLKeywords = ini->ReadString(s, "URLFilterKeywords", "");
    FContent.ContentKeywords = ini->ReadString(s, "ContentFilterKeywords", "");
    FSchedule.Enabled = flag("FilterScheduleEnabled", 0);
    FSchedule.OnlyWeekdays = flag("ScheduleForOnlyWeekdays", 1);
    // The four times are taken as they stand in the file; GetFilterSnapshot checks their ranges
    // when it turns them into numbers.
    FSchedule.StartHour = ini->ReadString(s, "ScheduleStartHour", "9");
    FSchedule.StartMin = ini->ReadString(s, "ScheduleStartMin", "00");
    FSchedule.EndHour = ini->ReadString(s, "ScheduleEndHour", "18");
    FSchedule.EndMin = ini->ReadString(s, "ScheduleEndMin", "00");
    FRequestRules = platform::ParseCommaText(ini->ReadString(s, "HeaderFilterRequestRules", ""));
    FResponseRules = platform::ParseCommaText(ini->ReadString(s, "HeaderFilterResponseRules", ""));
  } catch (const platform::Exception&) {
  }
  // Also reached after a caught exception, since values read before it have already replaced the
  // old ones.
  Changed();
}

bool ContentProxyFilters::SaveFilters() {
  IniHold ini(FSite.GetProxyName());
  if (!ini) return false;
  const std::string& s = FSite.GetSiteSectionName();
  LockHold hold(FFilterLock);
  try {
    // WriteList gets the count from the last load or save, and its result is kept for the next
    // save.
    FStoredCountryCount = modelists::WriteList(*ini, s, "FilterCountryList", FCountryListMode,
                                               FStoredCountryCount, FCountryList);
    FStoredDomainCount = modelists::WriteList(*ini, s, "FilterDomainList", FDomainListMode,
                                              FStoredDomainCount, FDomainList);
    ini->WriteString(s, "URLFilterEnabled", FContent.URLFilterEnabled ? "1" : "0");
    ini->WriteString(s, "ContentFilterEnabled", FContent.ContentFilterEnabled ? "1" : "0");
    ini->WriteString(s, "URLFilterKeywords", FContent.URLKeywords);
    ini->WriteString(s, "ContentFilterKeywords", FContent.ContentKeywords);
    ini->WriteString(s, "FilterScheduleEnabled", FSchedule.Enabled ? "1" : "0");
    ini->WriteString(s, "ScheduleForOnlyWeekdays", FSchedule.OnlyWeekdays ? "1" : "0");
    ini->WriteString(s, "ScheduleStartHour", FSchedule.StartHour);
    ini->WriteString(s, "ScheduleStartMin", FSchedule.StartMin);
    ini->WriteString(s, "ScheduleEndHour", FSchedule.EndHour);
    ini->WriteString(s, "ScheduleEndMin", FSchedule.EndMin);
    ini->WriteString(s, "HeaderFilterRequestRules", platform::CommaTextOf(FRequestRules));
    ini->WriteString(s, "HeaderFilterResponseRules", platform::CommaTextOf(FResponseRules));
    // Stands after the last write and inside the try, so a platform::Exception thrown here makes
    // the save report a failure just as one from a write does.
    UpdateIniFile(ini);
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(FSite.GetProxyName(), e);
  }
  return true;
}

}  // namespace zv
