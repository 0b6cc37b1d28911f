// HTTP Basic and Digest credentials: parsing the "Authorization:" value, the Digest
// response computation (MD5, RFC 2617) and the server's time-stamped, HMAC-authenticated
// nonces. Free functions; the connection class keeps the per-request fields.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

enum class TAuthType { atNone, atBasic, atDigest, atNtlm };
enum class TAuthDigestMethod { daAuth, daAuthInt, daBoth };

// Size of the per-server Digest secret drawn from the random source at every start.
inline constexpr std::size_t HttpDigestSecretSize = 32;
// Length of the opaque value of a Digest challenge.
inline constexpr std::size_t HttpDigestOpaqueLength = 34;
// A correct answer to a nonce older than this is refused as stale (2.5 days).
inline constexpr std::time_t HttpDigestNonceLifetime = 3600 * 60;

struct THttpDigestParams {
  std::string UserName, Realm, Nonce, Uri, Qop, Nc, Cnonce, Response, Opaque, Alg;
};

// Basic credentials: "basic " (any case) then Base64 of "user:password". False when the
// value is not Basic or decodes to nothing; further colons belong to the password.
bool ParseBasicAuthorization(std::string_view value, std::string& user, std::string& password);

// Digest credentials: "digest " (any case) then name=value pairs, values as tokens or
// quoted-strings with "\" escapes. False unless username, nonce and response are present.
bool ParseDigestAuthorization(std::string_view value, THttpDigestParams& params);

// A nonce carrying its issue time, authenticated with HMAC-SHA256 under secret.
std::string MakeDigestNonce(std::string_view secret, std::time_t now);
// The issue time of a nonce made under secret; nothing for any other text.
std::optional<std::time_t> VerifyDigestNonce(std::string_view secret, std::string_view nonce);

// The response a client holding password must send (32 lower-case hexadecimal digits).
// body is hashed for qop "auth-int"; "md5-sess" follows RFC 2617's reference code.
std::string DigestExpectedResponse(const THttpDigestParams& params, std::string_view method,
                                   std::string_view password, std::string_view body);

// The judgement of a Digest response against a password.
enum class TDigestVerdict {
  dvRefused,   // wrong response (or no password)
  dvAccepted,  // right response to a fresh nonce
  dvStale,     // right response to a nonce older than HttpDigestNonceLifetime: challenge anew
               // with stale=true
};
// Compares the client's response (constant time) with the one password gives, then judges the
// age of the nonce, whose issue time nonceStamp the caller took from VerifyDigestNonce.
TDigestVerdict VerifyDigestResponse(const THttpDigestParams& params, std::string_view method,
                                    std::string_view password, std::string_view body,
                                    std::time_t nonceStamp, std::time_t now);

// Challenge parameters written after "Digest ": realm, qop, nonce, opaque and, when stale,
// stale. The new nonce and opaque are returned through the out arguments.
std::string DigestChallengeParams(TAuthDigestMethod method, std::string_view secret,
                                  std::string_view realm, bool stale, std::time_t now,
                                  std::string& nonce, std::string& opaque);

// "auth", "auth-int" or "auth,auth-int".
const char* DigestQopText(TAuthDigestMethod method);

}  // namespace zv
