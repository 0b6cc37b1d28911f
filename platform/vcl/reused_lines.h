// ReusedLines: fills a vector of texts (header lines built per request) from its start, each
// line taking the text already in its place, so a line that fits allocates no block.
// The texts Trim drops are kept by the thread for the next line added to any vector (the HTTP
// client trims its request lines before its owner adds its own to them): a few dozen small
// blocks per thread at most.
//
// Threads: none of its own; the vector is the caller's, the kept texts the calling thread's.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace zv::platform {

class ReusedLines {
 public:
  explicit ReusedLines(std::vector<std::string>& lines) : FLines(lines) {}

  // The next line, emptied (added when the vector has no more, on a text Trim kept if any).
  std::string& Next() {
    if (FUsed == FLines.size()) {
      std::vector<std::string>& spares = Spares();
      if (spares.empty()) {
        FLines.emplace_back();
      } else {
        FLines.push_back(std::move(spares.back()));
        spares.pop_back();
      }
    }
    std::string& line = FLines[FUsed++];
    line.clear();
    return line;
  }
  // Keeps the first `count` lines as they are (the next Next() is line `count`).
  void Keep(std::size_t count) { FUsed = count; }
  // Drops the lines after the ones filled; their blocks (up to a bound) stay with the thread.
  void Trim() {
    if (FUsed >= FLines.size()) return;
    std::vector<std::string>& spares = Spares();
    for (std::size_t i = FUsed; i < FLines.size(); ++i) {
      std::string& line = FLines[i];
      if (spares.size() < SpareLimit && line.capacity() > InlineCapacity() &&
          line.capacity() <= SpareBlockLimit) {
        spares.push_back(std::move(line));
      }
    }
    FLines.resize(FUsed);
  }

 private:
  static constexpr std::size_t SpareLimit = 32;        // texts kept per thread
  static constexpr std::size_t SpareBlockLimit = 512;  // bytes of the largest text kept

  static std::size_t InlineCapacity() { return std::string().capacity(); }
  static std::vector<std::string>& Spares() {
    thread_local std::vector<std::string> spares;
    return spares;
  }

  std::vector<std::string>& FLines;
  std::size_t FUsed = 0;
};

}  // namespace zv::platform
