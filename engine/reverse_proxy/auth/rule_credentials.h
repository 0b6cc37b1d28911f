// The credentials of a request judged against its URL rule's users: the password lookup the
// NTLM handshake and the login sessions use, and the Digest check with the nonces of the HTTP
// server framework (time stamp + HMAC under the listener's per-process secret).
//
// Threads: any; the rule's own users lock is taken inside its getters.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mtserver/http_auth.h"
#include "engine/reverse_proxy/auth/digest_nonces.h"

namespace zv {

class ReverseProxyURLPermissions;

// The password of the rule's user name (names compared without regard to case), or nothing
// when the rule has no such user.
std::optional<std::string> RuleUserPassword(ReverseProxyURLPermissions& rule,
                                            const std::string& user);

// The password of a user name of some user list, or nothing when it has no such user.
using UserPasswordLookup = std::function<std::optional<std::string>(const std::string& user)>;

// What a Digest "Authorization" value proves under a rule.
struct DigestCheckResult {
  TDigestVerdict Verdict = TDigestVerdict::dvRefused;
  std::string UserName;  // the digest user, when the value could be read
  std::string Password;  // the rule's password of the user, only when accepted
};

// Reads the Digest parameters of authorization, refuses a "uri" other than the request's
// target as sent (RFC 7616 section 3.4.6) and a nonce that the secret does not authenticate, and
// checks the response (empty body) with the rule's password of the user. A right response must
// carry qop and a nonce count the table accepts (a replayed count is refused). A right response
// to an aged nonce, or to one the table no longer holds, gives dvStale: the answer's challenge
// then says stale=true. Without a table nothing passes.
DigestCheckResult CheckRuleDigest(std::string_view authorization, std::string_view method,
                                  std::string_view target, std::string_view secret,
                                  ReverseProxyURLPermissions& rule, DigestNonceTable* nonces,
                                  std::time_t now);
// The same check against any user list: `lookup` gives the password of a user.
DigestCheckResult CheckDigestCredentials(std::string_view authorization, std::string_view method,
                                         std::string_view target, std::string_view secret,
                                         const UserPasswordLookup& lookup,
                                         DigestNonceTable* nonces, std::time_t now);

}  // namespace zv
