// What every proxy listener reports the same way: the per-second statistics history that the
// administration program reads by stamp, and the answer a worker sends to a client beyond the
// listener's client limit.
//
// Threads: the history is written by its listener's thread and read by the service thread;
// its own lock (a leaf) guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop/message.h"
#include "platform/vcl/critical_section.h"

namespace zv {

// Traffic totals of one listener (16 bytes), the payload of its traffic report to the container.
struct ListenerByteTotals {
  std::uint64_t uploadBytes = 0;
  std::uint64_t downloadBytes = 0;
};

// The window messages a listener reports with once a second.
struct ListenerReportMessages {
  std::uint32_t Clients = 0;      // WParam the client count
  std::uint32_t StatusLines = 0;  // owned StatusLineBlocks
  std::uint32_t Traffic = 0;      // owned ListenerByteTotals
  std::uint32_t Hits = 0;         // owned std::uint64_t
};

// Status lines of one second in one block: the texts back to back and where each ends (a
// string per line would be a heap block per connection and second on every thread the lines
// pass). A line is appended to Text() and closed by EndLine().
class StatusLineBlock {
 public:
  std::string& Text() { return FText; }
  void EndLine() { FEnds.push_back(FText.size()); }
  std::size_t Count() const { return FEnds.size(); }
  std::string_view Line(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : FEnds[i - 1];
    return std::string_view(FText).substr(begin, FEnds[i] - begin);
  }

 private:
  std::string FText;
  std::vector<std::size_t> FEnds;
};
using StatusLineBlocks = std::vector<StatusLineBlock>;

// The first `limit` lines of the blocks, in order.
inline std::vector<std::string> StatusLinesOf(const StatusLineBlocks& blocks, std::size_t limit) {
  std::vector<std::string> lines;
  for (const StatusLineBlock& block : blocks) {
    for (std::size_t i = 0; i < block.Count() && lines.size() < limit; ++i) {
      lines.emplace_back(block.Line(i));
    }
  }
  return lines;
}

// Posts the four reports to `window` (LParam `identity`); the status lines are moved out.
void PostListenerReport(platform::HWND window, const void* identity,
                        const ListenerReportMessages& messages, int clients,
                        StatusLineBlocks& statusLines, ListenerByteTotals totals,
                        std::uint64_t requests);

// The answer to a client beyond the listener's client limit (the status line and body fixed).
inline constexpr const char* kOverloadAnswerText = "Proxy server overloaded. Please try again later.";
std::string BuildOverloadAnswer();

// History entries kept (about five minutes of seconds).
inline constexpr std::size_t kMaxStatsHistory = 301;

// One entry per second: stamp "*" clients "*" bytes, oldest first, at most kMaxStatsHistory.
class ListenerStatsHistory {
 public:
  // Adds the entry of the second that ended, stamped now (CurrentTimeStamp).
  void Add(std::int32_t clients, std::uint64_t bytes);
  // Comma text of "clients*bytes" of the entries stamped after `stamp`; "" when none.
  std::string GetSince(std::int64_t stamp);

 private:
  platform::TCriticalSection FLock;
  std::vector<std::string> FEntries;  // guarded by FLock
};

}  // namespace zv
