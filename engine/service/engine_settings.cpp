// The engine-wide settings of "ZV.ini": the lists of sites and content proxies, the cache's
// sizes and folder, the upstream proxy of the engine's own HTTP clients, the WAN-address getter
// list, and the older cache-verification settings handed to every proxy once.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "engine/core/address_utils.h"
#include "engine/core/header_constants.h"
#include "engine/core/path_utils.h"
#include "engine/core/settings_file.h"
#include "engine/core/system_utils.h"
#include "engine/core/text_utils.h"
#include "engine/service/content_proxy_commands.h"
#include "engine/service/server_container.h"
#include "platform/os/files.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

constexpr char kWebListeners[] = "Web Listeners";
constexpr char kContentWebListeners[] = "Content Web Listeners";
constexpr std::uint64_t kMiB = 1048576;

// A cache size kept in MiB, as bytes. Sizes are 64-bit; a negative value, or one too large to
// count in bytes, takes the default instead of wrapping round to a huge limit.
std::uint64_t CacheSizeSetting(const platform::TMemIniFile& ini, std::string_view key,
                               std::int64_t defaultMiB) {
  constexpr auto MaxMiB =
      static_cast<std::int64_t>(std::numeric_limits<std::int64_t>::max() / kMiB);
  std::int64_t value = ini.ReadInt64(ServerDataSection, key, defaultMiB);
  if (value < 0 || value > MaxMiB) value = defaultMiB;
  return static_cast<std::uint64_t>(value) * kMiB;
}

// Settings files an older installation kept elsewhere: {from, to}, each copied only while the
// target is missing. Linux installations of older versions do not exist, so there is nothing.
const std::vector<std::pair<std::string, std::string>>& OldInstallationCopies() {
  static const std::vector<std::pair<std::string, std::string>> copies;
  return copies;
}

// The names of a listener section as the load reads them: for i from 0 to count - 1 the key
// named by i, "0" when that key is missing. Only the keys that exist are looked at, so a
// damaged "Count" of a billion costs nothing; a missing key still yields "0" at its place
// (repeated "0" names are refused as duplicates by the caller anyway).
std::vector<std::string> ReadListenerNames(const platform::TMemIniFile& ini, const char* section,
                                           std::int32_t count) {
  std::vector<std::int64_t> present;
  for (const std::string& key : ini.ReadSection(section)) {
    std::int64_t index = 0;
    if (platform::TryStrToInt64(key, index) && index >= 0 && index < count &&
        platform::IntToStr(index) == key) {
      present.push_back(index);
    }
  }
  std::sort(present.begin(), present.end());
  std::vector<std::string> names;
  std::int64_t next = 0;
  for (std::int64_t index : present) {
    if (index > next) names.emplace_back("0");  // at least one missing key before this one
    names.push_back(ini.ReadString(section, platform::IntToStr(index), "0"));
    next = index + 1;
  }
  if (next < count) names.emplace_back("0");
  return names;
}

// Tells the operator at start when the disk cache cannot store in its folder: a path that is
// not a folder, a folder that cannot be written, a disk without room. The cache still runs; its
// writes fail one by one until the folder is mended.
void ReportUnusableCacheFolder(const std::string& folder) {
  struct stat st{};
  std::string why;
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return;  // made at the first store
    why = std::string("cannot be reached: ") + std::strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    why = "is not a folder";
  } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    why = std::string("cannot be written: ") + std::strerror(errno);
  } else if (struct statvfs disk{}; ::statvfs(folder.c_str(), &disk) == 0 && disk.f_bavail == 0) {
    why = "is on a full disk";
  }
  if (!why.empty()) {
    ReportSettingsProblem("Default", ServerDataSection, "DiskCacheFolder",
                          "\"" + folder + "\" " + why + ": the disk cache stores nothing there");
  }
}

}  // namespace

void serverContainer::LoadSettings() {
  IniHold ini("Default");
  if (ini == nullptr) return;
  std::int32_t siteCount = 0;
  std::int32_t contentCount = 0;
  std::vector<std::string> siteNames;
  std::vector<std::string> contentNames;
  try {
    siteCount = ini->ReadInteger(kWebListeners, "Count", -1);
    siteNames = ReadListenerNames(*ini, kWebListeners, siteCount);
    contentCount = ini->ReadInteger(kContentWebListeners, "Count", -1);
    contentNames = ReadListenerNames(*ini, kContentWebListeners, contentCount);

    SetCacheTotalLimits(CacheSizeSetting(*ini, CacheSizeKey, 256),
                        CacheSizeSetting(*ini, "DiskCacheSize", 4 * 1000));
    SetCacheObjectLimits(CacheSizeSetting(*ini, "CacheMaxFileSize", 32),
                         CacheSizeSetting(*ini, "DiskCacheMaxFileSize", 1000));
    FCacheSettings.diskFolder =
        ini->ReadString(ServerDataSection, "DiskCacheFolder", JoinPath(GetProgramFolder(), "cache"));
    if (cache) cache->SetDiskCacheFolder(FCacheSettings.diskFolder);
    ReportUnusableCacheFolder(FCacheSettings.diskFolder);

    const std::int32_t verify = ini->ReadInteger(ServerDataSection, "VerifyFrequencyOverride", -1);
    verifyFrequencyUnset = verify < 0;
    if (!verifyFrequencyUnset) {
      verifyFrequencyOverride = verify != 0;
      if (ini->ReadInteger(ServerDataSection, "VerifyFrequencyStandard365", 1) != 0) {
        verifyFrequencyTypes.assign(std::begin(kStandardVerifyFrequencyTypes),
                                    std::end(kStandardVerifyFrequencyTypes));
      } else {
        verifyFrequencyTypes = platform::ParseCommaText(ini->ReadString(ServerDataSection, "VerifyFrequencyTypes", ""));
      }
    }

    ipGetterListURL = ini->ReadString(ServerDataSection, "IPGetterListURL", "");
    ipGetterURLs = platform::ParseCommaText(ini->ReadString(ServerDataSection, "IPGetterURLList", ""));
    // A malformed time ends the load here, as any conversion error does.
    ipGetterListTime = platform::StrToFloat(ini->ReadString(ServerDataSection, "IPGetterURLTime", "0"));

    useProxyChain = ini->ReadInteger(ServerDataSection, "UseProxyChain", 0) != 0;
    proxyIP = ini->ReadString(ServerDataSection, "ProxyIP", "");
    proxyPort = ini->ReadString(ServerDataSection, "ProxyPort", "");
    // What SET_HTTP_CLIENT_PROXY_DATA would refuse is not kept, so its GET never shows it.
    if (!proxyIP.empty() && !IsHostNameOrAddress(proxyIP)) {
      ReportSettingsProblem("Default", ServerDataSection, "ProxyIP",
                            "\"" + proxyIP +
                                "\" is neither a host name nor an IP address: "
                                "no upstream proxy host is used");
      proxyIP.clear();
    }
    int32_t portNumber = 0;
    if (!proxyPort.empty() &&
        (!platform::TryStrToInt(proxyPort, portNumber) || portNumber < 1 || portNumber > 65535)) {
      ReportSettingsProblem("Default", ServerDataSection, "ProxyPort",
                            "\"" + proxyPort + "\" is not a port (1..65535): none is used");
      proxyPort.clear();
    }
    proxyUsername = ini->ReadString(ServerDataSection, "ProxyUsername", "");
    proxyPassword = InvertTextBytes(ini->ReadString(ServerDataSection, "ProxyPassword", ""));
    (void)ini->ReadString(ServerDataSection, std::string("OldCacheURLs") + ProductVersion, "1");
  } catch (const platform::Exception&) {
    // The values read so far stay; the rest keep their defaults.
  }
  // Closed before the sites open their own files.
  ini.Close();

  // Names that differ only in letter case select one settings file: a second entry would be a
  // second owner of the first one's file.
  const auto sayTwice = [](const char* what, const std::string& name, const char* section) {
    ShowErrorBox(std::string(what) + " \"" + name + "\" skipped: [" + section + "] of " +
                     SettingsFilePath("Default") + " names it twice (letter case aside).",
                 false);
  };
  if (siteCount == -1) {
    AddReverseProxy("Default", false);
  } else {
    for (const std::string& name : siteNames) {
      if (!AddReverseProxy(name, false)) sayTwice("Site", name, kWebListeners);
    }
  }
  if (contentCount == -1) {
    AddContentProxy("Default", false);
  } else {
    for (const std::string& name : contentNames) {
      // The name is part of the proxy's settings file's name.
      if (!IsStorableProxyName(name)) {
        ShowErrorBox("Content proxy \"" + name + "\" skipped: its name holds \"/\" or a control "
                     "character.", false);
        continue;
      }
      if (!AddContentProxy(name, false)) sayTwice("Content proxy", name, kContentWebListeners);
    }
  }
  if (cache) cache->LoadDiskCacheIndex();
}

bool serverContainer::SaveSettings() {
  IniHold ini("Default");
  if (ini == nullptr) {
    ShowErrorBox("Engine settings not saved: " + SettingsFilePath("Default") + " cannot be read.",
                 false);
    return false;
  }
  bool saved = true;
  try {
    const std::string before = ini->GetText();
    ini->WriteInteger(kWebListeners, "Count", static_cast<std::int32_t>(reverseProxies.size()));
    for (size_t i = 0; i < reverseProxies.size(); ++i) {
      ini->WriteString(kWebListeners, platform::IntToStr(static_cast<std::int64_t>(i)), reverseProxies[i]->name);
    }
    ini->WriteInteger(kContentWebListeners, "Count", static_cast<std::int32_t>(contentProxies.size()));
    for (size_t i = 0; i < contentProxies.size(); ++i) {
      ini->WriteString(kContentWebListeners, platform::IntToStr(static_cast<std::int64_t>(i)), contentProxies[i]->name);
    }
    std::uint64_t ramTotal = 0, diskTotal = 0, ramLargest = 0, diskLargest = 0;
    GetCacheTotalLimits(ramTotal, diskTotal);
    GetCacheObjectLimits(ramLargest, diskLargest);
    ini->WriteString(ServerDataSection, CacheSizeKey, platform::UIntToStr(ramTotal / kMiB));
    ini->WriteString(ServerDataSection, "DiskCacheSize", platform::UIntToStr(diskTotal / kMiB));
    ini->WriteString(ServerDataSection, "DiskCacheFolder", GetDiskCacheFolder());
    ini->WriteString(ServerDataSection, "CacheMaxFileSize", platform::UIntToStr(ramLargest / kMiB));
    ini->WriteString(ServerDataSection, "DiskCacheMaxFileSize", platform::UIntToStr(diskLargest / kMiB));
    ini->WriteString(ServerDataSection, "IPGetterURLList", platform::CommaTextOf(ipGetterURLs));
    ini->WriteString(ServerDataSection, "IPGetterURLTime", platform::FloatToStr(ipGetterListTime));
    ini->WriteString(ServerDataSection, "IPGetterListURL", ipGetterListURL);
    ini->WriteBool(ServerDataSection, "UseProxyChain", useProxyChain);
    ini->WriteString(ServerDataSection, "ProxyIP", proxyIP);
    ini->WriteString(ServerDataSection, "ProxyPort", proxyPort);
    ini->WriteString(ServerDataSection, "ProxyUsername", proxyUsername);
    // A password whose inverted bytes hold a line break cannot be stored on one line: the stored
    // value stays as it was instead of the whole save failing.
    const std::string storedPassword = InvertTextBytes(proxyPassword);
    if (platform::TMemIniFile::IsStorableValue(storedPassword)) {
      ini->WriteString(ServerDataSection, "ProxyPassword", storedPassword);
    }
    ini->WriteString(ServerDataSection, std::string("OldCacheURLs") + ProductVersion, "0");
    ini->WriteString(ServerDataSection, "VerifyFrequencyOverride", "-1");
    ini->WriteString("HTTPServerData", "v66FirstRun", "0");
    // Nothing changed, nothing written: a command that changes nothing cannot fail on a full
    // disk.
    if (ini->GetText() != before) UpdateIniFile(ini);
  } catch (const platform::Exception& e) {
    // The file on disk stays as it was.
    ShowErrorBox(std::string("Engine settings not saved: ") + e.what(), false);
    saved = false;
  }
  return saved;
}

void serverContainer::MigrateOldSettings() {
  IniHold ini("Default");
  if (ini == nullptr) return;
  try {
    if (ini->ReadInteger(ServerDataSection, "Kestronav73", 1) != 0) {
      for (const auto& [from, to] : OldInstallationCopies()) platform::CopyFileIfMissing(from, to);
    }
  } catch (const platform::Exception&) {
  }
}

}  // namespace zv
