/*
 * Checks how a rule's settings travel between the site's settings file, the rule object and its
 * callers. Most file-based tests write a raw site file, load it through ReverseProxyPermissions,
 * ask the rules' getters, and in some cases save and read the raw keys again. The others build a
 * rule directly and check what its setters accept or change. LoadSettings has to come before rules
 * are looked up, and SaveSettings before the file is read back. The later tests cover the values
 * taken together for a request and the stamps that tell when such a copy is out of date.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/proxy/settings/tests/rules_test_util.h"
#include "platform/vcl/string_list.h"

namespace zv {
namespace {

using rulestest::SiteFolder;

class UrlRuleSettingsTest : public SiteFolder {};

// Every key of a rule section, in the order the rule writes it.
std::string FullRuleSection(const std::string& logs) {
  // The text must already be in the form a save produces, or the round trip would fail on values
  // that are merely normalised: servers carry their scheme, and the country list is sorted. Many
  // values differ from the defaults, such as HTTPLogMode 2 instead of 1 and LogField 0 and 21
  // switched on, so a key that is not read shows up after the save.
  return "HTTPLogMode=2\r\n"
         "ScreenLoggingEnabled=0\r\n"
         "ScreenErrorLoggingEnabled=1\r\n"
         "FileLoggingEnabled=0\r\n"
         "HTTPLogFile=" +
         logs +
         "/a.log\r\n"
         "HTTPLogFileELFF=" +
         logs +
         "/a-ELFF.log\r\n"
         "LogFileRotationDay=2\r\n"
         "LogFileRotationHour=3\r\n"
         "LogCounter=17\r\n"
         "ErrorFileLoggingEnabled=0\r\n"
         "ErrorLogFile=" +
         logs +
         "/e.log\r\n"
         "ErrorLogFileELFF=" +
         logs +
         "/e-ELFF.log\r\n"
         "ErrorLogFileRotationDay=4\r\n"
         "ErrorLogFileRotationHour=5\r\n"
         "ErrorLogCounter=9\r\n"
         "OldLogFile=old1\r\n"
         "OldLogFileELFF=old2\r\n"
         "OldErrorLogFile=old3\r\n"
         "OldErrorLogFileELFF=old4\r\n"
         "LogField 0=1\r\nLogField 1=0\r\nLogField 2=1\r\nLogField 3=0\r\nLogField 4=0\r\n"
         "LogField 5=0\r\nLogField 6=0\r\nLogField 7=0\r\nLogField 8=0\r\nLogField 9=1\r\n"
         "LogField 10=1\r\nLogField 11=0\r\nLogField 12=1\r\nLogField 13=0\r\nLogField 14=0\r\n"
         "LogField 15=0\r\nLogField 16=0\r\nLogField 17=0\r\nLogField 18=0\r\nLogField 19=0\r\n"
         "LogField 20=0\r\nLogField 21=1\r\n"
         "TargetServers=http://web1:8080/app,ssl://web2:443/\r\n"
         "TargetRedirServers=rdhttp://r1:80/\r\n"
         "AuthType=2\r\n"
         "AuthHTMLFormPath=/srv/form.htm\r\n"
         "AuthUserData=\xBE\xBD\xBC\r\n"  // replaced below by the stored form of two users
         "Bandwidth=5000000000\r\n"
         "ULBWLimit=10\r\n"
         "DLBWLimit=20\r\n"
         "ConnectionsPerIP=3\r\n"
         "PreservePath=1\r\n"
         "WebProxyThroughURLRuleEnabled=1\r\n"
         "WebProxyThroughURLRuleHTML=\"<p>a b</p>\",<br>\r\n"
         "IsFilePath=1\r\n"
         "PreserveTargetPath=1\r\n"
         "PreserveRequestHost=0\r\n"
         "ExactMatch=1\r\n"
         "Enable URL Rewrite=0\r\n"
         "Rewrite Rules=\"^/old/(.*)$ /new/$1\",\"a b [NC]\"\r\n"
         "Rewrite Rules Include Domain=1\r\n"
         "Enable URL Rule Country Restriction=1\r\n"
         "URL Rule Country Restriction Mode=1\r\n"
         "URL Rule Country Restriction Country List=\"LAN Subnet\",Norway\r\n"
         "Link Translation=1\r\n"
         "Content Translation=1\r\n";
}

// Loading a complete rule section and saving it must give back the same entries. A key newly
// written by the rule also has to be added to FullRuleSection and to the count below, or this test
// fails.
TEST_F(UrlRuleSettingsTest, FullSiteFileRoundTrip) {
  const std::string logs = Folder() + "/logs";
  // Users in their stored form: names in clear, passwords byte-inverted.
  std::string section = FullRuleSection(logs);
  {
    // The rule's own code produces the stored user text, so the test does not need to know the
    // encoding. This rule serves only for that and is gone before the file is written.
    ReverseProxyURLPermissions scratch("Main", "x");
    scratch.AddAuthUser("alice", "pa*ss");
    scratch.AddAuthUser("bob", "b");
    const std::string stored = scratch.GetStoredUserData();
    // Must be spelled exactly as in FullRuleSection: if find came back with npos, replace would
    // throw std::out_of_range.
    const std::string marker = "AuthUserData=\xBE\xBD\xBC";
    section.replace(section.find(marker), marker.size(), "AuthUserData=" + stored);
  }
  WriteSiteFile("Main",
                "[HTTPServerData]\r\nv6.0+=1\r\nDomain Count=2\r\nDomain0=*://shop.a.lan/\r\n"
                "Domain1=*://*\r\n"
                "[HTTPServerData-*://shop.a.lan/]\r\n" +
                    section);
  const std::vector<std::string> before = SectionOf("Main", "HTTPServerData-*://shop.a.lan/");
  // 22 LogField keys, 0 to 21, plus 43 others. Checked before loading, so that a faulty input is
  // not mistaken for a faulty save.
  ASSERT_EQ(before.size(), 65u);  // every key a rule writes
  {
    ReverseProxyPermissions site("Main");
    site.LoadSettings(80, 443);
    URLRulePtr rule = site.FindURLRule("*://shop.a.lan/");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->GetHTTPLogMode(), 2);
    // Larger than 4294967295, so reading it through a 32-bit integer would give another number.
    EXPECT_EQ(rule->GetBandwidthLimit(), 5000000000LL);
    // User names match without regard to letter case: the stored name is "alice".
    EXPECT_TRUE(rule->CheckUserPassword("ALICE", "pa*ss"));
    EXPECT_TRUE(rule->GetExactMatch());  // only the first character is a wildcard
    site.SaveSettings();
  }
  // Read only after the site object has been destroyed, so the comparison sees what reached the
  // file.
  const std::vector<std::string> after = SectionOf("Main", "HTTPServerData-*://shop.a.lan/");
  EXPECT_EQ(after, before);
  const platform::TMemIniFile file = ReadSiteFile("Main");
  EXPECT_EQ(file.ReadString("HTTPServerData", "Domain Count", ""), "2");
  EXPECT_EQ(file.ReadString("HTTPServerData", "Domain0", ""), "*://shop.a.lan/");
  EXPECT_EQ(file.ReadString("HTTPServerData", "Domain1", ""), "*://*");
}

TEST_F(UrlRuleSettingsTest, DefaultsOfAMissingFile) {
  ReverseProxyPermissions site("Fresh");
  site.LoadSettings(8080, 8443);
  const std::vector<std::string> names = site.GetURLRuleNames();
  ASSERT_EQ(names, std::vector<std::string>{"*://*"});
  URLRulePtr rule = site.GetDefaultRule();
  ASSERT_TRUE(rule);
  // This overload also fills one switch per W3C log field; the loop expects fields 1, 2, 9, 10 and
  // 12 on and the rest off.
  bool fields[W3CLogFieldCount];
  EXPECT_EQ(rule->GetHTTPLogMode(fields), 1);
  for (int i = 0; i < W3CLogFieldCount; ++i) {
    EXPECT_EQ(fields[i], i == 1 || i == 2 || i == 9 || i == 10 || i == 12) << i;
  }
  EXPECT_TRUE(rule->GetScreenLoggingEnabled());
  EXPECT_TRUE(rule->GetPreserveRequestHost());
  EXPECT_EQ(rule->GetAuthType(), 0);
  EXPECT_EQ(rule->GetAuthHTMLFormPath(), Folder() + "/authHTMLForm.htm");
  EXPECT_EQ(rule->GetHTTPLogFile(), Folder() + "/logs/ZVRP-Fresh-_-==_.log");
  EXPECT_EQ(rule->GetErrorLogFileELFF(), Folder() + "/logs/ZVRP-Error-Fresh-_-==_-ELFF.log");
}

// The three rules carry different mixes of the older AuthRequired and the newer AuthType: only the
// older key set to 1, both keys, and only the older key set to 0. Rule a also holds values that
// are not numbers, and it has no translation keys of its own, so it takes them from the site
// section.
TEST_F(UrlRuleSettingsTest, ValuesReadWithTheirRules) {
  WriteSiteFile(
      "Main",
      "[HTTPServerData]\r\nv6.0+=1\r\nDomain Count=3\r\nDomain0=*://a/\r\n"
      "Absolute URL Translation=0\r\nContent Translation=1\r\n"
      "Domain1=*://b/\r\nDomain2=*://c/\r\n"
      "[HTTPServerData-*://a/]\r\nAuthRequired=1\r\nHTTPLogMode=abc\r\nBandwidth=abc\r\n"
      "Rewrite Rules=\"x y\"\r\nTargetServers=web1:8080/app,ssl://web2:443/\r\n"
      "HTTPLogFile=" +
          Folder() +
          "/logs/x*y.log\r\n"
          "[HTTPServerData-*://b/]\r\nAuthRequired=1\r\nAuthType=1\r\nAuthHTMLFormPath=\r\n"
          "[HTTPServerData-*://c/]\r\nAuthRequired=0\r\n");
  ReverseProxyPermissions site("Main");
  site.LoadSettings(80, 443);
  URLRulePtr a = site.FindURLRule("*://a/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetAuthType(), 3);     // AuthRequired without AuthType
  EXPECT_EQ(a->GetHTTPLogMode(), 1);  // not a number: the default
  EXPECT_EQ(a->GetBandwidthLimit(), 0);
  EXPECT_TRUE(a->HasRewriteRules());      // rules without "Enable URL Rewrite": on
  EXPECT_FALSE(a->GetLinkTranslation());  // absent: the site's stored values
  EXPECT_TRUE(a->GetContentTranslation());
  EXPECT_EQ(site.GetURLRuleServers("*://a/"), "http://web1:8080/app,ssl://web2:443/");
  EXPECT_EQ(site.FindURLRule("*://b/")->GetAuthType(), 1);  // an explicit type wins
  // A key that is present but empty gives the same default path as a missing key.
  EXPECT_EQ(site.FindURLRule("*://b/")->GetAuthHTMLFormPath(), Folder() + "/authHTMLForm.htm");
  EXPECT_EQ(site.FindURLRule("*://c/")->GetAuthType(), 0);
  site.SaveSettings();
  const platform::TMemIniFile file = ReadSiteFile("Main");
  EXPECT_EQ(file.ReadString("HTTPServerData-*://a/", "TargetServers", ""),
            "http://web1:8080/app,ssl://web2:443/");
  // A "*" in a log path is written as "_"; "AuthRequired" is never written.
  EXPECT_EQ(file.ReadString("HTTPServerData-*://a/", "HTTPLogFile", ""),
            Folder() + "/logs/x_y.log");
  // The type derived from AuthRequired is stored as an explicit type, so the next load no longer
  // depends on the older key.
  EXPECT_EQ(file.ReadString("HTTPServerData-*://a/", "AuthType", ""), "3");
  EXPECT_FALSE(file.ValueExists("HTTPServerData-*://*", "AuthRequired"));
}

// The missing "v6.0+" key makes the load take the default rule's values from the site section.
// Once the key is written, they are expected in the default rule's own section, so setting the key
// without moving the values would lose them.
TEST_F(UrlRuleSettingsTest, LegacyDefaultRuleSection) {
  // An older file: the default rule's settings lie in the site section, without "v6.0+".
  WriteSiteFile("Old",
                "[HTTPServerData]\r\nDomain Count=2\r\nDomain0=*://*\r\nDomain1=*://a.lan/\r\n"
                "Bandwidth=77\r\nConnectionsPerIP=4\r\n"
                "[HTTPServerData-*://a.lan/]\r\nBandwidth=5\r\n");
  {
    ReverseProxyPermissions site("Old");
    site.LoadSettings(80, 443);
    // The default rule is moved to the end although the file lists it first.
    EXPECT_EQ(site.GetURLRuleNames(), (std::vector<std::string>{"*://a.lan/", "*://*"}));
    EXPECT_EQ(site.GetDefaultRule()->GetBandwidthLimit(), 77);
    EXPECT_EQ(site.FindURLRule("*://a.lan/")->GetBandwidthLimit(), 5);
    // The other rule saves first and marks the file; the default rule still moves.
    site.SaveSettings();
  }
  const platform::TMemIniFile file = ReadSiteFile("Old");
  EXPECT_EQ(file.ReadString("HTTPServerData", "v6.0+", ""), "1");
  EXPECT_EQ(file.ReadString("HTTPServerData-*://*", "Bandwidth", ""), "77");
  // A second load, now with the key present, proves that the moved values are found in their new
  // place.
  ReverseProxyPermissions again("Old");
  again.LoadSettings(80, 443);
  EXPECT_EQ(again.GetDefaultRule()->GetBandwidthLimit(), 77);
  EXPECT_EQ(again.GetDefaultRule()->GetConnectionsPerIP(), 4);
}

// "Default" and "*://DEFAULT" are dropped whatever their letter case. Of the three stored names
// only "*://a/" remains, and the default rule is added behind it under its current name.
TEST_F(UrlRuleSettingsTest, LegacyDefaultNamesAreNotReadBack) {
  WriteSiteFile("Old",
                "[HTTPServerData]\r\nDomain Count=3\r\nDomain0=Default\r\n"
                "Domain1=*://DEFAULT\r\nDomain2=*://a/\r\n");
  ReverseProxyPermissions site("Old");
  site.LoadSettings(80, 443);
  EXPECT_EQ(site.GetURLRuleNames(), (std::vector<std::string>{"*://a/", "*://*"}));
}

TEST_F(UrlRuleSettingsTest, SwitchesWithSideRules) {
  ReverseProxyPermissions site("Main");
  site.LoadSettings(80, 443);
  const struct {
    const char* Name;
    bool ExactTakes;
  } Cases[] = {
      {"http://*.shop/", false}, {"/shop*", false}, {"*://shop/", true}, {"http://shop/", true}};
  // For a name with "*" beyond its first character, SetExactMatch(true) has no effect and reports
  // nothing; callers learn the outcome only from the getter. Switching it off works for each name.
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    ReverseProxyURLPermissions rule("Main", c.Name);
    rule.SetExactMatch(true);
    EXPECT_EQ(rule.GetExactMatch(), c.ExactTakes);
    rule.SetExactMatch(false);
    EXPECT_FALSE(rule.GetExactMatch());
  }
  // The default rule never restricts countries; the site flag follows the rules.
  site.GetDefaultRule()->SetCountryRestrictionEnabled(true);
  EXPECT_FALSE(site.GetDefaultRule()->GetCountryRestrictionEnabled());
  EXPECT_FALSE(site.IsAnyURLRuleCountryRestricted());
  // Two rules are needed to show that the site flag means "at least one rule restricts". Switching
  // off a must not clear it while b still restricts; only the last one does.
  URLRulePtr a = site.AddURLRule("*://a/", false, true);
  URLRulePtr b = site.AddURLRule("*://b/", false, true);
  a->SetCountryRestrictionEnabled(true);
  b->SetCountryRestrictionEnabled(true);
  EXPECT_TRUE(site.IsAnyURLRuleCountryRestricted());
  a->SetCountryRestrictionEnabled(false);
  EXPECT_TRUE(site.IsAnyURLRuleCountryRestricted());
  b->SetCountryRestrictionEnabled(false);
  EXPECT_FALSE(site.IsAnyURLRuleCountryRestricted());
}

// The values read together for a request are, field by field, what each getter answers.
TEST_F(UrlRuleSettingsTest, RequestSettingsAreTheGettersValues) {
  // Neighbouring switches hold opposite values in the two middle rows, so a value copied from the
  // field next to it is noticed. The download limit of 7000000000 does not fit in 32 bits.
  const struct {
    bool Path, Target, Host, File, WebProxy, Rewrite;
    int32_t Auth, PerIP;
    int64_t Up, Down;
  } Cases[] = {
      {false, false, false, false, false, false, 0, 0, 0, 0},
      {true, false, true, false, true, false, 2, 3, 10, 20},
      {false, true, false, true, false, true, 5, 100000, 1, 0},
      {true, true, true, true, true, true, 6, 1, 0, 7000000000},
  };
  for (const auto& c : Cases) {
    ReverseProxyURLPermissions rule("Main", "*://shop/");
    rule.SetPreservePath(c.Path);
    rule.SetPreserveTargetPath(c.Target);
    rule.SetPreserveRequestHost(c.Host);
    rule.SetIsFilePath(c.File);
    rule.SetWebProxyThroughURLRuleEnabled(c.WebProxy);
    rule.SetRewriteRules(c.Rewrite, c.Rewrite ? "\"^/a /b\"" : "", false);
    rule.SetAuthType(c.Auth);
    rule.SetConnectionsPerIP(c.PerIP);
    rule.SetULBWLimit(c.Up);
    rule.SetDLBWLimit(c.Down);
    const ReverseProxyURLPermissions::RequestSettings taken = rule.GetRequestSettings();
    SCOPED_TRACE(c.Auth);
    EXPECT_EQ(taken.PreservePath, rule.GetPreservePath());
    EXPECT_EQ(taken.PreserveTargetPath, rule.GetPreserveTargetPath());
    EXPECT_EQ(taken.PreserveRequestHost, rule.GetPreserveRequestHost());
    EXPECT_EQ(taken.IsFilePath, rule.GetIsFilePath());
    EXPECT_EQ(taken.WebProxyEnabled, rule.GetWebProxyThroughURLRuleEnabled());
    EXPECT_EQ(taken.HasRewriteRules, rule.HasRewriteRules());
    EXPECT_EQ(taken.HasRewriteRules, c.Rewrite);
    EXPECT_EQ(taken.AuthType, rule.GetAuthType());
    EXPECT_EQ(taken.ConnectionsPerIP, rule.GetConnectionsPerIP());
    EXPECT_EQ(taken.ULBWLimit, rule.GetULBWLimit());
    EXPECT_EQ(taken.DLBWLimit, rule.GetDLBWLimit());
    // Comparing with the getters alone would pass if the setter had stored nothing, so some fields
    // are also held against the value that was set.
    EXPECT_EQ(taken.PreservePath, c.Path);
    EXPECT_EQ(taken.IsFilePath, c.File);
    EXPECT_EQ(taken.AuthType, c.Auth);
    EXPECT_EQ(taken.DLBWLimit, c.Down);
  }
}

// A connection keeps what GetRequestSettings gave it (and the site's DDoS values and header
// rules) for as long as their stamps stay the same, also for its next client: every change of a
// value it reads, and every reload, must take a new stamp; other changes need not. No two rules
// share a stamp, so a rule made later at a freed rule's address is never taken for it.
TEST_F(UrlRuleSettingsTest, EveryChangeOfAKeptSettingTakesANewStamp) {
  using Rule = ReverseProxyURLPermissions;
  // A setter for a value that a connection keeps belongs in this table with Kept true. The lambdas
  // capture nothing, which is what lets them convert to plain function pointers.
  const struct {
    const char* Name;
    void (*Change)(Rule&);
    bool Kept;  // a value a connection keeps: the stamp must change
  } Cases[] = {
      {"PreservePath", [](Rule& r) { r.SetPreservePath(true); }, true},
      {"PreserveTargetPath", [](Rule& r) { r.SetPreserveTargetPath(true); }, true},
      {"PreserveRequestHost", [](Rule& r) { r.SetPreserveRequestHost(false); }, true},
      {"IsFilePath", [](Rule& r) { r.SetIsFilePath(true); }, true},
      {"WebProxy", [](Rule& r) { r.SetWebProxyThroughURLRuleEnabled(true); }, true},
      {"RewriteRules", [](Rule& r) { r.SetRewriteRules(true, "\"^/a /b\"", false); }, true},
      {"AuthType", [](Rule& r) { r.SetAuthType(AuthBasic); }, true},
      {"ConnectionsPerIP", [](Rule& r) { r.SetConnectionsPerIP(3); }, true},
      {"ULBWLimit", [](Rule& r) { r.SetULBWLimit(10); }, true},
      {"DLBWLimit", [](Rule& r) { r.SetDLBWLimit(20); }, true},
      {"Renamed", [](Rule& r) { r.SetRuleName("*://other/"); }, true},
      {"ExactMatch", [](Rule& r) { r.SetExactMatch(true); }, true},
      {"HTTPLogMode", [](Rule& r) { r.SetHTTPLogMode(2); }, false},
      {"BandwidthLimit", [](Rule& r) { r.SetBandwidthLimit(5); }, false},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    // A new rule for each case, so that only the one change under test can move the stamp.
    Rule rule("Main", "*://shop/");
    const uint64_t before = rule.RequestSettingsStamp();
    // No stamp may be 0, which leaves 0 free as a value that matches no rule.
    EXPECT_NE(before, 0u);
    c.Change(rule);
    // Works in both directions: for the two rows with Kept false, the stamp must stay the same, so
    // changing a log mode or the total bandwidth does not make connections take their settings
    // again.
    EXPECT_EQ(rule.RequestSettingsStamp() != before, c.Kept);
  }
  // Same site and same name, yet different stamps: a stamp identifies one rule object in one state
  // and is not derived from its settings.
  EXPECT_NE(Rule("Main", "*://a/").RequestSettingsStamp(),
            Rule("Main", "*://a/").RequestSettingsStamp());

  // A reload of the rule's section and the site's DDoS values and header rules.
  WriteSiteFile("Main",
                "[HTTPServerData]\r\nv6.0+=1\r\nDomain Count=1\r\nDomain0=*://a/\r\n"
                "[HTTPServerData-*://a/]\r\nAuthType=1\r\n");
  ReverseProxyPermissions site("Main");
  site.LoadSettings(80, 443);
  URLRulePtr a = site.FindURLRule("*://a/");
  ASSERT_TRUE(a);
  uint64_t stamp = a->RequestSettingsStamp();
  // Nothing in the file has changed, and AuthType reads the same afterwards, but the reload still
  // has to take a new stamp.
  a->ReadSettings();
  EXPECT_NE(a->RequestSettingsStamp(), stamp);
  EXPECT_EQ(a->GetAuthType(), AuthBasic);

  // The DDoS stamp must move on each path that can change those values: setting the whole
  // structure, the on/off switch, and a reload. The SYN firewall switch is not among the kept
  // values, so it must leave the stamp alone.
  stamp = site.DDoSSettingsStamp();
  DDoSFirewallSettings ddos = site.GetDDoSFirewallSettings();
  ddos.FourXXTimes = 3;
  site.SetDDoSFirewallSettings(ddos);
  EXPECT_NE(site.DDoSSettingsStamp(), stamp);
  stamp = site.DDoSSettingsStamp();
  site.SetDDoSFirewallEnabled(true);
  EXPECT_NE(site.DDoSSettingsStamp(), stamp);
  stamp = site.DDoSSettingsStamp();
  site.LoadFirewallSettings();
  EXPECT_NE(site.DDoSSettingsStamp(), stamp);
  stamp = site.DDoSSettingsStamp();
  site.SetSYNFirewallEnabled(false);
  EXPECT_EQ(site.DDoSSettingsStamp(), stamp);

  // Header rules have a stamp of their own, apart from the DDoS one.
  stamp = site.HeaderRulesStamp();
  site.SetHeaderRewriteRules(true, platform::CommaTextOf({"^X-A:.*\nX-A: b"}), "", true);
  EXPECT_NE(site.HeaderRulesStamp(), stamp);
}

TEST_F(UrlRuleSettingsTest, CountryDecisions) {
  ReverseProxyURLPermissions rule("Main", "*://a/");
  EXPECT_TRUE(rule.IsCountryAllowed("Norway"));  // restriction off
  rule.SetCountryRestrictionEnabled(true);
  // Mode 0 admits only listed countries, so an empty list refuses Norway; mode 1 refuses the
  // listed ones, so an empty list admits it. Names compare without regard to letter case. The
  // country "LAN" is matched by the entry "LAN Subnet" and not by "LAN": in mode 0 the list "LAN"
  // refuses it.
  const struct {
    int Mode;
    const char* List;
    const char* Country;
    bool Allowed;
  } Cases[] = {
      {0, "", "Norway", false},
      {1, "", "Norway", true},
      {0, "norway,France", "NORWAY", true},
      {1, "Norway,France", "norway", false},
      {0, "\"LAN Subnet\"", "LAN", true},
      {0, "LAN", "LAN", false},
      {1, "\"LAN Subnet\"", "LAN", false},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.List) + " / " + c.Country);
    rule.SetCountryRestrictionData(c.Mode, c.List);
    EXPECT_EQ(rule.IsCountryAllowed(c.Country), c.Allowed);
  }
  // Starts at a value that is neither mode, so the getter has to write it.
  int32_t mode = -1;
  std::string list;
  rule.SetCountryRestrictionData(1, "France,norway,france");
  rule.GetCountryRestrictionData(mode, list);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(list, "France,norway");  // sorted, duplicates ignored without regard to case
}

// With both options on, the call returns true for each type tried here, while the reference
// parameter tells whether content translation applies to that type. A parameter such as ";
// charset=utf-8" does not get in the way, but letter case counts: "TEXT/HTML" is not recognised.
TEST_F(UrlRuleSettingsTest, TranslationOptions) {
  ReverseProxyURLPermissions rule("Main", "*://a/");
  rule.SetLinkTranslation(true);
  rule.SetContentTranslation(true);
  bool content = false;
  EXPECT_TRUE(rule.GetTranslationOptions("text/html; charset=utf-8", content));
  EXPECT_TRUE(content);
  EXPECT_TRUE(rule.GetTranslationOptions("text/css", content));
  EXPECT_TRUE(content);
  // The previous call left content true, so this also shows that the call resets it when the type
  // does not qualify.
  EXPECT_TRUE(rule.GetTranslationOptions("TEXT/HTML", content));
  EXPECT_FALSE(content);
  EXPECT_TRUE(rule.GetTranslationOptions("image/png", content));
  EXPECT_FALSE(content);
}

}  // namespace
}  // namespace zv
