// The strict reader of a client's request head (request line and header lines), fed one line at
// a time from the socket's line mode. Every framing decision of either proxy's request side is
// taken here and nowhere else, so one shared validator can replace it:
//   - a line longer than the line limit, or a head larger than the site's MaxRequestSize
//     -> 431, never an early end of header;
//   - the request line and every header line are checked by the framework's line grammar
//     (engine/mtserver/http_syntax.h), the one its own connection applies: a malformed request
//     line, a header line without a valid name and colon, a line folded onto the previous one,
//     a value holding a control character other than HTAB, a bare CR -> 400; a version whose
//     major number is above 1 -> 505; "HTTP/1.1" is read as such, every other accepted version
//     and a missing one as "HTTP/1.0";
//   - Transfer-Encoding -> 411 (400 when Content-Length came too);
//   - an invalid, negative or conflicting Content-Length, or several Host lines -> 400.
// Header names are compared whole and without regard to case; values skip optional blanks.
// An absolute-form target ("http://host/path") names the request's host: Host lines are then
// ignored (one is still required of HTTP/1.1, and two are still refused); one naming no host
// ("http:///x", "http://:80/x") or carrying user information ("http://user@host/") -> 400, in
// both modes and in the framework's connection alike (the authority rule of http_syntax.h).
//
// Forward-proxy mode (the content proxy): the absolute-form target's scheme, host and port are
// kept as the request's target (never replaced by the Host line); the authority form
// ("host:port") is accepted for CONNECT only and CONNECT only in that form; Proxy-Authorization
// and Proxy-Connection are recorded, and Proxy-Connection counts for keep-alive like Connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/connection/lent_state.h"

namespace zv {

// The request head as read.
struct RequestHead {
  std::string Method;    // upper-cased
  std::string Target;    // as sent (origin form, or absolute form for proxies)
  std::string Path;      // the target's path, without query
  std::string Query;     // after "?", without it
  std::string Version;   // "HTTP/1.0" or "HTTP/1.1" (the version the request is read as)
  // Header lines as received (without line end), in order: only the first LineCount entries
  // belong to this request; the strings beyond keep their capacity until ReleaseMemory.
  std::vector<std::string> Lines;
  size_t LineCount = 0;
  // Values of the lines the proxy acts on (the last one for repeated lines, joined with ", "
  // for list headers).
  std::string Host, Connection, Cookie, AcceptEncoding, Range, Authorization, Referer,
      IfModifiedSince, IfUnmodifiedSince, Pragma, CacheControl, Expect, Upgrade;
  bool HasContentLength = false;
  int64_t ContentLength = 0;
  // Forward-proxy mode only: the target of an absolute-form or authority-form request
  // (scheme "http" or "https", empty for the authority form; host without user information,
  // IPv6 without brackets; port as given or the scheme's default). Empty for the origin form.
  bool AbsoluteForm = false;
  std::string TargetScheme, TargetHost, TargetPort;
  std::string ProxyAuthorization, ProxyConnection;
  // The client's keep-alive wish: HTTP/1.1 unless "close"; HTTP/1.0 only with "keep-alive".
  bool KeepAlive = false;
  void Clear();
  // Clear, and the memory of every line and value given back.
  void ReleaseMemory();
  // Bytes the lines and values hold (their capacities).
  std::size_t HeldBytes() const;
  // Clear before the head goes back to its pool; a head holding more than the reader's
  // MaxPooledHeadBytes gives its memory back too.
  void Recycle();
};

// The value of the first header line named `name` (any case), blanks after the colon skipped;
// empty when there is none.
std::string HeaderValue(const RequestHead& head, std::string_view name);

// Result of feeding one line.
enum class HeadStep {
  More,      // the line was taken; the head goes on
  Complete,  // the empty line ended the head
  Refused,   // framing error: answer Status() and close
};

// The head (its lines and values, about 800 bytes before any text) is lent by the calling
// thread's pool while a request is read and served, and goes back to that pool when the
// connection waits idle: thousands of idle clients hold none, and a busy worker reuses heads
// whose strings already have their capacity (no allocation per request).
class RequestHeadReader {
 public:
  // Longest request or header line, line end included.
  static constexpr std::size_t MaxLineLength = 8192;
  // Heads a thread keeps for reuse, and the most text a kept head may hold: a larger one is
  // emptied before it is kept.
  static constexpr std::size_t MaxPooledHeads = LentState<RequestHead>::MaxPooled;
  static constexpr std::size_t MaxPooledHeadBytes = 16384;

  RequestHeadReader() = default;
  RequestHeadReader(RequestHeadReader&&) = default;
  RequestHeadReader& operator=(RequestHeadReader&&) = default;
  ~RequestHeadReader() = default;

  // Switches forward-proxy mode (see the top); kept across Reset.
  void SetForwardProxyMode(bool on) { FForwardProxy = on; }
  // Starts a new head; maxHeadBytes is the most bytes the whole head may have.
  void Reset(std::size_t maxHeadBytes);
  // Feeds one line as delivered by the socket (with its line end). overflow: the socket's line
  // buffer filled before a line end came.
  HeadStep Feed(std::string_view line, bool overflow);
  // The head being read or served; an idle reader shows an empty head (the non-const form
  // borrows one from the pool).
  const RequestHead& Head() const { return *FHead; }
  RequestHead& Head() { return *FHead; }
  // Gives the head back to the calling thread's pool (cleared); the connection goes idle.
  void ReturnHead() { FHead.Return(); }
  bool HoldsHead() const { return FHead.Held(); }
  // "431 Request Header Fields Too Large", "400 Bad Request" or "411 Length Required".
  const char* Status() const { return FStatus; }
  std::size_t HeadBytes() const { return FBytes; }
  bool Started() const { return FStarted; }

 private:
  HeadStep Refuse(const char* status);
  HeadStep TakeRequestLine(std::string_view line);
  HeadStep TakeHeaderLine(std::string_view line);
  HeadStep Finish();
  // Forward-proxy mode: takes the target of an absolute-form or authority-form request line.
  // False for a target that is not usable (400).
  bool TakeProxyTarget(std::string_view& pathPart);

  LentState<RequestHead> FHead;  // lent by the pool (at most MaxPooledHeads kept); none while idle
  std::size_t FMaxBytes = 32768;
  std::size_t FBytes = 0;
  bool FStarted = false;  // the request line has been read
  bool FTransferEncoding = false;
  bool FHostSeen = false;
  bool FHostFromTarget = false;  // an absolute-form target named the host: Host lines are ignored
  bool FForwardProxy = false;
  const char* FStatus = "400 Bad Request";
};

// Parses a Content-Length value: digits only (optional blanks around), no sign, at most 18
// digits. Returns false for anything else.
bool ParseContentLength(std::string_view value, int64_t& length);

// Whether an Accept-Encoding value lets the answer be gzip-encoded: the list names the coding
// "gzip" (without regard to case) and its weight is not zero ("gzip;q=0" refuses it).
bool AcceptsGzip(std::string_view acceptEncoding);

}  // namespace zv
