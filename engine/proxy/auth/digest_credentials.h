// The Digest check of a request's credentials against a user list, with the nonces of the HTTP
// server framework (time stamp + HMAC under the listener's per-process secret): what both
// proxies' logins use. A URL rule's users are checked through rule_credentials.h.
//
// Threads: any; the lookup takes whatever lock its list needs.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mtserver/http_auth.h"
#include "engine/proxy/auth/digest_nonces.h"

namespace zv {

// The password of a user name of some user list, or nothing when it has no such user.
using UserPasswordLookup = std::function<std::optional<std::string>(const std::string& user)>;

// What a Digest "Authorization" value proves.
struct DigestCheckResult {
  TDigestVerdict Verdict = TDigestVerdict::dvRefused;
  std::string UserName;  // the digest user, when the value could be read
  std::string Password;  // the user's password, only when accepted
};

// Reads the Digest parameters of authorization, refuses a "uri" other than the request's
// target as sent (RFC 7616 section 3.4.6) and a nonce that the secret does not authenticate, and
// checks the response (empty body) with `lookup`'s password of the user. A right response must
// carry qop and a nonce count the table accepts (a replayed count is refused). A right response
// to an aged nonce, or to one the table no longer holds, gives dvStale. Without a table nothing
// passes.
DigestCheckResult CheckDigestCredentials(std::string_view authorization, std::string_view method,
                                         std::string_view target, std::string_view secret,
                                         const UserPasswordLookup& lookup,
                                         DigestNonceTable* nonces, std::time_t now);

}  // namespace zv
