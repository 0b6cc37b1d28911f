// The tag pass and the charset pass of the page rewriter. A Page fills `text` with the page
// and runs one pass: FindMetaCharset looks for the charset a META tag declares; RewriteTags
// rewrites the URL-bearing attributes of 24 tags through Page::TranslateLink.
//
// Attributes are found by their whole name among the attributes of the tag being rewritten,
// never inside a quoted value; a tag and its attributes may be spread over several lines.
// Owned by its Page; one thread.
#pragma once

#include <string>
#include <string_view>

#include "engine/rewrite/html_tag.h"

namespace zv {

class Page;

class THTMLParserForReverseProxy {
 public:
  explicit THTMLParserForReverseProxy(const Page* owner) : page(owner) {}

  // Charset pass: sets `charset` from the first META tag that declares one, either as
  // http-equiv "content-type" with "charset=" in its content or as a charset attribute.
  // `text` stays unchanged.
  void FindMetaCharset();
  // Tag pass over `text`. Tags inside a script block (after its "<script") stay as they are.
  void RewriteTags();

  // One tag, "<" through ">", rewritten in place.
  void RewriteTagAttributes(std::string& tag) const;
  // The attribute `name` of a tag text ("<" through ">"); false when it has none.
  static bool FindAttribute(std::string_view tag, std::string_view name,
                            HtmlAttribute& attribute);
  // Replaces the attribute's value by its translation in quotation marks. Empty links, links
  // that begin with "#", "javascript:" or "about:" (with more after it) stay as they are.
  void RewriteAttributeValue(std::string& tag, const HtmlAttribute& attribute) const;
  // META refresh: the address after "url=" translated, no quotes added.
  void RewriteRefreshURL(std::string& tag) const;
  bool ReadMetaCharset(std::string_view tag);
  bool ParseCharset(std::string_view tag);

  std::string text;     // the page text
  std::string charset;  // found by the charset pass

 private:
  const Page* page;
};

// The tag seen on its own: positions inside `tag`, which runs from "<" through ">".
HtmlTag WholeTag(std::string_view tag);

}  // namespace zv
