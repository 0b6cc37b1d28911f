// Access logs: what a request did, gathered into an AccessLogRecord for the line builders of
// engine/reverse_proxy/auth (text or W3C line into the rule's logs, the connection-status line
// of the site's monitor).
//
// Place on the road: the end of every request (FinishRequest), the end of a connection that
// never carried a request (refused, overloaded, closed while connecting), and the worker's
// once-a-second status lines.
// In: FinishRequest, ReleaseConnection (request_end.cpp), the worker's status-line call.
// Out: the rule's log writers.
#include "engine/proxy/auth/access_log_lines.h"
#include "engine/reverse_proxy/auth/rule_access_log.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

void ReverseProxyClientClass::FillAccessLogRecord(AccessLogRecord& r) const {
  r.LogStatus = FLogStatus;
  r.ClientAddress = ClientIP();
  r.ClientHostName = FClientHostName;
  r.ClientCountry = FClientCountry;
  r.UserName = FAuth->Passed ? FAuth->UserName : std::string();
  r.PublicSite = FRuleSnapshot.Rule ? FRuleSnapshot.Rule->GetRuleName() : std::string();
  r.SiteName = FSite.SiteName;
  r.BackendHost = FBackend.Host;
  r.BackendPort = FBackend.Host.empty() ? std::string() : FBackend.Port;
  r.Method = FAnyRequest ? FMethod : std::string();
  r.Path = FAnyRequest ? FPath : std::string();
  r.Query = FAnyRequest ? FParams : std::string();
  r.Version = FAnyRequest ? FVersion : std::string();
  if (FAnyRequest) {
    const RequestHead& head = Head();
    r.Host = head.Host;
    r.UserAgent = HeaderValue(head, "User-Agent");
    r.Cookie = head.Cookie;
    r.Referer = head.Referer;
  }
  r.RequestHost = FRequestHost;
  r.Now = platform::Now();
  r.TimeTakenMs = static_cast<int64_t>(Now() - FLimits.RequestStartTick);
  FillTransferCounts(r);
}

template <class Fields>
void ReverseProxyClientClass::FillTransferCounts(Fields& f) const {
  f.BytesSent = FAnswer->BytesSent;
  f.BytesReceived = FRequest->BodyReceived;
  f.ContentLength = FRequest->BodyExpected;
  f.SendTotal = FAnswer->ContentLength < 0 ? 0 : FAnswer->ContentLength;
  f.SizeUnknown = FAnswer->ContentLength < 0;
  f.ReceivingBody = FPhase == PhaseReceivingBody && FRequest->MethodKind == 2;
}

void ReverseProxyClientClass::WriteRequestLogLines() {
  if (!FRuleSnapshot.Rule) return;
  // A rule that logs nothing (no mode, or every log off) or a client left out of the logs
  // costs no record; the status keeps the form the W3C line would have given it.
  int32_t mode = 0;
  const bool logs = FRuleSnapshot.Rule->LogsRequests(mode);
  if (mode != 1 && mode != 2) return;
  if (FSiteSettings != nullptr && FSiteSettings->IsLoggingExcludedIP(ClientIP())) return;
  if (!logs) {
    if (mode == 2) FLogStatus = W3CLogStatus(FLogStatus);
    return;
  }
  AccessLogRecord record;
  FillAccessLogRecord(record);
  record.ClientPort = GetPeerPort();
  WriteAccessLogLines(*FRuleSnapshot.Rule, record, false);
  FLogStatus = record.LogStatus;
}

// Once a second for every live connection: the shown fields are read in place, without the
// copies, the header look-up and the clock reading of a full record.
void ReverseProxyClientClass::AppendConnectionStatusLine(std::string& line) const {
  ConnectionStatusFields f;
  f.LogStatus = FLogStatus;
  f.ClientAddress = ClientIP();
  f.ClientHostName = FClientHostName;
  f.ClientCountry = FClientCountry;
  f.RequestHost = FRequestHost;
  f.BackendHost = FBackend.Host;
  if (!FBackend.Host.empty()) f.BackendPort = FBackend.Port;
  if (FAnyRequest) {
    f.Method = FMethod;
    f.Path = FPath;
  }
  FillTransferCounts(f);
  zv::AppendConnectionStatusLine(line, f);
}

}  // namespace zv
