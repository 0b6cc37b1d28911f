/*
 * Turns what is known of one request into a text access-log line, a W3C line or a
 * connection-status line. Small helpers first prepare single values: a dash for an empty text,
 * plus signs for blanks, cookie names without values, a host without its user part. The text form
 * picks its sentence by LogStatus, and the W3C form walks the field switches. The status line is
 * built in one place from borrowed texts, and both ConnectionStatusLine forms end there.
 */
#include "engine/proxy/auth/access_log_lines.h"

#include <charconv>

#include "engine/proxy/settings/proxy_logs.h"

namespace zv {

namespace {

std::string DashIfEmpty(const std::string& text) { return text.empty() ? "-" : text; }

std::string BlanksToPlus(std::string text) {
  for (char& c : text) {
    if (c == ' ') c = '+';
  }
  return text;
}

// "a=1; b=2" -> "a=-; b=-": a cookie's name tells what the client sent, its value is a session
// or a token of the back end, which a log never holds.
std::string CookieNames(const std::string& cookies) {
  std::string out;
  size_t pos = 0;
  while (pos < cookies.size()) {
    size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    const std::string_view item = std::string_view(cookies).substr(pos, end - pos);
    const size_t eq = item.find('=');
    // The cut keeps the "=" and the blank after a semicolon: the second item of "a=1; b=2" is "
    // b=2" and gives " b=" plus the dash. The W3C line later turns that blank into "+", so the
    // field reads "a=-;+b=-".
    out += eq == std::string_view::npos ? item : item.substr(0, eq + 1);
    if (eq != std::string_view::npos) out += '-';
    if (end < cookies.size()) out += ';';
    // Without a further semicolon, end is the size, so pos passes it and the loop stops.
    pos = end + 1;
  }
  return out;
}

// A Host value without a "user:password@" part in front of the host.
std::string HostWithoutUserPart(const std::string& host) {
  // The search runs from the right, so a user part that itself holds "@" goes as a whole:
  // "u:p@q@host" gives "host".
  const std::size_t at = host.rfind('@');
  return at == std::string::npos ? host : host.substr(at + 1);
}

std::string ClientName(const AccessLogRecord& r) {
  return r.ClientHostName.empty() || r.ClientHostName == "-" ? r.ClientAddress : r.ClientHostName;
}

// In these format strings "mm" is the month and "nn" the minutes.
std::string LocalDate(platform::TDateTime now) { return platform::FormatDateTime("yyyy-mm-dd", now); }
std::string LocalTime(platform::TDateTime now) { return platform::FormatDateTime("hh:nn:ss", now); }

}  // namespace

std::string TextAccessLogLine(const AccessLogRecord& r) {
  const std::string name = ClientName(r);
  const std::string country = r.ClientCountry == "-" ? std::string() : " from " + r.ClientCountry;
  const std::string at = " at " + LocalDate(r.Now) + " " + LocalTime(r.Now);
  // The three special statuses return early with a sentence of their own, which names neither
  // method nor URL. "5032" and "4032" are internal codes, so their sentences spell out 503 and
  // 403.
  if (r.LogStatus == "500") {
    return "< 500 returned for " + name + " since client disconnected during connecting" + at;
  }
  if (r.LogStatus == "5032") {
    return "< 503 returned for " + name +
           " since maximum number of concurrent users has been reached on this port" + at;
  }
  if (r.LogStatus == "4032") {
    return "< 403 returned for " + name + country +
           " since it is refused due to IP/domain/country/DDoS firewall rules" + at;
  }
  std::string line = "< " + DashIfEmpty(r.LogStatus) + " returned for " + r.Method + " " +
                     HostWithoutUserPart(r.RequestHost) + r.Path;
  // Query is held without its "?", so the mark is put back only when there is a query.
  if (!r.Query.empty()) line += "?" + r.Query;
  return line + " to " + name + country + at;
}

std::string W3CLogStatus(const std::string& logStatus) {
  if (logStatus == "4032") return "403";
  if (logStatus == "5032") return "503";
  return logStatus;
}

int32_t W3CLogKind(const std::string& logStatus) {
  // Only the first character counts, so the internal "4032" and the written "403" give the same
  // kind.
  return !logStatus.empty() && (logStatus[0] == '4' || logStatus[0] == '5') ? 2 : 0;
}

std::string W3CAccessLogLine(const AccessLogRecord& r, const bool fields[W3CLogFieldCount]) {
  std::string line;
  for (int i = 0; i < W3CLogFieldCount; ++i) {
    // The case numbers below are positions in the switch array, so renumbering a case changes
    // which switch turns its value on. With only 9 and 12 on, a refused GET gives "GET 403 ", the
    // last blank included.
    if (!fields[i]) continue;
    std::string value;
    switch (i) {
      case 0: value = LocalDate(r.Now); break;
      case 1: value = LocalTime(r.Now); break;
      case 2: value = r.ClientAddress; break;
      case 3: value = r.ClientPort; break;
      case 4: value = r.UserName; break;
      case 5: value = r.PublicSite; break;
      case 6: value = r.SiteName; break;
      case 7: value = r.BackendHost; break;
      case 8: value = r.BackendPort; break;
      case 9: value = r.Method; break;
      case 10: value = r.Path; break;
      case 11: value = r.Query; break;
      case 12: value = W3CLogStatus(r.LogStatus); break;
      case 13: break;  // sc-win32-status: always "-"
      case 14: value = std::to_string(r.BytesSent); break;
      case 15: value = std::to_string(r.BytesReceived); break;
      case 16: value = std::to_string(r.TimeTakenMs); break;
      case 17: value = r.Version; break;
      case 18: value = HostWithoutUserPart(r.Host); break;
      case 19: value = r.UserAgent; break;
      case 20: value = CookieNames(r.Cookie); break;
      case 21: value = r.Referer; break;
      default: break;
    }
    // Fields are parted by blanks: one inside a value (a client's path, Host, User-Agent or
    // Referer, a site's name) is written "+", so no value reads as further fields.
    line += DashIfEmpty(BlanksToPlus(std::move(value)));
    line += ' ';
  }
  return line;
}

void AppendConnectionStatusLine(std::string& line, const ConnectionStatusFields& f) {
  const std::string_view name =
      f.ClientHostName.empty() || f.ClientHostName == "-" ? f.ClientAddress : f.ClientHostName;
  std::string_view host = f.RequestHost;
  // Only the view's start moves; the borrowed text stays as it is.
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  line.append(name).append(1, '*').append(f.ClientCountry).append(1, '*').append(host);
  line.append(1, '*');
  if (f.BackendHost.empty()) {
    line.append("Proxy Cached");
  } else {
    line.append(f.BackendHost).append(1, ':').append(f.BackendPort);
  }
  line.append(1, '*').append(f.Method).append(1, ' ').append(f.Path).append(1, '*');
  const auto number = [&line](int64_t value) {
    char digits[24];
    // The longest int64_t, sign included, takes 20 characters, so the 24 always suffice and the
    // error code needs no check. to_chars writes no closing zero, hence the append by range.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    line.append(digits, end);
  };
  if (f.LogStatus == "304") {
    line.append("Client Cached");
  } else if (f.ReceivingBody) {
    number(f.BytesReceived);
    line.append(1, '/');
    number(f.ContentLength);
  } else {
    number(f.BytesSent);
    line.append(1, '/');
    if (f.SizeUnknown) {
      line.append("???");
    } else {
      number(f.SendTotal);
    }
  }
}

std::string ConnectionStatusLine(const ConnectionStatusFields& f) {
  std::string line;
  AppendConnectionStatusLine(line, f);
  return line;
}

std::string ConnectionStatusLine(const AccessLogRecord& r) {
  // The views point into r, which outlives them because the line is finished before the return. A
  // field added to ConnectionStatusFields needs its copy here too, or this form shows its default.
  ConnectionStatusFields f;
  f.LogStatus = r.LogStatus;
  f.ClientAddress = r.ClientAddress;
  f.ClientHostName = r.ClientHostName;
  f.ClientCountry = r.ClientCountry;
  f.RequestHost = r.RequestHost;
  f.BackendHost = r.BackendHost;
  f.BackendPort = r.BackendPort;
  f.Method = r.Method;
  f.Path = r.Path;
  f.BytesSent = r.BytesSent;
  f.BytesReceived = r.BytesReceived;
  f.ContentLength = r.ContentLength;
  f.SendTotal = r.SendTotal;
  f.SizeUnknown = r.SizeUnknown;
  f.ReceivingBody = r.ReceivingBody;
  return ConnectionStatusLine(f);
}

}  // namespace zv
