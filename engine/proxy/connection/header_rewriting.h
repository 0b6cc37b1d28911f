// Header rewriting of both proxies' connections, as pure functions of their inputs (no
// connection state), so each rule is testable on its own (the Set-Cookie and Location rules are
// the reverse proxy's, the others both proxies'):
//   - the request header sent to the back end (hop-by-hop lines removed as RFC 9110 7.6.1 asks
//     of a proxy, the client's copies of the lines the proxy adds removed, X-Forwarded-For
//     appended to);
//   - the hop-by-hop lines of the back end's answer;
//   - Set-Cookie path, domain and secure attributes and Location targets toward the public site.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/vcl/ascii_names.h"

namespace zv {

// Whether a header name is hop-by-hop for a proxy (Connection, Keep-Alive, Proxy-Connection,
// TE, Trailer, Transfer-Encoding, Upgrade, Proxy-Authenticate, Proxy-Authorization) or named by
// the message's own Connection value (`connectionValue`).
bool IsHopByHopHeader(std::string_view name, std::string_view connectionValue);

// Whether a header name is one of the tokens of a Connection value (blanks around a token and
// case ignored).
bool IsNamedByConnection(std::string_view name, std::string_view connectionValue);

// What the proxy does with a line of the back end's answer, by its name (case ignored): one
// look at the name for the framing facts and for the copy to the client.
enum class BackendLineKind : unsigned char {
  Relayed,           // passed on, unless the answer's Connection value names it
  ContentType,       // passed on likewise; its value read
  ContentEncoding,   // passed on likewise; its value read
  SetCookie,         // passed on likewise, rewritten toward the public site
  Connection,        // hop-by-hop; its value names more hop-by-hop lines
  TransferEncoding,  // hop-by-hop; the body comes in chunks
  HopByHop,          // the other fixed hop-by-hop names (IsHopByHopHeader's list)
  Replaced,          // Content-Length and Server: the proxy writes its own
};
// Inlined where it is called: it runs for every line of every answer.
[[gnu::always_inline]] inline BackendLineKind BackendLineKindOf(std::string_view name) {
  using K = BackendLineKind;
  // By length first: most names are compared with nothing, none with more than two names (each
  // compare a word at a time).
  auto is = [name](const auto& known) { return platform::AsciiEqualsLowerName(name, known); };
  switch (name.size()) {
    case 2:
      return is("te") ? K::HopByHop : K::Relayed;
    case 6:
      return is("server") ? K::Replaced : K::Relayed;
    case 7:
      return is("upgrade") || is("trailer") ? K::HopByHop : K::Relayed;
    case 10:
      if (is("connection")) return K::Connection;
      if (is("set-cookie")) return K::SetCookie;
      return is("keep-alive") ? K::HopByHop : K::Relayed;
    case 12:
      return is("content-type") ? K::ContentType : K::Relayed;
    case 14:
      return is("content-length") ? K::Replaced : K::Relayed;
    case 16:
      if (is("content-encoding")) return K::ContentEncoding;
      return is("proxy-connection") ? K::HopByHop : K::Relayed;
    case 17:
      return is("transfer-encoding") ? K::TransferEncoding : K::Relayed;
    case 18:
      return is("proxy-authenticate") ? K::HopByHop : K::Relayed;
    case 19:
      return is("proxy-authorization") ? K::HopByHop : K::Relayed;
    default:
      return K::Relayed;
  }
}
// Whether a kind is one of the fixed hop-by-hop names (Connection and Transfer-Encoding too).
inline bool IsHopByHopKind(BackendLineKind kind) {
  return kind == BackendLineKind::Connection || kind == BackendLineKind::TransferEncoding ||
         kind == BackendLineKind::HopByHop;
}

// The header name of a line ("Host" of "Host: a"); empty without a colon.
std::string_view HeaderName(std::string_view line);

struct BackendHeaderInput {
  std::string_view Method;            // the client's method, put on the request line
  std::string_view LibraryRequestLine;// the HTTP client's own request line (URL and version)
  const std::vector<std::string>* ClientLines = nullptr;  // as received
  size_t ClientLineCount = 0;         // how many of ClientLines are this request's
  std::string_view ClientConnection;  // the client's Connection value (names more hop-by-hop)
  std::string_view HostValue;         // the Host value for the back end (empty: no Host line
  std::string_view HostPort;          // ... unless a port follows it: HostValue ":" HostPort)
  std::string_view Cookie;            // the Cookie value left after the proxy's own cookies
  std::string_view ConnectionValue;   // "keep-alive" or "close"
  std::string_view KeepAliveValue;    // "Keep-Alive" value with keep-alive; empty: no such line
  // Appended to the client's X-Forwarded-For list; empty: the list goes on as the client sent
  // it and none is added (a forward proxy would hand every client's address to every origin).
  std::string_view ClientIP;
  bool Secure = false;                // the client is on HTTPS: "Front-End-Https: on"
  bool ClientAcceptsGzip = false;     // "Accept-Encoding: gzip", else none
  bool ForwardAuthorization = true;   // the rule does not check credentials itself
  std::string_view ClientCountry;     // "X-Client-Country" value; "-" for none
};

// Fills `lines` with the request line and the header lines for the back end.
void BuildBackendHeaderLines(const BackendHeaderInput& in, std::vector<std::string>& lines);

// The same head as sent, after its request line: appends the header lines of
// BuildBackendHeaderLines but the first, each ending with CR LF, and the empty line
// (LibraryRequestLine is not read). True when the Connection line says "close".
bool AppendBackendHeaderText(const BackendHeaderInput& in, std::string& text);

struct CookieRewriteInput {
  bool PreservePath = false;
  std::string_view RuleCookiePath;    // the rule's path ("/" when it has none)
  std::string_view BackendRewritePath;// the back end's base path with a trailing "/"
  std::string_view DomainTarget;      // what a domain attribute is matched against
  std::string_view BackendHost;       // a domain naming the back end itself is rewritten too
  std::string_view PublicHost;        // the domain written instead
  bool Secure = false;                // the client is on HTTPS (the secure flag stays)
};

// Rewrites one "Set-Cookie: ..." line in place.
void RewriteSetCookie(std::string& line, const CookieRewriteInput& in);

struct LocationRewriteInput {
  bool PreservePath = false;
  bool IsFilePath = false;
  std::string_view RequestPath;       // the client's path
  std::string_view RuleCookiePath;
  std::string_view BackendPath;       // the chosen server's base path
  std::string_view RequestHost;       // the client's host
  std::string_view BackendHost;
  std::string_view PublicHost;
  std::string_view PublicPort;        // the site's port of the client's scheme
  bool Secure = false;
};

// The new Location value, or the same text when it is left unchanged.
std::string RewriteLocation(std::string_view location, const LocationRewriteInput& in);

// Escapes a text for an HTML page (& < > " ').
std::string HtmlEscape(std::string_view text);

}  // namespace zv
