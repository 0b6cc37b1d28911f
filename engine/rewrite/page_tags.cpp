// The tag pass of the page rewriter: the URL-bearing attributes of 24 tags rewritten through
// the Page's TranslateLink. Tags are read with the parser's steps (html_parser.h).
#include <array>
#include <initializer_list>

#include "engine/core/text_utils.h"
#include "engine/rewrite/html_parser.h"
#include "engine/rewrite/html_tag.h"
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

using Parser = THTMLParserForReverseProxy;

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

void Page::RewriteTags(std::string& text) const {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t copied = 0;
  HtmlTagScanner scanner(text);
  HtmlTag tag;
  std::string tagText;
  while (scanner.Next(tag)) {
    if (IsInScriptBlock(tag.Start)) continue;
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

void Page::RewriteTagAttributes(std::string& tag) const {
  if (tag.size() < 3) return;
  const std::string_view name = Parser::TagName(tag, WholeTag(tag));
  if (EqualsNoCase(name, "meta")) {
    if (Parser::HttpEquiv(tag) == "refresh") RewriteRefreshURL(tag);
    return;
  }
  for (const TagEntry& entry : UrlAttributes) {
    if (!EqualsNoCase(name, entry.Name)) continue;
    for (const std::string_view attributeName : entry.Attributes) {
      HtmlAttribute a;
      if (Parser::FindAttribute(tag, attributeName, a)) RewriteAttributeValue(tag, a);
    }
    return;
  }
}

void Page::RewriteAttributeValue(std::string& tag, const HtmlAttribute& attribute) const {
  if (!attribute.HasValue) return;
  const std::string link = LinkOfAttribute(*this, Parser::AttributeValue(tag, attribute));
  if (link.empty() || link.front() == '#' ||
      (link.size() > 6 && HasPrefixNoCase(link, "about:")) ||
      HasPrefixNoCase(link, "javascript:"))
    return;
  std::string translated = link;
  TranslateLink(translated, link);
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

void Page::RewriteRefreshURL(std::string& tag) const {
  const size_t at = AsciiLower(tag).find("url=");
  if (at == std::string::npos) return;
  const size_t start = at + 4;
  const size_t end = Parser::ValueEnd(tag, start, tag.size() - 1);
  if (end == start) return;
  const std::string url =
      LinkOfAttribute(*this, platform::Trim(std::string_view(tag).substr(start, end - start)));
  std::string unquoted = url;
  UnquoteText(unquoted);
  std::string translated = url;
  if (TranslateLink(translated, unquoted)) tag.replace(start, end - start, translated);
}

}  // namespace zv
