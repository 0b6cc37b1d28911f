// Header rewriting of the reverse proxy. See header_rewriting.h.
#include "engine/proxy/connection/header_rewriting.h"

#include <cstdint>
#include <cstring>

#include "engine/core/address_utils.h"
#include "engine/core/path_utils.h"
#include "engine/core/zv_string.h"
#include "platform/vcl/ascii.h"
#include "platform/vcl/ascii_names.h"
#include "platform/vcl/reused_lines.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && platform::SameText(s.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view HeaderValue(std::string_view line) {
  const size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : Trim(line.substr(colon + 1));
}

bool IsCookieDelimiter(char c) { return c == ' ' || c == ';' || c == ','; }

// Whether `name` is `known` (lower case, "-" between words) in any case, with "_" for any "-":
// back ends that read headers by CGI-style names take both spellings for one header.
bool IsSpellingOf(std::string_view name, std::string_view known) {
  if (name.size() != known.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != known[i] && !(c == '_' && known[i] == '-')) return false;
  }
  return true;
}

// Position of the first `attr` (lower-case, e.g. "path=") at or after `from` that begins an
// attribute: at the line's start or after a blank, ";" or ",". npos when none.
size_t FindAttribute(const std::string& lower, std::string_view attr, size_t from) {
  for (size_t p = lower.find(attr, from); p != std::string::npos; p = lower.find(attr, p + 1)) {
    if (p == 0 || IsCookieDelimiter(lower[p - 1])) return p;
  }
  return std::string::npos;
}

}  // namespace

std::string_view HeaderName(std::string_view line) {
  const size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : Trim(line.substr(0, colon));
}

bool IsHopByHopHeader(std::string_view name, std::string_view connectionValue) {
  static constexpr std::string_view Fixed[] = {
      "connection", "keep-alive",         "proxy-connection",    "te",
      "trailer",    "transfer-encoding",  "upgrade",             "proxy-authenticate",
      "proxy-authorization"};
  // Bit n set: a fixed name of n characters (every line of an answer comes here).
  constexpr uint32_t FixedLengths = [] {
    uint32_t bits = 0;
    for (auto f : Fixed) bits |= 1u << f.size();
    return bits;
  }();
  if (name.size() < 32 && (FixedLengths >> name.size()) & 1u) {
    for (auto f : Fixed) {
      if (platform::SameText(name, f)) return true;
    }
  }
  return IsNamedByConnection(name, connectionValue);
}

bool IsNamedByConnection(std::string_view name, std::string_view connectionValue) {
  // A name longer than the whole value is none of its tokens.
  if (name.size() > connectionValue.size()) return false;
  while (!connectionValue.empty()) {
    const size_t comma = connectionValue.find(',');
    const std::string_view token = Trim(connectionValue.substr(0, comma));
    if (!token.empty() && platform::SameText(token, name)) return true;
    if (comma == std::string_view::npos) break;
    connectionValue.remove_prefix(comma + 1);
  }
  return false;
}

namespace {

// Where the back end's header lines go: texts of a vector, one per line (LineSink), or one text
// as sent, each line ending with CR LF (TextSink). A line is written as its pieces.
class LineSink {
 public:
  explicit LineSink(std::vector<std::string>& lines) : FReused(lines) {}
  template <class... Pieces>
  void Line(const Pieces&... pieces) {
    std::string& line = FReused.Next();
    (line.append(pieces), ...);
  }
  platform::ReusedLines& Reused() { return FReused; }

 private:
  platform::ReusedLines FReused;
};

class TextSink {
 public:
  explicit TextSink(std::string& text) : FText(text) {}
  // Pieces are string views. A line is copied into the sink's buffer (fixed-size pieces by
  // moves, no call) and the buffer into the text once, at Finish: one append instead of one per
  // piece, each with its own checks. A line longer than the buffer goes to the text directly.
  template <class... Pieces>
  void Line(const Pieces&... pieces) {
    const size_t n = (pieces.size() + ... + 2);
    if (sizeof FBuffer - FUsed < n) {
      Flush();
      if (n > sizeof FBuffer) {
        (FText.append(pieces.data(), pieces.size()), ...);
        FText.append("\r\n", 2);
        return;
      }
    }
    char* p = FBuffer + FUsed;
    ((p = Put(p, pieces)), ...);
    p[0] = '\r';
    p[1] = '\n';
    FUsed += n;
  }
  // Appends the lines still in the buffer to the text.
  void Finish() { Flush(); }

 private:
  static char* Put(char* p, std::string_view piece) {
    if (!piece.empty()) std::memcpy(p, piece.data(), piece.size());  // an empty view may hold no pointer
    return p + piece.size();
  }
  void Flush() {
    FText.append(FBuffer, FUsed);
    FUsed = 0;
  }
  std::string& FText;
  size_t FUsed = 0;  // bytes of lines in FBuffer
  char FBuffer[2048];
};

// The header lines after the request line, in their order.
template <class Sink>
void WriteBackendHeaderLines(const BackendHeaderInput& in, Sink& out) {
  using namespace std::string_view_literals;
  if (!in.HostPort.empty()) {
    out.Line("Host: "sv, in.HostValue, ":"sv, in.HostPort);
  } else if (!in.HostValue.empty()) {
    out.Line("Host: "sv, in.HostValue);
  }

  std::string forwardedFor;
  if (in.ClientLines != nullptr) {
    for (size_t i = 0; i < in.ClientLineCount && i < in.ClientLines->size(); ++i) {
      const std::string& line = (*in.ClientLines)[i];
      const std::string_view name = HeaderName(line);
      if (name.empty() || IsHopByHopHeader(name, in.ClientConnection)) continue;
      const char first = name.front() >= 'A' && name.front() <= 'Z'
                             ? static_cast<char>(name.front() - 'A' + 'a')
                             : name.front();
      switch (first) {
        case 'a':
          if (platform::SameText(name, "accept-encoding")) continue;  // replaced below
          if (platform::SameText(name, "authorization") && !in.ForwardAuthorization) continue;
          break;
        case 'c':
          if (platform::SameText(name, "cookie")) continue;  // replaced below (proxy cookies removed)
          break;
        case 'e':
          // The proxy answers "100 Continue" itself when it accepts the body.
          if (platform::SameText(name, "expect")) continue;
          break;
        case 'f':
          if (IsSpellingOf(name, "front-end-https")) continue;  // only the proxy says so
          break;
        case 'h':
          if (platform::SameText(name, "host")) continue;
          break;
        case 'i':
          // A date the back end might read otherwise (or not at all) is not passed on.
          if (platform::SameText(name, "if-modified-since") &&
              !RFCToDateTime(platform::Trim(HeaderValue(line)))) {
            continue;
          }
          break;
        case 'x':
          if (IsSpellingOf(name, "x-client-country")) continue;  // only the proxy says so
          if (IsSpellingOf(name, "x-forwarded-for")) {
            // The client's own list is kept ahead of its address; another spelling of the name
            // would stand beside the proxy's line as a second list the back end may read.
            if (!platform::SameText(name, "x-forwarded-for")) continue;
            const std::string_view value = HeaderValue(line);
            if (!value.empty()) {
              if (!forwardedFor.empty()) forwardedFor += ", ";
              forwardedFor.append(value);
            }
            continue;
          }
          break;
        default:
          break;
      }
      out.Line(std::string_view(line));
    }
  }
  if (!in.Cookie.empty()) out.Line("Cookie: "sv, in.Cookie);
  if (in.ClientAcceptsGzip) out.Line("Accept-Encoding: gzip"sv);
  if (!in.ConnectionValue.empty()) out.Line("Connection: "sv, in.ConnectionValue);
  if (!in.KeepAliveValue.empty() && in.ConnectionValue == "keep-alive") {
    out.Line("Keep-Alive: "sv, in.KeepAliveValue);
  }
  if (!forwardedFor.empty() || !in.ClientIP.empty()) {
    const std::string_view joint = !forwardedFor.empty() && !in.ClientIP.empty() ? ", "sv : ""sv;
    out.Line("X-Forwarded-For: "sv, std::string_view(forwardedFor), joint, in.ClientIP);
  }
  if (in.Secure) out.Line("Front-End-Https: on"sv);
  if (!in.ClientCountry.empty() && in.ClientCountry != "-") {
    out.Line("X-Client-Country: "sv, in.ClientCountry);
  }
}

}  // namespace

void BuildBackendHeaderLines(const BackendHeaderInput& in, std::vector<std::string>& lines) {
  // The texts already in `lines` take the new lines (no block allocated for a line that fits).
  LineSink out(lines);
  const std::string_view lib = in.LibraryRequestLine;
  const size_t blank = lib.find(' ');
  if (blank != std::string_view::npos && !lines.empty() && lib.data() == lines.front().data()) {
    lines.front().replace(0, blank, in.Method);  // the library's own line, rewritten in place
    out.Reused().Keep(1);
  } else {
    const std::string_view rest =
        blank == std::string_view::npos ? std::string_view(" / HTTP/1.1") : lib.substr(blank);
    out.Line(in.Method, rest);
  }
  WriteBackendHeaderLines(in, out);
  out.Reused().Trim();
}

bool AppendBackendHeaderText(const BackendHeaderInput& in, std::string& text) {
  TextSink out(text);
  WriteBackendHeaderLines(in, out);
  out.Line();  // the empty line ending the head
  out.Finish();
  // The proxy's usual value first: it holds no "close".
  return in.ConnectionValue != "keep-alive" &&
         platform::AsciiContainsNoCase(in.ConnectionValue, "close");
}

void RewriteSetCookie(std::string& line, const CookieRewriteInput& in) {
  // 1. Path, toward the rule's public path.
  if (!in.PreservePath) {
    std::string lower = platform::LowerCase(line);
    for (size_t p = FindAttribute(lower, "path=", 0); p != std::string::npos;
         p = FindAttribute(lower, "path=", p + 1)) {
      const size_t start = p + 5;
      size_t end = start;
      while (end < line.size() && !IsCookieDelimiter(line[end])) ++end;
      const std::string value = line.substr(start, end - start);
      std::string newPath;
      if (value.rfind("./", 0) == 0 || value.rfind("../", 0) == 0) {
        newPath = JoinURLPath(in.RuleCookiePath, JoinURLPath(in.BackendRewritePath, value));
      } else {
        std::string rest = value;
        if (!in.BackendRewritePath.empty() && in.BackendRewritePath != "/" &&
            rest.rfind(in.BackendRewritePath, 0) == 0) {
          rest = rest.substr(in.BackendRewritePath.size() - 1);  // keeps its "/"
        }
        newPath = JoinURLPath(in.RuleCookiePath, rest);
      }
      if (newPath != value) line.replace(start, end - start, newPath);
      break;
    }
  }
  // 2. Domain: a domain that covers the back end becomes the public host.
  {
    const std::string lower = platform::LowerCase(line);
    const size_t p = FindAttribute(lower, "domain=", 0);
    if (p != std::string::npos) {
      const size_t start = p + 7;
      size_t end = start;
      while (end < line.size() && !IsCookieDelimiter(line[end])) ++end;
      std::string value = line.substr(start, end - start);
      while (!value.empty() && value.front() == '.') value.erase(0, 1);
      std::string_view target = in.DomainTarget;
      const size_t slash = target.find('/');
      if (slash != std::string_view::npos) target = target.substr(0, slash);
      const size_t colon = target.find(':');
      if (colon != std::string_view::npos) target = target.substr(0, colon);
      if (!value.empty() && (MatchHostWildcard(target, value) || platform::SameText(value, target) ||
                             (!in.BackendHost.empty() && MatchHostWildcard(in.BackendHost, value)))) {
        const size_t replaceEnd = end < line.size() ? end + 1 : end;
        line.replace(p, replaceEnd - p, "domain=" + std::string(in.PublicHost) + ";");
      }
    }
  }
  // 3. Secure: a client on plain HTTP would never send the cookie back.
  if (!in.Secure) {
    const std::string lower = platform::LowerCase(line);
    for (size_t p = FindAttribute(lower, "secure", 0); p != std::string::npos;
         p = FindAttribute(lower, "secure", p + 1)) {
      size_t q = p + 6;
      while (q < lower.size() && lower[q] == ' ') ++q;
      if (q < lower.size() && (lower[q] == ';' || lower[q] == ',')) {
        size_t from = p;
        // Take the blank or ";" before it too, so no empty attribute is left behind.
        while (from > 0 && (line[from - 1] == ' ')) --from;
        if (from > 0 && line[from - 1] == ';') --from;
        line.erase(from, q - from);
        break;
      }
      if (q >= lower.size()) {  // "secure" ends the line
        size_t from = p;
        while (from > 0 && line[from - 1] == ' ') --from;
        if (from > 0 && line[from - 1] == ';') --from;
        line.erase(from);
        break;
      }
    }
  }
}

std::string RewriteLocation(std::string_view location, const LocationRewriteInput& in) {
  std::string requestDir(in.RequestPath);
  if (platform::SameText(requestDir, in.RuleCookiePath)) EnsureTrailingSlash(requestDir);
  if (!requestDir.empty() && requestDir.back() != '/') requestDir = ExtractURLParentPath(requestDir);

  auto stripBackendPath = [&](std::string path) {
    if (!in.BackendPath.empty() && in.BackendPath != "/" && in.BackendPath.size() < path.size() &&
        StartsWithNoCase(path, in.BackendPath)) {
      path.erase(0, in.BackendPath.size());
      if (path.empty() || path.front() != '/') path.insert(0, "/");
    }
    return path;
  };

  const std::string loc(Trim(location));
  if (loc.find("://") != std::string::npos) {
    std::string scheme, user, password, host, port, path;
    ParseURL(loc, scheme, user, password, host, port, path);
    std::string newPath;
    if (in.PreservePath) {
      newPath = path;
    } else if (in.IsFilePath) {
      newPath = stripBackendPath(path);
    } else {
      const bool rooted = !path.empty() && path.front() == '/';
      const std::string rest = stripBackendPath(path);
      newPath = rooted ? JoinURLPath(in.RuleCookiePath, rest) : JoinURLPath(requestDir, rest);
    }
    auto canonical = [](std::string_view h) {
      return platform::SameText(h, "localhost") ? std::string("127.0.0.1") : platform::LowerCase(h);
    };
    const std::string h = canonical(host);
    if (h != canonical(in.RequestHost) && h != canonical(in.BackendHost)) return loc;
    std::string result = in.Secure ? "https://" : "http://";
    if (!user.empty()) {
      result += user;
      if (!password.empty()) result += ":" + password;
      result += "@";
    }
    result += JoinURLPath(std::string(in.PublicHost) + ":" + std::string(in.PublicPort), newPath);
    return result;
  }
  if (in.PreservePath || loc.rfind("./", 0) == 0 || loc.rfind("../", 0) == 0) return loc;
  const bool rooted = !loc.empty() && loc.front() == '/';
  if (!rooted && requestDir.empty()) return loc;
  const std::string rest = stripBackendPath(loc);
  return rooted ? JoinURLPath(in.RuleCookiePath, rest) : JoinURLPath(requestDir, rest);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace zv
