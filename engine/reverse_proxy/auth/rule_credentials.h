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

#include "engine/proxy/auth/digest_credentials.h"

namespace zv {

class ReverseProxyURLPermissions;

// The password of the rule's user name (names compared without regard to case), or nothing
// when the rule has no such user.
std::optional<std::string> RuleUserPassword(ReverseProxyURLPermissions& rule,
                                            const std::string& user);

// CheckDigestCredentials with the rule's users as the list; a dvStale verdict makes the
// answer's challenge say stale=true.
DigestCheckResult CheckRuleDigest(std::string_view authorization, std::string_view method,
                                  std::string_view target, std::string_view secret,
                                  ReverseProxyURLPermissions& rule, DigestNonceTable* nonces,
                                  std::time_t now);

}  // namespace zv
