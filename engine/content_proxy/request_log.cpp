// The request's log line at its completion: the plain sentence (log mode 1) or the W3C extended
// line (mode 2) of the proxy's log. The W3C line is the reverse proxy's (AccessLogRecord,
// W3CAccessLogLine) with the content proxy's values: s-sitename the target host, s-computername
// the proxy, s-ip and s-port the target (the builder writes blanks as "+" and cookie values as
// "-"); both writers escape control characters.
//
// Place on the road: the request's completion (request_end.cpp).
// In: CompleteRequest. Out: ContentProxyLogs' writers.
#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/proxy/auth/access_log_lines.h"
#include "platform/vcl/date_time.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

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
      line = "< 403 returned for " + who + from + " since " +
             (FRequest.RefusalReason.empty()
                  ? std::string("it is refused due to IP/domain/country/DDoS firewall rules")
                  : FRequest.RefusalReason) +
             when;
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
  // The proxy user whose credentials passed for this request; "-" for nobody.
  if (FProxyAuth.Verified) r.UserName = FProxyAuth.UserName;
  r.SiteName = FSettings.ProxyName;
  r.BackendHost = FRequest.TargetHost;
  r.BackendPort = FRequest.TargetPort;
  r.Method = FMethod;
  r.Path = FPath;
  r.Query = FParams;
  r.Version = FVersion;
  const RequestHead& head = Head();
  r.Host = head.Host;
  r.UserAgent = HeaderValue(head, "User-Agent");
  r.Cookie = head.Cookie;
  r.Referer = head.Referer;
  r.Now = now;
  r.TimeTakenMs = static_cast<int64_t>(Now() - FLimits.RequestStartTick);
  r.BytesSent = FAnswer.BytesSent;
  r.BytesReceived = FRequest.BodyReceived;
  logs.WriteExtendedLogLine(W3CAccessLogLine(r, fields));
}

}  // namespace zv
