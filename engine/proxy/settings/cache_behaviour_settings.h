// How a proxy (a reverse-proxy site or a content proxy) uses the engine's shared cache: the RAM
// and disk switches, the cache wait time-out, and the re-validation intervals by content type
// ("VerifyFrequencyTypes", taken instead of the server's expiry while "VerifyFrequencyOverride"
// is on) with their short-lived lookup memo. Both proxies' settings stores hold one.
//
// Threads: the interval lookup on worker threads (and inside the cache's lookup); everything else
// on the service thread.
// Locks: every value under FLock, a leaf (re-entrant, private to this object).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/vcl/critical_section.h"

namespace zv::platform {
class TMemIniFile;
}

namespace zv {

class CacheBehaviourSettings {
 public:
  // Milliseconds of a monotonic clock; tests inject their own.
  using TickSource = std::function<uint32_t()>;

  CacheBehaviourSettings();
  CacheBehaviourSettings(const CacheBehaviourSettings&) = delete;
  CacheBehaviourSettings& operator=(const CacheBehaviourSettings&) = delete;

  bool GetRAMCacheEnabled();
  void SetRAMCacheEnabled(bool on);
  bool GetDiskCacheEnabled();
  void SetDiskCacheEnabled(bool on);
  int32_t GetCacheWaitTimeout();
  void SetCacheWaitTimeout(int32_t milliseconds);
  bool GetVerifyFrequencyOverride();
  bool GetNoExpiresHeaderOverride();

  void SetVerifyFrequencyOverride(bool override, bool noExpiresHeaderOverride, bool keepNoExpires);
  void SetVerifyFrequencyTypes(const std::string& commaText);
  // Appends each rule's types and seconds (rules without "*" skipped).
  void GetVerifyFrequencySettings(bool& override, bool& noExpiresHeaderOverride,
                                  std::vector<std::string>& types,
                                  std::vector<std::string>& seconds);
  // As many rules as the shorter list holds.
  void SetVerifyFrequencySettings(bool override, bool noExpiresHeaderOverride,
                                  const std::vector<std::string>& types,
                                  const std::vector<std::string>& seconds);
  // Re-validation interval in seconds for a content type (2 when no rule names it or its
  // seconds are not a number); -1 while the override is off. Answers are remembered for 2000 ms
  // after the most recent computed lookup (at most MimeTypeMemoCapacity types).
  int32_t GetVerifyFrequencyForType(const std::string& mimeType);
  // The same as a callback for the cache lookup (user data: this object).
  static int64_t VerifyFrequencyCallback(void* userData, const std::string& mimeType, bool lockHeld);

  // The stored keys: "RAMCacheEnabled", "DiskCacheEnabled", "NoExpiresHeaderOverride",
  // "VerifyFrequencyOverride", "VerifyFrequencyTypes" ("-1" or missing: the built-in rules) and
  // "Cache Wait Timeout". The caller holds the file open and catches its exceptions.
  void ReadKeys(platform::TMemIniFile& ini, const std::string& section);
  // Writes "RAMCacheEnabled", "DiskCacheEnabled", "VerifyFrequencyOverride",
  // "NoExpiresHeaderOverride", "VerifyFrequencyTypes"; then, after what `between` writes,
  // "Cache Wait Timeout".
  void WriteKeys(platform::TMemIniFile& ini, const std::string& section,
                 const std::function<void()>& between);

  void SetTickSource(TickSource ticks);
  // Test seam: the number of types remembered.
  size_t MemoSize();

 private:
  platform::TCriticalSection FLock;
  // Guarded by FLock.
  TickSource FTicks;
  bool FRAMCacheEnabled = true;
  bool FDiskCacheEnabled = true;
  bool FNoExpiresHeaderOverride = false;
  bool FVerifyFrequencyOverride = false;
  std::vector<std::string> FVerifyFrequencyLines;  // "type type*seconds"
  std::vector<std::pair<std::string, std::string>> FVerifyFrequencyMemo;
  uint32_t FVerifyFrequencyMemoStamp = 0;
  int32_t FCacheWaitTimeout = 2000;
};

}  // namespace zv
