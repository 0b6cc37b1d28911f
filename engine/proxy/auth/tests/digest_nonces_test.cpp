#include "engine/proxy/auth/digest_nonces.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(DigestNonces, CountsGrowPerNonceAndOldNoncesFallOut) {
  DigestNonceTable table(2);
  table.Issue("a");
  table.Issue("b");
  const struct {
    const char* Nonce;
    const char* Count;
    DigestNonceUse Use;
  } Steps[] = {
      {"a", "00000001", DigestNonceUse::Accepted},
      {"a", "00000001", DigestNonceUse::Replayed},  // the captured header again
      {"a", "00000003", DigestNonceUse::Accepted},  // counts may skip (parallel requests)
      {"a", "00000002", DigestNonceUse::Replayed},  // an old count
      {"b", "00000001", DigestNonceUse::Accepted},  // counts are per nonce
      {"a", "00000000", DigestNonceUse::Replayed},
      {"a", "xyz", DigestNonceUse::Replayed},
      {"a", "", DigestNonceUse::Replayed},
      {"a", "000000001", DigestNonceUse::Replayed},
      {"never", "00000001", DigestNonceUse::Unknown},
      {"a", "00000004", DigestNonceUse::Accepted},
  };
  for (const auto& s : Steps) {
    SCOPED_TRACE(std::string(s.Nonce) + " " + s.Count);
    EXPECT_EQ(table.Use(s.Nonce, s.Count), s.Use);
  }
  // "b" was used least recently: a third nonce takes its place.
  table.Issue("c");
  EXPECT_EQ(table.Size(), 2u);
  EXPECT_EQ(table.Use("b", "00000002"), DigestNonceUse::Unknown);
  EXPECT_EQ(table.Use("a", "0000000A"), DigestNonceUse::Accepted);
  EXPECT_EQ(table.Use("c", "00000001"), DigestNonceUse::Accepted);
}

}  // namespace
}  // namespace zv
