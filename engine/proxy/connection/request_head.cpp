// The strict reader of a client's request head. See request_head.h for the framing rules.
#include "engine/proxy/connection/request_head.h"

#include <cstring>
#include <vector>

#include "engine/mtserver/http_syntax.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

constexpr const char* Status400 = "400 Bad Request";
constexpr const char* Status411 = "411 Length Required";
constexpr const char* Status431 = "431 Request Header Fields Too Large";
constexpr const char* Status505 = "505 HTTP Version Not Supported";

// The answer to a line the framework's grammar refuses.
const char* StatusOf(THttpSyntaxStatus syntax) {
  return syntax == THttpSyntaxStatus::VersionNotSupported ? Status505 : Status400;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated list holds the token (e.g. "close" in "keep-alive, Close").
bool ListHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (platform::SameText(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void AppendListValue(std::string& field, std::string_view value) {
  if (!field.empty()) field += ", ";
  field.append(value);
}

}  // namespace

void RequestHead::Clear() {
  Method.clear();
  Target.clear();
  Path.clear();
  Query.clear();
  Version.clear();
  LineCount = 0;  // the line strings keep their capacity
  Host.clear();
  Connection.clear();
  Cookie.clear();
  AcceptEncoding.clear();
  Range.clear();
  Authorization.clear();
  Referer.clear();
  IfModifiedSince.clear();
  IfUnmodifiedSince.clear();
  Pragma.clear();
  CacheControl.clear();
  Expect.clear();
  Upgrade.clear();
  HasContentLength = false;
  ContentLength = 0;
  AbsoluteForm = false;
  TargetScheme.clear();
  TargetHost.clear();
  TargetPort.clear();
  ProxyAuthorization.clear();
  ProxyConnection.clear();
  KeepAlive = false;
}

void RequestHead::ReleaseMemory() {
  Clear();
  std::vector<std::string>().swap(Lines);
  for (std::string* field :
       {&Method, &Target, &Path, &Query, &Version, &Host, &Connection, &Cookie, &AcceptEncoding,
        &Range, &Authorization, &Referer, &IfModifiedSince, &IfUnmodifiedSince, &Pragma,
        &CacheControl, &Expect, &Upgrade, &TargetScheme, &TargetHost, &TargetPort,
        &ProxyAuthorization, &ProxyConnection}) {
    std::string().swap(*field);
  }
}

bool ParseContentLength(std::string_view value, int64_t& length) {
  value = Trim(value);
  if (value.empty() || value.size() > 18) return false;
  int64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  length = v;
  return true;
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  std::string_view list = acceptEncoding;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    const size_t semicolon = item.find(';');
    if (platform::SameText(Trim(item.substr(0, semicolon)), "gzip")) {
      // The weight decides: "q=0", "q=0.0", "q=0.000" refuse the coding, any other accepts it.
      std::string_view parameters =
          semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
      while (!parameters.empty()) {
        const size_t next = parameters.find(';');
        const std::string_view parameter = Trim(parameters.substr(0, next));
        if (parameter.size() >= 2 && Lower(parameter[0]) == 'q' && parameter[1] == '=') {
          const std::string_view weight = Trim(parameter.substr(2));
          return weight.empty() || weight.find_first_not_of("0.") != std::string_view::npos;
        }
        if (next == std::string_view::npos) break;
        parameters.remove_prefix(next + 1);
      }
      return true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

namespace {

// The values' capacities summed in one expression: no table of pointers built and walked (every
// connection's head is measured when it goes back to its pool).
template <class... Text>
std::size_t Capacities(const Text&... texts) {
  return (texts.capacity() + ...);
}

}  // namespace

std::size_t RequestHead::HeldBytes() const {
  std::size_t bytes = Lines.capacity() * sizeof(std::string);
  for (const std::string& line : Lines) bytes += line.capacity();
  return bytes + Capacities(Method, Target, Path, Query, Version, Host, Connection, Cookie,
                            AcceptEncoding, Range, Authorization, Referer, IfModifiedSince,
                            IfUnmodifiedSince, Pragma, CacheControl, Expect, Upgrade, TargetScheme,
                            TargetHost, TargetPort, ProxyAuthorization, ProxyConnection);
}

void RequestHead::Recycle() {
  if (HeldBytes() > RequestHeadReader::MaxPooledHeadBytes) {
    ReleaseMemory();
  } else {
    Clear();
  }
}

void RequestHeadReader::Reset(std::size_t maxHeadBytes) {
  if (FHead.Held()) FHead->Clear();
  FMaxBytes = maxHeadBytes;
  FBytes = 0;
  FStarted = false;
  FTransferEncoding = false;
  FHostSeen = false;
  FHostFromTarget = false;
  FStatus = Status400;
}

HeadStep RequestHeadReader::Refuse(const char* status) {
  FStatus = status;
  return HeadStep::Refused;
}

HeadStep RequestHeadReader::Feed(std::string_view line, bool overflow) {
  static_cast<void>(*FHead);  // lent from the first line until the connection goes idle
  if (overflow || line.size() > MaxLineLength) return Refuse(Status431);
  FBytes += line.size();
  if (FBytes > FMaxBytes) return Refuse(Status431);
  // The line ends with LF (line mode); one CR before it is part of the line end. Any other CR,
  // and a NUL, would let a back end see a different line structure than we do: the framework's
  // line checks refuse them.
  if (line.empty() || line.back() != '\n') return Refuse(Status400);
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!FStarted) {
    // Empty lines before a request line are tolerated (RFC 9112 section 2.2).
    if (line.empty()) return HeadStep::More;
    return TakeRequestLine(line);
  }
  if (line.empty()) return Finish();
  return TakeHeaderLine(line);
}

HeadStep RequestHeadReader::TakeRequestLine(std::string_view line) {
  FStarted = true;
  THttpRequestLineParts parts;
  const THttpSyntaxStatus syntax = CheckRequestLine(line, &parts);
  if (syntax != THttpSyntaxStatus::Ok) return Refuse(StatusOf(syntax));
  const std::string_view method = parts.Method;
  const std::string_view target = parts.Target;
  FHead->Method.assign(method);
  for (auto& c : FHead->Method) c = Upper(c);
  FHead->Target.assign(target);
  FHead->Version.assign(HttpAnswerVersion(parts.Minor));
  std::string_view pathPart = target;
  const size_t q = target.find('?');
  if (q != std::string_view::npos) {
    FHead->Query.assign(target.substr(q + 1));
    pathPart = target.substr(0, q);
  }
  if (FForwardProxy) {
    if (!TakeProxyTarget(pathPart)) return Refuse(Status400);
    if (FHead->Method == "CONNECT") return HeadStep::More;
  } else if (pathPart.empty() || pathPart.front() != '/') {
    // Absolute form (an origin-form path, "/...", never is one): the target's authority is
    // the request's host, and a Host line is ignored (RFC 9112 3.2.2): a cache or filter in
    // front that reads the target sees the host the rules match and the back end is told.
    THttpAbsoluteTarget absolute;
    if (SplitAbsoluteTarget(pathPart, absolute)) {
      std::string_view host, port;
      if (!SplitAuthority(absolute.Authority, host, port)) return Refuse(Status400);
      FHead->Host.assign(absolute.Authority);
      FHostFromTarget = true;
      pathPart = absolute.Rest.empty() ? std::string_view("/") : absolute.Rest;
    }
  }
  if (pathPart.empty() || (pathPart.front() != '/' && pathPart != "*")) return Refuse(Status400);
  FHead->Path.assign(pathPart);
  return HeadStep::More;
}

HeadStep RequestHeadReader::TakeHeaderLine(std::string_view line) {
  // The framework's field-line rules: a token name directly followed by the colon (obsolete
  // line folding refused, RFC 9112 5.2: a proxy must not pass it on), and a value without
  // control characters other than HTAB (RFC 9110 5.5).
  THttpHeaderLineParts parts;
  const THttpSyntaxStatus syntax = CheckHeaderLine(line, &parts);
  if (syntax != THttpSyntaxStatus::Ok) return Refuse(StatusOf(syntax));
  const std::string_view name = parts.Name;
  const std::string_view value = parts.Value;
  if (FHead->LineCount < FHead->Lines.size()) {
    FHead->Lines[FHead->LineCount].assign(line);
  } else {
    FHead->Lines.emplace_back(line);
  }
  ++FHead->LineCount;

  switch (Lower(name.front())) {
    case 'a':
      if (platform::SameText(name, "accept-encoding")) AppendListValue(FHead->AcceptEncoding, value);
      else if (platform::SameText(name, "authorization")) FHead->Authorization.assign(value);
      break;
    case 'p':
      if (platform::SameText(name, "pragma")) {
        AppendListValue(FHead->Pragma, value);
      } else if (FForwardProxy && platform::SameText(name, "proxy-connection")) {
        AppendListValue(FHead->ProxyConnection, value);
      } else if (FForwardProxy && platform::SameText(name, "proxy-authorization")) {
        FHead->ProxyAuthorization.assign(value);
      }
      break;
    case 'c':
      if (platform::SameText(name, "content-length")) {
        int64_t length = 0;
        if (!ParseContentLength(value, length)) return Refuse(Status400);
        if (FHead->HasContentLength && length != FHead->ContentLength) return Refuse(Status400);
        FHead->HasContentLength = true;
        FHead->ContentLength = length;
      } else if (platform::SameText(name, "connection")) {
        AppendListValue(FHead->Connection, value);
      } else if (platform::SameText(name, "cookie")) {
        if (!FHead->Cookie.empty()) FHead->Cookie += "; ";
        FHead->Cookie.append(value);
      } else if (platform::SameText(name, "cache-control")) {
        AppendListValue(FHead->CacheControl, value);
      }
      break;
    case 'e':
      if (platform::SameText(name, "expect")) FHead->Expect.assign(value);
      break;
    case 'h':
      if (platform::SameText(name, "host")) {
        if (FHostSeen) return Refuse(Status400);
        FHostSeen = true;
        if (!FHostFromTarget) FHead->Host.assign(value);
      }
      break;
    case 'i':
      if (platform::SameText(name, "if-modified-since")) FHead->IfModifiedSince.assign(value);
      else if (platform::SameText(name, "if-unmodified-since")) FHead->IfUnmodifiedSince.assign(value);
      break;
    case 'r':
      if (platform::SameText(name, "range")) FHead->Range.assign(value);
      else if (platform::SameText(name, "referer")) FHead->Referer.assign(value);
      break;
    case 't':
      if (platform::SameText(name, "transfer-encoding")) FTransferEncoding = true;
      break;
    case 'u':
      if (platform::SameText(name, "upgrade")) FHead->Upgrade.assign(value);
      break;
    default:
      break;
  }
  return HeadStep::More;
}

HeadStep RequestHeadReader::Finish() {
  if (FTransferEncoding) return Refuse(FHead->HasContentLength ? Status400 : Status411);
  // HTTP/1.1 requires a Host line (RFC 9112 3.2). (The version read once, in place.)
  const bool v11 =
      FHead->Version.size() == 8 && std::memcmp(FHead->Version.data(), "HTTP/1.1", 8) == 0;
  if (v11 && !FHostSeen) return Refuse(Status400);
  // A forward proxy's clients name their wish to the proxy in Proxy-Connection as well.
  const bool close = ListHasToken(FHead->Connection, "close") ||
                     (FForwardProxy && ListHasToken(FHead->ProxyConnection, "close"));
  const bool keep = ListHasToken(FHead->Connection, "keep-alive") ||
                    (FForwardProxy && ListHasToken(FHead->ProxyConnection, "keep-alive"));
  FHead->KeepAlive = !close && (v11 || keep);
  return HeadStep::Complete;
}

bool RequestHeadReader::TakeProxyTarget(std::string_view& pathPart) {
  const bool connect = FHead->Method == "CONNECT";
  std::string_view authority;
  if (connect) {
    // Authority form only: "host:port", nothing before or after.
    if (pathPart.find('/') != std::string_view::npos || !FHead->Query.empty()) return false;
    authority = pathPart;
  } else {
    THttpAbsoluteTarget absolute;
    if (!SplitAbsoluteTarget(pathPart, absolute)) {
      // The origin form (the Host line names the target); any other form is not a request to
      // a forward proxy.
      return !pathPart.empty() && (pathPart.front() == '/' || pathPart == "*");
    }
    FHead->TargetScheme = absolute.Https ? "https" : "http";
    authority = absolute.Authority;
    pathPart = absolute.Rest.empty() ? std::string_view("/") : absolute.Rest;
  }
  std::string_view host, port;
  int number = 0;
  if (!SplitAuthority(authority, host, port, &number)) return false;
  if (port.empty()) {
    if (connect) return false;  // CONNECT names its port
    port = FHead->TargetScheme == "https" ? "443" : "80";
  }
  FHead->AbsoluteForm = true;
  FHead->TargetHost.assign(host);
  for (auto& c : FHead->TargetHost) c = Lower(c);
  // Host names compare lower-cased and without a trailing dot.
  if (!FHead->TargetHost.empty() && FHead->TargetHost.back() == '.') FHead->TargetHost.pop_back();
  if (FHead->TargetHost.empty()) return false;
  // The port's number in decimal: the text as sent unless it has leading zeros.
  if (port.front() == '0') {
    FHead->TargetPort = std::to_string(number);
  } else {
    FHead->TargetPort.assign(port);
  }
  return true;
}

std::string HeaderValue(const RequestHead& head, std::string_view name) {
  for (size_t i = 0; i < head.LineCount; ++i) {
    const std::string& line = head.Lines[i];
    if (line.size() > name.size() && line[name.size()] == ':' &&
        platform::SameText(std::string_view(line).substr(0, name.size()), name)) {
      const size_t start = line.find_first_not_of(" \t", name.size() + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return std::string();
}

}  // namespace zv
