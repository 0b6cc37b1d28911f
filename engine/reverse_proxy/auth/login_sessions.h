// The HTML form login of URL rules (authentication types 5 and 6): the session store behind the
// "ZVRPAuthLogin" cookie, the cookie itself, the reading of the login post and the check of the
// address the browser is sent back to.
//
// The cookie holds a random token only; the store maps it to the user, the rule and a
// fingerprint of the password that was checked at the login post. A token passes while it has
// not expired, for its own rule, and while the user still has the same password there.
//
// Threads: the store is shared by the workers of one site; every member takes FLock (a leaf
// lock: nothing else is locked while it is held, and no callback runs under it). The free
// functions keep no state.
#pragma once

#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zv {

// The action every login form posts to, followed by "?" and the address to return to.
inline constexpr char LoginFormAction[] = "/HTMLAuthLogin.do";
// A login lasts one hour, in the browser and in the store.
inline constexpr std::time_t LoginSessionLifetime = 3600;
// Sessions kept per site; the oldest give way beyond it.
inline constexpr std::size_t LoginSessionDefaultCapacity = 10000;
// Random bytes of a token; the token is their unpadded Base64url form.
inline constexpr std::size_t LoginTokenBytes = 32;

// The current password of a rule user, or nothing when the rule has no such user.
using LoginPasswordLookup = std::function<std::optional<std::string>(const std::string& user)>;

class LoginSessionStore {
 public:
  explicit LoginSessionStore(std::size_t capacity = LoginSessionDefaultCapacity);
  LoginSessionStore(const LoginSessionStore&) = delete;
  LoginSessionStore& operator=(const LoginSessionStore&) = delete;

  // A new session of user under ruleName, valid until now + LoginSessionLifetime. password is
  // the one just checked; only its keyed fingerprint is kept. Without a password (accounts of
  // the machine, whose passwords the engine cannot read) the session is bound to user and rule
  // only. Returns the token, or empty when the random source failed.
  std::string Create(const std::string& user, const std::string& ruleName,
                     const std::optional<std::string>& password, std::time_t now);

  // The user of a live session of token under ruleName. With a lookup (rule users) the user's
  // current password must still give the fingerprint kept; a session created without a
  // password never passes a check with a lookup, nor one with a password a check without. A
  // session that fails for its own rule (expired, user removed, password changed) is dropped.
  std::optional<std::string> Check(std::string_view token, const std::string& ruleName,
                                   const LoginPasswordLookup* lookup, std::time_t now);

  void Remove(std::string_view token);
  std::size_t Size() const;

 private:
  struct Session {
    std::string User;
    std::string RuleName;
    std::string Fingerprint;  // empty: created without a password
    std::time_t Expires = 0;
  };
  std::string FingerprintOf(const std::string& user, const std::string& password) const;
  // Drops expired sessions and, while the store is full, the oldest. Caller holds FLock.
  void MakeRoom(std::time_t now);

  const std::size_t FCapacity;
  std::string FSecret;  // random per store; keys the password fingerprints
  mutable std::mutex FLock;  // guards FSessions and FOrder
  std::unordered_map<std::string, Session> FSessions;
  std::deque<std::string> FOrder;  // tokens in creation order (may name removed sessions)
};

// The "Set-Cookie" value of a new login: the token, the rule's path, the expiry, HttpOnly,
// SameSite=Lax and, on HTTPS connections, SECURE. A path that is not a plain absolute path
// (control characters, ";" or ",") is written as "/".
std::string LoginCookieValue(std::string_view token, std::string_view rulePath, bool https,
                             std::time_t expiresUtc);

// The fields of a login post: the text after "Username=" up to "&Password=", and after that up
// to the next "&", each URL-decoded ("+" is a blank). A field not found stays empty.
struct LoginFormFields {
  std::string UserName;
  std::string Password;
};
LoginFormFields ParseLoginFormBody(std::string_view body);

// Where a browser goes after a login post: the query of the form's action when it is a path of
// this site (starts with "/" but not "//" or "/\", no blank or control character), else "/".
std::string LoginRedirectTarget(std::string_view target);

// True when the rule's type is a form login (5, 6) and path ends with the form action, which
// occurs nowhere before that end.
bool IsLoginFormAction(int authType, std::string_view path);

}  // namespace zv
