/*
 * Checks the ASCII folding, name comparison, trimming and token helpers with fixed examples and
 * one sweep over all byte values. The sweep holds the word-wide name compare against
 * AsciiEqualNoCase, so that function is the reference and is itself covered by the table of the
 * first test.
 */
#include "platform/vcl/ascii.h"

#include <gtest/gtest.h>

#include "platform/vcl/ascii_names.h"

namespace zv::platform {
namespace {

TEST(AsciiTest, CaseFoldingTouchesOnlyTheAsciiLetters) {
  EXPECT_EQ(AsciiLowerCopy("Content-LENGTH: 5 \xC3\x89"), "content-length: 5 \xC3\x89");
  EXPECT_EQ(AsciiUpperCopy("keep-alive@[`{"), "KEEP-ALIVE@[`{");
  const struct {
    const char* A;
    const char* B;
    bool Equal, APrefixOfB, ASuffixOfB;
  } Cases[] = {
      {"Host", "host", true, true, true},
      {"ho", "HOST", false, true, false},
      {"ST", "host", false, false, true},
      {"@", "`", false, false, false},  // neighbours of the letters do not fold
      {"", "x", false, true, true},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.A) + "|" + c.B);
    EXPECT_EQ(AsciiEqualNoCase(c.A, c.B), c.Equal);
    // The arguments go in as text, then prefix or suffix: the table's A is looked for inside B.
    EXPECT_EQ(AsciiStartsWithNoCase(c.B, c.A), c.APrefixOfB);
    EXPECT_EQ(AsciiEndsWithNoCase(c.B, c.A), c.ASuffixOfB);
  }
}

// The word-wide compare agrees with the byte rule for every byte at every place of names of
// each length up to three words (some bytes replaced, some in the other case).
template <std::size_t N>
void ExpectLowerNameAgrees(const char (&lower)[N]) {
  const std::string name(lower);
  SCOPED_TRACE(name);
  EXPECT_TRUE(AsciiEqualsLowerName(name, lower));
  EXPECT_TRUE(AsciiEqualsLowerName(AsciiUpperCopy(name), lower));
  // One byte too short, then one too long: the length must match as well as the letters.
  EXPECT_FALSE(AsciiEqualsLowerName(name.substr(1), lower));
  EXPECT_FALSE(AsciiEqualsLowerName(name + "-", lower));
  for (std::size_t at = 0; at < name.size(); ++at) {
    for (int b = 0; b < 256; ++b) {
      // Odd places start from the upper-case name, so the replaced byte is tried among letters of
      // both cases. Byte 0 is included; std::string carries it as content.
      std::string text = at % 2 ? AsciiUpperCopy(name) : name;
      text[at] = static_cast<char>(b);
      ASSERT_EQ(AsciiEqualsLowerName(text, lower), AsciiEqualNoCase(text, name))
          << "byte " << b << " at " << at;
    }
  }
}

TEST(AsciiTest, LowerNamesComparedWordWideAsByByte) {
  // The lengths run from 2 to 28 and include 7, 8, 9, 16 and 17, around multiples of eight bytes.
  ExpectLowerNameAgrees("te");
  ExpectLowerNameAgrees("trailer");
  ExpectLowerNameAgrees("location");
  ExpectLowerNameAgrees("x-a-b-c-d");
  ExpectLowerNameAgrees("connection");
  ExpectLowerNameAgrees("content-encoding");
  ExpectLowerNameAgrees("transfer-encoding");
  ExpectLowerNameAgrees("proxy-authorization");
  ExpectLowerNameAgrees("abcdefghijklmnopqrstuvwxyz--");
}

TEST(AsciiTest, TrimAndTokens) {
  EXPECT_EQ(TrimBlanks(" \t a b \t"), "a b");
  EXPECT_EQ(TrimBlanks("\r x \n"), "\r x \n");  // only spaces and tabs
  EXPECT_EQ(TrimBlanks("  "), "");
  for (char c : std::string("!#$%&'*+-.^_`|~09azAZ")) EXPECT_TRUE(IsTokenChar(c)) << c;
  for (char c : std::string(" \t\"(),/:;<=>?@[\\]{}\x7f\x80", 21)) EXPECT_FALSE(IsTokenChar(c)) << c;
  EXPECT_FALSE(IsTokenChar('\0'));
}

}  // namespace
}  // namespace zv::platform
