/*
 * Tests the login session store, the login cookie and the login form helpers, with clock values
 * passed as arguments so that expiry is checked without waiting. The store tests use a fixture
 * whose user map feeds the password lookup; editing the map between Create and Check plays a
 * password change or a removed user. The cookie and form tests call free functions on literal
 * input and need no store.
 */
#include "engine/reverse_proxy/auth/login_sessions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

namespace zv {
namespace {

class LoginSessionStoreTest : public ::testing::Test {
 protected:
  // Reads users at call time, so a later edit of the map is seen by the next Check.
  LoginPasswordLookup lookup = [this](const std::string& user) -> std::optional<std::string> {
    const auto it = users.find(user);
    if (it == users.end()) return std::nullopt;
    return it->second;
  };
  std::map<std::string, std::string> users = {{"alice", "pw1"}, {"bob", "pw2"}};
  std::time_t now = 1'800'000'000;
  // Holds four sessions, few enough for the capacity test to overflow it with six.
  LoginSessionStore store{4};
};

TEST_F(LoginSessionStoreTest, TokenPassesOnlyForItsRuleUserAndPassword) {
  const std::string token = store.Create("alice", "rule", users["alice"], now);
  ASSERT_EQ(token.size(), 43u);
  // This alphabet has no semicolon, comma, space or equals sign, so a token can stand in a cookie
  // value as it is.
  EXPECT_EQ(token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(store.Create("alice", "rule", users["alice"], now), token);  // random each time

  EXPECT_EQ(store.Check(token, "rule", &lookup, now), "alice");
  // The end of the lifetime is exclusive: one second before it the session still passes, and at
  // exactly now + LoginSessionLifetime it is refused, as the last check of this test shows.
  EXPECT_EQ(store.Check(token, "rule", &lookup, now + LoginSessionLifetime - 1), "alice");
  EXPECT_FALSE(store.Check(token, "other rule", &lookup, now));
  EXPECT_FALSE(store.Check(token, "rule", nullptr, now));  // a machine-account check
  EXPECT_FALSE(store.Check(token + "x", "rule", &lookup, now));
  EXPECT_FALSE(store.Check("", "rule", &lookup, now));
  EXPECT_FALSE(store.Check(std::string(43, '!'), "rule", &lookup, now));

  users["alice"] = "changed";
  EXPECT_FALSE(store.Check(token, "rule", &lookup, now));
  users["alice"] = "pw1";
  EXPECT_FALSE(store.Check(token, "rule", &lookup, now));  // dropped at the first refusal

  // With bob gone from the map the lookup returns nullopt, so his session is refused even though
  // its token is intact.
  const std::string bobs = store.Create("bob", "rule", users["bob"], now);
  users.erase("bob");
  EXPECT_FALSE(store.Check(bobs, "rule", &lookup, now));

  const std::string late = store.Create("alice", "rule", users["alice"], now);
  EXPECT_FALSE(store.Check(late, "rule", &lookup, now + LoginSessionLifetime));
}

TEST_F(LoginSessionStoreTest, MachineAccountSessionsNeedNoPasswordButStayApart) {
  // nullopt in place of a password makes a session that is tied to no rule password; it is checked
  // with a null lookup.
  const std::string token = store.Create("root", "rule", std::nullopt, now);
  EXPECT_EQ(store.Check(token, "rule", nullptr, now), "root");
  // The rule became a rule-user login: the session was not made with a rule password.
  users["root"] = "anything";
  EXPECT_FALSE(store.Check(token, "rule", &lookup, now));
}

TEST_F(LoginSessionStoreTest, StaysWithinItsCapacityDroppingTheOldest) {
  std::vector<std::string> tokens;
  // Creation times rise by one second, so tokens[0] and tokens[1] are the oldest of the six and
  // give way to the last two.
  for (int i = 0; i < 6; ++i) tokens.push_back(store.Create("alice", "rule", users["alice"], now + i));
  EXPECT_EQ(store.Size(), 4u);
  EXPECT_FALSE(store.Check(tokens[0], "rule", &lookup, now + 10));
  EXPECT_FALSE(store.Check(tokens[1], "rule", &lookup, now + 10));
  EXPECT_EQ(store.Check(tokens[5], "rule", &lookup, now + 10), "alice");
  // Expired sessions make room first.
  store.Create("alice", "rule", users["alice"], now + LoginSessionLifetime + 100);
  // The four sessions left were made at now + 2 to now + 5 and have all expired by this clock, so
  // only the new one remains.
  EXPECT_EQ(store.Size(), 1u);
}

TEST_F(LoginSessionStoreTest, WorkersShareOneStore) {
  // Room for 1000 keeps the 4 x 100 sessions from pushing each other out, so the final size must
  // be exactly 400.
  LoginSessionStore shared(1000);
  std::vector<std::thread> workers;
  std::vector<std::vector<std::string>> made(4);
  for (int w = 0; w < 4; ++w) {
    // Each worker appends only to its own made[w], and the outer vector never grows while they
    // run, so the test needs no lock of its own.
    workers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        const std::string token = shared.Create("alice", "rule", std::string("pw1"), now);
        if (shared.Check(token, "rule", &lookup, now) == "alice") made[w].push_back(token);
      }
    });
  }
  for (auto& t : workers) t.join();
  std::set<std::string> all;
  for (const auto& tokens : made) {
    EXPECT_EQ(tokens.size(), 100u);
    all.insert(tokens.begin(), tokens.end());
  }
  // The set drops duplicates, so 400 entries mean that no token was handed out twice.
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(shared.Size(), 400u);
}

TEST(LoginCookie, CarriesTheTokenAndItsAttributes) {
  const std::time_t expires = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(LoginCookieValue("tok", "/app/", false, expires),
            "ZVRPAuthLogin=tok; PATH=/app/; EXPIRES=Sun, 06 Nov 1994 08:49:37 GMT; HttpOnly; "
            "SameSite=Lax");
  EXPECT_EQ(LoginCookieValue("tok", "/", true, expires),
            "ZVRPAuthLogin=tok; PATH=/; SECURE; EXPIRES=Sun, 06 Nov 1994 08:49:37 GMT; HttpOnly; "
            "SameSite=Lax");
  // A path that is empty, lacks its leading slash or holds a separator, space or line break falls
  // back to PATH=/; written as given, a semicolon would end the attribute and a line break would
  // start a new header.
  for (const char* path : {"", "app", "/a;b", "/a\r\nSet-Cookie: x=1", "/a b", "/a,b"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(LoginCookieValue("tok", path, false, expires).find("; PATH=/; "), std::string::npos);
  }
}

// Fields are split before they are decoded: a%26b%3Dc+d gives "a&b=c d", where decoding first
// would end the password at the ampersand. A user name with no field after it is left empty, and
// so is a password without a user name.
TEST(LoginForm, ReadsThePostedFields) {
  const struct {
    const char* Body;
    const char* User;
    const char* Password;
  } cases[] = {
      {"Username=alice&Password=s3cret&Submit=Login", "alice", "s3cret"},
      {"Username=J%C3%B6rg+M&Password=a%26b%3Dc+d&x=", "J\xC3\xB6rg M", "a&b=c d"},
      {"Username=alice&Password=s3cret", "alice", ""},  // no field after the password
      {"Username=alice", "", ""},
      {"Password=x&y", "", ""},
      {"", "", ""},
      {"a=1&Username=bob&Password=pw&", "bob", "pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    const LoginFormFields fields = ParseLoginFormBody(c.Body);
    EXPECT_EQ(fields.UserName, c.User);
    EXPECT_EQ(fields.Password, c.Password);
  }
}

// Browsers read a target starting with two slashes, or a slash and a backslash, as another host,
// and they drop tabs, which would turn "/\t/" into two slashes. Such targets become "/".
TEST(LoginForm, RedirectsOnlyWithinTheSite) {
  const struct {
    const char* Target;
    const char* Location;
  } cases[] = {
      {"/", "/"},
      {"/app/page?x=1", "/app/page?x=1"},
      {"", "/"},
      {"http://evil.example/", "/"},
      {"//evil.example/", "/"},
      {"/\\evil.example/", "/"},
      {"evil", "/"},
      {"/a\r\nSet-Cookie: x=1", "/"},
      {"/\t/evil.example", "/"},
      {"/a b", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    EXPECT_EQ(LoginRedirectTarget(c.Target), c.Location);
  }
}

// The action name must end the path, match in case and occur once. The first argument counts too:
// the same path passes with 5 and fails with 1.
TEST(LoginForm, RecognisesTheFormAction) {
  EXPECT_TRUE(IsLoginFormAction(5, "/HTMLAuthLogin.do"));
  EXPECT_TRUE(IsLoginFormAction(6, "/app/HTMLAuthLogin.do"));
  EXPECT_FALSE(IsLoginFormAction(1, "/HTMLAuthLogin.do"));
  EXPECT_FALSE(IsLoginFormAction(5, "/HTMLAuthLogin.do/x"));
  EXPECT_FALSE(IsLoginFormAction(5, "/HTMLAuthLogin.do/HTMLAuthLogin.do"));
  EXPECT_FALSE(IsLoginFormAction(5, "/htmlauthlogin.do"));
}

}  // namespace
}  // namespace zv
