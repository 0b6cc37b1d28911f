// Small pure helpers of the administration program's pages: caption shortening, address-rule
// and URL-rule checks, key filters, the continent lists of the country filters, path and
// version texts. No widgets; callable anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/shared_utils.h"  // IsValidIPRule, shared with the engine

namespace zv {

// Unchanged when not longer than `maxLength`; else (keepStart) its first maxLength-3 characters
// + "...", or "..." + its last maxLength-3 characters.
std::string ShortenText(std::string_view text, size_t maxLength, bool keepStart);
// "https://" + rest (any case, longer than 8) -> "ssl://" + rest; a rule naming none of "*://",
// "http://", "ssl://" gets "*://" in front; anything else unchanged.
std::string NormalizeURLRuleScheme(std::string_view rule);
// The country names of one continent ("Europe" ...; exact name), empty for any other text.
std::vector<std::string> GetCountriesOfContinent(std::string_view continent);
// One trailing "/" removed, then what follows the last "/".
std::string ExtractLastPathPart(std::string_view path);
// True when `newest` names a later version than `installed` ("7.4.6R": numbers compared part by
// part, then the letter; a release "R" is later than any other letter of the same numbers).
bool IsNewerVersion(std::string_view newest, std::string_view installed);

// Keys as the filters see them: a character, or one of these.
inline constexpr int kKeyBackspace = 8;
inline constexpr int kKeyEnter = 13;
inline constexpr int kKeyEscape = 27;
inline constexpr int kKeyCopy = 3;   // Ctrl+C
inline constexpr int kKeyPaste = 22; // Ctrl+V

// A digit passes while the edit holds fewer than maxLength characters or text is selected;
// backspace passes; every other key is swallowed.
bool AcceptsNumericKey(int key, size_t currentLength, bool hasSelection, size_t maxLength);

// The characters an input box may add to letters, digits and "_" when it restricts typing.
struct NameFilter {
  bool Restrict = false;
  bool Star = false, Minus = false, Dot = false, Slash = false, Blank = false, Colon = false,
       Percent = false, Tilde = false;
};
// Whether the input box lets the typed key through (Enter is handled before the filter).
bool NameKeyAllowed(int key, const NameFilter& filter);

}  // namespace zv

namespace zv {

// Caption prefix of the program's message boxes and main window (with its final blank).
inline constexpr std::string_view kGuiTitlePrefix = "Kestrona ZvProxy GUI ";
// The application title.
inline constexpr std::string_view kGuiTitle = "Kestrona ZvProxy GUI";

}  // namespace zv
