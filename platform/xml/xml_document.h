// XML documents of the administration protocol: bounded, strict parsing and plain writing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pugi {
class xml_document;
struct xml_node_struct;
}  // namespace pugi

namespace zv::platform {

// The largest document accepted: the administration server's body limit.
inline constexpr std::size_t kMaxXmlInputBytes = 4194304;

enum class XmlLoadStatus {
  Ok,         // parsed; Root() is the document element
  TooLarge,   // more than kMaxXmlInputBytes: not looked at
  Malformed,  // not a well-formed document with one root element
  Doctype,    // carries a DOCTYPE: refused, no DTD is ever processed
};

// A handle to one element of an XmlDocument; valid while the document lives. A default handle
// (or one for a missing child) is empty and every operation on it is a no-op.
class XmlElement {
 public:
  XmlElement() = default;
  explicit operator bool() const { return FNode != nullptr; }

  std::string_view Name() const;
  // The first child element with exactly this name (XML names are case-sensitive); empty when none.
  XmlElement Child(std::string_view name) const;
  // The element's text when it holds nothing (empty text) or exactly one text or CDATA node;
  // nothing for an empty handle or for any other content (a child element, mixed content).
  std::optional<std::string> Text() const;

  // Appends a child element; an empty handle when the name is not a usable element name.
  XmlElement AppendChild(std::string_view name);
  // Replaces the content with the text. False, content left empty, when XML cannot carry the
  // text: invalid UTF-8 or a character outside the XML 1.0 character range.
  bool SetText(std::string_view text);

 private:
  friend class XmlDocument;
  explicit XmlElement(pugi::xml_node_struct* node) : FNode(node) {}
  pugi::xml_node_struct* FNode = nullptr;
};

class XmlDocument {
 public:
  XmlDocument();
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // Parses UTF-8 text, replacing any earlier content. Only the five predefined entities and
  // character references are expanded. `maxBytes`: the largest text looked at.
  XmlLoadStatus Load(std::string_view text, std::size_t maxBytes = kMaxXmlInputBytes);
  // The document element; empty when none.
  XmlElement Root() const;
  // Drops any content and makes a new document element of that name.
  XmlElement CreateRoot(std::string_view name);
  // The document as UTF-8 text with the declaration version "1.0", encoding "UTF-8".
  std::string Save() const;

 private:
  std::unique_ptr<pugi::xml_document> FDoc;
};

// True when the text is valid UTF-8 made only of characters XML 1.0 allows.
bool IsXmlText(std::string_view text);
// The text with every byte that starts no such character replaced by `replacement`.
std::string ToXmlText(std::string_view text, char replacement);

}  // namespace zv::platform
