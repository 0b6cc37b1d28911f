#include "engine/proxy/settings/general_settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/proxy/settings/tests/family_test_util.h"

namespace zv {
namespace {

class GeneralSettingsTest : public ::testing::Test {
 protected:
  std::unique_ptr<ReverseProxyPermissions> Load(const std::string& text) {
    folder.WriteSiteFile("General", text);
    auto site = std::make_unique<ReverseProxyPermissions>("General");
    site->LoadSettings(80, 443);
    return site;
  }
  zv::testing::ProgramFolder folder;
};

TEST_F(GeneralSettingsTest, DefaultsOfAnEmptySection) {
  auto site = Load("[HTTPServerData]\r\n");
  EXPECT_TRUE(site->GetAbsoluteURLTranslation());
  EXPECT_TRUE(site->GetContentTranslation());
  EXPECT_FALSE(site->GetPersistentCookies());
  EXPECT_EQ(site->GetMaxRequestSize(), 32768);
  const KeepAliveSettings k = site->GetKeepAliveAndTimeoutSettings();
  EXPECT_TRUE(k.KeepAliveEnabled);
  EXPECT_EQ(k.KeepAliveTimeout, 60);
  EXPECT_EQ(k.KeepAliveMaxRequests, 20);
  EXPECT_EQ(k.RequestTimeout, 5);
  EXPECT_EQ(k.RequestTotalTime, 10);
  EXPECT_EQ(k.TransferTimeout, 16);
  EXPECT_EQ(k.ServerTransferTimeout, 60);
  bool hotLink = true;
  std::string extensions, whitelist;
  site->GetAntiHotLinkSettings(hotLink, extensions, whitelist);
  EXPECT_FALSE(hotLink);
  EXPECT_EQ(extensions, "gif jpg png mp3 wmv wma asx avi exe zip rar ");
  EXPECT_EQ(whitelist, "*.google.*");
  bool requests = true, responses = true;
  site->HasHeaderRewriteRules(requests, responses);
  EXPECT_FALSE(requests);
  EXPECT_FALSE(responses);
}

TEST_F(GeneralSettingsTest, StoredValuesAndLegacyRewriteRules) {
  auto site = Load(
      "[HTTPServerData]\r\nKeep-Alive Max Requests=abc\r\nRequest Timeout=abc\r\n"
      "Rewrite Rules=\"^/old(.*) /new$1\"\r\nRequest Rewrite Rules=\"^Via:.* Via: zv\"\r\n"
      "Anti Hot-Link Extensions=gif  jpg\r\nPersistent Cookies=1\r\nMaxRequestSize=1000\r\n");
  const KeepAliveSettings k = site->GetKeepAliveAndTimeoutSettings();
  EXPECT_EQ(k.KeepAliveMaxRequests, 0);
  EXPECT_EQ(k.RequestTimeout, 5);
  EXPECT_TRUE(site->GetPersistentCookies());
  EXPECT_EQ(site->GetMaxRequestSize(), 1000);
  bool requests = false, responses = true;
  site->HasHeaderRewriteRules(requests, responses);
  EXPECT_TRUE(requests);  // rules present and "Header Rewrite Enabled" absent: on
  EXPECT_FALSE(responses);
  bool hotLink = true;
  std::string extensions, whitelist;
  site->GetAntiHotLinkSettings(hotLink, extensions, whitelist);
  EXPECT_EQ(extensions, "gif ");
  // The older site-wide URL rewrite rules move to the default rule.
  bool enabled = false, includeDomain = true;
  std::string lines;
  site->GetDefaultRule()->GetRewriteRules(enabled, lines, includeDomain);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(lines, "\"^/old(.*) /new$1\"");
  EXPECT_FALSE(includeDomain);

  site->SetKeepAliveAndTimeoutSettings({false, 30, 7, 9, 11, 13, 15});
  site->SaveSettings();
  platform::TMemIniFile ini = folder.ReadSiteFile("General");
  EXPECT_EQ(ini.ReadString("HTTPServerData", "v4.5+", ""), "1");
  EXPECT_EQ(ini.ReadString("HTTPServerData", "Anti Hot-Link Extensions", ""), "gif ");
  ReverseProxyPermissions again("General");
  again.LoadSettings(80, 443);
  const KeepAliveSettings k2 = again.GetKeepAliveAndTimeoutSettings();
  EXPECT_FALSE(k2.KeepAliveEnabled);
  EXPECT_EQ(k2.KeepAliveTimeout, 30);
  EXPECT_EQ(k2.RequestTimeout, 7);
  EXPECT_EQ(k2.KeepAliveMaxRequests, 9);
  EXPECT_EQ(k2.ServerTransferTimeout, 15);
  std::string requestRules, responseRules;
  bool headerOn = false, lineByLine = false;
  again.GetHeaderRewriteRules(headerOn, requestRules, responseRules, lineByLine);
  EXPECT_TRUE(headerOn);
  EXPECT_TRUE(lineByLine);
  EXPECT_EQ(requestRules, "\"^Via:.* Via: zv\"");
}

// A file marked "v6.0+" but not yet "v4.5+", whose default rule already has its own section:
// the site-wide rewrite rules still move to the default rule, although that rule loads its own
// section after the site's general settings.
TEST_F(GeneralSettingsTest, SiteRewriteRulesMoveToADefaultRuleWithItsOwnSection) {
  auto site = Load(
      "[HTTPServerData]\r\nv6.0+=1\r\nDomain Count=1\r\nDomain0=*://*\r\n"
      "Rewrite Rules=\"^/old(.*) /new$1\"\r\nRewrite Rules Include Domain=1\r\n"
      "Absolute URL Translation=0\r\n"
      "[HTTPServerData-*://*]\r\nHTTPLogMode=2\r\n");
  URLRulePtr rule = site->GetDefaultRule();
  ASSERT_TRUE(rule);
  bool enabled = false, includeDomain = false;
  std::string lines;
  rule->GetRewriteRules(enabled, lines, includeDomain);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(lines, "\"^/old(.*) /new$1\"");
  EXPECT_TRUE(includeDomain);
  // The early load of the general settings still gives the rule the site's defaults.
  EXPECT_FALSE(rule->GetLinkTranslation());
  EXPECT_EQ(rule->GetHTTPLogMode(), 2);

  // Saved, the rules live in the default rule's section and the hand-over is not repeated.
  site->SaveSettings();
  site.reset();
  platform::TMemIniFile ini = folder.ReadSiteFile("General");
  EXPECT_EQ(ini.ReadString("HTTPServerData", "v4.5+", ""), "1");
  EXPECT_EQ(ini.ReadString("HTTPServerData-*://*", "Rewrite Rules", ""), "\"^/old(.*) /new$1\"");
  ReverseProxyPermissions again("General");
  again.LoadSettings(80, 443);
  again.GetDefaultRule()->GetRewriteRules(enabled, lines, includeDomain);
  EXPECT_EQ(lines, "\"^/old(.*) /new$1\"");
}

TEST_F(GeneralSettingsTest, HotLinkDecisions) {
  auto site = Load("[HTTPServerData]\r\n");
  site->SetAntiHotLinkSettings(true, "jpg", "*.partner.*");
  struct Case {
    const char* referrer;
    const char* extension;
    bool blocked;
  };
  const Case cases[] = {{"img.partner.lan", "JPG", false},
                        {"other.lan", "jpg", true},
                        {"", "jpg", false},
                        {"SHOP.lan", "jpg", false},
                        {"other.lan", "png", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(site->IsHotLinkBlocked(c.referrer, c.extension, "shop.lan"), c.blocked)
        << c.referrer << " " << c.extension;
  }
  site->SetAntiHotLinkSettings(false, "jpg", "");
  EXPECT_FALSE(site->IsHotLinkBlocked("other.lan", "jpg", "shop.lan"));
}

TEST_F(GeneralSettingsTest, HeaderRulesLineByLineAndWholeList) {
  auto site = Load("[HTTPServerData]\r\n");
  const std::string rules =
      platform::CommaTextOf({"\"^(.*)X-Test: a(.*)$\" \"$1X-Test: b$2\"",
                             "\"^(.*)X-Test: b(.*)$\" \"$1X-Test: c$2\"", "\"unclosed broken"});
  struct Case {
    bool lineByLine;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Every rule sees the line as it came in: only the first rule matches.
      {true, {"Host: h", "X-Test: b"}},
      // Each rule sees what the rules before it left.
      {false, {"Host: h", "X-Test: c"}},
  };
  for (const Case& c : cases) {
    site->SetHeaderRewriteRules(true, "", rules, c.lineByLine);
    std::vector<std::string> lines = {"Host: h", "X-Test: a"};
    site->RewriteHeaders(false, lines);
    EXPECT_EQ(lines, c.expected) << c.lineByLine;
    // The request rules are empty: request headers stay.
    std::vector<std::string> request = {"X-Test: a"};
    site->RewriteHeaders(true, request);
    EXPECT_EQ(request, std::vector<std::string>{"X-Test: a"});
  }
  // Two rules matching one line: the last matching rule decides, from the original line.
  site->SetHeaderRewriteRules(
      true, platform::CommaTextOf({"^Server:.* \"Server: one\"", "^server:.* \"Server: two\""}), "",
      true);
  std::vector<std::string> lines = {"Server: backend"};
  site->RewriteHeaders(true, lines);
  EXPECT_EQ(lines, std::vector<std::string>{"Server: two"});
  // A line that does not parse stays in the list and is saved back, but never applies.
  bool on = false, byLine = false;
  std::string request, response;
  site->SetHeaderRewriteRules(true, "", rules, true);
  site->GetHeaderRewriteRules(on, request, response, byLine);
  EXPECT_EQ(response, rules);
}

TEST_F(GeneralSettingsTest, ALineBreakInOneValueCostsNoOtherSetting) {
  // A line feed is a separator of rewrite lines, so an administrator can send one; a settings
  // line cannot hold it, and the rest of the save must not go with it.
  struct Case {
    const char* name;
    std::function<void(ReverseProxyPermissions&)> set;
  };
  const Case cases[] = {
      {"request rule", [](ReverseProxyPermissions& s) {
         s.SetHeaderRewriteRules(true, platform::CommaTextOf({"^Via:.*\nVia: zv"}), "", true);
       }},
      {"response rule", [](ReverseProxyPermissions& s) {
         s.SetHeaderRewriteRules(true, "", platform::CommaTextOf({"^Via:.*\nVia: zv"}), true);
       }},
      {"hot-link whitelist", [](ReverseProxyPermissions& s) {
         s.SetAntiHotLinkSettings(true, "jpg", "a.lan\nb.lan");
       }},
  };
  for (const Case& c : cases) {
    auto site = Load("[HTTPServerData]\r\n");
    c.set(*site);
    site->SetKeepAliveAndTimeoutSettings({false, 30, 7, 9, 11, 13, 15});
    site->SetPersistentCookies(true);
    site->SaveSettings();
    ReverseProxyPermissions again("General");
    again.LoadSettings(80, 443);
    EXPECT_EQ(again.GetKeepAliveAndTimeoutSettings().KeepAliveTimeout, 30) << c.name;
    EXPECT_TRUE(again.GetPersistentCookies()) << c.name;
  }
}

}  // namespace
}  // namespace zv
