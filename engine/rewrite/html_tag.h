// The tag tokenizer the page rewriter shares between its passes: where a tag begins and ends
// and which attributes it holds. It is a forgiving scanner, not an HTML parser: a tag begins at
// a "<" followed by a letter, "/", "!" or "?"; its name runs to the first blank, "/" or ">";
// attribute names are whole names; a value in quotation marks or apostrophes is opaque, so a
// ">" or "<" inside it ends or starts nothing. A "<" that begins a tag inside another one
// (outside quotes) starts the tag anew, as in "<<a href=...>". "<!" and "<?" tags (comments,
// declarations) end at their first ">".
//
// Positions are 0-based byte offsets into the scanned text. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv {

struct HtmlTag {
  size_t Start = 0;      // the "<"
  size_t End = 0;        // the ">"
  size_t NameEnd = 0;    // one past the tag name (the name begins at Start + 1)
};

struct HtmlAttribute {
  size_t NameStart = 0;
  size_t NameEnd = 0;
  bool HasValue = false;   // an "=" follows the name
  size_t ValueStart = 0;   // the value without its quotes
  size_t ValueEnd = 0;
  char Quote = 0;          // '"', '\'' or 0 for an unquoted value
};

bool IsHtmlSpace(char c);
// ASCII letters folded; every other byte compares as itself.
bool EqualsNoCase(std::string_view a, std::string_view b);
// ASCII letters lower-cased; every other byte kept, so positions stay the same.
std::string AsciiLower(std::string_view text);

// Walks the tags of a text in order. The text must outlive the scanner and stay unchanged.
class HtmlTagScanner {
 public:
  explicit HtmlTagScanner(std::string_view text);
  // The next complete tag; false at the end of the text or at a tag that never ends.
  bool Next(HtmlTag& tag);

 private:
  std::string_view FText;
  size_t FPosition = 0;
  // The last quotation mark and apostrophe of the text: a quote at or after them never closes,
  // which is known without searching to the end again and again.
  size_t FLastDoubleQuote;
  size_t FLastApostrophe;
};

// Calls onAttribute(const HtmlAttribute&) for each attribute of a complete tag, in order; it
// answers false to stop.
template <typename OnAttribute>
void ForEachHtmlAttribute(std::string_view text, const HtmlTag& tag, OnAttribute onAttribute);

// The first attribute of the tag whose name equals `name` (letter case ignored).
bool FindHtmlAttribute(std::string_view text, const HtmlTag& tag, std::string_view name,
                       HtmlAttribute& found);

// ---- implementation ----

namespace html_tag_detail {
// Tokenizes attributes from `at` up to the tag's end; used by the scanner (to find the end)
// and by the attribute walk (to report attributes), so both always agree.
// Answers the position of the ending ">", of a "<" that starts a new tag (restart set), or
// npos when the text ends first. `lastDouble`/`lastSingle`: see HtmlTagScanner.
template <typename OnAttribute>
size_t Tokenize(std::string_view text, size_t at, size_t lastDouble, size_t lastSingle,
                bool& restart, OnAttribute&& onAttribute);
bool StartsTag(std::string_view text, size_t lt);
}  // namespace html_tag_detail

template <typename OnAttribute>
size_t html_tag_detail::Tokenize(std::string_view text, size_t at, size_t lastDouble,
                                 size_t lastSingle, bool& restart, OnAttribute&& onAttribute) {
  const size_t n = text.size();
  restart = false;
  bool reporting = true;
  size_t i = at;
  while (true) {
    while (i < n && (IsHtmlSpace(text[i]) || text[i] == '/')) ++i;
    if (i >= n) return std::string_view::npos;
    if (text[i] == '>') return i;
    if (text[i] == '<' && StartsTag(text, i)) {
      restart = true;
      return i;
    }
    HtmlAttribute a;
    a.NameStart = i;
    ++i;  // the first character belongs to the name even when it is "=" or "<"
    while (i < n && !IsHtmlSpace(text[i]) && text[i] != '/' && text[i] != '>' && text[i] != '=' &&
           text[i] != '<')
      ++i;
    a.NameEnd = i;
    size_t j = i;
    while (j < n && IsHtmlSpace(text[j])) ++j;
    if (j < n && text[j] == '=') {
      a.HasValue = true;
      i = j + 1;
      while (i < n && IsHtmlSpace(text[i])) ++i;
      if (i < n && (text[i] == '"' || text[i] == '\'')) {
        const char quote = text[i];
        const size_t last = quote == '"' ? lastDouble : lastSingle;
        const size_t close = i < last ? text.find(quote, i + 1) : std::string_view::npos;
        if (close == std::string_view::npos) {
          // A quote that never closes: the first ">" after it ends the tag.
          const size_t gt = text.find('>', i);
          return gt;
        }
        a.Quote = quote;
        a.ValueStart = i + 1;
        a.ValueEnd = close;
        i = close + 1;
      } else {
        a.ValueStart = i;
        while (i < n && !IsHtmlSpace(text[i]) && text[i] != '>') ++i;
        a.ValueEnd = i;
      }
    }
    if (reporting && !onAttribute(a)) reporting = false;
  }
}

template <typename OnAttribute>
void ForEachHtmlAttribute(std::string_view text, const HtmlTag& tag, OnAttribute onAttribute) {
  // Within a complete tag every quote closes before tag.End, so the limits can be the end.
  const std::string_view inside = text.substr(0, tag.End + 1);
  bool restart = false;
  bool go = true;
  html_tag_detail::Tokenize(inside, tag.NameEnd, inside.size(), inside.size(), restart,
                            [&](const HtmlAttribute& a) {
                              if (go) go = onAttribute(a);
                              return go;
                            });
}

}  // namespace zv
