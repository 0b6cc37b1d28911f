// THTMLParser: a small, forgiving HTML tokenizer. It turns a document (a list of lines) into an
// ordered list of items, each a tag (THTMLTag: upper-cased name and its parameters, THTMLParam)
// or the run of text between two tags (THTMLText: white space folded, character entities
// decoded). It builds no tree, checks no nesting and knows no tag: quoting inside tags and
// comments are the only structure it understands, and it never fails on malformed input.
//
// Characters: a document is bytes, one character per byte (a byte's code is its character's
// code, 0 to 255). A decoded entity gives a Windows-1254 character (codes up to 255) or the
// Unicode character of its code (U+FFFD for a surrogate or a code past Unicode) and is written
// in UTF-8, so a Line may hold both raw bytes and UTF-8 sequences. Upper-casing changes only a
// to z.
//
// Its user is the content-keyword check of a buffered body (ContentScanText). Not thread-safe:
// one parser per body on the connection's worker thread. The two tables are constant.
// This is not the reverse proxy's page rewriter tokenizer (engine/rewrite/html_tag.h): the two
// take tags, quotes and comments by different rules.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/vcl/string_list.h"

namespace zv {

// One named character entity and its code: "&quot;", "&amp;", "&lt;", "&gt;", then the 96
// Latin-1 entities of HTML 4.01 ("&nbsp;" 160 .. "&yuml;" 255) in code order. Names are
// case-sensitive.
struct HTMLEntity {
  const char* Name;  // with "&" and ";"
  int Code;
};
extern const std::array<HTMLEntity, 100> HTMLEntities;

// What a numeric entity of code 0 to 255 decodes to (a Unicode code point): the Windows-1254
// character of that code, a blank for the control codes 0 to 31 and for 160, and the code
// itself for the seven codes Windows-1254 leaves undefined.
extern const std::array<char16_t, 256> HTMLEntityChars;

// One parameter of a tag: "key", "key=value", "key='value'" or "key=\"value\"".
class THTMLParam {
 public:
  // Parses a raw parameter text: Key is the text before the first "=" (all of it without one),
  // upper-cased; Value the text after it, without one pair of enclosing quotes of one kind.
  void SetKey(std::string_view p);
  const std::string& Key() const { return fKey; }
  const std::string& Value() const { return fValue; }
  const std::string& Raw() const { return fRaw; }

 private:
  std::string fKey;
  std::string fValue;
  std::string fRaw;
};

class THTMLTag {
 public:
  // Parses a raw tag text (what stood between "<" and ">"): the name before the first blank,
  // upper-cased, then the parameters in order. The earlier parameters are discarded.
  void SetName(std::string_view raw);
  const std::string& Name() const { return fName; }
  const std::string& Raw() const { return fRaw; }

  std::vector<THTMLParam> Params;  // in order of appearance

 private:
  std::string fName;
  std::string fRaw;
};

class THTMLText {
 public:
  // Decodes a raw text: leading line breaks dropped, other line breaks (CR LF, LF) and runs of
  // blanks become one blank, character entities decoded.
  void SetLine(std::string_view s);
  const std::string& Line() const { return fLine; }
  const std::string& Raw() const { return fRawLine; }
  // Line with the characters of the entity table written back as named entities (ELine).
  std::string GetLine() const;

 private:
  std::string fLine;
  std::string fRawLine;
};

using THTMLItem = std::variant<THTMLTag, THTMLText>;

class THTMLParser {
 public:
  THTMLParser() { FeedStart(); }

  // Frees every item.
  void Clear() { parsed.clear(); }
  // Parses all of Lines into parsed (emptied first while ClearOnExecute is set); lines are
  // joined with CR LF.
  void Execute();
  // The incremental form Execute uses: Feed consecutive pieces of a document, then FeedStop;
  // items are appended to parsed. FeedStop leaves the parser ready for the next document: an
  // unfinished tag becomes a tag item, a lone "<" at the end is dropped.
  void Feed(std::string_view s);
  void FeedStop();

  bool ClearOnExecute() const { return fClearOnExecute; }
  void SetClearOnExecute(bool value) { fClearOnExecute = value; }
  // Text-only mode, while `sink` is set: tags are dropped and each text item's decoded Line is
  // appended to *sink with CR LF instead of being made an item (no tag parameters are made,
  // so memory stays linear in the document). nullptr: items again.
  void SetTextSink(std::string* sink) { fTextSink = sink; }

  platform::TStringList Lines;    // the document, one entry per line
  std::vector<THTMLItem> parsed;  // the items in document order

 private:
  void FeedStart();
  void AddText();
  void AddTag();

  std::string Text;           // text collected since the last tag
  std::string Tag;            // the tag being collected, without "<" and ">"
  bool isTag = false;         // after "<", before its closing ">"
  bool isComment = false;     // the tag began with "!--"
  bool isQuote = false;       // inside a quoted value of a tag
  char FirstQuoteChar = ' ';  // the quote that opened it
  bool fClearOnExecute = true;
  std::string* fTextSink = nullptr;  // text-only mode (not owned)
};

// The body text the content-keyword check searches: the text after one round trip through
// the parser's line list (ends at the first NUL, lines split at CR, LF or CR LF and joined
// with CR LF, a line break after the last), followed by the decoded Line of each text item
// the parser finds in it, each ended by CR LF (a keyword written with entities is found); the
// text unchanged when that fails. Tag items are not made.
std::string ContentScanText(std::string_view body);

}  // namespace zv
