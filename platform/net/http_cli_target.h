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

}  // namespace zv::platform
