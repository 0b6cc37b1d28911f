// The small functions of the connection base both proxies share.
#include "engine/proxy/connection/proxy_connection.h"

#include "engine/proxy/connection/header_rewriting.h"
#include "platform/vcl/ascii.h"
#include "platform/vcl/ascii_names.h"

namespace zv {

void ClassAnswerLines(const platform::HttpHeaderLines& lines,
                      std::vector<ClassedHeaderLine>& classed, OutgoingHeaderFacts& facts) {
  // Every entry is written below: the same count as the last answer's costs nothing here.
  const size_t count = lines.size();
  ClassedHeaderLine* const out = BeginAnswerClassing(count, classed, facts);
  if (out == nullptr) return;
  for (size_t i = 1; i < count; ++i) {
    const std::string_view name = lines.Name(i);
    const BackendLineKind kind = BackendLineKindOf(name);
    out[i] = {name, kind};
    if (kind != BackendLineKind::Relayed) NoteAnswerFact(lines, i, kind, facts);
  }
  // The lines the Connection value names are hop-by-hop too: marked once here, so the copy
  // compares no relayed name with the value.
  const std::string_view value = facts.Connection;
  if (platform::AsciiEqualsLowerName(value, "keep-alive")) return;  // the usual value
  MarkLinesNamedByConnection(classed, value);
}

bool MarkLinesNamedByConnection(std::vector<ClassedHeaderLine>& classed, std::string_view value) {
  // A token that is a fixed hop-by-hop name ("close" is not one, "keep-alive" is) marks no line
  // that is not dropped already.
  bool marked = false;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view token = platform::TrimBlanks(value.substr(0, comma));
    if (!token.empty() && !IsHopByHopKind(BackendLineKindOf(token))) {
      for (size_t i = 1; i < classed.size(); ++i) {
        ClassedHeaderLine& line = classed[i];
        if (line.Name.size() == token.size() && !IsHopByHopKind(line.Kind) &&
            platform::AsciiEqualNoCase(line.Name, token)) {
          line.Kind = BackendLineKind::HopByHop;
          marked = true;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return marked;
}

uint64_t PassClockMs(const platform::EventLoop* loop) {
  return loop != nullptr ? loop->PassNowMs() : SteadyClockMs();
}

uint64_t PassClockMs() { return PassClockMs(platform::EventLoop::CurrentOrNull()); }

uint64_t SteadyClockMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace zv
