#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/settings_file.h"
#include "engine/proxy/settings/tests/rules_test_util.h"

namespace zv {
namespace {

class ReverseProxyPermissionsTest : public rulestest::SiteFolder {
 protected:
  std::string FileText(const std::string& site) {
    std::ifstream in(SettingsFilePath(site), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// A save that cannot write the file (the program folder is gone) answers false and leaves the
// file as it was; the next save that can write it does.
TEST_F(ReverseProxyPermissionsTest, SaveSettingsReportsAFailedWrite) {
  WriteSiteFile("Main", "[HTTPServerData]\r\nDomain Count=2\r\nDomain0=*://a.lan/\r\nDomain1=*://*\r\n");
  ReverseProxyPermissions site("Main");
  site.LoadSettings(80, 443);
  EXPECT_TRUE(site.SaveSettings());
  const std::string saved = FileText("Main");
  site.AddIPListEntry("10.0.0.1");
  ::setenv("ZV_HOME", (Folder() + "/gone").c_str(), 1);
  EXPECT_FALSE(site.SaveSettings());
  EXPECT_FALSE(site.SaveIPList());
  ::setenv("ZV_HOME", Folder().c_str(), 1);
  EXPECT_EQ(FileText("Main"), saved);
  EXPECT_TRUE(site.SaveSettings());
  EXPECT_EQ(ReadSiteFile("Main").ReadString("HTTPServerData", "IPListData0", ""), "10.0.0.1");
}

TEST_F(ReverseProxyPermissionsTest, SiteFileReachesAFixedPoint) {
  WriteSiteFile("Main",
                "[HTTPServerData]\r\nDomain Count=3\r\nDomain0=*://*\r\nDomain1=*://a.lan/\r\n"
                "Domain2=/^ssl://\r\nBandwidth=12\r\n"
                "[HTTPServerData-*://a.lan/]\r\nTargetServers=web1:8080/app\r\n"
                "Rewrite Rules=\"^/old/(.*)$ /new/$1\"\r\nAuthUserData=u*\x9E\r\n"
                "FileLoggingEnabled=1\r\nErrorFileLoggingEnabled=1\r\n");
  {
    ReverseProxyPermissions site("Main");
    site.LoadSettings(80, 443);
    EXPECT_EQ(site.GetURLRuleNames(),
              (std::vector<std::string>{"*://a.lan/", "/^ssl://", "*://*"}));
    site.SaveSettingsAndClose();
  }
  const std::string first = FileText("Main");
  {
    ReverseProxyPermissions site("Main");
    site.LoadSettings(80, 443);
    EXPECT_EQ(site.GetDefaultRule()->GetBandwidthLimit(), 12);  // legacy default section
    EXPECT_TRUE(site.FindURLRule("*://a.lan/")->CheckUserPassword("U", "a"));
    site.SaveSettingsAndClose();
  }
  // Loading what was saved and saving it again changes nothing: the rule's log continues the
  // dated files it used before, and rules without file logging create no file.
  EXPECT_EQ(FileText("Main"), first);
  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::directory_iterator(Folder() + "/logs")) {
    logs.push_back(entry.path().filename().string().substr(0, 22));
  }
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs, (std::vector<std::string>{"ZVRP-Error-Main-_-==a.", "ZVRP-Main-_-==a.lan=@2"}));
}

TEST_F(ReverseProxyPermissionsTest, OneLockOrderUnderConcurrentAdministration) {
  ReverseProxyPermissions site("Main");
  site.LoadSettings(80, 443);
  site.AddURLRuleAtTop("*://a/");
  // Service-thread work (saves, adds with loading, renames, removals) against connection work
  // (matching, server lists) and a second settings reader: none of them may deadlock.
  std::thread admin([&] {
    for (int i = 0; i < 15; ++i) {
      site.AddURLRuleAtTop("*://b/");
      site.RenameURLRule("*://b/", "*://c/");
      site.SaveSettings();
      site.RemoveURLRuleUnlessDefault("*://c/");
    }
  });
  std::thread connections([&] {
    for (int i = 0; i < 1000; ++i) {
      std::string matched;
      URLRulePtr rule = site.MatchURLRule("http://a/x", "-", matched);
      site.SetURLRuleServers("*://a/", "http://10.0.0.1:80/");
      if (rule) rule->AddClientIPConnection("10.0.0.9");
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 100; ++i) {
      {
        IniHold ini("Main");
        site.GetURLList();
      }
      site.SaveURLRuleList();
    }
  });
  admin.join();
  connections.join();
  reader.join();
  EXPECT_EQ(site.GetURLRuleNames(), (std::vector<std::string>{"*://a/", "*://*"}));
}

}  // namespace
}  // namespace zv
