// The site's gzip compression settings (levels by MIME type, size limits, a short-lived lookup
// memo), the file extensions that are never cached, and the four error-page files.
//
// Threads: the level lookup and the cache-exception test run on worker threads; everything else
// on the service thread.
// Locks: everything under the family's lock, a leaf.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/proxy/settings/site_identity.h"
#include "platform/vcl/critical_section.h"

namespace zv {

// Most MIME types a level or verify-frequency memo holds; a memo that is full starts again
// empty, so types taken from back-end answers cannot grow it without end.
inline constexpr size_t MimeTypeMemoCapacity = 256;

class CompressionSettings {
 public:
  // Milliseconds of a monotonic clock; tests inject their own.
  using TickSource = std::function<uint32_t()>;

  // The identity names the settings file; it outlives the family.
  explicit CompressionSettings(SiteIdentity& site);
  ~CompressionSettings();
  CompressionSettings(const CompressionSettings&) = delete;
  CompressionSettings& operator=(const CompressionSettings&) = delete;

  void LoadCompressionSettings();
  bool SaveCompressionSettings();
  // The gzip level text for a MIME type; "0" means do not compress.
  std::string GetCompressionLevelForType(const std::string& mimeType);
  void GetCompressionTypes(std::vector<std::string>& types, std::vector<std::string>& levels);
  void SetCompressionTypes(const std::vector<std::string>& types,
                           const std::vector<std::string>& levels);
  int GetCompressionTypeCount();
  void AddCompressionType(const std::string& line);
  std::string GetCompressionType(int index);
  void SetCompressionMinSize(int64_t bytes);
  void SetCompressionMaxSize(int64_t bytes);
  void GetCompressionSizeLimits(int64_t& minimum, int64_t& maximum);

  bool IsCacheExceptionExtension(const std::string& extension);
  std::string GetCacheExceptionExtensions();
  void SetCacheExceptionExtensions(const std::string& text);

  std::string GetError401Page();
  std::string GetError403Page();
  std::string GetError404Page();
  std::string GetError501Page();
  void SetError401Page(const std::string& path);
  void SetError403Page(const std::string& path);
  void SetError404Page(const std::string& path);
  void SetError501Page(const std::string& path);
  void LoadErrorPages();
  bool SaveErrorPages();

  void SetCompressionTickSource(TickSource ticks);

 protected:
  SiteIdentity& FSite;
  platform::TCriticalSection FLock;
  // Guarded by FLock.
  std::vector<std::string> FCompressionLines;  // "type type*level"
  int64_t FCompressionMinSize = 1024;
  int64_t FCompressionMaxSize = 2097152;
  std::vector<std::pair<std::string, std::string>> FCompressionMemo;  // type -> level
  uint32_t FCompressionMemoStamp = 0;
  TickSource FTicks;
  std::vector<std::string> FCacheExceptions;  // lower-case extensions
  std::string FError401Page, FError403Page, FError404Page, FError501Page;
};

// Splits blank-separated words from the front of a text, lower-cased, stopping at the first
// empty word (a leading blank or two blanks in a row end the list).
std::vector<std::string> SplitLowerCaseWords(const std::string& text);
// The value of a "type type*value" line for a type: the text after the first "*" when one of
// the words before it (or the whole part before it) equals the type ignoring case. Lines not
// longer than the type or without "*" never match.
bool MatchTypeLine(const std::string& line, const std::string& type, std::string& value);

}  // namespace zv
