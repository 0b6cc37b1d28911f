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
#include "engine/reverse_proxy/connection/header_rewriting.h"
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
  FRequest.Continuation = FCacheUse.Continuation;
  // The copy's part is done with: its read ends. The tiers that hold the copy are asked again
  // for the rest, so that it is written into the copy and the next request finds it whole.
  const std::string key = FCacheUse.Key;
  const CacheRequestFacts facts = FCacheUse.Request;
  ProxyCacheRoad::ReleaseCacheObjects(*this, false);
  FCacheUse.Key = key;
  FCacheUse.Request = facts;
  LookUpRest();
  FUpstream.Complete = false;  // until the rest has come whole
  FSentHandler = SentHandler::Relay;
  FAnswer.Mode = RelayMode::Plain;
  StartUpstreamRequest();
}

void ContentProxyClientClass::LookUpRest() {
  const CopyContinuation& rest = FRequest.Continuation;
  // The cache tells two versions apart by Last-Modified only: the rest of a copy without one
  // could not be told to belong to it, and is relayed without being kept.
  if (FCache == nullptr || rest.LastModified.empty()) return;
  const ProxyCacheSettings& settings = CacheSettings();
  CacheLookupRequest request;
  request.RAMEnabled = settings.RAMEnabled;
  request.DiskEnabled = settings.DiskEnabled;
  request.RangeStart = rest.From;
  request.RangeEnd = rest.To;
  request.Continuing = true;
  request.LastByteSent = rest.From - 1;
  request.Credentialed = FCacheUse.Request.Credentialed;
  request.Settings = settings.VerifySettings;
  request.VerifyFrequency = settings.VerifyFrequency;
  request.WaitTimeoutMs = 0;  // the answer is under way: it never waits for another store
  ProxyCacheState& use = FCacheUse;
  std::string key = use.Key;
  FCache->LookupObject(key, request, use.WaitTick, use.Ram, use.Disk);
  use.RamUse.Key = use.DiskUse.Key = key;
  use.RamUse.Checking = IsCheckingStatus(use.Ram.Status);
  use.DiskUse.Checking = IsCheckingStatus(use.Disk.Status);
  // Only a tier whose copy was opened for the rest (Fill) takes part; a tier without the copy
  // is not given a copy that lacks its start.
  if (use.Ram.Status != CacheTierStatus::Fill) {
    ProxyCacheRoad::EndTierUse(*this, use.Ram, use.RamUse, false, false);
  }
  if (use.Disk.Status != CacheTierStatus::Fill) {
    ProxyCacheRoad::EndTierUse(*this, use.Disk, use.DiskUse, false, false);
  }
}

void ContentProxyClientClass::ContinuationHeaderEnd() {
  cproxyClient& cli = *FUpstreamClient;
  const platform::HttpHeaderLines& rcvd = cli.RcvdHeader();
  const CopyContinuation& rest = FRequest.Continuation;
  const ServerCacheHeaders h = ReadServerCacheHeaders(rcvd);
  int64_t first = 0, last = 0, total = 0;
  const bool sameVersion = (rest.ETag.empty() || h.ETag == rest.ETag) &&
                           (rest.LastModified.empty() || h.LastModified == rest.LastModified);
  const bool fits = cli.StatusCode() == 206 && !h.Encoded &&
                    ParseContentRange(h.ContentRange, first, last, total) && first == rest.From &&
                    last == rest.To && total == rest.Total;
  if (RefuseUpstreamResponse() || !fits || !sameVersion) {
    // The copy's start may not belong with what the target has now: it is dropped, and the
    // next request fetches the object whole.
    if (FCache != nullptr) FCache->RemoveStoredCopies(rest.Key);
    CutAnswer();
    return;
  }
  StoreRestInCopy(cli.ContentLength());
  FUpstream.AnswerStarted = true;
  Resume();
  cli.ResumeReceiving();
}

void ContentProxyClientClass::StoreRestInCopy(int64_t contentLength) {
  ProxyCacheState& use = FCacheUse;
  RAMFileCache* ram = use.Ram.Status == CacheTierStatus::Fill ? use.Ram.Object : nullptr;
  DiskFileCache* disk = use.Disk.Status == CacheTierStatus::Fill ? use.Disk.Object : nullptr;
  if (ram == nullptr && disk == nullptr) return;
  // The copy keeps the header it was stored with; the target's rest decides whether the copy
  // may be kept at all (a rest that may not be stored drops it) and is added to it.
  CachedResponseAttributes stored;
  if (ram != nullptr) {
    ram->GetAttributes(stored);
  } else {
    disk->GetAttributes(stored);
  }
  std::string header = "HTTP/1.1 200 OK\r\n" + stored.Header;
  CacheStoreInput in;
  in.Received = &FUpstreamClient->RcvdHeader();
  in.Status = FUpstreamClient->StatusCode();
  in.ContentLength = contentLength;
  in.Continuing = true;
  in.RelativePath = FPath;
  in.AnswerHeader = &header;
  ProxyCacheRoad::DecideCacheStore(*this, in);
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
