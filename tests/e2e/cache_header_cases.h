// How the freshness headers of a back end's answer decide whether the proxy cache reuses it,
// as both proxies' tests ask it of tests/fixtures/cache_backend.py: each case is a path's query
// (the back end's header choices) fetched twice; the second fetch is answered from the copy
// or by the back end again.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace zv::e2e {

// Percent-encodes what a query value cannot hold as it is.
inline std::string QueryValue(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == ':') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

struct FreshnessCase {
  const char* Name;
  std::string Query;
  bool Reused;     // the second fetch is answered from the copy
  int MinAge = 0;  // ... with an Age of at least this
  int AgeBelow = 100;  // ... and below this
};

// Expires without Cache-Control: a valid date ahead keeps the copy fresh; one that is not a
// valid HTTP-date, or given twice, is already expired. An Age that is not delta-seconds is
// passed over (the first valid one counts); a max-age with leading zeros is read as a number.
inline std::vector<FreshnessCase> FreshnessCases() {
  const auto expires = [](const std::string& value) { return "cc=-&hdr=" + QueryValue("Expires:" + value); };
  const auto age = [](const std::string& value) { return "&hdr=" + QueryValue("Age:" + value); };
  const std::string ahead = "Tue, 01 Jan 2036 00:00:00 GMT";
  const std::string maxAge = "cc=max-age=600";
  return {
      {"Expires, IMF-fixdate", expires(ahead), true},
      {"Expires, rfc850 date", expires("Tuesday, 01-Jan-36 00:00:00 GMT"), true},
      {"Expires, asctime date", expires("Tue Jan  1 00:00:00 2036"), true},
      {"Expires, another zone", expires("Tue, 01 Jan 2036 00:00:00 UTC"), false},
      {"Expires, two-digit year", expires("Tue, 01 Jan 36 00:00:00 GMT"), false},
      {"Expires, extra space", expires("Tue,  01 Jan 2036 00:00:00 GMT"), false},
      {"Expires, one-digit hour", expires("Tue, 01 Jan 2036 0:00:00 GMT"), false},
      {"Expires, one-digit day", expires("Tue, 1 Jan 2036 00:00:00 GMT"), false},
      {"Expires, two lines", expires(ahead) + "&hdr=" + QueryValue("Expires:" + ahead), false},
      {"Age, valid", maxAge + age("100"), true, 100, 600},
      {"Age, past max-age", maxAge + age("700"), false},
      {"Age, not a number", maxAge + age("abc"), true},
      {"Age, negative", maxAge + age("-5"), true},
      {"Age, a fraction", maxAge + age("10.5"), true},
      {"Age, a suffix", maxAge + age("100s"), true},
      {"Age, a sign", maxAge + age("+5"), true},
      {"Age, a blank inside", maxAge + age("1 0"), true},
      {"Age, two lines", maxAge + age("100") + age("700"), true, 100, 600},
      {"Age, an invalid line first", maxAge + age("abc") + age("100"), true, 100, 600},
      {"max-age with leading zeros", "cc=max-age=0600", true},
      {"max-age of zeros", "cc=max-age=000", false},
  };
}

// A 206 from the back end for a range a client asked (tests/fixtures/cache_backend.py): asked
// twice, each answer carries the same Content-Range, whether the copy answers the second time
// or, for a part whose place in the whole is not known, the back end again; a HEAD of the range
// too. A HEAD of the whole object is never answered from a part: the back end's 200 with the
// whole length.
struct StoredPartCase {
  const char* Name;
  std::string Query;         // the back end's choices (bytes= the whole length)
  size_t Whole;              // the whole body's length
  const char* Range;         // the client's Range, after "bytes="
  const char* ContentRange;  // what every answer to it carries
  size_t First, Length;      // the part's place in the whole body
  bool Stored;               // the second GET is answered from the copy
  const char* Inside;        // a range inside the part, answered from the copy as well; or none
};

inline std::vector<StoredPartCase> StoredPartCases() {
  return {
      {"the start of the whole", "bytes=5000", 5000, "0-99", "bytes 0-99/5000", 0, 100, true, "0-49"},
      {"the start, a short whole", "bytes=1000", 1000, "0-99", "bytes 0-99/1000", 0, 100, true,
       "10-19"},
      {"an open end", "bytes=1000", 1000, "900-", "bytes 900-999/1000", 900, 100, true, nullptr},
      {"the middle", "bytes=1000", 1000, "100-199", "bytes 100-199/1000", 100, 100, true, nullptr},
      {"a whole of unknown length", "bytes=1000&total=*", 1000, "0-99", "bytes 0-99/*", 0, 100,
       false, nullptr},
  };
}

}  // namespace zv::e2e
