/*
 * Holds a site's cache, country-header, logging-exclusion and request settings, and moves them
 * between memory and the site's ini section. The fields are guarded by FLock, which the methods
 * take for themselves. Country lookups are passed on to the client access lists, and the cache
 * exception extensions live in the compression settings, so loading and saving fetch or hand them
 * over outside FLock. Settings travel in two groups: the cache group opens the ini file itself,
 * while the general group works on an ini file its caller supplies. Verify frequencies are worked
 * out from text lines on demand and memoized for a short time.
 */
#include "engine/reverse_proxy/rules/country_cache_settings.h"

#include <algorithm>
#include <chrono>

#include "engine/core/address_utils.h"
#include "engine/core/text_utils.h"
#include "engine/reverse_proxy/rules/family_util.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

using families::WriteKey;

namespace {

// Each line is a blank-separated list of types, "*", and a number handed out as seconds. The last
// two literals join into one line, so there are three. Order matters where a type is listed twice:
// application/x-shockwave-flash stands in the 60 line before the 3600 one, and the search stops at
// the first line that matches.
const std::vector<std::string> kDefaultVerifyFrequencyLines = {
    "text/html text/xml application/xml text/css application/x-javascript*10",
    "text/plain application/x-shockwave-flash application/binary application/octet-stream*60",
    "image/gif image/jpeg image/png image/bmp audio/mpeg video/mpeg video/x-msvideo video/x-flv "
    "application/x-shockwave-flash application/x-java-applet*3600"};

// Compared with differences of FTicks, so a replacement tick source has to count milliseconds too.
constexpr uint32_t kMemoLifetimeMs = 2000;

}  // namespace

namespace {

// The cast to 32 bits makes the count wrap after about 49.7 days. Differences taken in uint32_t
// stay right across one wrap, so compare ticks by subtraction and not by size.
uint32_t SteadyTicks() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// SteadyTicks is the tick source until SetVerifyFrequencyTickSource replaces it.
CountryCacheSettings::CountryCacheSettings(SiteIdentity& site, ClientAccessLists& access,
                                           CompressionSettings& compression)
    : FSite(site), FAccess(access), FCompression(compression), FTicks(SteadyTicks) {}

// Takes FLock because GetVerifyFrequencyForType calls the source while holding it. For the same
// reason a source must not call back into this object's locking methods. An empty source is
// accepted; the time then reads as 0.
void CountryCacheSettings::SetVerifyFrequencyTickSource(TickSource ticks) {
  LockHold hold(FLock);
  FTicks = std::move(ticks);
}

CountryCacheSettings::~CountryCacheSettings() = default;

// Defines one getter and one setter for a field, each under the lock. The lock covers a single
// call, so two getters in a row may see values from before and after a change; GetCacheSettings
// reads its group under one hold for that reason. Setters store the value unchecked and in memory
// alone: it reaches the ini file with the next save of its group.
#define ZV_LOCKED_ACCESSORS(Type, Name, Field, Lock) \
  Type CountryCacheSettings::Get##Name() {           \
    LockHold hold(Lock);                             \
    return Field;                                    \
  }                                                  \
  void CountryCacheSettings::Set##Name(Type value) { \
    LockHold hold(Lock);                             \
    Field = value;                                   \
  }

ZV_LOCKED_ACCESSORS(bool, ForceResolveIP2Country, FForceResolveIP2Country, FLock)
ZV_LOCKED_ACCESSORS(int32_t, XClientCountryHeaderMode, FXClientCountryHeaderMode, FLock)
ZV_LOCKED_ACCESSORS(int32_t, MaxRequestSize, FMaxRequestSize, FLock)
ZV_LOCKED_ACCESSORS(int32_t, ServerStringMode, FServerStringMode, FLock)
ZV_LOCKED_ACCESSORS(bool, ServeStaleCacheFile, FServeStaleCacheFile, FLock)
ZV_LOCKED_ACCESSORS(bool, GoogleAdwordsMode, FGoogleAdwordsMode, FLock)
ZV_LOCKED_ACCESSORS(bool, Accept500AsError, FAccept500AsError, FLock)
ZV_LOCKED_ACCESSORS(bool, IgnoreRequestNoCache, FIgnoreRequestNoCache, FLock)
ZV_LOCKED_ACCESSORS(bool, RAMCacheEnabled, FRAMCacheEnabled, FLock)
ZV_LOCKED_ACCESSORS(bool, DiskCacheEnabled, FDiskCacheEnabled, FLock)
ZV_LOCKED_ACCESSORS(int32_t, CacheWaitTimeout, FCacheWaitTimeout, FLock)

#undef ZV_LOCKED_ACCESSORS

std::string CountryCacheSettings::LookupClientCountryNameIfForced(const std::string& address) {
  // "-" stands for no country name. GetXClientCountryHeaderValue uses the same mark, so a result
  // from here can be passed on to it as its `country`.
  if (!GetForceResolveIP2Country()) return "-";
  return FAccess.LookupClientCountryName(address);
}

std::string CountryCacheSettings::LookupAndStoreClientCountryName(const std::string& address,
                                                                  std::string& country) {
  // Looks the name up whatever ForceResolveIP2Country says, and replaces what `country` held.
  country = FAccess.LookupClientCountryName(address);
  return country;
}

std::string CountryCacheSettings::GetXClientCountryHeaderValue(const std::string& address,
                                                               std::string& country) {
  // The mode is read through its getter, so FLock is already free again while the access lists are
  // searched.
  switch (GetXClientCountryHeaderMode()) {
    case 1:
      // Mode 1 gives the country code and leaves `country` alone, since that variable holds names.
      return FAccess.LookupClientCountryCode(address);
    case 2:
      // `country` is the caller's memory of an earlier lookup. With "-" the name is looked up and
      // stored there; with a name already in it, that name is returned without a lookup. A lookup
      // that yields "-" is repeated on the next call.
      if (country != "-") return country;
      country = FAccess.LookupClientCountryName(address);
      return country;
    default:
      return "-";
  }
}

bool CountryCacheSettings::SetLoggingExcludedIPs(const std::string& commaText,
                                                 std::string& message) {
  std::vector<std::string> entries = platform::ParseCommaText(commaText);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (ClassifyIPAddress(entries[i]) == 6) {
      message = "IP address invalid in line: " + std::to_string(i + 1);
      return false;
    }
  }
  // IsLoggingExcludedIP uses a binary search, which needs this order. Removing duplicates relies
  // on it too, because std::unique drops just neighbouring equals.
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  // Parsing and sorting are done by now, so the lock is held for no more than the move.
  LockHold hold(FLock);
  FLoggingExcludedIPs = std::move(entries);
  return true;
}

std::string CountryCacheSettings::GetLoggingExcludedIPs() {
  LockHold hold(FLock);
  return platform::CommaTextOf(FLoggingExcludedIPs);
}

bool CountryCacheSettings::IsLoggingExcludedIP(const std::string& address) {
  LockHold hold(FLock);
  // Compares text, not addresses: another spelling of the same IPv6 address is not found.
  return std::binary_search(FLoggingExcludedIPs.begin(), FLoggingExcludedIPs.end(), address);
}

// Copies the fields under one hold, so the result is a consistent picture that the caller can use
// without the lock. IgnoreRequestNoCache is stored with the general keys, the other five with the
// cache settings.
SiteCacheSettings CountryCacheSettings::GetCacheSettings() {
  LockHold hold(FLock);
  SiteCacheSettings settings;
  settings.VerifyFrequencyOverride = FVerifyFrequencyOverride;
  settings.NoExpiresHeaderOverride = FNoExpiresHeaderOverride;
  settings.RAMCacheEnabled = FRAMCacheEnabled;
  settings.DiskCacheEnabled = FDiskCacheEnabled;
  settings.IgnoreRequestNoCache = FIgnoreRequestNoCache;
  settings.CacheWaitTimeout = FCacheWaitTimeout;
  return settings;
}

void CountryCacheSettings::SetVerifyFrequencyOverride(bool override, bool noExpiresHeaderOverride,
                                                      bool keepNoExpires) {
  LockHold hold(FLock);
  FVerifyFrequencyOverride = override;
  // With keepNoExpires the argument noExpiresHeaderOverride is ignored and the stored switch
  // stays.
  if (!keepNoExpires) FNoExpiresHeaderOverride = noExpiresHeaderOverride;
}

// Lines are taken as they come; one without "*" is kept but passed over by
// GetVerifyFrequencySettings. Memoized answers are not dropped here, so a type asked for just
// before can still get its former value for a while.
void CountryCacheSettings::SetVerifyFrequencyTypes(const std::string& commaText) {
  std::vector<std::string> lines = platform::ParseCommaText(commaText);
  LockHold hold(FLock);
  FVerifyFrequencyLines = std::move(lines);
}

void CountryCacheSettings::GetVerifyFrequencySettings(bool& override, bool& noExpiresHeaderOverride,
                                                      std::vector<std::string>& types,
                                                      std::vector<std::string>& seconds) {
  LockHold hold(FLock);
  // Appends to the caller's vectors without clearing them. Both grow together, so equal indexes
  // belong together: "text/css*10" adds "text/css" and "10".
  for (const std::string& line : FVerifyFrequencyLines) {
    const size_t star = line.find('*');
    if (star == std::string::npos) continue;
    types.push_back(line.substr(0, star));
    seconds.push_back(line.substr(star + 1));
  }
  override = FVerifyFrequencyOverride;
  noExpiresHeaderOverride = FNoExpiresHeaderOverride;
}

void CountryCacheSettings::SetVerifyFrequencySettings(bool override, bool noExpiresHeaderOverride,
                                                      const std::vector<std::string>& types,
                                                      const std::vector<std::string>& seconds) {
  LockHold hold(FLock);
  FVerifyFrequencyLines.clear();
  // Stops at the end of the shorter list, so a type without seconds, or seconds without a type, is
  // dropped. The pair "text/css" and "10" is stored as "text/css*10".
  for (size_t i = 0; i < types.size() && i < seconds.size(); ++i) {
    FVerifyFrequencyLines.push_back(types[i] + "*" + seconds[i]);
  }
  FVerifyFrequencyOverride = override;
  FNoExpiresHeaderOverride = noExpiresHeaderOverride;
}

// Answers from the memo where it can, otherwise from the first matching line, and memoizes what it
// found. The argument lockHeld has no influence: FLock is taken here in either case.
int32_t CountryCacheSettings::GetVerifyFrequencyForType(const std::string& mimeType,
                                                        bool lockHeld) {
  (void)lockHeld;
  LockHold hold(FLock);
  std::string value;
  // Handled ahead of the memo, so switching the override off takes effect at once. -1 is the
  // answer without an override.
  if (!FVerifyFrequencyOverride) {
    value = "-1";
  } else {
    const uint32_t now = FTicks ? FTicks() : 0;
    bool found = false;
    for (size_t i = 0; i < FVerifyFrequencyMemo.size(); ++i) {
      if (!platform::SameText(FVerifyFrequencyMemo[i].first, mimeType)) continue;
      // Unsigned subtraction carries over a wrap of the counter: with the stamp at 4294967000 and
      // now at 500 the difference is 796, still within the 2000 ms.
      if (now - FVerifyFrequencyMemoStamp <= kMemoLifetimeMs) {
        value = FVerifyFrequencyMemo[i].second;
        found = true;
      } else {
        // The aged entry has to go because the fresh result is appended below; otherwise the type
        // would be in the memo twice and the old entry found first. The erase shifts the indexes,
        // so the loop must end right after it.
        FVerifyFrequencyMemo.erase(FVerifyFrequencyMemo.begin() + static_cast<std::ptrdiff_t>(i));
      }
      break;
    }
    if (!found) {
      FVerifyFrequencyMemoStamp = now;
      // Stands when no line matches the type, and is memoized like any other result, so unknown
      // types do not search the lines each time either.
      value = "2";
      for (const std::string& line : FVerifyFrequencyLines) {
        if (MatchTypeLine(line, mimeType, value)) break;
      }
      // A full memo is emptied whole instead of dropping single entries. This bounds it however
      // many different types are asked for, at the price of searching the lines again.
      if (FVerifyFrequencyMemo.size() >= MimeTypeMemoCapacity) FVerifyFrequencyMemo.clear();
      FVerifyFrequencyMemo.emplace_back(mimeType, value);
    }
  }
  // Text that is not a number, such as a mistyped value in a line, counts as 2, the same as no
  // match.
  return platform::StrToIntDef(value, 2);
}

// Static form for callers that carry just a pointer. userData must be a CountryCacheSettings, as
// the cast cannot check it; null gives -1, the same answer as with the override off.
int32_t CountryCacheSettings::VerifyFrequencyCallback(void* userData, const std::string& mimeType,
                                                      bool lockHeld) {
  if (userData == nullptr) return -1;
  return static_cast<CountryCacheSettings*>(userData)->GetVerifyFrequencyForType(mimeType,
                                                                                 lockHeld);
}

void CountryCacheSettings::LoadCacheSettings() {
  // Kept in a local so that it can be passed on after the inner block has released both the ini
  // file and FLock. FCompression is thus called with neither held.
  std::string exceptions;
  {
    IniHold ini(FSite.GetProxyName());
    // Without the ini file nothing changes, the exception extensions included.
    if (!ini) return;
    // The ini file is taken before FLock, here and in SaveCacheSettings. Keep that order in new
    // code: two threads taking them in opposite order could block each other.
    LockHold hold(FLock);
    const std::string& s = FSite.GetSiteSectionName();
    try {
      FRAMCacheEnabled = ini->ReadBool(s, "RAMCacheEnabled", true);
      FDiskCacheEnabled = ini->ReadBool(s, "DiskCacheEnabled", true);
      FGoogleAdwordsMode = ini->ReadBool(s, "GoogleAdwordsMode", false);
      FNoExpiresHeaderOverride = ini->ReadBool(s, "NoExpiresHeaderOverride", false);
      FVerifyFrequencyOverride = ini->ReadBool(s, "VerifyFrequencyOverride", false);
      const std::string types = ini->ReadString(s, "VerifyFrequencyTypes", "-1");
      // An absent key reads as "-1", which tells it from a key that is stored but empty: the first
      // gets the built-in lines, the second gives what parsing an empty text yields.
      if (types == "-1") {
        FVerifyFrequencyLines.insert(FVerifyFrequencyLines.end(),
                                     kDefaultVerifyFrequencyLines.begin(),
                                     kDefaultVerifyFrequencyLines.end());
      } else {
        FVerifyFrequencyLines = platform::ParseCommaText(types);
      }
      exceptions = ini->ReadString(s, "Cache Exception Exceptions", "");
      FCacheWaitTimeout = ini->ReadInteger(s, "Cache Wait Timeout", 2000);
    } catch (const platform::Exception&) {
    }
  }
  FCompression.SetCacheExceptionExtensions(exceptions);
}

bool CountryCacheSettings::SaveCacheSettings() {
  // Fetched before the ini file and FLock are taken, the counterpart of the late hand-over in
  // LoadCacheSettings.
  const std::string exceptions = FCompression.GetCacheExceptionExtensions();
  IniHold ini(FSite.GetProxyName());
  if (!ini) return false;
  LockHold hold(FLock);
  const std::string& s = FSite.GetSiteSectionName();
  try {
    ini->WriteBool(s, "RAMCacheEnabled", FRAMCacheEnabled);
    ini->WriteBool(s, "DiskCacheEnabled", FDiskCacheEnabled);
    ini->WriteBool(s, "GoogleAdwordsMode", FGoogleAdwordsMode);
    ini->WriteBool(s, "VerifyFrequencyOverride", FVerifyFrequencyOverride);
    ini->WriteBool(s, "NoExpiresHeaderOverride", FNoExpiresHeaderOverride);
    WriteKey(ini.get(), s, "VerifyFrequencyTypes", platform::CommaTextOf(FVerifyFrequencyLines));
    WriteKey(ini.get(), s, "Cache Exception Exceptions", exceptions);
    ini->WriteInteger(s, "Cache Wait Timeout", FCacheWaitTimeout);
    // Runs after all keys have been set and still under both holds, so the fields cannot change
    // between the first key and this step.
    UpdateIniFile(ini.get());
  } catch (const platform::Exception& e) {
    // An exception from any of the writes above ends up here, and the result of ReportSaveFailure
    // becomes the method's own.
    return families::ReportSaveFailure(FSite.GetProxyName(), e);
  }
  return true;
}

// Reads every key into locals first and takes FLock afterwards. Other threads therefore see either
// all the old values or all the new ones, and do not wait while the keys are read. An exception
// from a read leaves the fields untouched.
void CountryCacheSettings::ReadGeneralKeys(platform::TMemIniFile& ini) {
  const std::string& s = FSite.GetSiteSectionName();
  const int32_t maxRequestSize = ini.ReadInteger(s, "MaxRequestSize", 32768);
  // Taken over without checking, as stored.
  std::vector<std::string> excluded =
      platform::ParseCommaText(ini.ReadString(s, "Logging Excluded IPs", ""));
  // The stored text may be in any order, but IsLoggingExcludedIP needs a sorted list, so it is put
  // in order here as in SetLoggingExcludedIPs.
  std::sort(excluded.begin(), excluded.end());
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  const bool accept500 = ini.ReadBool(s, "Accept500AsError", true);
  const bool ignoreNoCache = ini.ReadBool(s, "IgnoreRequestNoCache", true);
  const int32_t countryHeader = ini.ReadInteger(s, "X-Client-Country Header Mode", 0);
  const bool forceCountry = ini.ReadBool(s, "ForceResolveIP2Country", false);
  const int32_t serverString = ini.ReadInteger(s, "ServerStringMode", 0);
  const bool serveStale = ini.ReadBool(s, "ServeStaleCacheFile", false);
  LockHold hold(FLock);
  FMaxRequestSize = maxRequestSize;
  FLoggingExcludedIPs = std::move(excluded);
  FAccept500AsError = accept500;
  FIgnoreRequestNoCache = ignoreNoCache;
  FXClientCountryHeaderMode = countryHeader;
  FForceResolveIP2Country = forceCountry;
  FServerStringMode = serverString;
  FServeStaleCacheFile = serveStale;
}

// Writes the same keys that ReadGeneralKeys reads; a setting added to one belongs in the other. It
// sets keys in the caller's ini object without calling UpdateIniFile, and lets exceptions through,
// so both remain with the caller.
void CountryCacheSettings::WriteGeneralKeys(platform::TMemIniFile& ini) {
  const std::string& s = FSite.GetSiteSectionName();
  LockHold hold(FLock);
  WriteKey(&ini, s, "Logging Excluded IPs", platform::CommaTextOf(FLoggingExcludedIPs));
  ini.WriteBool(s, "Accept500AsError", FAccept500AsError);
  ini.WriteBool(s, "IgnoreRequestNoCache", FIgnoreRequestNoCache);
  ini.WriteInteger(s, "MaxRequestSize", FMaxRequestSize);
  ini.WriteBool(s, "ForceResolveIP2Country", FForceResolveIP2Country);
  ini.WriteInteger(s, "ServerStringMode", FServerStringMode);
  ini.WriteBool(s, "ServeStaleCacheFile", FServeStaleCacheFile);
  ini.WriteInteger(s, "X-Client-Country Header Mode", FXClientCountryHeaderMode);
}

}  // namespace zv
