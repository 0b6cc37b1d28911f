// The web-proxy form's request side as pure functions: the browsed address taken from "url=",
// the four options from the query or from the settings cookie, and the cookie's value.
// No connection state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv {

// A browsed address split for the back-end request.
struct WebProxyTarget {
  std::string Scheme;    // "http" or "https"
  std::string Host;      // name or address, IPv6 without brackets
  std::string Port;      // always given ("80", "443" by default)
  std::string Path;      // starts with "/"
  std::string Query;     // after "?", without it; the fragment is cut off
  std::string Address;   // scheme "://" host [":" port] path ["?" query]: what the page is
  std::string HostPort;  // host (IPv6 in brackets) ":" port, as the page's links name it
};

// The browsed address of a decoded "url=" value: blanks around it are dropped, an address
// without "://" is taken as "http://"; user information is dropped. Nothing for another
// scheme, an empty or malformed host, or a port outside 1..65535.
std::optional<WebProxyTarget> ParseWebProxyTarget(std::string_view address);

struct WebProxyOptions {
  bool RemoveScripts = false;
  bool RemoveCookies = false;
  bool RemoveUserAgent = false;
  bool RemoveReferer = false;
};

// The options a query names as items "removescripts=on" (names in any case).
WebProxyOptions WebProxyOptionsFromQuery(std::string_view query);
// The settings cookie's value: Base64 of "&RemoveScripts=On&RemoveCookies=Off&..." (On or Off).
std::string WebProxyOptionsCookieValue(const WebProxyOptions& options);
// The options a settings cookie's value holds; all off for a value that is not Base64.
WebProxyOptions WebProxyOptionsFromCookieValue(std::string_view value);

// The value of the query item "url=" (name in any case, at the start or after "&"), still
// encoded, and whether there is one.
bool FindWebProxyURLItem(std::string_view query, std::string& value);

}  // namespace zv
