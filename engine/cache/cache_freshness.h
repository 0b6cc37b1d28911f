// The rules of a shared HTTP cache that both proxies follow, in one place: what a response's
// header says about how long a stored copy may be reused and for whom (Cache-Control, Expires,
// Date, Age, Set-Cookie), the copy's current age, whether a request may take the copy without
// asking the back end, and the entity-tag match of a conditional request.
//
// Stateless and allocation-free; callable from any thread (the cache calls it under CacheLock).
// Date-times are GMT TDateTime values; ages and lifetimes are whole seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/vcl/date_time.h"

namespace zv {

// A delta-seconds value larger than this counts as this (about 68 years).
inline constexpr int64_t CacheDeltaSecondsLimit = 2147483648LL;
// A copy without a lifetime of its own (and one that must be revalidated) is taken without asking
// the back end only this long after it was stored: concurrent requests for a page share one fetch.
inline constexpr int64_t CacheShortReuseSeconds = 2;

// The Cache-Control directives the cache acts on. Names compare without regard to case; a
// directive given twice counts by its first occurrence; text inside a quoted string is a value,
// never a directive.
struct CacheControlDirectives {
  bool Public = false;
  bool Private = false;         // also the qualified form private="..."
  bool NoCache = false;         // also the qualified form no-cache="..."
  bool NoStore = false;
  bool MustRevalidate = false;  // must-revalidate or proxy-revalidate
  // -1 absent; the value is delta-seconds (leading zeros allowed: "0060" is 60); a value that is
  // not delta-seconds counts 0
  int64_t MaxAge = -1;
  int64_t SMaxAge = -1;
  bool MaxAgeZero = false;      // max-age is 0 (or has no value): the answer is not to be reused
};

// Adds the directives of one Cache-Control value (or several joined by ",") to `directives`.
void AddCacheControl(CacheControlDirectives& directives, std::string_view value);
CacheControlDirectives ParseCacheControl(std::string_view value);

// What a response's header says about reusing it.
struct CacheFreshness {
  // Seconds the response is fresh for, from s-maxage, else max-age, else Expires - Date; 0 for
  // "no-cache", a max-age of 0, or an Expires that is not one valid HTTP-date (ParseHttpDate;
  // two Expires lines are not one): such a response is already expired. -1 when the header
  // gives none (the reuse then rests on the status).
  int64_t Lifetime = -1;
  // Age when received: the larger of the "Age" value and the time from "Date" to the receipt.
  // The "Age" value is the first member of the Age lines that is delta-seconds (members that
  // are not, such as "-5", "1.5" or "10s", are passed over; none: no Age); one too large counts
  // CacheDeltaSecondsLimit (stale).
  int64_t InitialAge = 0;
  // Explicitly cacheable for everyone: "public", "s-maxage", "max-age" or "Expires".
  bool Shared = false;
  // False for "private", "no-store" or a "Set-Cookie" line: never reused.
  bool Reusable = true;
};

// An HTTP-date as a recipient reads it: exactly one of the three forms HTTP defines, to the
// letter (the names in their case, single spaces, two-digit day, hour, minute and second):
//   IMF-fixdate   "Sun, 06 Nov 1994 08:49:37 GMT"
//   rfc850-date   "Sunday, 06-Nov-94 08:49:37 GMT"  (the year is the latest with those two
//                 digits that is not more than 50 years after nowGMT)
//   asctime-date  "Sun Nov  6 08:49:37 1994"        (the day may also be written "06")
// The date must exist (day within its month, hour 00-23, minute 00-59, second 00-60, year from
// 0001) and the day name must be its day. Anything else, another zone, a two-digit year in the
// first form or leading and trailing blanks included, is not a date. The value is GMT.
std::optional<platform::TDateTime> ParseHttpDate(std::string_view text, platform::TDateTime nowGMT);

// Reads a header block ("Name: value" lines ending in CR LF; a status line first is skipped).
// receivedGMT is when the response arrived (the "Date" stands in for it only when valid).
CacheFreshness ReadCacheFreshness(std::string_view header, platform::TDateTime receivedGMT);

// The current age, in seconds, of a response received at receivedGMT.
int64_t CurrentCacheAge(const CacheFreshness& freshness, platform::TDateTime receivedGMT,
                        platform::TDateTime nowGMT);

// Whether a Vary value names nothing but Accept-Encoding (the cache keys on the URL and the
// compressed variant only); true for an empty value.
bool VaryIsOnlyAcceptEncoding(std::string_view vary);

// Statuses whose responses may be reused without explicit freshness: 200, 203, 204, 206, 300,
// 301, 308, 404, 405, 410, 414, 501.
bool IsHeuristicallyCacheable(std::string_view status);

// One request's question about one stored copy.
struct CacheReuseCheck {
  CacheFreshness Freshness;
  std::string_view Status;         // the stored status ("200")
  int64_t CurrentAge = 0;          // CurrentCacheAge of the copy now
  int64_t SecondsSinceStored = 0;  // since the copy was stored or last confirmed
  int64_t VerifyInterval = -1;     // the site's re-validation interval for the type; -1 none
  bool Revalidate = false;         // the copy must be revalidated, or the client said no-cache
  bool Credentialed = false;       // the request's Cookie or Authorization goes to the back end
};

// True when the copy may answer the request without the back end:
// - never a copy that is not Reusable, and a Credentialed request only a Shared copy;
// - with Revalidate, only within CacheShortReuseSeconds of storing and within the header's own
//   limit;
// - with a verify interval, while it is longer than the time since storing (the site's interval
//   takes the place of the header's lifetime);
// - else while the current age is below the lifetime; without a lifetime, only a heuristically
//   cacheable status (or a "public" one) within CacheShortReuseSeconds of storing.
bool MayReuseWithoutValidation(const CacheReuseCheck& check);

// The weak comparison of an If-None-Match value (a list of entity tags, or "*") with the stored
// ETag: true when one tag matches, "W/" ignored on both sides; "*" matches any stored copy.
bool IfNoneMatchMatches(std::string_view ifNoneMatch, std::string_view storedETag);

}  // namespace zv
