/*
 * Splits and edits small texts, tests them against prefixes, keywords and character classes, and
 * reads lines or whole texts from streams. The splitters consume their text argument, so repeated
 * calls walk through a list; ContainsAnyKeyword is built on that. The stream readers seek for
 * themselves and clear the stream's error state, so they do not depend on where or how an earlier
 * read ended.
 */
#include "engine/core/text_utils.h"

#include <algorithm>
#include <cstdio>

#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string FetchAnsi(std::string& text, std::string_view delimiter, bool clear) {
  // An empty delimiter counts as not found; find would otherwise report a match at 0 and yield an
  // empty token.
  const size_t at = delimiter.empty() ? std::string::npos : text.find(delimiter);
  if (at == std::string::npos) {
    std::string token = text;
    if (clear) text.clear();
    return token;
  }
  std::string token = text.substr(0, at);
  // For "a;b" p is 2, below the size 3, so "b" remains. For "a;" p equals the size 2, so the text
  // stays "a;" unless clear is set.
  const size_t p = at + 1;  // 1-based position
  if (p < text.size()) {
    text.erase(0, std::min(text.size(), at + delimiter.size()));
  } else if (clear) {
    text.clear();
  }
  return token;
}

std::string Fetch(std::string& text, std::string_view delimiter, bool clear) {
  const size_t at = delimiter.empty() ? std::string::npos : text.find(delimiter);
  if (at == std::string::npos) {
    std::string token = text;
    if (clear) text.clear();
    return token;
  }
  std::string token = text.substr(0, at);
  text.erase(0, at + delimiter.size());
  return token;
}

std::string ReplaceChar(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out)
    if (c == from) c = to;
  return out;
}

bool HasPrefixNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  return true;
}

bool ContainsAnyKeyword(std::string_view text, std::string_view keywordList) {
  const std::string lowerText = platform::LowerCase(text);
  std::string rest = platform::LowerCase(keywordList);
  while (true) {
    // Taken before FetchAnsi shortens the list, since afterwards the final keyword can no longer
    // be told from one with more behind it.
    const bool last = rest.find(';') == std::string::npos;
    const std::string keyword = FetchAnsi(rest, ";", true);
    if (keyword.empty()) return false;
    if (lowerText.find(keyword) != std::string::npos) return true;
    if (last) return false;
  }
}

int UnquoteText(std::string& text) {
  if (text.empty()) return 0;
  // Double quotes are tried first and only one kind is removed per call: a text that starts with a
  // double and ends with a single quote loses just the double one and answers 1.
  for (const auto& [quote, answer] : {std::pair{'"', 1}, std::pair{'\'', 2}}) {
    if (text.front() == quote || text.back() == quote) {
      if (text.front() == quote) text.erase(0, 1);
      // A text of one lone quote is already empty here, and back() must not be called on an empty
      // string.
      if (!text.empty() && text.back() == quote) text.pop_back();
      return answer;
    }
  }
  return 0;
}

std::string StripRuleNameSuffix(std::string_view name) {
  // Names of up to four bytes keep their suffix: "a[1]" comes back whole. In longer ones the cut
  // is the later of the last blank and the last "[", so "images [2]" is cut at index 7 and
  // trimmed.
  if (name.size() > 4 && name.back() == ']') {
    const size_t blank = name.rfind(' ');
    const size_t bracket = name.rfind('[');
    size_t cut = std::string_view::npos;
    if (blank != std::string_view::npos) cut = blank;
    if (bracket != std::string_view::npos && (cut == std::string_view::npos || bracket > cut))
      cut = bracket;
    // A name with a "]" but neither " " nor "[" has no suffix to drop.
    if (cut != std::string_view::npos) return platform::Trim(name.substr(0, cut));
  }
  return platform::Trim(name);
}

void UnescapeDots(std::string& name) {
  size_t at = 0;
  while ((at = name.find("\\.", at)) != std::string::npos) {
    name.erase(at, 1);
    // The search goes on behind the dot and never returns, so of two backslashes before a dot one
    // remains.
    ++at;
  }
}

bool HasOnlyAllowedChars(std::string_view text, int charClass) {
  for (char c : text) {
    bool ok = true;
    switch (charClass) {
      case 0:
        ok = IsLetter(c) || IsDigit(c);
        break;
      case 1:
        ok = IsDigit(c) || c == '.' || c == 'x' || c == '\b';
        break;
      case 2:
      case 4:
        ok = IsDigit(c) || c == '\b';
        break;
      case 3:
        ok = IsLetter(c) || IsDigit(c) || c == '-';
        break;
      default:
        ok = true;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

std::string ReadStreamLine(int64_t& position, std::istream& stream, size_t bufferSize) {
  std::string line;
  // A fail bit left by an earlier read would make seekg fail. If the seek itself fails, the
  // position stays unchanged, which tells this case from an empty line.
  stream.clear();
  stream.seekg(position);
  if (!stream) {
    stream.clear();
    return line;
  }
  std::streambuf* buf = stream.rdbuf();
  int64_t consumed = 0;
  bool cut = false;
  bool endedByLF = false;
  while (true) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      // For "ab\ncd" the first call moves the position from 0 to 3 and the second to 6, one past
      // the size 5.
      ++consumed;  // one beyond the end after a last line without LF
      break;
    }
    ++consumed;
    if (c == '\n') {
      endedByLF = true;
      break;
    }
    if (line.size() < bufferSize)
      line.push_back(static_cast<char>(c));
    else
      cut = true;
  }
  // In a cut line the last byte kept is not the one before the LF, so a CR there is content and
  // stays.
  if (endedByLF && !cut && !line.empty() && line.back() == '\r') line.pop_back();
  position += consumed;
  return line;
}

std::string StreamToText(std::istream& stream) {
  stream.clear();
  stream.seekg(0);
  std::string text;
  if (!stream) {
    stream.clear();
    return text;
  }
  text.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  stream.clear();
  return text;
}

// Hours do not wrap into days: the largest input gives "1193046:28:15", which still fits the
// buffer.
std::string FormatDuration(uint32_t seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", seconds / 3600, (seconds % 3600) / 60,
                seconds % 60);
  return buf;
}

}  // namespace zv
