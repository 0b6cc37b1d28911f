// File-name masks as the class library matches them: "*" any run of characters, "?" any one
// character, "[abc]" one character of a set, "[a-z]" a range, "[!a-z]" or "[^a-z]" any character
// outside the set. Letters compare without regard to case (ASCII).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

class TMask {
 public:
  // Throws EMaskException for a malformed mask ("[" without "]", an empty set "[]").
  explicit TMask(std::string_view mask);
  bool Matches(std::string_view text) const;

 private:
  enum class Kind { Literal, AnyOne, AnyRun, Set };
  struct Element {
    Kind kind = Kind::Literal;
    char literal = 0;       // Literal: the character, lower-cased
    bool negated = false;   // Set: matches characters outside the set
    std::string members;    // Set: pairs of (low, high) characters, lower-cased
  };
  std::vector<Element> FElements;
};

// TMask(mask).Matches(text); throws EMaskException for a malformed mask.
bool MatchesMask(std::string_view text, std::string_view mask);

}  // namespace zv::platform
