// Small HTTP text helpers of the server framework: URL coding, path normalisation and
// confinement, HTML escaping, the content-type table, dates, and the OpenSSL-backed
// Base64, MD5, HMAC and random helpers the authentication code uses.
// Free functions without state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// Percent-encodes every byte outside the URL's unreserved set (letters, digits, "-", "_",
// ".", "~"), so a UTF-8 file name becomes a safe link segment.
std::string UrlEncode(std::string_view text);

// Decodes "%XX" escapes; a "%" not followed by two hexadecimal digits is kept as it is.
// With plusIsSpace, "+" becomes a space (form data); in paths it stays "+".
std::string UrlDecode(std::string_view text, bool plusIsSpace = false);

// Makes a "/" path absolute (a relative one is taken from the working folder) and folds
// ".", ".." and repeated "/" away; ".." never climbs above "/". A trailing "/" is dropped
// except for the root.
std::string AbsolutisePath(std::string_view path);

// True when path is the folder root itself or lies below it, comparing whole "/" segments
// (root "/www" contains "/www/a" but not "/wwwx").
bool PathIsInside(std::string_view root, std::string_view path);

// Escapes the five characters that are special in HTML text and attribute values.
std::string TextToHtmlText(std::string_view text);

// The content type sent for a file, chosen by its extension (any case).
const char* DocumentToContentType(std::string_view fileName);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a moment given as seconds since 1970 (UTC).
std::string RFC1123_Date(std::time_t utc);

// Base64 (standard alphabet, padded). Decoding ignores surrounding blanks and returns
// nothing for text that is not Base64.
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

// MD5 of data as 32 lower-case hexadecimal digits, and as its 16 raw bytes.
std::string Md5Hex(std::string_view data);
std::string Md5Raw(std::string_view data);

// HMAC-SHA256 of data under key, 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// Bytes from the cryptographic random source (OpenSSL's DRBG).
std::string RandomBytes(std::size_t count);

// count characters drawn uniformly from the letters and digits, from the random source.
std::string RandomAlnum(std::size_t count);

// Lower-case hexadecimal form of bytes.
std::string HexText(std::string_view bytes);

// A header parameter value as an RFC 9110 quoted-string: quotes around it, "\" before
// every "\" and double quote; control characters other than tab are dropped.
std::string QuoteString(std::string_view text);

}  // namespace zv
