// Whether a proxy may store a back end's response in the shared cache: the part of the store
// decision that depends only on the request and the response, before the cache's own state is
// consulted (ProxyCache::BeginRAMStore / BeginDiskStore). Stateless; any thread.
#pragma once

#include <string_view>

namespace zv {

// What the proxy knows of the exchange when the back end's header has ended.
struct CacheStoreFacts {
  std::string_view Status;         // the back end's status code text ("200"); empty when none
  bool NotCacheable = false;       // the proxy's own refusal (Set-Cookie, PDF, multi-range, ...)
  bool VerifyFrequencyOverride = false;  // the site stores such answers and revalidates itself
  // The request's Cookie or Authorization went to the back end (the proxy's own login cookie and
  // the credentials it checks itself do not count: their copies are kept per user).
  bool RequestHadCredentials = false;
  std::string_view CacheControl;   // the response's Cache-Control values, joined by ","
  std::string_view Pragma;         // the response's Pragma values, joined by ","
  std::string_view Vary;           // the response's Vary values, joined by ","
  bool HasExpires = false;         // the response has an "Expires" line
};

// True when the response may be stored:
// - a status among 200, 204, 206, 301, 302, 307, 403, 404, 500 and 503 (never 304 or 401),
//   not refused by the proxy;
// - never with "no-store" or "private" (the answer is one user's);
// - not when the back end asks for revalidation ("no-cache", Pragma no-cache, a max-age
//   beginning with "0" without s-maxage, "s-maxage=0") unless the site overrides it;
// - after a request with credentials only when the response says "public" or "s-maxage", so one
//   user's page is never served to another;
// - without explicit freshness (s-maxage, max-age, Expires) or "public" only for a status that
//   may be reused heuristically, unless the site overrides it;
// - never when "Vary" names anything but Accept-Encoding (the cache keys on the URL and the
//   compressed variant only).
bool MayStoreResponse(const CacheStoreFacts& facts);

}  // namespace zv
