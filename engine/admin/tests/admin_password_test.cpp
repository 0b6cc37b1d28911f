#include "engine/admin/admin_password.h"

#include <gtest/gtest.h>

#include "engine/core/text_utils.h"

namespace zv {
namespace {

TEST(AdminPasswordTest, EmptyAcceptsOnlyTheEmptyText) {
  AdminPassword password;
  EXPECT_TRUE(password.IsEmpty());
  EXPECT_EQ(password.Stored(), "");
  EXPECT_TRUE(password.Verify(""));
  EXPECT_FALSE(password.Verify("x"));
}

TEST(AdminPasswordTest, SetStoresASaltedHashAndVerifies) {
  AdminPassword password;
  password.Set("s3cret");
  EXPECT_FALSE(password.IsEmpty());
  EXPECT_EQ(password.Stored().rfind("pbkdf2-sha256$100000$", 0), 0u) << password.Stored();
  EXPECT_EQ(password.Stored().find("s3cret"), std::string::npos);
  const struct {
    const char* Given;
    bool Ok;
  } Cases[] = {{"s3cret", true}, {"s3cret", true}, {"S3CRET", false}, {"", false},
               {"s3cret ", false}, {"s3cre", false}};
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Given);
    EXPECT_EQ(password.Verify(c.Given), c.Ok);
  }
  AdminPassword other;
  other.Set("s3cret");
  EXPECT_NE(other.Stored(), password.Stored());  // a fresh salt each time
  password.Set("");
  EXPECT_TRUE(password.IsEmpty());
  EXPECT_FALSE(password.Verify("s3cret"));
}

TEST(AdminPasswordTest, LoadKeepsOurHashAndUpgradesTheInvertedForm) {
  const std::string known = AdminPassword::MakeStored("pw", "0123456789abcdef", 1000);
  const struct {
    const char* Name;
    std::string Stored;
    bool Empty;
    const char* Right;
    bool KeptAsIs;
  } Cases[] = {
      {"empty", "", true, "", true},
      {"our hash", known, false, "pw", true},
      {"inverted clear text", InvertTextBytes("old pass"), false, "old pass", false},
      {"broken hash is taken as inverted text", "pbkdf2-sha256$x$y$z", false, nullptr, false},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    AdminPassword password;
    password.LoadStored(c.Stored);
    EXPECT_EQ(password.IsEmpty(), c.Empty);
    EXPECT_EQ(password.Stored() == c.Stored, c.KeptAsIs);
    if (c.Right != nullptr) {
      EXPECT_TRUE(password.Verify(c.Right));
    }
    EXPECT_FALSE(password.Verify("wrong"));
    if (!c.Empty) {
      EXPECT_EQ(password.Stored().rfind("pbkdf2-sha256$", 0), 0u);
    }
  }
}

TEST(AdminPasswordTest, KnownDerivation) {
  // PBKDF2-HMAC-SHA256("password", "salt", 1, 32) from the published test vectors.
  EXPECT_EQ(AdminPassword::MakeStored("password", "salt", 1),
            "pbkdf2-sha256$1$c2FsdA==$Eg+2z/z4syxD5yJSVsT4N6hlSMkszDVICAWYfLcL4Xs=");
}

}  // namespace
}  // namespace zv
