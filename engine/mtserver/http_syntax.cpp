#include "engine/mtserver/http_syntax.h"

#include "platform/vcl/ascii.h"

namespace zv {

namespace {

// A byte of a request target: visible ASCII or any byte above 127.
bool IsTargetByte(unsigned char c) { return c > 0x20 && c != 0x7f; }

// A byte of a field value: visible ASCII, bytes above 127, space and tab.
bool IsFieldValueByte(unsigned char c) { return (c >= 0x20 && c != 0x7f) || c == '\t'; }

}  // namespace

THttpSyntaxStatus CheckRequestLine(std::string_view line, THttpRequestLineParts* parts) {
  using platform::IsAsciiDigit;
  const std::size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return THttpSyntaxStatus::BadRequest;
  const std::string_view method = line.substr(0, sp1);
  for (char c : method) {
    if (!platform::IsTokenChar(c)) return THttpSyntaxStatus::BadRequest;
  }
  std::size_t i = sp1 + 1;
  const std::size_t targetStart = i;
  while (i < line.size() && IsTargetByte(static_cast<unsigned char>(line[i]))) ++i;
  if (i == targetStart) return THttpSyntaxStatus::BadRequest;
  const std::string_view target = line.substr(targetStart, i - targetStart);
  int minor = 0;  // no version: read as HTTP/1.0
  if (i < line.size()) {
    if (line[i] != ' ') return THttpSyntaxStatus::BadRequest;
    const std::string_view version = line.substr(i + 1);
    if (version.size() != 8 || !platform::AsciiEqualNoCase(version.substr(0, 5), "HTTP/") ||
        !IsAsciiDigit(version[5]) || version[6] != '.' || !IsAsciiDigit(version[7])) {
      return THttpSyntaxStatus::BadRequest;
    }
    if (version[5] > '1') return THttpSyntaxStatus::VersionNotSupported;
    minor = version[5] == '1' && version[7] == '1' ? 1 : 0;
  }
  if (parts != nullptr) {
    parts->Method = method;
    parts->Target = target;
    parts->Minor = minor;
  }
  return THttpSyntaxStatus::Ok;
}

THttpSyntaxStatus CheckHeaderLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return THttpSyntaxStatus::BadRequest;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!platform::IsTokenChar(line[i])) return THttpSyntaxStatus::BadRequest;
  }
  for (std::size_t i = colon + 1; i < line.size(); ++i) {
    if (!IsFieldValueByte(static_cast<unsigned char>(line[i]))) return THttpSyntaxStatus::BadRequest;
  }
  return THttpSyntaxStatus::Ok;
}

bool SplitAbsoluteTarget(std::string_view target, THttpAbsoluteTarget& parts) {
  // "http://" or "https://", the scheme in any letter case. This runs for every request to a
  // forward proxy: the authority's end is found by two single-character searches (memchr), not
  // by a set search, which tries each character of the set at every position.
  if (target.size() < 7 || !platform::AsciiEqualNoCase(target.substr(0, 4), "http")) return false;
  std::size_t at = 4;
  const bool https = platform::AsciiLower(target[at]) == 's';
  if (https) ++at;
  if (target.substr(at, 3) != "://") return false;
  const std::string_view rest = target.substr(at + 3);
  std::size_t end = rest.find('/');
  const std::size_t query = rest.substr(0, end).find('?');
  if (query != std::string_view::npos) end = query;
  parts.Https = https;
  parts.Authority = rest.substr(0, end);
  parts.Rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return true;
}

bool SplitAuthority(std::string_view authority, std::string_view& host, std::string_view& port) {
  if (authority.find('@') != std::string_view::npos) return false;
  host = authority;
  port = std::string_view();
  bool bracketed = false;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    bracketed = true;
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (!(platform::IsTokenChar(c) || (bracketed && c == ':'))) return false;
  }
  if (port.empty()) return true;
  if (port.size() > 5) return false;
  int number = 0;
  for (char c : port) {
    if (!platform::IsAsciiDigit(c)) return false;
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= 65535;
}

THttpSyntaxStatus CheckRequestTarget(std::string_view target) {
  THttpAbsoluteTarget absolute;
  std::string_view host, port;
  if (SplitAbsoluteTarget(target, absolute) && !SplitAuthority(absolute.Authority, host, port)) {
    return THttpSyntaxStatus::BadRequest;
  }
  return THttpSyntaxStatus::Ok;
}

std::string_view HttpSyntaxStatusText(THttpSyntaxStatus status) {
  switch (status) {
    case THttpSyntaxStatus::Ok: return "200 OK";
    case THttpSyntaxStatus::VersionNotSupported: return "505 HTTP Version Not Supported";
    case THttpSyntaxStatus::BadRequest: break;
  }
  return "400 Bad Request";
}

std::string_view HttpAnswerVersion(int minor) { return minor == 0 ? "HTTP/1.0" : "HTTP/1.1"; }

}  // namespace zv
