#include "engine/regex/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zv {
namespace {

std::unique_ptr<CompiledRegEx> Re(const std::string& pattern, bool caseless = false) {
  auto re = CompiledRegEx::Compile(pattern, caseless);
  EXPECT_NE(re, nullptr) << pattern;
  return re;
}

TEST(RegExDataTest, CompileKeepsTextAndCaseOption) {
  RegExData data;
  EXPECT_EQ(data.Expression(), nullptr);
  EXPECT_TRUE(data.Text().empty());
  ASSERT_TRUE(data.Compile("abc", true));
  EXPECT_EQ(data.Text(), "abc");
  std::vector<std::string> groups;
  EXPECT_TRUE(MatchRegExGroups(data.Expression(), groups, "xABCx"));
  ASSERT_TRUE(data.Compile("abc", false));
  EXPECT_FALSE(MatchRegExGroups(data.Expression(), groups, "xABCx"));
  // A pattern that does not compile leaves no expression; it never matches.
  EXPECT_FALSE(data.Compile("(unclosed", false));
  EXPECT_EQ(data.Expression(), nullptr);
  EXPECT_EQ(data.Text(), "(unclosed");
  EXPECT_FALSE(MatchRegExGroups(data.Expression(), groups, "(unclosed"));
}

TEST(MatchRegExGroupsTest, GroupsAndBackslashes) {
  std::vector<std::string> groups{"keep"};
  // No groups: a plain search with an empty vector.
  EXPECT_TRUE(MatchRegExGroups(Re("b").get(), groups, "abc"));
  EXPECT_TRUE(groups.empty());

  // An optional group that took no part gives an empty element, not a missing one.
  ASSERT_TRUE(MatchRegExGroups(Re("(a)(x)?(c)").get(), groups, "ac"));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], "a");
  EXPECT_EQ(groups[1], "");
  EXPECT_EQ(groups[2], "c");

  // A subject with one backslash is matched as if it held two.
  EXPECT_FALSE(MatchRegExGroups(Re("a\\\\b").get(), groups, "a\\b"));
  ASSERT_TRUE(MatchRegExGroups(Re("a(\\\\\\\\)b").get(), groups, "a\\b"));
  EXPECT_EQ(groups[0], "\\\\");

  // 31 groups: all take part in matching, only 30 are collected.
  std::string pattern, subject;
  for (int i = 0; i < 31; ++i) {
    pattern += "(" + std::string(1, static_cast<char>('a' + i % 26)) + ")";
    subject += static_cast<char>('a' + i % 26);
  }
  ASSERT_TRUE(MatchRegExGroups(Re(pattern).get(), groups, subject));
  ASSERT_EQ(groups.size(), 30u);
  EXPECT_EQ(groups[29], std::string(1, static_cast<char>('a' + 29 % 26)));
  EXPECT_FALSE(MatchRegExGroups(Re(pattern).get(), groups, subject.substr(0, 30)));

  EXPECT_FALSE(MatchRegExGroups(nullptr, groups, "x"));
}

TEST(MatchRegExGroupsTest, MatchLimitEndsCatastrophicBacktracking) {
  // Nested quantifiers on a long non-matching subject would run for ages without a limit.
  auto re = Re("^(a+)+$");
  const std::string subject = std::string(40, 'a') + "b";
  std::vector<std::string> groups;
  EXPECT_FALSE(MatchRegExGroups(re.get(), groups, subject));
  EXPECT_TRUE(MatchRegExGroups(re.get(), groups, std::string(40, 'a')));
  // Exponential in the subject length without a limit (about 2^60 paths here).
  auto alternation = Re("^(a|aa)+$");
  EXPECT_FALSE(MatchRegExGroups(alternation.get(), groups, std::string(80, 'a') + "b"));
  EXPECT_TRUE(MatchRegExGroups(alternation.get(), groups, std::string(80, 'a')));
}

TEST(MatchRegExGroupsTest, DeepMatchBeyondTheJitStack) {
  // A backtracking group over a long subject needs more than the JIT's default stack.
  auto re = Re("^(a|b)*c$");
  std::vector<std::string> groups;
  EXPECT_TRUE(MatchRegExGroups(re.get(), groups, std::string(20000, 'a') + "c"));
  EXPECT_EQ(groups[0], "a");
}

TEST(MatchRegExGroupsTest, SharedExpressionAcrossThreads) {
  auto re = Re("^/img/(\\d+)\\.gif$", true);
  std::vector<std::thread> threads;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> groups;
      for (int i = 0; i < 500; ++i) {
        const std::string n = std::to_string(t * 1000 + i);
        if (MatchRegExGroups(re.get(), groups, "/IMG/" + n + ".gif") && groups[0] == n) ++hits[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 500);
}

TEST(SubstituteBackReferencesTest, Table) {
  const struct {
    const char* Pattern;
    const char* Replacement;
    const char* Subject;
    bool Matches;
    const char* Result;
  } Cases[] = {
      {"^/old/(.*)$", "/new/$1", "/old/a?x=1", true, "/new/a?x=1"},
      {"old", "new", "/a/old/b", true, "new"},  // the result is the replacement alone
      {"(a)(b)", "$2$1$3", "ab", true, "ba"},   // $3 does not exist and vanishes
      {"(a)", "$0-$1-$99999999999999999999", "a", true, "-a-"},
      {"(a)", "cost $ 5 and $x", "a", true, "cost $ 5 and $x"},
      {"x", "y", "abc", false, "unchanged"},
      // One pass: a captured "$1" is inserted literally, never expanded again.
      {"^(.*)$", "[$1]", "$1$1", true, "[$1$1]"},
      {"(\\d+)", "$1$10", "42", true, "42"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Pattern + std::string(" / ") + c.Replacement);
    auto re = Re(c.Pattern);
    std::string result = "unchanged";
    EXPECT_EQ(SubstituteBackReferences(c.Subject, re.get(), c.Replacement, result), c.Matches);
    EXPECT_EQ(result, c.Result);
  }
}

TEST(SubstituteBackReferencesTest, AtMostThirtyReferences) {
  auto re = Re("(a)");
  std::string replacement;
  for (int i = 0; i < 32; ++i) replacement += "$1";
  std::string result;
  ASSERT_TRUE(SubstituteBackReferences("a", re.get(), replacement, result));
  EXPECT_EQ(result, std::string(30, 'a') + "$1$1");
}

TEST(ParseRewriteRuleTest, Table) {
  const struct {
    const char* Line;
    bool Parses;
    const char* Pattern;
    const char* Replacement;
    std::vector<std::string> Flags;
  } Cases[] = {
      {"^/old/(.*)$ /new/$1", true, "^/old/(.*)$", "/new/$1", {}},
      {"  \t\n a \t b", true, "a", "b", {}},
      {"\"a b\" c", true, "a b", "c", {}},
      {"\"a\\\"b\" \"x\\\"y\"", true, "a\\\"b", "x\"y", {}},
      {"a b [NC,L]", true, "a", "b", {"NC", "L"}},
      {"a b [nc]", true, "a", "b", {"nc"}},
      {"a b [ NC]", true, "a", "b", {" NC"}},
      {"a b [NC,,L]x", true, "a", "b", {"NC", "L"}},
      {"a b [x] [y]", true, "a", "b", {"x] [y"}},
      {"a b [NC", true, "a", "b", {}},
      {"a b trailing [NC]", true, "a", "b", {}},
      {"a\rb c", true, "a\rb", "c", {}},
      {"onlyonetoken", false, "", "", {}},
      {"", false, "", "", {}},
      {"\"unterminated b", false, "", "", {}},
      {"a \"unterminated", false, "", "", {}},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Line);
    std::string pattern, replacement;
    std::vector<std::string> flags;
    EXPECT_EQ(ParseRewriteRule(c.Line, pattern, replacement, flags), c.Parses);
    if (!c.Parses) continue;
    EXPECT_EQ(pattern, c.Pattern);
    EXPECT_EQ(replacement, c.Replacement);
    EXPECT_EQ(flags, c.Flags);
  }
}

}  // namespace
}  // namespace zv
