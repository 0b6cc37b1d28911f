/*
 * Reads and edits header blocks, cookie texts and content types in place as plain text, with no
 * parsed form kept between calls. FindHeaderField is the base: the read, remove and set functions
 * all work from the line offset it returns, so they agree on what counts as a field and touch only
 * the first one of a name. Edits shift the text, so an offset found earlier is stale after them.
 */
#include "engine/core/header_utils.h"

#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

size_t FindHeaderField(std::string_view block, std::string_view name) {
  if (name.empty()) return std::string_view::npos;
  size_t lineStart = 0;
  while (lineStart < block.size()) {
    const std::string_view rest = block.substr(lineStart);
    // The strict size comparison guarantees that the character at name.size() exists before it is
    // tested for the colon.
    if (rest.size() > name.size() && rest[name.size()] == ':' &&
        platform::SameText(rest.substr(0, name.size()), name))
      return lineStart;
    const size_t lf = block.find('\n', lineStart);
    if (lf == std::string_view::npos) break;
    lineStart = lf + 1;
  }
  return std::string_view::npos;
}

std::string GetHeaderFieldValue(std::string_view block, std::string_view name) {
  const size_t at = FindHeaderField(block, name);
  if (at == std::string_view::npos) return {};
  size_t from = at + name.size() + 1;
  while (from < block.size() && IsBlank(block[from])) ++from;
  size_t to = block.find('\n', from);
  // Trimming stops at `from`, so a field with nothing but blanks before its CR LF gives an empty
  // value.
  if (to == std::string_view::npos) to = block.size();
  while (to > from && (IsBlank(block[to - 1]) || block[to - 1] == '\r')) --to;
  return std::string(block.substr(from, to - from));
}

void RemoveHeaderField(std::string_view name, std::string& block) {
  const size_t at = FindHeaderField(block, name);
  if (at == std::string::npos) return;
  const size_t lf = block.find('\n', at);
  if (lf == std::string::npos) return;
  block.erase(at, lf - at + 1);
}

void SetHeaderField(std::string_view name, std::string_view value, bool replace, std::string& block,
                    bool add) {
  const size_t at = FindHeaderField(block, name);
  const std::string line = std::string(name) + ": " + std::string(value) + "\r\n";
  // With `add` and no `replace` a second line of the same name is written, as repeated fields
  // need.
  if (at == std::string::npos || (add && !replace)) {
    // Drops only the CR LF of the empty line: "A: 1\r\n\r\n" becomes "A: 1\r\n". This happens even
    // for an empty value, and the empty line is not put back, so the caller ends the block again.
    if (block.size() > 4 && block.compare(block.size() - 4, 4, "\r\n\r\n") == 0)
      block.resize(block.size() - 2);
    if (value.empty()) return;
    if (platform::SameText(name, "content-length")) {
      const size_t firstEnd = block.find("\r\n");
      if (firstEnd != std::string::npos) {
        block.insert(firstEnd + 2, line);
        return;
      }
    }
    // A block whose last line lacks its CR LF gets one, so the new field stays its own line.
    if (!block.empty() && block.back() != '\n') block += "\r\n";
    block += line;
    return;
  }
  if (!replace) return;
  const size_t crlf = block.find("\r\n", at);
  // A last line without CR LF is replaced up to the end of the block.
  const size_t end = crlf == std::string::npos ? block.size() : crlf + 2;
  block.erase(at, end - at);
  if (!value.empty()) block.insert(at, line);
}

std::string GetCookieValue(std::string& cookies, std::string_view name, bool remove) {
  if (cookies.compare(0, 8, "Cookie: ") == 0) cookies.erase(0, 8);
  if (name.empty()) return {};
  const std::string key = std::string(name) + "=";
  size_t at = 0;
  while (true) {
    at = cookies.find(key, at);
    if (at == std::string::npos) return {};
    // Only a whole cookie name: at the start, or after a separator and optional blanks.
    size_t before = at;
    while (before > 0 && IsBlank(cookies[before - 1])) --before;
    // For "id" in "xid=1; id=2" the hit at 1 follows "x" and is skipped; the hit at 7 has a blank
    // and then ";" before it and is taken.
    if (before == 0 || cookies[before - 1] == ';' || cookies[before - 1] == ',') break;
    ++at;
  }
  const size_t valueStart = at + key.size();
  const size_t sep = cookies.find_first_of(";,", valueStart);
  const size_t valueEnd = sep == std::string::npos ? cookies.size() : sep;
  std::string value = cookies.substr(valueStart, valueEnd - valueStart);
  if (remove && !value.empty()) {
    // Taking "a" from "a=1; b=2" erases four characters, separator included, and the trim then
    // turns " b=2" into "b=2".
    const size_t eraseEnd = sep == std::string::npos ? cookies.size() : sep + 1;
    cookies.erase(at, eraseEnd - at);
    cookies = platform::Trim(cookies);
  }
  return value;
}

std::string SplitContentType(std::string_view contentType, std::string* charset) {
  const size_t semi = contentType.find(';');
  if (semi == std::string_view::npos) return platform::LowerCase(contentType);
  std::string media = platform::LowerCase(contentType.substr(0, semi));
  if (charset) {
    // Lower-casing first lets the search match "Charset=" too, and also lower-cases the charset
    // handed back.
    const std::string rest = platform::LowerCase(contentType.substr(semi + 1));
    const size_t cs = rest.find("charset=");
    if (cs != std::string::npos) {
      const size_t from = cs + 8;
      const size_t to = rest.find(';', from);
      *charset = rest.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
  }
  return media;
}

}  // namespace zv
