// The SET/GET pair of commands over one list of a store that has a mode and entries (the client
// lists of sites and content proxies, the content proxies' target lists): SET reads `filterMode`
// (-1, 0 or 1; default 0) and `filterData` (comma text), refuses the whole command when an item
// cannot be taken, sets the mode, replaces the entries and saves; a failed save puts the old
// mode and entries back and answers "false". GET answers `filterMode` and `filterData`.
//
// Threads: the service thread. Locks: none of their own; the store's operations take theirs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/admin/site_command_fields.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"
#include "protocol/qb_type_list.h"

namespace zv {

// A list's modes: off, only the listed may pass, the listed are refused.
inline constexpr int32_t kListOff = -1;
inline constexpr int32_t kListRefuses = 1;

// Picks the entries to store from the request's items; false, with the reason, when the
// command must be refused.
using ListItemSelector = bool (*)(const std::vector<std::string>& items,
                                  std::vector<std::string>& entries, std::string& why);

// Address patterns: every item must be one the address list takes (IsValidIPRule); the first
// that is not refuses the command, naming it.
bool SelectAddressPatterns(const std::vector<std::string>& items, std::vector<std::string>& entries,
                           std::string& why);
// Countries and domains: every item, unchecked, as long as the settings file can hold it.
bool SelectStorable(const std::vector<std::string>& items, std::vector<std::string>& entries,
                    std::string& why);

// One list of a store as its two commands use it.
template <class Store>
struct ModeList {
  ListItemSelector Select;
  void (*SetMode)(Store& store, int32_t mode);
  int32_t (*GetMode)(Store& store);
  void (*Clear)(Store& store);
  void (*Add)(Store& store, const std::string& entry);
  void (*Get)(Store& store, platform::TStringList& list);
  bool (*Save)(Store& store);
};

template <class Store>
void SetListModeData(const ModeList<Store>& list, Store& store, const QBData& request,
                     QBData& reply) {
  const int32_t mode = ReadMode(request, qbw::filterMode, 0, kListOff, kListRefuses);
  std::vector<std::string> entries;
  std::string why;
  if (!list.Select(platform::ParseCommaText(request.GetValue(qbw::filterData)), entries, why)) {
    Refuse(request, reply, why);
    return;
  }
  platform::TStringList before;
  list.Get(store, before);
  const int32_t modeBefore = list.GetMode(store);
  const auto apply = [&list, &store](int32_t newMode, const std::vector<std::string>& newEntries) {
    list.SetMode(store, newMode);
    list.Clear(store);
    for (const std::string& entry : newEntries) list.Add(store, entry);
  };
  apply(mode, entries);
  if (!list.Save(store)) {
    apply(modeBefore, before.ToVector());
    Refuse(request, reply, NotSavedReason(request));
    return;
  }
  reply.SetValue(qbw::result, qbw::True);
}

template <class Store>
void GetListModeData(const ModeList<Store>& list, Store& store, QBData& reply) {
  platform::TStringList entries;
  list.Get(store, entries);
  reply.SetValue(qbw::filterMode, platform::IntToStr(list.GetMode(store)));
  reply.SetValue(qbw::filterData, platform::CommaTextOf(entries.ToVector()));
}

}  // namespace zv
