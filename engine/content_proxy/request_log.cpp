// The request's log line at its completion: the plain sentence (log mode 1) or the W3C extended
// line (mode 2) of the proxy's log. The W3C line is the reverse proxy's (AccessLogRecord,
// W3CAccessLogLine) with the content proxy's values: s-sitename the target host, s-computername
// the proxy, s-ip and s-port the target; blanks in every text field written as "+", cookie
// values as "-" (no credentials in logs); both writers escape control characters.
//
// Place on the road: the request's completion (request_end.cpp).
// In: CompleteRequest. Out: ContentProxyLogs' writers.
#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/reverse_proxy/auth/access_log_lines.h"
#include "platform/vcl/date_time.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

std::string Plus(std::string text) {
  for (char& c : text) {
    if (c == ' ') c = '+';
  }
  return text;
}

// "a=1; b=2" -> "a=-; b=-": the names only.
std::string CookieNames(const std::string& cookies) {
  std::string out;
  size_t pos = 0;
  while (pos < cookies.size()) {
    size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    const std::string item = cookies.substr(pos, end - pos);
    const size_t eq = item.find('=');
    out += eq == std::string::npos ? item : item.substr(0, eq + 1) + "-";
    if (end < cookies.size()) out += ";";
    pos = end + 1;
  }
  return out;
}

}  // namespace

void ContentProxyClientClass::LogRequest() {
  ContentProxyLogs& logs = FPermissions.GetLogs();
  if (!logs.WritesRequestLines()) return;
  bool fields[kContentProxyLogFields] = {};
  const int32_t mode = logs.GetHTTPLogMode(fields);
  if (mode != 1 && mode != 2) return;
  const platform::TDateTime now = platform::Now();
  if (mode == 1) {
    const std::string who =
        FClientHostName.empty() || FClientHostName == "-" ? ClientIP() : FClientHostName;
    const std::string from = FClientCountry == "-" ? std::string() : " from " + FClientCountry;
    const std::string when = " at " + platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", now);
    std::string line;
    if (FLogStatus == "500") {
      line = "< 500 returned for " + who + " since client disconnected during connecting" + when;
    } else if (FLogStatus == "5032") {
      line = "< 503 returned for " + who +
             " since maximum number of concurrent users has been reached on this port" + when;
    } else if (FLogStatus == "4032") {
      line = "< 403 returned for " + who + from +
             " since it is refused due to IP/domain/country/DDoS firewall rules" + when;
    } else {
      line = "< " + (FLogStatus.empty() ? std::string("-") : FLogStatus) + " returned for " +
             FMethod + " " + FRequest.TargetHostPort + FPath +
             (FParams.empty() ? std::string() : "?" + FParams) + " to " + who + from + when;
    }
    logs.WritePlainLogLine(line);
    return;
  }
  AccessLogRecord r;
  r.LogStatus = W3CLogStatus(FLogStatus);
  r.ClientAddress = ClientIP();
  r.ClientPort = GetPeerPort();
  r.PublicSite = FRequest.TargetHost;
  r.SiteName = Plus(FSettings.ProxyName);
  r.BackendHost = FRequest.TargetHost;
  r.BackendPort = FRequest.TargetPort;
  r.Method = FMethod;
  r.Path = Plus(FPath);
  r.Query = Plus(FParams);
  r.Version = FVersion;
  const RequestHead& head = Head();
  r.Host = Plus(head.Host);
  r.UserAgent = Plus(HeaderValue(head, "User-Agent"));
  r.Cookie = CookieNames(head.Cookie);
  r.Referer = Plus(head.Referer);
  r.Now = now;
  r.TimeTakenMs = static_cast<int64_t>(Now() - FLimits.RequestStartTick);
  r.BytesSent = FAnswer.BytesSent;
  r.BytesReceived = FRequest.BodyReceived;
  logs.WriteExtendedLogLine(W3CAccessLogLine(r, fields));
}

}  // namespace zv
