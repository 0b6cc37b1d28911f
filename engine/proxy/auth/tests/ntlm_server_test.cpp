/*
 * Checks the server side of the NTLM handshake at three levels: hashes and responses against fixed
 * vectors, single messages parsed or built, and whole sessions. In the session tests Negotiate()
 * sends the first message and decodes the server's challenge, Authenticate() cuts the challenge
 * bytes and target information out of it to compute a client's reply, and ProcessMessage judges
 * that reply. The order matters, because a reply counts only against the challenge outstanding in
 * the same session and for the same rule. The reply is computed by the test client's helpers,
 * apart from the password hash, which the first test checks against known values.
 */
#include "engine/proxy/auth/ntlm_server.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/mtserver/http_util.h"
#include "platform/vcl/ascii.h"
#include "engine/proxy/auth/tests/ntlm_test_client.h"

namespace zv {
namespace {

using testing::AuthenticateMessage;
using testing::Hex;
using testing::NegotiateMessage;
using testing::Wide;

std::string HexOf(const std::array<unsigned char, 16>& bytes) {
  return HexText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Vectors computed with Python's hmac/hashlib and OpenSSL's MD4 and DES (legacy provider).
TEST(NtlmCrypto, NtHashIsMd4OfUtf16) {
  // The accented letters and the euro sign take two or three bytes in UTF-8 but one 16-bit unit
  // each in UTF-16, so widening byte by byte would give another hash. An empty password is valid
  // input with a hash of its own.
  const struct {
    const char* Password;
    const char* Hash;
  } cases[] = {
      {"Password", "a46ecfd7d3e5be03630ec990b6f5164d"},
      {"p\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC", "7f20bf6e69d97371914a8807579cab5c"},
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Password);
    const auto hash = NtlmNtHash(c.Password);
    // ASSERT leaves the test here, so the next line never dereferences an empty optional.
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(HexOf(*hash), c.Hash);
  }
  EXPECT_FALSE(NtlmNtHash("\xFF\xFE").has_value());  // not UTF-8
}

// Both response vectors below were computed for these eight bytes; changing one makes the cases
// that expect success fail.
const std::array<unsigned char, 8> VectorChallenge = {0x01, 0x23, 0x45, 0x67,
                                                      0x89, 0xab, 0xcd, 0xef};

// NtResponse is a 16-byte proof followed by the blob it covers: version bytes, time stamp, client
// challenge and target information. The proof also depends on the user name, the domain and
// VectorChallenge.
NtlmAuthenticateMessage V2VectorMessage() {
  NtlmAuthenticateMessage m;
  m.UserName = "User";
  m.Domain = "Domain";
  m.NtResponse = Hex("68cd0ab851e51c96aabc927bebef6a1c") +
                 Hex("01010000000000000000000000000000aaaaaaaaaaaaaaaa000000000200"
                     "0c0044006f006d00610069006e0001000c00530065007200760065007200"
                     "0000000000000000");
  return m;
}

// This response form has a 24-byte NtResponse, and the client's own challenge travels in the first
// 8 bytes of LmResponse, with zeros filling the other 16. The domain stays empty because it does
// not enter the calculation.
NtlmAuthenticateMessage SessionResponseVectorMessage() {
  NtlmAuthenticateMessage m;
  m.UserName = "User";
  m.LmResponse = Hex("aaaaaaaaaaaaaaaa") + std::string(16, '\0');
  m.NtResponse = Hex("7537f803ae367128ca458204bde7caf81e97ed2683267232");
  return m;
}

TEST(NtlmCrypto, VerifiesNtlmV2AndTheSessionResponse) {
  const uint32_t ess = NtlmFlagExtendedSessionSecurity;
  NtlmAuthenticateMessage upperUser = V2VectorMessage();
  upperUser.UserName = "USER";  // the user name is folded to upper case in the hash
  NtlmAuthenticateMessage otherDomain = V2VectorMessage();
  otherDomain.Domain = "DOMAIN";  // the domain is not
  NtlmAuthenticateMessage flipped = V2VectorMessage();
  // Offset 40 is byte 24 of the blob, just past the client challenge. One changed bit there must
  // spoil the proof.
  flipped.NtResponse[40] ^= 1;
  NtlmAuthenticateMessage badBlobVersion = V2VectorMessage();
  // Offset 16 is the first byte after the proof, where the blob holds version 1.
  badBlobVersion.NtResponse[16] = 2;
  // The same message as the accepted session response. Only Granted differs, 0 instead of the
  // extended session security flag, so a 24-byte response is refused unless that flag was granted.
  NtlmAuthenticateMessage plainV1 = SessionResponseVectorMessage();

  const struct {
    const char* Name;
    NtlmAuthenticateMessage Message;
    uint32_t Granted;
    const char* Password;
    bool Ok;
  } cases[] = {
      {"v2", V2VectorMessage(), 0, "Password", true},
      {"v2 wrong password", V2VectorMessage(), 0, "password", false},
      {"v2 user case", upperUser, 0, "Password", true},
      {"v2 other domain", otherDomain, 0, "Password", false},
      {"v2 changed blob", flipped, 0, "Password", false},
      {"v2 blob version", badBlobVersion, 0, "Password", false},
      {"session response", SessionResponseVectorMessage(), ess, "Password", true},
      {"session response wrong password", SessionResponseVectorMessage(), ess, "Passwort", false},
      {"plain NTLMv1 refused", plainV1, 0, "Password", false},
      {"anonymous", NtlmAuthenticateMessage{}, ess, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(NtlmVerifyResponse(c.Message, VectorChallenge, c.Granted, c.Password), c.Ok);
  }
}

TEST(NtlmMessages, ParsesAuthenticateFieldsWithinBounds) {
  // The fixed part takes 72 bytes and the fields 24 + 60 + 6 + 10 + 4 = 104, so the message has
  // 176 bytes. The bad cases below are measured against this layout.
  const std::string valid =
      AuthenticateMessage(std::string(24, 'L'), std::string(60, 'N'), Wide("Dom"), Wide("alice"),
                          Wide("WS"));
  const auto parsed = ParseNtlmAuthenticate(valid);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->UserName, "alice");
  EXPECT_EQ(parsed->Domain, "Dom");
  EXPECT_EQ(parsed->Workstation, "WS");
  EXPECT_EQ(parsed->LmResponse.size(), 24u);
  EXPECT_EQ(parsed->NtResponse.size(), 60u);

  // An OEM message carries its names as they are.
  const auto oem = ParseNtlmAuthenticate(
      AuthenticateMessage("", std::string(24, 'N'), "D", "bob", "", NtlmFlagOem));
  ASSERT_TRUE(oem.has_value());
  EXPECT_EQ(oem->UserName, "bob");

  // Returns a changed copy with the value written low byte first. Field entries start at offset 12
  // and take 8 bytes each (length, maximum length, 4-byte offset), which puts the NT response
  // entry at 20 and the user name entry at 36.
  auto patched = [&valid](std::size_t at, uint32_t value, int bytes) {
    std::string m = valid;
    for (int i = 0; i < bytes; ++i) m[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return m;
  };
  // Each entry aims at one check. The NT response moved to 176 - 10 = 166 would end at 226, past
  // the end, while a user name length of 9 still lies within the message and is wrong only for
  // being odd in UTF-16.
  const struct {
    const char* Name;
    std::string Message;
  } bad[] = {
      {"truncated fixed part", valid.substr(0, 63)},
      {"field past the end", patched(20 + 4, static_cast<uint32_t>(valid.size()) - 10, 4)},
      {"offset past the end", patched(36 + 4, 0xFFFFFFF0u, 4)},
      {"length past the end", patched(36, 0xFFFF, 2)},
      {"odd UTF-16 length", patched(36, 9, 2)},
      {"wrong type", patched(8, 1, 4)},
      {"wrong signature", "NTLMSSX" + valid.substr(7)},
      {"too large", valid + std::string(NtlmMaxMessageSize, '\0')},
      {"user name too long",
       AuthenticateMessage("", "", "", std::string(NtlmMaxNameBytes + 2, 'a'), "")},
      {"NUL inside a name", AuthenticateMessage("", "", "", Wide(std::string("a\0b", 3)), "")},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(ParseNtlmAuthenticate(c.Message).has_value());
  }
  // Signature, type and flags make 16 bytes. That much is enough for a negotiate message, without
  // the domain and workstation fields.
  EXPECT_FALSE(ParseNtlmNegotiate(NegotiateMessage().substr(0, 15)).has_value());
  EXPECT_TRUE(ParseNtlmNegotiate(NegotiateMessage().substr(0, 16)).has_value());
}

TEST(NtlmMessages, ChallengeGrantsWhatTheClientCanUse) {
  NtlmChallengeParams params;
  params.ServerChallenge = VectorChallenge;
  params.ComputerName = "HOST";
  params.DnsComputerName = "host.example";
  params.ClientFlags = NtlmFlagUnicode | NtlmFlagExtendedSessionSecurity | NtlmFlag128 |
                       0x40000000 /* key exchange: not granted */;
  uint32_t granted = 0;
  const std::string m = BuildNtlmChallenge(params, granted);
  EXPECT_EQ(NtlmMessageType(m), 2);
  EXPECT_EQ(granted & NtlmFlagUnicode, NtlmFlagUnicode);
  EXPECT_EQ(granted & NtlmFlagTargetInfo, NtlmFlagTargetInfo);
  EXPECT_EQ(granted & NtlmFlagExtendedSessionSecurity, NtlmFlagExtendedSessionSecurity);
  EXPECT_EQ(granted & 0x40000000u, 0u);
  // The challenge follows the signature (8), type (4), target name entry (8) and flags (4), hence
  // offset 24. Authenticate() reads it from the same place.
  EXPECT_EQ(m.substr(24, 8), std::string(reinterpret_cast<const char*>(VectorChallenge.data()), 8));
  // Target name "HOST" in UTF-16LE right after the fixed part, then the target information.
  EXPECT_EQ(m.substr(48, 8), Wide("HOST"));
  EXPECT_NE(m.find(Wide("host.example")), std::string::npos);

  params.ClientFlags = 0;  // OEM client
  BuildNtlmChallenge(params, granted);
  // Masking with both flags shows that exactly one character set is granted, even when the client
  // named none.
  EXPECT_EQ(granted & (NtlmFlagUnicode | NtlmFlagOem), NtlmFlagOem);
  EXPECT_EQ(granted & NtlmFlagExtendedSessionSecurity, 0u);
}

class NtlmSessionTest : public ::testing::Test {
 protected:
  // Reads the map at the time of the call, so a test can change or remove a password between two
  // checks. Names match in any case, and nullopt means that there is no such user. The function
  // holds this and must not outlive the fixture.
  NtlmPasswordLookup Lookup() {
    return [this](const std::string& user) -> std::optional<std::string> {
      for (const auto& [name, password] : users) {
        if (platform::AsciiEqualNoCase(name, user)) return password;
      }
      return std::nullopt;
    };
  }
  // Runs negotiate; returns the challenge message.
  std::string Negotiate(const std::string& rule = "rule") {
    // EXPECT instead of ASSERT, since ASSERT can only be used in functions returning void.
    EXPECT_EQ(session.ProcessMessage(Base64Encode(NegotiateMessage()), rule, Lookup()),
              NtlmState::InProgress);
    const std::optional<std::string> challenge = Base64Decode(session.ChallengeMessage());
    EXPECT_TRUE(challenge.has_value());
    return challenge.value_or(std::string());
  }
  std::string Authenticate(const std::string& challenge, const std::string& user,
                           const std::string& password) {
    const auto hash = NtlmNtHash(password);
    const std::string ntHash(reinterpret_cast<const char*>(hash->data()), 16);
    // The target information entry sits at offset 40: length low byte first, offset at 44. Without
    // the casts a byte of 0x80 or more could be sign-extended and spoil the upper bits.
    const std::size_t infoLength = static_cast<unsigned char>(challenge[40]) |
                                   (static_cast<unsigned char>(challenge[41]) << 8);
    const std::size_t infoOffset = static_cast<unsigned char>(challenge[44]) |
                                   (static_cast<unsigned char>(challenge[45]) << 8);
    // User and domain must be the same here and in the message below, because the server
    // recomputes the proof from the names it receives.
    const std::string nt = testing::NtlmV2Response(ntHash, user, "WORKGROUP",
                                                   challenge.substr(24, 8),
                                                   challenge.substr(infoOffset, infoLength));
    return Base64Encode(
        AuthenticateMessage(std::string(24, '\0'), nt, Wide("WORKGROUP"), Wide(user), Wide("PC")));
  }

  std::map<std::string, std::string> users = {{"alice", "s3cret"}};
  NtlmServerSession session;
};

TEST_F(NtlmSessionTest, HandshakeSucceedsOnceAndStaysBoundToRuleAndPassword) {
  const std::string challenge = Negotiate();
  const std::string answer = Authenticate(challenge, "Alice", "s3cret");
  EXPECT_EQ(session.ProcessMessage(answer, "rule", Lookup()), NtlmState::Done);
  // The name is kept as the client sent it, not as the map spells it.
  EXPECT_EQ(session.UserName(), "Alice");
  EXPECT_TRUE(session.ChallengeMessage().empty());
  EXPECT_TRUE(session.IsAuthenticated("rule", Lookup()));
  EXPECT_FALSE(session.IsAuthenticated("other rule", Lookup()));

  // A finished login is checked against the current password each time, so a change or removal
  // ends it without a new message.
  users["alice"] = "changed";
  EXPECT_FALSE(session.IsAuthenticated("rule", Lookup()));
  users.erase("alice");
  EXPECT_FALSE(session.IsAuthenticated("rule", Lookup()));

  // The spent challenge cannot be answered again (no replay).
  users["alice"] = "s3cret";
  // The password is right again, so the refusal comes from the used-up challenge alone. The failed
  // message also ends the login.
  EXPECT_EQ(session.ProcessMessage(answer, "rule", Lookup()), NtlmState::Failed);
  EXPECT_FALSE(session.IsAuthenticated("rule", Lookup()));
}

TEST_F(NtlmSessionTest, RefusesWhatDoesNotCompleteAHandshake) {
  const struct {
    const char* Name;
    bool NegotiateFirst;
    std::string User, Password, Rule;
    std::string Text;  // used instead of an authenticate message when not empty
  } cases[] = {
      {"wrong password", true, "alice", "wrong", "rule", ""},
      {"unknown user", true, "mallory", "s3cret", "rule", ""},
      {"other rule", true, "alice", "s3cret", "other", ""},
      {"no challenge first", false, "alice", "s3cret", "rule", ""},
      {"not Base64", true, "", "", "rule", "!!!"},
      {"a challenge message", true, "", "", "rule", "*challenge*"},
      {"too long", true, "", "", "rule", std::string(NtlmMaxMessageSize * 2, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // All cases share one session, so nothing of the case before may remain.
    session.Reset();
    std::string challenge;
    if (c.NegotiateFirst) challenge = Negotiate();
    std::string text = c.Text;
    // Sends the server's own challenge back: well-formed Base64 and NTLM, but not a message a
    // client may send.
    if (text == "*challenge*") text = session.ChallengeMessage();
    if (text.empty()) {
      // For the case without a challenge, a genuine answer is first made from a real one and
      // Reset() then discards that challenge. The answer is thus correct in itself and fails only
      // because the session is not waiting for it.
      const std::string forChallenge = challenge.empty() ? Negotiate() : challenge;
      if (!c.NegotiateFirst) session.Reset();
      text = Authenticate(forChallenge, c.User, c.Password);
    }
    EXPECT_EQ(session.ProcessMessage(text, c.Rule, Lookup()), NtlmState::Failed);
    EXPECT_TRUE(session.ChallengeMessage().empty());
    EXPECT_FALSE(session.IsAuthenticated(c.Rule, Lookup()));
  }
  // A new negotiate starts over after a failure.
  EXPECT_EQ(session.ProcessMessage(Authenticate(Negotiate(), "alice", "s3cret"), "rule", Lookup()),
            NtlmState::Done);
}

}  // namespace
}  // namespace zv
