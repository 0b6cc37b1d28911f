// Helpers of the access and error logs both proxies write (a URL rule's writers themselves are
// members of ReverseProxyURLPermissions, built in url_rule_log_writers.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace zv {

// Number of W3C extended log fields a log can switch on.
inline constexpr int W3CLogFieldCount = 22;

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

// What reaches a log: control characters escaped and the login cookie's value hidden, whoever
// composed the line.
std::string LoggableLine(const std::string& line);

// Screen logs (every proxy's live view): entries "stamp*line" in time order. Adding drops the
// oldest entry first once more than 400 are held; reading gives, as comma text, the lines of
// the entries stamped later than `stamp`. The caller holds the log's lock.
void AddStampedLine(std::deque<std::string>& lines, const std::string& line);
std::string StampedLinesSince(const std::deque<std::string>& lines, int64_t stamp);

// The four header lines of a W3C extended log ("#Software: " + software, "#Version: 1.0",
// "#Date: ...", "#Fields: " and the names of the 22 `fields` switched on), and the lines joined
// with CR LF (no line end after the last).
std::vector<std::string> W3CHeaderLines(const bool* fields, const std::string& software);
std::string JoinLogHeader(const std::vector<std::string>& lines);

}  // namespace zv
