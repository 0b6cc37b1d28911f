// Text and number conversions of the class library, with the process-wide formats the engine
// sets at start: "." as decimal separator, "," as thousand separator. Case-insensitive compares
// fold the ASCII letters only; every other byte compares as itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/vcl/ascii.h"

namespace zv::platform {

// --- Case and blanks --------------------------------------------------------------------------
std::string UpperCase(std::string_view text);  // ASCII a-z to A-Z only
std::string LowerCase(std::string_view text);  // ASCII A-Z to a-z only
// Removes every byte up to and including ' ' (blanks and control characters) at both ends.
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

// <0, 0, >0 as the byte-wise comparison of the ASCII-folded texts.
int CompareText(std::string_view a, std::string_view b);
// <0, 0, >0 as the byte-wise (unsigned) comparison.
int CompareStr(std::string_view a, std::string_view b);
// Inline: the header scans of every request call it for each line, and most calls end at the
// lengths.
inline bool SameText(std::string_view a, std::string_view b) { return AsciiEqualNoCase(a, b); }
// 1-based position of needle in text, 0 when absent or either is empty (class library's Pos).
size_t Pos(std::string_view needle, std::string_view text);

// --- Integers ---------------------------------------------------------------------------------
// Accepted: optional leading blanks, an optional sign, then decimal digits, or "$"/"0x"/"0X"
// followed by hexadecimal digits; nothing may follow. Out of range is a failure.
bool TryStrToInt(std::string_view text, int32_t& value);
bool TryStrToInt64(std::string_view text, int64_t& value);
int32_t StrToInt(std::string_view text);      // throws EConvertError
int64_t StrToInt64(std::string_view text);    // throws EConvertError
int32_t StrToIntDef(std::string_view text, int32_t defaultValue);
int64_t StrToInt64Def(std::string_view text, int64_t defaultValue);
std::string IntToStr(int64_t value);
std::string UIntToStr(uint64_t value);
// Upper-case hexadecimal, at least `digits` digits.
std::string IntToHex(uint64_t value, int digits);

// --- Floating point ("." decimal separator) -----------------------------------------------------
bool TryStrToFloat(std::string_view text, double& value);
double StrToFloat(std::string_view text);  // throws EConvertError
double StrToFloatDef(std::string_view text, double defaultValue);
// Shortest text that reads back as the same value (at most 15 significant digits), no exponent
// for ordinary magnitudes: 1.5 -> "1.5", 2 -> "2".
std::string FloatToStr(double value);
// Fixed decimals with "," between thousands: FormatNumber(1234.5, 2) -> "1,234.50".
std::string FormatNumber(double value, int decimals);

}  // namespace zv::platform
