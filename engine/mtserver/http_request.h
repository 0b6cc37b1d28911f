// Request-line and header-line analysis of the HTTP connection: pure functions on one
// line at a time, so the connection's state machine stays small and the parsing can be
// tested and fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// Method and version upper-cased; the target split at its first "?" into path and params;
// an empty version becomes "HTTP/1.0". Only the space character separates the parts.
void ParseRequestLine(std::string_view line, std::string& method, std::string& path,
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
};

// Matches the whole header name at the start of line, directly followed by ":" (any case).
// value is the text after the colon without the optional blanks that follow it.
THttpHeaderId ClassifyHeaderLine(std::string_view line, std::string_view& value);

// A Content-Length value: decimal digits only (blanks around allowed), at most 18 digits.
std::optional<int64_t> ParseContentLength(std::string_view value);

// Keep-alive after a "Connection:" line: HTTP/1.0 keeps alive exactly on "keep-alive"
// (the whole value, any case); HTTP/1.1 keeps alive unless a "close" token is listed;
// any other version leaves current unchanged.
bool KeepAliveAfterConnection(std::string_view version, std::string_view value, bool current);

}  // namespace zv
