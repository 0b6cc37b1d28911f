// Helpers of the logs both proxies write: the W3C field names and header lines, the escaping
// that keeps request text from forging a line or showing the login cookie, and the in-memory
// screen logs.
#include "engine/proxy/settings/proxy_logs.h"

#include <cstdio>
#include <string_view>

#include "engine/core/log_file.h"
#include "engine/core/settings_file.h"
#include "engine/core/time_utils.h"
#include "platform/vcl/date_time.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

const char* const W3CLogFieldNames[22] = {
    "date",        "time",           "c-ip",       "c-port",          "cs-username",
    "s-sitename",  "s-computername", "s-ip",       "s-port",          "cs-method",
    "cs-uri-stem", "cs-uri-query",   "sc-status",  "sc-win32-status", "sc-bytes",
    "cs-bytes",    "time-taken",     "cs-version", "cs-host",         "cs(User-Agent)",
    "cs(Cookie)",  "cs(Referer)"};

namespace {

// An in-memory log drops its oldest line before adding once it holds more than this many.
constexpr size_t kScreenLogCap = 400;

// The index of the first line whose stamp is greater than `stamp`, or the size when none is.
size_t FirstLineAfter(const std::deque<std::string>& lines, int64_t stamp) {
  size_t low = 0, high = lines.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (StampOfLine(lines[mid]) > stamp) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

}  // namespace

std::string StampedLinesSince(const std::deque<std::string>& lines, int64_t stamp) {
  std::vector<std::string> texts;
  try {
    for (size_t i = FirstLineAfter(lines, stamp); i < lines.size(); ++i) {
      const std::string& line = lines[i];
      texts.push_back(line.substr(line.find('*') + 1));
    }
  } catch (const platform::Exception&) {
    return std::string();
  }
  return platform::CommaTextOf(texts);
}

void AddStampedLine(std::deque<std::string>& lines, const std::string& line) {
  if (lines.size() > kScreenLogCap) lines.pop_front();
  lines.push_back(CurrentTimeStamp() + "*" + line);
}

std::string EscapeLogText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char buffer[5];
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string W3CCookieFieldValue(const std::string& cookies) {
  const std::string name = std::string(LoginCookieName) + "=";
  // A name stands after a separator (W3C lines write blanks as "+"); a value ends at one. "+"
  // does not end a value: tokens may contain it.
  const char* const separators = ";, +";
  const char* const valueEnds = ";, ";
  std::string out = cookies;
  size_t pos = 0;
  while ((pos = out.find(name, pos)) != std::string::npos) {
    const size_t valueStart = pos + name.size();
    // Only a whole cookie name: at the start or after a separator.
    if (pos > 0 && std::string_view(separators).find(out[pos - 1]) == std::string_view::npos) {
      pos = valueStart;
      continue;
    }
    size_t valueEnd = out.find_first_of(valueEnds, valueStart);
    if (valueEnd == std::string::npos) valueEnd = out.size();
    out.replace(valueStart, valueEnd - valueStart, "-");
    pos = valueStart + 1;
  }
  return out;
}

std::string LoggableLine(const std::string& line) {
  return W3CCookieFieldValue(EscapeLogText(line));
}

std::vector<std::string> W3CHeaderLines(const bool* fields, const std::string& software) {
  std::string names;
  for (int i = 0; i < W3CLogFieldCount; ++i) {
    if (fields[i]) names += std::string(W3CLogFieldNames[i]) + " ";
  }
  return {"#Software: " + software, "#Version: 1.0",
          "#Date: " + platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now()),
          "#Fields: " + names};
}

std::string JoinLogHeader(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

}  // namespace zv
