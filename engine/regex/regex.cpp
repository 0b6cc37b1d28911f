// Wraps PCRE2 and builds two things on it: the expansion of $n references and the parsing of
// rewrite-rule lines. A pattern is compiled once into an object that owns the PCRE2 code; a search
// writes into match data kept per thread and copies the groups out as strings, with group 1 at
// index 0. The rule-line parser uses its own small expressions, anchored at a position that moves
// along the line. The width macro must come before pcre2.h, as it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "engine/regex/regex.h"

#include <pcre2.h>

namespace zv {

namespace {

// Ovector pairs of the per-thread match data: the whole match and the collected groups.
constexpr uint32_t OvectorPairs = MaxRegExGroups + 2;

// One match context for every match: the limits, read-only once built.
pcre2_match_context* SharedMatchContext() {
  // Built once, even if several threads arrive together, and kept until the process ends. A match
  // that exceeds a limit returns a negative code, which Search reports as no match.
  static pcre2_match_context* context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, RegExMatchLimit);
    pcre2_set_heap_limit(c, RegExHeapLimitKiB);
    return c;
  }();
  return context;
}

// Match data reused by every match of one thread.
class ThreadMatchData {
 public:
  // Sized by a constant instead of by a pattern, so one block serves every expression the thread
  // runs.
  ThreadMatchData() : FData(pcre2_match_data_create(OvectorPairs, nullptr)) {}
  ~ThreadMatchData() { pcre2_match_data_free(FData); }
  pcre2_match_data* Get() { return FData; }

 private:
  pcre2_match_data* FData;
};

pcre2_match_data* MatchDataOfThisThread() {
  // Freed when the thread ends. The next match on the thread overwrites it, so results must be
  // copied out before then.
  thread_local ThreadMatchData data;
  return data.Get();
}

}  // namespace

// ---- CompiledRegEx ----

CompiledRegEx::~CompiledRegEx() {
  pcre2_code_free(static_cast<pcre2_code*>(FCode));
}

// Returns null for a bad pattern and fills error only if the caller passed one, with PCRE2's
// message and the offset. The pattern goes in with its length, so it needs no terminating zero.
std::unique_ptr<CompiledRegEx> CompiledRegEx::Compile(std::string_view pattern, bool caseless,
                                                      std::string* error) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    caseless ? PCRE2_CASELESS : 0, &errorCode, &errorOffset, nullptr);
  if (code == nullptr) {
    if (error != nullptr) {
      PCRE2_UCHAR text[256];
      pcre2_get_error_message(errorCode, text, sizeof(text));
      *error = std::string(reinterpret_cast<const char*>(text)) + " at offset " +
               std::to_string(errorOffset);
    }
    return nullptr;
  }
  // JIT is an optimisation only: without it the interpreter runs the same expression.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  std::unique_ptr<CompiledRegEx> compiled(new CompiledRegEx());
  compiled->FCode = code;
  compiled->FCaptureCount = static_cast<int>(captures);
  return compiled;
}

// On success matchEnd is an offset from the beginning of subject, not from start, so it can be
// passed as the next start. Groups and matchEnd stay untouched when nothing matches.
bool CompiledRegEx::Search(std::string_view subject, std::vector<std::string>* groups,
                           int maxGroups, bool anchored, size_t start, size_t* matchEnd) const {
  // A start equal to the size is allowed: an expression that can match nothing still succeeds at
  // the end of the text.
  if (start > subject.size()) return false;
  pcre2_match_data* data = MatchDataOfThisThread();
  const uint32_t options = anchored ? PCRE2_ANCHORED : 0;
  int rc = pcre2_match(static_cast<const pcre2_code*>(FCode),
                       reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options,
                       data, SharedMatchContext());
  // The JIT's own stack is small; the interpreter, bounded by the same match limit, decides.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(static_cast<const pcre2_code*>(FCode),
                     reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                     options | PCRE2_NO_JIT, data, SharedMatchContext());
  }
  // rc 0: a match with more groups than the match data holds; the first pairs are set.
  if (rc < 0) return false;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  if (matchEnd != nullptr) *matchEnd = ovector[1];
  if (groups != nullptr) {
    // The count is the smallest of the pattern's groups, maxGroups and MaxRegExGroups, and never
    // below 0.
    int count = FCaptureCount < maxGroups ? FCaptureCount : maxGroups;
    if (count < 0) count = 0;
    if (count > MaxRegExGroups) count = MaxRegExGroups;
    groups->resize(static_cast<size_t>(count));
    // Pairs beyond the highest group that took part are not set by the match.
    const int setPairs = rc == 0 ? static_cast<int>(OvectorPairs) : rc;
    // For (a)|(b)|(c) on "b", rc is 3: pair 1 is marked unset, pair 2 holds "b" and pair 3 lies
    // beyond the set ones. The result is "", "b", "", so a group that took no part still keeps its
    // place.
    for (int i = 0; i < count; ++i) {
      const int pair = i + 1;
      std::string& text = (*groups)[static_cast<size_t>(i)];
      if (pair >= setPairs || ovector[2 * pair] == PCRE2_UNSET) {
        text.clear();
      } else {
        text.assign(subject.data() + ovector[2 * pair], ovector[2 * pair + 1] - ovector[2 * pair]);
      }
    }
  }
  return true;
}

// ---- RegExData ----

RegExData::RegExData() = default;
RegExData::~RegExData() = default;

bool RegExData::Compile(const std::string& pattern, bool caseless) {
  // The text is kept even if compiling fails. A failure also drops the earlier expression and
  // leaves null, which MatchRegExGroups answers with no match.
  FText = pattern;
  FExpression = CompiledRegEx::Compile(pattern, caseless);
  return FExpression != nullptr;
}

// ---- Group capture and substitution ----

bool MatchRegExGroups(const CompiledRegEx* expression, std::vector<std::string>& groups,
                      std::string_view subject) {
  if (expression == nullptr) return false;
  int count = expression->CaptureCount();
  if (count > MaxRegExGroups) count = MaxRegExGroups;
  // Happens before the search, so after a failed match the vector has the right size but its
  // contents mean nothing.
  groups.resize(static_cast<size_t>(count));
  // Every request URL goes through here once per expression rule: most hold no backslash.
  if (subject.find('\\') == std::string_view::npos) {
    return expression->Search(subject, &groups, MaxRegExGroups);
  }
  // The search runs on a copy with each backslash doubled, and the groups come from that copy:
  // (.*) on a\b captures a\\b.
  std::string doubled;
  doubled.reserve(subject.size() + 8);
  for (char c : subject) {
    doubled.push_back(c);
    if (c == '\\') doubled.push_back('\\');
  }
  return expression->Search(doubled, &groups, MaxRegExGroups);
}

// The result is the expanded replacement alone, without the unmatched parts of the subject. With
// /(\w+)/(\d+) on /shop/42, the replacement /$2-$1 becomes /42-shop. Without a match, result is
// left as it was.
bool SubstituteBackReferences(const std::string& subject, const CompiledRegEx* expression,
                              const std::string& replacement, std::string& result) {
  std::vector<std::string> groups;
  if (!MatchRegExGroups(expression, groups, subject)) return false;
  std::string out;
  out.reserve(replacement.size() + 64);
  int replaced = 0;
  size_t i = 0;
  const size_t n = replacement.size();
  while (i < n) {
    const char c = replacement[i];
    // A $ with no digit after it is copied as it stands, and so is every reference after the first
    // MaxRegExGroups.
    if (c == '$' && i + 1 < n && replacement[i + 1] >= '0' && replacement[i + 1] <= '9' &&
        replaced < MaxRegExGroups) {
      size_t j = i + 1;
      // Any run of digits is one reference; a number too large for any group inserts nothing.
      size_t number = 0;
      // Stops the arithmetic before a long run of digits can overflow; the remaining digits are
      // still skipped as part of the reference.
      bool huge = false;
      while (j < n && replacement[j] >= '0' && replacement[j] <= '9') {
        if (!huge) {
          number = number * 10 + static_cast<size_t>(replacement[j] - '0');
          if (number > 1000000) huge = true;
        }
        ++j;
      }
      // $0 and numbers above the group count insert nothing, yet they count towards the limit.
      if (!huge && number >= 1 && number <= groups.size()) out += groups[number - 1];
      ++replaced;
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  result = std::move(out);
  return true;
}

// ---- Rewrite-rule lines ----

namespace {

// Blanks and Commas also match nothing at all, so skipping them cannot fail. Quoted accepts \"
// inside the quotes. Flags is greedy and runs to the last closing bracket.
struct RewriteLineScanner {
  std::unique_ptr<CompiledRegEx> Blanks = CompiledRegEx::Compile("[ \\t\\n]*", false);
  std::unique_ptr<CompiledRegEx> Quoted = CompiledRegEx::Compile("(\"(\\\\\"|[^\"])*\")", false);
  std::unique_ptr<CompiledRegEx> Bare = CompiledRegEx::Compile("([^ \\n\\t]+)", false);
  std::unique_ptr<CompiledRegEx> Flags = CompiledRegEx::Compile("\\[(.+)\\]", false);
  std::unique_ptr<CompiledRegEx> Commas = CompiledRegEx::Compile(",*", false);
  std::unique_ptr<CompiledRegEx> Flag = CompiledRegEx::Compile("([^,]+)", false);
};

const RewriteLineScanner& Scanner() {
  static const RewriteLineScanner scanner;
  return scanner;
}

void Skip(const CompiledRegEx& expression, const std::string& text, size_t& pos) {
  size_t end = pos;
  if (expression.Search(text, nullptr, 0, true, pos, &end)) pos = end;
}

// Consumes one bare or quoted token at pos; the token keeps its quotes.
bool ConsumeToken(const std::string& line, size_t& pos, std::string& token, bool& quoted) {
  const RewriteLineScanner& s = Scanner();
  std::vector<std::string> groups;
  size_t end = pos;
  // The first character alone picks the expression: a token that opens with a quote and never
  // closes it fails and is not retried as a bare one.
  quoted = pos < line.size() && line[pos] == '"';
  const CompiledRegEx& expression = quoted ? *s.Quoted : *s.Bare;
  if (!expression.Search(line, &groups, 1, true, pos, &end) || groups.empty()) return false;
  token = groups[0];
  pos = end;
  return true;
}

// The search resumes after the inserted text, so a replacement that contains from is not replaced
// again. An empty from would never finish.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

// Splits a line into pattern, replacement and optional flags: "^/a b$" /c [R=301,L] gives ^/a b$,
// /c and the flags R=301 and L. Flags are appended, so the caller passes an empty vector. If
// either token is missing, it returns false and changes no output.
bool ParseRewriteRule(const std::string& line, std::string& pattern, std::string& replacement,
                      std::vector<std::string>& flags) {
  const RewriteLineScanner& s = Scanner();
  size_t pos = 0;
  Skip(*s.Blanks, line, pos);
  std::string first;
  bool quoted = false;
  if (!ConsumeToken(line, pos, first, quoted)) return false;
  // A quoted token holds at least its two quotes, so the length cannot wrap. Any \" stays in the
  // pattern, where the regex reads it as a plain quote; the replacement is no regex and is
  // unescaped below.
  if (quoted) first = first.substr(1, first.size() - 2);
  Skip(*s.Blanks, line, pos);
  std::string second;
  if (!ConsumeToken(line, pos, second, quoted)) return false;
  if (quoted) {
    second = second.substr(1, second.size() - 2);
    ReplaceAll(second, "\\\"", "\"");
  }
  Skip(*s.Blanks, line, pos);
  pattern = first;
  replacement = second;
  std::vector<std::string> bracket;
  if (s.Flags->Search(line, &bracket, 1, true, pos) && !bracket.empty()) {
    const std::string& inner = bracket[0];
    size_t at = 0;
    // Each round consumes at least one character that is not a comma, so the loop ends. R,,L gives
    // R and L, while a blank after a comma stays in the flag.
    while (true) {
      Skip(*s.Commas, inner, at);
      std::vector<std::string> piece;
      size_t end = at;
      if (!s.Flag->Search(inner, &piece, 1, true, at, &end) || piece.empty()) break;
      flags.push_back(piece[0]);
      at = end;
    }
  }
  return true;
}

}  // namespace zv
