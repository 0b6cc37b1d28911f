#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/proxy/settings/tests/rules_test_util.h"

namespace zv {
namespace {

class UrlRuleTableTest : public rulestest::SiteFolder {
 protected:
  // A site whose table holds `names` in order, then the default rule.
  std::unique_ptr<ReverseProxyPermissions> Site(const std::vector<std::string>& names) {
    auto site = std::make_unique<ReverseProxyPermissions>("Main");
    site->LoadSettings(80, 443);
    for (auto it = names.rbegin(); it != names.rend(); ++it) site->AddURLRule(*it, false, true);
    return site;
  }
  // The name of the rule matched for the URL, "" for none.
  static std::string Match(ReverseProxyPermissions& site, const std::string& url,
                           const std::string& country = "Norway") {
    std::string matched = url;
    URLRulePtr rule = site.MatchURLRule(url, country, matched);
    return rule ? rule->GetRuleName() : std::string();
  }
};

// A save holds the settings-file lock, the rule-list lock while it changes the table, and a
// rule's own locks while it writes that rule; a save may wait on the disk for long. A request's
// match needs none of them.
TEST_F(UrlRuleTableTest, MatchingNeverWaitsForAdministration) {
  auto site = Site({"/^ssl://b\\.lan/", "*://a.lan/", "*://c.lan/x.htm"});
  URLRulePtr expression = site->FindURLRule("/^ssl://b\\.lan/");
  ASSERT_TRUE(expression);
  expression->SetCountryRestrictionEnabled(true);
  expression->SetCountryRestrictionData(0, "Norway");
  site->FindURLRule("*://c.lan/x.htm")->SetExactMatch(true);
  const std::vector<std::string> expected = {"/^ssl://b\\.lan/", "*://*", "*://a.lan/",
                                             "*://c.lan/x.htm", "*://*"};
  auto matches = [&] {
    return std::vector<std::string>{Match(*site, "ssl://b.lan/", "Norway"),
                                    Match(*site, "ssl://b.lan/", "Sweden"),
                                    Match(*site, "http://a.lan/p"),
                                    Match(*site, "http://c.lan/x.htm"),
                                    Match(*site, "http://c.lan/x.htm/more")};
  };
  ASSERT_EQ(matches(), expected);
  // Whether the matches, run on another thread, finish while this thread holds on.
  auto finishElsewhere = [&](std::future<std::vector<std::string>>& result) {
    result = std::async(std::launch::async, matches);
    return result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };

  // Every lock a save takes, held here.
  std::future<std::vector<std::string>> result;
  bool finished = false;
  {
    SettingsFileHold fileHold;
    ListHold list(site->GetURLRuleTable());
    expression->LockLog();
    finished = finishElsewhere(result);
    expression->UnlockLog();
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(result.get(), expected);

  // A real save, stuck inside: the first rule's settings wait for its log lock while the save
  // holds the settings file.
  expression->LockLog();
  std::thread saver([&] { site->SaveSettings(); });
  while (IniFileLock->TryEnter()) {
    IniFileLock->Leave();
    std::this_thread::yield();
  }
  finished = finishElsewhere(result);
  expression->UnlockLog();
  saver.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(result.get(), expected);
}

TEST_F(UrlRuleTableTest, FirstMatchInListOrder) {
  auto site = Site({"*://a.lan/img/", "*://*.a.lan/", "*://a.lan/img", "/^ssl://",
                    "/^any://b\\.lan/x", "*://c.lan/shop", "*://d.lan/ [2]"});
  site->FindURLRule("*://d.lan/ [2]")->SetIsFilePath(false);
  const struct {
    const char* Url;
    const char* Rule;
  } Cases[] = {
      {"http://a.lan/img/x.gif", "*://a.lan/img/"},
      {"ssl://a.lan/img/", "*://a.lan/img/"},  // the scheme of a plain rule is not compared
      {"http://w.a.lan/", "*://*.a.lan/"},
      {"http://A.LAN/IMG/X.GIF", "*://a.lan/img/"},
      {"http://a.lan/img", "*://a.lan/img/"},     // /img/ against /img/ (both normalised)
      {"http://a.lan/images/x", "*://*.a.lan/"},  // "*.a.lan" also takes a.lan itself
      {"ssl://b.lan/", "/^ssl://"},
      {"http://b.lan/xyz", "/^any://b\\.lan/x"},  // through the any-form
      {"ssl://b.lan/xyz", "/^ssl://"},
      {"http://c.lan/shop", "*://c.lan/shop"},
      {"http://c.lan/shop/x.htm", "*://c.lan/shop"},
      {"http://c.lan/shopping", "*://*"},
      {"http://d.lan/anything", "*://d.lan/ [2]"},  // the suffix is not part of the pattern
      {"http://e.lan/", "*://*"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Url);
    EXPECT_EQ(Match(*site, c.Url), c.Rule);
  }
}

TEST_F(UrlRuleTableTest, PathMaskAndFilePath) {
  auto site = Site(
      {"*://a.lan/img", "*://f.lan/shop/cart.asp", "*://g.lan/shop/cart.asp", "*://h.lan/[bad"});
  site->FindURLRule("*://g.lan/shop/cart.asp")->SetIsFilePath(true);
  const struct {
    const char* Url;
    const char* Rule;
  } Cases[] = {
      {"http://a.lan/img", "*://a.lan/img"},
      {"http://a.lan/img/x", "*://a.lan/img"},
      {"http://a.lan/images/x", "*://*"},
      {"http://f.lan/shop/cart.asp", "*://f.lan/shop/cart.asp"},
      {"http://f.lan/shop/cart.asp/x", "*://f.lan/shop/cart.asp"},
      {"http://f.lan/shop/cart.aspx", "*://*"},
      {"http://g.lan/shop/cart.aspx", "*://g.lan/shop/cart.asp"},
      {"http://h.lan/[bad", "*://*"},  // a malformed mask never matches
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Url);
    EXPECT_EQ(Match(*site, c.Url), c.Rule);
  }
}

TEST_F(UrlRuleTableTest, ExactMatchRules) {
  auto site = Site({"*://a.lan/index.htm"});
  site->FindURLRule("*://a.lan/index.htm")->SetExactMatch(true);
  EXPECT_EQ(Match(*site, "http://a.lan/INDEX.htm"), "*://a.lan/index.htm");
  EXPECT_EQ(Match(*site, "ssl://A.lan/index.htm"), "*://a.lan/index.htm");
  EXPECT_EQ(Match(*site, "http://a.lan/index.htm/x"), "*://*");
  EXPECT_EQ(Match(*site, "http://b.a.lan/index.htm"), "*://*");
}

TEST_F(UrlRuleTableTest, RegexRulesAndCountries) {
  auto site = Site({"/^http://x\\.lan/", "*://x.lan/"});
  URLRulePtr regex = site->FindURLRule("/^http://x\\.lan/");
  regex->SetCountryRestrictionEnabled(true);
  regex->SetCountryRestrictionData(1, "France");
  EXPECT_EQ(Match(*site, "http://x.lan/a", "Norway"), "/^http://x\\.lan/");
  // A refused country passes the expression rule over; later rules are tried.
  EXPECT_EQ(Match(*site, "http://x.lan/a", "France"), "*://x.lan/");
  // Expressions compile without regard to case.
  EXPECT_EQ(Match(*site, "HTTP://X.LAN/a", "Norway"), "/^http://x\\.lan/");
  // A plain rule's restriction is consulted too: refused, the request goes on to the default.
  URLRulePtr plain = site->FindURLRule("*://x.lan/");
  plain->SetCountryRestrictionEnabled(true);
  plain->SetCountryRestrictionData(1, "France");
  EXPECT_EQ(Match(*site, "http://x.lan/a", "France"), "*://*");
  EXPECT_EQ(Match(*site, "http://x.lan/a", "Norway"), "/^http://x\\.lan/");
  regex->SetCountryRestrictionEnabled(false);
  EXPECT_EQ(Match(*site, "http://x.lan/a", "Norway"), "/^http://x\\.lan/");
  EXPECT_EQ(Match(*site, "http://x.lan/a", "France"), "/^http://x\\.lan/");
  regex->SetCountryRestrictionEnabled(true);
  plain->SetCountryRestrictionData(0, "France");
  EXPECT_EQ(Match(*site, "http://x.lan/a", "France"), "*://x.lan/");
}

TEST_F(UrlRuleTableTest, MatchedText) {
  auto site = Site({"/^http://m\\.lan/", "*://n.lan/shop [2]"});
  std::string matched = "http://m.lan/a/b";
  site->MatchURLRule("http://m.lan/a/b", "-", matched);
  EXPECT_EQ(matched, "m.lan");
  matched = "http://n.lan/shop/x";
  site->MatchURLRule("http://n.lan/shop/x", "-", matched);
  EXPECT_EQ(matched, "*://n.lan/shop");
  matched = "http://z.lan/q";
  EXPECT_EQ(site->MatchURLRule("http://z.lan/q", "-", matched), site->GetDefaultRule());
  EXPECT_EQ(matched, "http://z.lan/q");
}

TEST_F(UrlRuleTableTest, NamesAreMadeUniqueAndStored) {
  auto site = Site({});
  site->AddURLRule("x", false, false);
  site->AddURLRule("x", false, false);
  site->AddURLRule("x", false, false);
  site->AddURLRule("X", false, false);
  site->AddURLRule("a\\.lan", false, false);   // "\." stands for "."
  site->AddURLRule("/a\\.lan", false, false);  // but not in an expression
  site->AddURLRule(" y\t", false, false);      // trimmed
  EXPECT_EQ(site->AddURLRule("bad\nname", false, false), nullptr);
  EXPECT_EQ(site->AddURLRule("Default", false, false), nullptr);
  EXPECT_EQ(site->AddURLRule("", false, false), nullptr);
  // Appended rules stand before the default rule, which stays last.
  EXPECT_EQ(site->GetURLRuleNames(), (std::vector<std::string>{"x", "x [2]", "x [3]", "X [4]",
                                                               "a.lan", "/a\\.lan", "y", "*://*"}));
  EXPECT_TRUE(site->FindURLRule("x [2]"));
  EXPECT_FALSE(site->FindURLRule("X [2]"));  // finding is case-sensitive
  site->SaveURLRuleList();
  ReverseProxyPermissions again("Main");
  again.LoadSettings(80, 443);
  EXPECT_EQ(again.GetURLRuleNames(), site->GetURLRuleNames());
}

TEST_F(UrlRuleTableTest, LoadPutsTheDefaultRuleLast) {
  WriteSiteFile("Main",
                "[HTTPServerData]\r\nDomain Count=2\r\nDomain0=*://*\r\n"
                "Domain1=*://a.lan/\r\nDomain2=*://never/\r\n");
  ReverseProxyPermissions site("Main");
  site.LoadSettings(80, 443);
  EXPECT_EQ(site.GetURLRuleNames(), (std::vector<std::string>{"*://a.lan/", "*://*"}));
  EXPECT_EQ(site.GetDefaultRule(), site.FindURLRule("*://*"));
}

TEST_F(UrlRuleTableTest, RemovedRuleStaysValidForItsHolder) {
  auto site = Site({"*://a.lan/"});
  std::string matched;
  URLRulePtr held = site->MatchURLRule("http://a.lan/", "-", matched);
  ASSERT_EQ(held->GetRuleName(), "*://a.lan/");
  site->RemoveURLRule("*://a.lan/");
  EXPECT_FALSE(site->FindURLRule("*://a.lan/"));
  // The connection still reads its rule after the administration removed it.
  held->AddBandwidthUsage(10);
  EXPECT_EQ(held->GetRuleName(), "*://a.lan/");
  EXPECT_EQ(Match(*site, "http://a.lan/"), "*://*");
  // A rule outliving its site no longer calls back into it.
  site.reset();
  held->SetCountryRestrictionEnabled(true);
  EXPECT_TRUE(held->GetCountryRestrictionEnabled());
}

// A change of the table that could not be saved is put back whole: each rule under its own
// name and place, the rules it added gone, those it removed back and matched again.
TEST_F(UrlRuleTableTest, AKeptTableComesBack) {
  auto site = Site({"x", "x [2]", "x [3]", "*://a.lan/"});
  const std::vector<std::string> names = site->GetURLRuleNames();
  const URLRulePtr a = site->FindURLRule("*://a.lan/");
  const URLRulePtr removed = site->FindURLRule("x [2]");
  const auto kept = site->KeepURLRules();
  site->RemoveURLRule("x [2]");  // "x [3]" becomes "x [2]"
  site->RenameURLRule("*://a.lan/", "*://b.lan/");
  site->CopyURLRule("x");
  site->AddURLRuleAtTop("*://new.lan/");
  site->ReorderURLRules({"*://b.lan/", "x", "*://*"});
  ASSERT_NE(site->GetURLRuleNames(), names);
  site->RestoreURLRules(kept);
  EXPECT_EQ(site->GetURLRuleNames(), names);
  EXPECT_EQ(site->FindURLRule("*://a.lan/"), a);
  EXPECT_EQ(Match(*site, "http://a.lan/p"), "*://a.lan/");
  EXPECT_EQ(Match(*site, "http://new.lan/"), "*://*");
  EXPECT_EQ(site->FindURLRule("x [2]"), removed);
  EXPECT_NE(removed->GetOwner(), nullptr);
}

TEST_F(UrlRuleTableTest, MatchingWhileAdministrationChangesTheTable) {
  auto site = Site({"*://a.lan/"});
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&] {
      while (!stop) {
        std::string matched;
        URLRulePtr rule = site->MatchURLRule("http://b.lan/x", "-", matched);
        if (!rule) ++wrong;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    site->AddURLRule("*://b.lan/", false, true);
    site->RemoveURLRule("*://b.lan/");
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(site->GetURLRuleNames(), (std::vector<std::string>{"*://a.lan/", "*://*"}));
}

}  // namespace
}  // namespace zv
