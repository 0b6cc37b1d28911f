#include "platform/xml/xml_document.h"

#include <pugixml.hpp>

#include <sstream>

namespace zv::platform {

namespace {

// Whitespace-only text is kept when it is an element's only content, so a password of blanks
// survives; whitespace between elements is dropped. DOCTYPE is parsed only to be refused.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                   pugi::parse_ws_pcdata_single | pugi::parse_doctype;

bool IsNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}

bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Element names we write come from the protocol vocabulary; anything else would produce a
// document the reader cannot parse, so it is refused.
bool IsElementName(std::string_view name) {
  if (name.empty() || !IsNameStart(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!IsNameChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsXmlChar(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// False when a character reference ("&#N;" or "&#xN;") outside CDATA sections and comments names
// a character XML 1.0 does not allow (NUL, other controls, surrogates, U+FFFE, U+FFFF, beyond
// U+10FFFF): the parser would hand such a character on, or cut the text at a NUL.
bool HasOnlyXmlCharacterReferences(std::string_view text) {
  size_t i = 0;
  while ((i = text.find_first_of("&<", i)) != std::string_view::npos) {
    if (text[i] == '<') {
      const std::string_view rest = text.substr(i);
      std::string_view close;
      if (rest.starts_with("<![CDATA[")) close = "]]>";
      else if (rest.starts_with("<!--")) close = "-->";
      if (close.empty()) {
        ++i;
        continue;
      }
      const size_t end = text.find(close, i);
      if (end == std::string_view::npos) return true;  // unclosed: the parser refuses it
      i = end + close.size();
      continue;
    }
    if (!text.substr(i).starts_with("&#")) {
      ++i;
      continue;
    }
    size_t p = i + 2;
    const bool hex = p < text.size() && text[p] == 'x';
    if (hex) ++p;
    char32_t cp = 0;
    size_t digits = 0;
    for (; p < text.size(); ++p, ++digits) {
      const char c = text[p];
      int value;
      if (c >= '0' && c <= '9') value = c - '0';
      else if (hex && c >= 'a' && c <= 'f') value = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') value = c - 'A' + 10;
      else break;
      cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(value);
      if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range, never wraps
    }
    if (digits > 0 && p < text.size() && text[p] == ';' && !IsXmlChar(cp)) return false;
    i = p;
  }
  return true;
}

}  // namespace

namespace {

// The length in bytes (1 to 4) of the UTF-8 XML character at `p`, or 0 when none starts there.
size_t XmlCharLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? 0 : 1;
  size_t extra;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) <= extra) return 0;
  for (size_t i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates, the two non-characters XML excludes, and beyond U+10FFFF.
  if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF) return 0;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return extra + 1;
}

}  // namespace

bool IsXmlText(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const size_t length = XmlCharLength(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

std::string ToXmlText(std::string_view text, char replacement) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const size_t length = XmlCharLength(p, end);
    if (length == 0) {
      out += replacement;
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  return out;
}

std::string_view XmlElement::Name() const {
  if (!FNode) return {};
  return pugi::xml_node(FNode).name();
}

XmlElement XmlElement::Child(std::string_view name) const {
  if (!FNode) return {};
  for (pugi::xml_node child = pugi::xml_node(FNode).first_child(); child;
       child = child.next_sibling()) {
    if (child.type() == pugi::node_element && name == child.name()) {
      return XmlElement(child.internal_object());
    }
  }
  return {};
}

std::optional<std::string> XmlElement::Text() const {
  if (!FNode) return std::nullopt;
  const pugi::xml_node node(FNode);
  const pugi::xml_node first = node.first_child();
  if (!first) return std::string();
  if (first.next_sibling()) return std::nullopt;
  if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata) return std::nullopt;
  return std::string(first.value());
}

XmlElement XmlElement::AppendChild(std::string_view name) {
  if (!FNode || !IsElementName(name)) return {};
  pugi::xml_node child = pugi::xml_node(FNode).append_child(pugi::node_element);
  child.set_name(std::string(name).c_str());
  return XmlElement(child.internal_object());
}

bool XmlElement::SetText(std::string_view text) {
  if (!FNode) return false;
  pugi::xml_node node(FNode);
  while (node.first_child()) node.remove_child(node.first_child());
  if (!IsXmlText(text)) return false;
  if (!text.empty()) {
    node.append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
  }
  return true;
}

XmlDocument::XmlDocument() : FDoc(std::make_unique<pugi::xml_document>()) {}

XmlDocument::~XmlDocument() = default;

XmlLoadStatus XmlDocument::Load(std::string_view text, std::size_t maxBytes) {
  FDoc->reset();
  if (text.size() > maxBytes) return XmlLoadStatus::TooLarge;
  // A document is made of XML characters in UTF-8: invalid bytes, controls or non-characters,
  // written or referenced, make it no document (the parser itself would pass them on as text).
  if (!IsXmlText(text) || !HasOnlyXmlCharacterReferences(text)) return XmlLoadStatus::Malformed;
  const pugi::xml_parse_result parsed =
      FDoc->load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  if (!parsed) {
    FDoc->reset();
    return XmlLoadStatus::Malformed;
  }
  // pugixml also accepts fragments; a document has exactly one element at the top.
  int elements = 0;
  for (pugi::xml_node child = FDoc->first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_doctype) {
      FDoc->reset();
      return XmlLoadStatus::Doctype;
    }
    if (child.type() == pugi::node_element) ++elements;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) elements = 2;
  }
  if (elements != 1) {
    FDoc->reset();
    return XmlLoadStatus::Malformed;
  }
  return XmlLoadStatus::Ok;
}

XmlElement XmlDocument::Root() const {
  pugi::xml_node root = FDoc->document_element();
  return root ? XmlElement(root.internal_object()) : XmlElement();
}

XmlElement XmlDocument::CreateRoot(std::string_view name) {
  FDoc->reset();
  if (!IsElementName(name)) return {};
  pugi::xml_node root = FDoc->append_child(pugi::node_element);
  root.set_name(std::string(name).c_str());
  return XmlElement(root.internal_object());
}

std::string XmlDocument::Save() const {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  FDoc->save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

}  // namespace zv::platform
