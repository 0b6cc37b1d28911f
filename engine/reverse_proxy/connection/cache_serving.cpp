// Serving from the proxy cache: the lookup of a GET or HEAD in the engine's cache, the answer
// made from a cached copy (the whole object with its "Age", 304 or 412 for a conditional
// request, 206 or 416 for a range, gzip on the fly for a client that accepts it), the body
// streamed from the object, the RAM copy of a disk hit, the wait for another connection's copy,
// the rest of an answer begun from a partial copy asked of the back end, and the end of the
// request's use of both tiers.
//
// Place on the road: in ProcessGet once the credentials passed (dispatch.cpp), before the
// back-end choice; again from the 503 answer when no back end answered (stale copy);
// ReleaseCacheObjects at the end of every answer (request_end.cpp).
// In: ProcessGet, RunTickStep (a waiting request), Answer404.
// Out: the answer on the client socket and EndResponse (request_end.cpp); or the request goes
// on to the back end with each tier's status telling the store step what to do.
#include "engine/core/zv_string.h"
#include "engine/proxy/connection/proxy_cache_road.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/proxy/settings/proxy_logs.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

int64_t VerifyFrequencyOf(void* settings, const std::string& contentType, bool lockHeld) {
  return ReverseProxyPermissions::VerifyFrequencyCallback(settings, contentType, lockHeld);
}

}  // namespace

ProxyCacheSettings ReverseProxyClientClass::MakeCacheSettings() const {
  ProxyCacheSettings settings;
  settings.TakeSwitches(FSite);
  settings.VerifySettings = FSiteSettings;
  settings.VerifyFrequency = FSiteSettings != nullptr ? VerifyFrequencyOf : nullptr;
  settings.CompressMinSize = FSite.CompressMinSize;
  settings.CompressMaxSize = FSite.CompressMaxSize;
  settings.SendBufferSize = FSite.SendBufferSize;
  return settings;
}

bool ReverseProxyClientClass::CacheTakesPart() const {
  if (FCache == nullptr || (!FSite.RAMCacheEnabled && !FSite.DiskCacheEnabled)) return false;
  // A page browsed through the web-proxy form is rewritten by options the key does not hold.
  if (FWebProxy->Mode) return false;
  const bool getOrHead =
      (FRequest->MethodKind == 0 && !FRequest->NotPlainGet) || FRequest->MethodKind == 1;
  // Multiple ranges and suffix ranges ("bytes=-n") have no place in the body before its size
  // is known: they go to the back end without the cache.
  if (!getOrHead || FRequest->MultiRange || FRequest->RangeStart < 0) return false;
  if (FSiteSettings != nullptr && FSiteSettings->IsCacheExceptionExtension(FRequest->FileExtension)) {
    return false;
  }
  // On a rule with a credential check the key names the user it passed for.
  return FRuleSnapshot.AuthType == 0 || !FAuth->UserName.empty();
}

bool ReverseProxyClientClass::ForwardsCredentials() const {
  const bool forwardsAuthorization =
      FRuleSnapshot.AuthType == 0 || FRuleSnapshot.AuthType == 5 || FRuleSnapshot.AuthType == 6;
  if (forwardsAuthorization && !Head().Authorization.empty()) return true;
  std::string cookies = FRequest->Cookie;
  GetCookieValue(cookies, LoginCookieName, true);
  return cookies.find_first_not_of(" \t;,") != std::string::npos;
}

bool ReverseProxyClientClass::LookUpCache() {
  // A request the cache takes no part in lends no cache state (one not lent is not waiting).
  if (FCacheUse.Held()) FCacheUse->Waiting = false;
  if (!CacheTakesPart()) return false;
  if (FCacheUse->Key.empty()) {
    FCacheUse->Key = FRequest->CacheKey;
    if (FRuleSnapshot.AuthType != 0) {
      // "<RProxy:site>" scheme "://" user [rule mark] "@" ...: the user part becomes the user
      // whose credentials passed, so one user's copy is never served to another.
      const size_t user = 9 + FSite.SiteName.size() + (FSite.Secure == 1 ? 8 : 7);
      FCacheUse->Key.replace(user, FRequest->UserName.size(), FAuth->UserName);
    }
  }
  CacheRequestFacts& request = FCacheUse->Request;
  request.IsHead = FRequest->MethodKind == 1;
  request.IsGet = FRequest->MethodKind == 0;
  request.Ranged = !FRequest->RangeText.empty();
  request.RangeStart = FRequest->RangeStart;
  request.RangeEnd = FRequest->RangeEnd;
  request.AcceptsGzip = FRequest->ClientAcceptsGzip;
  request.NoCache = FRequest->NoCache;
  request.Credentialed = ForwardsCredentials();
  return ProxyCacheRoad::LookUp(*this);
}

void ReverseProxyClientClass::RunTickStep() {
  ReleaseHeldIdleMemory(IdleMemoryHoldMs);
  if (!FCacheUse.View().Waiting || IsClosing()) return;
  FCacheUse->Waiting = false;
  ProcessGet();
}

bool ReverseProxyClientClass::PageGoesOutWhole(const std::string& contentType) const {
  if (!FRequest.View().RangeText.empty() || !FRuleSnapshot.Rule) return false;
  bool contentTranslation = false;
  const bool linkTranslation = FRuleSnapshot.Rule->GetTranslationOptionsFor(
      ReverseProxyURLPermissions::IsTranslatedContentType(contentType), contentTranslation);
  return linkTranslation && contentTranslation;
}

void ReverseProxyClientClass::ContinueFromServer() {
  ProxyCacheRoad::BeginRest(*this);
  FAnswer->BackendComplete = false;  // until the rest has come whole
  FSentHandler = SentHandler::Relay;
  FAnswer->Mode = RelayMode::Plain;
  // A back end of the rule answers the rest; a redirection server cannot, the client has its
  // answer's header already.
  if (!SelectTargetServer() || FBackend.Redirect) {
    CutContinuedAnswer();
    return;
  }
  SendBackendRequest();
}

void ReverseProxyClientClass::CutContinuedAnswer() {
  FKeepAlive = false;
  if (FBackend.SendError == 0) FBackend.SendError = -1;
  if (FSocketError == 0) FSocketError = -1;
  OnSocketError();
}

void ReverseProxyClientClass::ReleaseCacheObjects() {
  if (!FCacheUse.Held()) return;
  ProxyCacheRoad::ReleaseCacheObjects(*this, FSocketError != 0 || !FAnswer.View().BackendComplete);
}

}  // namespace zv
