// Readers of the stored texts that describe back-end servers ("Servers"), redirection servers
// ("Redirection Servers") and a URL rule's target servers; a server's connection options
// ("Settings") are read by HTTPClientConnectionOptions. Fields are separated by "*"; numbers are
// decimal and fall back to their default when a field is not a number; "Yes" is compared
// ignoring case.
//
// A field list that runs out repeats its last field (entries written now rely on this for the
// optional TLS field); an entry whose last field is empty (a final "*") reads that field as
// empty. Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/connection_options.h"

namespace zv {

// "host:port/path*Capacity*PingTime*MaxConnections*ConnectionCount*FailureCount*PingURL", or
// the older form with a TLS field ("Yes"/"No") before the ping URL. Defaults 50, -2, 128, 0, 0,
// also for a count below 0.
// An empty port becomes "443" (TLS) or "80"; a missing ping URL is built from scheme, host,
// port and path. For entries written now `tls` reads false: the real flag is in "Settings".
void ParseRouteServerEntry(std::string_view entry, std::string& host, std::string& port,
                           std::string& path, int32_t& capacity, int32_t& pingTime,
                           int32_t& maxConnections, int32_t& connectionCount, int32_t& failureCount,
                           bool& tls, std::string& pingURL);

// "host:port/path*Capacity*PingTime*UseSsl*RelativeRedirect*RedirectCode*PingURL*FailureCount".
// Defaults 50, -2 and 0 (also for a count below 0) and "301" for a code that is not a
// redirection's; empty port and ping URL as for the route entries.
void ParseRedirServerEntry(std::string_view entry, std::string& host, std::string& port,
                           std::string& path, int32_t& capacity, int32_t& pingTime, bool& useSsl,
                           bool& relativeRedirect, std::string& redirectCode, std::string& pingURL,
                           int32_t& failureCount);

// What one "*"-separated part of a server entry after its address holds.
enum class EntryPartKind {
  Count,         // a number of 0 or more: a weight, a connection limit, a counter
  Latency,       // milliseconds of the last probe: -2 none yet, -1 failed
  Flag,          // "Yes" or "No" (any letter case)
  RedirectCode,  // the status a redirection answers with: "301", "302" or "307"
  Text,          // the probe URL
};
struct EntryPart {
  const char* Name;  // as messages name it
  EntryPartKind Kind;
  int32_t Default;  // the number used where the part is missing or cannot be taken
};
// One part of an entry with its text.
struct EntryPartText {
  const EntryPart* Part;
  std::string Text;
};
// The parts of an entry after "host:port/path", in order, with their texts, as the readers take
// them: a route entry as GET_SERVERS_DATA writes it has weight, latency, maximum connections,
// connections, failures, TLS flag and probe URL; one without the TLS flag (the form of the
// settings files, its probe URL right after the failures) has no TLS flag; a redirection entry
// has capacity, latency, TLS flag, path-relative flag, redirect code, probe URL and failures.
// The texts are split at "*", the last part keeping the rest of the entry; an entry with fewer
// parts gives fewer.
std::vector<EntryPartText> ServerEntryParts(std::string_view entry, bool redirection);
// Whether a redirection entry's code is one the redirection can answer with.
bool IsRedirectCode(std::string_view code);

// What makes the server of a route or redirection entry as written unreachable, "" when
// nothing: a host that is missing, an address written as a URL, a port that is not a number
// from 1 to 65535.
std::string ServerAddressProblem(std::string_view entry);

// What an operator must be told of a route entry (`redirection` false) or a redirection entry
// as written, "" when nothing: a host that is missing, a port that is not a number from 1 to
// 65535 (the server cannot be reached), or the parts the readers above replace by their
// defaults (the administration commands refuse them): a number that is not one, a count below
// 0, a redirect code other than 301, 302 and 307.
std::string ServerEntryProblem(std::string_view entry, bool redirection);

// A text as a log line shows it: the user information of every URL in it (the "user:password@"
// after "scheme://") is left out, so no password reaches a log.
std::string URLsForLog(std::string_view text);
// A stored server entry, or a field of one, as a log line shows it: as URLsForLog, and a server
// written "user:password@host:port/path" without its user information too.
std::string ServerEntryForLog(std::string_view entry);

// "scheme://host:port/path*n1*n2*n3*n4*n5": the URL part split by ParseURL (user and password
// dropped, path with a leading "/"), then five numbers with the defaults 50, -2, 128, 0, 0.
void ParseServerURLEntry(std::string_view entry, std::string& scheme, std::string& host,
                         std::string& port, std::string& path, int32_t& n1, int32_t& n2,
                         int32_t& n3, int32_t& n4, int32_t& n5);

}  // namespace zv
