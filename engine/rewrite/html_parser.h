// The charset pass of the page rewriter and the steps that read one tag, which the Page's tag
// pass (page_tags.cpp) uses too. A Page fills `text` with the page and runs FindMetaCharset,
// which looks for the charset a META tag declares.
//
// Attributes are found by their whole name among the attributes of the tag being read, never
// inside a quoted value; a tag and its attributes may be spread over several lines.
// Owned by its Page; one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/rewrite/html_tag.h"

namespace zv {

class THTMLParserForReverseProxy {
 public:
  // Charset pass: sets `charset` from the first META tag that declares one, either as
  // http-equiv "content-type" with "charset=" in its content or as a charset attribute.
  // `text` stays unchanged.
  void FindMetaCharset();

  // The attribute `name` of a tag text ("<" through ">"); false when it has none.
  static bool FindAttribute(std::string_view tag, std::string_view name,
                            HtmlAttribute& attribute);
  bool ReadMetaCharset(std::string_view tag);
  bool ParseCharset(std::string_view tag);

  // ---- reading one tag text ("<" through ">") ----
  static std::string_view TagName(std::string_view tagText, const HtmlTag& tag);
  // The attribute's value, trimmed and unquoted.
  static std::string AttributeValue(std::string_view tagText, const HtmlAttribute& a);
  // The value of the tag's http-equiv attribute, trimmed, unquoted and lower-cased.
  static std::string HttpEquiv(std::string_view tag);
  // End of a value that runs to the nearest apostrophe, quotation mark or blank.
  static size_t ValueEnd(std::string_view text, size_t from, size_t limit);

  std::string text;     // the page text
  std::string charset;  // found by the charset pass
};

// The tag seen on its own: positions inside `tag`, which runs from "<" through ">".
HtmlTag WholeTag(std::string_view tag);

}  // namespace zv
