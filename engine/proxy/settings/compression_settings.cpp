/*
 * Keeps one site's gzip levels by MIME type, its size limits, the extensions kept out of the cache
 * and its error-page paths, and moves them between memory and the site's section of the settings
 * file. A load or a setter fills the "type type*level" lines, GetCompressionLevelForType searches
 * them through MatchTypeLine and remembers the answer for a short while, and a save writes them
 * back as numbered keys. Where both are needed, the file is opened before FLock is taken; keep
 * that order.
 */
#include "engine/proxy/settings/compression_settings.h"

#include <chrono>
#include <cstdint>

#include "engine/core/header_constants.h"
#include "engine/core/settings_file.h"
#include "engine/core/text_utils.h"
#include "engine/proxy/settings/family_util.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

using families::WriteKey;

namespace {

// Used when "Compression Type Standard 2" is missing or not 0. The second entry is two adjacent
// literals joined into one: a comma between them would leave a first half without "*", which
// MatchTypeLine never matches.
const std::vector<std::string> kStandardCompressionLines = {
    "text/html text/plain text/xml application/xml text/css application/x-javascript*8",
    "image/bmp image/x-icon application/x-java-vm application/msword application/msword "
    "application/vnd.ms-excel application/vnd.ms-powerpoint*6",
    "application/x-shockwave-flash*5"};

// How long a memoised level is served after the last computation.
constexpr uint32_t kMemoLifetimeMs = 2000;

// The count is cut to 32 bits and wraps after about 49.7 days. The memo's age test subtracts
// unsigned numbers, which stays right across the wrap: 500 - 4294967000 gives 796.
uint32_t SteadyTicks() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// Works on a copy that shrinks word by word. The blank GetCacheExceptionExtensions puts after its
// last word is harmless: "jpg png " gives "jpg" and "png", then nothing is left.
std::vector<std::string> SplitLowerCaseWords(const std::string& text) {
  std::vector<std::string> words;
  std::string rest = text;
  while (!rest.empty()) {
    const std::string word = FetchAnsi(rest, " ", true);
    if (word.empty()) break;
    words.push_back(platform::LowerCase(word));
  }
  return words;
}

// For "text/html text/xml*8" and "text/xml" the head is the 18 characters before the star; the
// word from 0 to 9 fails, the one from 10 to 18 matches, and value becomes "8".
bool MatchTypeLine(const std::string& line, const std::string& type, std::string& value) {
  if (line.size() <= type.size()) return false;
  const size_t star = line.find('*');
  if (star == std::string::npos) return false;
  const std::string head = line.substr(0, star);
  // The whole head is compared first so that a type with a blank in it, such as "text/html;
  // charset=utf-8", can match a line that holds nothing else; the word loop would cut it apart.
  bool matched = platform::SameText(head, type);
  for (size_t start = 0; !matched && start <= head.size();) {
    size_t end = head.find(' ', start);
    if (end == std::string::npos) end = head.size();
    matched = platform::SameText(std::string_view(head).substr(start, end - start), type);
    start = end + 1;
  }
  // Written on a match alone, so a caller's preset default survives a search that finds nothing.
  if (matched) value = line.substr(star + 1);
  return matched;
}

CompressionSettings::CompressionSettings(SiteIdentity& site) : FSite(site), FTicks(SteadyTicks) {}

CompressionSettings::~CompressionSettings() = default;

void CompressionSettings::SetCompressionTickSource(TickSource ticks) {
  LockHold hold(FLock);
  FTicks = std::move(ticks);
}

void CompressionSettings::LoadCompressionSettings() {
  IniHold ini(FSite.GetProxyName());
  if (!ini) return;
  LockHold hold(FLock);
  const std::string& s = FSite.GetSiteSectionName();
  try {
    // A missing key reads as 1 and gives the built-in lines. SaveCompressionSettings writes 0
    // here, and from then on the numbered lines are read instead.
    if (ini->ReadInteger(s, "Compression Type Standard 2", 1) != 0) {
      FCompressionLines.insert(FCompressionLines.end(), kStandardCompressionLines.begin(),
                               kStandardCompressionLines.end());
    } else {
      const int32_t count = families::BoundedKeyCount(
          *ini, s, "Compression Type ", ini->ReadInteger(s, "Compression Type Count", 0));
      // A level the compression commands refuse (they take one digit) is said once and
      // replaced: a number by its digits, 9 for a larger one, 0 (not compressed) for any other
      // text, as the sites read it.
      for (int32_t i = 0; i < count; ++i) {
        const std::string key = "Compression Type " + std::to_string(i);
        FCompressionLines.push_back(
            ReadGroupNumberWithin(*ini, s, key, ini->ReadString(s, key, ""), 0, 0, 9, true));
      }
    }
    // A size below 0 (or one too large to travel in kB), which the compression commands
    // refuse, is said once on standard error and its default used.
    constexpr int32_t kLargestKB = INT32_MAX;
    // Keeps a size given in MB within what the kB key can carry: 2097151 MB is 2147482624 kB, just
    // below INT32_MAX.
    constexpr int32_t kLargestMB = kLargestKB / 1024;
    // The kB key wins over the MB key, which the save does not write. Both defaults give 2097152
    // bytes: 2048 * 1024 and 2 * 1048576. The product is formed in 64 bits because INT32_MAX kB
    // would overflow an int32.
    if (ini->ValueExists(s, "Compression Max Size in kB")) {
      FCompressionMaxSize =
          int64_t{ReadIntegerWithin(*ini, s, "Compression Max Size in kB", 2048, 0, kLargestKB)} *
          1024;
    } else {
      FCompressionMaxSize =
          int64_t{ReadIntegerWithin(*ini, s, "Compression Max Size", 2, 0, kLargestMB)} * 1048576;
    }
    FCompressionMinSize =
        int64_t{ReadIntegerWithin(*ini, s, "Compression Min Size in kB", 1, 0, kLargestKB)} * 1024;
  } catch (const platform::Exception&) {
  }
}

bool CompressionSettings::SaveCompressionSettings() {
  IniHold ini(FSite.GetProxyName());
  if (!ini) return false;
  LockHold hold(FLock);
  const std::string& s = FSite.GetSiteSectionName();
  try {
    ini->WriteString(s, "Compression Type Standard 2", "0");
    ini->WriteString(s, "Compression Type Standard Extended", "0");
    // A line that one settings line cannot hold is left out rather than stored empty.
    int32_t count = 0;
    for (const std::string& line : FCompressionLines) {
      if (!platform::TMemIniFile::IsStorableValue(line)) continue;
      // The number advances for stored lines alone, so the keys have no gaps: of three lines with
      // the second unstorable, the others become 0 and 1 and the count is 2.
      ini->WriteString(s, "Compression Type " + std::to_string(count++), line);
    }
    ini->WriteInteger(s, "Compression Type Count", count);
    // Whole kB are stored and the remainder dropped: 1500 bytes is written as 1 and loads as 1024.
    ini->WriteInt64(s, "Compression Min Size in kB", FCompressionMinSize / 1024);
    ini->WriteInt64(s, "Compression Max Size in kB", FCompressionMaxSize / 1024);
    UpdateIniFile(ini.get());
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(FSite.GetProxyName(), e);
  }
  return true;
}

// Asks the memo first, then the lines in order; the first line that names the type decides, so an
// earlier line wins over a later one.
std::string CompressionSettings::GetCompressionLevelForType(const std::string& mimeType) {
  LockHold hold(FLock);
  const uint32_t now = FTicks();
  for (size_t i = 0; i < FCompressionMemo.size(); ++i) {
    if (!platform::SameText(FCompressionMemo[i].first, mimeType)) continue;
    if (now - FCompressionMemoStamp <= kMemoLifetimeMs) return FCompressionMemo[i].second;
    // The outdated entry goes before the new one is appended, or the search from the front would
    // keep finding it.
    FCompressionMemo.erase(FCompressionMemo.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  // One stamp serves all entries: with one type computed at 0 ms and another at 1500, the first is
  // answered from the memo until 3500.
  FCompressionMemoStamp = now;
  if (FCompressionMaxSize == 0) return "0";
  std::string level = "0";
  for (const std::string& line : FCompressionLines) {
    if (MatchTypeLine(line, mimeType, level)) break;
  }
  if (FCompressionMemo.size() >= MimeTypeMemoCapacity) FCompressionMemo.clear();
  FCompressionMemo.emplace_back(mimeType, level);
  return level;
}

// Appends without clearing. Lines without "*" are skipped in both lists, so types and levels stay
// paired by index if the lists came in equally long.
void CompressionSettings::GetCompressionTypes(std::vector<std::string>& types,
                                              std::vector<std::string>& levels) {
  LockHold hold(FLock);
  for (const std::string& line : FCompressionLines) {
    const size_t star = line.find('*');
    if (star == std::string::npos) continue;
    types.push_back(line.substr(0, star));
    levels.push_back(line.substr(star + 1));
  }
}

void CompressionSettings::SetCompressionTypes(const std::vector<std::string>& types,
                                              const std::vector<std::string>& levels) {
  LockHold hold(FLock);
  FCompressionLines.clear();
  for (size_t i = 0; i < types.size() && i < levels.size(); ++i) {
    FCompressionLines.push_back(types[i] + "*" + levels[i]);
  }
}

int CompressionSettings::GetCompressionTypeCount() {
  LockHold hold(FLock);
  return static_cast<int>(FCompressionLines.size());
}

void CompressionSettings::AddCompressionType(const std::string& line) {
  LockHold hold(FLock);
  FCompressionLines.push_back(line);
}

std::string CompressionSettings::GetCompressionType(int index) {
  LockHold hold(FLock);
  // The index counts every line, also those without "*" that GetCompressionTypes skips.
  if (index < 0 || static_cast<size_t>(index) >= FCompressionLines.size()) return std::string();
  return FCompressionLines[static_cast<size_t>(index)];
}

void CompressionSettings::SetCompressionMinSize(int64_t bytes) {
  LockHold hold(FLock);
  FCompressionMinSize = bytes;
}

void CompressionSettings::SetCompressionMaxSize(int64_t bytes) {
  LockHold hold(FLock);
  FCompressionMaxSize = bytes;
}

void CompressionSettings::GetCompressionSizeLimits(int64_t& minimum, int64_t& maximum) {
  LockHold hold(FLock);
  minimum = FCompressionMinSize;
  maximum = FCompressionMaxSize;
}

bool CompressionSettings::IsCacheExceptionExtension(const std::string& extension) {
  LockHold hold(FLock);
  for (const std::string& entry : FCacheExceptions) {
    if (platform::SameText(entry, extension)) return true;
  }
  return false;
}

std::string CompressionSettings::GetCacheExceptionExtensions() {
  LockHold hold(FLock);
  std::string text;
  for (const std::string& entry : FCacheExceptions) text += entry + " ";
  return text;
}

void CompressionSettings::SetCacheExceptionExtensions(const std::string& text) {
  // Split before the lock is taken, so worker threads in IsCacheExceptionExtension do not wait for
  // the parsing.
  std::vector<std::string> words = SplitLowerCaseWords(text);
  LockHold hold(FLock);
  FCacheExceptions = std::move(words);
}

#define ZV_ERROR_PAGE_ACCESSORS(code, field)                                \
  std::string CompressionSettings::GetError##code##Page() {                 \
    LockHold hold(FLock);                                    \
    return field;                                                           \
  }                                                                         \
  void CompressionSettings::SetError##code##Page(const std::string& path) { \
    LockHold hold(FLock);                                    \
    field = path;                                                           \
  }

ZV_ERROR_PAGE_ACCESSORS(401, FError401Page)
ZV_ERROR_PAGE_ACCESSORS(403, FError403Page)
ZV_ERROR_PAGE_ACCESSORS(404, FError404Page)
ZV_ERROR_PAGE_ACCESSORS(501, FError501Page)

#undef ZV_ERROR_PAGE_ACCESSORS

void CompressionSettings::LoadErrorPages() {
  IniHold ini(FSite.GetProxyName());
  if (!ini) return;
  const std::string& s = FSite.GetSiteSectionName();
  try {
    // Each setter takes FLock for its own page. A missing key clears the page; after an exception
    // the pages already read stay set.
    SetError401Page(ini->ReadString(s, WebServerError401AnswerKey, ""));
    SetError403Page(ini->ReadString(s, WebServerError403AnswerKey, ""));
    SetError404Page(ini->ReadString(s, WebServerError404AnswerKey, ""));
    SetError501Page(ini->ReadString(s, WebServerError501AnswerKey, ""));
  } catch (const platform::Exception&) {
  }
}

bool CompressionSettings::SaveErrorPages() {
  IniHold ini(FSite.GetProxyName());
  if (!ini) return false;
  const std::string& s = FSite.GetSiteSectionName();
  try {
    WriteKey(ini.get(), s, WebServerError401AnswerKey, GetError401Page());
    WriteKey(ini.get(), s, WebServerError403AnswerKey, GetError403Page());
    WriteKey(ini.get(), s, WebServerError404AnswerKey, GetError404Page());
    WriteKey(ini.get(), s, WebServerError501AnswerKey, GetError501Page());
    UpdateIniFile(ini.get());
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(FSite.GetProxyName(), e);
  }
  return true;
}

}  // namespace zv
