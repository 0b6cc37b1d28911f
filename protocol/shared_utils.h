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
// Whether a padded octet ("255") or range ("010-200") is not valid; a non-number counts as 500.
bool IsInvalidIPOctet(std::string_view padded);
// An address rule: four "."-separated parts, each (with "x"/"X" read as "0", a wildcard digit)
// a number below 256 of at most three characters, or a three-digit start, "-" and nothing or a
// number below 256 ("10.0.0.001-005", "192.168.1.x").
bool IsValidIPRule(std::string_view text);

}  // namespace zv
