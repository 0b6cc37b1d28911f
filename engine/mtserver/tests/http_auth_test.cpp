/*
 * Exercises Basic and Digest authentication as plain functions over strings: reading an
 * Authorization value, computing the expected digest response, and making and checking nonces and
 * the challenge text. The functions are called directly, with no server or socket. Time is passed
 * in as a fixed stamp, so results do not hang on the clock. Secrets and nonces are random, so they
 * are checked by property or spliced into the expected text.
 */
#include "engine/mtserver/http_auth.h"

#include <gtest/gtest.h>

#include "engine/mtserver/http_util.h"

namespace zv {
namespace {

TEST(HttpAuthTest, BasicCredentials) {
  // The decoded text splits at its first colon, so "joe:pa:ss" gives the password "pa:ss". Text
  // without a colon is a user with an empty password, and a lone ":" is accepted with both parts
  // empty.
  const struct {
    std::string Value;
    bool Ok;
    const char* User;
    const char* Password;
  } Cases[] = {
      {"Basic " + Base64Encode("joe:pa:ss"), true, "joe", "pa:ss"},
      {"bAsIc " + Base64Encode("alone"), true, "alone", ""},
      {"Basic " + Base64Encode(":"), true, "", ""},
      {"Digest " + Base64Encode("joe:x"), false, "", ""},
      {"Basic ", false, "", ""},
      {"Basic !!!!", false, "", ""},
      {"Basic", false, "", ""},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Value);
    // Fresh for each row: a refused value must leave both empty, with no half-parsed user name.
    std::string user, password;
    EXPECT_EQ(ParseBasicAuthorization(c.Value, user, password), c.Ok);
    EXPECT_EQ(user, c.User);
    EXPECT_EQ(password, c.Password);
  }
}

TEST(HttpAuthTest, DigestParametersWithQuotedStrings) {
  THttpDigestParams p;
  // A comma inside quotes does not end a parameter, and a backslash-quote pair becomes a plain
  // quote. Unquoted values such as qop and nc are read as well.
  ASSERT_TRUE(ParseDigestAuthorization(
      "Digest username=\"Mu\\\"fasa\", realm=\"a,b\", nonce=\"n1\", uri=\"/dir/index.html?x=1\", "
      "qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
      "opaque=\"5ccc\", algorithm=MD5",
      p));
  EXPECT_EQ(p.UserName, "Mu\"fasa");
  EXPECT_EQ(p.Realm, "a,b");
  EXPECT_EQ(p.Uri, "/dir/index.html?x=1");
  EXPECT_EQ(p.Qop, "auth");
  EXPECT_EQ(p.Nc, "00000001");
  EXPECT_EQ(p.Alg, "MD5");
  EXPECT_EQ(p.Opaque, "5ccc");
  const char* Bad[] = {
      "Basic abc", "Digest username=\"x\", nonce=\"n\"", "Digest username=\"x, nonce=n, response=r",
      "Digest garbage", "Digest ",
  };
  for (const char* b : Bad) {
    SCOPED_TRACE(b);
    // p still holds the fields of the accepted header, so a missing response must be refused even
    // though an earlier parse filled that field.
    EXPECT_FALSE(ParseDigestAuthorization(b, p));
  }
}

TEST(HttpAuthTest, Rfc2617ExampleResponse) {
  THttpDigestParams p;
  p.UserName = "Mufasa";
  p.Realm = "testrealm@host.com";
  p.Nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  p.Uri = "/dir/index.html";
  p.Qop = "auth";
  p.Nc = "00000001";
  p.Cnonce = "0a4f113b";
  // Alg is left at its default here, which must compute as plain MD5 to give the published answer.
  EXPECT_EQ(DigestExpectedResponse(p, "GET", "Circle Of Life", ""), "6629fae49393a05397450978507c4ef1");
  // auth-int hashes the body; md5-sess changes HA1: both must change the answer.
  p.Qop = "auth-int";
  const std::string withBody = DigestExpectedResponse(p, "GET", "Circle Of Life", "body");
  EXPECT_NE(withBody, DigestExpectedResponse(p, "GET", "Circle Of Life", ""));
  // Back to "auth", so that the algorithm alone differs from the known answer.
  p.Qop = "auth";
  p.Alg = "MD5-sess";
  EXPECT_NE(DigestExpectedResponse(p, "GET", "Circle Of Life", ""), "6629fae49393a05397450978507c4ef1");
}

TEST(HttpAuthTest, NoncesCarryAnAuthenticatedTimeStamp) {
  const std::string secret = RandomBytes(HttpDigestSecretSize);
  const std::string nonce = MakeDigestNonce(secret, 1700000000);
  // Same secret and same second, yet a different nonce: the stamp is not the only varying input.
  EXPECT_NE(nonce, MakeDigestNonce(secret, 1700000000));
  // The check returns the stamp and takes no current time, so judging the nonce's age is left to
  // the caller.
  ASSERT_EQ(VerifyDigestNonce(secret, nonce), std::optional<std::time_t>(1700000000));
  // Another secret (another server or a restart), a changed stamp or a changed MAC fail.
  EXPECT_FALSE(VerifyDigestNonce(RandomBytes(HttpDigestSecretSize), nonce).has_value());
  std::string forged = nonce;
  // Choosing between two digits guarantees a real change; writing one fixed digit could leave the
  // nonce as it was.
  forged[15] = forged[15] == '0' ? '1' : '0';
  EXPECT_FALSE(VerifyDigestNonce(secret, forged).has_value());
  forged = nonce;
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_FALSE(VerifyDigestNonce(secret, forged).has_value());
  EXPECT_FALSE(VerifyDigestNonce(secret, "").has_value());
  EXPECT_FALSE(VerifyDigestNonce(secret, nonce + "00").has_value());
  EXPECT_FALSE(VerifyDigestNonce("", nonce).has_value());
}

TEST(HttpAuthTest, ChallengeQuotesRealmAndOffersQop) {
  const std::string secret = RandomBytes(HttpDigestSecretSize);
  std::string nonce, opaque;
  // The call fills nonce and opaque, so it needs its own statement before the expected text is
  // built from them.
  const std::string text = DigestChallengeParams(TAuthDigestMethod::daBoth, secret, "my \"zone\"", true,
                                                 1700000000, nonce, opaque);
  EXPECT_EQ(text, "realm=\"my \\\"zone\\\"\", qop=\"auth,auth-int\", nonce=\"" + nonce + "\", opaque=\"" +
                      opaque + "\", stale=\"true\"");
  EXPECT_EQ(opaque.size(), HttpDigestOpaqueLength);
  EXPECT_TRUE(VerifyDigestNonce(secret, nonce).has_value());
  EXPECT_STREQ(DigestQopText(TAuthDigestMethod::daAuth), "auth");
  EXPECT_STREQ(DigestQopText(TAuthDigestMethod::daAuthInt), "auth-int");
}

}  // namespace
}  // namespace zv
