// The request's log line at its completion: the plain sentence (log mode 1) or the W3C extended
// line (mode 2) of the proxy's log. The W3C line is the reverse proxy's (AccessLogRecord,
// W3CAccessLogLine) with the content proxy's values: s-sitename the target host, s-computername
// the proxy, s-ip and s-port the target (the builder writes blanks as "+" and cookie values as
// "-"); the plain sentence is the reverse proxy's too (TextAccessLogLine), but for a refusal
// that names its reason. Both writers escape control characters.
//
// Place on the road: the request's completion, and the release of a connection whose last
// request no completion logged (request_end.cpp): refused or overloaded at its connect, closed
// or timed out before a request or inside a head.
// In: FinishRequest, ReleaseConnection. Out: ContentProxyLogs' writers.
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
  // A client that sent no request (refused, overloaded, or gone before one): its line names
  // none, nor the request of the connection object's last client.
  AccessLogRecord r;
  r.LogStatus = FLogStatus;
  r.ClientAddress = ClientIP();
  r.ClientHostName = FClientHostName;
  r.ClientCountry = FClientCountry;
  r.Now = platform::Now();
  if (FAnyRequest) {
    r.RequestHost = FRequest.TargetHostPort;
    r.Method = FMethod;
    r.Path = FPath;
    r.Query = FParams;
  }
  if (mode == 1) {
    if (FLogStatus == "4032" && !FRequest.RefusalReason.empty()) {
      const std::string who =
          FClientHostName.empty() || FClientHostName == "-" ? ClientIP() : FClientHostName;
      const std::string from = FClientCountry == "-" ? std::string() : " from " + FClientCountry;
      logs.WritePlainLogLine("< 403 returned for " + who + from + " since " +
                             FRequest.RefusalReason + " at " +
                             platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", r.Now));
    } else {
      logs.WritePlainLogLine(TextAccessLogLine(r));
    }
    return;
  }
  r.LogStatus = W3CLogStatus(FLogStatus);
  r.ClientPort = GetPeerPort();
  r.PublicSite = FRequest.TargetHost;
  // The proxy user whose credentials passed for this request; "-" for nobody.
  if (FProxyAuth.Verified) r.UserName = FProxyAuth.UserName;
  r.SiteName = FSettings.ProxyName;
  r.BackendHost = FRequest.TargetHost;
  r.BackendPort = FRequest.TargetPort;
  if (FAnyRequest) {
    r.Version = FVersion;
    const RequestHead& head = Head();
    r.Host = head.Host;
    r.UserAgent = HeaderValue(head, "User-Agent");
    r.Cookie = head.Cookie;
    r.Referer = head.Referer;
  }
  r.TimeTakenMs = static_cast<int64_t>(Now() - FLimits.RequestStartTick);
  r.BytesSent = FAnswer.BytesSent;
  r.BytesReceived = FRequest.BodyReceived;
  logs.WriteExtendedLogLine(W3CAccessLogLine(r, fields));
}

}  // namespace zv
