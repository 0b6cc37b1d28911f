// The small text unit every engine and administration-program unit uses: ASCII case
// conversion and search on 8-bit texts, the URL splitter, binary searches in ascending string
// lists, and the HTTP date parser and writer.
//
// Stateless; every function may be called from any thread. Positions are 1-based, 0 means
// "not found" for a position and -1 for a list index.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/vcl/date_time.h"
#include "platform/vcl/string_list.h"

namespace zv {

// A copy in which only "a".."z" become "A".."Z"; every other byte is kept.
std::string QuickUpperCase(std::string_view text);
// A copy in which only "A".."Z" become "a".."z"; every other byte is kept.
std::string QuickLowerCase(std::string_view text);
// Length in bytes.
int QuickLength(std::string_view text);
// 1-based byte position of the first `pattern` in `text` (note the order: text first), 0 when
// either is empty or the pattern is longer than the text.
int QuickPos(std::string_view text, std::string_view pattern);

// Splits a URL into scheme, user, password, host and port. `path` brings in the path of the
// current document (used for "./" and "../" URLs) and returns the URL's path with its query.
// Relative "./" and "../" URLs are resolved against that path and never climb above "/".
void ParseURL(std::string_view url, std::string& scheme, std::string& user, std::string& password,
              std::string& host, std::string& port, std::string& path);

// Index at which `text` is to be inserted to keep an ascending list in order: the first index
// whose element is not less than `text` (ASCII case folded when `caseInsensitive`).
int seekIndexToInsertForSortedStringList(const platform::TStringList& list, std::string_view text,
                                         bool caseInsensitive);
// Index of the first element equal to `text` in an ascending list, or -1. The search always
// starts at 0 (`low` is accepted for the callers' sake); `high` is count - 1.
int seekIndexOfStringFromSortedStringList(const platform::TStringList& list, std::string_view text,
                                          int low, int high, bool caseInsensitive);

// Parses an HTTP date in the RFC 1123, RFC 850 or asctime form; anything after the first ";"
// is ignored. The result is GMT: a numeric or named zone is converted, a two-digit year is
// read as the most recent year with those digits that is not more than 50 years ahead.
// Answers nothing for an empty or unparsable text (callers treat that as "no date").
std::optional<platform::TDateTime> RFCToDateTime(std::string_view text);

// The value that, added to a local date-time, gives UTC (the current zone offset as a day
// fraction); 0 when the zone cannot be read.
platform::TDateTime TimeZoneBiasDT();
// "Sun, 6 Nov 1994 08:49:37 GMT" for a local date-time (the day without leading zero).
std::string Rfc822DateTime(platform::TDateTime localTime);

}  // namespace zv
