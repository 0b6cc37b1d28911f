// Character-set conversion of proxied pages (iconv). A page is decoded from its charset into
// UTF-8, rewritten, and encoded back into the same charset.
//
// The round trip keeps every byte the charset cannot decode: such a byte becomes a
// private-use code point (U+10FF00 + byte) on the way in and the same byte on the way out. A
// character the charset cannot encode (only engine texts can hold one) is written as "?".
//
// Stateless apart from the name; every call opens its own converter, so any thread may use a
// codec and codecs may be shared.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// The iconv name for a page's charset: the name itself when iconv knows it (aliases included,
// letter case ignored), "WINDOWS-1252" when it is empty, unknown or not a plain charset name.
std::string IconvCharsetName(std::string_view charset);

class CharsetCodec {
 public:
  explicit CharsetCodec(std::string_view charset);

  const std::string& IconvName() const { return FName; }
  // UTF-8 itself: decoding and encoding are the identity, invalid sequences included.
  bool IsUtf8() const { return FUtf8; }
  // Whether the charset writes the ASCII characters as ASCII bytes, so that markup can be
  // found in the raw bytes and the line breaks can be edited (not so for UTF-16 or UTF-32).
  bool IsAsciiCompatible() const { return FAsciiCompatible; }

  std::string Decode(std::string_view bytes) const;
  std::string Encode(std::string_view utf8) const;

 private:
  std::string FName;
  bool FUtf8 = false;
  bool FAsciiCompatible = false;
};

}  // namespace zv
