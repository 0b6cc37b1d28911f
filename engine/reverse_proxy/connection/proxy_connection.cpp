// The small functions of the connection base both proxies share.
#include "engine/reverse_proxy/connection/proxy_connection.h"

#include "engine/reverse_proxy/connection/header_rewriting.h"

namespace zv {

// The result is a view into `line`, valid only while that text lives. A line without a colon gives
// an empty value, and "Connection: close " gives "close".
std::string_view HeaderLineValue(std::string_view line) {
  const size_t colon = line.find(':');
  std::string_view v = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

OutgoingHeaderFacts ReadOutgoingHeaderFacts(const std::vector<std::string>& lines) {
  OutgoingHeaderFacts facts;
  // Starts at 1, so the first line is never read as a field and an empty list returns the facts
  // untouched.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view name = HeaderName(lines[i]);
    if (platform::SameText(name, "connection")) {
      // Repeated Connection lines are joined: "close" then "TE" becomes "close, TE". For the two
      // content fields below, the last line wins.
      if (!facts.Connection.empty()) facts.Connection += ", ";
      facts.Connection.append(HeaderLineValue(lines[i]));
    } else if (platform::SameText(name, "transfer-encoding")) {
      facts.Chunked = true;
    } else if (platform::SameText(name, "content-type")) {
      facts.ContentType = std::string(HeaderLineValue(lines[i]));
    } else if (platform::SameText(name, "content-encoding")) {
      facts.ContentEncoding = std::string(HeaderLineValue(lines[i]));
    }
  }
  return facts;
}

uint64_t PassClockMs(const platform::EventLoop* loop) {
  return loop != nullptr ? loop->PassNowMs() : SteadyClockMs();
}

// On a thread without an event loop this falls back to the steady clock.
uint64_t PassClockMs() { return PassClockMs(platform::EventLoop::CurrentOrNull()); }

// Counts from the steady clock's own epoch: fit for measuring intervals, not for telling the date.
uint64_t SteadyClockMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace zv
