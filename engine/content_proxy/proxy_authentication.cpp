// Proxy users: the decision whether the request's credentials pass under the proxy's AuthType
// (Basic and Digest from "Proxy-Authorization", or a user and password written before the host
// in the Host line, checked like Basic ones; NTLM over the client connection), and the 407
// answer with the challenge of that type. A refused request's body is read and dropped before
// the answer, so a kept-alive connection goes on with the client's next try.
//
// Place on the road: in dispatch, after the target checks, before the target is looked up.
// In: ProcessRequest (dispatch.cpp); the client socket's data-available events while a refused
// body is dropped (request_intake.cpp).
// Out: the lookup of the target (passed), or Answer407 (a built-in answer).
#include <ctime>

#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/content_proxy/proxy_auth_state.h"
#include "engine/mtserver/http_auth.h"
#include "engine/mtserver/http_util.h"
#include "engine/proxy/auth/auth_answers.h"
#include "engine/proxy/auth/ntlm_server.h"
#include "engine/proxy/auth/digest_credentials.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// The realm of every challenge of a content proxy.
constexpr const char* ProxyRealm = "Zv Proxy Server";

// Most body bytes read and dropped to keep a connection after a 407; a larger body closes it.
constexpr int64_t MaxDroppedBodyBytes = 1 << 20;

// The scheme word of a "Proxy-Authorization" value ("Basic", "Digest", "NTLM"), any case.
bool HasScheme(std::string_view value, std::string_view scheme) {
  return value.size() > scheme.size() && value[scheme.size()] == ' ' &&
         platform::SameText(value.substr(0, scheme.size()), scheme);
}

// A user name as the proxy reads it: the part before an "@" (a domain suffix) is the name.
std::string CutAtAt(const std::string& name) { return name.substr(0, name.find('@')); }

// The user and password written before the host in a Host line ("user:password@host"); false
// without them.
bool HostLineCredentials(const std::string& host, std::string& user, std::string& password) {
  const size_t at = host.rfind('@');
  if (at == std::string::npos || at == 0) return false;
  const std::string info = host.substr(0, at);
  const size_t colon = info.find(':');
  user = CutAtAt(info.substr(0, colon));
  password = colon == std::string::npos ? std::string() : info.substr(colon + 1);
  return !user.empty();
}

}  // namespace

std::string ContentProxyClientClass::DigestTarget(const std::string& authorization) const {
  // The response covers the request target as sent: the absolute form, or host:port for
  // CONNECT. Clients answering a proxy's challenge often name only the path and query of an
  // absolute-form target (curl does); that form is taken too, as the target's own text.
  const std::string& target = Head().Target;
  THttpDigestParams params;
  if (!Head().AbsoluteForm || !ParseDigestAuthorization(authorization, params)) return target;
  const size_t scheme = target.find("://");
  const size_t path = scheme == std::string::npos ? std::string::npos : target.find('/', scheme + 3);
  if (path != std::string::npos && params.Uri == std::string_view(target).substr(path)) {
    return params.Uri;
  }
  return target;
}

ProxyAuthState::ProxyAuthState() = default;
ProxyAuthState::~ProxyAuthState() = default;

void ProxyAuthState::StartRequest() {
  UserName = "guest";
  Verified = false;
  DigestStale = false;
  AnswerAfterBody = false;
}

void ProxyAuthState::ResetConnection() {
  StartRequest();
  AuthType = ProxyAuthNone;
  if (Ntlm) Ntlm->Reset();
}

bool ContentProxyClientClass::IsProxyUserAuthorized() {
  ProxyAuthState& auth = FProxyAuth;
  auth.StartRequest();
  auth.AuthType = FPermissions.GetAuthType();
  AuthUserList& users = FPermissions.GetAuthUsers();
  const UserPasswordLookup lookup = [&users](const std::string& user) -> std::optional<std::string> {
    if (user.empty() || !users.HasUser(user)) return std::nullopt;
    return users.GetUserPassword(user);
  };
  const std::string& authorization = Head().ProxyAuthorization;
  switch (auth.AuthType) {
    case ProxyAuthNone:
      return true;
    case ProxyAuthBasic:
    case ProxyAuthDigest:
    case ProxyAuthBasicOrDigest: {
      std::string user, password;
      if (auth.AuthType != ProxyAuthDigest && HasScheme(authorization, "Basic")) {
        if (!ParseBasicAuthorization(authorization, user, password)) return false;
        user = CutAtAt(user);
      } else if (auth.AuthType != ProxyAuthBasic && HasScheme(authorization, "Digest")) {
        DigestCheckResult digest = CheckDigestCredentials(
            authorization, FMethod, DigestTarget(authorization), FPermissions.DigestSecret(),
            lookup, &FPermissions.DigestNonces(), std::time(nullptr));
        if (digest.Verdict == TDigestVerdict::dvStale) auth.DigestStale = true;
        if (digest.Verdict != TDigestVerdict::dvAccepted) return false;
        user = std::move(digest.UserName);
        password = std::move(digest.Password);
      } else if (!HostLineCredentials(Head().Host, user, password)) {
        return false;
      }
      if (!users.CheckUserPassword(user, password)) return false;
      auth.UserName = std::move(user);
      auth.Verified = true;
      return true;
    }
    case ProxyAuthNtlm: {
      if (!auth.Ntlm) auth.Ntlm = std::make_unique<NtlmServerSession>();
      if (HasScheme(authorization, "NTLM")) {
        auth.Ntlm->ProcessMessage(std::string_view(authorization).substr(5), FSettings.ProxyName,
                                  lookup);
      }
      // A passed handshake holds for the later requests of this connection while the user
      // keeps the same password.
      if (!auth.Ntlm->IsAuthenticated(FSettings.ProxyName, lookup)) return false;
      auth.UserName = auth.Ntlm->UserName();
      auth.Verified = true;
      return true;
    }
    default:
      return false;
  }
}

void ContentProxyClientClass::RefuseProxyUser() {
  const int64_t unread = FRequest.BodyExpected - FRequest.BodyReceived;
  if (FRequest.MethodClass == 3) {
    // A refused CONNECT opens no tunnel: the connection may carry the client's next try (an
    // NTLM handshake needs that).
    FKeepAlive = Head().KeepAlive && FSettings.KeepAlive.KeepAliveEnabled;
    FAnswer.CloseAfter = !FKeepAlive;
  }
  if (unread <= 0) {
    Answer407();
    return;
  }
  // A client waiting for "100 Continue" never sends the body; a large one is not worth reading.
  if (unread > MaxDroppedBodyBytes || platform::SameText(Head().Expect, "100-continue")) {
    FKeepAlive = false;
    FAnswer.CloseAfter = true;
    Answer407();
    return;
  }
  FProxyAuth.AnswerAfterBody = true;
  FRequest.BodyDropping = true;
  DropRefusedBody();
}

void ContentProxyClientClass::DropRefusedBody() {
  DropRequestBody();
  if (FRequest.BodyDropping || !FProxyAuth.AnswerAfterBody) return;
  FProxyAuth.AnswerAfterBody = false;
  Answer407();
}

void ContentProxyClientClass::Answer407() {
  FLogStatus = "407";
  FListenerThread.Record4xxAnswer(ClientIP());
  if (FSocketError != 0) {
    OnSocketError();
    return;
  }
  AuthAnswerContext ctx;
  ctx.ForProxy = true;
  ctx.AuthType = FProxyAuth.AuthType;
  ctx.Realm = ProxyRealm;
  if (ctx.AuthType == ProxyAuthDigest || ctx.AuthType == ProxyAuthBasicOrDigest) {
    FAuthRealm = ProxyRealm;
    std::string nonce, opaque;
    ctx.DigestChallenge =
        DigestChallengeParams(TAuthDigestMethod::daAuth, FPermissions.DigestSecret(),
                              FAuthRealm.str(), FProxyAuth.DigestStale, std::time(nullptr), nonce,
                              opaque);
    FAuthDigestServerNonce = nonce;
    FAuthDigestServerOpaque = opaque;
    FPermissions.DigestNonces().Issue(nonce);
    FProxyAuth.DigestStale = false;
  } else if (ctx.AuthType == ProxyAuthNtlm && FProxyAuth.Ntlm &&
             FProxyAuth.Ntlm->State() == NtlmState::InProgress) {
    ctx.NtlmChallenge = FProxyAuth.Ntlm->ChallengeMessage();
  }
  const std::string page =
      "<HTML><HEAD><TITLE>407 Proxy Authorization Required</TITLE></HEAD><BODY><FONT "
      "FACE=\"Tahoma\"><H1>Proxy Authorization Required</H1>This server could not verify that "
      "you are authorized to access the document requested. Either you supplied the wrong "
      "credentials (e.g. bad password), or your browser doesn't understand how to supply the "
      "credentials required. You may want to contact the proxy server administrator here: " +
      AdminMailLink() + ".<BR><HR>" + PageFooter() + "</FONT></BODY></HTML>\r\n";
  SendBuiltInAnswer("407 Proxy Authorization Required", page, AuthChallengeLines(ctx),
                    FPermissions.GetErrorPages().Page407);
}

}  // namespace zv
