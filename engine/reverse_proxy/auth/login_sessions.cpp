/*
 * Keeps form logins alive between requests and handles the texts around them: cookie, posted form
 * and return address. Create files a session under a random token; Check turns the token back into
 * a user name and removes the session when its password no longer fits. FOrder lists the tokens
 * from oldest to newest and must name each session in FSessions, because MakeRoom finds what to
 * drop through it. Removal touches FSessions only and leaves the token in FOrder for MakeRoom.
 */
#include "engine/reverse_proxy/auth/login_sessions.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "engine/mtserver/http_util.h"

namespace zv {

namespace {

// Unpadded Base64url: safe in a cookie value and in a URL.
std::string Base64Url(std::string_view bytes) {
  std::string text = Base64Encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

bool IsTokenShaped(std::string_view token) {
  // 32 bytes give 44 Base64 characters including one "=", so 43 remain: (32 * 4 + 2) / 3 = 43.
  if (token.size() != (LoginTokenBytes * 4 + 2) / 3) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool IsPlainPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Unsigned, so that bytes from 0x80 up pass instead of comparing as negative values below 0x21.
  for (unsigned char c : path) {
    if (c < 0x21 || c == 0x7F || c == ';' || c == ',') return false;
  }
  return true;
}

}  // namespace

LoginSessionStore::LoginSessionStore(std::size_t capacity)
    : FCapacity(capacity == 0 ? 1 : capacity), FSecret(RandomBytes(32)) {}

std::string LoginSessionStore::FingerprintOf(const std::string& user,
                                             const std::string& password) const {
  std::string data = user;
  // Without the separator, "ab" with "c" and "a" with "bc" would give the same fingerprint.
  data += '\0';
  data += password;
  std::string mac = HmacSha256(FSecret, data);
  OPENSSL_cleanse(data.data(), data.size());
  return mac;
}

void LoginSessionStore::MakeRoom(std::time_t now) {
  // Every session lives equally long, so creation order is expiry order.
  while (!FOrder.empty()) {
    // With capacity 3 and three live sessions the oldest goes, 2 < 3 ends the loop, and the
    // insertion in Create brings the count back to 3.
    const auto it = FSessions.find(FOrder.front());
    if (it != FSessions.end() && it->second.Expires > now && FSessions.size() < FCapacity) break;
    if (it != FSessions.end()) FSessions.erase(it);
    FOrder.pop_front();
  }
  // Tokens of sessions removed by Check stay in FOrder until they reach its front; compact
  // when they outnumber the live ones.
  if (FOrder.size() > 2 * FCapacity) {
    // Filled from front to back, so the creation order survives.
    std::deque<std::string> live;
    for (std::string& token : FOrder) {
      if (FSessions.count(token) != 0) live.push_back(std::move(token));
    }
    FOrder.swap(live);
  }
}

std::string LoginSessionStore::Create(const std::string& user, const std::string& ruleName,
                                      const std::optional<std::string>& password, std::time_t now) {
  unsigned char random[LoginTokenBytes];
  if (RAND_bytes(random, sizeof random) != 1) return std::string();
  const std::string token =
      Base64Url(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  Session session{user, ruleName, password ? FingerprintOf(user, *password) : std::string(),
                  now + LoginSessionLifetime};
  // Map and deque change under one lock, so no other thread sees a session whose token is missing
  // from FOrder.
  std::lock_guard<std::mutex> lock(FLock);
  MakeRoom(now);
  FSessions[token] = std::move(session);
  FOrder.push_back(token);
  return token;
}

std::optional<std::string> LoginSessionStore::Check(std::string_view token,
                                                    const std::string& ruleName,
                                                    const LoginPasswordLookup* lookup,
                                                    std::time_t now) {
  if (!IsTokenShaped(token)) return std::nullopt;
  Session session;
  {
    std::lock_guard<std::mutex> lock(FLock);
    const auto it = FSessions.find(std::string(token));
    if (it == FSessions.end() || it->second.RuleName != ruleName) return std::nullopt;
    // A session created at 1000 expires at 4600 and is already refused at 4600.
    if (it->second.Expires <= now) {
      FSessions.erase(it);
      return std::nullopt;
    }
    // A copy, because another thread may erase the entry once the lock is released.
    session = it->second;
  }
  // The lookup takes the rule's users lock: never under FLock.
  bool valid;
  if (lookup == nullptr) {
    valid = session.Fingerprint.empty();
  } else {
    std::optional<std::string> password = (*lookup)(session.User);
    // An empty fingerprint must stop here: the comparison below reads as many bytes as the fresh
    // HMAC has.
    valid = password && !session.Fingerprint.empty();
    if (valid) {
      const std::string current = FingerprintOf(session.User, *password);
      valid = CRYPTO_memcmp(current.data(), session.Fingerprint.data(), current.size()) == 0;
    }
    if (password) OPENSSL_cleanse(password->data(), password->size());
  }
  if (!valid) {
    // Remove takes FLock itself, and the mutex is not recursive, so this call must stay outside
    // the locked block above.
    Remove(token);
    return std::nullopt;
  }
  return session.User;
}

void LoginSessionStore::Remove(std::string_view token) {
  std::lock_guard<std::mutex> lock(FLock);
  FSessions.erase(std::string(token));
}

std::size_t LoginSessionStore::Size() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FSessions.size();
}

std::string LoginCookieValue(std::string_view token, std::string_view rulePath, bool https,
                             std::time_t expiresUtc) {
  std::string value = "ZVRPAuthLogin=";
  value.append(token);
  value += "; PATH=";
  // A ";" inside the path would end this attribute and begin another.
  value.append(IsPlainPath(rulePath) ? rulePath : std::string_view("/"));
  if (https) value += "; SECURE";
  value += "; EXPIRES=" + RFC1123_Date(expiresUtc);
  value += "; HttpOnly; SameSite=Lax";
  return value;
}

LoginFormFields ParseLoginFormBody(std::string_view body) {
  LoginFormFields fields;
  constexpr std::string_view userKey = "Username=";
  constexpr std::string_view passwordKey = "&Password=";
  std::size_t at = body.find(userKey);
  if (at != std::string_view::npos) body.remove_prefix(at + userKey.size());
  at = body.find(passwordKey);
  if (at == std::string_view::npos) return fields;
  // Decoding comes after cutting, so encoded separators stay in the values:
  // "Username=a%26b&Password=c+d&x=1" gives "a&b" and "c d".
  fields.UserName = UrlDecode(body.substr(0, at), true);
  body.remove_prefix(at + passwordKey.size());
  at = body.find('&');
  if (at != std::string_view::npos) fields.Password = UrlDecode(body.substr(0, at), true);
  return fields;
}

std::string LoginRedirectTarget(std::string_view target) {
  if (target.empty() || target[0] != '/') return "/";
  // Browsers read "//name" and "/\name" as another host, not as a path of this site.
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return "/";
  for (unsigned char c : target) {
    if (c < 0x21 || c == 0x7F) return "/";
  }
  return std::string(target);
}

bool IsLoginFormAction(int authType, std::string_view path) {
  if (authType != 5 && authType != 6) return false;
  // In "/app/HTMLAuthLogin.do" the action is found at 4, and 4 + 17 equals the path's 21
  // characters.
  const std::size_t at = path.find(LoginFormAction);
  return at != std::string_view::npos && at + std::string_view(LoginFormAction).size() == path.size();
}

}  // namespace zv
