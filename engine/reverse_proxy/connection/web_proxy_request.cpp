/*
 * Turns the text of a "url=" item into a checked target, and converts the four removal options
 * between query, structure and cookie. Lookups in a query share one scanner, which the cookie's
 * value uses too, because its decoded text is itself written as a query. The address parser cuts
 * its input from the outside in and returns nothing at the first part it cannot accept. What it
 * accepts is put together again from the parsed parts, so the resulting address has one normal
 * form. Nothing is kept between calls.
 */
#include "engine/reverse_proxy/connection/web_proxy_request.h"

#include <algorithm>
#include <cstdint>

#include "engine/mtserver/http_util.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// The value of the item `name` (lower-case, with its "=") of a query, at the start or after
// "&"; the name's letter case does not matter.
std::optional<std::string_view> QueryItem(std::string_view query, std::string_view name) {
  // An empty query, or one ending in "&", still gives one empty last item: substr at size() is
  // allowed, and the next start is then size() + 1, which ends the loop.
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    // The length is checked first so that a short item cannot match. For the name "url=", the item
    // "URL=abc" gives "abc". The first matching item wins.
    if (item.size() >= name.size() && platform::SameText(item.substr(0, name.size()), name))
      return item.substr(name.size());
    start = end + 1;
  }
  return std::nullopt;
}

// An absent item and any value other than "on" both count as off.
bool IsOn(std::string_view query, std::string_view name) {
  const std::optional<std::string_view> value = QueryItem(query, name);
  return value && platform::SameText(*value, "on");
}

// Blanks, CR and LF are not in the set, so a host cannot carry a line break into HostPort or
// Address.
bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool IsIPv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// Drops control characters as well as blanks. The cast keeps bytes from 0x80 up from being taken
// for blanks where char is signed.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<WebProxyTarget> ParseWebProxyTarget(std::string_view address) {
  address = Trimmed(address);
  WebProxyTarget t;
  size_t schemeEnd = address.find("://");
  std::string_view rest = address;
  if (schemeEnd == std::string_view::npos) {
    t.Scheme = "http";
  } else {
    t.Scheme = platform::LowerCase(address.substr(0, schemeEnd));
    rest = address.substr(schemeEnd + 3);
  }
  // An address without "://" has become "http" by now, so "javascript:alert(1)" passes here with
  // the host "javascript" and is refused further down for its port text "alert(1)".
  if (t.Scheme != "http" && t.Scheme != "https") return std::nullopt;

  // The fragment goes first, so that a "/", "?" or "@" inside it cannot be mistaken for part of
  // the address.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  const std::string_view pathAndQuery =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // Searching just the authority leaves an "@" in the path alone. The last one counts, so a user
  // part that itself contains "@" is dropped whole.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view portText;
  bool ipv6 = false;
  // An IPv6 host holds colons of its own, so its port is looked for after the closing bracket;
  // Host is stored without the brackets.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.Host = std::string(authority.substr(1, close - 1));
    ipv6 = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
    if (t.Host.empty() || !std::all_of(t.Host.begin(), t.Host.end(), IsIPv6Char))
      return std::nullopt;
  } else {
    const size_t colon = authority.find(':');
    t.Host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    if (t.Host.empty() || !std::all_of(t.Host.begin(), t.Host.end(), IsHostNameChar))
      return std::nullopt;
  }
  const bool https = t.Scheme == "https";
  // A bare colon, as in "s.example:", also ends up here and gets the scheme's default port.
  if (portText.empty()) {
    t.Port = https ? "443" : "80";
  } else {
    // Five digits at most keep the number within 99999, so the conversion cannot overflow; the
    // range check then refuses 0 and 65536.
    if (portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const int32_t port = platform::StrToIntDef(portText, 0);
    if (port < 1 || port > 65535) return std::nullopt;
    // Writing the number anew drops leading zeros: "0080" becomes "80" and is recognised as the
    // default port below.
    t.Port = std::to_string(port);
  }

  const size_t question = pathAndQuery.find('?');
  t.Path = std::string(pathAndQuery.substr(0, question));
  if (t.Path.empty()) t.Path = "/";
  if (question != std::string_view::npos) t.Query = std::string(pathAndQuery.substr(question + 1));

  const std::string host = ipv6 ? "[" + t.Host + "]" : t.Host;
  t.HostPort = host + ":" + t.Port;
  const bool defaultPort = t.Port == (https ? "443" : "80");
  t.Address = t.Scheme + "://" + (defaultPort ? host : t.HostPort) + t.Path;
  // Tests for the "?" rather than for a non-empty query, so an address ending in a bare "?" keeps
  // it.
  if (question != std::string_view::npos) t.Address += "?" + t.Query;
  return t;
}

WebProxyOptions WebProxyOptionsFromQuery(std::string_view query) {
  WebProxyOptions o;
  o.RemoveScripts = IsOn(query, "removescripts=");
  o.RemoveCookies = IsOn(query, "removecookies=");
  o.RemoveUserAgent = IsOn(query, "removeuseragent=");
  o.RemoveReferer = IsOn(query, "removereferer=");
  return o;
}

std::string WebProxyOptionsCookieValue(const WebProxyOptions& options) {
  const auto word = [](bool on) { return on ? "On" : "Off"; };
  // Every item starts with "&", so WebProxyOptionsFromQuery can read the decoded text back; it
  // ignores the letter case of both names and words.
  return Base64Encode(std::string("&RemoveScripts=") + word(options.RemoveScripts) +
                      "&RemoveCookies=" + word(options.RemoveCookies) +
                      "&RemoveUserAgent=" + word(options.RemoveUserAgent) +
                      "&RemoveReferer=" + word(options.RemoveReferer));
}

WebProxyOptions WebProxyOptionsFromCookieValue(std::string_view value) {
  const std::optional<std::string> text = Base64Decode(value);
  if (!text) return WebProxyOptions{};
  return WebProxyOptionsFromQuery(*text);
}

// Without such an item `value` is left as it was.
bool FindWebProxyURLItem(std::string_view query, std::string& value) {
  const std::optional<std::string_view> item = QueryItem(query, "url=");
  if (!item) return false;
  value = std::string(*item);
  return true;
}

}  // namespace zv
