// The texts of both proxies' authentication answers: the 401 challenge (Basic, Digest,
// Digest + Basic, NTLM) with its built-in page, the login form page (status 200), the
// configuration-error page shown when the form file is missing, and the redirect after a login
// post. The connection fills an AuthAnswerContext from its fields and only sends what these
// return.
//
// Every header parameter taken from the request (realm, uri, domain) is a quoted-string with
// escapes; every value shown in a page is HTML-escaped.
//
// Threads: any; no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv {

// What the answers need of the connection.
struct AuthAnswerContext {
  std::string Version = "HTTP/1.1";  // the request's HTTP version (FVersion)
  int AuthType = 0;                  // the rule's authentication type (1 to 6)
  std::string Realm;                 // FAuthRealm: the request's host, else the local address
  bool Https = false;
  std::string LocalPort;             // FLocalPort
  std::string Path;                  // FPath
  // The parameters after "Digest " (GenerateDigestChallenge / DigestChallengeParams of the HTTP
  // server framework, stale=true included when the last response was stale). Types 2 and 3.
  std::string DigestChallenge;
  // The Base64 challenge while the connection's NTLM session is in progress; empty otherwise.
  std::string NtlmChallenge;
  std::string RequestConnection;     // FRequestConnection: "keep-alive" or "close"
  std::string ServerString;          // FServerString; empty leaves the server line out
  std::string AdminEmailAddress;     // FAdminEmailAddress
  // A forward proxy's challenge: "Proxy-Authenticate" lines, Basic before Digest for type 3,
  // and no domain or uri on the Digest line (the proxy covers every target).
  bool ForProxy = false;
};

// An answer: Header is the status line and header lines ending with the empty line (CR LF CR
// LF); Body is sent after it unless the request was HEAD. LogStatus is the access log's status.
struct AuthAnswer {
  std::string Header;
  std::string Body;
  std::string LogStatus;
};

// The "WWW-Authenticate" lines of a 401 answer for ctx.AuthType (1 to 4), each ending in CR LF;
// empty for the other types. Type 3 gives the Digest line first, then the Basic line. With
// ctx.ForProxy the "Proxy-Authenticate" lines of a 407 answer (see there).
std::string AuthChallengeLines(const AuthAnswerContext& ctx);

// The 401 answer with the built-in page.
AuthAnswer Answer401WithBuiltinPage(const AuthAnswerContext& ctx);
// The header of the 401 answer whose body is the site's custom 401 page file of bodySize bytes
// and the given content type; the connection sends the file after it.
std::string Answer401HeaderForPage(const AuthAnswerContext& ctx, std::size_t bodySize,
                                   std::string_view contentType);

// The header of the login form answer (status 200, text/html) whose body is the form file of
// bodySize bytes.
std::string LoginFormHeader(const AuthAnswerContext& ctx, std::size_t bodySize);
// The answer when the login form file cannot be read: the configuration-error page naming the
// path and the administrator's address, status 200 so the fault shows in the browser.
AuthAnswer LoginFormConfigurationError(const AuthAnswerContext& ctx, std::string_view formPath);

// The 302 answer of a login post: "Location" (already checked by LoginRedirectTarget) and the
// "Set-Cookie" value (LoginCookieValue), or no cookie line when setCookie is empty.
AuthAnswer LoginPostRedirect(const AuthAnswerContext& ctx, std::string_view location,
                             std::string_view setCookie);

// "Server: " + FServerString + CR LF, or nothing when it is empty.
std::string ServerLine(std::string_view serverString);

}  // namespace zv
