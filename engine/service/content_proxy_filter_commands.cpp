// The administration commands of a content proxy's rule lists and filters: the three client
// access lists and the two target lists (SET/GET ..._MODE_DATA, the pattern of the sites' list
// commands), the URL and content keywords, the filter schedule and the header rules.
//
// Every SET saves the proxy's settings file at once; a value a settings line cannot hold is
// refused whole (`result` "false" where the reply has one, nothing stored, the reason logged);
// a failed save puts the old values back and answers "false". A schedule time is an hour of
// 0..23 and a minute of 0..59 in one or two digits, kept as sent (GET answers it so); an empty
// one falls back to 9:00 and 18:00 as the store does, any other text is refused.
//
// Threads: the service thread.
#include "engine/admin/mode_list_commands.h"
#include "engine/admin/site_command_fields.h"
#include "engine/content_proxy/content_proxy.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/service/content_proxy_commands.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

using Store = ContentProxyPermissions;

constexpr int32_t kLastHour = 23;
constexpr int32_t kLastMinute = 59;
using StoreList = ModeList<Store>;

bool SaveStore(Store& store) { return store.SaveSettings(); }

constexpr StoreList kClientAddressList = {
    SelectAddressPatterns,
    [](Store& s, int32_t mode) { s.GetClientAccessLists().SetIPListMode(mode); },
    [](Store& s) { return s.GetClientAccessLists().GetIPListMode(); },
    [](Store& s) { s.GetClientAccessLists().ClearIPList(); },
    [](Store& s, const std::string& e) { s.GetClientAccessLists().AddIPListEntry(e); },
    [](Store& s, platform::TStringList& l) { s.GetClientAccessLists().GetIPList(l); },
    SaveStore,
};
constexpr StoreList kClientCountryList = {
    SelectStorable,
    [](Store& s, int32_t mode) { s.GetClientAccessLists().SetCountryListMode(mode); },
    [](Store& s) { return s.GetClientAccessLists().GetCountryListMode(); },
    [](Store& s) { s.GetClientAccessLists().ClearCountryList(); },
    [](Store& s, const std::string& e) { s.GetClientAccessLists().AddCountryListEntry(e); },
    [](Store& s, platform::TStringList& l) { s.GetClientAccessLists().GetCountryList(l); },
    SaveStore,
};
constexpr StoreList kClientDomainList = {
    SelectStorable,
    [](Store& s, int32_t mode) { s.GetClientAccessLists().SetDomainListMode(mode); },
    [](Store& s) { return s.GetClientAccessLists().GetDomainListMode(); },
    [](Store& s) { s.GetClientAccessLists().ClearDomainList(); },
    [](Store& s, const std::string& e) { s.GetClientAccessLists().AddDomainListEntry(e); },
    [](Store& s, platform::TStringList& l) { s.GetClientAccessLists().GetDomainList(l); },
    SaveStore,
};
constexpr StoreList kTargetCountryList = {
    SelectStorable,
    [](Store& s, int32_t mode) { s.GetFilters().SetFilterCountryListMode(mode); },
    [](Store& s) { return s.GetFilters().GetFilterCountryListMode(); },
    [](Store& s) { s.GetFilters().ClearFilterCountryList(); },
    [](Store& s, const std::string& e) { s.GetFilters().AddFilterCountryListEntry(e); },
    [](Store& s, platform::TStringList& l) { s.GetFilters().GetFilterCountryList(l); },
    SaveStore,
};
constexpr StoreList kTargetDomainList = {
    SelectStorable,
    [](Store& s, int32_t mode) { s.GetFilters().SetFilterDomainListMode(mode); },
    [](Store& s) { return s.GetFilters().GetFilterDomainListMode(); },
    [](Store& s) { s.GetFilters().ClearFilterDomainList(); },
    [](Store& s, const std::string& e) { s.GetFilters().AddFilterDomainListEntry(e); },
    [](Store& s, platform::TStringList& l) { s.GetFilters().GetFilterDomainList(l); },
    SaveStore,
};

template <const StoreList& List>
void SetList(const ContentProxyCall& call) {
  SetListModeData(List, call.NeedProxy().Permissions(), call.Request, call.Reply);
}

template <const StoreList& List>
void GetList(const ContentProxyCall& call) {
  GetListModeData(List, call.NeedProxy().Permissions(), call.Reply);
}

// The first of the texts a settings line cannot hold, or null.
const std::string* FirstUnstorable(std::initializer_list<const std::string*> texts) {
  for (const std::string* text : texts) {
    if (!platform::TMemIniFile::IsStorableValue(*text)) return text;
  }
  return nullptr;
}

// Applies `set(value)`, saves, and on a failed save applies `set(before)` and refuses.
template <class Value, class Setter>
bool StoreAndSave(const ContentProxyCall& call, ContentProxy& proxy, const Value& value,
                  const Value& before, Setter set) {
  set(value);
  if (!call.Save(proxy)) {
    set(before);
    call.Refuse(NotSavedReason(call.Request));
    return false;
  }
  return true;
}

void SetContentFilterSettings(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  ContentProxyFilters& filters = proxy.Permissions().GetFilters();
  ContentFilterTexts v;
  v.URLFilterEnabled = ReadBool(call.Request, qbw::urlFilterEnabled);
  v.ContentFilterEnabled = ReadBool(call.Request, qbw::contentFilterEnabled);
  v.URLKeywords = call.Request.GetValue(qbw::urlFilterData);
  v.ContentKeywords = call.Request.GetValue(qbw::contentFilterData);
  if (FirstUnstorable({&v.URLKeywords, &v.ContentKeywords}) != nullptr) {
    call.Refuse("a keyword text holds a line break or control character");
    return;
  }
  const ContentFilterTexts before = filters.GetContentFilterSettings();
  if (!StoreAndSave(call, proxy, v, before,
                    [&filters](const ContentFilterTexts& x) { filters.SetContentFilterSettings(x); })) {
    return;
  }
  call.Reply.SetValue(qbw::result, qbw::True);
}

void GetContentFilterSettings(const ContentProxyCall& call) {
  const ContentFilterTexts v = call.NeedProxy().Permissions().GetFilters().GetContentFilterSettings();
  call.Reply.SetValue(qbw::urlFilterEnabled, BoolWord(v.URLFilterEnabled));
  call.Reply.SetValue(qbw::contentFilterEnabled, BoolWord(v.ContentFilterEnabled));
  call.Reply.SetValue(qbw::urlFilterData, v.URLKeywords);
  call.Reply.SetValue(qbw::contentFilterData, v.ContentKeywords);
}

void SetFilterSchedule(const ContentProxyCall& call) {
  ContentProxy& proxy = call.NeedProxy();
  ContentProxyFilters& filters = proxy.Permissions().GetFilters();
  // An hour or minute is one or two digits and no more than `last`, kept as sent ("07" stays
  // "07"); what is not (a sign, a blank, "$9") is refused as the other fields are.
  const auto time = [&call](std::string_view field, int32_t last, const char* unit) {
    const std::string text = call.Request.GetValue(field);
    if (text.empty()) return text;
    if (text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) > last) {
      throw FieldRefused(field, text, std::string("not ") + unit + " from 0 to " +
                                          std::to_string(last) + " in digits");
    }
    return text;
  };
  FilterScheduleTexts v;
  v.Enabled = ReadBool(call.Request, qbw::scheduleEnabled);
  v.OnlyWeekdays = ReadBool(call.Request, qbw::onlyWeekdays);
  v.StartHour = time(qbw::startHour, kLastHour, "an hour");
  v.StartMin = time(qbw::startMin, kLastMinute, "a minute");
  v.EndHour = time(qbw::endHour, kLastHour, "an hour");
  v.EndMin = time(qbw::endMin, kLastMinute, "a minute");
  const FilterScheduleTexts before = filters.GetFilterSchedule();
  if (!StoreAndSave(call, proxy, v, before,
                    [&filters](const FilterScheduleTexts& x) { filters.SetFilterSchedule(x); })) {
    return;
  }
  call.Reply.SetValue(qbw::result, qbw::True);
}

void GetFilterSchedule(const ContentProxyCall& call) {
  const FilterScheduleTexts v = call.NeedProxy().Permissions().GetFilters().GetFilterSchedule();
  call.Reply.SetValue(qbw::scheduleEnabled, BoolWord(v.Enabled));
  call.Reply.SetValue(qbw::onlyWeekdays, BoolWord(v.OnlyWeekdays));
  call.Reply.SetValue(qbw::startHour, v.StartHour);
  call.Reply.SetValue(qbw::startMin, v.StartMin);
  call.Reply.SetValue(qbw::endHour, v.EndHour);
  call.Reply.SetValue(qbw::endMin, v.EndMin);
}

// An unknown proxy changes nothing and answers nothing (the reply has no field to say so).
void SetHeaderFilterData(const ContentProxyCall& call) {
  ContentProxy* proxy = call.FindProxy();
  if (proxy == nullptr) {
    LogRefusal(call.Request, "no content proxy of that name");
    return;
  }
  ContentProxyFilters& filters = proxy->Permissions().GetFilters();
  HeaderFilterLists v;
  v.RequestNames = platform::ParseCommaText(call.Request.GetValue(qbw::filterRequestHeaderList));
  v.RequestValues = platform::ParseCommaText(call.Request.GetValue(qbw::filterRequestValueList));
  v.ResponseNames = platform::ParseCommaText(call.Request.GetValue(qbw::filterResponseHeaderList));
  v.ResponseValues = platform::ParseCommaText(call.Request.GetValue(qbw::filterResponseValueList));
  for (const auto* list : {&v.RequestNames, &v.RequestValues, &v.ResponseNames, &v.ResponseValues}) {
    for (const std::string& item : *list) {
      // A name holding ":" would be split elsewhere when read back.
      if (!platform::TMemIniFile::IsStorableValue(item) ||
          ((list == &v.RequestNames || list == &v.ResponseNames) &&
           item.find(':') != std::string::npos)) {
        LogRefusal(call.Request, "header rule item \"" + item + "\" cannot be stored");
        return;
      }
    }
  }
  const HeaderFilterLists before = filters.GetHeaderFilterRules();
  StoreAndSave(call, *proxy, v, before,
               [&filters](const HeaderFilterLists& x) { filters.SetHeaderFilterRules(x); });
}

void GetHeaderFilterData(const ContentProxyCall& call) {
  ContentProxy* proxy = call.FindProxy();
  if (proxy == nullptr) return;  // all four fields travel empty
  const HeaderFilterLists v = proxy->Permissions().GetFilters().GetHeaderFilterRules();
  call.Reply.SetValue(qbw::filterRequestHeaderList, platform::CommaTextOf(v.RequestNames));
  call.Reply.SetValue(qbw::filterRequestValueList, platform::CommaTextOf(v.RequestValues));
  call.Reply.SetValue(qbw::filterResponseHeaderList, platform::CommaTextOf(v.ResponseNames));
  call.Reply.SetValue(qbw::filterResponseValueList, platform::CommaTextOf(v.ResponseValues));
}

}  // namespace

const std::vector<ContentProxyCommandEntry>& ContentProxyFilterCommands() {
  static const std::vector<ContentProxyCommandEntry> commands = {
      {qbw::SET_CPROXY_IP_FIREWALL_MODE_DATA, SetList<kClientAddressList>},
      {qbw::GET_CPROXY_IP_FIREWALL_MODE_DATA, GetList<kClientAddressList>},
      {qbw::SET_CPROXY_COUNTRY_FIREWALL_MODE_DATA, SetList<kClientCountryList>},
      {qbw::GET_CPROXY_COUNTRY_FIREWALL_MODE_DATA, GetList<kClientCountryList>},
      {qbw::SET_CPROXY_DOMAIN_FIREWALL_MODE_DATA, SetList<kClientDomainList>},
      {qbw::GET_CPROXY_DOMAIN_FIREWALL_MODE_DATA, GetList<kClientDomainList>},
      {qbw::SET_CPROXY_COUNTRY_FILTER_MODE_DATA, SetList<kTargetCountryList>},
      {qbw::GET_CPROXY_COUNTRY_FILTER_MODE_DATA, GetList<kTargetCountryList>},
      {qbw::SET_CPROXY_DOMAIN_FILTER_MODE_DATA, SetList<kTargetDomainList>},
      {qbw::GET_CPROXY_DOMAIN_FILTER_MODE_DATA, GetList<kTargetDomainList>},
      {qbw::SET_CPROXY_CONTENT_FILTER_SETTINGS, SetContentFilterSettings},
      {qbw::GET_CPROXY_CONTENT_FILTER_SETTINGS, GetContentFilterSettings},
      {qbw::SET_CPROXY_FILTER_SCHEDULE, SetFilterSchedule},
      {qbw::GET_CPROXY_FILTER_SCHEDULE, GetFilterSchedule},
      {qbw::SET_CPROXY_HEADER_FILTER_DATA, SetHeaderFilterData},
      {qbw::GET_CPROXY_HEADER_FILTER_DATA, GetHeaderFilterData},
  };
  return commands;
}

}  // namespace zv
