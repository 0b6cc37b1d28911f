// The site's country lookups and X-Client-Country header, the addresses left out of the logs,
// the request size limit and a few answer switches, and the cache behaviour (RAM and disk
// switches, re-validation intervals by content type, cache wait time-out).
//
// Threads: lookups and getters on listener and worker threads; setters, loads and saves on the
// service thread.
// Locks: every setting under the family's lock, a leaf (the X-Client-Country mode and whether
// any address is left out of the logs are also read without it). The country lookups go to the
// access lists family (which holds the GeoIP database) after leaving it; the cache exceptions
// live in the compression family.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/proxy/settings/access_lists.h"
#include "engine/proxy/settings/cache_behaviour_settings.h"
#include "engine/proxy/settings/compression_settings.h"
#include "platform/vcl/critical_section.h"

namespace zv::platform {
class TMemIniFile;
}

namespace zv {

// The cache switches in the order GetCacheSettings hands them out.
struct SiteCacheSettings {
  bool VerifyFrequencyOverride = false;
  bool NoExpiresHeaderOverride = false;
  bool RAMCacheEnabled = true;
  bool DiskCacheEnabled = true;
  bool IgnoreRequestNoCache = true;
  int32_t CacheWaitTimeout = 2000;
};

class CountryCacheSettings {
 public:
  // Milliseconds of a monotonic clock; tests inject their own.
  using TickSource = CompressionSettings::TickSource;

  // The identity names the settings file; the access lists answer country lookups and the
  // compression family keeps the cache exceptions. All three outlive this family.
  CountryCacheSettings(SiteIdentity& site, ClientAccessLists& access,
                       CompressionSettings& compression);
  ~CountryCacheSettings();
  CountryCacheSettings(const CountryCacheSettings&) = delete;
  CountryCacheSettings& operator=(const CountryCacheSettings&) = delete;

  bool GetForceResolveIP2Country();
  void SetForceResolveIP2Country(bool on);
  int32_t GetXClientCountryHeaderMode();
  void SetXClientCountryHeaderMode(int32_t mode);
  int32_t GetMaxRequestSize();
  void SetMaxRequestSize(int32_t bytes);
  int32_t GetServerStringMode();
  void SetServerStringMode(int32_t mode);
  bool GetServeStaleCacheFile();
  void SetServeStaleCacheFile(bool on);
  bool GetGoogleAdwordsMode();
  void SetGoogleAdwordsMode(bool on);
  bool GetAccept500AsError();
  void SetAccept500AsError(bool on);
  bool GetIgnoreRequestNoCache();
  void SetIgnoreRequestNoCache(bool on);
  bool GetRAMCacheEnabled();
  void SetRAMCacheEnabled(bool on);
  bool GetDiskCacheEnabled();
  void SetDiskCacheEnabled(bool on);
  int32_t GetCacheWaitTimeout();
  void SetCacheWaitTimeout(int32_t milliseconds);

  // The country name when ForceResolveIP2Country is on, else "-" without a lookup.
  std::string LookupClientCountryNameIfForced(const std::string& address);
  // Always the country name; also written into the connection's country variable.
  std::string LookupAndStoreClientCountryName(const std::string& address, std::string& country);
  // Mode 1 the code, mode 2 the name (from the variable when known), else "-".
  std::string GetXClientCountryHeaderValue(const std::string& address, std::string& country);

  bool SetLoggingExcludedIPs(const std::string& commaText, std::string& message);
  std::string GetLoggingExcludedIPs();
  bool IsLoggingExcludedIP(const std::string& address);

  SiteCacheSettings GetCacheSettings();
  void SetVerifyFrequencyOverride(bool override, bool noExpiresHeaderOverride, bool keepNoExpires);
  void SetVerifyFrequencyTypes(const std::string& commaText);
  void GetVerifyFrequencySettings(bool& override, bool& noExpiresHeaderOverride,
                                  std::vector<std::string>& types,
                                  std::vector<std::string>& seconds);
  void SetVerifyFrequencySettings(bool override, bool noExpiresHeaderOverride,
                                  const std::vector<std::string>& types,
                                  const std::vector<std::string>& seconds);
  // Re-validation interval in seconds for a content type; -1 while the override is off. The
  // family's lock is re-entrant and private, so it is always taken, whatever `lockHeld` says.
  int32_t GetVerifyFrequencyForType(const std::string& mimeType, bool lockHeld) {
    (void)lockHeld;
    return FCacheBehaviour.GetVerifyFrequencyForType(mimeType);
  }
  // The same as a callback for the cache lookup (user data: this family).
  static int32_t VerifyFrequencyCallback(void* userData, const std::string& mimeType,
                                         bool lockHeld);

  void LoadCacheSettings();
  bool SaveCacheSettings();
  // The keys of this family that the site's general settings group stores: read, and written
  // in their stored order (the caller holds the settings file open).
  void ReadGeneralKeys(platform::TMemIniFile& ini);
  void WriteGeneralKeys(platform::TMemIniFile& ini);

  void SetVerifyFrequencyTickSource(TickSource ticks);

 protected:
  SiteIdentity& FSite;
  ClientAccessLists& FAccess;
  CompressionSettings& FCompression;
  platform::TCriticalSection FLock;
  // Written under FLock, read without it.
  std::atomic<bool> FForceResolveIP2Country{false};
  std::atomic<int32_t> FXClientCountryHeaderMode{0};
  std::vector<std::string> FLoggingExcludedIPs;  // sorted, no duplicates
  // Whether FLoggingExcludedIPs holds any address: written with it under FLock, read without.
  std::atomic<bool> FAnyLoggingExcludedIP{false};
  int32_t FMaxRequestSize = 32768;
  int32_t FServerStringMode = 0;
  bool FServeStaleCacheFile = false;
  bool FGoogleAdwordsMode = false;
  bool FAccept500AsError = true;
  bool FIgnoreRequestNoCache = true;
  // The switches, wait time-out and verify-frequency rules (locked by themselves).
  CacheBehaviourSettings FCacheBehaviour;
};

}  // namespace zv
