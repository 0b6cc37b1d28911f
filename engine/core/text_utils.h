// Text functions of the common utility unit: token splitting, small text tests and edits, byte
// inversion of stored secrets, and the byte-count and duration formats of the status screens.
//
// Stateless; callable from any thread. Positions are 1-based, "not found" is 0. "Ignoring
// case" folds the ASCII letters only.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "protocol/shared_utils.h"

namespace zv {

// Splits `text` at the first `delimiter` (exact compare) and returns the part before it.
// Found with more after it: `text` keeps what follows the delimiter. Found as the very end of
// the text: `text` is kept, or emptied with `clear`. Not found: the token is the whole text and
// `text` is emptied only with `clear`. With `clear` unset the last token therefore comes back
// again and again; the stored-entry readers rely on that for their optional last fields.
std::string FetchAnsi(std::string& text, std::string_view delimiter, bool clear);
// As FetchAnsi, except that a found delimiter always removes everything through it.
std::string Fetch(std::string& text, std::string_view delimiter, bool clear);

// Every `from` byte replaced by `to`.
std::string ReplaceChar(std::string_view text, char from, char to);
// True when `text` begins with `prefix` ignoring case (an empty prefix always matches).
bool HasPrefixNoCase(std::string_view text, std::string_view prefix);
// True when one of the ";"-separated keywords occurs in `text` (both lower-cased). The scan
// stops at the first empty keyword, so keywords after ";;" are never tried.
bool ContainsAnyKeyword(std::string_view text, std::string_view keywordList);
// Removes one enclosing pair of double (answer 1) or single (answer 2) quotes; a text that
// neither begins nor ends with one is kept (answer 0). A lone quote at one end is removed too.
int UnquoteText(std::string& text);
// "images [2]" -> "images": drops a trailing " [n]" style suffix of a rule name; otherwise the
// name trimmed.
std::string StripRuleNameSuffix(std::string_view name);
// Replaces every "\." by ".".
void UnescapeDots(std::string& name);
// True when every byte belongs to `charClass`: 0 ASCII letters and digits; 1 digits, ".", "x"
// and backspace; 2 and 4 digits and backspace; 3 letters, digits and "-"; any other class
// accepts every byte. The empty text is accepted.
bool HasOnlyAllowedChars(std::string_view text, int charClass);

// Reads the line that starts at `position` (up to LF; a CR right before the LF is dropped) and
// moves `position` past the LF (one beyond the end after a last line without LF). A line longer
// than `bufferSize` bytes is cut to that length; the position still moves past its end.
std::string ReadStreamLine(int64_t& position, std::istream& stream, size_t bufferSize);
// The whole stream from position 0, byte for byte.
std::string StreamToText(std::istream& stream);

// "hh:mm:ss" with at least two digits each: 3725 -> "01:02:05".
std::string FormatDuration(uint32_t seconds);

}  // namespace zv
