/*
 * Finds the tags of a text one after another and looks up an attribute of a tag by its name. Next
 * picks a "<" that can begin a tag, skips the name and leaves the search for the closing ">" to
 * Tokenize in the header. FindHtmlAttribute takes a completed tag and walks it with the same
 * tokenizer. The scanner's only changing state is FPosition, so tags come out in text order.
 */
#include "engine/rewrite/html_tag.h"

namespace zv {

bool IsHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return lower;
}

bool html_tag_detail::StartsTag(std::string_view text, size_t lt) {
  if (lt + 1 >= text.size()) return false;
  const char c = text[lt + 1];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!' || c == '?';
}

HtmlTagScanner::HtmlTagScanner(std::string_view text)
    : FText(text), FLastDoubleQuote(text.rfind('"')), FLastApostrophe(text.rfind('\'')) {
  // Zero stands for "no such quote": Tokenize looks for a closing quote only from a position below
  // this limit.
  if (FLastDoubleQuote == std::string_view::npos) FLastDoubleQuote = 0;
  if (FLastApostrophe == std::string_view::npos) FLastApostrophe = 0;
}

bool HtmlTagScanner::Next(HtmlTag& tag) {
  const size_t n = FText.size();
  size_t lt = FText.find('<', FPosition);
  while (lt != std::string_view::npos && !html_tag_detail::StartsTag(FText, lt))
    lt = FText.find('<', lt + 1);
  while (lt != std::string_view::npos) {
    size_t end;
    size_t i = lt + 1;
    if (FText[i] == '!' || FText[i] == '?') {
      end = FText.find('>', i);
      // With the name ending at the ">", the attribute walk finds nothing in a comment or
      // declaration.
      tag.NameEnd = end;
    } else {
      ++i;  // the first character of the name is a letter or "/"
      while (i < n && !IsHtmlSpace(FText[i]) && FText[i] != '/' && FText[i] != '>' &&
             FText[i] != '<')
        ++i;
      tag.NameEnd = i;
      bool restart = false;
      end = html_tag_detail::Tokenize(FText, i, FLastDoubleQuote, FLastApostrophe, restart,
                                      [](const HtmlAttribute&) { return false; });
      if (restart) {
        // In "<b <a>" the tokenizer stops at 3, at a "<" that StartsTag has already accepted, so
        // the scan resumes there without another test.
        lt = end;
        continue;
      }
    }
    if (end == std::string_view::npos) {
      // With the position at the end, later calls answer false too.
      FPosition = n;
      return false;
    }
    tag.Start = lt;
    tag.End = end;
    FPosition = end + 1;
    return true;
  }
  FPosition = n;
  return false;
}

bool FindHtmlAttribute(std::string_view text, const HtmlTag& tag, std::string_view name,
                       HtmlAttribute& found) {
  bool hit = false;
  ForEachHtmlAttribute(text, tag, [&](const HtmlAttribute& a) {
    if (EqualsNoCase(text.substr(a.NameStart, a.NameEnd - a.NameStart), name)) {
      found = a;
      hit = true;
    }
    return !hit;
  });
  return hit;
}

}  // namespace zv
