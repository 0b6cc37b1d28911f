/*
 * Checks how the administration password is set, stored, loaded and compared. A password is kept
 * as a text of the form "pbkdf2-sha256$iterations$salt$key", and a given text is verified by
 * deriving its key again with the values found there. The later tests cover loading the other
 * stored forms and the split check, in which QuickCheck asks for a derivation, Matches performs it
 * on a copy of the stored text, and Remember hands the success back.
 */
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
  // rfind with position 0 can match at the start alone, so this tests the prefix.
  EXPECT_EQ(password.Stored().rfind("pbkdf2-sha256$100000$", 0), 0u) << password.Stored();
  EXPECT_EQ(password.Stored().find("s3cret"), std::string::npos);
  // The right text is given twice to show that a repeated check gives the same answer. The others
  // are near misses: other case, nothing, a trailing blank, one character short.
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
  // Setting the empty text removes the password, after which the former one is no longer accepted.
  password.Set("");
  EXPECT_TRUE(password.IsEmpty());
  EXPECT_FALSE(password.Verify("s3cret"));
}

TEST(AdminPasswordTest, LoadKeepsOurHashUpgradesTheInvertedFormAndRefusesADamagedHash) {
  // Made with 1000 iterations, not the 100000 that Set uses. Since "pw" is still accepted after
  // loading, the count must come from the stored text.
  const std::string known = AdminPassword::MakeStored("pw", "0123456789abcdef", 1000);
  const struct {
    const char* Name;
    std::string Stored;
    AdminPassword::StoredForm Form;
    bool Empty;
    const char* Right;
    bool KeptAsIs;
  } Cases[] = {
      {"empty", "", AdminPassword::StoredForm::Empty, true, "", true},
      {"our hash", known, AdminPassword::StoredForm::Hash, false, "pw", true},
      {"inverted clear text", InvertTextBytes("old pass"), AdminPassword::StoredForm::Inverted,
       false, "old pass", false},
      // A file cut short inside the hash: no password is in force (loopback clients only, as
      // the server's rule has it) and the broken text is never taken for a clear password.
      {"truncated hash", known.substr(0, known.size() - 9), AdminPassword::StoredForm::Damaged,
       true, "", true},
      {"hash with bad fields", "pbkdf2-sha256$x$y$z", AdminPassword::StoredForm::Damaged, true,
       "", true},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    AdminPassword password;
    EXPECT_EQ(password.LoadStored(c.Stored), c.Form);
    EXPECT_EQ(password.IsEmpty(), c.Empty);
    // Loading rewrites just the inverted form, as a hash. The damaged texts stay as they were
    // found, although no password is in force for them.
    EXPECT_EQ(password.Stored() == c.Stored, c.KeptAsIs);
    EXPECT_TRUE(password.Verify(c.Right));
    EXPECT_FALSE(password.Verify("wrong"));
    if (c.Form == AdminPassword::StoredForm::Damaged) {
      // This is the text that would be accepted if the damaged hash were read as an inverted clear
      // password.
      EXPECT_FALSE(password.Verify(InvertTextBytes(c.Stored))) << "never taken for clear text";
    }
    if (!c.Empty || !c.Stored.empty()) {
      EXPECT_EQ(password.Stored().rfind("pbkdf2-sha256$", 0), 0u);
    }
  }
}

// The split the server uses to derive keys off its thread.
TEST(AdminPasswordTest, QuickCheckDerivationAndRemember) {
  AdminPassword password;
  password.Set("pw");
  // A copy, so that a derivation can work on it elsewhere and Remember can later tell whether it
  // still belongs to the password in force.
  const std::string stored = password.Stored();
  EXPECT_EQ(password.QuickCheck(""), AdminPassword::Check::Refused);
  EXPECT_EQ(password.QuickCheck("pw"), AdminPassword::Check::NeedsDerivation);
  EXPECT_TRUE(AdminPassword::Matches(stored, "pw"));
  EXPECT_FALSE(AdminPassword::Matches(stored, "px"));
  // Only the text remembered is accepted at once from here on. Another one still needs a
  // derivation and is not refused outright.
  password.Remember(stored, "pw");
  EXPECT_EQ(password.QuickCheck("pw"), AdminPassword::Check::Accepted);
  EXPECT_EQ(password.QuickCheck("px"), AdminPassword::Check::NeedsDerivation);
  // A derivation that finishes after the password changed is not remembered.
  password.Set("new");
  password.Remember(stored, "pw");
  EXPECT_EQ(password.QuickCheck("pw"), AdminPassword::Check::NeedsDerivation);
}

// A single iteration and a fixed salt make the result repeatable. The salt and the 32-byte key are
// both written in base64, so "salt" appears as "c2FsdA==".
TEST(AdminPasswordTest, KnownDerivation) {
  // PBKDF2-HMAC-SHA256("password", "salt", 1, 32) from the published test vectors.
  EXPECT_EQ(AdminPassword::MakeStored("password", "salt", 1),
            "pbkdf2-sha256$1$c2FsdA==$Eg+2z/z4syxD5yJSVsT4N6hlSMkszDVICAWYfLcL4Xs=");
}

}  // namespace
}  // namespace zv
