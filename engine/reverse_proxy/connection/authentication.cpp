// Authentication: the credential check of a request under its URL rule (Basic, Digest, NTLM,
// the login form's session cookie, the machine's accounts), the 401 answers (challenge, the
// site's 401 page, the login form or its configuration-error page) and the login form's post
// (body collected, credentials checked, session cookie, redirect back).
//
// Place on the road: in dispatch, before a back-end server is chosen; a login post instead of
// the back-end request; the 401 answer after a dropped body.
// In: ProcessGet/ProcessPost (dispatch.cpp), the client socket's data-available events while a
// login body is collected, WM_ACCOUNT_CHECKED from the account-check pool.
// Out: the back-end road (passed), Answer401, or the login redirect (a built-in answer).
#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>

#include "engine/core/header_utils.h"
#include "engine/mtserver/http_auth.h"
#include "engine/mtserver/http_util.h"
#include "engine/reverse_proxy/auth/account_check.h"
#include "engine/proxy/auth/auth_answers.h"
#include "engine/proxy/auth/digest_nonces.h"
#include "engine/reverse_proxy/auth/login_sessions.h"
#include "engine/proxy/auth/ntlm_server.h"
#include "engine/reverse_proxy/auth/rule_credentials.h"
#include "engine/reverse_proxy/connection/reverse_proxy_client_class.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/proxy/settings/proxy_logs.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// The scheme word of an "Authorization" value ("Basic", "Digest", "NTLM"), any case.
bool HasScheme(const std::string& value, std::string_view scheme) {
  return value.size() > scheme.size() && value[scheme.size()] == ' ' &&
         platform::SameText(std::string_view(value).substr(0, scheme.size()), scheme);
}

}  // namespace

bool ReverseProxyClientClass::AuthenticateRequest() {
  if (FRuleSnapshot.AuthType == 0) return true;
  ReverseProxyURLPermissions* rule = FRuleSnapshot.Rule.get();
  if (rule == nullptr) return false;
  if (!FAuth->Checked) {
    // Once per request: an NTLM message is single-use, and a fail-over re-dispatch must not
    // check the credentials again.
    FAuth->Passed = CheckCredentials(*rule);
    FAuth->Checked = true;
  }
  return FAuth->Passed;
}

bool ReverseProxyClientClass::CheckCredentials(ReverseProxyURLPermissions& rule) {
  const std::string& authorization = Head().Authorization;
  const std::string ruleName = rule.GetRuleName();
  const LoginPasswordLookup lookup = [&rule](const std::string& user) {
    return RuleUserPassword(rule, user);
  };
  const std::time_t now = std::time(nullptr);
  FAuth->UserName.clear();
  switch (FRuleSnapshot.AuthType) {
    case AuthBasic:
    case AuthDigest:
    case AuthDigestAndBasic: {
      std::string user, password;
      if (FRuleSnapshot.AuthType != AuthDigest && HasScheme(authorization, "Basic")) {
        if (!ParseBasicAuthorization(authorization, user, password)) return false;
      } else if (FRuleSnapshot.AuthType != AuthBasic && HasScheme(authorization, "Digest")) {
        if (FHttpServer == nullptr) return false;
        DigestCheckResult digest =
            CheckRuleDigest(authorization, FMethod, Head().Target,
                            FHttpServer->FAuthDigestServerSecret, rule,
                            FListenerThread.DigestNonces(), now);
        if (digest.Verdict == TDigestVerdict::dvStale) FAuthDigestStale = true;
        if (digest.Verdict != TDigestVerdict::dvAccepted) return false;
        user = std::move(digest.UserName);
        password = std::move(digest.Password);
      } else {
        return false;
      }
      if (!rule.CheckUserPassword(user, password)) return false;
      FAuth->UserName = std::move(user);
      return true;
    }
    case AuthNTLM: {
      if (!FNtlmSession) FNtlmSession = std::make_unique<NtlmServerSession>();
      if (HasScheme(authorization, "NTLM")) {
        FNtlmSession->ProcessMessage(std::string_view(authorization).substr(5), ruleName, lookup);
      }
      if (!FNtlmSession->IsAuthenticated(ruleName, lookup)) return false;
      FAuth->UserName = FNtlmSession->UserName();
      return true;
    }
    case AuthHTMLForm:
    case AuthHTMLFormVariant: {
      LoginSessionStore* store = FListenerThread.LoginSessions();
      std::string cookies = Head().Cookie;
      const std::string token = GetCookieValue(cookies, LoginCookieName, false);
      if (store == nullptr || token.empty()) return false;
      // Rule users are checked against their current password; machine accounts by name.
      std::optional<std::string> user = store->Check(
          token, ruleName, FRuleSnapshot.AuthType == AuthHTMLForm ? &lookup : nullptr, now);
      if (!user) return false;
      FAuth->UserName = std::move(*user);
      return true;
    }
    default:
      return false;
  }
}

AuthAnswerContext ReverseProxyClientClass::MakeAuthAnswerContext() {
  AuthAnswerContext ctx;
  ctx.Version = FVersion;
  ctx.AuthType = FRuleSnapshot.AuthType;
  ctx.Realm = FRequestHost.empty() ? LocalAddress() : FRequestHost;
  ctx.Https = FSite.Secure == 1;
  ctx.LocalPort = FSite.LocalPort;
  ctx.Path = FPath;
  ctx.RequestConnection = FKeepAlive ? "keep-alive" : "close";
  ctx.ServerString = FServerString;
  ctx.AdminEmailAddress = FSite.AdminEmailAddress;
  return ctx;
}

void ReverseProxyClientClass::Answer401() {
  FLogStatus = "401";
  if (FRuleSnapshot.DDoSEnabled) FListenerThread.Record4xxAnswer(ClientIP());
  ReleaseCacheObjects();
  if (FSocketError != 0 || FBodyError > 0) {
    OnSocketError();
    return;
  }
  if (FRequest->BodyExpected > FRequest->BodyReceived) {
    FKeepAlive = false;  // the rest of the body cannot be told from a next request
    FAnswer->CloseAfter = true;
  }
  AuthAnswerContext ctx = MakeAuthAnswerContext();
  const int type = FRuleSnapshot.AuthType;
  ReverseProxyURLPermissions* rule = FRuleSnapshot.Rule.get();
  if (type == AuthHTMLForm || type == AuthHTMLFormVariant) {
    const std::string formPath = rule != nullptr ? rule->GetAuthHTMLFormPath() : std::string();
    if (std::optional<std::string> form = ReadPageFile(formPath)) {
      FLogStatus = "200";
      SendAnswer("200", LoginFormHeader(ctx, form->size()), *form);
    } else {
      const AuthAnswer page = LoginFormConfigurationError(ctx, formPath);
      FLogStatus = page.LogStatus;
      SendAnswer(page.LogStatus, page.Header, page.Body);
    }
    return;
  }
  if (type == AuthDigest || type == AuthDigestAndBasic) {
    FAuthRealm = ctx.Realm;
    ctx.DigestChallenge = GenerateDigestChallenge();
    if (DigestNonceTable* nonces = FListenerThread.DigestNonces()) nonces->Issue(FAuthDigestServerNonce);
    FAuthDigestStale = false;
  } else if (type == AuthNTLM && FNtlmSession && FNtlmSession->State() == NtlmState::InProgress) {
    ctx.NtlmChallenge = FNtlmSession->ChallengeMessage();
  }
  const std::string pagePath = FSiteSettings != nullptr ? FSiteSettings->GetError401Page() : "";
  if (std::optional<std::string> page = ReadPageFile(pagePath)) {
    SendAnswer("401", Answer401HeaderForPage(ctx, page->size(), DocumentToContentType(pagePath)),
               *page);
    return;
  }
  const AuthAnswer answer = Answer401WithBuiltinPage(ctx);
  SendAnswer("401", answer.Header, answer.Body);
}

void ReverseProxyClientClass::BeginLoginPost() {
  const int64_t limit = FSite.MaxRequestSize > 0 ? FSite.MaxRequestSize : 32768;
  if (FRequest->BodyExpected > limit) {
    // A login form is small: a larger body is answered 413 and the connection closes; what the
    // client still sends of it is read and dropped, so the answer is not lost to a reset.
    RefuseFraming("413 Request Entity Too Large");
    return;
  }
  FAuth->LoginBody = true;
  FAuth->PostedBody.clear();
  FPhase = PhaseReceivingBody;
  ReceiveLoginFormBody();
}

void ReverseProxyClientClass::ReceiveLoginFormBody() {
  char buffer[4096];
  while (FRequest->BodyReceived < FRequest->BodyExpected) {
    const int64_t want = std::min<int64_t>(FRequest->BodyExpected - FRequest->BodyReceived,
                                           static_cast<int64_t>(sizeof buffer));
    const int n = Receive(buffer, static_cast<int>(want));
    if (n <= 0) {
      if (Paused()) Resume();  // the rest arrives with the next data-available event
      return;
    }
    FRequest->BodyReceived += n;
    AccountTransferredBytes(n);
    FAuth->PostedBody.append(buffer, static_cast<size_t>(n));
  }
  FAuth->LoginBody = false;
  FBodyError = 0;
  HandleLoginPost();
}

void ReverseProxyClientClass::HandleLoginPost() {
  if (FSocketError != 0 || FBodyError > 0) {
    OnSocketError();
    return;
  }
  LoginFormFields fields = ParseLoginFormBody(FAuth->PostedBody);
  FAuth->PostedBody.clear();
  ReverseProxyURLPermissions* rule = FRuleSnapshot.Rule.get();
  LoginSessionStore* store = FListenerThread.LoginSessions();
  if (rule == nullptr || store == nullptr) {
    SendLoginRedirect(std::string());
    return;
  }
  FAuth->UserName = fields.UserName;
  if (FRuleSnapshot.AuthType == AuthHTMLFormVariant) {
    // The machine's account check may take seconds (a PAM failure delay): it runs on the
    // pool and its answer comes back as WM_ACCOUNT_CHECKED.
    AccountCheckPool* pool = FListenerThread.AccountChecks();
    AccountCheckReply reply;
    reply.Window = Handle();
    reply.Msg = WM_ACCOUNT_CHECKED;
    reply.Tag = ++FAccountCheckTag;
    if (pool != nullptr &&
        pool->Submit(std::move(fields.UserName), std::move(fields.Password), reply)) {
      FAuth->AccountCheckPending = true;
      return;
    }
    SendLoginRedirect(std::string());
    return;
  }
  std::string token;
  if (rule->CheckUserPassword(fields.UserName, fields.Password)) {
    token = store->Create(fields.UserName, rule->GetRuleName(), fields.Password, std::time(nullptr));
  }
  SendLoginRedirect(token);
}

void ReverseProxyClientClass::OnAccountChecked(uint64_t tag, bool passed) {
  if (!FAuth->AccountCheckPending || tag != FAccountCheckTag || IsClosing()) return;
  FAuth->AccountCheckPending = false;
  LoginSessionStore* store = FListenerThread.LoginSessions();
  ReverseProxyURLPermissions* rule = FRuleSnapshot.Rule.get();
  std::string token;
  if (passed && store != nullptr && rule != nullptr) {
    token = store->Create(FAuth->UserName, rule->GetRuleName(), std::nullopt, std::time(nullptr));
  }
  SendLoginRedirect(token);
}

void ReverseProxyClientClass::SendLoginRedirect(const std::string& token) {
  const AuthAnswerContext ctx = MakeAuthAnswerContext();
  const std::string cookie =
      token.empty() ? std::string()
                    : LoginCookieValue(token, FRequest->RuleCookiePath, ctx.Https,
                                       std::time(nullptr) + LoginSessionLifetime);
  const AuthAnswer answer = LoginPostRedirect(ctx, LoginRedirectTarget(FParams), cookie);
  FLogStatus = answer.LogStatus;
  SendAnswer(answer.LogStatus, answer.Header, answer.Body);
}

}  // namespace zv
