// ReusedLines: fills a vector of texts (header lines built per request) from its start, each
// line taking the text already in its place, so a line that fits allocates no block.
//
// Threads: none of its own; the vector is the caller's.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zv::platform {

class ReusedLines {
 public:
  explicit ReusedLines(std::vector<std::string>& lines) : FLines(lines) {}

  // The next line, emptied (added when the vector has no more).
  std::string& Next() {
    if (FUsed == FLines.size()) FLines.emplace_back();
    std::string& line = FLines[FUsed++];
    line.clear();
    return line;
  }
  // Keeps the first `count` lines as they are (the next Next() is line `count`).
  void Keep(std::size_t count) { FUsed = count; }
  // Drops the lines after the ones filled.
  void Trim() { FLines.resize(FUsed); }

 private:
  std::vector<std::string>& FLines;
  std::size_t FUsed = 0;
};

}  // namespace zv::platform
