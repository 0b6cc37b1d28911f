// Repeated forward searches in one unchanging text without rescanning: the last answer is
// kept and reused for every later start position up to it. Searches must move forward.
#pragma once

#include <cstddef>
#include <string_view>

namespace zv {

class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, std::string_view needle) : FText(text), FNeedle(needle) {}
  // The first occurrence at or after `from`, npos when none.
  size_t Next(size_t from) {
    if (FValid && from >= FFrom && from <= FFound) return FFound;
    FFrom = from;
    FFound = FText.find(FNeedle, from);
    FValid = true;
    return FFound;
  }

 private:
  std::string_view FText;
  std::string_view FNeedle;
  size_t FFrom = 0;
  size_t FFound = 0;
  bool FValid = false;
};

}  // namespace zv
