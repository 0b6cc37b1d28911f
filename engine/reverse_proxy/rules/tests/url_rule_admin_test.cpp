#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/regex/regex.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/proxy/settings/tests/rules_test_util.h"

namespace zv {
namespace {

using Names = std::vector<std::string>;

class UrlRuleAdminTest : public rulestest::SiteFolder {
 protected:
  void SetUp() override {
    SiteFolder::SetUp();
    FSite = std::make_unique<ReverseProxyPermissions>("Main");
    FSite->LoadSettings(80, 443);
  }
  // Each rule goes in at the top, so the names are added from last to first and the list ends up
  // in the order given. Namesakes are passed with their suffix, because adding a bare "a" three
  // times would put "a [3]" first.
  void Add(const Names& names) {
    for (auto it = names.rbegin(); it != names.rend(); ++it) FSite->AddURLRuleAtTop(*it);
  }
  Names List() { return FSite->GetURLRuleNames(); }
  std::unique_ptr<ReverseProxyPermissions> FSite;
};

TEST_F(UrlRuleAdminTest, AddAtTopLoadsLeftoverSettings) {
  ASSERT_TRUE(FSite->AddURLRuleAtTop("*://shop/"));
  FSite->FindURLRule("*://shop/")->SetBandwidthLimit(42);
  ASSERT_TRUE(FSite->AddURLRuleAtTop("*://shop/"));
  ASSERT_TRUE(FSite->AddURLRuleAtTop("*://a/"));
  EXPECT_EQ(List(), (Names{"*://a/", "*://shop/ [2]", "*://shop/", "*://*"}));
  // The list is comma text, so a name with a space in it is quoted.
  EXPECT_EQ(FSite->GetURLList(), "*://a/,\"*://shop/ [2]\",*://shop/,*://*");
  // Removing a rule saves it and leaves its section; a later rule of that name reads it again.
  ASSERT_TRUE(FSite->RemoveURLRuleUnlessDefault("*://shop/"));
  EXPECT_EQ(List(), (Names{"*://a/", "*://shop/", "*://*"}));  // the former [2]
  // This is the former "*://shop/ [2]" under its new name. The 43 read back below shows that the
  // later removal stored this rule's value over the 42 saved before.
  FSite->FindURLRule("*://shop/")->SetBandwidthLimit(43);
  ASSERT_TRUE(FSite->RemoveURLRuleUnlessDefault("*://shop/"));
  ASSERT_TRUE(FSite->AddURLRuleAtTop("*://shop/"));
  EXPECT_EQ(FSite->FindURLRule("*://shop/")->GetBandwidthLimit(), 43);
  EXPECT_FALSE(FSite->AddURLRuleAtTop("bad\rname"));
}

TEST_F(UrlRuleAdminTest, RemoveRenumbersNamesakesAndNeverTheDefault) {
  Add({"a", "a [2]", "a [3]", "b"});
  FSite->RemoveURLRule("a");
  EXPECT_EQ(List(), (Names{"a", "a [2]", "b", "*://*"}));
  // The list is now "a [3]", "a", "a [2]", "b". Removing "a [2]" turns "a [3]" into "a [2]" where
  // it stands: numbers close the gap, positions do not change.
  FSite->AddURLRuleAtTop("a");  // a [3] at the head
  FSite->RemoveURLRule("a [2]");
  EXPECT_EQ(List(), (Names{"a [2]", "a", "b", "*://*"}));
  for (const char* name : {"*://*", "Default", "*://default", "unknown"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(FSite->RemoveURLRuleUnlessDefault(name));
  }
  FSite->RemoveURLRule("*://*");
  EXPECT_EQ(List(), (Names{"a [2]", "a", "b", "*://*"}));
  EXPECT_TRUE(FSite->GetDefaultRule());
}

TEST_F(UrlRuleAdminTest, RenumberedRuleKeepsItsOwnSettingsAfterRestart) {
  Add({"a", "a [2]", "a [3]"});
  FSite->FindURLRule("a [2]")->SetBandwidthLimit(2);
  FSite->FindURLRule("a [3]")->SetBandwidthLimit(3);
  FSite->SaveSettings();
  // The file already holds 2 for "a [2]" from the save above. No further SaveSettings call
  // follows, so the 3 must reach that section through the removal or the destruction of the site.
  FSite->RemoveURLRule("a [2]");  // a [3] becomes a [2]
  EXPECT_EQ(FSite->FindURLRule("a [2]")->GetBandwidthLimit(), 3);
  FSite.reset();
  ReverseProxyPermissions again("Main");
  again.LoadSettings(80, 443);
  EXPECT_EQ(again.GetURLRuleNames(), (Names{"a", "a [2]", "*://*"}));
  EXPECT_EQ(again.FindURLRule("a [2]")->GetBandwidthLimit(), 3);
}

TEST_F(UrlRuleAdminTest, Rename) {
  Add({"*://shop/", "*://shop/ [2]", "*://shop/ [3]"});
  // The blanks around the new name are dropped, and the old name's number becomes free, so
  // "*://shop/ [3]" moves up to "[2]".
  EXPECT_TRUE(FSite->RenameURLRule("*://shop/ [2]", " *://store/ "));
  EXPECT_EQ(List(), (Names{"*://shop/", "*://store/", "*://shop/ [2]", "*://*"}));
  // To a name another rule has: the first free suffix.
  EXPECT_TRUE(FSite->RenameURLRule("*://shop/ [2]", "*://store/"));
  EXPECT_EQ(List(), (Names{"*://shop/", "*://store/", "*://store/ [2]", "*://*"}));
  EXPECT_FALSE(FSite->RenameURLRule("*://none/", "x"));
  EXPECT_FALSE(FSite->RenameURLRule("*://*", "x"));  // the default rule keeps its name
  EXPECT_FALSE(FSite->RenameURLRule("*://shop/", "Default"));
  EXPECT_FALSE(FSite->RenameURLRule("*://shop/", "a\nb"));
  EXPECT_EQ(List(), (Names{"*://shop/", "*://store/", "*://store/ [2]", "*://*"}));
}

TEST_F(UrlRuleAdminTest, RenameRebuildsTheExpressionAndMovesTheSettings) {
  Add({"*://shop/"});
  URLRulePtr rule = FSite->FindURLRule("*://shop/");
  rule->SetConnectionsPerIP(7);
  // A leading "/" makes the rest of the name a regular expression. It ignores case, as "/IMG/"
  // matches "img" below, and the rule object stays the same through the rename.
  ASSERT_TRUE(FSite->RenameURLRule("*://shop/", "/^http://x/img/.*"));
  ASSERT_TRUE(rule->GetRuleExpression());
  EXPECT_EQ(rule->GetRuleExpression()->Text(), "^http://x/img/.*");
  std::string matched;
  EXPECT_EQ(FSite->MatchURLRule("http://x/IMG/a.gif", "-", matched), rule);
  ASSERT_TRUE(FSite->RenameURLRule("/^http://x/img/.*", "*://plain/"));
  EXPECT_FALSE(rule->GetRuleExpression());
  EXPECT_EQ(FSite->MatchURLRule("http://x/img/a.gif", "-", matched), FSite->GetDefaultRule());
  // A restart finds the rule under its new name with its settings.
  FSite.reset();
  ReverseProxyPermissions again("Main");
  again.LoadSettings(80, 443);
  ASSERT_TRUE(again.FindURLRule("*://plain/"));
  EXPECT_EQ(again.FindURLRule("*://plain/")->GetConnectionsPerIP(), 7);
}

TEST_F(UrlRuleAdminTest, Copy) {
  Add({"*://shop/", "*://shop/ [2]"});
  FSite->FindURLRule("*://shop/ [2]")->SetDLBWLimit(9);
  // The copy takes the next free number, 3, and goes to the top rather than beside its source.
  FSite->CopyURLRule("*://shop/ [2]");
  EXPECT_EQ(List(), (Names{"*://shop/ [3]", "*://shop/", "*://shop/ [2]", "*://*"}));
  EXPECT_EQ(FSite->FindURLRule("*://shop/ [3]")->GetDLBWLimit(), 9);
  FSite->CopyURLRule("*://none/");  // no source: a new rule with its defaults
  EXPECT_EQ(List().front(), "*://none/");
  EXPECT_EQ(FSite->FindURLRule("*://none/")->GetDLBWLimit(), 0);
}

TEST_F(UrlRuleAdminTest, Reorder) {
  Add({"a", "b", "c"});
  // Names are found regardless of case, an unknown one is skipped, and the second "a" adds
  // nothing.
  EXPECT_TRUE(FSite->SetURLList("C,*://*,A,unknown,a"));
  // b is removed, the default rule stays last whatever the list says.
  EXPECT_EQ(List(), (Names{"c", "a", "*://*"}));
  EXPECT_TRUE(FSite->SetURLList(""));
  EXPECT_EQ(List(), (Names{"*://*"}));
}

TEST_F(UrlRuleAdminTest, RuleServers) {
  Add({"*://shop/"});
  EXPECT_FALSE(FSite->SetURLRuleServers("*://none/", "http://10.0.0.5:80/"));
  EXPECT_EQ(FSite->GetURLRuleServers("*://none/"), "");
  ASSERT_TRUE(
      FSite->SetURLRuleServers("*://shop/", "http://10.0.0.5:80/,rdhttp://10.0.0.6:80/,rd"));
  URLRulePtr rule = FSite->FindURLRule("*://shop/");
  ASSERT_EQ(rule->GetTargetServers().size(), 2u);  // "rd" alone is a target entry
  ASSERT_EQ(rule->GetTargetRedirServers().size(), 1u);
  EXPECT_EQ(rule->GetTargetRedirServers()[0].Text, "rdhttp://10.0.0.6:80/");
  // The targets are written first and the redirections after them, so "rd" now precedes the
  // "rdhttp" entry it followed in the input.
  EXPECT_EQ(FSite->GetURLRuleServers("*://shop/"), "http://10.0.0.5:80/,rd,rdhttp://10.0.0.6:80/");
}

}  // namespace
}  // namespace zv
