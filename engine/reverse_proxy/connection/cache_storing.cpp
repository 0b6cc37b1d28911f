// Storing into the proxy cache: at the back end's header end, whether the response may enter
// the tiers the lookup left open (status, caching directives, credentials, Vary), its expiry,
// size and version, the store decision of each tier (fill the object, or serve the stored copy
// when the back end's version is the one stored), the stored header; while the body is relayed,
// the bytes written into the objects being filled; at the end, each tier's store or read ended.
// The back end's rest of an answer begun from a partial copy is checked against the copy and
// written into it.
//
// Place on the road: inside the response header step (response_headers.cpp), the relay
// (relay.cpp) and the end of the request (ReleaseCacheObjects, cache_serving.cpp).
// In: HandleBackendHeaderEnd, OnBackendDocData / FlushBufferedBody / CompressRelayedBody.
// Out: the relay goes on, the copy filled on the way; the back end's answer always reaches its
// client (a stored copy it may not replace is dropped).
#include "engine/core/header_utils.h"
#include "engine/proxy/connection/proxy_cache_road.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

void ReverseProxyClientClass::DecideCacheStore(int64_t contentLength) {
  InvalidateAfterUnsafeMethod();
  // No cache state lent: no tier looked the request up, so none asks for the answer.
  if (FBackendClient == nullptr || !FCacheUse.Held()) return;
  CacheStoreInput in;
  in.Received = &FBackendClient->RcvdHeader();
  in.Status = FBackendClient->StatusCode();
  in.ContentLength = contentLength;
  in.NotCacheable = FRequest->NotCacheable;
  in.StoreGzip = FAnswer->StoreGzip;
  // A page rewritten on its way, and a gzip body kept inflated, have their length only at
  // their end.
  in.LengthChanges = FAnswer->Mode == RelayMode::Buffered && (FAnswer->RewritePage || FAnswer->StoreGzip);
  in.RelativePath = FBackend.Path;
  in.AnswerHeader = &FAnswer->Header;
  ProxyCacheRoad::DecideCacheStore(*this, in);
}

void ReverseProxyClientClass::TakeBackendRest() {
  rproxyClient& cli = *FBackendClient;
  if (!ProxyCacheRoad::TakeRest(*this, cli.RcvdHeader(), cli.StatusCode(), cli.ContentLength(),
                                FBackend.Path, false)) {
    CutContinuedAnswer();
    return;
  }
  FPhase = PhaseAnswering;
  FBackend.AnswerStarted = true;
  Resume();
  cli.ResumeReceiving();
}

void ReverseProxyClientClass::InvalidateAfterUnsafeMethod() {
  if (FCache == nullptr || FBackendClient == nullptr || FWebProxy->Mode ||
      (!FSite.RAMCacheEnabled && !FSite.DiskCacheEnabled)) {
    return;
  }
  if (!AnswerInvalidatesCopies(FMethod, FBackendClient->StatusCode())) return;

  // A key is "<RProxy:site>" scheme "://" user [rule mark] "@" host ":" listener port, then the
  // path and query; the copies of a URL differ by scheme, user, rule, port and the compressed
  // marker.
  std::vector<std::string> targets;
  const size_t userAt = 9 + FSite.SiteName.size() + (FSite.Secure == 1 ? 8 : 7);
  const size_t at = FRequest->CacheKey.find('@', userAt + FRequest->UserName.size());
  const size_t pathAt = at == std::string::npos ? at : at + 1 + FRequest->HostPort.size();
  if (pathAt <= FRequest->CacheKey.size()) targets.push_back(FRequest->CacheKey.substr(pathAt));
  for (const char* name : {"Location", "Content-Location"}) {
    std::string target = GetHeaderFieldValue(FAnswer->Header, name);
    target = target.substr(0, target.find('#'));
    if (target.empty()) continue;
    const size_t scheme = target.find("://");
    if (scheme != std::string::npos) {
      // Absolute: only a URL of this site's host on one of its ports (or none).
      const size_t hostAt = scheme + 3;
      const size_t pathStart = std::min(target.find('/', hostAt), target.size());
      std::string authority = target.substr(hostAt, pathStart - hostAt);
      authority.erase(0, authority.find('@') == std::string::npos ? 0 : authority.find('@') + 1);
      const size_t colon = authority.rfind(':');
      const std::string host = authority.substr(0, colon);
      const std::string port = colon == std::string::npos ? std::string() : authority.substr(colon + 1);
      if (!platform::SameText(host, FRequest->PublicHost) ||
          (!port.empty() && port != FSite.HTTPPortText && port != FSite.HTTPSPortText)) {
        continue;
      }
      target = pathStart < target.size() ? target.substr(pathStart) : "/";
    } else if (target.front() != '/') {
      target = FPath.substr(0, FPath.rfind('/') + 1) + target;  // relative to the request's folder
    }
    targets.push_back(std::move(target));
  }
  std::vector<std::string> tails;
  for (const std::string& target : targets) {
    for (const std::string& port : {FSite.HTTPPortText, FSite.HTTPSPortText, FSite.LocalPort}) {
      tails.push_back("@" + FRequest->PublicHost + ":" + port + target);
    }
  }
  FCache->RemoveProxyURLs("<RProxy:" + FSite.SiteName + ">", [&tails](std::string_view url) {
    for (const std::string& tail : tails) {
      if (url.size() >= tail.size() && url.substr(url.size() - tail.size()) == tail) return true;
    }
    return false;
  });
}

void ReverseProxyClientClass::StoreBufferedGzipBody() {
  if (!FAnswer->StoreGzip) return;
  FAnswer->StoreGzip = false;
  ProxyCacheRoad::StoreGzipBody(*this, FAnswer->Buffer);
}

}  // namespace zv
