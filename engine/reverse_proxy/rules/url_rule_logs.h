// Helpers of the URL rules' access and error logs (the writers themselves are members of
// ReverseProxyURLPermissions, built in url_rule_logs.cpp).
#pragma once

#include <string>

namespace zv {

// The W3C field names in switch order ("date" ... "cs(Referer)").
extern const char* const W3CLogFieldNames[22];

// The login cookie of the HTML form login; its value never reaches a log.
inline constexpr char LoginCookieName[] = "ZVRPAuthLogin";

// A logged text with every control character (bytes below 0x20 and 0x7F) written as "\xHH", so
// that text taken from a request can never start a forged log line.
std::string EscapeLogText(const std::string& text);

// The value logged for the W3C field "cs(Cookie)": the request's cookie text with the value of
// the login cookie replaced by "-". The log writers apply it to every line they write as well.
std::string W3CCookieFieldValue(const std::string& cookies);

}  // namespace zv
