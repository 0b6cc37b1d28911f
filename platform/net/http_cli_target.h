// The request URL of the HTTP client split into what it connects to and what it asks for.
#pragma once

#include <string>
#include <string_view>

namespace zv::platform {

// Splits an http(s) URL ("http://[user[:password]@]host[:port][/path][?query][#fragment]";
// without "://" the scheme is http) into the given texts, which keep their blocks: the
// scheme in lower case, the port's text (the scheme's own when none is given), the path with
// its query (at least "/", no fragment). False for anything the client cannot request; the
// texts then hold nothing of use.
bool ParseTargetURL(std::string_view url, std::string& scheme, std::string& user,
                    std::string& password, std::string& host, std::string& port,
                    std::string& path);

// ParseTargetURL for the next request into texts that hold the last URL's parts: `known` is
// the last URL's text up to its authority's end (its scheme given), kept beside those texts.
// A URL that begins with it and whose authority ends there has the same scheme, user,
// password, host and port: only its path is taken again. `known` is then set for the URL
// parsed ("" when it has no scheme or does not parse). `sameAuthority`, when given, is set
// true exactly when the URL parsed through that shortcut (the parts but the path unchanged).
bool ParseNextTargetURL(std::string_view url, std::string& known, std::string& scheme,
                        std::string& user, std::string& password, std::string& host,
                        std::string& port, std::string& path, bool* sameAuthority = nullptr);

// A URL's parts as an owner that builds URLs holds them apart: the URL they stand for is
// Scheme "://" Host [":" Port] Path PathRest ["?" Query] (no ":" Port when Port is empty, no "?"
// when Query is; the path may come in two pieces).
struct TargetURLParts {
  std::string_view Scheme, Host, Port, Path, PathRest, Query;
};

// The texts a client's request target is split into, kept from one request to the next.
struct TargetTexts {
  std::string Scheme, User, Password, Host, Port, Path;  // Path includes the query
  std::string Known;  // ParseNextTargetURL's `known` for the texts above
  // The texts above are what parts with this scheme, host and port (none written when
  // PortOmitted) parse to, with no user or password: such parts are taken without a parse.
  bool FromParts = false;
  bool PortOmitted = false;
};

// ParseNextTargetURL of the URL `parts` stand for, into `t`. Parts that repeat the scheme, host
// and port that gave t's texts, with a path and query that need no cleaning, take the path
// alone (no URL text is built); any other parts are written into `url` and parsed.
bool TakeNextTargetParts(const TargetURLParts& parts, std::string& url, TargetTexts& t,
                         bool* sameAuthority = nullptr);

}  // namespace zv::platform
