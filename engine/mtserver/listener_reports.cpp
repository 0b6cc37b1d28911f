/*
 * Builds the fixed 503 answer, posts a listener's figures to a window as four messages, and keeps
 * a bounded text history of clients and bytes. Payloads other than the client count travel as heap
 * objects owned by the message. Add and GetSince share one entry format with the stamp first, so a
 * change to the separator must be made in both.
 */
#include "engine/mtserver/listener_reports.h"

#include <memory>
#include <mutex>
#include <utility>

#include "engine/core/time_utils.h"
#include "platform/loop/event_loop.h"
#include "platform/vcl/string_list.h"

namespace zv {

std::string BuildOverloadAnswer() {
  const std::string body = kOverloadAnswerText;
  return "HTTP/1.0 503 Service Unavailable\r\nContent-type: text/plain\r\nContent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void PostListenerReport(platform::HWND window, const void* identity,
                        const ListenerReportMessages& messages, int clients,
                        StatusLineBlocks& statusLines, ListenerByteTotals totals,
                        std::uint64_t requests) {
  platform::PostMessage(window, messages.Clients, clients, identity);
  // The exchange leaves the caller's statusLines empty, so the next report starts afresh and no
  // line is posted twice.
  platform::PostMessage(window, messages.StatusLines,
                        std::make_unique<StatusLineBlocks>(std::exchange(statusLines, {})),
                        identity);
  platform::PostMessage(window, messages.Traffic, std::make_unique<ListenerByteTotals>(totals),
                        identity);
  platform::PostMessage(window, messages.Hits, std::make_unique<std::uint64_t>(requests), identity);
}

void ListenerStatsHistory::Add(std::int32_t clients, std::uint64_t bytes) {
  std::lock_guard<platform::TCriticalSection> lock(FLock);
  // The oldest entry goes before the new one is added, so a full history of 301 stays at 301.
  if (FEntries.size() >= kMaxStatsHistory) FEntries.erase(FEntries.begin());
  FEntries.push_back(CurrentTimeStamp() + "*" + std::to_string(clients) + "*" +
                     std::to_string(bytes));
}

std::string ListenerStatsHistory::GetSince(std::int64_t stamp) {
  std::lock_guard<platform::TCriticalSection> lock(FLock);
  if (FEntries.empty()) return "";
  int first = -1;
  try {
    first = FindFirstLineAfterStamp(FEntries, 0, 0, stamp);
  } catch (const std::exception&) {
    return "";
  }
  if (first < 0) return "";
  platform::TStringList items;
  for (std::size_t i = static_cast<std::size_t>(first); i < FEntries.size(); ++i) {
    const std::string& entry = FEntries[i];
    // Drops everything through the first '*': an entry stamp*7*2048 yields 7*2048.
    items.Add(entry.substr(entry.find('*') + 1));
  }
  return items.CommaText();
}

}  // namespace zv
