// The common functions the engine and the administration program both call: one source for
// both, so a stored password, an address rule or a byte count reads the same on either side.
//
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zv {

// ("a", "/b") -> "a/b", ("", "b") -> "/b": "base" with one trailing "/" ensured, then "tail"
// without one leading "/" (server entries and URL paths, joined the same on either side).
std::string JoinURLPath(std::string_view base, std::string_view tail);

// Every byte b replaced by 255 - b; its own inverse. The stored form of password-like
// settings ("abc" is stored as the bytes 9E 9D 9C).
std::string InvertTextBytes(std::string_view text);

// "123Bytes" (exact) or "0KB"/"1KB" below 1 KiB; "12KB" or "12.50KB" (exact) below 1 MiB;
// above that "1.50MB", "GB", "TB", "PB" with two decimals and "," thousand separators.
std::string FormatByteSize(bool exact, int64_t bytes);

// The text before the first "."; `text` keeps what follows it (or becomes empty).
std::string FetchDotPart(std::string& text);
// A padded part's number; 500 (never an octet) for anything that is not one to three digits.
int OctetNumber(std::string_view text);
// Whether a padded octet ("255") or range ("010-200") is not valid: a number of 256 or more, a
// range whose start or end is not a number below 256 (an empty end included) or whose end is
// below its start; a non-number counts as 500.
bool IsInvalidIPOctet(std::string_view padded);
// An address rule, the one check of every client-address list (the engine's commands and
// settings files, the console's editor): four "."-separated parts, each (with "x"/"X" read as
// "0") a number below 256 of one to three characters, or a range: a start of exactly three
// characters, "-" and an end of one to three characters, both below 256 and the end not below
// the start ("10.0.0.001-020", "192.168.1.x"). Where the list matches, an "x" is any digit: the
// part covers the numbers from its text with each "x" read as 0 to its text with each read as 9
// ("x" 0-9, "1x" 10-19, "xxx" all).
bool IsValidIPRule(std::string_view text);
// The shape IsValidIPRule takes, in words, for the messages that refuse an address rule.
inline constexpr char kIPRuleShape[] =
    "four dot-separated parts, each a number below 256 (\"x\" for any digit) or a range with a "
    "three-digit start such as \"001-020\"";

}  // namespace zv
