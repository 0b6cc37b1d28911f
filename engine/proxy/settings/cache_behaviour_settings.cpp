/*
 * Holds the cache switches, a wait timeout and a list of lines that tie groups of MIME types to a
 * number of seconds, and answers which number applies to a given type. A lookup tries a small
 * short-lived memo first, then walks the lines until one matches, and falls back to 2.
 * VerifyFrequencyCallback offers the same lookup to callers that carry only an untyped pointer.
 * ReadKeys and WriteKeys move the fields from and to the settings file. Access to the fields after
 * construction goes through FLock.
 */
#include "engine/proxy/settings/cache_behaviour_settings.h"

#include <chrono>

#include "engine/proxy/settings/compression_settings.h"  // MatchTypeLine, memo capacity
#include "engine/proxy/settings/family_util.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// Each line is a blank-separated group of types, a star and the seconds. Order matters, since a
// lookup stops at the first line that matches. The last two literals have no comma between them
// and form one line, so the blank ending the first of them is needed to keep its last type apart
// from the next.
const std::vector<std::string> kDefaultVerifyFrequencyLines = {
    "text/html text/xml application/xml text/css application/x-javascript*10",
    "text/plain application/x-shockwave-flash application/binary application/octet-stream*60",
    "image/gif image/jpeg image/png image/bmp audio/mpeg video/mpeg video/x-msvideo video/x-flv "
    "application/x-shockwave-flash application/x-java-applet*3600"};

constexpr uint32_t kMemoLifetimeMs = 2000;

// A steady clock keeps changes of the system time from ageing the memo. The cast to 32 bits makes
// the count wrap about every 49.7 days, which the unsigned subtraction in the lookup allows for.
uint32_t SteadyTicks() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

CacheBehaviourSettings::CacheBehaviourSettings() : FTicks(SteadyTicks) {}

void CacheBehaviourSettings::SetTickSource(TickSource ticks) {
  LockHold hold(FLock);
  FTicks = std::move(ticks);
}

// Generates a getter and a setter that each hold FLock for one read or write; the name
// RAMCacheEnabled yields GetRAMCacheEnabled and SetRAMCacheEnabled. Two such calls in a row are
// not atomic together.
#define ZV_LOCKED_ACCESSORS(Type, Name, Field)          \
  Type CacheBehaviourSettings::Get##Name() {           \
    LockHold hold(FLock);                              \
    return Field;                                      \
  }                                                    \
  void CacheBehaviourSettings::Set##Name(Type value) { \
    LockHold hold(FLock);                              \
    Field = value;                                     \
  }

ZV_LOCKED_ACCESSORS(bool, RAMCacheEnabled, FRAMCacheEnabled)
ZV_LOCKED_ACCESSORS(bool, DiskCacheEnabled, FDiskCacheEnabled)
ZV_LOCKED_ACCESSORS(int32_t, CacheWaitTimeout, FCacheWaitTimeout)

#undef ZV_LOCKED_ACCESSORS

size_t CacheBehaviourSettings::MemoSize() {
  // Counts expired entries as well, since one is dropped only when its own type is looked up again
  // or the whole memo is cleared.
  LockHold hold(FLock);
  return FVerifyFrequencyMemo.size();
}

bool CacheBehaviourSettings::GetVerifyFrequencyOverride() {
  LockHold hold(FLock);
  return FVerifyFrequencyOverride;
}

bool CacheBehaviourSettings::GetNoExpiresHeaderOverride() {
  LockHold hold(FLock);
  return FNoExpiresHeaderOverride;
}

void CacheBehaviourSettings::SetVerifyFrequencyOverride(bool override, bool noExpiresHeaderOverride,
                                                        bool keepNoExpires) {
  LockHold hold(FLock);
  FVerifyFrequencyOverride = override;
  // With keepNoExpires set, the noExpiresHeaderOverride argument is ignored and the present value
  // stays.
  if (!keepNoExpires) FNoExpiresHeaderOverride = noExpiresHeaderOverride;
}

void CacheBehaviourSettings::SetVerifyFrequencyTypes(const std::string& commaText) {
  std::vector<std::string> lines = platform::ParseCommaText(commaText);
  LockHold hold(FLock);
  // The lines are taken as they come, without the number check ReadKeys makes. The memo is left
  // alone, so a type looked up just before may still get its earlier number.
  FVerifyFrequencyLines = std::move(lines);
}

void CacheBehaviourSettings::GetVerifyFrequencySettings(bool& override, bool& noExpiresHeaderOverride,
                                                        std::vector<std::string>& types,
                                                        std::vector<std::string>& seconds) {
  LockHold hold(FLock);
  // Results are appended, so the caller passes empty vectors to receive just the current lines.
  // Equal indexes belong together: "text/plain*60" adds "text/plain" and "60". A line without a
  // star is skipped in both.
  for (const std::string& line : FVerifyFrequencyLines) {
    const size_t star = line.find('*');
    if (star == std::string::npos) continue;
    types.push_back(line.substr(0, star));
    seconds.push_back(line.substr(star + 1));
  }
  override = FVerifyFrequencyOverride;
  noExpiresHeaderOverride = FNoExpiresHeaderOverride;
}

void CacheBehaviourSettings::SetVerifyFrequencySettings(bool override, bool noExpiresHeaderOverride,
                                                        const std::vector<std::string>& types,
                                                        const std::vector<std::string>& seconds) {
  LockHold hold(FLock);
  FVerifyFrequencyLines.clear();
  // Pairs are built up to the shorter of the two vectors; surplus elements of the longer one are
  // ignored.
  for (size_t i = 0; i < types.size() && i < seconds.size(); ++i) {
    FVerifyFrequencyLines.push_back(types[i] + "*" + seconds[i]);
  }
  FVerifyFrequencyOverride = override;
  FNoExpiresHeaderOverride = noExpiresHeaderOverride;
}

int32_t CacheBehaviourSettings::GetVerifyFrequencyForType(const std::string& mimeType) {
  LockHold hold(FLock);
  // -1 tells the caller that no override applies, as distinct from 0, which is a valid period.
  if (!FVerifyFrequencyOverride) return -1;
  std::string value;
  // An empty tick source is read as time 0 instead of being called.
  const uint32_t now = FTicks ? FTicks() : 0;
  bool found = false;
  for (size_t i = 0; i < FVerifyFrequencyMemo.size(); ++i) {
    if (!platform::SameText(FVerifyFrequencyMemo[i].first, mimeType)) continue;
    // Unsigned subtraction stays right across a wrap: with the stamp at 4294967000 and now at 500
    // the difference is 796, still fresh. Exactly 2000 also counts as fresh.
    if (now - FVerifyFrequencyMemoStamp <= kMemoLifetimeMs) {
      value = FVerifyFrequencyMemo[i].second;
      found = true;
    } else {
      FVerifyFrequencyMemo.erase(FVerifyFrequencyMemo.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // One type has at most one entry, because a new one is added only when none was found or the
    // old one was just erased. Leaving here also means the index is not used after the erase.
    break;
  }
  if (!found) {
    FVerifyFrequencyMemoStamp = now;
    value = "2";
    for (const std::string& line : FVerifyFrequencyLines) {
      if (MatchTypeLine(line, mimeType, value)) break;
    }
    // A full memo is emptied rather than trimmed, which bounds its size however many different
    // types are asked for.
    if (FVerifyFrequencyMemo.size() >= MimeTypeMemoCapacity) FVerifyFrequencyMemo.clear();
    FVerifyFrequencyMemo.emplace_back(mimeType, value);
  }
  // Text that is not a number also yields 2, which covers lines set without a check.
  return platform::StrToIntDef(value, 2);
}

int64_t CacheBehaviourSettings::VerifyFrequencyCallback(void* userData, const std::string& mimeType,
                                                        bool) {
  // `userData` must point to a live CacheBehaviourSettings, as the cast cannot verify it. Null
  // gives -1, the same answer as a switched-off override.
  if (userData == nullptr) return -1;
  return static_cast<CacheBehaviourSettings*>(userData)->GetVerifyFrequencyForType(mimeType);
}

void CacheBehaviourSettings::ReadKeys(platform::TMemIniFile& ini, const std::string& s) {
  LockHold hold(FLock);
  FRAMCacheEnabled = ini.ReadBool(s, "RAMCacheEnabled", true);
  FDiskCacheEnabled = ini.ReadBool(s, "DiskCacheEnabled", true);
  FNoExpiresHeaderOverride = ini.ReadBool(s, "NoExpiresHeaderOverride", false);
  FVerifyFrequencyOverride = ini.ReadBool(s, "VerifyFrequencyOverride", false);
  const std::string types = ini.ReadString(s, "VerifyFrequencyTypes", "-1");
  // "-1" is the fallback for an absent key, so a stored "-1" selects the built-in lines too.
  if (types == "-1") {
    FVerifyFrequencyLines.insert(FVerifyFrequencyLines.end(), kDefaultVerifyFrequencyLines.begin(),
                                 kDefaultVerifyFrequencyLines.end());
  } else {
    // A period the cache commands refuse (not a number, or below 0) is said once and the
    // default of a group without one, 2 seconds, used.
    FVerifyFrequencyLines.clear();
    for (const std::string& line : platform::ParseCommaText(types)) {
      FVerifyFrequencyLines.push_back(
          ReadGroupNumberWithin(ini, s, "VerifyFrequencyTypes", line, 2, 0, INT32_MAX, false));
    }
  }
  FCacheWaitTimeout = ini.ReadInteger(s, "Cache Wait Timeout", 2000);
}

void CacheBehaviourSettings::WriteKeys(platform::TMemIniFile& ini, const std::string& s,
                                       const std::function<void()>& between) {
  LockHold hold(FLock);
  ini.WriteBool(s, "RAMCacheEnabled", FRAMCacheEnabled);
  ini.WriteBool(s, "DiskCacheEnabled", FDiskCacheEnabled);
  ini.WriteBool(s, "VerifyFrequencyOverride", FVerifyFrequencyOverride);
  ini.WriteBool(s, "NoExpiresHeaderOverride", FNoExpiresHeaderOverride);
  families::WriteKey(&ini, s, "VerifyFrequencyTypes", platform::CommaTextOf(FVerifyFrequencyLines));
  // Lets the caller write keys of its own at this place in the order. It runs with FLock held, so
  // it must not wait for a thread that needs these settings.
  if (between) between();
  ini.WriteInteger(s, "Cache Wait Timeout", FCacheWaitTimeout);
}

}  // namespace zv
