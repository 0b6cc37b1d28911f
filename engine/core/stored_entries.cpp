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

// A count: its default where the text is not a number or is below 0.
int32_t CountOf(const std::string& text, int32_t fallback) {
  const int32_t value = platform::StrToIntDef(text, fallback);
  return value < 0 ? fallback : value;
}

constexpr const char* kDefaultRedirectCode = "301";

constexpr EntryPart kRouteParts[] = {
    {"weight", EntryPartKind::Count, 50},
    {"latency", EntryPartKind::Latency, -2},
    {"maximum connections", EntryPartKind::Count, 128},
    {"connections", EntryPartKind::Count, 0},
    {"failures", EntryPartKind::Count, 0},
    {"TLS flag", EntryPartKind::Flag, 0},
    {"probe URL", EntryPartKind::Text, 0},
};
constexpr EntryPart kRedirParts[] = {
    {"capacity", EntryPartKind::Count, 50},
    {"latency", EntryPartKind::Latency, -2},
    {"TLS flag", EntryPartKind::Flag, 0},
    {"path-relative flag", EntryPartKind::Flag, 0},
    {"redirect code", EntryPartKind::RedirectCode, 0},
    {"probe URL", EntryPartKind::Text, 0},
    {"failures", EntryPartKind::Count, 0},
};

}  // namespace

std::vector<EntryPartText> ServerEntryParts(std::string_view entry, bool redirection) {
  const std::span<const EntryPart> parts = redirection ? std::span<const EntryPart>(kRedirParts)
                                                       : std::span<const EntryPart>(kRouteParts);
  std::vector<EntryPartText> texts;
  size_t star = entry.find('*');
  while (star != std::string_view::npos && texts.size() < parts.size()) {
    entry.remove_prefix(star + 1);
    star = texts.size() + 1 < parts.size() ? entry.find('*') : std::string_view::npos;
    texts.push_back({&parts[texts.size()], std::string(entry.substr(0, star))});
  }
  // A route entry whose text ends where its TLS flag stands: that part is its probe URL.
  if (!redirection && texts.size() + 1 == parts.size()) texts.back().Part = &parts.back();
  return texts;
}

bool IsRedirectCode(std::string_view code) {
  return code == "301" || code == "302" || code == "307";
}

void ParseRouteServerEntry(std::string_view entry, std::string& host, std::string& port,
                           std::string& path, int32_t& capacity, int32_t& pingTime,
                           int32_t& maxConnections, int32_t& connectionCount, int32_t& failureCount,
                           bool& tls, std::string& pingURL) {
  FieldReader reader(entry);
  ReadHostPortPath(reader, host, port, path);
  capacity = CountOf(reader.Next(), 50);
  pingTime = reader.NextInt(-2);
  maxConnections = CountOf(reader.Next(), 128);
  connectionCount = CountOf(reader.Next(), 0);
  failureCount = CountOf(reader.Next(), 0);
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
  capacity = CountOf(reader.Next(), 50);
  pingTime = reader.NextInt(-2);
  useSsl = reader.NextYes();
  relativeRedirect = reader.NextYes();
  redirectCode = reader.Next();
  if (!IsRedirectCode(redirectCode)) redirectCode = kDefaultRedirectCode;
  // The ping URL is taken with the clear flag: what follows is the failure count or nothing.
  pingURL = reader.NextAndClear();
  failureCount = CountOf(reader.Leftover(), 0);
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
  // A missing or empty number takes its default in silence.
  std::string problems;
  for (const auto& [partOf, text] : ServerEntryParts(entry, redirection)) {
    const EntryPart& part = *partOf;
    std::string problem;
    const int32_t value = platform::StrToIntDef(text, INT32_MIN);
    const bool number = value != INT32_MIN;
    if (part.Kind == EntryPartKind::RedirectCode) {
      if (!IsRedirectCode(text)) problem = "not 301, 302 or 307: " + std::string(kDefaultRedirectCode);
    } else if (part.Kind == EntryPartKind::Count || part.Kind == EntryPartKind::Latency) {
      if (!text.empty() && !number) {
        problem = "not a number: " + std::to_string(part.Default);
      } else if (part.Kind == EntryPartKind::Count && number && value < 0) {
        problem = "not a number of 0 or more: " + std::to_string(part.Default);
      }
    }
    if (problem.empty()) continue;
    problems += (problems.empty() ? "" : "; ") + std::string("its ") + part.Name + " \"" +
                ServerEntryForLog(text) + "\" is " + problem + " is used instead";
  }
  if (problems.empty()) return "";
  return "\"" + ServerEntryForLog(entry) + "\": " + problems;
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
