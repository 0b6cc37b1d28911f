// Request-line and header-line analysis of the HTTP connection: pure functions on one
// line at a time, so the connection's state machine stays small and the parsing can be
// tested and fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mtserver/http_syntax.h"

namespace zv {

// The fields of a request line that CheckRequestLine (http_syntax.h) accepts: the method
// upper-cased, the target split at its first "?" into path and params, and the version the
// answers give ("HTTP/1.0" or "HTTP/1.1", never the client's text). Returns the check's verdict;
// the fields are left unchanged unless it is Ok.
THttpSyntaxStatus ParseRequestLine(std::string_view line, std::string& method, std::string& path,
                                   std::string& params, std::string& version);

// The request headers the connection recognises.
enum class THttpHeaderId {
  Other,
  ContentType,
  ContentLength,
  Accept,
  Referer,
  AcceptLanguage,
  AcceptEncoding,
  UserAgent,
  Authorization,
  Cookie,
  Host,
  Connection,
  Range,
  TransferEncoding,
  Expect,
};

// Matches the whole header name at the start of line, directly followed by ":" (any case).
// value is the text after the colon without the optional blanks that follow it. The line's
// syntax is checked apart (CheckHeaderLine).
THttpHeaderId ClassifyHeaderLine(std::string_view line, std::string_view& value);

// A Content-Length value: decimal digits only (blanks around allowed), at most 18 digits.
std::optional<int64_t> ParseContentLength(std::string_view value);

// Keep-alive after a "Connection:" line: HTTP/1.0 keeps alive exactly on "keep-alive"
// (the whole value, any case); HTTP/1.1 keeps alive unless a "close" token is listed;
// any other version leaves current unchanged.
bool KeepAliveAfterConnection(std::string_view version, std::string_view value, bool current);

}  // namespace zv
