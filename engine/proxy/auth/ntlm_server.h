// The server side of the NTLM handshake over HTTP ("Authorization: NTLM <Base64>"):
// negotiate (type 1) -> challenge (type 2) -> authenticate (type 3), checked against the
// passwords of a URL rule's own users. NTLMv2 and the NTLM2 session response are accepted;
// plain NTLMv1, LM and anonymous logons are refused.
//
// Every offset and length of a received message is checked against the message before use;
// messages above NtlmMaxMessageSize are refused undecoded. MD4, MD5, HMAC-MD5 and DES come from
// OpenSSL (MD4 and single DES from its "legacy" provider, loaded into a private library context).
//
// Threads: a session belongs to one connection and is used on that connection's thread only.
// The free functions may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// Decoded size limit of one NTLM message. Real authenticate messages are a few hundred bytes
// (the NTLMv2 blob echoes the target information of the challenge).
inline constexpr std::size_t NtlmMaxMessageSize = 4096;
// Longest user, domain or workstation name taken from an authenticate message, in bytes.
inline constexpr std::size_t NtlmMaxNameBytes = 512;

// Negotiate flags this server reads or sets.
inline constexpr uint32_t NtlmFlagUnicode = 0x00000001;
inline constexpr uint32_t NtlmFlagOem = 0x00000002;
inline constexpr uint32_t NtlmFlagRequestTarget = 0x00000004;
inline constexpr uint32_t NtlmFlagNtlm = 0x00000200;
inline constexpr uint32_t NtlmFlagAlwaysSign = 0x00008000;
inline constexpr uint32_t NtlmFlagTargetTypeServer = 0x00020000;
inline constexpr uint32_t NtlmFlagExtendedSessionSecurity = 0x00080000;
inline constexpr uint32_t NtlmFlagTargetInfo = 0x00800000;
inline constexpr uint32_t NtlmFlag128 = 0x20000000;
inline constexpr uint32_t NtlmFlag56 = 0x80000000;

// A negotiate message (type 1): only its flags matter to the server.
struct NtlmNegotiateMessage {
  uint32_t Flags = 0;
};

// An authenticate message (type 3). Names are converted to UTF-8 (from UTF-16LE when the
// message says Unicode, else taken as they are).
struct NtlmAuthenticateMessage {
  uint32_t Flags = 0;
  std::string LmResponse;
  std::string NtResponse;
  std::string Domain;
  std::string UserName;
  std::string Workstation;
};

// The message type (1, 2 or 3) of a decoded message with a valid signature; 0 otherwise.
int NtlmMessageType(std::string_view message);
std::optional<NtlmNegotiateMessage> ParseNtlmNegotiate(std::string_view message);
std::optional<NtlmAuthenticateMessage> ParseNtlmAuthenticate(std::string_view message);

// What a challenge carries besides the server challenge.
struct NtlmChallengeParams {
  std::array<unsigned char, 8> ServerChallenge{};
  uint32_t ClientFlags = 0;     // flags of the negotiate message
  std::string ComputerName;     // NetBIOS name: target name and target information
  std::string DnsComputerName;  // the machine's DNS name (target information)
};
// The challenge message (type 2, raw bytes) and the flags it grants: Unicode (or OEM when the
// client cannot do Unicode), NTLM, target information (so clients answer with NTLMv2), and
// extended session security, 128 and 56 when the client asked for them.
std::string BuildNtlmChallenge(const NtlmChallengeParams& params, uint32_t& grantedFlags);

// NT hash of a password: MD4 of its UTF-16LE form. Nothing when the password is not valid
// UTF-8 or MD4 is unavailable.
std::optional<std::array<unsigned char, 16>> NtlmNtHash(std::string_view password);

// Checks the responses of an authenticate message against the password for the challenge it
// answers. NTLMv2 (an NT response longer than 24 bytes) always; the NTLM2 session response (24
// bytes, client challenge in the first 8 bytes of the LM response) only when extended session
// security was granted. Every other form is refused. Constant-time comparisons.
bool NtlmVerifyResponse(const NtlmAuthenticateMessage& message,
                        const std::array<unsigned char, 8>& serverChallenge, uint32_t grantedFlags,
                        std::string_view password);

// The password of a rule user, or nothing when the rule has no such user.
using NtlmPasswordLookup = std::function<std::optional<std::string>(const std::string& user)>;

// One connection's NTLM handshake. States keep the numbers the connection logs and tests:
//
//   Idle --type 1--> InProgress --type 3, right password--> Done
//     ^                  |  \--anything else / wrong password--> Failed
//     |                  +--type 1 again: new challenge
//   Done/Failed --type 1--> InProgress
//
// A challenge answers exactly one authenticate message (single use), so a recorded handshake
// cannot be replayed.
enum class NtlmState : int {
  Idle = 0,        // no handshake yet
  InProgress = 1,  // the challenge was issued; waiting for the authenticate message
  Done = 2,        // the last authenticate message was right
  Failed = 3,      // the last message was refused
};

class NtlmServerSession {
 public:
  NtlmServerSession();
  ~NtlmServerSession();
  NtlmServerSession(const NtlmServerSession&) = delete;
  NtlmServerSession& operator=(const NtlmServerSession&) = delete;

  // Processes the text after "NTLM " of an "Authorization" header for the URL rule ruleName,
  // whose users lookup gives. Returns the state after it (the connection's FNtlmResult).
  NtlmState ProcessMessage(std::string_view base64, const std::string& ruleName,
                           const NtlmPasswordLookup& lookup);

  NtlmState State() const { return FState; }
  // The Base64 challenge to send after "WWW-Authenticate: NTLM " while InProgress; empty
  // otherwise.
  const std::string& ChallengeMessage() const { return FChallengeBase64; }
  // The user of the last accepted handshake (empty before one).
  const std::string& UserName() const { return FUserName; }

  // True when the handshake succeeded for ruleName and the user still exists there with the
  // same password: a later request of the kept-alive connection passes without a new
  // handshake, but not under another rule, nor after the user was removed or re-passworded.
  bool IsAuthenticated(const std::string& ruleName, const NtlmPasswordLookup& lookup) const;

  // Back to Idle, forgetting everything (the connection is handed back to its pool).
  void Reset();

  // Computer names written into challenges; by default the machine's host name.
  void SetComputerName(std::string netbiosName, std::string dnsName);

 private:
  NtlmState Fail();

  NtlmState FState = NtlmState::Idle;
  std::array<unsigned char, 8> FServerChallenge{};
  uint32_t FGrantedFlags = 0;
  std::string FChallengeBase64;
  std::string FUserName;
  std::string FRuleName;
  std::array<unsigned char, 16> FNtHash{};  // of the password that passed
  std::string FComputerName;
  std::string FDnsComputerName;
};

}  // namespace zv
