// The content proxy's use of the engine's proxy cache: which requests take part, their key (the
// target's full URL with the verified proxy user, so each proxy and each user has objects of its
// own), the lookup once every check of the request has passed (target filters, the proxy-user
// check, the target's address judged), the 200 ms retry of a request that waits for another
// connection's copy, the store decision at the target's header end, the invalidation after a
// successful unsafe method and the end of the request's use of both tiers. The steps themselves
// are the ones the reverse proxy takes (proxy_cache_road.h).
//
// Place on the road: JudgeTargetAddress (dispatch.cpp) looks up before the upstream request;
// UpstreamHeaderEnd and UpstreamDocData (response_relay.cpp) store; FinishRequest and
// ReleaseConnection (request_end.cpp) release.
// In: JudgeTargetAddress, RunTickStep (worker tick), the relay's events.
// Out: an answer from a stored copy and EndAnswer; or the upstream request.
#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/content_proxy/object_key.h"
#include "engine/core/header_utils.h"
#include "engine/core/path_utils.h"
#include "engine/proxy/connection/header_rewriting.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

static_assert(ProxyCacheRoad::ContinuesCopies<ContentProxyClientClass>,
              "the content proxy continues partial copies and searches stored pages");

bool ContentProxyClientClass::CacheTakesPart() const {
  if (FCache == nullptr || (!FCacheSettings.RAMEnabled && !FCacheSettings.DiskEnabled)) return false;
  if (FMethod != "GET" && FMethod != "HEAD") return false;
  // A diverted request whose Host name does not lead to the connection's destination names an
  // object it does not fetch: its answer is neither served from nor stored under that name.
  if (!FRequest.HostCounts) return false;
  // The extensions the administrator exempts ("folder" for a path without one).
  std::string extension = GetFileExtension(FPath);
  if (extension.empty()) extension = "folder";
  if (FPermissions.GetCompressionSettings().IsCacheExceptionExtension(extension)) return false;
  // A list of ranges and a suffix range ("bytes=-n") have no place in the body before its size
  // is known: they go to the target without the cache.
  const std::string& range = Head().Range;
  if (!range.empty()) {
    int64_t start = 0, end = -1;
    if (range.find(',') != std::string::npos || !ParseFirstRange(range, start, end) || start < 0) {
      return false;
    }
  }
  return true;
}

bool ContentProxyClientClass::LookUpCache() {
  FCacheUse.Waiting = false;
  if (!CacheTakesPart()) return false;
  const RequestHead& head = Head();
  if (FCacheUse.Key.empty()) {
    FCacheUse.Key = ContentProxyObjectKey(FSettings.ProxyName, FRequest.TargetScheme,
                                          ProxyUserName(), FRequest.TargetHostPort, FPath, FParams);
  }
  CacheRequestFacts& request = FCacheUse.Request;
  request.IsHead = FMethod == "HEAD";
  request.IsGet = FMethod == "GET";
  request.Ranged = !head.Range.empty();
  request.RangeStart = 0;
  request.RangeEnd = -1;
  if (request.Ranged) ParseFirstRange(head.Range, request.RangeStart, request.RangeEnd);
  request.AcceptsGzip = FRequest.ClientAcceptsGzip;
  request.NoCache =
      platform::LowerCase(head.CacheControl + "," + head.Pragma).find("no-cache") != std::string::npos;
  // The target sees the client's Cookie and Authorization lines: such a request shares only
  // copies marked for everyone.
  request.Credentialed = !head.Authorization.empty() ||
                         head.Cookie.find_first_not_of(" \t;,") != std::string::npos;
  return ProxyCacheRoad::LookUp(*this);
}

void ContentProxyClientClass::RunTickStep() {
  if (!FCacheUse.Waiting || IsClosing()) return;
  FCacheUse.Waiting = false;
  if (!LookUpCache()) StartUpstreamRequest();
}

void ContentProxyClientClass::DecideCacheStore(int64_t contentLength) {
  InvalidateAfterUnsafeMethod();
  if (FUpstreamClient == nullptr) return;
  CacheStoreInput in;
  in.Received = &FUpstreamClient->RcvdHeader();
  in.Status = FUpstreamClient->StatusCode();
  in.ContentLength = contentLength;
  // A whole gzip body is kept inflated: its stored length is known at its end.
  in.StoreGzip = FAnswer.StoreGzip;
  in.LengthChanges = FAnswer.StoreGzip;
  in.RelativePath = FPath;
  in.AnswerHeader = &FAnswer.Header;
  ProxyCacheRoad::DecideCacheStore(*this, in);
}

void ContentProxyClientClass::InvalidateAfterUnsafeMethod() {
  if (FCache == nullptr || FUpstreamClient == nullptr ||
      (!FCacheSettings.RAMEnabled && !FCacheSettings.DiskEnabled)) {
    return;
  }
  if (!AnswerInvalidatesCopies(FMethod, FUpstreamClient->StatusCode())) return;
  if (!FRequest.HostCounts) return;  // the answer came from another host than the name says
  // Every user's copy of the URL: "scheme://" user "@" host:port path ["?" query].
  const std::string scheme = FRequest.TargetScheme + "://";
  const std::string tail = "@" + FRequest.TargetHostPort + FPath + (FParams.empty() ? "" : "?" + FParams);
  FCache->RemoveProxyURLs("<CProxy:" + FSettings.ProxyName + ">", [&](std::string_view url) {
    return url.size() > scheme.size() + tail.size() && url.substr(0, scheme.size()) == scheme &&
           url.substr(url.size() - tail.size()) == tail &&
           url.substr(scheme.size(), url.size() - tail.size() - scheme.size()).find('/') ==
               std::string_view::npos;
  });
}

bool ContentProxyClientClass::ServeStaleInsteadOfUpstream() {
  if (!FCacheSettings.ServeStale) return false;
  if (FUpstreamClient != nullptr) {
    platform::DetachHttpClientEvents(FUpstreamClient);
    FUpstreamClient->PauseReceiving(false);
  }
  if (!ProxyCacheRoad::ServeStaleCopy(*this)) return false;
  // The target's connection holds an unread answer: it is aborted when the copy has left.
  FUpstream.SendError = -1;
  return true;
}

bool ContentProxyClientClass::ScansStoredPage(const std::string& contentType) const {
  // A page that names no type is taken for HTML, as a browser would show it.
  return FFilterCopy.ContentFilterActive && !FFilterCopy.Values.ContentKeywords.empty() &&
         (platform::Trim(contentType).empty() ||
          platform::LowerCase(contentType).find("text/html") != std::string::npos);
}

void ContentProxyClientClass::ContinueFromServer() {
  ProxyCacheRoad::BeginRest(*this);
  FUpstream.Complete = false;  // until the rest has come whole
  FSentHandler = SentHandler::Relay;
  FAnswer.Mode = RelayMode::Plain;
  StartUpstreamRequest();
}

void ContentProxyClientClass::ContinuationHeaderEnd() {
  cproxyClient& cli = *FUpstreamClient;
  if (!ProxyCacheRoad::TakeRest(*this, cli.RcvdHeader(), cli.StatusCode(), cli.ContentLength(), FPath,
                                RefuseUpstreamResponse())) {
    CutAnswer();
    return;
  }
  FUpstream.AnswerStarted = true;
  Resume();
  cli.ResumeReceiving();
}

void ContentProxyClientClass::CutAnswer() {
  FKeepAlive = false;
  if (FUpstream.SendError == 0) FUpstream.SendError = -1;
  if (FSocketError == 0) FSocketError = -1;
  OnSocketError();
}

void ContentProxyClientClass::ReleaseCacheObjects() {
  ProxyCacheRoad::ReleaseCacheObjects(*this, FSocketError != 0 || !FUpstream.Complete);
}

}  // namespace zv
