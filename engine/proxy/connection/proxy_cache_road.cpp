// The plain helpers of the cache steps both proxies share (proxy_cache_road.h).
#include "engine/proxy/connection/proxy_cache_road.h"

#include "engine/core/zv_string.h"

namespace zv {

// Gathers the text-level work behind the cache steps: reading status, range and validator values
// out of header lines, and shaping the headers kept with a copy or sent to the server. The
// functions hold no state; results go back by value or through reference parameters.
// ProxyCacheRoad calls them at lookup (HasStrongValidator decides whether a partial copy may be
// continued) and again at the server's header end, where ReadServerCacheHeaders feeds
// ParseContentRange and StoredHeaderBlock makes the block to keep.
const char* CachedReasonOf(const std::string& status) {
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

std::string RequestHeaderValues(const RequestHead& head, std::string_view name) {
  std::string values;
  // LineCount bounds the loop as well as the vector's size, because Lines can hold more strings
  // than belong to this request.
  for (size_t i = 0; i < head.LineCount && i < head.Lines.size(); ++i) {
    if (!platform::SameText(HeaderName(head.Lines[i]), name)) continue;
    const std::string_view line = head.Lines[i];
    if (!values.empty()) values += ", ";
    values += platform::Trim(line.substr(line.find(':') + 1));
  }
  return values;
}

// A Last-Modified is enough by itself, even beside a weak ETag; the ETag decides only when there
// is no date.
bool HasStrongValidator(const std::string& header) {
  if (!GetHeaderFieldValue(header, "Last-Modified").empty()) return true;
  const std::string etag = GetHeaderFieldValue(header, "ETag");
  return !etag.empty() && etag.rfind("W/", 0) != 0;
}

// With a copy holding bytes 0 to 999 of 5000, From is 1000 and To 4999, both inclusive. TakeRest
// later accepts only a 206 of exactly this span, so a client's Range or condition left in would
// spoil the match.
void AskOnlyForTheRest(std::vector<std::string>& lines, const CopyContinuation& rest) {
  std::erase_if(lines, [](const std::string& line) {
    const std::string_view name = HeaderName(line);
    for (const char* dropped : {"range", "if-range", "if-match", "if-none-match", "if-modified-since",
                                "if-unmodified-since", "accept-encoding"}) {
      if (platform::SameText(name, dropped)) return true;
    }
    return false;
  });
  lines.push_back("Range: bytes=" + std::to_string(rest.From) + "-" + std::to_string(rest.To));
}

bool ParseFirstRange(std::string_view value, int64_t& start, int64_t& end) {
  std::string range(value);
  if (range.size() >= 6 && platform::LowerCase(range.substr(0, 6)) == "bytes=") range.erase(0, 6);
  const size_t dash = range.find('-');
  if (dash == std::string::npos) return false;
  const std::string first = range.substr(0, dash);
  std::string rest = range.substr(dash + 1);
  // Only the first range counts: "bytes=0-99,200-299" gives 0 and 99.
  const size_t comma = rest.find(',');
  if (comma != std::string::npos) rest.erase(comma);
  int64_t a = 0, b = 0;
  const bool hasA = ParseContentLength(first, a);
  const bool hasB = ParseContentLength(rest, b);
  // "bytes=-500" has a blank first part and gives start -500, end -1; "bytes=500-" takes the other
  // branch and gives 500 and -1.
  if (!hasA && first.find_first_not_of(" \t") == std::string::npos && hasB) {
    start = -b;  // suffix: negative start counts from the end
    end = -1;
  } else {
    start = hasA ? a : 0;
    end = hasB ? b : -1;
  }
  return true;
}

bool AnswerInvalidatesCopies(const std::string& method, int status) {
  for (const char* safe : {"GET", "HEAD", "OPTIONS", "TRACE", "PROPFIND", "BPROPFIND", "SEARCH"}) {
    if (method == safe) return false;
  }
  return status >= 200 && status < 400;
}

ServerCacheHeaders ReadServerCacheHeaders(const platform::HttpHeaderLines& lines) {
  ServerCacheHeaders h;
  auto join = [](std::string& to, std::string_view value) {
    if (!to.empty()) to += ",";
    to.append(value);
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view name = lines.Name(i);
    if (name.empty()) continue;
    const std::string value = platform::Trim(lines[i].substr(lines.Colon(i) + 1));
    if (platform::SameText(name, "cache-control")) {
      // Repeated lines are joined, so a directive on a second Cache-Control line still reaches the
      // store decision.
      join(h.CacheControl, platform::LowerCase(value));
    } else if (platform::SameText(name, "vary")) {
      join(h.Vary, value);
    } else if (platform::SameText(name, "pragma")) {
      join(h.Pragma, platform::LowerCase(value));
    } else if (platform::SameText(name, "expires")) {
      h.HasExpires = true;
    } else if (platform::SameText(name, "last-modified")) {
      h.LastModified = value;
    } else if (platform::SameText(name, "etag")) {
      // The case is kept, since TakeRest compares the ETag exactly with the copy's.
      h.ETag = value;
    } else if (platform::SameText(name, "content-range")) {
      h.ContentRange = value;
    } else if (platform::SameText(name, "content-type")) {
      h.ContentType = value;
    } else if (platform::SameText(name, "content-encoding")) {
      h.Encoded = !value.empty() && !platform::SameText(value, "identity");
    } else if (platform::SameText(name, "set-cookie")) {
      h.SetsCookie = true;
    }
  }
  return h;
}

// "bytes 0-99/1000" gives 0, 99 and 1000. The outputs may already be changed when it returns false
// ("bytes 5-2/10" fails only after both ends are parsed), so use them only after true.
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

std::string StoredHeaderBlock(const std::string& block) {
  // A block without CR LF is taken as a status line alone and leaves nothing to store.
  const size_t lineEnd = block.find("\r\n");
  std::string stored = lineEnd == std::string::npos ? std::string() : block.substr(lineEnd + 2);
  // Each name is removed until none is left, since a header may be repeated. ServeFromCache writes
  // its own Content-Length and Content-Range, and a kept line would contradict them.
  for (const char* name : {"Content-Range", "Transfer-Encoding", "Vary", "Content-Encoding",
                           "Content-Length", "Keep-Alive", "Connection", "Proxy-Connection"}) {
    while (FindHeaderField(stored, name) != std::string::npos) RemoveHeaderField(name, stored);
  }
  // This cookie line was meant for one client's answer; kept, it would go to every client served
  // from the copy. The check for a preceding line feed makes sure the match starts a line and is
  // not inside another header's value.
  const size_t sticky = stored.find("Set-Cookie: ZVDomain");
  if (sticky != std::string::npos && (sticky == 0 || stored[sticky - 1] == '\n')) {
    const size_t end = stored.find('\n', sticky);
    stored.erase(sticky, end == std::string::npos ? std::string::npos : end - sticky + 1);
  }
  return stored;
}

}  // namespace zv
