// The access-list and flood-protection commands through the dispatcher, over a real site
// settings store with its DDoS guard and a recording driver.
#include "engine/admin/site_access_commands.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/admin/admin_server.h"
#include "engine/admin/tests/admin_test_util.h"
#include "engine/core/settings_file.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"
#include "engine/proxy/settings/site_ddos_guard.h"
#include "engine/proxy/settings/tests/family_test_util.h"
#include "platform/os/system.h"
#include "platform/vcl/sys_utils.h"
#include "platform/xml/xml_document.h"
#include "protocol/protocol_words.h"

namespace zv {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  std::string Type;
  std::map<std::string, std::string> Fields;
};

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '\n')
      out += "&#10;";
    else
      out += c;
  }
  return out;
}

class SiteAccessCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.CopyGeoIPDatabase();
    site.SetFirewallDriver(&driver);
    guard = &AttachSiteDDoSGuard(site.GetFirewallSettings());
    site.LoadSettings(8080, 8443);
    driver.Calls.clear();
    server = std::make_unique<AdminServer>(nullptr, false);
    server->adminPassword.LoadStored(AdminPassword::MakeStored("pw", "salt-for-tests!!", 1000));
    connection.peerAddress = "192.0.2.7";
    AddSiteAccessCommands(*server, [this](const std::string& name) {
      return platform::SameText(name, "Site1") ? &site : nullptr;
    });
    platform::SetErrorBoxSink(
        [this](const std::string&, const std::string& message) { logged.push_back(message); });
  }
  void TearDown() override { platform::SetErrorBoxSink({}); }

  Reply Send(const std::string& type, const Fields& fields, const std::string& siteName = "Site1") {
    // Every field of the request type travels; those not given are empty.
    std::string data;
    for (const std::string& name : QBTypes->FindRequestType(type)->fieldNames) {
      std::string value = name == "serverName" ? siteName : std::string();
      for (const auto& [given, text] : fields) {
        if (given == name) value = text;
      }
      data += "<" + name + ">" + Escaped(value) + "</" + name + ">";
    }
    const std::string body =
        "<message><type>request</type><adminlogindata><username>u</username><password>pw"
        "</password></adminlogindata><requestType>" +
        type + "</requestType><data>" + data + "</data></message>";
    platform::XmlDocument doc;
    const std::string document = admin_testing::ProcessNow(*server, body, connection);
    EXPECT_EQ(doc.Load(document), platform::XmlLoadStatus::Ok) << document;
    Reply reply;
    reply.Type = doc.Root().Child("responseType").Text().value_or("?");
    for (const std::string& field : QBTypes->FindResponseType(reply.Type)->fieldNames) {
      reply.Fields[field] = doc.Root().Child("data").Child(field).Text().value_or("");
    }
    return reply;
  }
  std::string Stored(const std::string& key) {
    return folder.ReadSiteFile("Site1").ReadString("HTTPServerData", key, "<none>");
  }

  zv::testing::ProgramFolder folder;
  QBTypeList vocabulary;
  zv::testing::RecordingDriver driver;
  ReverseProxyPermissions site{"Site1"};
  proxyPerClientIPDataContainer* guard = nullptr;
  std::unique_ptr<AdminServer> server;
  AdminServerConnectionData connection;
  std::vector<std::string> logged;
};

// Every item is read by the address list's own check: an item it does not take refuses the
// command whole, on one line naming the item; nothing is stored.
TEST_F(SiteAccessCommandsTest, AddressListTakesPatternsOrNothing) {
  const struct {
    const char* Item;
    bool Taken;
  } Shapes[] = {
      {"10.0.1.1", true},
      {"10.0.0.x", true},          // one digit: 0-9
      {"10.0.0.X", true},          // in either letter case
      {"10.0.x.xxx", true},        // "xxx": every number
      {"10.0.1x.5", true},         // 10-19
      {"10.0.0.001-020", true},    // a range with a three-digit start
      {"10.0.0.020-20", true},     // the end need not be padded
      {"10.0.0.250-255", true},
      {"10.0.0.1-20", false},      // a range's start has three digits
      {"10.0.0.010-", false},      // a range has an end
      {"10.0.0.l00-200", false},   // the start is checked as the end is
      {"10.0.0.200-100", false},   // an end below the start covers nothing
      {"10.0.0.250-256", false},
      {"192.168.1.l", false},      // a typo
      {"10.0.0", false},           // three parts
      {"10.0.0.1.1", false},
      {"10.0.0.256", false},
      {"10.0.0.0001", false},
      {"abc", false},
      {"10.0.0.1/24", false},
  };
  ASSERT_EQ(Send("SET_RPROXY_IP_FIREWALL_MODE_DATA",
                 {{"filterMode", "1"}, {"filterData", "10.9.9.9"}})
                .Fields["result"],
            "true");
  for (const auto& c : Shapes) {
    SCOPED_TRACE(c.Item);
    logged.clear();
    // The item between two that are taken: one item the list does not take refuses them all.
    const std::string list = std::string("10.0.2.1,") + c.Item + ",10.0.2.2";
    Reply set = Send("SET_RPROXY_IP_FIREWALL_MODE_DATA", {{"filterMode", "0"}, {"filterData", list}});
    EXPECT_EQ(set.Fields["result"], c.Taken ? "true" : "false");
    Reply get = Send("GET_RPROXY_IP_FIREWALL_MODE_DATA", {});
    if (c.Taken) {
      EXPECT_TRUE(logged.empty()) << logged[0];
      EXPECT_EQ(get.Fields["filterMode"], "0");
      EXPECT_NE(get.Fields["filterData"].find(c.Item), std::string::npos) << get.Fields["filterData"];
      Send("SET_RPROXY_IP_FIREWALL_MODE_DATA", {{"filterMode", "1"}, {"filterData", "10.9.9.9"}});
      continue;
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("SET_RPROXY_IP_FIREWALL_MODE_DATA for site \"Site1\" refused: item 2 \"" +
                             std::string(c.Item) + "\" is not an address pattern"),
              std::string::npos)
        << logged[0];
    EXPECT_EQ(get.Fields["filterMode"], "1");
    EXPECT_EQ(get.Fields["filterData"], "10.9.9.9");
  }
  // Saved at once, and in force: "x" is one digit, a range covers its ends.
  Send("SET_RPROXY_IP_FIREWALL_MODE_DATA",
       {{"filterMode", "1"}, {"filterData", "127.0.0.x,127.0.1.010-012"}});
  EXPECT_EQ(Stored("IPListMode"), "1");
  EXPECT_EQ(Stored("IPListData0"), "127.0.0.x");
  for (const auto& [address, admitted] : std::vector<std::pair<const char*, bool>>{
           {"127.0.0.1", false}, {"127.0.0.9", false}, {"127.0.0.10", true},
           {"127.0.1.10", false}, {"127.0.1.12", false}, {"127.0.1.13", true}}) {
    EXPECT_EQ(site.CheckClientAccess(address, "LAN", "-"), admitted) << address;
  }
}

TEST_F(SiteAccessCommandsTest, CountryAndDomainLists) {
  Reply r = Send("SET_RPROXY_COUNTRY_FIREWALL_MODE_DATA",
                 {{"filterMode", "-1"}, {"filterData", "Germany,\"United States\""}});
  EXPECT_EQ(r.Fields["result"], "true");
  r = Send("GET_RPROXY_COUNTRY_FIREWALL_MODE_DATA", {});
  EXPECT_EQ(r.Fields["filterMode"], "-1");
  EXPECT_EQ(r.Fields["filterData"], "Germany,\"United States\"");
  // A value the settings file cannot hold refuses the whole command.
  r = Send("SET_RPROXY_COUNTRY_FIREWALL_MODE_DATA",
           {{"filterMode", "0"}, {"filterData", "France,\"two\nlines\""}});
  EXPECT_EQ(r.Fields["result"], "false");
  EXPECT_EQ(Send("GET_RPROXY_COUNTRY_FIREWALL_MODE_DATA", {}).Fields["filterMode"], "-1");
  EXPECT_NE(logged.back().find("\"two?lines\" cannot be stored"), std::string::npos)
      << logged.back();

  r = Send("SET_RPROXY_DOMAIN_FIREWALL_MODE_DATA",
           {{"filterMode", ""}, {"filterData", "b.example,*.a.example,,b.example"}});
  EXPECT_EQ(r.Fields["result"], "true");
  r = Send("GET_RPROXY_DOMAIN_FIREWALL_MODE_DATA", {});
  EXPECT_EQ(r.Fields["filterMode"], "0");  // not given: the default
  EXPECT_EQ(r.Fields["filterData"], "*.a.example,b.example");
  EXPECT_EQ(Stored("CountryListMode"), "-1");
  EXPECT_EQ(Stored("DomainListData1"), "b.example");
}

TEST_F(SiteAccessCommandsTest, DDoSSettingsDefaultsRefusalsAndSwitches) {
  const Fields empty = {{"ddosFirewallEnabled", "true"},  {"ddosValidURLTimes", ""},
                        {"ddosValidResetPeriod", ""},     {"ddosAllValidURLTimes", ""},
                        {"ddosAllValidResetPeriod", ""},  {"ddos404Times", ""},
                        {"ddos404ResetPeriod", ""},       {"ddos4xxTimes", ""},
                        {"ddos4xxResetPeriod", ""},       {"ddosAllResetPeriod", ""},
                        {"ddosIgnoreQueryString", "TRUE"}};
  Reply r = Send("SET_RPROXY_DDOS_FIREWALL_SETTINGS", empty);
  EXPECT_EQ(r.Type, "SET_RPROXY_DDOS_FIREWALL_SETTINGS");
  EXPECT_EQ(r.Fields["result"], "");
  r = Send("GET_RPROXY_DDOS_FIREWALL_SETTINGS", {});
  const std::map<std::string, std::string> defaults = {
      {"ddosFirewallEnabled", "true"},   {"ddosValidURLTimes", "10"},
      {"ddosValidResetPeriod", "120"},   {"ddosAllValidURLTimes", "100"},
      {"ddosAllValidResetPeriod", "30"}, {"ddos404Times", "10"},
      {"ddos404ResetPeriod", "2"},       {"ddos4xxTimes", "10"},
      {"ddos4xxResetPeriod", "2"},       {"ddosAllResetPeriod", "2"},
      {"ddosIgnoreQueryString", "true"}};
  EXPECT_EQ(r.Fields, defaults);
  EXPECT_EQ(Stored("DDoSFirewallAllValidURLTimes"), "100");

  // A negative threshold refuses the command; nothing of it is stored.
  for (const char* field :
       {"ddosValidURLTimes", "ddosAllValidURLTimes", "ddos404Times", "ddos4xxTimes"}) {
    SCOPED_TRACE(field);
    Fields negative = {{"ddosFirewallEnabled", "false"}, {"ddosAllValidURLTimes", "7"}};
    negative.push_back({field, "-3"});
    logged.clear();
    EXPECT_EQ(Send("SET_RPROXY_DDOS_FIREWALL_SETTINGS", negative).Fields["result"], "false");
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_EQ(Send("GET_RPROXY_DDOS_FIREWALL_SETTINGS", {}).Fields, defaults);
  }

  // Switching off with SET_RPROXY_DDOS_FIREWALL_ENABLED keeps the counts and the blocks ...
  guard->Record404Answer("203.0.113.9");
  EXPECT_EQ(
      Send("SET_RPROXY_DDOS_FIREWALL_ENABLED", {{"ddosFirewallEnabled", "false"}}).Fields["result"],
      "true");
  EXPECT_EQ(guard->ClientCount(), 1u);
  EXPECT_TRUE(driver.Calls.empty());
  EXPECT_EQ(Stored("DDoSFirewallEnabled"), "0");
  // ... switching off with the settings forgives everyone and lifts them.
  Send("SET_RPROXY_DDOS_FIREWALL_SETTINGS", {{"ddosFirewallEnabled", "false"}});
  EXPECT_EQ(guard->ClientCount(), 0u);
  EXPECT_EQ(driver.Calls, (std::vector<std::string>{"RESET 8080", "RESET 8443"}));
}

TEST_F(SiteAccessCommandsTest, DDoSExceptionsAreTheGuards) {
  Reply r = Send("SET_RPROXY_DDOS_EXCEPTIONS", {{"IPList", "fe80::1,10.0.0.2,10.0.0.1"}});
  EXPECT_EQ(r.Fields["result"], "true");
  EXPECT_EQ(Send("GET_RPROXY_DDOS_EXCEPTIONS", {}).Fields["IPList"], "10.0.0.1,10.0.0.2,fe80::1");
  EXPECT_TRUE(guard->CheckClientLimits("10.0.0.2", 0, 0, 0));
  EXPECT_EQ(Stored("DDoSFirewallExcludedIPs"), "10.0.0.1,10.0.0.2,fe80::1");
  // The guard compares a client's address with each item: one that is no address (it would
  // except nobody) refuses the list whole, on one line naming it.
  for (const char* list : {"10.0.0.3,\"not an address\"", "10.0.0.x", "10.0.0.3,,10.0.0.4"}) {
    SCOPED_TRACE(list);
    logged.clear();
    EXPECT_EQ(Send("SET_RPROXY_DDOS_EXCEPTIONS", {{"IPList", list}}).Fields["result"], "false");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("SET_RPROXY_DDOS_EXCEPTIONS for site \"Site1\" refused: field "
                             "\"IPList\" item "),
              std::string::npos)
        << logged[0];
    EXPECT_NE(logged[0].find(": not an IP address"), std::string::npos) << logged[0];
    EXPECT_EQ(Stored("DDoSFirewallExcludedIPs"), "10.0.0.1,10.0.0.2,fe80::1");
  }

  EXPECT_EQ(
      Send("SET_RPROXY_DDOS_EXCEPTIONS", {{"IPList", "10.0.0.3"}}, "Nowhere").Fields["result"],
      "false");
  EXPECT_EQ(Send("GET_RPROXY_DDOS_EXCEPTIONS", {}, "Nowhere").Fields["IPList"], "");
}

TEST_F(SiteAccessCommandsTest, SYNProtection) {
  Reply r = Send("SET_RPROXY_SYN_FIREWALL_SETTINGS", {{"SYNSettings", "100*5,200*4"}});
  EXPECT_EQ(r.Type, "SET_RPROXY_SYN_FIREWALL_SETTINGS");
  EXPECT_EQ(Stored("SYNFirewallSettings"),
            "100*5,200*4");  // saved although the reply has no result
  // Every entry is stored as given; the driver's client reads "50" as 50 and 50 and a number
  // it cannot read as 30.
  for (const char* lenient : {"50", "a*b", "100*5,*4"}) {
    SCOPED_TRACE(lenient);
    Send("SET_RPROXY_SYN_FIREWALL_SETTINGS", {{"SYNSettings", lenient}});
    EXPECT_EQ(Send("GET_RPROXY_SYN_FIREWALL_SETTINGS", {}).Fields["SYNSettings"], lenient);
  }
  Send("SET_RPROXY_SYN_FIREWALL_SETTINGS", {{"SYNSettings", "100*5,200*4"}});

  r = Send("SET_RPROXY_ENABLE_SYN_FIREWALL", {{"enableSYNFirewall", "false"}});
  EXPECT_EQ(r.Fields["result"], "true");
  EXPECT_EQ(Send("GET_RPROXY_ENABLE_SYN_FIREWALL", {}).Fields["enableSYNFirewall"], "false");
  EXPECT_EQ(Stored("SYNFirewallEnabled"), "0");
  driver.Calls.clear();
  Send("SET_RPROXY_ENABLE_SYN_FIREWALL", {{"enableSYNFirewall", "true"}});
  EXPECT_EQ(driver.Calls, (std::vector<std::string>{"SYN 8080 2", "SYN 8443 2"}));

  // A site that does not exist: empty answers, nothing changes.
  EXPECT_EQ(Send("SET_RPROXY_ENABLE_SYN_FIREWALL", {{"enableSYNFirewall", "false"}}, "Nowhere")
                .Fields["result"],
            "");
  EXPECT_EQ(Send("GET_RPROXY_SYN_FIREWALL_SETTINGS", {}, "Nowhere").Fields["SYNSettings"], "");
  EXPECT_TRUE(site.GetSYNFirewallEnabled());
}

// What the commands store is what the site loads after a restart.
TEST_F(SiteAccessCommandsTest, SettingsSurviveARestart) {
  Send("SET_RPROXY_IP_FIREWALL_MODE_DATA", {{"filterMode", "0"}, {"filterData", "10.1.x.x"}});
  Send("SET_RPROXY_COUNTRY_FIREWALL_MODE_DATA", {{"filterMode", "1"}, {"filterData", "Germany"}});
  Send("SET_RPROXY_DOMAIN_FIREWALL_MODE_DATA", {{"filterMode", "1"}, {"filterData", "*.lan"}});
  Send("SET_RPROXY_DDOS_FIREWALL_SETTINGS",
       {{"ddosFirewallEnabled", "true"}, {"ddosValidURLTimes", "7"}, {"ddosAllResetPeriod", "0"}});
  Send("SET_RPROXY_DDOS_EXCEPTIONS", {{"IPList", "10.9.9.9"}});
  Send("SET_RPROXY_SYN_FIREWALL_SETTINGS", {{"SYNSettings", "300*2"}});
  Send("SET_RPROXY_ENABLE_SYN_FIREWALL", {{"enableSYNFirewall", "false"}});

  ReverseProxyPermissions again("Site1");
  again.SetFirewallDriver(&driver);
  proxyPerClientIPDataContainer& reloaded = AttachSiteDDoSGuard(again.GetFirewallSettings());
  again.LoadSettings(8080, 8443);
  platform::TStringList ips, countries, domains;
  again.GetIPList(ips);
  again.GetCountryList(countries);
  again.GetDomainList(domains);
  EXPECT_EQ(again.GetIPListMode(), 0);
  EXPECT_EQ(ips.Count() == 1 ? ips[0] : "", "10.1.x.x");
  EXPECT_EQ(again.GetCountryListMode(), 1);
  EXPECT_EQ(countries.Count() == 1 ? countries[0] : "", "Germany");
  EXPECT_EQ(again.GetDomainListMode(), 1);
  EXPECT_EQ(domains.Count() == 1 ? domains[0] : "", "*.lan");
  const DDoSFirewallSettings ddos = again.GetDDoSFirewallSettings();
  EXPECT_TRUE(ddos.Enabled);
  EXPECT_EQ(ddos.ValidURLTimes, 7);
  EXPECT_EQ(ddos.AllResetPeriod, 0);
  EXPECT_EQ(reloaded.GetExcludedIPs(), (std::vector<std::string>{"10.9.9.9"}));
  EXPECT_EQ(again.GetSYNFirewallSettings(), (std::vector<std::string>{"300*2"}));
  EXPECT_FALSE(again.GetSYNFirewallEnabled());
}

// A settings file that cannot be written (the program folder is gone): every command is refused
// ("false" where its reply has a result), what it changed is put back, and the log says why.
TEST_F(SiteAccessCommandsTest, AFailedSaveRefusesTheCommandAndPutsItsChangeBack) {
  const struct {
    const char* Set;
    Fields Given;
    const char* Get;
    const char* Refused;  // the result when the save fails
    const char* Done;     // and when it succeeds
  } cases[] = {
      {"SET_RPROXY_IP_FIREWALL_MODE_DATA", {{"filterMode", "1"}, {"filterData", "127.0.0.1"}},
       "GET_RPROXY_IP_FIREWALL_MODE_DATA", "false", "true"},
      {"SET_RPROXY_COUNTRY_FIREWALL_MODE_DATA", {{"filterMode", "1"}, {"filterData", "Germany"}},
       "GET_RPROXY_COUNTRY_FIREWALL_MODE_DATA", "false", "true"},
      {"SET_RPROXY_DOMAIN_FIREWALL_MODE_DATA", {{"filterMode", "1"}, {"filterData", "*.lan"}},
       "GET_RPROXY_DOMAIN_FIREWALL_MODE_DATA", "false", "true"},
      {"SET_RPROXY_DDOS_FIREWALL_ENABLED", {{"ddosFirewallEnabled", "true"}},
       "GET_RPROXY_DDOS_FIREWALL_SETTINGS", "false", "true"},
      {"SET_RPROXY_DDOS_FIREWALL_SETTINGS",
       {{"ddosFirewallEnabled", "true"}, {"ddosValidURLTimes", "7"}},
       "GET_RPROXY_DDOS_FIREWALL_SETTINGS", "false", ""},
      {"SET_RPROXY_DDOS_EXCEPTIONS", {{"IPList", "10.9.9.9"}}, "GET_RPROXY_DDOS_EXCEPTIONS",
       "false", "true"},
      {"SET_RPROXY_ENABLE_SYN_FIREWALL", {{"enableSYNFirewall", "false"}},
       "GET_RPROXY_ENABLE_SYN_FIREWALL", "false", "true"},
      {"SET_RPROXY_SYN_FIREWALL_SETTINGS", {{"SYNSettings", "300*2"}},
       "GET_RPROXY_SYN_FIREWALL_SETTINGS", "", ""},  // a reply without fields
  };
  const std::string stored = folder.ReadSiteFile("Site1").GetText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Set);
    const std::map<std::string, std::string> before = Send(c.Get, {}).Fields;
    ::setenv("ZV_HOME", (folder.Path() + "/gone").c_str(), 1);
    logged.clear();
    Reply refused = Send(c.Set, c.Given);
    ::setenv("ZV_HOME", folder.Path().c_str(), 1);
    EXPECT_EQ(refused.Fields["result"], c.Refused);
    EXPECT_EQ(Send(c.Get, {}).Fields, before);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[0].find("Settings of site \"Site1\" not saved: Cannot write settings file"),
              std::string::npos) << logged[0];
    EXPECT_NE(logged[1].find("refused: the settings file could not be written"),
              std::string::npos) << logged[1];
    // The same command with the folder back: it changes what GET answers.
    Reply done = Send(c.Set, c.Given);
    EXPECT_EQ(done.Fields["result"], c.Done);
    EXPECT_NE(Send(c.Get, {}).Fields, before);
  }
  EXPECT_NE(folder.ReadSiteFile("Site1").GetText(), stored);
}

// A site whose settings file did not load at start saves nothing over it: the refusal says so,
// with the file's name, not that a write failed.
TEST_F(SiteAccessCommandsTest, ASiteWhoseFileDidNotLoadSaysNothingWasWritten) {
  SetStoreNotLoaded("Site1", true);
  const Reply refused =
      Send("SET_RPROXY_IP_FIREWALL_MODE_DATA", {{"filterMode", "1"}, {"filterData", "10.1.1.1"}},
           "site1");
  SetStoreNotLoaded("Site1", false);
  EXPECT_EQ(refused.Fields.at("result"), "false");
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find("SET_RPROXY_IP_FIREWALL_MODE_DATA for site \"site1\" refused: "
                               "nothing was written: its settings file \"ZV - Site1.ini\" did "
                               "not load at start; mend the file, then start the site by command"),
            std::string::npos)
      << logged.back();
}

TEST_F(SiteAccessCommandsTest, CommandsThatNeedTheSiteFailWithoutIt) {
  for (const char* type :
       {"SET_RPROXY_IP_FIREWALL_MODE_DATA", "GET_RPROXY_COUNTRY_FIREWALL_MODE_DATA",
        "GET_RPROXY_DDOS_FIREWALL_SETTINGS", "SET_RPROXY_DDOS_FIREWALL_ENABLED"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Send(type, {}, "Nowhere").Type, "WARNING_TYPE");
  }
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// The content proxy's names of the same commands, over a firewall family (the site's here):
// thresholds are stored as the sites store them; new thresholds reach the driver only when the
// protection is switched on; a failed save puts the change back.
TEST_F(SiteAccessCommandsTest, ContentProxyFirewallCommands) {
  AddContentProxyFirewallCommands(*server, [this](const std::string& name) {
    return platform::SameText(name, "fwd") ? &site.GetFirewallSettings() : nullptr;
  });
  const auto send = [this](const std::string& type, const Fields& fields) {
    return Send(type, fields, "fwd");
  };
  driver.Calls.clear();
  // As the sites: every entry as given, with the empty reply and nothing said; the driver's
  // client reads "50" as 50 and 50 and a number it cannot read as 30.
  for (const char* lenient : {"50", "a*b", "100*5,*4", "100*-1", "100*5,200*x"}) {
    SCOPED_TRACE(lenient);
    logged.clear();
    const Reply r = send("SET_CPROXY_SYN_FIREWALL_SETTINGS", {{"SYNSettings", lenient}});
    EXPECT_EQ(r.Type, "SET_CPROXY_SYN_FIREWALL_SETTINGS");
    EXPECT_TRUE(r.Fields.empty());
    EXPECT_TRUE(logged.empty()) << logged[0];
    EXPECT_EQ(send("GET_CPROXY_SYN_FIREWALL_SETTINGS", {}).Fields["SYNSettings"], lenient);
    EXPECT_EQ(Stored("SYNFirewallSettings"), lenient);
  }
  send("SET_CPROXY_SYN_FIREWALL_SETTINGS", {{"SYNSettings", "100*5,200*4"}});
  EXPECT_EQ(Stored("SYNFirewallSettings"), "100*5,200*4");
  EXPECT_TRUE(driver.Calls.empty()) << "the driver keeps its thresholds until switched on";
  send("SET_CPROXY_ENABLE_SYN_FIREWALL", {{"enableSYNFirewall", "true"}});
  EXPECT_EQ(driver.Calls, (std::vector<std::string>{"SYN 8080 2", "SYN 8443 2"}));

  // A failed save: the thresholds as they were.
  ::setenv("ZV_HOME", (folder.Path() + "/gone").c_str(), 1);
  send("SET_CPROXY_SYN_FIREWALL_SETTINGS", {{"SYNSettings", "300*2"}});
  ::setenv("ZV_HOME", folder.Path().c_str(), 1);
  EXPECT_EQ(send("GET_CPROXY_SYN_FIREWALL_SETTINGS", {}).Fields["SYNSettings"], "100*5,200*4");

  // Without the proxy: the guard's exceptions answer "false"; the values fail the command.
  EXPECT_EQ(Send("SET_CPROXY_DDOS_EXCEPTIONS", {{"IPList", "1.2.3.4"}}, "none").Fields["result"],
            "false");
  EXPECT_EQ(Send("SET_CPROXY_DDOS_FIREWALL_SETTINGS", {{"ddosFirewallEnabled", "true"}}, "none")
                .Type,
            "WARNING_TYPE");
}

}  // namespace
}  // namespace zv
