/*
 * Checks the shared text helpers against fixed expected values: byte inversion, size formatting,
 * octet validation and splitting at dots. The cases share no state, and the two tables are walked
 * row by row with the failing input added to the message.
 */
#include "protocol/shared_utils.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(SharedUtils, InvertTextBytesIsItsOwnInverse) {
  // Each byte becomes 255 minus itself: 'a' is 0x61, so 0x9E comes back.
  EXPECT_EQ(InvertTextBytes("abc"), "\x9E\x9D\x9C");
  EXPECT_EQ(InvertTextBytes(""), "");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(InvertTextBytes(InvertTextBytes(all)), all);
  // Built with a length because the literal "\0" alone would convert to an empty string, leaving
  // no byte to invert.
  EXPECT_EQ(static_cast<unsigned char>(InvertTextBytes(std::string(1, '\0'))[0]), 255);
}

TEST(SharedUtils, FormatByteSize) {
  const struct {
    // When true, 1023 stays in bytes and 1536 keeps its decimals (1.50KB); when false, KB is the
    // smallest unit and 1536 gives 1KB.
    bool Exact;
    int64_t Bytes;
    // The unit is chosen before rounding, so one byte under 1 GB reads 1,024.00MB, not 1.00GB.
    const char* Text;
  } Cases[] = {
      {false, 0, "0KB"},
      {false, 1, "1KB"},
      {false, 1536, "1KB"},
      {false, 1572864, "1.50MB"},
      {true, 1023, "1023Bytes"},
      {true, -5, "-5Bytes"},
      {false, -5, "0KB"},
      {true, 1536, "1.50KB"},
      {false, int64_t{3} << 30, "3.00GB"},
      {false, (int64_t{1} << 40) * 5 / 2, "2.50TB"},
      {false, int64_t{1} << 50, "1.00PB"},
      {false, (int64_t{1} << 30) - 1, "1,024.00MB"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(FormatByteSize(c.Exact, c.Bytes), c.Text);
  }
}

TEST(SharedUtils, OctetChecksAndDotParts) {
  const struct {
    const char* Octet;
    // True means rejected. A range needs both bounds, each at most 255, in ascending order; equal
    // bounds pass.
    bool Invalid;
  } Checks[] = {{"255", false},     {"256", true},     {"1234", true},    {"010-200", false},
                {"010-300", true},  {"abc", true},     {"300-020", true}, {"-12", true},
                {"020-020", false}, {"200-100", true}, {"010-", true},    {"l00-200", true}};
  for (const auto& c : Checks) {
    SCOPED_TRACE(c.Octet);
    EXPECT_EQ(IsInvalidIPOctet(c.Octet), c.Invalid);
  }
  std::string address = "1.22.3";
  // Each call cuts the returned part and its dot off `address`, so the order of these calls
  // matters; the last, finding no dot, takes the rest.
  EXPECT_EQ(FetchDotPart(address), "1");
  EXPECT_EQ(FetchDotPart(address), "22");
  EXPECT_EQ(FetchDotPart(address), "3");
  EXPECT_EQ(address, "");
}

}  // namespace
}  // namespace zv
