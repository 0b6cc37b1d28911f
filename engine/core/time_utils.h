// Time functions of the common utility unit: local-to-GMT conversion and the stamps of the
// status and log lines kept for the administration program ("<stamp>*<text>").
//
// Stateless; callable from any thread. Now() is the platform clock, which tests may replace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vcl/date_time.h"
#include "platform/vcl/string_list.h"

namespace zv {

// Minutes to add to local time to get GMT (daylight saving included), for the present moment.
int GetTimeZoneBias();
// local + bias / 1440.
platform::TDateTime ToGMT(platform::TDateTime local);
// ToGMT(Now()) plus two minutes.
void NowGMTPlusTwoMinutes(platform::TDateTime& result);
// Decimal text of the integer part of ToGMT(Now()) x 100,000,000 (units of 0.864 ms).
std::string CurrentTimeStamp();
// The number before the first "*" of a stamped line; throws platform::EConvertError when it is
// not a number.
int64_t StampOfLine(std::string_view line);
// Index of the first line in [low, high] whose stamp is greater than `stamp`, or -1 when there
// is none. The lines are in ascending stamp order; `high` 0 means the last line. Lines with an
// equal stamp count as already seen. Throws platform::EConvertError for a malformed line.
int FindFirstLineAfterStamp(const platform::TStringList& lines, int low, int high, int64_t stamp);
int FindFirstLineAfterStamp(const std::vector<std::string>& lines, int low, int high,
                            int64_t stamp);

}  // namespace zv
