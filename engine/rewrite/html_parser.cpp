/*
 * Finds the charset a page declares in its meta tags. FindMetaCharset scans the member text and
 * hands each tag to ReadMetaCharset until one yields a name, which is left in charset; without a
 * match charset keeps its value. The helpers work on a single tag's text, so their offsets count
 * from its "<".
 */
#include "engine/rewrite/html_parser.h"

#include "engine/core/text_utils.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

// The offsets must belong to tagText: for "<meta>", Start 0 and NameEnd 5 give "meta". The result
// is a view into tagText.
std::string_view THTMLParserForReverseProxy::TagName(std::string_view tagText,
                                                     const HtmlTag& tag) {
  return tagText.substr(tag.Start + 1, tag.NameEnd - tag.Start - 1);
}

std::string THTMLParserForReverseProxy::AttributeValue(std::string_view tagText,
                                                       const HtmlAttribute& a) {
  // Trimming first puts any quotes at the very ends before UnquoteText runs.
  std::string value = platform::Trim(tagText.substr(a.ValueStart, a.ValueEnd - a.ValueStart));
  UnquoteText(value);
  return value;
}

std::string THTMLParserForReverseProxy::HttpEquiv(std::string_view tag) {
  HtmlAttribute a;
  if (!FindAttribute(tag, "http-equiv", a) || !a.HasValue) return {};
  return platform::LowerCase(AttributeValue(tag, a));
}

size_t THTMLParserForReverseProxy::ValueEnd(std::string_view text, size_t from, size_t limit) {
  size_t i = from;
  while (i < limit && text[i] != '\'' && text[i] != '"' && !IsHtmlSpace(text[i])) ++i;
  return i;
}

HtmlTag WholeTag(std::string_view tag) {
  HtmlTag t;
  t.Start = 0;
  // Needs a non-empty tag, since size() - 1 would wrap around; FindAttribute checks the length
  // beforehand.
  t.End = tag.size() - 1;
  size_t i = 1;
  if (i < tag.size() && (tag[i] == '!' || tag[i] == '?')) {
    t.NameEnd = t.End;
    return t;
  }
  // The first name character is taken unchecked, so "</meta>" yields "/meta" and is not mistaken
  // for an opening meta tag.
  if (i < t.End) ++i;
  while (i < t.End && !IsHtmlSpace(tag[i]) && tag[i] != '/' && tag[i] != '<') ++i;
  t.NameEnd = i;
  return t;
}

bool THTMLParserForReverseProxy::FindAttribute(std::string_view tag, std::string_view name,
                                               HtmlAttribute& attribute) {
  if (tag.size() < 2) return false;
  return FindHtmlAttribute(tag, WholeTag(tag), name, attribute);
}

void THTMLParserForReverseProxy::FindMetaCharset() {
  HtmlTagScanner scanner(text);
  HtmlTag tag;
  while (scanner.Next(tag)) {
    // End is the index of the closing character itself, hence the + 1.
    if (ReadMetaCharset(std::string_view(text).substr(tag.Start, tag.End - tag.Start + 1)))
      return;
  }
}

bool THTMLParserForReverseProxy::ReadMetaCharset(std::string_view tag) {
  const HtmlTag t = WholeTag(tag);
  if (!EqualsNoCase(TagName(tag, t), "meta")) return false;
  // A content-type tag is decided by ParseCharset alone; its charset attribute is not tried
  // afterwards.
  if (HttpEquiv(tag) == "content-type") return ParseCharset(tag);
  // The HTML5 form, <meta charset="...">.
  HtmlAttribute a;
  if (FindHtmlAttribute(tag, t, "charset", a) && a.HasValue) {
    const std::string name = AttributeValue(tag, a);
    if (!name.empty()) {
      charset = name;
      return true;
    }
  }
  return false;
}

bool THTMLParserForReverseProxy::ParseCharset(std::string_view tag) {
  // Inside the tag text, without "<" and ">".
  const std::string_view inner = tag.substr(1, tag.size() >= 2 ? tag.size() - 2 : 0);
  // The lower-cased copy serves only the search; its offsets are applied to inner, so the name
  // keeps its original letter case.
  const std::string lower = AsciiLower(inner);
  const size_t at = lower.find("charset=");
  if (at == std::string::npos) return false;
  size_t start = at + 8;
  // charset="utf-8" inside a content value: the name is what the quotes hold.
  if (start < inner.size() && (inner[start] == '"' || inner[start] == '\'')) ++start;
  const size_t end = ValueEnd(inner, start, inner.size());
  // An empty name counts as no declaration, so the scan goes on to the next tag.
  if (end == start) return false;
  charset = std::string(inner.substr(start, end - start));
  return true;
}

}  // namespace zv
