// ContentProxyFilters: what a content proxy refuses by what is asked for. The target-site lists
// (target country, target domain; the shape of the client lists, modelists), the URL and page
// content keywords with the daily filter schedule, and the request and response header rules;
// with their keys in "CProxyServerData" and the tests the connections apply to their copies.
//
// Threads: the accessors, loads and saves on the service thread; CheckTargetDomain,
// CheckTargetCountry and GetFilterSnapshot on worker threads.
// Locks: FFilterLock guards everything here; it is a leaf (taken after the settings-file lock,
// never while another lock of the store is held). Generation() is read without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vcl/critical_section.h"
#include "platform/vcl/string_list.h"

namespace zv {

class SiteIdentity;

// The daily window of the URL and content filters, as numbers.
struct FilterSchedule {
  bool Enabled = false;
  bool OnlyWeekdays = true;
  int StartHour = 9, StartMin = 0, EndHour = 18, EndMin = 0;
};

// True when the filters apply at that moment: always while the schedule is off; otherwise on
// weekdays only when asked (dayOfWeek 1 Monday .. 7 Sunday, above 5 is the weekend), from the
// start minute up to but not including the end minute; a start after the end crosses midnight,
// an equal start and end is the whole day.
bool IsInsideFilterSchedule(const FilterSchedule& schedule, int dayOfWeek, int hour, int minute);
// The same on the local clock now.
bool IsInsideFilterSchedule(const FilterSchedule& schedule);

// The schedule as stored and shown (texts).
struct FilterScheduleTexts {
  bool Enabled = false;
  bool OnlyWeekdays = true;
  std::string StartHour = "9", StartMin = "00", EndHour = "18", EndMin = "00";
};

// The switches and keyword texts (";"-separated, stored as given).
struct ContentFilterTexts {
  bool URLFilterEnabled = false;
  bool ContentFilterEnabled = false;
  std::string URLKeywords, ContentKeywords;
};

// The header rules as they travel: item i of a name list and of its value list form rule i.
struct HeaderFilterLists {
  std::vector<std::string> RequestNames, RequestValues, ResponseNames, ResponseValues;
};

// One header rule, lower-cased, as the connections match it.
struct HeaderRule {
  std::string Name, Value;
};

// What a connection copies (at most once a second, and at once after a change).
struct FilterSnapshot {
  bool TargetDomainOn = false;
  bool TargetCountryOn = false;
  bool URLFilterOn = false;
  bool ContentFilterOn = false;
  std::string URLKeywords, ContentKeywords;
  FilterSchedule Schedule;
};

// A request header line refused by a rule: its name (before the first ":") and value (after it,
// leading and trailing blanks skipped) equal a rule's, letter case ignored.
bool RequestHeaderLineMatches(std::string_view line, const std::vector<HeaderRule>& rules);
// A response header line with more than one character after its first ":" refused by a rule:
// the name before the ":", the value from the second character after it, letter case ignored.
bool ResponseHeaderLineMatches(std::string_view line, const std::vector<HeaderRule>& rules);

class ContentProxyFilters {
 public:
  explicit ContentProxyFilters(SiteIdentity& site);
  ContentProxyFilters(const ContentProxyFilters&) = delete;
  ContentProxyFilters& operator=(const ContentProxyFilters&) = delete;

  // ---- Target lists -----------------------------------------------------------------------------
  void ClearFilterCountryList();
  // Adds the country (sorted, letter case ignored, a name present once); always true.
  bool AddFilterCountryListEntry(const std::string& country);
  void SetFilterCountryListMode(int32_t mode);
  int32_t GetFilterCountryListMode();
  void GetFilterCountryList(platform::TStringList& list);
  void ClearFilterDomainList();
  // Skips an empty pattern and one already present (letter case ignored); false then.
  bool AddFilterDomainListEntry(const std::string& pattern);
  void SetFilterDomainListMode(int32_t mode);
  int32_t GetFilterDomainListMode();
  void GetFilterDomainList(platform::TStringList& list);

  // Host names compare lower-cased without a trailing dot.
  bool CheckTargetDomain(const std::string& host);
  // `address` is the numeric target address; a non-public one counts as "LAN Subnet".
  bool CheckTargetCountry(const std::string& country, const std::string& address);

  // ---- URL and content keywords, schedule, header rules ---------------------------------------
  ContentFilterTexts GetContentFilterSettings();
  void SetContentFilterSettings(const ContentFilterTexts& values);
  FilterScheduleTexts GetFilterSchedule();
  // Stores the values; an hour that is not a number 0..23 becomes "9" (start) or "18" (end), a
  // minute that is not a number 0..59 becomes "00".
  void SetFilterSchedule(const FilterScheduleTexts& values);
  // Each rule split at its first ":" (a rule without one is both name and value).
  HeaderFilterLists GetHeaderFilterRules();
  // As many rules per direction as the shorter list of its pair holds.
  void SetHeaderFilterRules(const HeaderFilterLists& lists);
  // The rules lower-cased, for a listener's snapshot.
  void GetHeaderRulesForMatching(std::vector<HeaderRule>& request, std::vector<HeaderRule>& response);

  FilterSnapshot GetFilterSnapshot();
  // Raised by every change; connections compare it to refresh their copy at once.
  uint64_t Generation() const { return FGeneration.load(std::memory_order_acquire); }

  // Within the load and save pattern of the store (the settings-file lock, then FFilterLock).
  void LoadFilters();
  bool SaveFilters();

 private:
  void Changed() { FGeneration.fetch_add(1, std::memory_order_acq_rel); }

  SiteIdentity& FSite;
  std::atomic<uint64_t> FGeneration{1};
  platform::TCriticalSection FFilterLock;
  // Guarded by FFilterLock.
  platform::TStringList FCountryList;  // sorted, letter case ignored, duplicates ignored
  int32_t FCountryListMode = -1;
  platform::TStringList FDomainList;   // ascending order, letter case ignored
  int32_t FDomainListMode = -1;
  int32_t FStoredCountryCount = 0;
  int32_t FStoredDomainCount = 0;
  ContentFilterTexts FContent;
  FilterScheduleTexts FSchedule;
  std::vector<std::string> FRequestRules;   // "name:value"
  std::vector<std::string> FResponseRules;
};

}  // namespace zv
