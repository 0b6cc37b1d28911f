/*
 * Decides from the status and header values of one exchange whether the shared cache may store the
 * response. The tests run from outright refusals to those a site override can lift, and Vary has
 * the last word.
 */
#include "engine/cache/cache_store_decision.h"

#include <array>

#include "engine/cache/cache_freshness.h"

namespace zv {

namespace {

constexpr std::array<std::string_view, 10> StorableStatuses = {
    "200", "204", "206", "301", "302", "307", "403", "404", "500", "503"};

}  // namespace

bool MayStoreResponse(const CacheStoreFacts& facts) {
  if (facts.Status.empty() || facts.NotCacheable) return false;
  bool storable = false;
  for (std::string_view status : StorableStatuses) storable = storable || facts.Status == status;
  if (!storable) return false;

  const CacheControlDirectives cc = ParseCacheControl(facts.CacheControl);
  if (cc.NoStore || cc.Private) return false;
  // s-maxage speaks for a shared cache in place of max-age.
  const bool zeroLifetime = cc.SMaxAge >= 0 ? cc.SMaxAge == 0 : cc.MaxAge >= 0 && cc.MaxAgeZero;
  const bool backendNoCache = cc.NoCache || zeroLifetime || ParseCacheControl(facts.Pragma).NoCache;
  if (backendNoCache && !facts.VerifyFrequencyOverride) return false;
  // The override does not lift this test: "max-age=60" alone is refused after a request with
  // credentials.
  if (facts.RequestHadCredentials && !cc.Public && cc.SMaxAge < 0) return false;
  const bool explicitFreshness = cc.SMaxAge >= 0 || cc.MaxAge >= 0 || facts.HasExpires;
  // With no freshness given, a 404 passes here but a 302 does not.
  if (!explicitFreshness && !cc.Public && !facts.VerifyFrequencyOverride &&
      !IsHeuristicallyCacheable(facts.Status)) {
    return false;
  }

  return VaryIsOnlyAcceptEncoding(facts.Vary);
}

}  // namespace zv
