/*
 * Checks RuleUserPassword and CheckRuleDigest against a real ReverseProxyURLPermissions holding
 * two users. The fixture's Authorization method plays the client: it makes a nonce, normally
 * enters it in the nonce table, and computes the response from the password. The tests then pass
 * that value to the check along with a method, target and clock. The nonce has to be in the table
 * before the check, or even a right answer is judged stale.
 */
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
    // Tells a user with an empty password from an unknown one: the lookup finds this user and
    // returns an empty string, yet the Digest check refuses the login.
    ASSERT_TRUE(rule->AddAuthUser("nopass", ""));
  }
  // The Authorization value a client holding password sends for a nonce issued at issued (and
  // entered in the table unless `issue` is false), with qop "auth" unless qop is empty.
  std::string Authorization(const std::string& user, const std::string& password,
                            std::time_t issued, const std::string& nonceSecret,
                            bool issue = true, const std::string& qop = "auth") {
    THttpDigestParams p;
    p.UserName = user;
    p.Realm = "www.example.com";
    p.Nonce = MakeDigestNonce(nonceSecret, issued);
    if (issue) nonces.Issue(p.Nonce);
    p.Uri = "/docs/?a=1";
    p.Qop = qop;
    // Without a qop, nc and cnonce stay empty here and are left out of the header below, so the
    // response is computed over the same fields that are sent.
    p.Nc = qop.empty() ? "" : "00000001";
    p.Cnonce = qop.empty() ? "" : "0a4f113b";
    const std::string response = DigestExpectedResponse(p, "GET", password, "");
    return "Digest username=" + QuoteString(user) + ", realm=\"www.example.com\", nonce=\"" +
           p.Nonce + "\", uri=\"/docs/?a=1\"" +
           (qop.empty() ? "" : ", qop=" + qop + ", nc=00000001, cnonce=\"0a4f113b\"") +
           ", response=\"" + response + "\"";
  }

  // Shared by Authorization and the checks of one test; each test gets a new fixture and so starts
  // with an empty table.
  DigestNonceTable nonces;
  std::unique_ptr<ReverseProxyURLPermissions> rule;
  const std::string secret = RandomBytes(HttpDigestSecretSize);
  const std::time_t now = 1'800'000'000;
};

TEST_F(RuleCredentialsTest, PasswordLookupOverTheRulesUsers) {
  // The user was added as "Alice", so this also shows that the lookup ignores case.
  EXPECT_EQ(RuleUserPassword(*rule, "alice"), "s3cret");
  EXPECT_EQ(RuleUserPassword(*rule, "nopass"), "");
  EXPECT_FALSE(RuleUserPassword(*rule, "bob").has_value());
  EXPECT_FALSE(RuleUserPassword(*rule, "").has_value());
}

TEST_F(RuleCredentialsTest, DigestVerdicts) {
  // Staleness is reported only for a right password: with a nonce issued at now -
  // HttpDigestNonceLifetime - 1, "s3cret" gives dvStale, which lets the client retry with a fresh
  // nonce, while "nope" gives dvRefused.
  const struct {
    const char* Name;
    std::string Authorization;
    const char* Method;
    TDigestVerdict Verdict;
    // Defaults to the uri that Authorization puts in the header; the cases with their own target
    // show that the two must agree, query included.
    const char* Target = "/docs/?a=1";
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
      {"other target", Authorization("alice", "s3cret", now, secret), "GET",
       TDigestVerdict::dvRefused, "/admin/?a=1"},
      {"target without its query", Authorization("alice", "s3cret", now, secret), "GET",
       TDigestVerdict::dvRefused, "/docs/"},
      {"no qop", Authorization("alice", "s3cret", now, secret, true, ""), "GET",
       TDigestVerdict::dvRefused},
      {"nonce the table does not hold", Authorization("alice", "s3cret", now, secret, false),
       "GET", TDigestVerdict::dvStale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const DigestCheckResult result =
        CheckRuleDigest(c.Authorization, c.Method, c.Target, secret, *rule, &nonces, now);
    EXPECT_EQ(result.Verdict, c.Verdict);
    // The password is handed back only with an accepted verdict; stale and refused results leave
    // it empty.
    EXPECT_EQ(result.Password, c.Verdict == TDigestVerdict::dvAccepted ? "s3cret" : "");
  }
}

TEST_F(RuleCredentialsTest, ADigestValuePassesOnce) {
  // The same string is sent each time, nonce and count 00000001 included, so the second refusal
  // can only come from what the table kept of the first use.
  const std::string captured = Authorization("alice", "s3cret", now, secret);
  EXPECT_EQ(CheckRuleDigest(captured, "GET", "/docs/?a=1", secret, *rule, &nonces, now).Verdict,
            TDigestVerdict::dvAccepted);
  EXPECT_EQ(CheckRuleDigest(captured, "GET", "/docs/?a=1", secret, *rule, &nonces, now).Verdict,
            TDigestVerdict::dvRefused);
  // With no table there is no record of earlier use to consult, and the value is refused.
  EXPECT_EQ(CheckRuleDigest(captured, "GET", "/docs/?a=1", secret, *rule, nullptr, now).Verdict,
            TDigestVerdict::dvRefused);
}

}  // namespace
}  // namespace zv
