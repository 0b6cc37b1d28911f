// Regular expressions of the engine: a PCRE2 wrapper (JIT where the platform has it, and a match
// limit so that one pathological expression cannot stall the requests of a site), the holder
// `RegExData`, the group capture `MatchRegExGroups` and the "$N" substitution of rewrite rules.
//
// A compiled expression is immutable after compilation and may be matched from many threads at
// once; every match uses per-thread match data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// At most this many capture groups are collected by MatchRegExGroups.
inline constexpr int MaxRegExGroups = 30;
// Backtracking budget of one match (PCRE2 match limit); a match that exceeds it counts as no
// match. Ordinary URL and header expressions stay far below it.
inline constexpr uint32_t RegExMatchLimit = 200000;
// Memory budget of one match's backtracking frames, in KiB (PCRE2 heap limit).
inline constexpr uint32_t RegExHeapLimitKiB = 64 * 1024;

// One compiled expression.
class CompiledRegEx {
 public:
  ~CompiledRegEx();
  CompiledRegEx(const CompiledRegEx&) = delete;
  CompiledRegEx& operator=(const CompiledRegEx&) = delete;

  // Compiles `pattern` (8-bit, PCRE syntax); caseless adds the case-insensitive option. Returns
  // none when the pattern does not compile; `error` (optional) then receives the reason.
  static std::unique_ptr<CompiledRegEx> Compile(std::string_view pattern, bool caseless,
                                                std::string* error = nullptr);

  // The number of capturing groups of the expression.
  int CaptureCount() const { return FCaptureCount; }

  // Searches the subject from `start` (unanchored, or anchored at `start`). On a match, when
  // `groups` is given, it is resized to min(CaptureCount, maxGroups) and element i receives the
  // text of group i + 1 (empty for a group that took no part). `matchEnd` (optional) receives
  // the offset just after the whole match. Returns false for no match, for a match that exceeds
  // the match limit and for any other matching error.
  bool Search(std::string_view subject, std::vector<std::string>* groups = nullptr,
              int maxGroups = MaxRegExGroups, bool anchored = false, size_t start = 0,
              size_t* matchEnd = nullptr) const;

 private:
  CompiledRegEx() = default;
  void* FCode = nullptr;  // pcre2_code_8*
  int FCaptureCount = 0;
};

// A compiled regular expression (owned, none until compiled or when compilation failed) and a
// text that goes with it: the pattern for URL rules and cache purges, the replacement for
// rewrite rules.
class RegExData {
 public:
  RegExData();
  ~RegExData();
  RegExData(const RegExData&) = delete;
  RegExData& operator=(const RegExData&) = delete;

  // Compiles the pattern into this holder (replacing any earlier expression) and keeps the
  // pattern as the text. Returns false when it does not compile: the holder then has no
  // expression and never matches.
  bool Compile(const std::string& pattern, bool caseless);

  // The compiled expression, or none.
  const CompiledRegEx* Expression() const { return FExpression.get(); }
  const std::string& Text() const { return FText; }
  void SetText(const std::string& text) { FText = text; }

 private:
  std::unique_ptr<CompiledRegEx> FExpression;
  std::string FText;
};

// Matches the expression anywhere in the subject and collects its captured groups: `groups`
// gets exactly min(CaptureCount, 30) elements, element i the text of group i + 1. Every
// backslash of the subject is doubled before matching (the stored texts of older versions were
// matched that way), so captured texts hold such backslashes twice. A missing expression never
// matches and leaves `groups` untouched; on no match the elements are not meaningful.
// A subject without backslashes is matched in place, without a copy.
bool MatchRegExGroups(const CompiledRegEx* expression, std::vector<std::string>& groups,
                      std::string_view subject);

// Matches the expression in the subject (as MatchRegExGroups) and, on a match, writes to
// `result` the replacement with every "$N" replaced by the text of group N (empty when N is 0
// or beyond the groups). The substitution is one pass over the replacement: text inserted for a
// reference is never scanned again, and at most 30 references are replaced (later ones stay as
// written). Returns false, leaving `result` unchanged, when the expression does not match.
bool SubstituteBackReferences(const std::string& subject, const CompiledRegEx* expression,
                              const std::string& replacement, std::string& result);

// Splits one rewrite-rule line into its pattern, replacement and flags ("[NC,L]" → "NC", "L",
// appended to `flags`). Tokens are bare (no blank, tab or line feed) or quoted ("...", with \"
// inside: kept as \" in a pattern, turned into " in a replacement). Returns false when the line
// has fewer than two tokens or an unterminated quoted token.
bool ParseRewriteRule(const std::string& line, std::string& pattern, std::string& replacement,
                      std::vector<std::string>& flags);

}  // namespace zv
