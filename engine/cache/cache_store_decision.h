// Whether a proxy may store a back end's response in the shared cache: the part of the store
// decision that depends only on the request and the response, before the cache's own state is
// consulted (ProxyCache::BeginRAMStore / BeginDiskStore). Stateless; any thread.
#pragma once

#include <string_view>

namespace zv {

// What the proxy knows of the exchange when the back end's header has ended.
struct CacheStoreFacts {
  std::string_view Status;         // the back end's status code text ("200"); empty when none
  bool NotCacheable = false;       // the proxy's own refusal (PDF bodies, multi-range requests)
  bool BackendNoCache = false;     // the back end forbade caching (no-cache, private, max-age=0)
  bool VerifyFrequencyOverride = false;  // the site stores such answers and revalidates itself
  bool RequestHadCredentials = false;    // "Authorization" or the login cookie was sent
  std::string_view CacheControl;   // the response's Cache-Control values, joined by ","
  std::string_view Vary;           // the response's Vary values, joined by ","
};

// True when the response may be stored:
// - a status among 200, 204, 206, 301, 302, 307, 403, 404, 500 and 503 (never 304 or 401),
//   not refused by the proxy, and not forbidden by the back end unless the site overrides it;
// - never with "no-store";
// - after a request with credentials only when the response says "public" or "s-maxage", so one
//   user's page is never served to another;
// - never when "Vary" names anything but Accept-Encoding (the cache keys on the URL and the
//   compressed variant only).
bool MayStoreResponse(const CacheStoreFacts& facts);

}  // namespace zv
