/*
 * Checks how a rule turns a request's host and path into a rewritten path, query and host. The
 * rules go in as one comma-separated text through SetRewriteRules, and ApplyRewriteRules then
 * hands its results back through reference parameters. The static TestRewriteRules answers in
 * words for the same kind of text, and the cases show where it is looser or stricter than a real
 * request. Rules are built directly, so no settings file is written.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"
#include "engine/proxy/settings/tests/rules_test_util.h"

namespace zv {
namespace {

class UrlRuleRewriteTest : public rulestest::SiteFolder {};

// With IncludeDomain the pattern is tried on host plus path: "shop/img/x" becomes "cdn/x", which
// is split into host "cdn" and path "/x". That is why "^/img/" cannot match there. A replacement
// takes the place of the whole path, not just the matched part, and gains a leading slash if it
// has none: "/a/old/b" becomes "/new".
TEST_F(UrlRuleRewriteTest, ApplyTable) {
  const struct {
    const char* Lines;
    bool IncludeDomain;
    const char* Host;
    const char* Path;
    bool Matches;
    const char* OutPath;
    const char* OutQuery;
    const char* OutHost;
  } Cases[] = {
      {"\"^/old/(.*)$ /new/$1\"", false, "shop", "/old/a?x=1", true, "/new/a", "x=1", "shop"},
      {"\"old new\"", false, "shop", "/a/old/b", true, "/new", "", "shop"},
      {"\"^/img/(.*) cdn/$1\"", true, "shop", "/img/x", false, "keep", "keep", "shop"},
      {"\"^shop/img/(.*) cdn/$1\"", true, "shop", "/img/x", true, "/x", "", "cdn"},
      {"\"^shop/(.*) cdn\"", true, "shop", "/img/x", true, "/cdn", "", "cdn"},
      {"\"^/A /b\"", false, "h", "/a", false, "keep", "keep", "h"},  // case kept
      {"\"^/A /b [NC]\"", false, "h", "/a", true, "/b", "", "h"},    // [NC]
      {"\"^/A /b [nocase]\"", false, "h", "/a", true, "/b", "", "h"},
      {"onlyone,\"^/(x) /y$1?q\"", false, "h", "/x", true, "/yx", "q", "h"},  // bad line skipped
      {"\"^/p /\"", false, "h", "/p", true, "/", "", "h"},
      {"\"^/e \"\"\"\"\"", false, "h", "/e", true, "/", "", "h"},  // quoted empty replacement
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Lines);
    ReverseProxyURLPermissions rule("Main", "*://h/");
    rule.SetRewriteRules(true, c.Lines, c.IncludeDomain);
    // Without a match, path and query must stay untouched, which "keep" reveals; host is filled in
    // either way.
    std::string query = "keep", path = "keep", host;
    EXPECT_EQ(rule.ApplyRewriteRules(c.Host, c.Path, query, path, host), c.Matches);
    EXPECT_EQ(path, c.OutPath);
    EXPECT_EQ(query, c.OutQuery);
    EXPECT_EQ(host, c.OutHost);
  }
}

TEST_F(UrlRuleRewriteTest, SwitchAndStoredLines) {
  ReverseProxyURLPermissions rule("Main", "*://h/");
  EXPECT_FALSE(rule.HasRewriteRules());
  rule.SetRewriteRules(false, "\"a b\",onlyone", true);
  EXPECT_FALSE(rule.HasRewriteRules());
  std::string query, path, host;
  EXPECT_FALSE(rule.ApplyRewriteRules("h", "/a", query, path, host));
  rule.SetRewriteRules(true, "\"a b\",onlyone", false);
  EXPECT_TRUE(rule.HasRewriteRules());
  // Both start opposite to the expected answer, so the getter must really write them.
  bool enabled = false, includeDomain = true;
  std::string lines;
  rule.GetRewriteRules(enabled, lines, includeDomain);
  EXPECT_TRUE(enabled);
  EXPECT_FALSE(includeDomain);
  // A line that does not parse stays in the list (shown and saved), it only never matches.
  EXPECT_EQ(lines, "\"a b\",onlyone");
}

TEST_F(UrlRuleRewriteTest, TesterAnswers) {
  // Lines are numbered from 1. An unparsable line ends the test run even if a later line would
  // match, whereas ApplyRewriteRules skips it. A group that does not exist, such as $3 here,
  // expands to nothing.
  const struct {
    const char* Lines;
    const char* Input;
    const char* Answer;
  } Cases[] = {
      {"\"a b\"", "zzz", "No match!"},
      {"\"a b\"", "xaz", "Line 1 matched: b"},
      {"\"A B\"", "a", "Line 1 matched: B"},  // the tester ignores letter case
      {"onlyonetoken,\"a b\"", "a", "Cannot parse line: 1"},
      {"\"x y\",\"(a)(b) $2$1$3\"", "ab", "Line 2 matched: ba"},
      {"\"( y\"", "(", "No match!"},  // does not compile
      {"", "a", "No match!"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Lines);
    EXPECT_EQ(ReverseProxyURLPermissions::TestRewriteRules(c.Lines, c.Input), c.Answer);
  }
  // The same line set on a rule keeps its letter case.
  ReverseProxyURLPermissions rule("Main", "*://h/");
  rule.SetRewriteRules(true, "\"A B\"", false);
  std::string query, path, host;
  EXPECT_FALSE(rule.ApplyRewriteRules("h", "a", query, path, host));
  EXPECT_TRUE(rule.ApplyRewriteRules("h", "A", query, path, host));
}

TEST_F(UrlRuleRewriteTest, CapturedReferencesAreNotExpandedAgain) {
  ReverseProxyURLPermissions rule("Main", "*://h/");
  rule.SetRewriteRules(true, "\"^/(.*)$ /r/$1\"", false);
  std::string query, path, host;
  ASSERT_TRUE(rule.ApplyRewriteRules("h", "/$1$1", query, path, host));
  EXPECT_EQ(path, "/r/$1$1");
}

}  // namespace
}  // namespace zv
