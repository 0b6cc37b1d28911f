/*
 * Connects a URL rule's user list to the Digest check: CheckRuleDigest hands
 * CheckDigestCredentials a lookup that calls RuleUserPassword for the user name it is given.
 */
#include "engine/reverse_proxy/auth/rule_credentials.h"

#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"

namespace zv {

std::optional<std::string> RuleUserPassword(ReverseProxyURLPermissions& rule,
                                            const std::string& user) {
  // nullopt covers an empty name or an unknown user; a known user with an empty password still
  // yields an empty string.
  if (user.empty() || !rule.HasAuthUser(user)) return std::nullopt;
  return rule.GetUserPassword(user);
}

DigestCheckResult CheckRuleDigest(std::string_view authorization, std::string_view method,
                                  std::string_view target, std::string_view secret,
                                  ReverseProxyURLPermissions& rule, DigestNonceTable* nonces,
                                  std::time_t now) {
  return CheckDigestCredentials(
      authorization, method, target, secret,
      [&rule](const std::string& user) { return RuleUserPassword(rule, user); }, nonces, now);
}

}  // namespace zv
