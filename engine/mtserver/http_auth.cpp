/*
 * Parses Basic and Digest credentials and runs the server side of a Digest exchange without
 * storing the nonces it issues. DigestChallengeParams issues a nonce that carries its own time
 * stamp and a keyed check value. When the client answers, ParseDigestAuthorization splits the
 * header into fields, VerifyDigestNonce recovers the stamp from the nonce, and
 * VerifyDigestResponse checks the response and then the age. The same secret must serve both ends,
 * so nonces made under another secret are not recognised.
 */
#include "engine/mtserver/http_auth.h"

#include <openssl/crypto.h>

#include "engine/mtserver/http_util.h"
#include "platform/vcl/ascii.h"

namespace zv {

namespace {

constexpr std::size_t NonceStampBytes = 8;
constexpr std::size_t NonceSaltBytes = 8;
constexpr std::size_t NonceMacBytes = 16;
// 8 + 8 + 16 = 32 bytes, sent as 64 hexadecimal digits.
constexpr std::size_t NonceBytes = NonceStampBytes + NonceSaltBytes + NonceMacBytes;
constexpr std::string_view NonceMacLabel = "zv-digest-nonce";

// The label goes in front of the signed bytes, so this value differs from a plain HMAC of the same
// bytes under the same secret. Only the first 16 of the 32 HMAC bytes are kept.
std::string NonceMac(std::string_view secret, std::string_view stampAndSalt) {
  std::string data(NonceMacLabel);
  data.append(stampAndSalt);
  return HmacSha256(secret, data).substr(0, NonceMacBytes);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

}  // namespace

bool ParseBasicAuthorization(std::string_view value, std::string& user, std::string& password) {
  if (value.size() < 6 || !platform::AsciiStartsWithNoCase(value, "basic ")) return false;
  const std::optional<std::string> decoded = Base64Decode(value.substr(6));
  if (!decoded || decoded->empty()) return false;
  const std::size_t colon = decoded->find(':');
  // Without a colon the whole text is the user name and the password is empty, which still counts
  // as success; the caller has to judge the empty password.
  if (colon == std::string::npos) {
    user = *decoded;
    password.clear();
  } else {
    user = decoded->substr(0, colon);
    password = decoded->substr(colon + 1);
  }
  return true;
}

bool ParseDigestAuthorization(std::string_view value, THttpDigestParams& params) {
  if (value.size() < 7 || !platform::AsciiStartsWithNoCase(value, "digest ")) return false;
  std::string_view rest = value.substr(7);
  // Fields are collected in a local copy, so params stays untouched when the header turns out to
  // be malformed.
  THttpDigestParams p;
  while (true) {
    SkipBlanks(rest);
    // Runs of commas are skipped, which allows empty list elements and also consumes the comma
    // left in front of the next pair.
    while (!rest.empty() && rest.front() == ',') {
      rest.remove_prefix(1);
      SkipBlanks(rest);
    }
    if (rest.empty()) break;
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = rest.substr(0, eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    rest.remove_prefix(eq + 1);
    SkipBlanks(rest);
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      bool closed = false;
      while (!rest.empty()) {
        char c = rest.front();
        rest.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote joins the value
        // instead of ending it.
        if (c == '\\' && !rest.empty()) {
          c = rest.front();
          rest.remove_prefix(1);
        }
        val += c;
      }
      if (!closed) return false;
    } else {
      // An unquoted value runs to the next comma or, without one, to the end of the text. The
      // comma stays in rest for the next pass.
      const std::size_t end = rest.find(',');
      std::string_view token = rest.substr(0, end);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      val.assign(token);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    static const struct {
      const char* Name;
      std::string THttpDigestParams::*Field;
    } Fields[] = {
        {"username", &THttpDigestParams::UserName}, {"realm", &THttpDigestParams::Realm},
        {"nonce", &THttpDigestParams::Nonce},       {"uri", &THttpDigestParams::Uri},
        {"qop", &THttpDigestParams::Qop},           {"nc", &THttpDigestParams::Nc},
        {"cnonce", &THttpDigestParams::Cnonce},     {"response", &THttpDigestParams::Response},
        {"opaque", &THttpDigestParams::Opaque},     {"algorithm", &THttpDigestParams::Alg},
    };
    // Names outside the table are ignored, and a repeated name overwrites the earlier value.
    for (const auto& f : Fields) {
      if (platform::AsciiEqualNoCase(name, f.Name)) {
        p.*(f.Field) = std::move(val);
        break;
      }
    }
  }
  if (p.UserName.empty() || p.Nonce.empty() || p.Response.empty()) return false;
  params = std::move(p);
  return true;
}

std::string MakeDigestNonce(std::string_view secret, std::time_t now) {
  std::string raw(NonceStampBytes, '\0');
  const uint64_t stamp = static_cast<uint64_t>(now);
  for (std::size_t i = 0; i < NonceStampBytes; ++i) {
    // Most significant byte first: a stamp of 258 ends in the bytes 1 and 2. VerifyDigestNonce
    // reads them back in the same order.
    raw[i] = static_cast<char>((stamp >> (8 * (NonceStampBytes - 1 - i))) & 0xff);
  }
  raw += RandomBytes(NonceSaltBytes);
  // At this point raw holds exactly stamp and salt, the part that VerifyDigestNonce signs again
  // for its comparison.
  raw += NonceMac(secret, raw);
  return HexText(raw);
}

std::optional<std::time_t> VerifyDigestNonce(std::string_view secret, std::string_view nonce) {
  // The exact length is required before decoding, since the loop below reads 64 digits without
  // further bounds checks.
  if (secret.empty() || nonce.size() != NonceBytes * 2) return std::nullopt;
  std::string raw(NonceBytes, '\0');
  for (std::size_t i = 0; i < NonceBytes; ++i) {
    const int hi = HexValue(nonce[2 * i]);
    const int lo = HexValue(nonce[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw[i] = static_cast<char>(hi * 16 + lo);
  }
  const std::string_view signedPart(raw.data(), NonceStampBytes + NonceSaltBytes);
  const std::string mac = NonceMac(secret, signedPart);
  if (CRYPTO_memcmp(mac.data(), raw.data() + NonceStampBytes + NonceSaltBytes, NonceMacBytes) != 0) {
    return std::nullopt;
  }
  uint64_t stamp = 0;
  for (std::size_t i = 0; i < NonceStampBytes; ++i) {
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or above would
    // otherwise be sign-extended and overwrite the higher bits of the stamp.
    stamp = (stamp << 8) | static_cast<unsigned char>(raw[i]);
  }
  // The age is not judged here; an old but genuine nonce still yields its stamp, which lets
  // VerifyDigestResponse answer dvStale.
  return static_cast<std::time_t>(stamp);
}

std::string DigestExpectedResponse(const THttpDigestParams& params, std::string_view method,
                                   std::string_view password, std::string_view body) {
  std::string a1 = params.UserName + ":" + params.Realm + ":";
  a1.append(password);
  std::string ha1;
  // The session variant hashes the raw digest bytes of the credentials, not their hexadecimal
  // text, together with both nonces.
  if (platform::AsciiEqualNoCase(params.Alg, "md5-sess")) {
    ha1 = Md5Hex(Md5Raw(a1) + ":" + params.Nonce + ":" + params.Cnonce);
  } else {
    ha1 = Md5Hex(a1);
  }
  std::string a2(method);
  a2 += ":" + params.Uri;
  // With "auth-int" the body becomes part of the hash, so the caller must pass the complete body;
  // for other values it is ignored.
  if (platform::AsciiEqualNoCase(params.Qop, "auth-int")) a2 += ":" + Md5Hex(body);
  const std::string ha2 = Md5Hex(a2);
  return Md5Hex(ha1 + ":" + params.Nonce + ":" + params.Nc + ":" + params.Cnonce + ":" +
                params.Qop + ":" + ha2);
}

TDigestVerdict VerifyDigestResponse(const THttpDigestParams& params, std::string_view method,
                                    std::string_view password, std::string_view body,
                                    std::time_t nonceStamp, std::time_t now) {
  if (password.empty()) return TDigestVerdict::dvRefused;
  const std::string expected = DigestExpectedResponse(params, method, password, body);
  // Lower-cased because the expected text is lower case and a client may send capital digits.
  const std::string given = platform::AsciiLowerCopy(params.Response);
  // The sizes are compared first, as CRYPTO_memcmp reads the same number of bytes from both
  // buffers.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return TDigestVerdict::dvRefused;
  }
  // Age counts only after the response proved right, so a wrong password is refused and not called
  // stale. The lifetime is 216000 seconds: a nonce stamped 1000 is accepted at 217000 and stale at
  // 217001.
  if (now > nonceStamp + HttpDigestNonceLifetime) return TDigestVerdict::dvStale;
  return TDigestVerdict::dvAccepted;
}

const char* DigestQopText(TAuthDigestMethod method) {
  switch (method) {
    case TAuthDigestMethod::daAuthInt: return "auth-int";
    case TAuthDigestMethod::daBoth: return "auth,auth-int";
    case TAuthDigestMethod::daAuth: break;
  }
  return "auth";
}

std::string DigestChallengeParams(TAuthDigestMethod method, std::string_view secret,
                                  std::string_view realm, bool stale, std::time_t now,
                                  std::string& nonce, std::string& opaque) {
  // Both values go back to the caller as well as into the text, so it can compare them with the
  // client's answer.
  nonce = MakeDigestNonce(secret, now);
  opaque = RandomAlnum(HttpDigestOpaqueLength);
  std::string text = "realm=" + QuoteString(realm);
  text += ", qop=" + QuoteString(DigestQopText(method));
  text += ", nonce=" + QuoteString(nonce);
  text += ", opaque=" + QuoteString(opaque);
  if (stale) text += ", stale=\"true\"";
  return text;
}

}  // namespace zv
