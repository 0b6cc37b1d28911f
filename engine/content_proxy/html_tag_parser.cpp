#include "engine/content_proxy/html_tag_parser.h"

#include <algorithm>
#include <exception>

#include "platform/vcl/ascii.h"

namespace zv {

const std::array<HTMLEntity, 100> HTMLEntities = {{
    {"&quot;", 34},    {"&amp;", 38},     {"&lt;", 60},      {"&gt;", 62},      {"&nbsp;", 160},
    {"&iexcl;", 161},  {"&cent;", 162},   {"&pound;", 163},  {"&curren;", 164}, {"&yen;", 165},
    {"&brvbar;", 166}, {"&sect;", 167},   {"&uml;", 168},    {"&copy;", 169},   {"&ordf;", 170},
    {"&laquo;", 171},  {"&not;", 172},    {"&shy;", 173},    {"&reg;", 174},    {"&macr;", 175},
    {"&deg;", 176},    {"&plusmn;", 177}, {"&sup2;", 178},   {"&sup3;", 179},   {"&acute;", 180},
    {"&micro;", 181},  {"&para;", 182},   {"&middot;", 183}, {"&cedil;", 184},  {"&sup1;", 185},
    {"&ordm;", 186},   {"&raquo;", 187},  {"&frac14;", 188}, {"&frac12;", 189}, {"&frac34;", 190},
    {"&iquest;", 191}, {"&Agrave;", 192}, {"&Aacute;", 193}, {"&Acirc;", 194},  {"&Atilde;", 195},
    {"&Auml;", 196},   {"&Aring;", 197},  {"&AElig;", 198},  {"&Ccedil;", 199}, {"&Egrave;", 200},
    {"&Eacute;", 201}, {"&Ecirc;", 202},  {"&Euml;", 203},   {"&Igrave;", 204}, {"&Iacute;", 205},
    {"&Icirc;", 206},  {"&Iuml;", 207},   {"&ETH;", 208},    {"&Ntilde;", 209}, {"&Ograve;", 210},
    {"&Oacute;", 211}, {"&Ocirc;", 212},  {"&Otilde;", 213}, {"&Ouml;", 214},   {"&times;", 215},
    {"&Oslash;", 216}, {"&Ugrave;", 217}, {"&Uacute;", 218}, {"&Ucirc;", 219},  {"&Uuml;", 220},
    {"&Yacute;", 221}, {"&THORN;", 222},  {"&szlig;", 223},  {"&agrave;", 224}, {"&aacute;", 225},
    {"&acirc;", 226},  {"&atilde;", 227}, {"&auml;", 228},   {"&aring;", 229},  {"&aelig;", 230},
    {"&ccedil;", 231}, {"&egrave;", 232}, {"&eacute;", 233}, {"&ecirc;", 234},  {"&euml;", 235},
    {"&igrave;", 236}, {"&iacute;", 237}, {"&icirc;", 238},  {"&iuml;", 239},   {"&eth;", 240},
    {"&ntilde;", 241}, {"&ograve;", 242}, {"&oacute;", 243}, {"&ocirc;", 244},  {"&otilde;", 245},
    {"&ouml;", 246},   {"&divide;", 247}, {"&oslash;", 248}, {"&ugrave;", 249}, {"&uacute;", 250},
    {"&ucirc;", 251},  {"&uuml;", 252},   {"&yacute;", 253}, {"&thorn;", 254},  {"&yuml;", 255},
}};

namespace {

// Windows-1254 from 128 to 159; the codes it leaves undefined stand for themselves.
constexpr char16_t Cp1254High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 128..135
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x008E, 0x008F,  // 136..143
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 144..151
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x009E, 0x0178,  // 152..159
};

constexpr std::array<char16_t, 256> MakeEntityChars() {
  std::array<char16_t, 256> chars{};
  for (int code = 0; code < 256; ++code) chars[code] = static_cast<char16_t>(code);
  for (int code = 0; code < 32; ++code) chars[code] = u' ';
  for (int code = 128; code < 160; ++code) chars[code] = Cp1254High[code - 128];
  chars[160] = u' ';
  // Where Windows-1254 differs from Latin-1 above 160: the Turkish letters.
  chars[208] = 0x011E;
  chars[221] = 0x0130;
  chars[222] = 0x015E;
  chars[240] = 0x011F;
  chars[253] = 0x0131;
  chars[254] = 0x015F;
  return chars;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Past the last Unicode code point; a larger number counts as this one.
constexpr int64_t BeyondUnicode = 0x110000;

// The code of a numeric entity's digits ("65", "x41", "X41", "1234"): decimal digits, or "x" and
// hexadecimal digits; BeyondUnicode for any number past Unicode. -1 when they form no number.
int64_t NumericEntityCode(std::string_view digits) {
  int base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return -1;
  int64_t value = 0;
  for (const char c : digits) {
    const int digit =
        base == 16 ? platform::AsciiHexValue(c) : (platform::IsAsciiDigit(c) ? c - '0' : -1);
    if (digit < 0) return -1;
    value = std::min(value * base + digit, BeyondUnicode);
  }
  return value;
}

// The code of a named entity ("&amp", "&amp;"), -1 when the table has no such name.
int NamedEntityCode(std::string_view entity) {
  if (!entity.empty() && entity.back() == ';') entity.remove_suffix(1);
  for (const HTMLEntity& e : HTMLEntities) {
    const std::string_view name(e.Name);
    if (name.size() == entity.size() + 1 && name.starts_with(entity)) return e.Code;
  }
  return -1;
}

// The length of the UTF-8 sequence at the start of s (2 to 4), or 1 when it starts none.
size_t Utf8SequenceLength(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  const size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 1;
  if (length == 1 || s.size() < length) return 1;
  for (size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

}  // namespace

const std::array<char16_t, 256> HTMLEntityChars = MakeEntityChars();

namespace {

// The character a numeric entity stands for: the character table's entry up to 255, else the
// Unicode character of that code; U+FFFD for a surrogate or a code past Unicode.
char32_t NumericEntityChar(int64_t code) {
  if (code < 256) return HTMLEntityChars[static_cast<size_t>(code)];
  if ((code >= 0xD800 && code <= 0xDFFF) || code >= BeyondUnicode) return 0xFFFD;
  return static_cast<char32_t>(code);
}

}  // namespace

// ---- THTMLParam ----------------------------------------------------------------------------

void THTMLParam::SetKey(std::string_view p) {
  fRaw = p;
  fValue.clear();
  std::string_view key = p;
  const size_t equals = p.find('=');
  if (equals != std::string_view::npos) {
    key = p.substr(0, equals);
    std::string_view value = p.substr(equals + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    fValue = value;
  }
  fKey = platform::AsciiUpperCopy(key);
}

// ---- THTMLTag ------------------------------------------------------------------------------

void THTMLTag::SetName(std::string_view raw) {
  fRaw = raw;
  Params.clear();
  std::string w;
  w.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      w += ' ';
      ++i;
    } else {
      w += raw[i];
    }
  }
  size_t at = w.find(' ');
  if (at == std::string::npos) at = w.size();
  fName = platform::AsciiUpperCopy(std::string_view(w).substr(0, at));
  const bool comment = fName == "!--";

  // Cut the parameters from the front of the rest, one at a time.
  std::string p;
  while (at < w.size()) {
    p.clear();
    char quote = 0;
    bool blankSeen = false, equalsSeen = false, valueStarted = false;
    while (at < w.size()) {
      const char c = w[at];
      if (quote != 0) {
        p += c;
        ++at;
        if (c == quote) break;
      } else if (c == ' ') {
        ++at;
        if (valueStarted) break;
        blankSeen = true;
      } else if (c == '"' || c == '\'') {
        if (blankSeen && !equalsSeen) break;  // the quote opens the next parameter
        quote = c;
        p += c;
        ++at;
      } else if (c == '=') {
        equalsSeen = true;
        p += c;
        ++at;
      } else if (equalsSeen) {
        valueStarted = true;
        p += c;
        ++at;
      } else if (blankSeen) {
        break;  // a word after blanks without "=" between: the next parameter
      } else {
        p += c;
        ++at;
      }
    }
    if (comment) {
      // The end of a script hidden in a comment ("//-->") and the comment's closing "--".
      if (p == "//--") {
        p.clear();
      } else if (p.size() >= 2 && p.ends_with("--")) {
        p.resize(p.size() - 2);
      }
    }
    if (!p.empty()) Params.emplace_back().SetKey(p);
  }
}

// ---- THTMLText -----------------------------------------------------------------------------

void THTMLText::SetLine(std::string_view s) {
  fRawLine = s;
  size_t i = 0;
  while (s.substr(i, 2) == "\r\n") i += 2;
  // Line breaks become blanks (a lone CR stays) and runs of blanks fold into one.
  std::string t;
  t.reserve(s.size() - i);
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      c = ' ';
      ++i;
    } else if (c == '\n') {
      c = ' ';
    }
    if (c == ' ' && !t.empty() && t.back() == ' ') continue;
    t += c;
  }

  // Entities. A named entity stands for its numeric form, which always decodes, so both end
  // as the character table's entry in UTF-8.
  std::string line;
  line.reserve(t.size());
  i = 0;
  while (i < t.size()) {
    if (t[i] != '&') {
      line += t[i++];
      continue;
    }
    // An entity runs to its ";" (included), a blank (excluded) or the end of the text; another
    // "&" abandons it and starts a new one.
    size_t end = i + 1;
    bool abandoned = false;
    while (end < t.size()) {
      const char c = t[end];
      if (c == '&') {
        abandoned = true;
        break;
      }
      if (c == ' ') break;
      ++end;
      if (c == ';') break;
    }
    if (abandoned) {
      line.append(t, i, end - i);
      i = end;
      continue;
    }
    const std::string_view entity = std::string_view(t).substr(i, end - i);
    if (entity.size() >= 3 && entity[1] == '#') {
      std::string_view digits = entity.substr(2);
      if (digits.ends_with(';')) digits.remove_suffix(1);
      const int64_t code = NumericEntityCode(digits);
      if (code >= 0) {
        AppendUtf8(line, NumericEntityChar(code));
      } else {
        line += entity;
      }
      i = end;
      continue;
    }
    const int code = NamedEntityCode(entity);
    if (code >= 0) {
      AppendUtf8(line, HTMLEntityChars[code]);
      i = end;
    } else {
      line += '&';
      ++i;
    }
  }
  fLine = std::move(line);
}

std::string THTMLText::GetLine() const {
  std::string out;
  out.reserve(fLine.size());
  for (size_t i = 0; i < fLine.size(); ++i) {
    const auto byte = static_cast<unsigned char>(fLine[i]);
    const size_t length = Utf8SequenceLength(std::string_view(fLine).substr(i));
    // A UTF-8 sequence is one character (a decoded entity is written so); any other byte is a
    // character of its own code.
    int code = byte;
    if (length == 2) {
      code = ((byte & 0x1F) << 6) | (static_cast<unsigned char>(fLine[i + 1]) & 0x3F);
    } else if (length > 2) {
      code = 0x800;  // beyond the entity table
    }
    const HTMLEntity* entity = nullptr;
    if (code >= 160 && code <= 255) {
      entity = &HTMLEntities[code - 160 + 4];
    } else {
      for (size_t k = 0; k < 4; ++k) {
        if (HTMLEntities[k].Code == code) entity = &HTMLEntities[k];
      }
    }
    if (entity != nullptr) {
      out += entity->Name;
    } else {
      out.append(fLine, i, length);
    }
    i += length - 1;
  }
  return out;
}

// ---- THTMLParser ---------------------------------------------------------------------------

void THTMLParser::FeedStart() {
  Text.clear();
  Tag.clear();
  isTag = false;
  isQuote = false;
  isComment = false;
  FirstQuoteChar = ' ';
}

void THTMLParser::AddText() {
  if (isTag || Text.empty()) return;
  THTMLText text;
  text.SetLine(Text);
  Text.clear();
  if (fTextSink != nullptr) {
    *fTextSink += text.Line();
    *fTextSink += "\r\n";
    return;
  }
  parsed.emplace_back(std::move(text));
}

void THTMLParser::AddTag() {
  isTag = false;
  isComment = false;
  if (fTextSink != nullptr) {
    Tag.clear();
    return;
  }
  THTMLTag tag;
  tag.SetName(Tag);
  Tag.clear();
  parsed.emplace_back(std::move(tag));
}

void THTMLParser::Feed(std::string_view s) {
  for (const char c : s) {
    if (isTag && !isComment && (c == '"' || c == '\'')) {
      if (!isQuote) {
        isQuote = true;
        FirstQuoteChar = c;
      } else if (c == FirstQuoteChar) {
        isQuote = false;
      }
    }
    if (c == '<' && !isQuote) {
      AddText();
      isTag = true;  // the "<" itself is not kept, also not inside a tag
    } else if (c == '>' && !isQuote && isTag &&
               (!isComment || (Tag.size() >= 2 && Tag.ends_with("--")))) {
      AddTag();
    } else if (isTag) {
      Tag += c;
      if (Tag.size() == 3 && Tag == "!--") isComment = true;
    } else {
      Text += c;
    }
  }
}

void THTMLParser::FeedStop() {
  if (isTag && !Tag.empty()) AddTag();
  if (!isTag && !Text.empty()) AddText();
  FeedStart();
}

void THTMLParser::Execute() {
  if (fClearOnExecute) Clear();
  FeedStart();
  for (int i = 0; i < Lines.Count(); ++i) {
    if (i > 0) (isTag ? Tag : Text) += "\r\n";
    Feed(Lines[i]);
  }
  FeedStop();
}

std::string ContentScanText(std::string_view body) {
  try {
    platform::TStringList lines;
    lines.SetText(body.substr(0, body.find('\0')));
    const std::string document = lines.Text();
    // The decoded text of the items follows the document, so a word written with entities is
    // found too. Only the text items are made, one at a time: a crafted page of 2 MiB (one tag
    // with hundreds of thousands of parameters) would otherwise hold some 80 times its size in
    // items and take seconds of a worker.
    std::string text = document;
    THTMLParser parser;
    parser.SetTextSink(&text);
    std::string_view joined = document;
    if (joined.ends_with("\r\n")) joined.remove_suffix(2);  // Execute joins the lines with CR LF
    parser.Feed(joined);
    parser.FeedStop();
    return text;
  } catch (const std::exception&) {
    return std::string(body);
  }
}

}  // namespace zv
