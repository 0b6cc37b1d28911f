// Connect-time admission: the host-name step of the listener's connect handler (which may wait
// for an asynchronous reverse lookup), the decision when that lookup ends, a refusal, and the
// end of the worker's overload answer. Admission completes before the first request byte is
// read: nothing of a client that is not admitted is looked up, connected or answered.
//
// Place on the road: after the accept, before the first request line is read.
// In: the listener's connect handler (ResolveClientHostName), the lookup's completion.
// Out: the connection reads requests (resumed), or is closed without an answer ("4032"), with
// an orderly close.
#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/mtserver/listener_reports.h"

namespace zv {

std::string ContentProxyClientClass::ResolveClientHostName() {
  const int domainListMode = FPermissions.GetClientAccessLists().GetDomainListMode();
  if (domainListMode < 0 && !FPermissions.GetForceResolveIP2Country()) return "-";
  if (ClientIP() == "127.0.0.1") {
    FClientHostName = "localhost";
    return FClientHostName;
  }
  FClientHostName = FPermissions.GetClientAccessLists().GetCachedClientHostName(ClientIP());
  if (!FClientHostName.empty()) return FClientHostName;
  // Nothing of the request is read until the name is known and the access check has run.
  if (!Paused()) Pause();
  OnDataAvailable = nullptr;
  try {
    if (!FDnsSocket) FDnsSocket = std::make_unique<platform::TWSocket>();
    FDnsSocket->OnDnsLookupDone = [this](platform::TWSocket*, uint16_t error) {
      ClientHostNameResolved(error);
    };
    FDnsSocket->ReverseDnsLookup(ClientIP());
  } catch (const std::exception&) {
    // The connection stays paused until its time limit closes it.
  }
  return "-1";
}

void ContentProxyClientClass::ClientHostNameResolved(uint16_t error) {
  if (IsClosing()) return;
  FClientHostName = error != 0 || FDnsSocket->DnsResult().empty() ? "-" : FDnsSocket->DnsResult();
  // The access lists keep a name only when it resolves back to the client's address.
  FPermissions.GetClientAccessLists().CacheClientHostName(ClientIP(), FClientHostName);
  // The same checks as on the listener's path: the pool's limit, the DDoS guard, the lists.
  const bool admitted =
      !FOverLimit && FListenerThread.CheckClientConnectLimits(ClientIP()) &&
      FPermissions.GetClientAccessLists().CheckClientAccess(ClientIP(), FClientCountry,
                                                            FClientHostName);
  if (!admitted) {
    RejectClient();
    return;
  }
  OnDataAvailable = [this](platform::TWSocket* s, uint16_t e) { ConnectionDataAvailable(s, e); };
  if (Paused() && State() == platform::wsConnected && !FClientClosed) Resume();
}

void ContentProxyClientClass::RejectClient() {
  FLogStatus = "4032";
  CloseWithoutAnswer();  // logged when the connection is released (request_end.cpp)
}

void ContentProxyClientClass::SendOverloadAnswer() {
  FSentHandler = SentHandler::Overload;
  FLogStatus = "5032";
  const std::string answer = BuildOverloadAnswer();
  SendToClient(answer.data(), static_cast<int>(answer.size()));
}

void ContentProxyClientClass::OverloadReplySent(uint16_t error) {
  if (IsClosing()) return;
  FSocketError = error;
  FKeepAlive = false;
  FLogStatus = "5032";
  if (error != 0 || AllSent()) {
    FSentHandler = SentHandler::None;
    Shutdown(1);
  }
}

}  // namespace zv
