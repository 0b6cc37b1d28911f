/*
 * Answers per-connection and per-request questions for one site: the client's country, whether an
 * address is left out of the logs, the request limit and answer switches, and the cache behaviour.
 * Country lookups go to FAccess, cache switches and intervals to FCacheBehaviour, and cache
 * exceptions to FCompression; the rest is kept here under FLock, with atomics for some frequent
 * reads. LoadCacheSettings and SaveCacheSettings open the settings file themselves, while
 * ReadGeneralKeys and WriteGeneralKeys use a file their caller has opened and leave its exceptions
 * and the final update to that caller.
 */
#include "engine/proxy/settings/country_cache_settings.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "engine/core/address_utils.h"
#include "engine/core/settings_file.h"
#include "engine/core/text_utils.h"
#include "engine/proxy/settings/family_util.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

using families::WriteKey;

CountryCacheSettings::CountryCacheSettings(SiteIdentity& site, ClientAccessLists& access,
                                           CompressionSettings& compression)
    : FSite(site), FAccess(access), FCompression(compression) {}

void CountryCacheSettings::SetVerifyFrequencyTickSource(TickSource ticks) {
  FCacheBehaviour.SetTickSource(std::move(ticks));
}

CountryCacheSettings::~CountryCacheSettings() = default;

// Makes a get and set pair for a plain field. The lock is needed because worker threads read what
// the service thread writes; the setter stores the value as given.
#define ZV_LOCKED_ACCESSORS(Type, Name, Field, Lock) \
  Type CountryCacheSettings::Get##Name() {           \
    LockHold hold(Lock);                             \
    return Field;                                    \
  }                                                  \
  void CountryCacheSettings::Set##Name(Type value) { \
    LockHold hold(Lock);                             \
    Field = value;                                   \
  }

// Read by every new connection: a word of its own, read without the lock.
bool CountryCacheSettings::GetForceResolveIP2Country() {
  // Relaxed order is enough, as the flag announces no other data, unlike FAnyLoggingExcludedIP.
  return FForceResolveIP2Country.load(std::memory_order_relaxed);
}

void CountryCacheSettings::SetForceResolveIP2Country(bool on) {
  // The store is atomic by itself; the lock keeps it from falling in the middle of the group that
  // ReadGeneralKeys assigns under the same lock.
  LockHold hold(FLock);
  FForceResolveIP2Country.store(on, std::memory_order_relaxed);
}

// Read by every request that goes to a back end: a word of its own, read without the lock.
int32_t CountryCacheSettings::GetXClientCountryHeaderMode() {
  return FXClientCountryHeaderMode.load(std::memory_order_relaxed);
}

void CountryCacheSettings::SetXClientCountryHeaderMode(int32_t mode) {
  LockHold hold(FLock);
  FXClientCountryHeaderMode.store(mode, std::memory_order_relaxed);
}
ZV_LOCKED_ACCESSORS(int32_t, MaxRequestSize, FMaxRequestSize, FLock)
ZV_LOCKED_ACCESSORS(int32_t, ServerStringMode, FServerStringMode, FLock)
ZV_LOCKED_ACCESSORS(bool, ServeStaleCacheFile, FServeStaleCacheFile, FLock)
ZV_LOCKED_ACCESSORS(bool, GoogleAdwordsMode, FGoogleAdwordsMode, FLock)
ZV_LOCKED_ACCESSORS(bool, Accept500AsError, FAccept500AsError, FLock)
ZV_LOCKED_ACCESSORS(bool, IgnoreRequestNoCache, FIgnoreRequestNoCache, FLock)

#undef ZV_LOCKED_ACCESSORS

bool CountryCacheSettings::GetRAMCacheEnabled() { return FCacheBehaviour.GetRAMCacheEnabled(); }
void CountryCacheSettings::SetRAMCacheEnabled(bool on) { FCacheBehaviour.SetRAMCacheEnabled(on); }
bool CountryCacheSettings::GetDiskCacheEnabled() { return FCacheBehaviour.GetDiskCacheEnabled(); }
void CountryCacheSettings::SetDiskCacheEnabled(bool on) { FCacheBehaviour.SetDiskCacheEnabled(on); }
int32_t CountryCacheSettings::GetCacheWaitTimeout() { return FCacheBehaviour.GetCacheWaitTimeout(); }
void CountryCacheSettings::SetCacheWaitTimeout(int32_t milliseconds) {
  FCacheBehaviour.SetCacheWaitTimeout(milliseconds);
}

std::string CountryCacheSettings::LookupClientCountryNameIfForced(const std::string& address) {
  if (!GetForceResolveIP2Country()) return "-";
  return FAccess.LookupClientCountryName(address);
}

std::string CountryCacheSettings::LookupAndStoreClientCountryName(const std::string& address,
                                                                  std::string& country) {
  country = FAccess.LookupClientCountryName(address);
  return country;
}

// The variable must start as "-", the mark for not yet looked up: in mode 2 any other text, even
// an empty one, is returned as it is. The first lookup in mode 2 fills it, and later calls reuse
// it unless the answer was itself "-". Mode 1 neither reads nor changes it.
std::string CountryCacheSettings::GetXClientCountryHeaderValue(const std::string& address,
                                                               std::string& country) {
  switch (GetXClientCountryHeaderMode()) {
    case 1:
      return FAccess.LookupClientCountryCode(address);
    case 2:
      if (country != "-") return country;
      country = FAccess.LookupClientCountryName(address);
      return country;
    default:
      return "-";
  }
}

// All entries are checked before anything is stored, so one bad entry leaves the old list in
// force. The message counts from 1: with the third entry refused it ends in "line: 3". On success
// the message is not touched.
bool CountryCacheSettings::SetLoggingExcludedIPs(const std::string& commaText,
                                                 std::string& message) {
  std::vector<std::string> entries = platform::ParseCommaText(commaText);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (ClassifyIPAddress(entries[i]) == 6) {
      message = "IP address invalid in line: " + std::to_string(i + 1);
      return false;
    }
  }
  // std::unique drops only equal neighbours and IsLoggingExcludedIP uses a binary search, so both
  // need the sort. As text, "b,a,b" becomes "a,b,b" and then "a,b".
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  LockHold hold(FLock);
  FLoggingExcludedIPs = std::move(entries);
  // Stored under the same lock as the list, so the two agree for whoever holds it. A reader that
  // still sees the former false answers without the new list; one that sees true takes the lock
  // and searches the finished list.
  FAnyLoggingExcludedIP.store(!FLoggingExcludedIPs.empty(), std::memory_order_release);
  return true;
}

std::string CountryCacheSettings::GetLoggingExcludedIPs() {
  LockHold hold(FLock);
  return platform::CommaTextOf(FLoggingExcludedIPs);
}

bool CountryCacheSettings::IsLoggingExcludedIP(const std::string& address) {
  // Asked at the end of every logged request: an empty list answers without the lock.
  if (!FAnyLoggingExcludedIP.load(std::memory_order_acquire)) return false;
  LockHold hold(FLock);
  // Compares exact text, case included, so the address must be spelled as in the list.
  return std::binary_search(FLoggingExcludedIPs.begin(), FLoggingExcludedIPs.end(), address);
}

// Each value is fetched under a lock hold of its own, so the result is not a picture of one single
// moment.
SiteCacheSettings CountryCacheSettings::GetCacheSettings() {
  SiteCacheSettings settings;
  settings.VerifyFrequencyOverride = FCacheBehaviour.GetVerifyFrequencyOverride();
  settings.NoExpiresHeaderOverride = FCacheBehaviour.GetNoExpiresHeaderOverride();
  settings.RAMCacheEnabled = FCacheBehaviour.GetRAMCacheEnabled();
  settings.DiskCacheEnabled = FCacheBehaviour.GetDiskCacheEnabled();
  settings.CacheWaitTimeout = FCacheBehaviour.GetCacheWaitTimeout();
  settings.IgnoreRequestNoCache = GetIgnoreRequestNoCache();
  return settings;
}

void CountryCacheSettings::SetVerifyFrequencyOverride(bool override, bool noExpiresHeaderOverride,
                                                      bool keepNoExpires) {
  FCacheBehaviour.SetVerifyFrequencyOverride(override, noExpiresHeaderOverride, keepNoExpires);
}

void CountryCacheSettings::SetVerifyFrequencyTypes(const std::string& commaText) {
  FCacheBehaviour.SetVerifyFrequencyTypes(commaText);
}

void CountryCacheSettings::GetVerifyFrequencySettings(bool& override, bool& noExpiresHeaderOverride,
                                                      std::vector<std::string>& types,
                                                      std::vector<std::string>& seconds) {
  FCacheBehaviour.GetVerifyFrequencySettings(override, noExpiresHeaderOverride, types, seconds);
}

void CountryCacheSettings::SetVerifyFrequencySettings(bool override, bool noExpiresHeaderOverride,
                                                      const std::vector<std::string>& types,
                                                      const std::vector<std::string>& seconds) {
  FCacheBehaviour.SetVerifyFrequencySettings(override, noExpiresHeaderOverride, types, seconds);
}

// userData must point to the CountryCacheSettings object itself, not to its FCacheBehaviour, which
// has a callback of its own. A null gives -1, the same answer as with the override off.
int32_t CountryCacheSettings::VerifyFrequencyCallback(void* userData, const std::string& mimeType,
                                                      bool lockHeld) {
  if (userData == nullptr) return -1;
  return static_cast<CountryCacheSettings*>(userData)->GetVerifyFrequencyForType(mimeType,
                                                                                 lockHeld);
}

void CountryCacheSettings::LoadCacheSettings() {
  // Declared outside the block so that the list is handed to the compression family, which takes
  // its own lock, after the hold on the file has ended. If the file cannot be opened, the return
  // leaves all settings as they were.
  std::string exceptions;
  {
    IniHold ini(FSite.GetProxyName());
    if (!ini) return;
    const std::string& s = FSite.GetSiteSectionName();
    try {
      FCacheBehaviour.ReadKeys(*ini, s);
      exceptions = ini->ReadString(s, "Cache Exception Exceptions", "");
      LockHold hold(FLock);
      FGoogleAdwordsMode = ini->ReadBool(s, "GoogleAdwordsMode", false);
    } catch (const platform::Exception&) {
    }
  }
  FCompression.SetCacheExceptionExtensions(exceptions);
}

bool CountryCacheSettings::SaveCacheSettings() {
  // Fetched before the file is opened, so the compression family's lock is not taken while the
  // file is held.
  const std::string exceptions = FCompression.GetCacheExceptionExtensions();
  IniHold ini(FSite.GetProxyName());
  if (!ini) return false;
  const std::string& s = FSite.GetSiteSectionName();
  try {
    // The callback runs between "VerifyFrequencyTypes" and "Cache Wait Timeout", which puts these
    // two keys in their stored place.
    FCacheBehaviour.WriteKeys(*ini, s, [&] {
      ini->WriteBool(s, "GoogleAdwordsMode", GetGoogleAdwordsMode());
      WriteKey(ini.get(), s, "Cache Exception Exceptions", exceptions);
    });
    UpdateIniFile(ini.get());
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(FSite.GetProxyName(), e);
  }
  return true;
}

// Reads everything into locals first, then assigns under one hold of FLock. An exception from a
// read thus reaches the caller with no field changed, and threads that want the lock do not wait
// for the file.
void CountryCacheSettings::ReadGeneralKeys(platform::TMemIniFile& ini) {
  const std::string& s = FSite.GetSiteSectionName();
  // Values SET_RPROXY_SERVER_OPTIONS refuses are said once and their defaults used.
  const int32_t maxRequestSize = ReadIntegerWithin(ini, s, "MaxRequestSize", 32768, 0, INT32_MAX);
  // Taken over without checking, as stored.
  std::vector<std::string> excluded =
      platform::ParseCommaText(ini.ReadString(s, "Logging Excluded IPs", ""));
  // The stored text may be in any order and hold repeats, but the binary search needs a sorted
  // list.
  std::sort(excluded.begin(), excluded.end());
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  const bool accept500 = ini.ReadBool(s, "Accept500AsError", true);
  const bool ignoreNoCache = ini.ReadBool(s, "IgnoreRequestNoCache", true);
  // Accepts the modes 0 to 2; a stored 3 is replaced by 0, with which the header value is "-".
  const int32_t countryHeader = ReadIntegerWithin(ini, s, "X-Client-Country Header Mode", 0, 0, 2);
  const bool forceCountry = ini.ReadBool(s, "ForceResolveIP2Country", false);
  const int32_t serverString = ini.ReadInteger(s, "ServerStringMode", 0);
  const bool serveStale = ini.ReadBool(s, "ServeStaleCacheFile", false);
  LockHold hold(FLock);
  FMaxRequestSize = maxRequestSize;
  FLoggingExcludedIPs = std::move(excluded);
  FAnyLoggingExcludedIP.store(!FLoggingExcludedIPs.empty(), std::memory_order_release);
  FAccept500AsError = accept500;
  FIgnoreRequestNoCache = ignoreNoCache;
  FXClientCountryHeaderMode.store(countryHeader, std::memory_order_relaxed);
  FForceResolveIP2Country.store(forceCountry, std::memory_order_relaxed);
  FServerStringMode = serverString;
  FServeStaleCacheFile = serveStale;
}

// Holds FLock across all the writes, so the keys come from one moment and no setter changes the
// group halfway.
void CountryCacheSettings::WriteGeneralKeys(platform::TMemIniFile& ini) {
  const std::string& s = FSite.GetSiteSectionName();
  LockHold hold(FLock);
  WriteKey(&ini, s, "Logging Excluded IPs", platform::CommaTextOf(FLoggingExcludedIPs));
  ini.WriteBool(s, "Accept500AsError", FAccept500AsError);
  ini.WriteBool(s, "IgnoreRequestNoCache", FIgnoreRequestNoCache);
  ini.WriteInteger(s, "MaxRequestSize", FMaxRequestSize);
  ini.WriteBool(s, "ForceResolveIP2Country", FForceResolveIP2Country.load());
  ini.WriteInteger(s, "ServerStringMode", FServerStringMode);
  ini.WriteBool(s, "ServeStaleCacheFile", FServeStaleCacheFile);
  ini.WriteInteger(s, "X-Client-Country Header Mode",
                  FXClientCountryHeaderMode.load(std::memory_order_relaxed));
}

}  // namespace zv
