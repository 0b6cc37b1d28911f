// HTTP header-block and cookie functions both proxies use.
//
// A header block is 8-bit text of lines that end in CR LF; the first line is the request or
// status line. A field is found only where its name stands whole at the start of a line, ignoring
// case, directly followed by ":" ("location" never matches a "Content-Location:" line); its
// value starts after the colon and any blanks.
//
// Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// 0-based offset of the first line of `block` that holds the field `name`, or npos.
size_t FindHeaderField(std::string_view block, std::string_view name);
// The value of the first `name` field (after the colon and blanks, up to the line end, trailing
// blanks removed); empty when the field is absent.
std::string GetHeaderFieldValue(std::string_view block, std::string_view name);

// Deletes the first `name` field line through its LF; nothing when the field is absent or no LF
// follows it.
void RemoveHeaderField(std::string_view name, std::string& block);
// Sets a field:
//  - absent, or `add` set without `replace`: a final empty line of the block is dropped; then,
//    for a non-empty value, "name: value" CR LF is appended ("Content-Length" goes right after
//    the first line instead);
//  - present with `replace`: the line is replaced in place (removed for an empty value);
//  - present without `replace`: nothing changes.
void SetHeaderField(std::string_view name, std::string_view value, bool replace, std::string& block,
                    bool add);

// The value of cookie `name` in a cookie text ("a=1; b=2", also "," separated; a leading
// "Cookie: " is removed from `cookies`). Only a whole cookie name matches. With `remove` and a
// non-empty value the cookie and its separator are deleted and the text trimmed. Empty when
// absent.
std::string GetCookieValue(std::string& cookies, std::string_view name, bool remove);

// "Text/HTML; Charset=UTF-8" -> "text/html" and charset "utf-8" (when `charset` is given and
// the text names one; otherwise `charset` is not touched).
std::string SplitContentType(std::string_view contentType, std::string* charset = nullptr);

}  // namespace zv
