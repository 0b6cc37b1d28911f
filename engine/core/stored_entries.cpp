#include "engine/core/stored_entries.h"

#include <algorithm>
#include <climits>
#include <span>

#include "engine/core/path_utils.h"
#include "engine/core/text_utils.h"
#include "engine/core/zv_string.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// Takes "*"-separated fields in turn. Like FetchAnsi without its clear flag, a text without a
// further "*" gives its last field again; unlike it, a final "*" ends the text, so an empty
// last field reads as empty instead of repeating the field before it.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : FRest(text) {}

  std::string Next() {
    const size_t star = FRest.find('*');
    if (star == std::string::npos) {
      ++FFinalReads;
      return FRest;
    }
    std::string field = FRest.substr(0, star);
    FRest.erase(0, star + 1);
    return field;
  }
  // The next field; without a further "*" the text is used up.
  std::string NextAndClear() {
    std::string field = Next();
    if (FFinalReads > 0) FRest.clear();
    return field;
  }
  std::string NextUpTo(std::string_view delimiter) { return FetchAnsi(FRest, delimiter, false); }
  int32_t NextInt(int32_t fallback) { return platform::StrToIntDef(Next(), fallback); }
  bool NextYes() { return platform::SameText(Next(), "Yes"); }

  // What follows the fields read so far; empty once a field was read as the last one.
  std::string Leftover() const { return FFinalReads == 0 ? FRest : std::string(); }
  // The same, but the text stays when only the latest field was the last one (it is then
  // both that field and what is left, as the older route entries read their ping URL).
  std::string LeftoverAfterOptionalField() const {
    return FFinalReads <= 1 ? FRest : std::string();
  }

 private:
  std::string FRest;
  int FFinalReads = 0;
};

void ReadHostPortPath(FieldReader& reader, std::string& host, std::string& port,
                      std::string& path) {
  host = reader.NextUpTo(":");
  port = reader.NextUpTo("/");
  path = reader.Next();
  EnsureLeadingSlash(path);
}

std::string DefaultPingURL(bool tls, const std::string& host, const std::string& port,
                           const std::string& path) {
  return std::string(tls ? "https://" : "http://") + host + ":" + port + path;
}

}  // namespace

void ParseRouteServerEntry(std::string_view entry, std::string& host, std::string& port,
                           std::string& path, int32_t& capacity, int32_t& pingTime,
                           int32_t& maxConnections, int32_t& connectionCount, int32_t& failureCount,
                           bool& tls, std::string& pingURL) {
  FieldReader reader(entry);
  ReadHostPortPath(reader, host, port, path);
  capacity = reader.NextInt(50);
  pingTime = reader.NextInt(-2);
  maxConnections = reader.NextInt(128);
  connectionCount = reader.NextInt(0);
  failureCount = reader.NextInt(0);
  tls = reader.NextYes();
  if (port.empty()) port = tls ? "443" : "80";
  const std::string rest = reader.LeftoverAfterOptionalField();
  pingURL = rest.empty() ? DefaultPingURL(tls, host, port, path) : rest;
}

void ParseRedirServerEntry(std::string_view entry, std::string& host, std::string& port,
                           std::string& path, int32_t& capacity, int32_t& pingTime, bool& useSsl,
                           bool& relativeRedirect, std::string& redirectCode, std::string& pingURL,
                           int32_t& failureCount) {
  FieldReader reader(entry);
  ReadHostPortPath(reader, host, port, path);
  capacity = reader.NextInt(50);
  pingTime = reader.NextInt(-2);
  useSsl = reader.NextYes();
  relativeRedirect = reader.NextYes();
  redirectCode = reader.Next();
  // The ping URL is taken with the clear flag: what follows is the failure count or nothing.
  pingURL = reader.NextAndClear();
  failureCount = platform::StrToIntDef(reader.Leftover(), 0);
  if (port.empty()) port = useSsl ? "443" : "80";
  if (pingURL.empty()) pingURL = DefaultPingURL(useSsl, host, port, path);
}

std::string URLsForLog(std::string_view text) {
  std::string shown;
  size_t from = 0;
  for (size_t scheme = text.find("://"); scheme != std::string_view::npos;
       scheme = text.find("://", from)) {
    const size_t host = scheme + 3;
    // The authority ends where its URL's path, query or fragment starts, or where the text
    // goes on after the URL (a field or list separator, a blank, a quote).
    const size_t end = std::min(text.find_first_of("/?#*, \"'\t", host), text.size());
    const size_t at = end == host ? std::string_view::npos : text.rfind('@', end - 1);
    shown += text.substr(from, host - from);
    from = at != std::string_view::npos && at >= host ? at + 1 : host;
  }
  shown += text.substr(from);
  return shown;
}

std::string ServerEntryForLog(std::string_view entry) {
  const std::string_view field = entry.substr(0, entry.find('*'));
  if (field.find("://") == std::string_view::npos) {
    const size_t at = field.rfind('@', field.find('/'));
    if (at != std::string_view::npos) entry.remove_prefix(at + 1);
  }
  return URLsForLog(entry);
}

std::string ServerAddressProblem(std::string_view entry) {
  FieldReader reader(entry);
  std::string host, port, path;
  ReadHostPortPath(reader, host, port, path);
  // What is quoted of the entry never shows a user's password.
  const std::string said = "\"" + ServerEntryForLog(entry) + "\" ";
  if (host.empty()) return said + "names no host: the server cannot be reached";
  if (entry.substr(0, entry.find('*')).find("://") != std::string_view::npos) {
    return said + "is written as a URL, not as \"host:port/path\": \"" + ServerEntryForLog(host) +
           "\" is taken for its host and the server cannot be reached";
  }
  const bool portNumber = !port.empty() && port.size() <= 5 &&
                          port.find_first_not_of("0123456789") == std::string::npos;
  if (!port.empty() && (!portNumber || std::stoi(port) < 1 || std::stoi(port) > 65535)) {
    return said + "has the port \"" + ServerEntryForLog(port) +
           "\", not a number from 1 to 65535: the server cannot be reached";
  }
  return "";
}

std::string ServerEntryProblem(std::string_view entry, bool redirection) {
  if (std::string address = ServerAddressProblem(entry); !address.empty()) return address;
  const std::string said = "\"" + ServerEntryForLog(entry) + "\" ";
  struct Count {
    const char* Name;
    int32_t Default;
  };
  static constexpr Count kRoute[] = {{"Capacity", 50}, {"PingTime", -2}, {"MaxConnections", 128},
                                     {"ConnectionCount", 0}, {"FailureCount", 0}};
  static constexpr Count kRedirection[] = {{"Capacity", 50}, {"PingTime", -2}};
  const auto counts = redirection ? std::span<const Count>(kRedirection) : std::span<const Count>(kRoute);
  // The counts follow the address field by field; a missing one takes its default in silence.
  std::string_view rest = entry;
  for (const Count& count : counts) {
    const size_t star = rest.find('*');
    if (star == std::string_view::npos) break;
    rest.remove_prefix(star + 1);
    const std::string field(rest.substr(0, rest.find('*')));
    if (field.empty() || platform::StrToIntDef(field, INT32_MIN) != INT32_MIN) continue;
    return said + "has the " + count.Name + " \"" + ServerEntryForLog(field) + "\", not a number: " +
           std::to_string(count.Default) + " is used instead";
  }
  return "";
}

void ParseServerURLEntry(std::string_view entry, std::string& scheme, std::string& host,
                         std::string& port, std::string& path, int32_t& n1, int32_t& n2,
                         int32_t& n3, int32_t& n4, int32_t& n5) {
  FieldReader reader(entry);
  const std::string url = reader.Next();
  std::string user;
  std::string password;
  path.clear();
  ParseURL(url, scheme, user, password, host, port, path);
  EnsureLeadingSlash(path);
  n1 = reader.NextInt(50);
  n2 = reader.NextInt(-2);
  n3 = reader.NextInt(128);
  n4 = reader.NextInt(0);
  n5 = reader.NextInt(0);
}

}  // namespace zv
