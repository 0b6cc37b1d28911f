// ProxyCacheRoad: the cache steps both proxies' connections take the same way, written once for
// ReverseProxyClientClass and ContentProxyClientClass: the lookup in the engine's ProxyCache, the
// answer made from a stored copy (the whole object with its "Age", 304 or 412 for a conditional
// request, 206 or 416 for a range, gzip on the fly), the body streamed from the object, the RAM
// copy of a disk hit, a stale copy when the server fails; at the server's header end the store
// decision and the stored header; the bytes written into the objects being filled; the end of the
// request's use of both tiers.
//
// What stays each proxy's own: whether a request takes part, its key (both carry the verified
// user, so one user's copy never reaches another), the invalidation after an unsafe method (the
// keys' shapes differ) and when each step runs.
//
// The connection class C makes ProxyCacheRoad a friend and offers:
//   fields   FCacheUse (a ProxyCacheState), FCache (ProxyCache*, null: none), FAnswer (a
//            ProxyAnswerFraming), FSentHandler (an enum with Cache), FVersion, FKeepAlive,
//            FSocketError, FLogStatus
//   steps    ProxyCacheSettings (or a const reference to one) CacheSettings() const;
//            int CompressionLevelForType(const std::string& mediaType);  0 none
//            void CountAnswerForDDoS(const std::string& status);
//            void AppendConnectionLines(std::string& block) const;  ends the header block
//            bool DownloadHeld() const;          the bandwidth limits hold the answer back
//            void CountBodyBytes(int64_t bytes, bool upload);
//            void CountCacheHit(bool ram);
//            void CacheAnswerStarting();         an answer from a stored copy begins
//            void EndCachedAnswer();             the answer from a stored copy has left
//
// Threads: every step runs on the connection's worker thread. Locks: the tier object's lock
// around each stream access (RAM before disk when both are held); the cache's own lock inside
// ProxyCache and around IsComplete / the disk object's times.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/cache/cache_freshness.h"
#include "engine/cache/cache_store_decision.h"
#include "engine/cache/proxy_cache.h"
#include "engine/compress/gzip_reader.h"
#include "engine/compress/gzip_writer.h"
#include "engine/core/header_utils.h"
#include "engine/core/time_utils.h"
#include "engine/core/zv_string.h"
#include "engine/mtserver/http_util.h"
#include "engine/proxy/connection/cache_tier_calls.h"
#include "engine/proxy/connection/header_rewriting.h"
#include "engine/proxy/connection/proxy_connection.h"
#include "engine/proxy/connection/request_head.h"
#include "platform/vcl/date_time.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

// One tier's part in the request: its registrations and, while it is filled, where the bytes go.
struct CacheTierUse {
  std::string Key;         // the key the registrations are under (a store may change it)
  bool Checking = false;   // holds the key's being-checked registration (lookup)
  bool Adding = false;     // holds the key's being-added registration (store: Fill or Reuse)
  int64_t Start = 0;       // where this request's bytes start in the body (Fill)
  int64_t Position = 0;    // where the next byte goes (Fill)
  int64_t RegisteredEnd = -1;  // the end of the run the store registered as being added
  int64_t Expected = 0;    // the size the tier was asked to hold
};

// The proxy's cache switches and limits, fixed for the connection (the listener's snapshot).
struct ProxyCacheSettings {
  bool RAMEnabled = false;
  bool DiskEnabled = false;
  bool ServeStale = false;              // a stored copy answers when the server fails
  int64_t WaitTimeoutMs = 2000;         // "Cache Wait Timeout"
  bool VerifyFrequencyOverride = false;
  bool NoExpiresHeaderOverride = false;
  void* VerifySettings = nullptr;       // handed back to VerifyFrequency
  VerifyFrequencyFunction VerifyFrequency = nullptr;  // seconds by type; -1 override off
  int64_t CompressMinSize = 1024;       // gzip on the fly only within these sizes
  int64_t CompressMaxSize = 2097152;
  int SendBufferSize = 16384;           // bytes read from an object per send

  // The switches both proxies' settings hold under the same names.
  template <class ProxySettings>
  void TakeSwitches(const ProxySettings& from) {
    RAMEnabled = from.RAMCacheEnabled;
    DiskEnabled = from.DiskCacheEnabled;
    ServeStale = from.ServeStaleCacheFile;
    WaitTimeoutMs = from.CacheWaitTimeout;
    VerifyFrequencyOverride = from.VerifyFrequencyOverride;
    NoExpiresHeaderOverride = from.NoExpiresHeaderOverride;
  }
};

// What the cache steps need of the request; set by the connection before the lookup.
struct CacheRequestFacts {
  bool IsHead = false;
  bool IsGet = false;             // a plain GET (only its answers are stored)
  bool Ranged = false;            // a Range line came (its first range below)
  int64_t RangeStart = 0;         // never negative: suffix ranges go to the server
  int64_t RangeEnd = -1;          // -1: to the end
  bool AcceptsGzip = false;
  bool NoCache = false;           // the client's no-cache, unless the proxy ignores it
  bool Credentialed = false;      // the request's Cookie or Authorization goes to the server
};

// The rest of an answer whose start came from a copy that holds only the start: the bytes
// From..To of a body of Total bytes, asked of the server on the same answer. The copy's
// validators must match the server's rest. The connection keeps it with its request (its
// FRequest's Continuation) while the rest is under way.
struct CopyContinuation {
  int64_t From = -1;  // -1: no continuation
  int64_t To = -1;
  int64_t Total = -1;
  std::string Key;           // the copy's key (dropped when the server's rest does not match)
  std::string ETag;          // the copy's ETag and Last-Modified values ("" none)
  std::string LastModified;
};

// The request's part in the proxy cache; reset per request.
struct ProxyCacheState {
  RAMCacheSlot Ram;
  DiskCacheSlot Disk;
  CacheTierUse RamUse, DiskUse;
  CacheRequestFacts Request;
  std::string Key;             // the lookup key (user part: the verified user)
  uint64_t WaitTick = 0;       // the tick of the request's first wait (0: not waiting yet)
  bool Waiting = false;        // both tiers wait: the next tick looks up again
  bool SizeSure = false;       // the stored response states its full length
  bool HeaderStored = false;   // the stored copy has the response's header
  bool ServingStream = false;  // the answer's body is read from a cached object
  bool FromRAM = false;        // ... from the RAM tier's (else the disk tier's)
  bool Held = false;           // the next piece waits for the bandwidth limits to re-arm
  int64_t ReadPosition = 0;    // next byte of the object to send
  int64_t ReadEnd = 0;         // one past the last byte to send
  int64_t CopySize = -1;       // the copy's full length (-1 unknown)
  std::string Body;            // an answer body held whole (gzip on the fly) or the read piece
  CopyContinuation Continuation;  // set when the copy holds only the start of the answer
};

// The server's side of a store decision, as the connection has it at the header end.
struct CacheStoreInput {
  const platform::HttpHeaderLines* Received = nullptr;  // the server's header lines, status first
  int Status = 0;
  int64_t ContentLength = -1;     // of the body as it will be stored; -1 unknown
  bool NotCacheable = false;      // the proxy's own refusal (Set-Cookie, a query switch, ...)
  bool StoreGzip = false;         // a whole gzip body is buffered to be stored inflated
  bool LengthChanges = false;     // the stored body's length is known only at its end
  bool Continuing = false;        // the rest of a partial copy, added to that copy
  std::string RelativePath;       // recorded with the copy
  std::string* AnswerHeader = nullptr;  // the header block going to the client (no empty line)
};

// The status text of an answer made from a stored copy.
const char* CachedReasonOf(const std::string& status);
// The values of every request line named `name`, joined by ", ".
std::string RequestHeaderValues(const RequestHead& head, std::string_view name);
// The header block kept with a stored copy: without its status line and without the lines an
// answer from the copy writes itself (framing, encoding, range, connection).
std::string StoredHeaderBlock(const std::string& block);

// Whether a stored header names the version of its body strongly enough to join a rest to it:
// a Last-Modified, or an ETag that is not weak.
bool HasStrongValidator(const std::string& header);

// Reads the first range of a Range value ("bytes=a-b", "bytes=a-", the suffix form "bytes=-n"
// giving start -n and end -1; the "bytes=" optional). False, leaving both as they were, when it
// holds no "-".
bool ParseFirstRange(std::string_view value, int64_t& start, int64_t& end);

// A successful (2xx, 3xx) answer to a method other than GET, HEAD, OPTIONS, TRACE, PROPFIND,
// BPROPFIND or SEARCH: the stored copies of its URL are out of date.
bool AnswerInvalidatesCopies(const std::string& method, int status);

// The request header lines for the rest of a continued answer: the client's Range, If-Range,
// conditions and Accept-Encoding go (the client's conditions were answered with the copy's
// start, and the rest must come as the plain bytes it lacks); "Range: bytes=From-To" is added.
void AskOnlyForTheRest(std::vector<std::string>& lines, const CopyContinuation& rest);

// What the store decision reads from the server's header.
struct ServerCacheHeaders {
  std::string CacheControl;  // values joined by ","
  std::string Vary;
  std::string Pragma;
  std::string LastModified;
  std::string ETag;          // the last ETag line's value
  std::string ContentRange;
  std::string ContentType;
  bool HasExpires = false;
  bool Encoded = false;      // a Content-Encoding came
  bool SetsCookie = false;   // a Set-Cookie came
};
ServerCacheHeaders ReadServerCacheHeaders(const platform::HttpHeaderLines& lines);
// "bytes first-last/total"; false when the value is not of that form (a total of "*" gives
// total -1).
bool ParseContentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total);

struct ProxyCacheRoad {
  // A connection that continues partial copies from the server (both proxies') offers:
  //   bool PageGoesOutWhole(const std::string& contentType) const;  a page of the type is
  //                                 handled whole before it goes out: never sent in two parts
  //   void ContinueFromServer();    the copy's part has left: the rest from the server (its
  //                                 request's Continuation, BeginRest and TakeRest below)
  template <class C>
  static constexpr bool ContinuesCopies = requires(C& c, const std::string& text) {
    c.PageGoesOutWhole(text);
    c.ContinueFromServer();
  };
  // A connection that judges a stored page as it judges a fetched one (the content proxy's)
  // offers:
  //   bool ScansStoredPage(const std::string& contentType) const;  the page is searched
  //   bool RefusesStoredHeader(const std::string& header) const;   the response header rules
  //                                 refuse the copy's header (as they would the server's)
  //   bool ContentKeywordFound(const std::string& page) const;
  //   void CloseUnsearchedPage();   a page too large to search: the connection closes
  //   void Answer403();
  template <class C>
  static constexpr bool SearchesStoredPages = requires(C& c, const std::string& text) {
    c.ScansStoredPage(text);
    c.RefusesStoredHeader(text);
  };

  template <class T>
  static int64_t ReadObject(CacheTierSlot<T>& slot, int64_t position, char* out, size_t length) {
    std::lock_guard<platform::TCriticalSection> hold(*slot.Lock);
    return slot.Stream->ReadAt(position, out, length);
  }

  template <class T>
  static bool IsCompleteObject(ProxyCache& cache, T* object) {
    std::lock_guard<platform::TCriticalSection> hold(cache.CacheLock());
    return object->IsSureOfSize(true) && object->IsComplete();
  }

  // The lookup under FCacheUse.Key with FCacheUse.Request; true when the request is answered from
  // a stored copy or waits for another connection's copy (the tick step looks up again).
  template <class C>
  static bool LookUp(C& c) {
    const ProxyCacheSettings& settings = c.CacheSettings();
    ProxyCacheState& use = Lent(c.FCacheUse);
    CacheLookupRequest request;
    request.RAMEnabled = settings.RAMEnabled;
    request.DiskEnabled = settings.DiskEnabled;
    request.IsHead = use.Request.IsHead;
    request.RangeStart = use.Request.RangeStart;
    request.RangeEnd = use.Request.RangeEnd;
    request.NoCache = use.Request.NoCache;
    request.Credentialed = use.Request.Credentialed;
    request.ServeStale = settings.ServeStale;
    request.Settings = settings.VerifySettings;
    request.VerifyFrequency = settings.VerifyFrequency;
    request.WaitTimeoutMs = settings.WaitTimeoutMs;
    std::string key = use.Key;
    use.Ram.Reach = use.Disk.Reach = -1;
    c.FCache->LookupObject(key, request, use.WaitTick, use.Ram, use.Disk);
    use.RamUse.Key = use.DiskUse.Key = key;
    use.RamUse.Checking = IsCheckingStatus(use.Ram.Status);
    use.DiskUse.Checking = IsCheckingStatus(use.Disk.Status);

    if (use.Ram.Status == CacheTierStatus::Serve) {
      if (ServeFromCache(c, use.Ram)) {
        c.CountCacheHit(true);
        return true;
      }
    } else if (use.Disk.Status == CacheTierStatus::Serve) {
      CopyDiskObjectToRAM(c);
      if (ServeFromCache(c, use.Disk)) {
        c.CountCacheHit(false);
        return true;
      }
    }
    if (use.Ram.Status == CacheTierStatus::Wait && use.Disk.Status == CacheTierStatus::Wait) {
      // Another connection checks or adds this object: the next tick looks it up again (the
      // lookup gives up waiting after the cache wait time-out).
      use.Waiting = true;
      c.Touch();
      return true;
    }
    return false;
  }

  // Answers from the tier's object (status Serve); false when the stored bytes do not cover the
  // request (the tier then revalidates through the server), unless the object holds the start
  // of what a GET asks and the rest may follow from the server. A HEAD is answered only from a
  // complete copy: an incomplete one never stands for the whole (the server is asked, and the
  // copy is left as it is).
  template <class C, class T>
  static bool ServeFromCache(C& c, CacheTierSlot<T>& slot) {
    const ProxyCacheSettings& settings = c.CacheSettings();
    ProxyCacheState& use = Lent(c.FCacheUse);
    const CacheRequestFacts& req = use.Request;
    CachedResponseAttributes stored;
    slot.Object->GetAttributes(stored);
    const bool head = req.IsHead;
    const bool sure = slot.Object->IsSureOfSize(false);
    const int64_t full = sure ? slot.Object->GetFullSize(false) : -1;
    const bool ranged = !head && req.Ranged && stored.Status == "200";
    int64_t first = 0;
    int64_t last = full - 1;
    bool unsatisfiable = false;
    if (ranged && full >= 0) {
      first = req.RangeStart;
      last = req.RangeEnd < 0 || req.RangeEnd >= full ? full - 1 : req.RangeEnd;
      unsatisfiable = first >= full || last < first;
    }
    // The stored bytes must cover what is sent; otherwise the server is asked, and the tier
    // holds the copy for its answer (the copy may then be completed).
    const bool covered = unsatisfiable || full == 0 ||
                         (sure && ((!head && slot.Reach >= last) || IsCompleteObject(*c.FCache, slot.Object)));
    const std::string contentType = stored.ContentType.empty() ? "text/html" : stored.ContentType;
    // A copy that holds the start of what a GET asks is sent, and the rest follows from the
    // server on the same answer, when the server's rest can be told to be of the copy's version
    // (a strong validator) and the page is not one handled whole before it goes out.
    int64_t continueFrom = -1;
    if constexpr (ContinuesCopies<C>) {
      if (!covered && sure && req.IsGet && stored.Status == "200" && full > 0 &&
          slot.Reach >= first && slot.Reach < last && HasStrongValidator(stored.Header) &&
          !c.PageGoesOutWhole(contentType)) {
        continueFrom = slot.Reach + 1;
      }
    }
    if (!covered && continueFrom < 0) {
      if (head) {
        using Tier = std::remove_pointer_t<decltype(slot.Object)>;
        EndTierUse(c, slot, std::is_same_v<Tier, RAMFileCache> ? use.RamUse : use.DiskUse, false, false);
      } else if (slot.Status == CacheTierStatus::Serve) {
        slot.Status = CacheTierStatus::Revalidate;
      }
      return false;
    }

    c.CacheAnswerStarting();
    c.FLogStatus = stored.Status;
    std::string& block = Lent(c.FAnswer).Header;
    block.clear();
    use.FromRAM = std::is_same_v<T, RAMFileCache>;
    use.ServingStream = false;
    use.ReadPosition = use.ReadEnd = 0;
    use.CopySize = full;
    use.Body.clear();

    // Conditional requests: If-None-Match against the stored ETag; without it, the dates against
    // the stored Last-Modified.
    const platform::TDateTime lastModified = stored.LANLastModified;
    bool notModified = false;
    bool preconditionFailed = false;
    const std::string ifNoneMatch = RequestHeaderValues(c.Head(), "If-None-Match");
    if (!ifNoneMatch.empty()) {
      notModified = IfNoneMatchMatches(ifNoneMatch, GetHeaderFieldValue(stored.Header, "ETag"));
    } else if (std::trunc(lastModified) != 0) {
      if (auto since = RFCToDateTime(platform::Trim(c.Head().IfModifiedSince))) {
        notModified = std::llabs(MillisecondsAfter(lastModified, *since)) < 20;
      } else if (auto unmodified = RFCToDateTime(platform::Trim(c.Head().IfUnmodifiedSince))) {
        preconditionFailed = MillisecondsAfter(lastModified, *unmodified) > 20;
      }
    }
    // The copy's current age; the proxy's own Expires follows its verify frequency from when
    // the copy was written.
    const platform::TDateTime written = slot.Object->GetWriteTime();
    const platform::TDateTime received = ToGMT(written);
    const int64_t age = CurrentCacheAge(ReadCacheFreshness(stored.Header, received), received,
                                        ToGMT(platform::Now()));
    // One Age line, the copy's own (the server's were read above, whatever their number).
    while (FindHeaderField(stored.Header, "Age") != std::string::npos) RemoveHeaderField("Age", stored.Header);
    SetHeaderField("Age", std::to_string(age), true, stored.Header, false);
    if (settings.VerifyFrequencyOverride && !settings.NoExpiresHeaderOverride &&
        settings.VerifyFrequency != nullptr) {
      const int64_t seconds = settings.VerifyFrequency(settings.VerifySettings, contentType, false);
      if (seconds >= 0) {
        SetHeaderField("Expires", RFC1123_Date(platform::DateTimeToUnix(received) + seconds), true,
                       stored.Header, false);
      }
    }

    // The response header rules judge a copy as they judge the server's answer, and while the
    // content keywords apply, a stored HTML page is searched like a fetched one before any of it
    // goes out: a rule set after the copy was stored holds for it too.
    if constexpr (SearchesStoredPages<C>) {
      if (c.RefusesStoredHeader(stored.Header)) {
        c.Answer403();
        return true;
      }
      const bool bodyGoes = !head && !preconditionFailed && !notModified && !unsatisfiable && full > 0;
      if (bodyGoes && c.ScansStoredPage(contentType)) {
        if (full > MaxBufferedBody) {
          c.CloseUnsearchedPage();
          return true;
        }
        std::string page(static_cast<size_t>(full), '\0');
        if (ReadObject(slot, 0, page.data(), page.size()) != full || c.ContentKeywordFound(page)) {
          c.Answer403();
          return true;
        }
      }
    }

    const std::string& version = c.FVersion;
    if (preconditionFailed) {
      c.FLogStatus = "412";
      block = version + " 412 Precondition Failed\r\nContent-Length: 0\r\n";
    } else if (notModified) {
      c.FLogStatus = "304";
      block = version + " 304 Not Modified\r\n" + stored.Header + "Content-Length: 0\r\n";
    } else if (unsatisfiable) {
      c.FLogStatus = "416";
      block = version + " 416 Invalid Range\r\nContent-Length: 0\r\n";
    } else {
      c.CountAnswerForDDoS(stored.Status);
      int64_t length = full > 0 ? last - first + 1 : 0;
      int level = 0;
      if (!head && !ranged && continueFrom < 0 && req.AcceptsGzip && stored.Status == "200" &&
          full >= settings.CompressMinSize && full <= settings.CompressMaxSize &&
          full <= MaxBufferedBody) {
        level = c.CompressionLevelForType(SplitContentType(contentType));
      }
      if (level > 0) {
        // Gzip on the fly: the whole body is read and compressed; when compression fails the
        // body goes out as stored.
        use.Body.resize(static_cast<size_t>(full));
        if (ReadObject(slot, 0, use.Body.data(), use.Body.size()) == full) {
          CA2GZIP gzip(use.Body.data(), full, level);
          if (gzip.OutputSize() > 0) {
            use.Body.assign(gzip.OutputBuffer(), static_cast<size_t>(gzip.OutputSize()));
          } else {
            level = 0;
          }
        } else {
          level = 0;
        }
        if (level == 0) use.Body.clear();
      }
      if (ranged) {
        c.FLogStatus = "206";
        block = version + " 206 Partial Content\r\n" + stored.Header + "Content-Range: bytes " +
                std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(full) +
                "\r\n";
      } else {
        block = version + " " + stored.Status + " " + CachedReasonOf(stored.Status) + "\r\n" +
                stored.Header;
      }
      if (level > 0) {
        block += "Vary: Accept-Encoding\r\nContent-Encoding: gzip\r\n";
        length = static_cast<int64_t>(use.Body.size());
      }
      if (full >= 0) block += "Content-Length: " + std::to_string(length) + "\r\n";
      Lent(c.FAnswer).ContentLength = length;
      if (!head && level == 0 && length > 0) {
        use.ServingStream = true;
        use.ReadPosition = first;
        use.ReadEnd = continueFrom >= 0 ? continueFrom : first + length;
      }
      if (continueFrom >= 0) {
        CopyContinuation& next = use.Continuation;
        next.From = continueFrom;
        next.To = last;
        next.Total = full;
        next.Key = use.Key;
        next.ETag = GetHeaderFieldValue(stored.Header, "ETag");
        next.LastModified = GetHeaderFieldValue(stored.Header, "Last-Modified");
      }
    }
    c.AppendConnectionLines(block);

    c.FSentHandler = std::remove_reference_t<decltype(c.FSentHandler)>::Cache;
    Lent(c.FAnswer).HeaderSent = true;
    Lent(c.FAnswer).HeaderBytes = static_cast<int64_t>(block.size());
    if (!use.Body.empty()) {
      c.PutDataInSendBuffer(block.data(), static_cast<int>(block.size()));
      Lent(c.FAnswer).BytesSent = static_cast<int64_t>(use.Body.size());
      c.SendToClient(use.Body.data(), static_cast<int>(use.Body.size()));
      c.CountBodyBytes(Lent(c.FAnswer).BytesSent, false);
    } else if (use.ServingStream && c.DownloadHeld()) {
      // The bandwidth is used up: the body follows when the limits re-arm.
      use.Held = true;
      c.SendToClient(block.data(), static_cast<int>(block.size()));
    } else if (use.ServingStream) {
      // The header and the first piece of the body leave in one send.
      c.PutDataInSendBuffer(block.data(), static_cast<int>(block.size()));
      SendCachedChunk(c);
    } else {
      c.SendToClient(block.data(), static_cast<int>(block.size()));
    }
    c.Resume();
    return true;
  }

  // The rest of a RAM copy's body straight from the stored bytes, as much as the socket takes
  // now (the data-sent event sends what it leaves): no copy into a buffer of ours. Only on a
  // plain connection whose answer no limit counts (the limits hold the answer piece by piece)
  // and once the object holds its full length: its bytes then never move, and the request's
  // reader registration keeps the object, even removed or evicted, until the answer ends.
  // False when that does not hold: the body is sent piece by piece.
  template <class C>
  static bool SendStoredBytesInPlace(C& c) {
    ProxyCacheState& use = Lent(c.FCacheUse);
    if (!use.FromRAM || use.CopySize < use.ReadEnd || !c.ClientIsPlain() || c.DownloadLimited()) {
      return false;
    }
    std::string_view stored;
    {
      std::lock_guard<platform::TCriticalSection> hold(*use.Ram.Lock);
      stored = use.Ram.Object->PinStoredBytes();
    }
    if (static_cast<int64_t>(stored.size()) < use.CopySize) {
      use.Ram.Object->UnpinStoredBytes();
      return false;
    }
    const long sent = c.SendToClientInPlace(stored.data() + use.ReadPosition,
                                            static_cast<size_t>(use.ReadEnd - use.ReadPosition));
    use.Ram.Object->UnpinStoredBytes();
    if (sent < 0) {
      CutCachedAnswer(c);
      return true;
    }
    use.ReadPosition += sent;
    Lent(c.FAnswer).BytesSent += sent;
    c.CountBodyBytes(sent, false);
    return true;
  }

  // The body cannot go on: the client must see the answer cut, not a short body.
  template <class C>
  static void CutCachedAnswer(C& c) {
    c.FKeepAlive = false;
    c.FSocketError = -1;
    c.OnSocketError();
  }

  template <class C>
  static void SendCachedChunk(C& c) {
    if (SendStoredBytesInPlace(c)) return;
    ProxyCacheState& use = Lent(c.FCacheUse);
    const int64_t left = use.ReadEnd - use.ReadPosition;
    const int64_t bulk = std::max<int64_t>(c.CacheSettings().SendBufferSize, 4096);
    const size_t count = static_cast<size_t>(std::min(left, bulk));
    use.Body.resize(count);
    const int64_t read = use.FromRAM ? ReadObject(use.Ram, use.ReadPosition, use.Body.data(), count)
                                     : ReadObject(use.Disk, use.ReadPosition, use.Body.data(), count);
    if (read <= 0) {
      CutCachedAnswer(c);  // the stored body cannot be read
      return;
    }
    use.ReadPosition += read;
    Lent(c.FAnswer).BytesSent += read;
    // The pieces of a body leave back to back unless the bandwidth limits hold the answer: all
    // but the last go with MSG_MORE, so the client gets full segments, not one per piece.
    const bool moreFollows = use.ReadPosition < use.ReadEnd && !c.DownloadHeld();
    c.SendToClient(use.Body.data(), static_cast<int>(read), moreFollows);
    c.CountBodyBytes(read, false);
  }

  // The client socket's data-sent event while an answer from a stored copy goes out.
  template <class C>
  static void CacheDataSent(C& c, uint16_t error) {
    if (error != 0) {
      c.FSocketError = error;
      c.OnSocketError();
      return;
    }
    if (!c.AllSent()) return;
    ProxyCacheState& use = Lent(c.FCacheUse);
    if (use.ServingStream && use.ReadPosition < use.ReadEnd) {
      use.Held = c.DownloadHeld();
      if (!use.Held) SendCachedChunk(c);
      return;
    }
    use.Body.clear();
    if constexpr (ContinuesCopies<C>) {
      if (use.Continuation.From >= 0) {
        c.ContinueFromServer();
        return;
      }
    }
    c.EndCachedAnswer();
  }

  // A body held by the bandwidth limits goes on once they allow.
  template <class C>
  static void ResumeCachedAnswer(C& c) {
    using Handler = std::remove_reference_t<decltype(c.FSentHandler)>;
    if (c.FSentHandler != Handler::Cache || !Lent(c.FCacheUse).Held || c.DownloadHeld() || !c.AllSent()) {
      return;
    }
    Lent(c.FCacheUse).Held = false;
    SendCachedChunk(c);
  }

  // After a disk hit: a RAM tier that missed takes a copy of the complete disk object.
  template <class C>
  static void CopyDiskObjectToRAM(C& c) {
    ProxyCacheState& state = Lent(c.FCacheUse);
    RAMCacheSlot& ram = state.Ram;
    DiskCacheSlot& disk = state.Disk;
    CacheTierUse& use = state.RamUse;
    ProxyCache& cache = *c.FCache;
    if (!IsCheckingStatus(ram.Status) || !state.Request.IsGet || !IsCompleteObject(cache, disk.Object)) {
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
      std::lock_guard<platform::TCriticalSection> hold(cache.CacheLock());
      request.ExpireTime = disk.Object->GetExpireTime();
      mustRevalidate = disk.Object->GetMustRevalidate();
    }
    cache.BeginRAMStore(use.Key, request, state.WaitTick, ram);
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
        // Under the cache lock, so the ended copy cannot leave the cache before it takes the
        // disk object's times (its age and verify period go on from there).
        std::lock_guard<platform::TCriticalSection> hold(cache.CacheLock());
        RAMFileCache* copy = ram.Object;
        cache.EndRAMStore(copy, !copied, copied, 0, copied ? request.FullLength : 0, request.LastByte);
        if (copied && cache.FindRAMObject(use.Key) == copy) copy->AdoptTimes(*disk.Object);
      }
      cache.ReleaseRAMKeyBeingAdded(use.Key);
    }
    ram = RAMCacheSlot{};
    use = CacheTierUse{};
  }

  // No server answers: with the stale-copy switch on, a complete copy the lookup held for
  // revalidation answers instead (RAM first). True when it answered.
  template <class C>
  static bool ServeStaleCopy(C& c) {
    if (!c.CacheSettings().ServeStale || c.FCache == nullptr) return false;
    ProxyCacheState& state = Lent(c.FCacheUse);
    auto complete = [&c](auto& slot) {
      return slot.Status == CacheTierStatus::Revalidate && slot.Object != nullptr &&
             IsCompleteObject(*c.FCache, slot.Object);
    };
    auto serve = [&c](auto& slot, CacheTierUse& use, auto& other, CacheTierUse& otherUse) {
      using T = std::remove_pointer_t<decltype(slot.Object)>;
      EndTierUse(c, other, otherUse, false, true);
      other.Status = CacheTierStatus::NotUsed;
      if (use.Checking) CacheTierCalls<T>::ReleaseChecking(*c.FCache, use.Key);
      if (use.Adding) CacheTierCalls<T>::ReleaseAdding(*c.FCache, use.Key);
      use.Checking = use.Adding = false;
      slot.Status = CacheTierStatus::Serve;
      return ServeFromCache(c, slot);
    };
    if (complete(state.Ram)) return serve(state.Ram, state.RamUse, state.Disk, state.DiskUse);
    if (complete(state.Disk)) return serve(state.Disk, state.DiskUse, state.Ram, state.RamUse);
    return false;
  }

  // The copy's part of a continued answer has left: the rest becomes the request's
  // (FRequest's Continuation), the copy's read ends, and the tiers that hold the copy are opened
  // for the rest, so that the next request finds it whole. The connection then asks the server.
  template <class C>
  static void BeginRest(C& c) {
    ProxyCacheState& use = Lent(c.FCacheUse);
    const CopyContinuation& rest = Lent(c.FRequest).Continuation = use.Continuation;
    const std::string key = use.Key;
    const CacheRequestFacts facts = use.Request;
    ReleaseCacheObjects(c, false);
    use.Key = key;
    use.Request = facts;
    // The cache tells two versions apart by Last-Modified only: the rest of a copy without one
    // could not be told to belong to it, and is relayed without being kept.
    if (c.FCache == nullptr || rest.LastModified.empty()) return;
    const ProxyCacheSettings& settings = c.CacheSettings();
    CacheLookupRequest request;
    request.RAMEnabled = settings.RAMEnabled;
    request.DiskEnabled = settings.DiskEnabled;
    request.RangeStart = rest.From;
    request.RangeEnd = rest.To;
    request.Continuing = true;
    request.LastByteSent = rest.From - 1;
    request.Credentialed = facts.Credentialed;
    request.Settings = settings.VerifySettings;
    request.VerifyFrequency = settings.VerifyFrequency;
    request.WaitTimeoutMs = 0;  // the answer is under way: it never waits for another store
    std::string lookupKey = use.Key;
    c.FCache->LookupObject(lookupKey, request, use.WaitTick, use.Ram, use.Disk);
    use.RamUse.Key = use.DiskUse.Key = lookupKey;
    use.RamUse.Checking = IsCheckingStatus(use.Ram.Status);
    use.DiskUse.Checking = IsCheckingStatus(use.Disk.Status);
    // Only a tier whose copy was opened for the rest (Fill) takes part; a tier without the copy
    // is not given a copy that lacks its start.
    if (use.Ram.Status != CacheTierStatus::Fill) EndTierUse(c, use.Ram, use.RamUse, false, false);
    if (use.Disk.Status != CacheTierStatus::Fill) EndTierUse(c, use.Disk, use.DiskUse, false, false);
  }

  // The server's header for the rest of a continued answer: true when it is a 206 of exactly
  // the rest, unencoded, of the copy's version (and the proxy does not refuse it: `refused`);
  // the rest is then written into the tiers BeginRest opened. Otherwise the copy's start may
  // not belong with what the server has now: the copy is dropped (the next request fetches the
  // object whole) and the connection must cut its answer.
  template <class C>
  static bool TakeRest(C& c, const platform::HttpHeaderLines& received, int status,
                       int64_t contentLength, const std::string& relativePath, bool refused) {
    const CopyContinuation& rest = Lent(c.FRequest).Continuation;
    const ServerCacheHeaders h = ReadServerCacheHeaders(received);
    int64_t first = 0, last = 0, total = 0;
    const bool sameVersion = (rest.ETag.empty() || h.ETag == rest.ETag) &&
                             (rest.LastModified.empty() || h.LastModified == rest.LastModified);
    const bool fits = status == 206 && !h.Encoded && ParseContentRange(h.ContentRange, first, last, total) &&
                      first == rest.From && last == rest.To && total == rest.Total;
    if (refused || !fits || !sameVersion) {
      if (c.FCache != nullptr) c.FCache->RemoveStoredCopies(rest.Key);
      return false;
    }
    ProxyCacheState& use = Lent(c.FCacheUse);
    RAMFileCache* ram = use.Ram.Status == CacheTierStatus::Fill ? use.Ram.Object : nullptr;
    DiskFileCache* disk = use.Disk.Status == CacheTierStatus::Fill ? use.Disk.Object : nullptr;
    if (ram == nullptr && disk == nullptr) return true;
    // The copy keeps the header it was stored with; the server's rest decides whether the copy
    // may be kept at all (a rest that may not be stored drops it) and is added to it.
    CachedResponseAttributes stored;
    if (ram != nullptr) {
      ram->GetAttributes(stored);
    } else {
      disk->GetAttributes(stored);
    }
    std::string header = "HTTP/1.1 200 OK\r\n" + stored.Header;
    CacheStoreInput in;
    in.Received = &received;
    in.Status = status;
    in.ContentLength = contentLength;
    in.Continuing = true;
    in.RelativePath = relativePath;
    in.AnswerHeader = &header;
    DecideCacheStore(c, in);
    return true;
  }

  // Ends the request's use of both tiers (reads ended, stores ended or discarded, registrations
  // dropped). failed: the answer did not complete. Idempotent.
  template <class C>
  static void ReleaseCacheObjects(C& c, bool failed) {
    if (!Holds(c.FCacheUse)) return;  // a lent state not lent: no request used the cache
    if (c.FCache != nullptr) {
      EndTierUse(c, Lent(c.FCacheUse).Ram, Lent(c.FCacheUse).RamUse, failed, false);
      EndTierUse(c, Lent(c.FCacheUse).Disk, Lent(c.FCacheUse).DiskUse, failed, false);
    }
    Lent(c.FCacheUse) = ProxyCacheState{};
  }

  // At the server's header end: whether and how the response enters the tiers the lookup left
  // open. The server's answer always goes to the client; a storable one replaces the stored
  // copy, any other drops it.
  template <class C>
  static void DecideCacheStore(C& c, const CacheStoreInput& in) {
    ProxyCacheState& state = Lent(c.FCacheUse);
    const ProxyCacheSettings& settings = c.CacheSettings();
    RAMCacheSlot& ram = state.Ram;
    DiskCacheSlot& disk = state.Disk;
    const bool ramAsks = IsCheckingStatus(ram.Status);
    const bool diskAsks = IsCheckingStatus(disk.Status);
    if (c.FCache == nullptr || in.Received == nullptr || (!ramAsks && !diskAsks)) return;
    ProxyCache& cache = *c.FCache;

    const ServerCacheHeaders h = ReadServerCacheHeaders(*in.Received);
    const std::string statusText = std::to_string(in.Status);
    const bool partial = in.Status == 206;
    int64_t rangeFirst = 0, rangeLast = -1, rangeTotal = -1;
    const bool rangeKnown = partial && ParseContentRange(h.ContentRange, rangeFirst, rangeLast, rangeTotal) &&
                            rangeTotal > rangeLast;
    const std::string mediaType = SplitContentType(h.ContentType);

    CacheStoreFacts facts;
    facts.Status = statusText;
    // Only a GET's answer is stored; an answer that sets a cookie is one user's; an encoded body
    // (but a whole gzip body buffered to be kept inflated), a PDF and a part of unknown place
    // are not; nor a part that neither the client nor the proxy asked for: a server that gives
    // one for a whole object will not give the rest either, and a copy of it would only cut the
    // next client's answer.
    facts.NotCacheable = in.NotCacheable || !state.Request.IsGet || h.SetsCookie ||
                         (h.Encoded && !in.StoreGzip) ||
                         mediaType.find("application/pdf") != std::string::npos ||
                         (partial && (!rangeKnown || (!state.Request.Ranged && !in.Continuing)));
    facts.VerifyFrequencyOverride = settings.VerifyFrequencyOverride;
    facts.RequestHadCredentials = state.Request.Credentialed;
    facts.CacheControl = h.CacheControl;
    facts.Pragma = h.Pragma;
    facts.Vary = h.Vary;
    facts.HasExpires = h.HasExpires;
    if (!MayStoreResponse(facts)) {
      // The client gets the server's answer; a copy it may not replace is out of date.
      const std::string key = state.RamUse.Key.empty() ? state.DiskUse.Key : state.RamUse.Key;
      EndTierUse(c, ram, state.RamUse, false, false);
      EndTierUse(c, disk, state.DiskUse, false, false);
      cache.RemoveStoredCopies(key);
      return;
    }

    CacheStoreRequest request;
    if (partial) {
      request.SizeKnown = true;
      request.FullLength = rangeTotal;
      request.StartPosition = rangeFirst;
      request.LastByte = rangeLast;
    } else {
      request.SizeKnown = in.ContentLength >= 0 && !in.LengthChanges;
      request.FullLength = request.SizeKnown ? in.ContentLength : 0;
      request.LastByte = request.SizeKnown ? in.ContentLength - 1 : -1;
    }
    // The stored header is the server's (as rewritten for the client): the proxy's own Expires
    // below goes to this client only, and an answer from the copy writes it anew.
    const std::string header = StoredHeaderBlock(*in.AnswerHeader);
    const platform::TDateTime received = ToGMT(platform::Now());
    const CacheFreshness freshness = ReadCacheFreshness(header, received);
    if (freshness.Lifetime >= 0) {
      request.ExpireTime = received + static_cast<double>(freshness.Lifetime - freshness.InitialAge) / 86400.0;
    }
    // The version is the server's Last-Modified only: two answers with the same Date (or none)
    // may still differ, so such a copy is never taken for the same version (nor answers a date
    // condition).
    request.LastModified = RFCToDateTime(h.LastModified).value_or(0);
    request.NeedWhole = true;
    request.Continuing = in.Continuing;
    state.SizeSure = request.SizeKnown;

    auto begin = [&](auto& slot, CacheTierUse& use) {
      using T = std::remove_pointer_t<decltype(slot.Object)>;
      CacheTierCalls<T>::BeginStore(cache, use.Key, request, state.WaitTick, slot);
      use.Checking = false;
      use.Adding = slot.Status == CacheTierStatus::Fill;
      use.Start = use.Position = request.StartPosition;
      use.RegisteredEnd = std::max(request.LastByte + 1, request.FullLength) - 1;
      use.Expected = std::max(request.LastByte + 1, request.FullLength);
      // A store that would wait for another connection's takes no part in this answer.
      if (slot.Status == CacheTierStatus::Wait) slot.Status = CacheTierStatus::NotUsed;
    };
    if (ramAsks) begin(ram, state.RamUse);
    if (diskAsks) begin(disk, state.DiskUse);
    if (ram.Status != CacheTierStatus::Fill && disk.Status != CacheTierStatus::Fill) return;

    if (settings.VerifyFrequencyOverride && !settings.NoExpiresHeaderOverride &&
        settings.VerifyFrequency != nullptr) {
      const int64_t seconds = settings.VerifyFrequency(
          settings.VerifySettings, mediaType.empty() ? "text/html" : mediaType, false);
      if (seconds >= 0) {
        SetHeaderField("Expires", RFC1123_Date(std::time(nullptr) + seconds), true,
                       *in.AnswerHeader, false);
      }
    }
    const bool mustRevalidate = ParseCacheControl(h.CacheControl).MustRevalidate || in.Status == 307;
    const std::string storedStatus = partial ? "200" : statusText;
    const int64_t fullSize = request.SizeKnown ? request.FullLength : -1;
    auto describe = [&](auto& slot) {
      if (slot.Status != CacheTierStatus::Fill) return;
      slot.Object->SetAttributes(header, in.RelativePath, storedStatus,
                                 mediaType.empty() ? "text/html" : mediaType, request.LastModified,
                                 in.ContentLength == 0, mustRevalidate, fullSize);
    };
    describe(ram);
    describe(disk);
    state.HeaderStored = true;
  }

  // Writes body bytes as the client receives them into the tiers being filled.
  template <class C>
  static void StoreBodyBytes(C& c, const char* data, size_t length) {
    if (length == 0) return;
    WriteTier(c, Lent(c.FCacheUse).Ram, Lent(c.FCacheUse).RamUse, data, length);
    WriteTier(c, Lent(c.FCacheUse).Disk, Lent(c.FCacheUse).DiskUse, data, length);
  }

  // A whole gzip body, inflated into the tiers being filled; a body that does not inflate or fit
  // discards the tier's store.
  template <class C>
  static void StoreGzipBody(C& c, const std::string& body) {
    ProxyCacheState& state = Lent(c.FCacheUse);
    RAMCacheSlot& ram = state.Ram;
    DiskCacheSlot& disk = state.Disk;
    auto filling = [&] { return ram.Status == CacheTierStatus::Fill || disk.Status == CacheTierStatus::Fill; };
    if (!filling()) return;
    // Each tier checks its room as the inflated body grows and drops its store when it runs out.
    const bool inflated = GunzipPieces(body.data(), body.size(), [&](const char* data, size_t length) {
      WriteTier(c, ram, state.RamUse, data, length);
      WriteTier(c, disk, state.DiskUse, data, length);
      return filling();
    });
    if (!inflated) DiscardStores(c);
  }

  // Both tiers' stores are dropped (a body that will not be stored whole).
  template <class C>
  static void DiscardStores(C& c) {
    EndTierUse(c, Lent(c.FCacheUse).Ram, Lent(c.FCacheUse).RamUse, true, true);
    EndTierUse(c, Lent(c.FCacheUse).Disk, Lent(c.FCacheUse).DiskUse, true, true);
  }

  template <class C, class T>
  static void WriteTier(C& c, CacheTierSlot<T>& slot, CacheTierUse& use, const char* data,
                        size_t length) {
    if (slot.Status != CacheTierStatus::Fill) return;
    int64_t written;
    {
      std::lock_guard<platform::TCriticalSection> hold(*slot.Lock);
      written = slot.Stream->WriteAt(use.Position, data, length);
    }
    if (written != static_cast<int64_t>(length)) {
      EndTierUse(c, slot, use, true, true);
      return;
    }
    use.Position += written;
    if (!Lent(c.FCacheUse).SizeSure && use.Position > use.Expected) {
      // A body of unknown length keeps its place only while it fits the tier.
      if (!CacheTierCalls<T>::Fits(*c.FCache, use.Expected, use.Position)) {
        EndTierUse(c, slot, use, true, true);
        return;
      }
      use.Expected = use.Position;
    }
  }

  // Ends the tier's store or read and drops its registrations. failed: the answer did not
  // complete (a cut body of unknown length is then discarded); discard: the copy is dropped.
  template <class C, class T>
  static void EndTierUse(C& c, CacheTierSlot<T>& slot, CacheTierUse& use, bool failed, bool discard) {
    using Calls = CacheTierCalls<T>;
    ProxyCache& cache = *c.FCache;
    switch (slot.Status) {
      case CacheTierStatus::Fill:
        if (!Lent(c.FCacheUse).HeaderStored) {
          // The lookup's write registration on an object another connection fills: nothing
          // was written by this request, so the copy keeps its write time (its freshness).
          if (discard) {
            Calls::EndStore(cache, slot.Object, true, false, use.Start, use.Start, -1);
          } else {
            Calls::LeaveStore(cache, slot.Object);
          }
        } else {
          // A cut body of unknown length is never kept; one of known length keeps the bytes
          // that came, recorded as a range.
          Calls::EndStore(cache, slot.Object, discard || (failed && !Lent(c.FCacheUse).SizeSure), !failed,
                          use.Start, use.Position, use.RegisteredEnd);
        }
        break;
      case CacheTierStatus::Revalidate:
      case CacheTierStatus::Serve:
        Calls::EndRead(cache, slot.Object, false);
        break;
      default:
        break;
    }
    if (use.Checking) Calls::ReleaseChecking(cache, use.Key);
    if (use.Adding) Calls::ReleaseAdding(cache, use.Key);
    const std::string key = use.Key;
    slot = CacheTierSlot<T>{};
    use = CacheTierUse{};
    use.Key = key;
  }

 private:
  // Signed milliseconds from b to a.
  static int64_t MillisecondsAfter(platform::TDateTime a, platform::TDateTime b) {
    return static_cast<int64_t>(std::llround((a - b) * 86400000.0));
  }
};

}  // namespace zv
