#include "engine/rewrite/html_parser.h"

#include <array>
#include <initializer_list>

#include "engine/core/text_utils.h"
#include "engine/rewrite/page.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

struct TagEntry {
  std::string_view Name;
  std::initializer_list<std::string_view> Attributes;
};

// The URL-bearing attributes, in the order they are rewritten. META is handled on its own.
const std::array<TagEntry, 23> UrlAttributes = {{
    {"A", {"href"}},
    {"APPLET", {"src", "_src", "codebase"}},
    {"JNLP", {"href", "codebase"}},
    {"AREA", {"href"}},
    {"BLOCKQUOTE", {"cite"}},
    {"FRAME", {"src", "_src", "longdesc"}},
    {"IMG", {"src", "_src", "usemap", "longdesc"}},
    {"INPUT", {"src", "_src", "usemap"}},
    {"Q", {"cite"}},
    {"HEAD", {"profile"}},
    {"TD", {"background"}},
    {"IFRAME", {"src", "_src", "longdesc"}},
    {"BODY", {"background"}},
    {"FORM", {"action"}},
    {"LINK", {"href"}},
    {"BASE", {"href"}},
    {"SCRIPT", {"src", "_src"}},
    {"OBJECT", {"usemap", "archive", "codebase", "data"}},
    {"DEL", {"cite"}},
    {"INS", {"cite"}},
    {"EMBED", {"pluginspage", "src", "_src"}},
    {"VIDEO", {"src", "_src"}},
    {"AUDIO", {"src", "_src"}},
}};

std::string_view TagName(std::string_view tagText, const HtmlTag& tag) {
  return tagText.substr(tag.Start + 1, tag.NameEnd - tag.Start - 1);
}

std::string AttributeValue(std::string_view tagText, const HtmlAttribute& a) {
  std::string value = platform::Trim(tagText.substr(a.ValueStart, a.ValueEnd - a.ValueStart));
  UnquoteText(value);
  return value;
}

// The value of the tag's http-equiv attribute, trimmed, unquoted and lower-cased.
std::string HttpEquiv(std::string_view tag) {
  HtmlAttribute a;
  if (!THTMLParserForReverseProxy::FindAttribute(tag, "http-equiv", a) || !a.HasValue) return {};
  return platform::LowerCase(AttributeValue(tag, a));
}

// End of a value that runs to the nearest apostrophe, quotation mark or blank.
size_t ValueEnd(std::string_view text, size_t from, size_t limit) {
  size_t i = from;
  while (i < limit && text[i] != '\'' && text[i] != '"' && !IsHtmlSpace(text[i])) ++i;
  return i;
}

// In web-proxy mode the address a browser would ask for is wrapped, so the "&amp;" of an
// attribute value ("a.php?x=1&amp;y=2") is the "&" it stands for. Published-site links keep
// their text after the address, entities included.
std::string LinkOfAttribute(const Page& page, std::string link) {
  if (!page.IsWebProxyMode()) return link;
  for (size_t at = link.find("&amp;"); at != std::string::npos; at = link.find("&amp;", at + 1))
    link.erase(at + 1, 4);
  return link;
}

}  // namespace

HtmlTag WholeTag(std::string_view tag) {
  HtmlTag t;
  t.Start = 0;
  t.End = tag.size() - 1;
  size_t i = 1;
  if (i < tag.size() && (tag[i] == '!' || tag[i] == '?')) {
    t.NameEnd = t.End;
    return t;
  }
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
    if (ReadMetaCharset(std::string_view(text).substr(tag.Start, tag.End - tag.Start + 1)))
      return;
  }
}

bool THTMLParserForReverseProxy::ReadMetaCharset(std::string_view tag) {
  const HtmlTag t = WholeTag(tag);
  if (!EqualsNoCase(TagName(tag, t), "meta")) return false;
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
  const std::string lower = AsciiLower(inner);
  const size_t at = lower.find("charset=");
  if (at == std::string::npos) return false;
  size_t start = at + 8;
  // charset="utf-8" inside a content value: the name is what the quotes hold.
  if (start < inner.size() && (inner[start] == '"' || inner[start] == '\'')) ++start;
  const size_t end = ValueEnd(inner, start, inner.size());
  if (end == start) return false;
  charset = std::string(inner.substr(start, end - start));
  return true;
}

void THTMLParserForReverseProxy::RewriteTags() {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t copied = 0;
  HtmlTagScanner scanner(text);
  HtmlTag tag;
  std::string tagText;
  while (scanner.Next(tag)) {
    if (page->IsInScriptBlock(tag.Start)) continue;
    tagText.assign(text, tag.Start, tag.End - tag.Start + 1);
    const size_t before = tagText.size();
    RewriteTagAttributes(tagText);
    if (tagText.size() == before &&
        text.compare(tag.Start, before, tagText) == 0)
      continue;
    out.append(text, copied, tag.Start - copied);
    out += tagText;
    copied = tag.End + 1;
  }
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

void THTMLParserForReverseProxy::RewriteTagAttributes(std::string& tag) const {
  if (tag.size() < 3) return;
  const std::string_view name = TagName(tag, WholeTag(tag));
  if (EqualsNoCase(name, "meta")) {
    if (HttpEquiv(tag) == "refresh") RewriteRefreshURL(tag);
    return;
  }
  for (const TagEntry& entry : UrlAttributes) {
    if (!EqualsNoCase(name, entry.Name)) continue;
    for (const std::string_view attributeName : entry.Attributes) {
      HtmlAttribute a;
      if (FindAttribute(tag, attributeName, a)) RewriteAttributeValue(tag, a);
    }
    return;
  }
}

void THTMLParserForReverseProxy::RewriteAttributeValue(std::string& tag,
                                                       const HtmlAttribute& attribute) const {
  if (!attribute.HasValue) return;
  const std::string link = LinkOfAttribute(*page, AttributeValue(tag, attribute));
  if (link.empty() || link.front() == '#' ||
      (link.size() > 6 && HasPrefixNoCase(link, "about:")) ||
      HasPrefixNoCase(link, "javascript:"))
    return;
  std::string translated = link;
  page->TranslateLink(translated, link);
  // Always written in quotation marks; one inside the value is written as a reference.
  std::string value = "\"";
  for (const char c : translated) {
    if (c == '"') value += "&quot;";
    else value += c;
  }
  value += '"';
  const size_t start = attribute.Quote ? attribute.ValueStart - 1 : attribute.ValueStart;
  const size_t end = attribute.Quote ? attribute.ValueEnd + 1 : attribute.ValueEnd;
  tag.replace(start, end - start, value);
}

void THTMLParserForReverseProxy::RewriteRefreshURL(std::string& tag) const {
  const size_t at = AsciiLower(tag).find("url=");
  if (at == std::string::npos) return;
  const size_t start = at + 4;
  const size_t end = ValueEnd(tag, start, tag.size() - 1);
  if (end == start) return;
  const std::string url =
      LinkOfAttribute(*page, platform::Trim(std::string_view(tag).substr(start, end - start)));
  std::string unquoted = url;
  UnquoteText(unquoted);
  std::string translated = url;
  if (page->TranslateLink(translated, unquoted)) tag.replace(start, end - start, translated);
}

}  // namespace zv
