/*
 * Turns a wildcard mask into a list of elements once, then matches texts against that list without
 * regard to the case of A-Z. The constructor does all the parsing and throws EMaskException for a
 * set it cannot accept; Matches only reads the list, and the elements must cover the whole text. A
 * set keeps its characters as low and high pairs, a layout both methods depend on.
 */
#include "platform/vcl/mask.h"

#include "platform/vcl/exceptions.h"

namespace zv::platform {

namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

TMask::TMask(std::string_view mask) {
  size_t i = 0;
  while (i < mask.size()) {
    const char c = mask[i];
    Element e;
    if (c == '*') {
      e.kind = Kind::AnyRun;
      // Consecutive stars match the same as one.
      if (!FElements.empty() && FElements.back().kind == Kind::AnyRun) {
        ++i;
        continue;
      }
      ++i;
    } else if (c == '?') {
      e.kind = Kind::AnyOne;
      ++i;
    } else if (c == '[') {
      e.kind = Kind::Set;
      ++i;
      if (i < mask.size() && (mask[i] == '!' || mask[i] == '^')) {
        e.negated = true;
        ++i;
      }
      bool closed = false;
      while (i < mask.size()) {
        if (mask[i] == ']') {
          closed = true;
          ++i;
          break;
        }
        char low = Fold(mask[i]);
        char high = low;
        // A '-' right before the closing bracket is an ordinary member: "[a-c]" stores "ac", while
        // "[a-]" stores "aa--".
        if (i + 2 < mask.size() && mask[i + 1] == '-' && mask[i + 2] != ']') {
          high = Fold(mask[i + 2]);
          i += 3;
        } else {
          ++i;
        }
        e.members += low;
        e.members += high;
      }
      if (!closed) throw EMaskException("'" + std::string(mask) + "' is an invalid mask");
      // Reached by "[]" and "[!]", because the first ']' closes the set even when nothing precedes
      // it.
      if (e.members.empty()) throw EMaskException("'" + std::string(mask) + "' is an invalid mask");
    } else {
      e.kind = Kind::Literal;
      e.literal = Fold(c);
      ++i;
    }
    FElements.push_back(std::move(e));
  }
}

bool TMask::Matches(std::string_view text) const {
  // Iterative wildcard matching with one back-track point per "*" (the last one seen), which is
  // enough because a later "*" can absorb whatever an earlier one would.
  size_t e = 0;
  size_t t = 0;
  size_t starElement = std::string::npos;
  size_t starText = 0;
  auto matchesOne = [](const Element& el, char ch) {
    // Compared as unsigned, so bytes above 127 sort after ASCII in a range whatever the sign of
    // char.
    const unsigned char c = static_cast<unsigned char>(Fold(ch));
    switch (el.kind) {
      case Kind::Literal:
        return static_cast<unsigned char>(el.literal) == c;
      case Kind::AnyOne:
        return true;
      case Kind::Set: {
        bool in = false;
        for (size_t k = 0; k + 1 < el.members.size(); k += 2) {
          const auto low = static_cast<unsigned char>(el.members[k]);
          const auto high = static_cast<unsigned char>(el.members[k + 1]);
          if (c >= low && c <= high) {
            in = true;
            break;
          }
        }
        return in != el.negated;
      }
      case Kind::AnyRun:
        return false;
    }
    return false;
  };
  while (t < text.size()) {
    if (e < FElements.size() && FElements[e].kind == Kind::AnyRun) {
      starElement = e++;
      starText = t;
    } else if (e < FElements.size() && matchesOne(FElements[e], text[t])) {
      ++e;
      ++t;
    } else if (starElement != std::string::npos) {
      e = starElement + 1;
      // The star takes one more character and the rest is tried again. With "*ab" on "aab", the
      // second 'a' fails against 'b', so matching restarts at index 1 and succeeds.
      t = ++starText;
    } else {
      return false;
    }
  }
  while (e < FElements.size() && FElements[e].kind == Kind::AnyRun) ++e;
  return e == FElements.size();
}

// Parses the mask on each call and throws for a malformed one; keep a TMask to test many texts.
bool MatchesMask(std::string_view text, std::string_view mask) { return TMask(mask).Matches(text); }

}  // namespace zv::platform
