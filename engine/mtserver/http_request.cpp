#include "engine/mtserver/http_request.h"

#include "engine/mtserver/http_util.h"

namespace zv {

namespace {

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view NextWord(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::size_t end = rest.find(' ');
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return word;
}

}  // namespace

void ParseRequestLine(std::string_view line, std::string& method, std::string& path,
                      std::string& params, std::string& version) {
  std::string_view rest = line;
  const std::size_t sp = rest.find(' ');
  method = UpperAscii(rest.substr(0, sp));
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
  const std::string_view target = NextWord(rest);
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    path.assign(target);
    params.clear();
  } else {
    path.assign(target.substr(0, q));
    params.assign(target.substr(q + 1));
  }
  version = UpperAscii(TrimBlanks(NextWord(rest)));
  if (version.empty()) version = "HTTP/1.0";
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
  };
  value = std::string_view();
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return THttpHeaderId::Other;
  std::string_view rest = line.substr(colon + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  value = rest;
  const std::string_view name = line.substr(0, colon);
  for (const auto& n : Names) {
    if (SameTextAscii(name, n.Name)) return n.Id;
  }
  return THttpHeaderId::Other;
}

std::optional<int64_t> ParseContentLength(std::string_view value) {
  value = TrimBlanks(value);
  if (value.empty() || value.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool KeepAliveAfterConnection(std::string_view version, std::string_view value, bool current) {
  if (version == "HTTP/1.0") return SameTextAscii(TrimBlanks(value), "keep-alive");
  if (version == "HTTP/1.1") {
    std::string_view rest = value;
    while (true) {
      const std::size_t comma = rest.find(',');
      if (SameTextAscii(TrimBlanks(rest.substr(0, comma)), "close")) return false;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    return true;
  }
  return current;
}

}  // namespace zv
