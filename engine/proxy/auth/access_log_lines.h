// The lines a proxy request leaves behind: the access-log line (text form, or W3C extended form
// with the chosen fields) and the connection-status line the administration program shows once
// a second. Pure formatting over an AccessLogRecord (the status line also over the few fields it
// shows); a URL rule's lines reach its log writers through WriteAccessLogLines
// (rule_access_log.h).
//
// No credential reaches a line: the record carries no "Authorization" value, a user part
// ("user:password@") of a Host value is dropped, and the W3C line writes cookies by name with
// "-" for every value (the rule's writers hide the login cookie's value again in every line
// they write). A W3C value never holds a blank: each is written "+", so the line keeps one
// field per switch whatever a client sends.
//
// Threads: the builders keep no state. Called on the connection's worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/proxy/settings/proxy_logs.h"
#include "platform/vcl/date_time.h"

namespace zv {

// What one request did, as the log lines need it. Empty texts are written "-" where a field
// would otherwise be empty.
struct AccessLogRecord {
  // "4032" client refused, "5032" overload, "500" disconnected while connecting, otherwise the
  // answer's status.
  std::string LogStatus;
  std::string ClientAddress;   // empty when it could not be read
  std::string ClientPort;      // empty when it could not be read
  std::string ClientHostName;  // reverse DNS; "-" or empty when not known
  std::string ClientCountry;   // "-" when not known
  std::string UserName;
  std::string PublicSite;      // the rule's public site text ("*://*" for the default rule)
  std::string SiteName;        // the reverse-proxy site
  std::string BackendHost;     // empty: answered from the cache or by the proxy itself
  std::string BackendPort;
  std::string Method;
  std::string Path;            // without the query
  std::string Query;           // without "?"
  std::string Version;
  std::string Host;            // the Host value
  std::string UserAgent;
  std::string Cookie;          // the Cookie value
  std::string Referer;
  std::string RequestHost;     // the host as used for the site
  platform::TDateTime Now = 0;  // local time when the line is written
  int64_t TimeTakenMs = 0;     // from the request's start to now
  int64_t BytesSent = 0;       // body bytes sent to the client
  int64_t BytesReceived = 0;   // request body bytes received
  int64_t ContentLength = 0;   // the request's Content-Length
  int64_t SendTotal = 0;       // the answer's body size
  bool SizeUnknown = false;    // the answer's size is not known
  bool ReceivingBody = false;  // a POST-like request still receiving its body
};

// The text-form line (log mode 1).
std::string TextAccessLogLine(const AccessLogRecord& record);

// The status the W3C form writes: "403" for "4032", "503" for "5032", else the status as is.
std::string W3CLogStatus(const std::string& logStatus);
// The W3C line (log mode 2): for each field whose switch is on, in switch order, its value
// (blanks as "+", cookie values as "-") and one blank. Empty when every switch is off.
std::string W3CAccessLogLine(const AccessLogRecord& record,
                             const bool fields[W3CLogFieldCount]);
// The W3C writer's kind for a status: 2 (access and error log) when it begins with "4" or "5",
// else 0 (access log only).
int32_t W3CLogKind(const std::string& logStatus);

// What the connection-status line shows, read in place from the connection (the texts are
// borrowed for the line's build): the fields of the same names in AccessLogRecord.
struct ConnectionStatusFields {
  std::string_view LogStatus;
  std::string_view ClientAddress;
  std::string_view ClientHostName;
  std::string_view ClientCountry;
  std::string_view RequestHost;
  std::string_view BackendHost;
  std::string_view BackendPort;
  std::string_view Method;
  std::string_view Path;
  int64_t BytesSent = 0;
  int64_t BytesReceived = 0;
  int64_t ContentLength = 0;
  int64_t SendTotal = 0;
  bool SizeUnknown = false;
  bool ReceivingBody = false;
};

// The connection-status line: name, country, host, back end (or "Proxy Cached"), request and
// size, joined by "*". The first form appends it to `line`.
void AppendConnectionStatusLine(std::string& line, const ConnectionStatusFields& fields);
std::string ConnectionStatusLine(const ConnectionStatusFields& fields);
std::string ConnectionStatusLine(const AccessLogRecord& record);

}  // namespace zv
