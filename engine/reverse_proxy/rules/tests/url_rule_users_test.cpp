/*
 * Checks the user list of one URL rule: adding, checking and removing users, the names and
 * passwords it refuses, the quoted import and export text, and the stored form. The tests call the
 * rule directly, without a site or rule table around it. Where a stored form must be read back, a
 * second rule object does the reading, so the result cannot come from the first rule's memory.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/core/text_utils.h"
#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"
#include "engine/proxy/settings/tests/rules_test_util.h"

namespace zv {
namespace {

// googletest builds a new fixture for each test, so FRule starts as a new object and users added
// in one test do not reach the next.
class UrlRuleUsersTest : public rulestest::SiteFolder {
 protected:
  void SetUp() override {
    SiteFolder::SetUp();
    FRule = std::make_unique<ReverseProxyURLPermissions>("Main", "*://a/");
  }
  std::unique_ptr<ReverseProxyURLPermissions> FRule;
};

TEST_F(UrlRuleUsersTest, AddCheckRemove) {
  ReverseProxyURLPermissions& rule = *FRule;
  EXPECT_TRUE(rule.AddAuthUser("Alice", "Secret"));
  EXPECT_TRUE(rule.HasAuthUser("alice"));
  // Names compare without regard to case, so this is a duplicate. The refusal leaves the first
  // password in place, as the next check shows.
  EXPECT_FALSE(rule.AddAuthUser("ALICE", "other"));
  EXPECT_TRUE(rule.CheckUserPassword("alice", "Secret"));
  EXPECT_FALSE(rule.CheckUserPassword("alice", "secret"));  // passwords compare exactly
  EXPECT_FALSE(rule.CheckUserPassword("bob", "Secret"));
  EXPECT_EQ(rule.GetUserPassword("ALICE"), "Secret");
  EXPECT_EQ(rule.GetUserPassword("bob"), "");
  // Changing the password also replaces the stored spelling of the name: "Alice" becomes "ALICE".
  EXPECT_TRUE(rule.SetAuthUserPassword("ALICE", "new"));
  EXPECT_EQ(rule.GetAuthUserList(), "ALICE");  // stored under the letter case given
  EXPECT_FALSE(rule.SetAuthUserPassword("bob", "x"));
  EXPECT_TRUE(rule.AddAuthUser("bob", "p*w"));
  EXPECT_EQ(rule.GetAuthUserList(), "ALICE,bob");
  EXPECT_TRUE(rule.CheckUserPassword("BOB", "p*w"));
  EXPECT_TRUE(rule.RemoveAuthUser("alice"));
  EXPECT_FALSE(rule.RemoveAuthUser("alice"));
  EXPECT_EQ(rule.GetAuthUserList(), "bob");
}

TEST_F(UrlRuleUsersTest, NamesThatWouldCorruptTheStoredFormAreRefused) {
  ReverseProxyURLPermissions& rule = *FRule;
  // The stored form puts "*" between name and password, so a name may not hold it, while a
  // password may.
  EXPECT_FALSE(rule.AddAuthUser("a*b", "x"));
  EXPECT_FALSE(rule.AddAuthUser("a\nb", "x"));
  EXPECT_FALSE(rule.AddAuthUser("a\tb", "x"));
  EXPECT_FALSE(rule.AddAuthUser("ok", "\xF2"));  // would be stored as a line feed
  // The name is still free, so the refused call before it left no entry behind.
  EXPECT_TRUE(rule.AddAuthUser("ok", "x"));
  EXPECT_FALSE(rule.SetAuthUserPassword("ok", "\xFF"));
  EXPECT_EQ(rule.GetAuthUserList(), "ok");
}

TEST_F(UrlRuleUsersTest, ExportImport) {
  ReverseProxyURLPermissions& rule = *FRule;
  std::string message;
  // The first blank ends the name and the rest is the password: "bob b b" gives user bob with
  // password "b b".
  ASSERT_TRUE(rule.ImportUserData("\"alice pa*ss\",\"bob b b\"", message));
  EXPECT_EQ(rule.GetAuthUserList(), "alice,bob");
  EXPECT_TRUE(rule.CheckUserPassword("alice", "pa*ss"));
  EXPECT_TRUE(rule.CheckUserPassword("bob", "b b"));
  EXPECT_EQ(rule.ExportUserData(), "\"alice pa*ss\",\"bob b b\"");
  // An import replaces the whole list rather than adding to it.
  ASSERT_TRUE(rule.ImportUserData("\"carl secret\"", message));
  EXPECT_EQ(rule.GetAuthUserList(), "carl");
  // An unquoted item with a blank is split into two items without a password: refused at the
  // first, nothing changes.
  EXPECT_FALSE(rule.ImportUserData("dave secret", message));
  // The "line" in the message is the item's position, counted from 1.
  EXPECT_EQ(message, "Username cannot include \"-*/. (space)\". Error in line: 1");
  // The third item's name holds "."; nothing changes.
  EXPECT_FALSE(rule.ImportUserData("\"a 1\",\"b 2\",\"c.d 3\"", message));
  EXPECT_EQ(message, "Username cannot include \"-*/. (space)\". Error in line: 3");
  EXPECT_EQ(rule.GetAuthUserList(), "carl");
  for (const char* bad : {"x-y", "x*y", "x/y", "x\x01y", "nopassword"}) {
    SCOPED_TRACE(bad);
    message.clear();
    // "nopassword" stays without a blank to test the missing password; the others get " p", so
    // only their name is at fault.
    const std::string second = std::string(bad) == "nopassword" ? bad : std::string(bad) + " p";
    EXPECT_FALSE(rule.ImportUserData("\"ok p\",\"" + second + "\"", message));
    EXPECT_EQ(message, "Username cannot include \"-*/. (space)\". Error in line: 2");
  }
  // Empty text is a valid import that removes all users.
  ASSERT_TRUE(rule.ImportUserData("", message));
  EXPECT_EQ(rule.GetAuthUserList(), "");
}

TEST_F(UrlRuleUsersTest, StoredFormInvertsPasswords) {
  ReverseProxyURLPermissions& rule = *FRule;
  rule.AddAuthUser("alice", "abc");
  rule.AddAuthUser("bob", "x*y");
  const std::string stored = rule.GetStoredUserData();
  // Only the password is inverted; the name stays readable.
  EXPECT_EQ(stored, "alice*" + InvertTextBytes("abc") + ",bob*" + InvertTextBytes("x*y"));
  ReverseProxyURLPermissions other("Main", "*://b/");
  other.SetStoredUserData(stored);
  EXPECT_TRUE(other.CheckUserPassword("alice", "abc"));
  EXPECT_TRUE(other.CheckUserPassword("bob", "x*y"));
  // An entry without "*" is a user whose name and password are both the whole entry.
  other.SetStoredUserData("solo");
  EXPECT_EQ(other.GetAuthUserList(), "solo");
  // Reading inverts the password part again, so the plain text "solo" comes back inverted.
  EXPECT_EQ(other.GetUserPassword("solo"), InvertTextBytes("solo"));
}

TEST_F(UrlRuleUsersTest, SettingsRoundTrip) {
  FRule->AddAuthUser("alice", "pa*ss word");
  FRule->SetAuthType(AuthHTMLForm);
  FRule->SetAuthHTMLFormPath("/srv/login.htm");
  FRule->SaveSettings();
  // The same site and rule name lead to the section just saved.
  ReverseProxyURLPermissions loaded("Main", "*://a/");
  loaded.ReadSettings();
  EXPECT_EQ(loaded.GetAuthType(), AuthHTMLForm);
  EXPECT_EQ(loaded.GetAuthHTMLFormPath(), "/srv/login.htm");
  EXPECT_TRUE(loaded.CheckUserPassword("Alice", "pa*ss word"));
  // Nothing of the password is stored in clear.
  const std::string data =
      ReadSiteFile("Main").ReadString("HTTPServerData-*://a/", "AuthUserData", "");
  // "alice" does not contain "pa", so a match could only come from the password.
  EXPECT_EQ(data.find("pa"), std::string::npos);
}

}  // namespace
}  // namespace zv
