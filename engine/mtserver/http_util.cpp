/*
 * Stateless text helpers for an HTTP server: URL escaping, path folding and confinement, HTML and
 * header quoting, content types, dates, and wrappers over OpenSSL for Base64, digests and random
 * data. Each function builds its result in a local string and returns it by value, so nothing
 * mutable is shared between calls. Path confinement takes two steps: AbsolutisePath folds a path
 * first, then PathIsInside compares the folded text with a root. Failures of the digest, HMAC and
 * random calls are thrown as std::runtime_error, while undecodable Base64 gives an empty optional.
 */
#include "engine/mtserver/http_util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "platform/vcl/ascii.h"

namespace zv {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// Falls back to "/" when getcwd fails, for example because the folder was removed, so callers
// still get an absolute path.
std::string WorkingFolder() {
  std::vector<char> buf(PATH_MAX);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "/";
  return buf.data();
}

}  // namespace

std::string UrlEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes above 127 shift and mask to table indexes from 0 to 15: the UTF-8
  // bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    if (platform::IsUriUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HexDigits[c >> 4];
      out += HexDigits[c & 15];
    }
  }
  return out;
}

// One pass over the input, and decoded characters are not looked at again: "%2541" gives "%41",
// not "A". Decoding the result a second time would change its meaning. "%00" yields a NUL byte
// inside the string.
std::string UrlDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie within the text: in "%4" the test 0 + 2 < 2 fails and the "%" is copied
    // as it stands.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = platform::AsciiHexValue(text[i + 1]);
      const int lo = platform::AsciiHexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

// Works on the text alone: no file needs to exist and symbolic links are not resolved.
// "/a/./b//../c/" pushes a and b, drops b at "..", pushes c and gives "/a/c".
std::string AbsolutisePath(std::string_view path) {
  std::string full;
  if (path.empty() || path.front() != '/') {
    full = WorkingFolder();
    full += '/';
  }
  full.append(path);
  // The segments are views into full, which must not change until out has been built.
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  if (parts.empty()) return "/";
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out.append(seg);
  }
  return out;
}

// A plain text comparison, so pass paths already folded by AbsolutisePath: "/www/../etc" starts
// with "/www/" and would count as inside "/www".
bool PathIsInside(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // The root folder needs its own case: the boundary test below would look for a second "/" at
  // index 1 and refuse "/a".
  if (root == "/") return !path.empty() && path.front() == '/';
  if (path.size() < root.size() || path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string TextToHtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// Only the text after the last dot counts, so "a.tar.gz" is looked up as "gz" and gets the default
// type. The result points to static storage and is never null.
const char* DocumentToContentType(std::string_view fileName) {
  static const struct {
    const char* Ext;
    const char* Type;
  } Table[] = {
      {"htm", "text/html"},
      {"html", "text/html"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"txt", "text/plain"},
      {"css", "text/css"},
      {"wav", "audio/x-wav"},
      {"ico", "image/x-icon"},
      {"wml", "text/vnd.wap.wml"},
      {"wbmp", "image/vnd.wap.wbmp"},
      {"wmlc", "application/vnd.wap.wmlc"},
      {"wmlscript", "text/vnd.wap.wmlscript"},
      {"wmlscriptc", "application/vnd.wap.wmlscriptc"},
      {"pdf", "application/pdf"},
  };
  const std::size_t slash = fileName.rfind('/');
  const std::size_t dot = fileName.rfind('.');
  // A dot before the last "/" belongs to a folder name: "/v1.txt/readme" has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = fileName.substr(dot + 1);
    for (const auto& row : Table) {
      if (platform::AsciiEqualNoCase(ext, row.Ext)) return row.Type;
    }
  }
  return "application/binary";
}

std::string RFC1123_Date(std::time_t utc) {
  // Fixed English names, since HTTP dates must not follow the process locale as strftime would.
  static const char* const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // Fails when the year does not fit in tm_year; the caller then gets an empty string.
  if (::gmtime_r(&utc, &tm) == nullptr) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %2.2d %s %4.4d %2.2d:%2.2d:%2.2d GMT", Days[tm.tm_wday],
                tm.tm_mday, Months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string Base64Encode(std::string_view data) {
  // Four characters for every started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock itself trims white space and line ends, so they are refused here first; the
  // length checked above is then the length decoded.
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as data; drop one byte per "=".
  std::size_t len = static_cast<std::size_t>(n);
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  // "QQ==" decodes to 3 bytes with 2 of padding, leaving the single byte "A".
  out.resize(len >= pad ? len - pad : 0);
  return out;
}

std::string Md5Raw(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 unavailable");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Md5Hex(std::string_view data) { return HexText(Md5Raw(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len) == nullptr) {
    throw std::runtime_error("HMAC unavailable");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string RandomBytes(std::size_t count) {
  std::string out(count, '\0');
  // A count of 0 returns an empty string without asking the random source.
  if (count != 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("random source unavailable");
  }
  return out;
}

std::string RandomAlnum(std::size_t count) {
  static constexpr char Alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(count);
  // About 3 in 100 bytes are rejected (8 of 256), so one draw often falls short and another full
  // batch is taken; its surplus is discarded.
  while (out.size() < count) {
    for (unsigned char b : RandomBytes(count)) {
      // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
      if (b < 248 && out.size() < count) out += Alphabet[b % 62];
    }
  }
  return out;
}

std::string HexText(std::string_view bytes) {
  static constexpr char Lower[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += Lower[c >> 4];
    out += Lower[c & 15];
  }
  return out;
}

std::string QuoteString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Dropping CR and LF keeps the quoted value on one header line. The unsigned copy lets bytes
    // above 127 through, which a signed char would compare as below 32.
    if ((u < 32 && c != '\t') || u == 127) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace zv
