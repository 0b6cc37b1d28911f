// Serving from the proxy cache: the lookup of a GET or HEAD in the engine's cache, the answer
// made from a cached copy (the whole object with its "Age", 304 or 412 for a conditional
// request, 206 or 416 for a range, gzip on the fly for a client that accepts it), the body
// streamed from the object, the RAM copy of a disk hit, the wait for another connection's copy,
// and the end of the request's use of both tiers.
//
// Place on the road: in ProcessGet once the credentials passed (dispatch.cpp), before the
// back-end choice; again from the 503 answer when no back end answered (stale copy);
// ReleaseCacheObjects at the end of every answer (request_end.cpp).
// In: ProcessGet, RunTickStep (a waiting request), Answer404.
// Out: the answer on the client socket and EndResponse (request_end.cpp); or the request goes
// on to the back end with each tier's status telling the store step what to do.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <type_traits>

#include "engine/cache/cache_freshness.h"
#include "engine/compress/gzip_writer.h"
#include "engine/core/header_utils.h"
#include "engine/core/time_utils.h"
#include "engine/core/zv_string.h"
#include "engine/reverse_proxy/connection/cache_tier_calls.h"
#include "engine/reverse_proxy/connection/header_rewriting.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/reverse_proxy/rules/url_rule_logs.h"
#include "platform/vcl/date_time.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

int64_t VerifyFrequencyOf(void* settings, const std::string& contentType, bool lockHeld) {
  return ReverseProxyPermissions::VerifyFrequencyCallback(settings, contentType, lockHeld);
}

// Signed milliseconds from b to a.
int64_t MillisecondsAfter(platform::TDateTime a, platform::TDateTime b) {
  return static_cast<int64_t>(std::llround((a - b) * 86400000.0));
}

std::string ReasonOf(const std::string& status) {
  if (status == "200") return "OK";
  if (status == "204") return "No Content";
  if (status == "301") return "Moved Permanently";
  if (status == "302") return "Found";
  if (status == "307") return "Temporary Redirect";
  if (status == "403") return "Forbidden";
  if (status == "404") return "Not Found";
  if (status == "500") return "Internal Server Error";
  if (status == "503") return "Service Unavailable";
  return "OK";
}

template <class T>
int64_t ReadObject(CacheTierSlot<T>& slot, int64_t position, char* out, size_t length) {
  std::lock_guard<platform::TCriticalSection> hold(*slot.Lock);
  return slot.Stream->ReadAt(position, out, length);
}

// The values of every request line named `name`, joined by ", ".
std::string RequestHeaderValues(const RequestHead& head, std::string_view name) {
  std::string values;
  for (size_t i = 0; i < head.LineCount && i < head.Lines.size(); ++i) {
    if (!platform::SameText(HeaderName(head.Lines[i]), name)) continue;
    const std::string_view line = head.Lines[i];
    if (!values.empty()) values += ", ";
    values += platform::Trim(line.substr(line.find(':') + 1));
  }
  return values;
}

template <class T>
bool IsCompleteObject(ProxyCache& cache, T* object) {
  std::lock_guard<platform::TCriticalSection> hold(cache.CacheLock());
  return object->IsSureOfSize(true) && object->IsComplete();
}

}  // namespace

bool ReverseProxyClientClass::CacheTakesPart() const {
  if (FCache == nullptr || (!FSite.RAMCacheEnabled && !FSite.DiskCacheEnabled)) return false;
  // A page browsed through the web-proxy form is rewritten by options the key does not hold.
  if (FWebProxy.Mode) return false;
  const bool getOrHead =
      (FRequest.MethodKind == 0 && !FRequest.NotPlainGet) || FRequest.MethodKind == 1;
  // Multiple ranges and suffix ranges ("bytes=-n") have no place in the body before its size
  // is known: they go to the back end without the cache.
  if (!getOrHead || FRequest.MultiRange || FRequest.RangeStart < 0) return false;
  if (FSiteSettings != nullptr && FSiteSettings->IsCacheExceptionExtension(FRequest.FileExtension)) {
    return false;
  }
  // On a rule with a credential check the key names the user it passed for.
  return FRuleSnapshot.AuthType == 0 || !FAuth.UserName.empty();
}

bool ReverseProxyClientClass::ForwardsCredentials() const {
  const bool forwardsAuthorization =
      FRuleSnapshot.AuthType == 0 || FRuleSnapshot.AuthType == 5 || FRuleSnapshot.AuthType == 6;
  if (forwardsAuthorization && !Head().Authorization.empty()) return true;
  std::string cookies = FRequest.Cookie;
  GetCookieValue(cookies, LoginCookieName, true);
  return cookies.find_first_not_of(" \t;,") != std::string::npos;
}

bool ReverseProxyClientClass::LookUpCache() {
  FCacheUse.Waiting = false;
  if (!CacheTakesPart()) return false;
  if (FCacheUse.Key.empty()) {
    FCacheUse.Key = FRequest.CacheKey;
    if (FRuleSnapshot.AuthType != 0) {
      // "<RProxy:site>" scheme "://" user "@" ...: the user part becomes the user whose
      // credentials passed, so one user's copy is never served to another.
      const size_t user = 9 + FSite.SiteName.size() + (FSite.Secure == 1 ? 8 : 7);
      FCacheUse.Key.replace(user, FRequest.UserName.size(), FAuth.UserName);
    }
  }
  CacheLookupRequest request;
  request.RAMEnabled = FSite.RAMCacheEnabled;
  request.DiskEnabled = FSite.DiskCacheEnabled;
  request.IsHead = FRequest.MethodKind == 1;
  request.RangeStart = FRequest.RangeStart;
  request.RangeEnd = FRequest.RangeEnd;
  request.NoCache = FRequest.NoCache;
  FCacheUse.Credentialed = ForwardsCredentials();
  request.Credentialed = FCacheUse.Credentialed;
  request.ServeStale = FSite.ServeStaleCacheFile;
  request.Settings = FSiteSettings;
  request.VerifyFrequency = FSiteSettings != nullptr ? VerifyFrequencyOf : nullptr;
  request.WaitTimeoutMs = FSite.CacheWaitTimeout;
  std::string key = FCacheUse.Key;
  RAMCacheSlot& ram = FCacheUse.Ram;
  DiskCacheSlot& disk = FCacheUse.Disk;
  ram.Reach = disk.Reach = -1;
  FCache->LookupObject(key, request, FCacheUse.WaitTick, ram, disk);
  FCacheUse.RamUse.Key = FCacheUse.DiskUse.Key = key;
  FCacheUse.RamUse.Checking = IsCheckingStatus(ram.Status);
  FCacheUse.DiskUse.Checking = IsCheckingStatus(disk.Status);

  if (ram.Status == CacheTierStatus::Serve) {
    if (ServeFromCache(ram)) {
      if (FWorkerThread != nullptr) FWorkerThread->CountRAMHit();
      return true;
    }
  } else if (disk.Status == CacheTierStatus::Serve) {
    CopyDiskObjectToRAM();
    if (ServeFromCache(disk)) {
      if (FWorkerThread != nullptr) FWorkerThread->CountDiskHit();
      return true;
    }
  }
  if (ram.Status == CacheTierStatus::Wait && disk.Status == CacheTierStatus::Wait) {
    // Another connection checks or adds this object: the next tick looks it up again (the
    // lookup gives up waiting after the site's cache wait time-out).
    FCacheUse.Waiting = true;
    Touch();
    return true;
  }
  return false;
}

void ReverseProxyClientClass::RunTickStep() {
  if (!FCacheUse.Waiting || IsClosing()) return;
  FCacheUse.Waiting = false;
  ProcessGet();
}

template <class T>
bool ReverseProxyClientClass::ServeFromCache(CacheTierSlot<T>& slot) {
  CachedResponseAttributes stored;
  slot.Object->GetAttributes(stored);
  const bool head = FRequest.MethodKind == 1;
  const bool sure = slot.Object->IsSureOfSize(false);
  const int64_t full = sure ? slot.Object->GetFullSize(false) : -1;
  const bool ranged = !head && !FRequest.RangeText.empty() && stored.Status == "200";
  int64_t first = 0;
  int64_t last = full - 1;
  bool unsatisfiable = false;
  if (ranged && full >= 0) {
    first = FRequest.RangeStart;
    last = FRequest.RangeEnd < 0 || FRequest.RangeEnd >= full ? full - 1 : FRequest.RangeEnd;
    unsatisfiable = first >= full || last < first;
  }
  // The stored bytes must cover what is sent; otherwise the back end is asked, and the tier
  // holds the copy for its answer (the copy may then be completed).
  const bool covered = head || unsatisfiable || full == 0 ||
                       (sure && (slot.Reach >= last || IsCompleteObject(*FCache, slot.Object)));
  if (!covered) {
    if (slot.Status == CacheTierStatus::Serve) slot.Status = CacheTierStatus::Revalidate;
    return false;
  }

  FPhase = PhaseAnswering;
  FLogStatus = stored.Status;
  std::string& block = FAnswer.Header;
  block.clear();
  std::string contentType = stored.ContentType.empty() ? "text/html" : stored.ContentType;
  FCacheUse.FromRAM = std::is_same_v<T, RAMFileCache>;
  FCacheUse.ServingStream = false;
  FCacheUse.ReadPosition = FCacheUse.ReadEnd = 0;
  FAnswer.Buffer.clear();

  // Conditional requests: If-None-Match against the stored ETag; without it, the dates against
  // the stored Last-Modified.
  const platform::TDateTime lastModified = stored.LANLastModified;
  bool notModified = false;
  bool preconditionFailed = false;
  const std::string ifNoneMatch = RequestHeaderValues(Head(), "If-None-Match");
  if (!ifNoneMatch.empty()) {
    notModified = IfNoneMatchMatches(ifNoneMatch, GetHeaderFieldValue(stored.Header, "ETag"));
  } else if (std::trunc(lastModified) != 0) {
    if (auto since = RFCToDateTime(platform::Trim(Head().IfModifiedSince))) {
      notModified = std::llabs(MillisecondsAfter(lastModified, *since)) < 20;
    } else if (auto unmodified = RFCToDateTime(platform::Trim(Head().IfUnmodifiedSince))) {
      preconditionFailed = MillisecondsAfter(lastModified, *unmodified) > 20;
    }
  }
  // The copy's current age; the site's own Expires follows its verify frequency from when the
  // copy was written.
  const platform::TDateTime written = slot.Object->GetWriteTime();
  const platform::TDateTime received = ToGMT(written);
  const int64_t age = CurrentCacheAge(ReadCacheFreshness(stored.Header, received), received,
                                      ToGMT(platform::Now()));
  SetHeaderField("Age", std::to_string(age), true, stored.Header, false);
  if (FSite.VerifyFrequencyOverride && !FSite.NoExpiresHeaderOverride && FSiteSettings != nullptr) {
    const int32_t seconds = FSiteSettings->GetVerifyFrequencyForType(contentType, false);
    if (seconds >= 0) {
      SetHeaderField("Expires", Rfc822DateTime(platform::DateTimeToUnix(received) + seconds), true,
                     stored.Header, false);
    }
  }

  if (preconditionFailed) {
    FLogStatus = "412";
    block = FVersion + " 412 Precondition Failed\r\nContent-Length: 0\r\n";
  } else if (notModified) {
    FLogStatus = "304";
    block = FVersion + " 304 Not Modified\r\n" + stored.Header + "Content-Length: 0\r\n";
  } else if (unsatisfiable) {
    FLogStatus = "416";
    block = FVersion + " 416 Invalid Range\r\nContent-Length: 0\r\n";
  } else {
    CountAnswerForDDoS(stored.Status);
    int64_t length = full > 0 ? last - first + 1 : 0;
    int level = 0;
    if (!head && !ranged && FRequest.ClientAcceptsGzip && stored.Status == "200" &&
        full >= FSite.CompressMinSize && full <= FSite.CompressMaxSize && full <= MaxBufferedBody) {
      level = CompressionLevelForType(SplitContentType(contentType));
    }
    if (level > 0) {
      // Gzip on the fly: the whole body is read and compressed; when compression fails the
      // body goes out as stored.
      FAnswer.Buffer.resize(static_cast<size_t>(full));
      if (ReadObject(slot, 0, FAnswer.Buffer.data(), FAnswer.Buffer.size()) == full) {
        CA2GZIP gzip(FAnswer.Buffer.data(), full, level);
        if (gzip.OutputSize() > 0) {
          FAnswer.Buffer.assign(gzip.OutputBuffer(), static_cast<size_t>(gzip.OutputSize()));
        } else {
          level = 0;
        }
      } else {
        level = 0;
      }
      if (level == 0) FAnswer.Buffer.clear();
    }
    if (ranged) {
      FLogStatus = "206";
      block = FVersion + " 206 Partial Content\r\n" + stored.Header + "Content-Range: bytes " +
              std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(full) + "\r\n";
    } else {
      block = FVersion + " " + stored.Status + " " + ReasonOf(stored.Status) + "\r\n" + stored.Header;
    }
    if (level > 0) {
      block += "Vary: Accept-Encoding\r\nContent-Encoding: gzip\r\n";
      length = static_cast<int64_t>(FAnswer.Buffer.size());
    }
    if (full >= 0) block += "Content-Length: " + std::to_string(length) + "\r\n";
    FAnswer.ContentLength = length;
    if (!head && level == 0 && length > 0) {
      FCacheUse.ServingStream = true;
      FCacheUse.ReadPosition = first;
      FCacheUse.ReadEnd = first + length;
    }
  }
  AppendConnectionLines(block);

  FSentHandler = SentHandler::Cache;
  FAnswer.HeaderSent = true;
  FAnswer.HeaderBytes = static_cast<int64_t>(block.size());
  FAnswer.BackendComplete = true;
  if (!FAnswer.Buffer.empty()) {
    PutDataInSendBuffer(block.data(), static_cast<int>(block.size()));
    FAnswer.BytesSent = static_cast<int64_t>(FAnswer.Buffer.size());
    SendToClient(FAnswer.Buffer.data(), static_cast<int>(FAnswer.Buffer.size()));
    AccountTransferredBytes(FAnswer.BytesSent);
  } else if (FCacheUse.ServingStream && DownloadHeld()) {
    // The rule's bandwidth is used up: the body follows when the limits re-arm.
    FCacheUse.Held = true;
    SendToClient(block.data(), static_cast<int>(block.size()));
  } else if (FCacheUse.ServingStream) {
    // The header and the first piece of the body leave in one send.
    PutDataInSendBuffer(block.data(), static_cast<int>(block.size()));
    SendCachedChunk();
  } else {
    SendToClient(block.data(), static_cast<int>(block.size()));
  }
  Resume();
  return true;
}

template bool ReverseProxyClientClass::ServeFromCache(RAMCacheSlot& slot);
template bool ReverseProxyClientClass::ServeFromCache(DiskCacheSlot& slot);

void ReverseProxyClientClass::SendCachedChunk() {
  const int64_t left = FCacheUse.ReadEnd - FCacheUse.ReadPosition;
  const int64_t bulk = std::max<int64_t>(FSite.SendBufferSize, 4096);
  const size_t count = static_cast<size_t>(std::min(left, bulk));
  FAnswer.Buffer.resize(count);
  const int64_t read = FCacheUse.FromRAM
                           ? ReadObject(FCacheUse.Ram, FCacheUse.ReadPosition, FAnswer.Buffer.data(), count)
                           : ReadObject(FCacheUse.Disk, FCacheUse.ReadPosition, FAnswer.Buffer.data(), count);
  if (read <= 0) {
    // The stored body cannot be read: the client must see the answer cut, not a short body.
    FKeepAlive = false;
    FSocketError = -1;
    OnSocketError();
    return;
  }
  FCacheUse.ReadPosition += read;
  FAnswer.BytesSent += read;
  SendToClient(FAnswer.Buffer.data(), static_cast<int>(read));
  AccountTransferredBytes(read);
}

void ReverseProxyClientClass::OnCacheDataSent(uint16_t error) {
  if (error != 0) {
    FSocketError = error;
    OnSocketError();
    return;
  }
  if (!AllSent()) return;
  if (FCacheUse.ServingStream && FCacheUse.ReadPosition < FCacheUse.ReadEnd) {
    // Held like a relayed answer: WM_CONTINUE_TRANSFER sends the next piece (ResumeCachedAnswer).
    FCacheUse.Held = DownloadHeld();
    if (!FCacheUse.Held) SendCachedChunk();
    return;
  }
  FAnswer.Buffer.clear();
  EndResponse();
}

void ReverseProxyClientClass::ResumeCachedAnswer() {
  if (FSentHandler != SentHandler::Cache || !FCacheUse.Held || DownloadHeld() || !AllSent()) return;
  FCacheUse.Held = false;
  SendCachedChunk();
}

void ReverseProxyClientClass::CopyDiskObjectToRAM() {
  RAMCacheSlot& ram = FCacheUse.Ram;
  DiskCacheSlot& disk = FCacheUse.Disk;
  CacheTierUse& use = FCacheUse.RamUse;
  if (!IsCheckingStatus(ram.Status) || FRequest.MethodKind != 0 ||
      !IsCompleteObject(*FCache, disk.Object)) {
    return;
  }
  CachedResponseAttributes stored;
  disk.Object->GetAttributes(stored);
  CacheStoreRequest request;
  request.SizeKnown = true;
  request.FullLength = disk.Object->GetFullSize(false);
  request.LastByte = request.FullLength - 1;
  request.LastModified = stored.LANLastModified;
  request.NeedWhole = true;
  bool mustRevalidate = false;  // the RAM copy must be revalidated as the disk object must
  {
    std::lock_guard<platform::TCriticalSection> hold(FCache->CacheLock());
    request.ExpireTime = disk.Object->GetExpireTime();
    mustRevalidate = disk.Object->GetMustRevalidate();
  }
  FCache->BeginRAMStore(use.Key, request, FCacheUse.WaitTick, ram);
  use.Checking = false;
  if (ram.Status == CacheTierStatus::Fill) {
    bool copied = true;
    std::string piece;
    piece.resize(65536);
    for (int64_t at = 0; copied && at < request.FullLength; at += static_cast<int64_t>(piece.size())) {
      const size_t count = static_cast<size_t>(std::min<int64_t>(65536, request.FullLength - at));
      piece.resize(count);
      std::lock_guard<platform::TCriticalSection> ramHold(*ram.Lock);  // RAM before disk
      std::lock_guard<platform::TCriticalSection> diskHold(*disk.Lock);
      copied = disk.Stream->ReadAt(at, piece.data(), count) == static_cast<int64_t>(count) &&
               ram.Stream->WriteAt(at, piece.data(), count) == static_cast<int64_t>(count);
    }
    if (copied) {
      ram.Object->SetAttributes(stored.Header, stored.RelativePath, stored.Status,
                                stored.ContentType, stored.LANLastModified, request.FullLength == 0,
                                mustRevalidate, request.FullLength);
    }
    {
      // Under the cache lock, so the ended copy cannot leave the cache before it takes the disk
      // object's times (its age and verify period go on from there).
      std::lock_guard<platform::TCriticalSection> hold(FCache->CacheLock());
      RAMFileCache* copy = ram.Object;
      FCache->EndRAMStore(copy, !copied, copied, 0, copied ? request.FullLength : 0,
                          request.LastByte);
      if (copied && FCache->FindRAMObject(use.Key) == copy) copy->AdoptTimes(*disk.Object);
    }
    FCache->ReleaseRAMKeyBeingAdded(use.Key);
  }
  ram = RAMCacheSlot{};
  use = CacheTierUse{};
}

bool ReverseProxyClientClass::ServeStaleCopy() {
  if (!FSite.ServeStaleCacheFile || FCache == nullptr) return false;
  // A copy held for revalidation is one the lookup opened for reading; a tier being filled
  // holds no complete copy for this request.
  auto complete = [this](auto& slot) {
    return slot.Status == CacheTierStatus::Revalidate && slot.Object != nullptr &&
           IsCompleteObject(*FCache, slot.Object);
  };
  auto serve = [this](auto& slot, CacheTierUse& use, auto& other, CacheTierUse& otherUse) {
    using T = std::remove_pointer_t<decltype(slot.Object)>;
    EndTierUse(other, otherUse, false, true);
    other.Status = CacheTierStatus::NotUsed;
    if (use.Checking) CacheTierCalls<T>::ReleaseChecking(*FCache, use.Key);
    if (use.Adding) CacheTierCalls<T>::ReleaseAdding(*FCache, use.Key);
    use.Checking = use.Adding = false;
    slot.Status = CacheTierStatus::Serve;
    return ServeFromCache(slot);
  };
  if (complete(FCacheUse.Ram)) return serve(FCacheUse.Ram, FCacheUse.RamUse, FCacheUse.Disk, FCacheUse.DiskUse);
  if (complete(FCacheUse.Disk)) return serve(FCacheUse.Disk, FCacheUse.DiskUse, FCacheUse.Ram, FCacheUse.RamUse);
  return false;
}

void ReverseProxyClientClass::ReleaseCacheObjects() {
  if (FCache != nullptr) {
    const bool failed = FSocketError != 0 || !FAnswer.BackendComplete;
    EndTierUse(FCacheUse.Ram, FCacheUse.RamUse, failed, false);
    EndTierUse(FCacheUse.Disk, FCacheUse.DiskUse, failed, false);
  }
  FCacheUse = CacheState{};
}

}  // namespace zv
