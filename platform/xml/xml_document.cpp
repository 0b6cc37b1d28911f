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

}  // namespace

bool IsXmlText(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++p;
      continue;
    }
    int extra;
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
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates, the two non-characters XML excludes, and beyond U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF) return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return false;
    p += extra + 1;
  }
  return true;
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
