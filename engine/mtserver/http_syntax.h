// The request-head syntax of RFC 9112 that every HTTP reader of the engine enforces: one check
// for a request line, one for its target's authority and one for a header line, each saying
// which status refuses the line. Pure functions on one line (line end removed). The framework's connection and the proxies' request
// head reader (engine/proxy/connection/request_head.h) both call them, so they apply exactly the
// same rules: a lenient reading that differs between two recipients of one request is how
// requests are smuggled.
#pragma once

#include <string_view>

namespace zv {

// The verdict on one line of a request head. A refused line is answered with this status and
// the connection is closed after the answer.
enum class THttpSyntaxStatus {
  Ok = 0,
  BadRequest = 400,           // not the grammar of RFC 9112
  VersionNotSupported = 505,  // a well-formed version whose major number is not 1
};

// The parts of an accepted request line (views into the checked line).
struct THttpRequestLineParts {
  std::string_view Method;  // a token, as sent (not upper-cased)
  std::string_view Target;  // the request target, not decoded
  int Minor = 1;            // read as "HTTP/1.<Minor>": 1 for HTTP/1.1, 0 for every other version
};

// request-line = method SP request-target [ SP HTTP-version ], one space between the parts and
// nothing after the version. The method is a token; the target is not empty and holds no
// control character, space or DEL (bytes above 127 pass); the version is "HTTP/" digit "."
// digit in any letter case. Anything else is BadRequest; a major number above 1 is
// VersionNotSupported. "HTTP/1.1" is read as HTTP/1.1; every other accepted version ("HTTP/1.0",
// "HTTP/1.2", "HTTP/0.9") and a line without a version are read as HTTP/1.0. parts is filled
// only when the line is accepted.
THttpSyntaxStatus CheckRequestLine(std::string_view line, THttpRequestLineParts* parts = nullptr);

// The parts of an accepted header line (views into the checked line).
struct THttpHeaderLineParts {
  std::string_view Name;   // the field name, as sent
  std::string_view Value;  // the field value without the optional white space around it
};

// field-line = field-name ":" OWS field-value OWS: a non-empty token directly followed by the
// colon (no white space before it, none at the start of the line: obsolete line folding is
// refused too), and a value of visible characters, bytes above 127, spaces and tabs only (no
// NUL, CR or other control character, no DEL). Anything else is BadRequest. parts is filled
// only when the line is accepted.
THttpSyntaxStatus CheckHeaderLine(std::string_view line, THttpHeaderLineParts* parts = nullptr);

// The parts of an absolute-form request target (RFC 9112 3.2.2) of the http or https scheme
// (views into the target).
struct THttpAbsoluteTarget {
  bool Https = false;
  std::string_view Authority;  // up to the first "/" or "?"
  std::string_view Rest;       // the path and query after it, "" when the target has none
};

// Whether the target is in absolute form: "http://" or "https://" in any letter case. parts is
// filled only then.
bool SplitAbsoluteTarget(std::string_view target, THttpAbsoluteTarget& parts);

// authority = host [ ":" port ] of an absolute-form or authority-form target, split into host and
// port (views into it): an IPv6 literal loses its brackets, and the port is empty when none is
// given (its number 0). False for an authority that names no usable host: user information
// (RFC 9110 4.2.4: never sent in an http or https URI, and never a credential here), an empty
// host (RFC 9110 4.2.1, also ":80"), a host of other characters than a token's, or a port that
// is not a number from 1 to 65535. number, when given, is set to the port's number when the
// authority is accepted.
bool SplitAuthority(std::string_view authority, std::string_view& host, std::string_view& port,
                    int* number = nullptr);

// request-target: an absolute-form target must name its host as SplitAuthority has it, else
// BadRequest. Every other target is Ok here (its reader decides what it serves).
THttpSyntaxStatus CheckRequestTarget(std::string_view target);

// The status text of a refusal: "400 Bad Request", "505 HTTP Version Not Supported".
std::string_view HttpSyntaxStatusText(THttpSyntaxStatus status);

// The version a request is read as, and its answer gives, for the minor number of
// THttpRequestLineParts: "HTTP/1.0" for 0, "HTTP/1.1" for every other. The client's own version
// text is never echoed.
std::string_view HttpAnswerVersion(int minor);

}  // namespace zv
