#include "engine/reverse_proxy/auth/rule_credentials.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/mtserver/http_util.h"
#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"

namespace zv {
namespace {

class RuleCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rule = std::make_unique<ReverseProxyURLPermissions>("Site", "*://*");
    ASSERT_TRUE(rule->AddAuthUser("Alice", "s3cret"));
    ASSERT_TRUE(rule->AddAuthUser("nopass", ""));
  }
  // The Authorization value a client holding password sends for a nonce issued at issued.
  std::string Authorization(const std::string& user, const std::string& password,
                            std::time_t issued, const std::string& nonceSecret) {
    THttpDigestParams p;
    p.UserName = user;
    p.Realm = "www.example.com";
    p.Nonce = MakeDigestNonce(nonceSecret, issued);
    p.Uri = "/docs/";
    p.Qop = "auth";
    p.Nc = "00000001";
    p.Cnonce = "0a4f113b";
    const std::string response = DigestExpectedResponse(p, "GET", password, "");
    return "Digest username=" + QuoteString(user) + ", realm=\"www.example.com\", nonce=\"" +
           p.Nonce + "\", uri=\"/docs/\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" +
           response + "\"";
  }

  std::unique_ptr<ReverseProxyURLPermissions> rule;
  const std::string secret = RandomBytes(HttpDigestSecretSize);
  const std::time_t now = 1'800'000'000;
};

TEST_F(RuleCredentialsTest, PasswordLookupOverTheRulesUsers) {
  EXPECT_EQ(RuleUserPassword(*rule, "alice"), "s3cret");
  EXPECT_EQ(RuleUserPassword(*rule, "nopass"), "");
  EXPECT_FALSE(RuleUserPassword(*rule, "bob").has_value());
  EXPECT_FALSE(RuleUserPassword(*rule, "").has_value());
}

TEST_F(RuleCredentialsTest, DigestVerdicts) {
  const struct {
    const char* Name;
    std::string Authorization;
    const char* Method;
    TDigestVerdict Verdict;
  } cases[] = {
      {"right", Authorization("alice", "s3cret", now, secret), "GET", TDigestVerdict::dvAccepted},
      {"wrong password", Authorization("alice", "nope", now, secret), "GET",
       TDigestVerdict::dvRefused},
      {"other method", Authorization("alice", "s3cret", now, secret), "POST",
       TDigestVerdict::dvRefused},
      {"unknown user", Authorization("bob", "s3cret", now, secret), "GET",
       TDigestVerdict::dvRefused},
      {"empty password", Authorization("nopass", "", now, secret), "GET",
       TDigestVerdict::dvRefused},
      {"nonce of another secret", Authorization("alice", "s3cret", now, "other secret"), "GET",
       TDigestVerdict::dvRefused},
      {"stale nonce", Authorization("alice", "s3cret", now - HttpDigestNonceLifetime - 1, secret),
       "GET", TDigestVerdict::dvStale},
      {"stale nonce, wrong password",
       Authorization("alice", "nope", now - HttpDigestNonceLifetime - 1, secret), "GET",
       TDigestVerdict::dvRefused},
      {"not digest", "Basic YWxpY2U6czNjcmV0", "GET", TDigestVerdict::dvRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const DigestCheckResult result = CheckRuleDigest(c.Authorization, c.Method, secret, *rule, now);
    EXPECT_EQ(result.Verdict, c.Verdict);
    EXPECT_EQ(result.Password, c.Verdict == TDigestVerdict::dvAccepted ? "s3cret" : "");
  }
}

}  // namespace
}  // namespace zv
