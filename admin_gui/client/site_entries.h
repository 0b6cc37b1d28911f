// The texts a reverse-proxy site's pages exchange with the engine: back-end ("routed") and
// redirection server entries, server names in a URL rule's assignment, the connection options
// text of one back-end server, URL splitting for the server dialogs and the checks a typed URL
// rule name passes before it is sent. No widgets; callable anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/connection_options.h"
#include "protocol/shared_utils.h"

namespace zv {

// An empty path becomes "/"; a path without a leading "/" gets one.
std::string EnsureLeadingSlash(std::string_view path);
// "portal [2]" -> "portal": a name longer than 4 characters ending in "]" loses the text from
// its last blank or "[" on; any name comes back trimmed.
std::string StripRuleNameSuffix(std::string_view name);
// Four "."-separated decimal numbers below 256.
bool IsDottedIPAddress(std::string_view text);
// A decimal number, or `fallback` for any other text.
int ToIntDef(std::string_view text, int fallback);

// A URL split as the server dialogs need it: scheme lower-cased ("http" when none is given),
// user and password dropped, host, port (empty when none), path (empty when nothing follows the
// host, else with its leading "/").
struct SplitURL {
  std::string Scheme, Host, Port, Path;
};
SplitURL ParseURL(std::string_view url);

// One back-end server as the Web Servers page lists it.
struct RouteServer {
  std::string Host, Port = "80", Path = "/";
  int Capacity = 50;
  std::string Ping = "Untested";  // "Untested", "N/A" or milliseconds
  int MaxConnections = 256;
  int CurrentConnections = 0;
  int Failures = 0;
  bool Ssl = false;
  std::string PingURL;
};
// "host:port/path*capacity*ping*max*current*failures*Yes|No*pingURL".
RouteServer ParseRouteServerEntry(std::string_view entry);
std::string RouteServerEntry(const RouteServer& server);
// "ssl://" or "http://" + host:port + path with one leading "/" (the assignment name and the
// address key of the settings commands).
std::string RouteServerName(const RouteServer& server);

// One redirection server.
struct RedirServer {
  std::string Host, Port = "80", Path = "/";
  int Capacity = 50;
  std::string Ping = "Untested";
  bool Ssl = false;
  bool PathRelative = false;
  std::string Code = "301";
  std::string PingURL;
  std::string Failures;  // as the engine sent it; entries the console builds leave it empty
};
// "host:port/path*capacity*ping*Yes|No*Yes|No*code*pingURL*failures".
RedirServer ParseRedirServerEntry(std::string_view entry);
std::string RedirServerEntry(const RedirServer& server);
// "rdssl://" or "rdhttp://" + host:port + path.
std::string RedirServerName(const RedirServer& server);

// The ping field as the list shows it: -2 "Untested", -1 "N/A", else the number.
std::string PingText(std::string_view wireValue);

// The connection options of one back-end server (the engine's outgoing client), read and
// written as the engine does.
using ConnectionOptions = HTTPClientConnectionOptions;

// What a typed URL rule name becomes: the name to send, or the message that refuses it; both
// empty when nothing is to happen.
struct RuleNameCheck {
  std::string Name;
  std::string Message;
};
// "&Add": scheme normalised, then the scheme, port and numeric-address tests.
RuleNameCheck CheckNewRuleName(std::string_view typed);
// "&Add regex": a pattern after "/".
RuleNameCheck CheckRegexRuleName(std::string_view typed);
// "&Edit" of the rule `current` into `typed`.
RuleNameCheck CheckEditedRuleName(std::string_view current, std::string_view typed);

}  // namespace zv
