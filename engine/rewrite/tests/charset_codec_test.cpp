/*
 * Checks how charset names are mapped, then how a codec built from such a name decodes page bytes
 * to UTF-8 and encodes them back, including for charsets it reports as not ASCII-compatible.
 */
#include "engine/rewrite/charset_codec.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(CharsetCodec, NamesMapToIconvOrWindows1252) {
  const struct {
    const char* Charset;
    const char* Name;
  } Cases[] = {
      {"utf-8", "UTF-8"},        {" ISO-8859-1 ", "ISO-8859-1"}, {"latin1", "LATIN1"},
      {"", "WINDOWS-1252"},      {"no-such-set", "WINDOWS-1252"},
      {"UTF-8//TRANSLIT", "WINDOWS-1252"}, {"utf-8,x", "WINDOWS-1252"},
  };
  for (const auto& c : Cases) EXPECT_EQ(IconvCharsetName(c.Charset), c.Name) << c.Charset;
}

// Some of the 256 bytes have no character in charsets such as us-ascii, so Decode has to carry
// them in a form that Encode turns back into the same byte.
TEST(CharsetCodec, RoundTripKeepsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (const char* charset : {"windows-1252", "iso-8859-1", "us-ascii", "shift_jis", "koi8-r"}) {
    SCOPED_TRACE(charset);
    const CharsetCodec codec(charset);
    EXPECT_TRUE(codec.IsAsciiCompatible());
    EXPECT_EQ(codec.Encode(codec.Decode(all)), all);
  }
}

TEST(CharsetCodec, DecodesToUtf8AndEncodesEngineText) {
  const CharsetCodec latin1("iso-8859-1");
  EXPECT_EQ(latin1.Decode("caf\xE9"), "caf\xC3\xA9");
  // ISO-8859-1 has no euro sign, so it becomes "?", while the two-byte e-acute shrinks to E9.
  EXPECT_EQ(latin1.Encode("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xE9 ?");
  const CharsetCodec utf8("UTF-8");
  EXPECT_TRUE(utf8.IsUtf8());
  EXPECT_EQ(utf8.Decode("\xFF\xC3"), "\xFF\xC3");
}

TEST(CharsetCodec, CharsetsThatDoNotWriteAsciiAsAscii) {
  for (const char* charset : {"utf-16", "utf-16le", "utf-32", "utf-7"})
    EXPECT_FALSE(CharsetCodec(charset).IsAsciiCompatible()) << charset;
}

}  // namespace
}  // namespace zv
