// Connect-time admission: the host-name step of the listener's connect handler (which may wait
// for an asynchronous reverse lookup), the decision when that lookup ends, a refusal, and the
// end of the worker's overload answer.
//
// Place on the road: after the accept, before the first request line is read.
// In: the listener's connect handler (ResolveClientHostName), the lookup's completion.
// Out: the connection reads requests (resumed), or is closed without an answer ("4032"), with
// an orderly close.
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"

namespace zv {

std::string ReverseProxyClientClass::ResolveClientHostName() {
  // The host-name list's switch as the site has it now: a list set by command acts from the
  // next connection on, as the address and country lists do.
  const int domainListMode =
      FSiteSettings != nullptr ? FSiteSettings->GetDomainListMode() : FSite.DomainListMode;
  if (domainListMode < 0 && !FSite.ForceResolveIP2Country) return "-";
  if (ClientIP() == "127.0.0.1") {
    FClientHostName = "localhost";
    return FClientHostName;
  }
  FClientHostName = FSiteSettings != nullptr ? FSiteSettings->GetCachedClientHostName(ClientIP())
                                             : std::string();
  if (!FClientHostName.empty()) return FClientHostName;
  // Nothing of the request is read until the name is known and the access check has run.
  if (!Paused()) Pause();
  OnDataAvailable = nullptr;
  try {
    if (!FDnsSocket) FDnsSocket = std::make_unique<platform::TWSocket>();
    FDnsSocket->OnDnsLookupDone = [this](platform::TWSocket*, uint16_t error) {
      ClientHostNameResolved(error);
    };
    FHostLookupState = 0;
    FDnsSocket->ReverseDnsLookup(ClientIP());
  } catch (const std::exception&) {
    // The connection stays paused until its time limit closes it.
  }
  return "-1";
}

void ReverseProxyClientClass::ClientHostNameResolved(uint16_t error) {
  if (IsClosing()) return;
  FHostLookupState = error + 65536;
  FClientHostName = error != 0 || FDnsSocket->DnsResult().empty() ? "-" : FDnsSocket->DnsResult();
  if (FSiteSettings != nullptr) FSiteSettings->CacheClientHostName(ClientIP(), FClientHostName);
  // A connection taken beyond the pool's limit is refused on this path as on the listener's.
  const bool admitted =
      !FOverLimit && FListenerThread.CheckClientConnectLimits(ClientIP()) &&
      (FSiteSettings == nullptr ||
       FSiteSettings->CheckClientAccess(ClientIP(), FClientCountry, FClientHostName));
  if (!admitted) {
    RefuseClient();
    return;
  }
  OnDataAvailable = [this](platform::TWSocket* s, uint16_t e) { ConnectionDataAvailable(s, e); };
  if (Paused() && State() == platform::wsConnected && !FClientClosed) Resume();
}

void ReverseProxyClientClass::RefuseClient() {
  FLogStatus = "4032";
  CloseWithoutAnswer();  // logged when the connection is released (request_end.cpp)
}

void ReverseProxyClientClass::OverloadAnswerSent(platform::TWSocket*, uint16_t error) {
  if (IsClosing()) return;
  FSocketError = error;
  FKeepAlive = false;
  FLogStatus = "5032";
  if (error != 0 || AllSent()) {
    OnDataSent = nullptr;
    Shutdown(1);
  }
}

}  // namespace zv
