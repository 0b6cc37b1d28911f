// Storing into the proxy cache: at the back end's header end, whether the response may enter
// the tiers the lookup left open (status, caching directives, credentials, Vary), its expiry,
// size and version, the store decision of each tier (fill the object, or serve the stored copy
// when the back end's version is the one stored), the stored header; while the body is relayed,
// the bytes written into the objects being filled; at the end, each tier's store or read ended.
//
// Place on the road: inside the response header step (response_headers.cpp), the relay
// (relay.cpp) and the end of the request (ReleaseCacheObjects, cache_serving.cpp).
// In: HandleBackendHeaderEnd, OnBackendDocData / FlushBufferedBody / CompressRelayedBody.
// Out: the relay goes on, the copy filled on the way; the back end's answer always reaches its
// client (a stored copy it may not replace is dropped).
#include <algorithm>
#include <mutex>
#include <optional>
#include <type_traits>

#include "engine/cache/cache_freshness.h"
#include "engine/cache/cache_store_decision.h"
#include "engine/compress/gzip_reader.h"
#include "engine/core/header_utils.h"
#include "engine/core/time_utils.h"
#include "engine/core/zv_string.h"
#include "engine/reverse_proxy/connection/cache_tier_calls.h"
#include "engine/reverse_proxy/connection/header_rewriting.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "platform/vcl/date_time.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// What the store decision reads from the back end's header.
struct BackendCacheHeaders {
  std::string CacheControl;  // values joined by ","
  std::string Vary;
  std::string Pragma;
  std::string LastModified;
  std::string ContentRange;
  std::string ContentType;
  bool HasExpires = false;
  bool Encoded = false;      // a Content-Encoding came
};

BackendCacheHeaders ReadCacheHeaders(const std::vector<std::string>& lines) {
  BackendCacheHeaders h;
  auto join = [](std::string& to, std::string_view value) {
    if (!to.empty()) to += ",";
    to.append(value);
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view name = HeaderName(lines[i]);
    const size_t colon = lines[i].find(':');
    if (name.empty() || colon == std::string::npos) continue;
    const std::string value = platform::Trim(std::string_view(lines[i]).substr(colon + 1));
    if (platform::SameText(name, "cache-control")) {
      join(h.CacheControl, platform::LowerCase(value));
    } else if (platform::SameText(name, "vary")) {
      join(h.Vary, value);
    } else if (platform::SameText(name, "pragma")) {
      join(h.Pragma, platform::LowerCase(value));
    } else if (platform::SameText(name, "expires")) {
      h.HasExpires = true;
    } else if (platform::SameText(name, "last-modified")) {
      h.LastModified = value;
    } else if (platform::SameText(name, "content-range")) {
      h.ContentRange = value;
    } else if (platform::SameText(name, "content-type")) {
      h.ContentType = value;
    } else if (platform::SameText(name, "content-encoding")) {
      h.Encoded = !value.empty() && !platform::SameText(value, "identity");
    }
  }
  return h;
}

// "bytes first-last/total"; false when the value is not of that form (a total of "*" gives
// total -1).
bool ParseContentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total) {
  std::string text = platform::LowerCase(value);
  if (text.rfind("bytes ", 0) != 0) return false;
  text.erase(0, 6);
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
  if (!ParseContentLength(text.substr(0, dash), first) ||
      !ParseContentLength(text.substr(dash + 1, slash - dash - 1), last) || last < first) {
    return false;
  }
  if (!ParseContentLength(text.substr(slash + 1), total)) total = -1;
  return true;
}

// The header block kept with a stored copy: without its status line and without the lines an
// answer from the copy writes itself (framing, encoding, range, connection).
std::string StoredHeaderBlock(const std::string& block) {
  const size_t lineEnd = block.find("\r\n");
  std::string stored = lineEnd == std::string::npos ? std::string() : block.substr(lineEnd + 2);
  for (const char* name : {"Content-Range", "Transfer-Encoding", "Vary", "Content-Encoding",
                           "Content-Length", "Keep-Alive", "Connection"}) {
    while (FindHeaderField(stored, name) != std::string::npos) RemoveHeaderField(name, stored);
  }
  const size_t sticky = stored.find("Set-Cookie: ZVDomain");
  if (sticky != std::string::npos && (sticky == 0 || stored[sticky - 1] == '\n')) {
    const size_t end = stored.find('\n', sticky);
    stored.erase(sticky, end == std::string::npos ? std::string::npos : end - sticky + 1);
  }
  return stored;
}

}  // namespace

void ReverseProxyClientClass::DecideCacheStore(int64_t contentLength) {
  InvalidateAfterUnsafeMethod();
  RAMCacheSlot& ram = FCacheUse.Ram;
  DiskCacheSlot& disk = FCacheUse.Disk;
  const bool ramAsks = IsCheckingStatus(ram.Status);
  const bool diskAsks = IsCheckingStatus(disk.Status);
  if (FCache == nullptr || FBackendClient == nullptr || (!ramAsks && !diskAsks)) return;

  const BackendCacheHeaders h = ReadCacheHeaders(FBackendClient->RcvdHeader());
  const int status = FBackendClient->StatusCode();
  const std::string statusText = std::to_string(status);
  const bool partial = status == 206;
  int64_t rangeFirst = 0, rangeLast = -1, rangeTotal = -1;
  const bool rangeKnown = partial && ParseContentRange(h.ContentRange, rangeFirst, rangeLast, rangeTotal) &&
                          rangeTotal > rangeLast;
  const std::string mediaType = SplitContentType(h.ContentType);

  CacheStoreFacts facts;
  facts.Status = statusText;
  // Only a GET's answer is stored; an encoded body (but a whole gzip body buffered to be kept
  // inflated), a PDF and a part of unknown place are not.
  facts.NotCacheable = FRequest.NotCacheable || FRequest.MethodKind != 0 ||
                       (h.Encoded && !FAnswer.StoreGzip) ||
                       mediaType.find("application/pdf") != std::string::npos ||
                       (partial && !rangeKnown);
  facts.VerifyFrequencyOverride = FSite.VerifyFrequencyOverride;
  facts.RequestHadCredentials = FCacheUse.Credentialed;
  facts.CacheControl = h.CacheControl;
  facts.Pragma = h.Pragma;
  facts.Vary = h.Vary;
  facts.HasExpires = h.HasExpires;
  if (!MayStoreResponse(facts)) {
    // The client gets the back end's answer; a copy it may not replace is out of date.
    const std::string key = FCacheUse.RamUse.Key.empty() ? FCacheUse.DiskUse.Key : FCacheUse.RamUse.Key;
    EndTierUse(ram, FCacheUse.RamUse, false, false);
    EndTierUse(disk, FCacheUse.DiskUse, false, false);
    FCache->RemoveStoredCopies(key);
    return;
  }

  // A page rewritten on its way, and a gzip body kept inflated, have their length only at
  // their end.
  const bool lengthChanges = FAnswer.Mode == RelayMode::Buffered && (FAnswer.RewritePage || FAnswer.StoreGzip);
  CacheStoreRequest request;
  if (partial) {
    request.SizeKnown = true;
    request.FullLength = rangeTotal;
    request.StartPosition = rangeFirst;
    request.LastByte = rangeLast;
  } else {
    request.SizeKnown = contentLength >= 0 && !lengthChanges;
    request.FullLength = request.SizeKnown ? contentLength : 0;
    request.LastByte = request.SizeKnown ? contentLength - 1 : -1;
  }
  // The stored header is the back end's (as rewritten for the client): the site's own Expires
  // below goes to this client only, and an answer from the copy writes it anew.
  const std::string header = StoredHeaderBlock(FAnswer.Header);
  const platform::TDateTime received = ToGMT(platform::Now());
  const CacheFreshness freshness = ReadCacheFreshness(header, received);
  if (freshness.Lifetime >= 0) {
    request.ExpireTime = received + static_cast<double>(freshness.Lifetime - freshness.InitialAge) / 86400.0;
  }
  // The version is the back end's Last-Modified only: two answers with the same Date (or none)
  // may still differ, so such a copy is never taken for the same version (nor answers a date
  // condition).
  request.LastModified = RFCToDateTime(h.LastModified).value_or(0);
  request.NeedWhole = true;
  FCacheUse.SizeSure = request.SizeKnown;

  auto begin = [&](auto& slot, CacheTierUse& use) {
    using T = std::remove_pointer_t<decltype(slot.Object)>;
    CacheTierCalls<T>::BeginStore(*FCache, use.Key, request, FCacheUse.WaitTick, slot);
    use.Checking = false;
    use.Adding = slot.Status == CacheTierStatus::Fill;
    use.Start = use.Position = request.StartPosition;
    use.RegisteredEnd = std::max(request.LastByte + 1, request.FullLength) - 1;
    use.Expected = std::max(request.LastByte + 1, request.FullLength);
    // A store that would wait for another connection's takes no part in this answer.
    if (slot.Status == CacheTierStatus::Wait) slot.Status = CacheTierStatus::NotUsed;
  };
  if (ramAsks) begin(ram, FCacheUse.RamUse);
  if (diskAsks) begin(disk, FCacheUse.DiskUse);
  if (ram.Status != CacheTierStatus::Fill && disk.Status != CacheTierStatus::Fill) return;

  if (FSite.VerifyFrequencyOverride && !FSite.NoExpiresHeaderOverride && FSiteSettings != nullptr) {
    const int32_t seconds = FSiteSettings->GetVerifyFrequencyForType(mediaType.empty() ? "text/html" : mediaType, false);
    if (seconds >= 0) {
      SetHeaderField("Expires", Rfc822DateTime(std::time(nullptr) + seconds), true, FAnswer.Header, false);
    }
  }
  const bool mustRevalidate = ParseCacheControl(h.CacheControl).MustRevalidate || status == 307;
  const std::string storedStatus = partial ? "200" : statusText;
  const int64_t fullSize = request.SizeKnown ? request.FullLength : -1;
  auto describe = [&](auto& slot) {
    if (slot.Status != CacheTierStatus::Fill) return;
    slot.Object->SetAttributes(header, FBackend.Path, storedStatus,
                               mediaType.empty() ? "text/html" : mediaType, request.LastModified,
                               contentLength == 0, mustRevalidate, fullSize);
  };
  describe(ram);
  describe(disk);
  FCacheUse.HeaderStored = true;
}

void ReverseProxyClientClass::InvalidateAfterUnsafeMethod() {
  if (FCache == nullptr || FBackendClient == nullptr || FWebProxy.Mode ||
      (!FSite.RAMCacheEnabled && !FSite.DiskCacheEnabled)) {
    return;
  }
  for (const char* safe : {"GET", "HEAD", "OPTIONS", "TRACE", "PROPFIND", "BPROPFIND", "SEARCH"}) {
    if (FMethod == safe) return;
  }
  const int status = FBackendClient->StatusCode();
  if (status < 200 || status >= 400) return;

  // A key is "<RProxy:site>" scheme "://" user "@" host ":" listener port, then the path and
  // query; the copies of a URL differ by scheme, user, port and the compressed marker.
  std::vector<std::string> targets;
  const size_t pathAt = 9 + FSite.SiteName.size() + (FSite.Secure == 1 ? 8 : 7) +
                        FRequest.UserName.size() + 1 + FRequest.HostPort.size();
  if (FRequest.CacheKey.size() >= pathAt) targets.push_back(FRequest.CacheKey.substr(pathAt));
  for (const char* name : {"Location", "Content-Location"}) {
    std::string target = GetHeaderFieldValue(FAnswer.Header, name);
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
      if (!platform::SameText(host, FRequest.PublicHost) ||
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
      tails.push_back("@" + FRequest.PublicHost + ":" + port + target);
    }
  }
  FCache->RemoveProxyURLs("<RProxy:" + FSite.SiteName + ">", [&tails](std::string_view url) {
    for (const std::string& tail : tails) {
      if (url.size() >= tail.size() && url.substr(url.size() - tail.size()) == tail) return true;
    }
    return false;
  });
}

void ReverseProxyClientClass::StoreBodyBytes(const char* data, size_t length) {
  if (length == 0 || FAnswer.BackendGzip) return;
  WriteTier(FCacheUse.Ram, FCacheUse.RamUse, data, length);
  WriteTier(FCacheUse.Disk, FCacheUse.DiskUse, data, length);
}

void ReverseProxyClientClass::StoreBufferedGzipBody() {
  if (!FAnswer.StoreGzip) return;
  FAnswer.StoreGzip = false;
  RAMCacheSlot& ram = FCacheUse.Ram;
  DiskCacheSlot& disk = FCacheUse.Disk;
  auto filling = [&] { return ram.Status == CacheTierStatus::Fill || disk.Status == CacheTierStatus::Fill; };
  if (!filling()) return;
  // Each tier checks its room as the inflated body grows and drops its store when it runs out.
  const bool inflated = GunzipPieces(FAnswer.Buffer.data(), FAnswer.Buffer.size(),
                                     [&](const char* data, size_t length) {
                                       WriteTier(ram, FCacheUse.RamUse, data, length);
                                       WriteTier(disk, FCacheUse.DiskUse, data, length);
                                       return filling();
                                     });
  if (!inflated) {
    EndTierUse(ram, FCacheUse.RamUse, true, true);
    EndTierUse(disk, FCacheUse.DiskUse, true, true);
  }
}

template <class T>
void ReverseProxyClientClass::WriteTier(CacheTierSlot<T>& slot, CacheTierUse& use, const char* data,
                                        size_t length) {
  if (slot.Status != CacheTierStatus::Fill) return;
  int64_t written;
  {
    std::lock_guard<platform::TCriticalSection> hold(*slot.Lock);
    written = slot.Stream->WriteAt(use.Position, data, length);
  }
  if (written != static_cast<int64_t>(length)) {
    EndTierUse(slot, use, true, true);
    return;
  }
  use.Position += written;
  if (!FCacheUse.SizeSure && use.Position > use.Expected) {
    // A body of unknown length keeps its place only while it fits the tier.
    if (!CacheTierCalls<T>::Fits(*FCache, use.Expected, use.Position)) {
      EndTierUse(slot, use, true, true);
      return;
    }
    use.Expected = use.Position;
  }
}

template <class T>
void ReverseProxyClientClass::EndTierUse(CacheTierSlot<T>& slot, CacheTierUse& use, bool failed,
                                         bool discard) {
  using Calls = CacheTierCalls<T>;
  switch (slot.Status) {
    case CacheTierStatus::Fill:
      if (!FCacheUse.HeaderStored) {
        // The lookup's write registration on an object another connection fills: nothing
        // was written by this request.
        Calls::EndStore(*FCache, slot.Object, discard, false, use.Start, use.Start, -1);
      } else {
        // A cut body of unknown length is never kept; one of known length keeps the bytes
        // that came, recorded as a range.
        Calls::EndStore(*FCache, slot.Object, discard || (failed && !FCacheUse.SizeSure), !failed,
                        use.Start, use.Position, use.RegisteredEnd);
      }
      break;
    case CacheTierStatus::Revalidate:
    case CacheTierStatus::Serve:
      Calls::EndRead(*FCache, slot.Object, false);
      break;
    default:
      break;
  }
  if (use.Checking) Calls::ReleaseChecking(*FCache, use.Key);
  if (use.Adding) Calls::ReleaseAdding(*FCache, use.Key);
  const std::string key = use.Key;
  slot = CacheTierSlot<T>{};
  use = CacheTierUse{};
  use.Key = key;
}

template void ReverseProxyClientClass::EndTierUse(RAMCacheSlot&, CacheTierUse&, bool, bool);
template void ReverseProxyClientClass::EndTierUse(DiskCacheSlot&, CacheTierUse&, bool, bool);

}  // namespace zv
