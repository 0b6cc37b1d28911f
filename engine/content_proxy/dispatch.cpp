// Request dispatch: the method class, the checks a request passes before anything is fetched
// (DDoS guard, header and URL filters, the per-client request limit, the target-domain filter,
// the checks of features not built yet, which refuse: fail closed), then the target's address: resolved on the connection's resolver socket (or
// taken from the forward-DNS cache), judged on the very address that will be connected to, and
// only then the upstream request. A request the packet redirector diverted (transparent mode)
// goes to the destination the driver reported; its Host name is looked up only to learn whether
// it names that destination.
//
// Place on the road: after the intake, before the upstream request.
// In: ProcessRequest (end of head), the target lookup's completion.
// Out: an answer from the proxy cache (cache_use.cpp), StartUpstreamRequest (upstream_request.cpp),
// OpenTunnel (tunnel.cpp), or a built-in answer (403, 407, 501).
#include <algorithm>

#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/content_proxy/object_key.h"
#include "engine/core/address_utils.h"
#include "engine/mtserver/listening_ports.h"
#include "engine/rewrite/web_proxy_target.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

int ContentProxyClientClass::MethodClassOf(const std::string& method) {
  static constexpr std::string_view GetClass[] = {
      "GET", "NOTIFY", "MOVE", "DELETE", "MKCOL", "COPY", "UNLOCK", "X-MS-ENUMATTS",
      "SUBSCRIBE", "UNSUBSCRIBE"};
  static constexpr std::string_view PostClass[] = {
      "POST", "BCOPY", "BDELETE", "BMOVE", "BPROPPATCH", "POLL", "PUT", "LOCK", "PROPPATCH",
      "PROPFIND", "BPROPFIND", "OPTIONS", "SEARCH"};
  if (method == "HEAD") return 1;
  if (method == "CONNECT") return 3;
  if (std::find(std::begin(GetClass), std::end(GetClass), method) != std::end(GetClass)) return 0;
  if (std::find(std::begin(PostClass), std::end(PostClass), method) != std::end(PostClass)) return 2;
  return -1;
}

void ContentProxyClientClass::ProcessRequest() {
  // A body this request will not relay cannot be told from a next request: the connection
  // closes after a built-in answer.
  const auto closeIfBodyUnread = [this] {
    if (FRequest.BodyExpected > 0) {
      FKeepAlive = false;
      FAnswer.CloseAfter = true;
    }
  };
  if (FRequest.MethodClass < 0) {
    closeIfBodyUnread();
    Answer501();
    return;
  }
  // A refused CONNECT gets its page and the close; a tunnel ends the connection anyway.
  if (FRequest.MethodClass == 3) {
    FKeepAlive = false;
    FAnswer.CloseAfter = true;
  }
  // The DDoS guard's request check, under the cache key's name of the request.
  std::string& ddosURL = FRequest.DDoSURL;
  ddosURL = ContentProxyObjectKey(FSettings.ProxyName, FRequest.TargetScheme, "guest",
                                  FRequest.TargetHostPort, FPath, FParams);
  if (!FListenerThread.CheckClientRequestLimits(ClientIP(), ddosURL)) {
    // An offender gets no answer, only the close: under a flood an answer costs more.
    FKeepAlive = false;
    RejectClient();
    return;
  }
  // CONNECT reaches the listed ports only; nothing else is looked up or connected.
  if (FRequest.MethodClass == 3 &&
      !PortInRanges(FSettings.ConnectAllowedPorts,
                    static_cast<uint16_t>(platform::StrToIntDef(FRequest.TargetPort, 0)))) {
    FRequest.RefusalReason = "CONNECT to port " + FRequest.TargetPort + " is not allowed";
    Answer403();
    return;
  }
  // The filters (filter_checks.cpp): a header rule keeps the connection's keep-alive; a URL
  // keyword closes it.
  RefreshFilterCopy();
  if (RequestHeaderFiltered()) {
    closeIfBodyUnread();
    Answer403();
    return;
  }
  if (URLKeywordFound()) {
    FKeepAlive = false;
    FAnswer.CloseAfter = true;
    Answer403();
    return;
  }
  if (FSettings.PerIPLimitEnabled) {
    FRequest.PerIPCounted = true;
    if (!FPermissions.AddClientConnection(ClientIP())) {
      FKeepAlive = false;
      FAnswer.CloseAfter = true;
      Answer403();
      return;
    }
  }
  // The target's name before anything is looked up; a refused POST or CONNECT closes.
  if (!CheckTargetFilters()) {
    if (FRequest.MethodClass >= 2) {
      FKeepAlive = false;
      FAnswer.CloseAfter = true;
    }
    closeIfBodyUnread();
    Answer403();
    return;
  }
  if (!IsProxyUserAuthorized()) {
    RefuseProxyUser();
    return;
  }
  ResolveTarget();
}

void ContentProxyClientClass::CheckTransparentHost() {
  if (FRequest.Destination.empty()) {
    // The driver does not know the connection: nothing is connected (0.0.0.0 is this machine).
    if (FRequest.BodyExpected > 0) {
      FKeepAlive = false;
      FAnswer.CloseAfter = true;
    }
    Answer404();
    return;
  }
  // An address other than the destination never counts; a name counts when it resolves to it.
  const std::string& host = FRequest.TargetHost;
  if (FRequest.HostCounts || IsDottedIPAddress(host) || host.find(':') != std::string::npos) {
    ProcessRequest();
    return;
  }
  if (FPermissions.GetCachedHostAddress(host) == FRequest.Destination) {
    FRequest.HostCounts = true;
    ProcessRequest();
    return;
  }
  try {
    if (!FDnsSocket) FDnsSocket = std::make_unique<platform::TWSocket>();
    FDnsSocket->OnDnsLookupDone = [this](platform::TWSocket*, uint16_t error) {
      TransparentHostResolved(error);
    };
    FRequest.Resolving = true;
    FDnsSocket->DnsLookup(host);
  } catch (const std::exception&) {
    FRequest.Resolving = false;
    ProcessRequest();  // the name does not count
  }
}

void ContentProxyClientClass::TransparentHostResolved(uint16_t error) {
  if (IsClosing() || !FRequest.Resolving || FAnswer.BuiltIn) return;
  FRequest.Resolving = false;
  if (error == 0 && !FDnsSocket->DnsResult().empty()) {
    const std::vector<std::string>& addresses = FDnsSocket->DnsResultList();
    FRequest.HostCounts =
        FDnsSocket->DnsResult() == FRequest.Destination ||
        std::find(addresses.begin(), addresses.end(), FRequest.Destination) != addresses.end();
    FPermissions.CacheHostAddress(FRequest.TargetHost, FRequest.HostCounts
                                                           ? FRequest.Destination
                                                           : FDnsSocket->DnsResult());
  }
  ProcessRequest();
}

void ContentProxyClientClass::ResolveTarget() {
  // A diverted request goes where its client first addressed, judged like any target.
  if (FRequest.Transparent) {
    JudgeTargetAddress(FRequest.Destination);
    return;
  }
  const std::string& host = FRequest.TargetHost;
  if (IsDottedIPAddress(host) || host.find(':') != std::string::npos) {
    JudgeTargetAddress(host);
    return;
  }
  const std::string cached = FPermissions.GetCachedHostAddress(host);
  if (!cached.empty()) {
    JudgeTargetAddress(cached);
    return;
  }
  try {
    if (!FDnsSocket) FDnsSocket = std::make_unique<platform::TWSocket>();
    FDnsSocket->OnDnsLookupDone = [this](platform::TWSocket*, uint16_t error) {
      TargetResolved(error);
    };
    FRequest.Resolving = true;
    FDnsSocket->DnsLookup(host);
  } catch (const std::exception&) {
    FRequest.Resolving = false;
    Answer404();
  }
}

void ContentProxyClientClass::TargetResolved(uint16_t error) {
  // A lookup outlived by its request (answered meanwhile by a time-out) decides nothing.
  if (IsClosing() || !FRequest.Resolving || FAnswer.BuiltIn) return;
  FRequest.Resolving = false;
  if (error != 0 || FDnsSocket->DnsResult().empty()) {
    Answer404();
    return;
  }
  // Cached under the name looked up.
  FPermissions.CacheHostAddress(FRequest.TargetHost, FDnsSocket->DnsResult());
  JudgeTargetAddress(FDnsSocket->DnsResult());
}

void ContentProxyClientClass::JudgeTargetAddress(const std::string& address) {
  const auto port = static_cast<uint16_t>(platform::StrToIntDef(FRequest.TargetPort, 0));
  const std::vector<uint16_t> enginePorts = EngineListeningPorts();
  std::vector<std::string> ownAddresses;
  if (std::find(enginePorts.begin(), enginePorts.end(), port) != enginePorts.end()) {
    const std::unique_ptr<platform::TStringList> own = GetLocalIPAddresses();
    for (int i = 0; i < own->Count(); ++i) ownAddresses.push_back(own->Strings(i));
  }
  // The engine itself and the machine's link-local services are never a target.
  if (IsRefusedWebProxyTarget(address, port, enginePorts, ownAddresses)) {
    if (FRequest.BodyExpected > 0) {
      FKeepAlive = false;
      FAnswer.CloseAfter = true;
    }
    Answer403();
    return;
  }
  if (!TargetCountryAllowed(address)) {
    if (FRequest.MethodClass >= 2 || FRequest.BodyExpected > 0) {
      FKeepAlive = false;
      FAnswer.CloseAfter = true;
    }
    Answer403();
    return;
  }
  FRequest.TargetIP = address;
  if (FRequest.MethodClass == 3) {
    OpenTunnel();
  } else if (!LookUpCache()) {  // cache_use.cpp: only now that every check has passed
    StartUpstreamRequest();
  }
}

}  // namespace zv
