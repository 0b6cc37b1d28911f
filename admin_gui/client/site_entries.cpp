/*
 * Turns the "*"-separated server entries of a reverse-proxy site into structs and back, splits
 * URLs for the dialogs, and decides what a typed rule name becomes. The two entry parsers draw
 * their fields in wire order, then split the address and fill in a missing ping URL. The entry
 * writers use the same order, so a change on one side needs the same change on the other. The rule
 * checks hand back a name to send, a message, or neither. No state is kept between calls.
 */
#include "admin_gui/client/site_entries.h"

#include <cctype>
#include <charconv>

#include "admin_gui/client/gui_utils.h"
#include "platform/vcl/ascii.h"

namespace zv {

namespace {

// Takes "*"-separated fields in turn; a text without a further "*" gives its last field
// again, as the engine's readers do.
class StarFields {
 public:
  explicit StarFields(std::string_view text) : FRest(text) {}
  std::string Next() {
    const size_t star = FRest.find('*');
    // Nothing is consumed here, so a short entry repeats its last field for each later one: "a*b"
    // gives "a", "b", "b". A caller that reads past the end gets that text, not an empty one.
    if (star == std::string_view::npos) return std::string(FRest);
    std::string field(FRest.substr(0, star));
    FRest.remove_prefix(star + 1);
    return field;
  }
  // Keeps any further "*" in the text, which lets the last field of an entry contain the
  // separator.
  std::string Rest() const { return std::string(FRest); }

 private:
  // A view into the caller's text, which must outlive the reader.
  std::string_view FRest;
};

std::string Trim(std::string_view text) {
  // Bytes are compared as unsigned, since a signed char would make the UTF-8 bytes above 127
  // negative and trim them like blanks.
  size_t start = 0, end = text.size();
  while (start < end && static_cast<unsigned char>(text[start]) <= ' ') ++start;
  while (end > start && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(start, end - start));
}

const char* YesNo(bool on) { return on ? "Yes" : "No"; }
bool IsYes(std::string_view text) { return platform::AsciiEqualNoCase(text, "Yes"); }

// "host:port/path" into its parts; an empty port is the scheme's default.
void SplitAddress(std::string_view address, bool ssl, std::string& host, std::string& port,
                  std::string& path) {
  const size_t colon = address.find(':');
  // The search for "/" starts at the colon: in "web1:8080/app" the colon is at 4 and the slash at
  // 9, so the port is the 4 characters between them and the path is "/app".
  const size_t slash = address.find('/', colon == std::string_view::npos ? 0 : colon);
  const size_t hostEnd = colon != std::string_view::npos ? colon : slash;
  host = std::string(address.substr(0, hostEnd));
  port = colon == std::string_view::npos
             ? std::string()
             : std::string(address.substr(colon + 1, slash == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : slash - colon - 1));
  path = EnsureLeadingSlash(slash == std::string_view::npos ? std::string_view() : address.substr(slash));
  if (port.empty()) port = ssl ? "443" : "80";
}

std::string DefaultPingURL(bool ssl, const std::string& host, const std::string& port,
                           const std::string& path) {
  return std::string(ssl ? "https://" : "http://") + host + ":" + port + path;
}

constexpr std::string_view kBlankMessage = "URL Rules cannot contain the space character!";
constexpr std::string_view kSchemeMessage =
    "Only protocols HTTP (as http://), HTTPS (as ssl://) and ANY (of the two, as *://) are "
    "supported.";

// The scheme, port and numeric-address tests of a plain rule name; "" when it passes.
// `where` names the place of the listening settings ("Options tabsheet" or "Options").
std::string PlainRuleMessage(std::string_view name, std::string_view where) {
  const size_t scheme = name.find("://");
  if (scheme != std::string_view::npos && scheme > 0) {
    const std::string_view prefix = name.substr(0, scheme);
    if (prefix != "http" && prefix != "ssl" && prefix != "*") return std::string(kSchemeMessage);
  }
  std::string_view host = scheme == std::string_view::npos ? name : name.substr(scheme + 3);
  const size_t slash = host.find('/');
  // Cut before the port test, so that a colon in the path is not taken for a port: "*://a.com/x:1"
  // leaves "a.com" and passes, while "*://a.com:81/x" leaves "a.com:81" and is refused.
  if (slash != std::string_view::npos && slash != 0) host = host.substr(0, slash);
  if (host.find(':') != std::string_view::npos) {
    return "URL Rules cannot contain port! Ports for all the incoming connections are defined in " +
           std::string(where) +
           ". If you need to listen on a different port, add another listener from Manager.";
  }
  if (IsDottedIPAddress(host)) {
    return "URL Rules cannot contain numeric IPs!\r\n\r\nYou can specify the listening IP from " +
           std::string(where) +
           " and if you need separate settings for different IPs, you have to add another "
           "reverse proxy listener from Manager.";
  }
  return "";
}

}  // namespace

std::string EnsureLeadingSlash(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string slashed(1, '/');
  slashed.append(path);
  return slashed;
}

std::string StripRuleNameSuffix(std::string_view name) {
  if (name.size() > 4 && name.back() == ']') {
    const size_t cut = name.find_last_of(" [");
    if (cut != std::string_view::npos) return Trim(name.substr(0, cut));
  }
  return Trim(name);
}

bool IsDottedIPAddress(std::string_view text) {
  int parts = 0;
  while (true) {
    const size_t dot = text.find('.');
    // When no dot is left, the count is npos and the part is the whole remainder. A trailing dot
    // leaves an empty part for the next round, so "1.2.3.4." fails.
    const std::string_view part = text.substr(0, dot);
    int value = -1;
    // At most three characters are parsed, so the value cannot overflow, and from_chars must stop
    // exactly at the end of the part, which refuses "1a".
    if (part.empty() || part.size() > 3 ||
        std::from_chars(part.data(), part.data() + part.size(), value).ptr !=
            part.data() + part.size() ||
        value > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

int ToIntDef(std::string_view text, int fallback) {
  int value = 0;
  const char* end = text.data() + text.size();
  const char* start = text.data();
  // from_chars accepts a minus sign but no plus, so a leading "+" is stepped over by hand. A
  // number too large for int, or one with text after it, ends in the fallback.
  if (start != end && *start == '+') ++start;
  const auto parsed = std::from_chars(start, end, value);
  return text.empty() || parsed.ec != std::errc() || parsed.ptr != end ? fallback : value;
}

SplitURL ParseURL(std::string_view url) {
  SplitURL out;
  out.Scheme = "http";
  const size_t scheme = url.find("://");
  if (scheme != std::string_view::npos && scheme > 0) {
    bool valid = true;
    for (char c : url.substr(0, scheme)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') valid = false;
    }
    if (valid) {
      out.Scheme = platform::AsciiLowerCopy(url.substr(0, scheme));
      url.remove_prefix(scheme + 3);
    }
  }
  const size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) out.Path = std::string(url.substr(slash));
  // The last "@" is taken, so an "@" within the password is dropped with it. This comes before the
  // port search because a user and password have a colon of their own between them.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  const size_t colon = authority.rfind(':');
  out.Host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) out.Port = std::string(authority.substr(colon + 1));
  return out;
}

std::string PingText(std::string_view wireValue) {
  // The fallback equals the code for "Untested", so an empty or unreadable field shows the same as
  // -2.
  const int ping = ToIntDef(wireValue, -2);
  if (ping == -2) return "Untested";
  if (ping == -1) return "N/A";
  return std::to_string(ping);
}

RouteServer ParseRouteServerEntry(std::string_view entry) {
  RouteServer server;
  StarFields fields(entry);
  const std::string address = fields.Next();
  server.Capacity = ToIntDef(fields.Next(), 50);
  server.Ping = PingText(fields.Next());
  server.MaxConnections = ToIntDef(fields.Next(), 128);
  server.CurrentConnections = ToIntDef(fields.Next(), 0);
  server.Failures = ToIntDef(fields.Next(), 0);
  server.Ssl = IsYes(fields.Next());
  server.PingURL = fields.Rest();
  // Without any "*", Rest repeats the address itself; clearing it lets the default ping URL take
  // its place.
  if (entry.find('*') == std::string_view::npos) server.PingURL.clear();
  SplitAddress(address, server.Ssl, server.Host, server.Port, server.Path);
  if (server.PingURL.empty()) {
    server.PingURL = DefaultPingURL(server.Ssl, server.Host, server.Port, server.Path);
  }
  return server;
}

std::string RouteServerEntry(const RouteServer& server) {
  return server.Host + ":" + JoinURLPath(server.Port, server.Path) + "*" +
         std::to_string(server.Capacity) + "*" + server.Ping + "*" +
         std::to_string(server.MaxConnections) + "*" + std::to_string(server.CurrentConnections) +
         "*" + std::to_string(server.Failures) + "*" + YesNo(server.Ssl) + "*" + server.PingURL;
}

std::string RouteServerName(const RouteServer& server) {
  return std::string(server.Ssl ? "ssl://" : "http://") + server.Host + ":" + server.Port +
         JoinURLPath("/", server.Path);
}

RedirServer ParseRedirServerEntry(std::string_view entry) {
  RedirServer server;
  StarFields fields(entry);
  const std::string address = fields.Next();
  server.Capacity = ToIntDef(fields.Next(), 50);
  server.Ping = PingText(fields.Next());
  server.Ssl = IsYes(fields.Next());
  server.PathRelative = IsYes(fields.Next());
  server.Code = fields.Next();
  server.PingURL = fields.Next();
  // An empty, non-numeric or negative failure count becomes "0" below, so a parsed server holds a
  // readable number.
  server.Failures = fields.Rest();
  // assign, not = "0": GCC 12 at -O3 warns falsely of an overflow in the inlined copy.
  if (ToIntDef(server.Failures, -1) < 0) server.Failures.assign(1, '0');
  SplitAddress(address, server.Ssl, server.Host, server.Port, server.Path);
  if (server.PingURL.empty()) {
    server.PingURL = DefaultPingURL(server.Ssl, server.Host, server.Port, server.Path);
  }
  return server;
}

// The closing "*" leaves the failure field present but empty; without it, ParseRedirServerEntry
// would read the ping URL again in that place.
std::string RedirServerEntry(const RedirServer& server) {
  return server.Host + ":" + JoinURLPath(server.Port, server.Path) + "*" +
         std::to_string(server.Capacity) + "*" + server.Ping + "*" + YesNo(server.Ssl) + "*" +
         YesNo(server.PathRelative) + "*" + server.Code + "*" + server.PingURL + "*";
}

std::string RedirServerName(const RedirServer& server) {
  return std::string(server.Ssl ? "rdssl://" : "rdhttp://") + server.Host + ":" + server.Port +
         JoinURLPath("/", server.Path);
}

RuleNameCheck CheckNewRuleName(std::string_view typed) {
  // Normalising comes first, so the tests see a scheme: "a.com" is checked and returned as
  // "*://a.com". A bare scheme means nothing was typed after it, and both result fields stay
  // empty.
  const std::string name = NormalizeURLRuleScheme(typed);
  if (name.empty() || name == "*://" || name == "http://" || name == "ssl://") return {};
  if (name.find(' ') != std::string::npos) return {"", std::string(kBlankMessage)};
  std::string message = PlainRuleMessage(name, "Options tabsheet");
  if (!message.empty()) return {"", message};
  return {name, ""};
}

RuleNameCheck CheckRegexRuleName(std::string_view typed) {
  if (typed.empty() || typed == "/") return {};
  if (typed.find(' ') != std::string_view::npos) return {"", std::string(kBlankMessage)};
  if (typed.front() != '/') return {"", "Regex URL Rules must start with / (slash)."};
  return {std::string(typed), ""};
}

RuleNameCheck CheckEditedRuleName(std::string_view current, std::string_view typed) {
  std::string name = Trim(typed);
  if (name.empty() || name == "*://" || name == current) return {};
  if (name != "http://" && name != "ssl://" && platform::AsciiStartsWithNoCase(name, "https://")) {
    return {"", "Use \"ssl://\" instead of \"https://\"."};
  }
  // A name starting with "/" is a regex rule and skips the plain-name tests. Others may come
  // without a scheme; the tests accept that, and "*://" is put in front only afterwards.
  if (name.front() != '/') {
    std::string message = PlainRuleMessage(name, "Options");
    if (!message.empty()) return {"", message};
    if (name.find("://") == std::string::npos) name = "*://" + name;
  }
  return {name, ""};
}

}  // namespace zv
