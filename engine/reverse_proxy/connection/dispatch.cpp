// Request dispatch: the per-request checks that are counted once per client request (DDoS,
// per-address connection limit, the worker's request count), the method table, and for each
// group the cache lookup, the credential check, the back-end server choice and the hand-over to
// the back-end request or a built-in answer.
//
// Place on the road: after the end of header; again for a fail-over re-dispatch.
// In: ProcessRequest (request_parsing.cpp, Answer404's fail-over).
// Out: SendDocument / SendBackendRequest (backend_request.cpp), the body handlers
// (request_bodies.cpp), or a built-in answer (builtin_answers.cpp).
#include "engine/core/address_utils.h"
#include "engine/reverse_proxy/auth/login_sessions.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"

namespace zv {

int ReverseProxyClientClass::MethodKindOf(const std::string& method, bool& notPlainGet) {
  // Views with their lengths: a name of another length is passed over without a compare.
  static constexpr std::string_view GetGroup[] = {
      "GET",  "NOTIFY", "MOVE",          "DELETE",    "MKCOL",
      "COPY", "UNLOCK", "X-MS-ENUMATTS", "SUBSCRIBE", "UNSUBSCRIBE"};
  static constexpr std::string_view PostGroup[] = {"POST",       "BCOPY",  "BDELETE", "BMOVE",
                                                   "BPROPPATCH", "POLL",   "PUT",     "LOCK",
                                                   "PROPPATCH",  "OPTIONS"};
  static constexpr std::string_view SearchGroup[] = {"PROPFIND", "BPROPFIND", "SEARCH"};
  const std::string_view name = method;
  notPlainGet = false;
  for (const std::string_view m : GetGroup) {
    if (name == m) {
      notPlainGet = name != GetGroup[0];
      return 0;
    }
  }
  if (name == "HEAD") return 1;
  for (const std::string_view m : PostGroup) {
    if (name == m) {
      notPlainGet = true;
      return 2;
    }
  }
  for (const std::string_view m : SearchGroup) {
    if (name == m) return 2;
  }
  return -1;
}

void ReverseProxyClientClass::ProcessRequest() {
  FPhase = PhaseProcessing;
  FAnswer->BytesSent = 0;
  if (!FRequest->Counted) {
    // A request re-dispatched by fail-over is counted once.
    FRequest->Counted = true;
    if (FRuleSnapshot.DDoSEnabled &&
        !FListenerThread.CheckClientRequestLimits(
            ClientIP(), FRequest->DDoSURL, FRuleSnapshot.DDoSMaxURLHits,
            FRuleSnapshot.DDoSMaxValidAnswers, FRuleSnapshot.DDoSMax4xxAnswers,
            FRuleSnapshot.DDoSMax404Answers)) {
      // No answer, and an orderly close as for a client refused at its connect: what it sent
      // (a body not read yet) or still sends is read and dropped, since a close with unread
      // bytes would reset the connection.
      RefuseClient();
      return;
    }
    if (FWorkerThread != nullptr) FWorkerThread->CountRequest();
    if (FRuleSnapshot.LimitConnectionsPerIP && FRuleSnapshot.Rule) {
      if (!FRuleSnapshot.Rule->AddClientIPConnection(ClientIP())) {
        FKeepAlive = false;
        FRequestConnection = "close";
        Answer403();
        return;
      }
      FRequest->PerIPCounted = true;
    }
  }
  FLimits.RuleLimitReached =
      FLimits.BandwidthRule != nullptr && FLimits.BandwidthRule->IsBandwidthLimitReached();
  DispatchByMethod();
}

void ReverseProxyClientClass::DispatchByMethod() {
  switch (FRequest->MethodKind) {
    case 0: ProcessGet(); break;
    case 1: ProcessHead(); break;
    case 2: ProcessPost(); break;
    default: Answer501(); break;
  }
}

bool ReverseProxyClientClass::SelectTargetServer() {
  if (FWebProxy->Mode) return SelectWebProxyTarget();
  ReverseProxyURLPermissions* rule = FRuleSnapshot.Rule.get();
  if (FSiteSettings == nullptr || rule == nullptr) return false;
  // The thread's selection, reset for each choice: its texts keep their blocks.
  thread_local ServerSelection sel;
  sel.Reset();
  if (FRequest->ExplicitTarget) {
    sel.Scheme = FBackend.Scheme;
    sel.Host = FBackend.Host;
    sel.Port = FBackend.Port;
    sel.Path = FBackend.Path;
    FSiteSettings->SelectRequestedServer(rule, FBackendRequest->TriedServers, FRequest->NoFailover, sel);
  } else {
    // From the reset selection: scheme "http", port "80", no host and no path. A target chosen
    // from the pool is read from its record (no copy of its texts per choice).
    sel.TextsFromRecord = true;
    if (FRequest->HasStickyServer) {
      FSiteSettings->SelectStickyServer(rule, FRequest->StickyServer, FBackendRequest->TriedServers, sel);
    } else {
      FSiteSettings->SelectBalancedServer(rule, FBackendRequest->TriedServers, sel);
    }
  }
  FBackendRequest->FromPool = sel.Chosen != nullptr;
  if (sel.Chosen != nullptr && sel.TextsFromRecord) {
    // The record's texts, shown while FBackend.Record holds it: it is replaced only here, with
    // every text that shows it. (The same record as the last choice's changes no count.)
    const ReverseProxyRouteData& record = *sel.Chosen;
    const bool tls = sel.ConnectionOptions && sel.ConnectionOptions->UseSsl;
    FBackend.Scheme.SetShared(kBackendSchemes[tls ? 1 : 0]);  // "https" or "http"
    FBackend.Record = sel.Record;
    FBackend.Host.SetShared(record.Host);
    FBackend.Port.SetShared(record.Port);
    if (record.Path.empty()) {
      FBackend.Path.SetShared(kCommonBackendPaths[0]);  // "/"
    } else {
      FBackend.Path.SetShared(record.Path);
    }
    FBackendRequest->ServerId.SetShared(record.ServerId);
    FBackend.HostIsIP = record.HostIsIP;
  } else {
    // Each text assigned in place (no temporary text per choice).
    if (sel.Scheme == "ssl" || sel.Scheme == "SSL") {
      FBackend.Scheme.SetShared(kBackendSchemes[1]);  // "https"
    } else {
      FBackend.Scheme = sel.Scheme;
    }
    FBackend.Host = sel.Host;
    FBackend.Port = sel.Port;
    if (sel.Path.empty()) {
      FBackend.Path.SetShared(kCommonBackendPaths[0]);  // "/"
    } else {
      FBackend.Path = sel.Path;
    }
    FBackendRequest->ServerId = sel.ServerId;
    FBackend.HostIsIP = IsDottedIPAddress(FBackend.Host);
    // A requested server of the pool: no text here is the record's, so the record may change.
    if (sel.Chosen != nullptr) FBackend.Record = sel.Record;
  }
  FBackendRequest->Options = sel.ConnectionOptions;
  FBackend.Redirect = sel.Redirect;
  // The redirect code exchanged with the selection's (reset before its next choice): no copy.
  FBackendRequest->RedirectCode.swap(sel.RedirectCode);
  FBackend.RedirectKeepPath = sel.RelativeRedirect;
  return !FBackend.Host.empty();
}

void ReverseProxyClientClass::ProcessGet() {
  FPhase = PhaseProcessing;
  FRequest->BodyRelaying = false;
  if (FRequest->HotLinkBlocked) {
    Answer403();
    return;
  }
  // A cached copy answers only once the rule's credential check passed.
  const bool authorised = AuthenticateRequest();
  if (FWebProxy->ShowBrowseForm && authorised) {
    AnswerBrowseForm();
    return;
  }
  if (authorised && LookUpCache()) return;
  THttpGetFlag flags = !authorised ? hg401 : SelectTargetServer() ? hgSendDoc : hg404;
  if (FRequest->MethodKind == 1) {
    TriggerHeadDocument(flags);
  } else {
    TriggerGetDocument(flags);
  }
  if (IsClosing()) return;
  if (FBackend.Redirect && flags != hg401) {
    AnswerRedirect();
    return;
  }
  switch (flags) {
    case hgSendDoc:
      SendDocument(FRequest->MethodKind == 1 ? httpSendHead : httpSendDoc);
      break;
    case hgWillSendMySelf:
      break;
    case hg404:
      Answer404();
      break;
    case hg401:
      Answer401();
      break;
    default:
      FKeepAlive = false;
      Abort();
      break;
  }
}

void ReverseProxyClientClass::ProcessHead() { ProcessGet(); }

void ReverseProxyClientClass::ProcessPost() {
  FPhase = PhaseProcessing;
  FRequest->BodyRelaying = false;
  if (IsLoginFormAction(FRuleSnapshot.AuthType, FPath)) {
    BeginLoginPost();
    return;
  }
  THttpGetFlag flags = !AuthenticateRequest() ? hg401 : SelectTargetServer() ? hgAcceptData : hg404;
  TriggerPostDocument(flags);
  if (IsClosing()) return;
  FRequest->PostFlags = flags;
  if (FRequest->HotLinkBlocked) {
    FRequest->PostFlags = hg403;
  } else if (FBackend.Redirect && flags != hg401) {
    FRequest->PostFlags = hgWillSendMySelf;  // the redirect, once the body is read
  } else if (flags == hgAcceptData) {
    FRequest->BodyRelaying = true;
    FBodyError = FRequest->BodyReceived < FRequest->BodyExpected ? -1 : 0;
    SendBackendRequest();
    return;
  } else if (flags != hg404 && flags != hg401) {
    FKeepAlive = false;
    Abort();
    return;
  }
  // The body is read and dropped before the answer, so the connection stays usable.
  if (FRequest->BodyExpected > FRequest->BodyReceived) {
    FRequest->BodyDropping = true;
    FPhase = PhaseReceivingBody;
    Resume();
    return;
  }
  ReceiveDiscardedRequestBody();
}

}  // namespace zv
