/*
 * Judges a Digest "Authorization" value in steps, each of which can end the check: parsing,
 * target, nonce, user, response and last the nonce count. The verdict starts as dvRefused, so
 * every early return refuses.
 */
#include "engine/proxy/auth/digest_credentials.h"

#include <openssl/crypto.h>

namespace zv {

DigestCheckResult CheckDigestCredentials(std::string_view authorization, std::string_view method,
                                         std::string_view target, std::string_view secret,
                                         const UserPasswordLookup& lookup,
                                         DigestNonceTable* nonces, std::time_t now) {
  DigestCheckResult result;
  THttpDigestParams params;
  if (!ParseDigestAuthorization(authorization, params)) return result;
  // Set before any check passes, so a refused result can carry a name that is not proven.
  result.UserName = params.UserName;
  // The response covers "uri": credentials for one target never open another.
  if (params.Uri != target || nonces == nullptr) return result;
  const std::optional<std::time_t> stamp = VerifyDigestNonce(secret, params.Nonce);
  if (!stamp) return result;
  std::optional<std::string> password = lookup(params.UserName);
  if (!password) return result;
  result.Verdict = VerifyDigestResponse(params, method, *password, {}, *stamp, now);
  // Our challenges always offer qop: only its nonce count tells a replay from a new request.
  if (result.Verdict == TDigestVerdict::dvAccepted) {
    if (params.Qop.empty()) {
      result.Verdict = TDigestVerdict::dvRefused;
    } else {
      // The count is used up only after the response proved right, so a wrong password never
      // raises the nonce's highest count.
      switch (nonces->Use(params.Nonce, params.Nc)) {
        case DigestNonceUse::Accepted: break;
        case DigestNonceUse::Replayed: result.Verdict = TDigestVerdict::dvRefused; break;
        case DigestNonceUse::Unknown: result.Verdict = TDigestVerdict::dvStale; break;
      }
    }
  }
  if (result.Verdict == TDigestVerdict::dvAccepted) {
    result.Password = std::move(*password);
  } else {
    // Wipes the looked-up password when it is not handed on; OPENSSL_cleanse is not optimized away
    // as a plain memset could be.
    OPENSSL_cleanse(password->data(), password->size());
  }
  return result;
}

}  // namespace zv
