// The lines of one received HTTP header (status line first) kept in one text, each followed by
// CR LF whatever line end it came with: each line's place in it and the position of its colon,
// found once by the parser. Its blocks are kept by Clear, so a kept-alive connection's answers
// allocate nothing here. Lines that follow one another are one piece of the text (Run), so a
// proxy passes a run of them on with their line ends in one copy.
//
// A view of a line (operator[], Name, Value, Run) stays valid until the next Add or Clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/vcl/ascii.h"

namespace zv::platform {

class HttpHeaderLines {
 public:
  static constexpr size_t npos = std::string_view::npos;

  size_t size() const { return FLines.size(); }
  bool empty() const { return FLines.empty(); }
  std::string_view operator[](size_t i) const {
    const Line& l = FLines[i];
    return std::string_view(FText.get() + l.Start, l.Length);
  }
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[FLines.size() - 1]; }

  // Where line i's first colon is; npos for a line without one (and for the status line).
  size_t Colon(size_t i) const { return FLines[i].Colon == NoColon ? npos : FLines[i].Colon; }
  // Line i's name: what comes before its colon, blanks around it removed; empty without a colon.
  std::string_view Name(size_t i) const {
    const Line& l = FLines[i];
    if (l.Colon == NoColon) return std::string_view();
    return TrimBlanks(std::string_view(FText.get() + l.Start, l.Colon));
  }
  // Line i's value: what follows its colon, blanks around it removed; empty without a colon.
  std::string_view Value(size_t i) const {
    const Line& l = FLines[i];
    if (l.Colon == NoColon) return std::string_view();
    return TrimBlanks(
        std::string_view(FText.get() + l.Start + l.Colon + 1, l.Length - l.Colon - 1));
  }

  // Lines [first, last) (first < last <= size()) as kept: each followed by CR LF.
  std::string_view Run(size_t first, size_t last) const {
    const Line& a = FLines[first];
    const Line& z = FLines[last - 1];
    return std::string_view(FText.get() + a.Start, z.Start + z.Length + 2 - a.Start);
  }

  // Forgets the lines; the blocks stay for the next header's.
  void Clear() {
    FSize = 0;
    FLines.clear();
  }
  // Adds a line (without its line end) whose first colon is at `colon` (npos: none); CR LF is
  // kept after it, copied with the line when `lineEndFollows` says the two bytes after the line
  // are CR LF (HttpResponseParser::LineEndFollows). A header's size is bounded by its parser,
  // far below what the offsets hold.
  void Add(std::string_view line, size_t colon, bool lineEndFollows = false) {
    const uint32_t start = FSize;
    const size_t n = line.size();
    if (FCapacity - start < n + 2) [[unlikely]] {
      Grow(n + 2);
    }
    char* to = FText.get() + start;
    // The copy stays inline: most lines are short, and the text keeps its block.
    if (lineEndFollows) {
      std::memcpy(to, line.data(), n + 2);
    } else {
      std::memcpy(to, line.data(), n);
      to[n] = '\r';
      to[n + 1] = '\n';
    }
    FSize = start + static_cast<uint32_t>(n + 2);
    FLines.push_back(
        {start, static_cast<uint32_t>(n), colon == npos ? NoColon : static_cast<uint32_t>(colon)});
  }

 private:
  static constexpr uint32_t NoColon = UINT32_MAX;
  struct Line {
    uint32_t Start;
    uint32_t Length;
    uint32_t Colon;
  };
  // Room for `more` bytes after the text (out of line: a header's first lines only).
  [[gnu::noinline]] void Grow(size_t more) {
    size_t capacity = FCapacity == 0 ? 256 : static_cast<size_t>(FCapacity) * 2;
    while (capacity - FSize < more) capacity *= 2;
    auto text = std::make_unique_for_overwrite<char[]>(capacity);
    if (FSize != 0) std::memcpy(text.get(), FText.get(), FSize);
    FText = std::move(text);
    FCapacity = static_cast<uint32_t>(capacity);
  }

  std::unique_ptr<char[]> FText;  // FSize bytes used of FCapacity
  uint32_t FSize = 0;
  uint32_t FCapacity = 0;
  std::vector<Line> FLines;
};

}  // namespace zv::platform
