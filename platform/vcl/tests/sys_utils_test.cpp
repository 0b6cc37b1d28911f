/*
 * Checks the conversion and text helpers against tables of inputs and expected results. The number
 * readers come in forms that share one set of rules: a Try form that returns a flag, a Def form
 * that returns the caller's default, and a plain one that throws EConvertError. The integer and
 * float tables run the first two forms over the same texts, so a difference between them shows.
 */
#include "platform/vcl/sys_utils.h"

#include <gtest/gtest.h>

#include "platform/vcl/exceptions.h"

namespace zv::platform {
namespace {

TEST(SysUtilsTest, IntegerConversions) {
  // Blanks may stand before a number but not after it, "$" and "0x" both mean hexadecimal, and a
  // value one past either 32-bit limit is refused, not wrapped.
  const struct {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},         {"42", true, 42},       {"-17", true, -17},
      {"+5", true, 5},        {"  12", true, 12},     {"12 ", false, 0},
      {"$FF", true, 255},     {"0x10", true, 16},     {"", false, 0},
      {"-", false, 0},        {"abc", false, 0},      {"1.5", false, 0},
      {"2147483647", true, 2147483647}, {"2147483648", false, 0},
      {"-2147483648", true, INT32_MIN}, {"-2147483649", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // -99 is not among the expected values, so a success that left v unset would show.
    int32_t v = -99;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
    EXPECT_EQ(StrToIntDef(c.text, -99), c.ok ? c.value : -99);
  }
  EXPECT_THROW(StrToInt("x"), EConvertError);
  EXPECT_EQ(StrToInt64Def("9223372036854775807", 0), INT64_MAX);
  EXPECT_EQ(StrToInt64Def("-9223372036854775808", 0), INT64_MIN);
  EXPECT_EQ(StrToInt64Def("9223372036854775808", 7), 7);
}

TEST(SysUtilsTest, FloatsUseDotSeparator) {
  EXPECT_EQ(FloatToStr(1.5), "1.5");
  EXPECT_EQ(FloatToStr(2), "2");
  EXPECT_EQ(FloatToStr(0.1), "0.1");
  EXPECT_EQ(FloatToStr(-1.5), "-1.5");
  EXPECT_EQ(FloatToStr(50), "50");
  EXPECT_EQ(FloatToStr(-100), "-100");
  EXPECT_EQ(FloatToStr(46368.5), "46368.5");
  EXPECT_EQ(FloatToStr(123456789012345.0), "123456789012345");
  EXPECT_THROW(StrToFloat("nan"), EConvertError);
  // A blank after the number is accepted here, unlike in the integer reader. One sign at most may
  // stand in front, and "inf" is refused although strtod would read it.
  const struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"1.5", true, 1.5},   {" +2.5", true, 2.5},  {"-1.5", true, -1.5}, {" -0.25 ", true, -0.25},
      {"-7", true, -7},     {"-1e3", true, -1000}, {"1,5", false, 0},    {"", false, 0},
      {"+", false, 0},      {"-", false, 0},       {"+-5", false, 0},    {"-+5", false, 0},
      {"--5", false, 0},    {"++5", false, 0},     {"1.5x", false, 0},   {"inf", false, 0},
      {"-inf", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double value = 99;
    EXPECT_EQ(TryStrToFloat(c.text, value), c.ok);
    EXPECT_DOUBLE_EQ(StrToFloatDef(c.text, -77), c.ok ? c.value : -77);
  }
}

TEST(SysUtilsTest, FormatNumberGroupsThousands) {
  // The sign does not count as a digit when commas are placed: -1234.5 gives "-1,234.5", while 999
  // gets none.
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {1234.5, 2, "1,234.50"}, {1.5, 2, "1.50"}, {0, 2, "0.00"},
      {1234567.891, 2, "1,234,567.89"}, {-1234.5, 1, "-1,234.5"}, {999, 0, "999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatNumber(c.value, c.decimals), c.text);
  }
}

TEST(SysUtilsTest, CaseAndBlanks) {
  // Only ASCII letters change case; the byte 0xE9 passes through unchanged.
  EXPECT_EQ(UpperCase("abc\xe9Z"), "ABC\xe9Z");
  EXPECT_EQ(LowerCase("ABC\xc9z"), "abc\xc9z");
  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("  a "), "  a");
  EXPECT_TRUE(SameText("Default", "DEFAULT"));
  EXPECT_FALSE(SameText("Default", "Default2"));
  EXPECT_LT(CompareText("abc", "ABD"), 0);
  EXPECT_GT(CompareStr("abc", "ABC"), 0);
  // Positions start at 1, which leaves 0 to mean not found; an empty search text gives 0 as well.
  EXPECT_EQ(Pos("b", "abc"), 2u);
  EXPECT_EQ(Pos("", "abc"), 0u);
  EXPECT_EQ(Pos("x", "abc"), 0u);
  EXPECT_EQ(IntToHex(255, 4), "00FF");
}

}  // namespace
}  // namespace zv::platform
