/*
 * Takes request and header lines apart without any state of its own: the text comes in as a view
 * and the results go out through references or the return value. The connection's parser calls
 * ParseRequestLine once per request and ClassifyHeaderLine for each header line, then passes the
 * value on to ParseContentLength or KeepAliveAfterConnection where the id asks for it. That value
 * is a view into the caller's line, so it must be used before the line is changed or moved away.
 */
#include "engine/mtserver/http_request.h"

#include "platform/vcl/ascii.h"

namespace zv {

THttpSyntaxStatus ParseRequestLine(std::string_view line, std::string& method, std::string& path,
                                   std::string& params, std::string& version) {
  THttpRequestLineParts parts;
  const THttpSyntaxStatus status = CheckRequestLine(line, &parts);
  if (status != THttpSyntaxStatus::Ok) return status;
  method.assign(parts.Method);
  for (char& c : method) c = platform::AsciiUpper(c);
  // A later "?" stays in the parameters: "/a?b=1?c" gives path "/a" and params "b=1?c".
  const std::size_t q = parts.Target.find('?');
  if (q == std::string_view::npos) {
    path.assign(parts.Target);
    params.clear();
  } else {
    path.assign(parts.Target.substr(0, q));
    params.assign(parts.Target.substr(q + 1));
  }
  version.assign(HttpAnswerVersion(parts.Minor));
  return status;
}

THttpHeaderId ClassifyHeaderLine(std::string_view line, std::string_view& value) {
  static const struct {
    std::string_view Name;
    THttpHeaderId Id;
  } Names[] = {
      {"content-type", THttpHeaderId::ContentType},
      {"content-length", THttpHeaderId::ContentLength},
      {"accept", THttpHeaderId::Accept},
      {"referer", THttpHeaderId::Referer},
      {"accept-language", THttpHeaderId::AcceptLanguage},
      {"accept-encoding", THttpHeaderId::AcceptEncoding},
      {"user-agent", THttpHeaderId::UserAgent},
      {"authorization", THttpHeaderId::Authorization},
      {"cookie", THttpHeaderId::Cookie},
      {"host", THttpHeaderId::Host},
      {"connection", THttpHeaderId::Connection},
      {"range", THttpHeaderId::Range},
      {"transfer-encoding", THttpHeaderId::TransferEncoding},
      {"expect", THttpHeaderId::Expect},
  };
  value = std::string_view();
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return THttpHeaderId::Other;
  std::string_view rest = line.substr(colon + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  value = rest;
  // The name is compared untrimmed, so "Host :" comes out as Other.
  const std::string_view name = line.substr(0, colon);
  for (const auto& n : Names) {
    if (platform::AsciiEqualNoCase(name, n.Name)) return n.Id;
  }
  return THttpHeaderId::Other;
}

std::optional<int64_t> ParseContentLength(std::string_view value) {
  value = platform::TrimBlanks(value);
  // Eighteen nines are still below 2^63, so the sum below cannot overflow an int64_t.
  if (value.empty() || value.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool KeepAliveAfterConnection(std::string_view version, std::string_view value, bool current) {
  if (version == "HTTP/1.0") return platform::AsciiEqualNoCase(platform::TrimBlanks(value), "keep-alive");
  if (version == "HTTP/1.1") {
    std::string_view rest = value;
    while (true) {
      const std::size_t comma = rest.find(',');
      // For the last token comma is npos and substr takes all that is left, so it is compared
      // before the loop ends: "upgrade, close" fails on "upgrade", then matches "close".
      if (platform::AsciiEqualNoCase(platform::TrimBlanks(rest.substr(0, comma)), "close")) return false;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    return true;
  }
  return current;
}

}  // namespace zv
