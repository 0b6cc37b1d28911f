// Helpers the site setting families share for their stored form. The scope holders they use
// (LockHold, IniHold, ListHold, SettingsFileHold) are those of engine/core/settings_file.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/settings_file.h"
#include "engine/core/system_utils.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/sys_utils.h"

namespace zv::families {

// Writes one text key. A value that one settings line cannot hold (a line break or NUL) leaves
// the key as it was: one such value must not cost the rest of a save.
inline void WriteKey(platform::TMemIniFile* ini, const std::string& section, const std::string& key,
                     const std::string& value) {
  if (platform::TMemIniFile::IsStorableValue(value)) ini->WriteString(section, key, value);
}

// Logs that a save of the site's settings file failed (the file on disk stays as it was: it is
// replaced whole or not at all) and returns false, the save's result.
inline bool ReportSaveFailure(const std::string& site, const platform::Exception& e) {
  ShowErrorBox("Settings of site \"" + site + "\" not saved: " + e.what(), false);
  return false;
}

// How many of the numbered keys prefix + "0", prefix + "1", ... a stored count may name: the
// count, but at most one beyond the highest index present in the section. Keys that are not
// there all read as the same default, so one of them stands for the rest, and a corrupt count
// costs no unbounded reading or memory.
inline int32_t BoundedKeyCount(const platform::TMemIniFile& ini, const std::string& section,
                               const std::string& prefix, int32_t count) {
  int64_t highest = -1;
  for (const std::string& key : ini.ReadSection(section)) {
    if (key.size() <= prefix.size() || key.size() > prefix.size() + 10 ||
        !platform::SameText(std::string_view(key).substr(0, prefix.size()), prefix)) {
      continue;
    }
    int64_t index = 0;
    bool digits = true;
    for (size_t i = prefix.size(); i < key.size() && digits; ++i) {
      digits = key[i] >= '0' && key[i] <= '9';
      index = index * 10 + (key[i] - '0');
    }
    if (digits && index > highest) highest = index;
  }
  return static_cast<int32_t>(std::min<int64_t>(count, highest + 2));
}

// The thread and socket sizes of a site's or content proxy's listener (ListenerSettings,
// ContentProxySettings) from `section`: one below 0, which the option commands refuse, is said
// once on standard error and its default used.
template <class ListenerSizes>
void ReadListenerSizeKeys(const platform::TMemIniFile& ini, std::string_view section,
                          ListenerSizes& sizes) {
  const auto count = [&](std::string_view key, std::int32_t defaultValue) {
    return ReadIntegerWithin(ini, section, key, defaultValue, 0, INT32_MAX);
  };
  sizes.ClientsPerThread = count("ClientsPerThread", 512);
  sizes.MaxThreadsPooled = count("MaxThreadsPooled", 64);
  sizes.TCPWindowSize = count("TCPWindowSize", 65536);
  sizes.SendBufferSize = count("SendBufferSize", 16384);
  sizes.ReceiveBufferSize = count("ReceiveBufferSize", 16384);
  sizes.SendBulkSize = count("SendBulkSize", 1460);
}

}  // namespace zv::families
