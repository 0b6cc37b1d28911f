/*
 * Authenticates HTTP clients by NTLM: it reads their messages, issues a random challenge and
 * recomputes from the user's password the response they should have sent. ProcessMessage drives
 * this: a type 1 message ends in BuildNtlmChallenge, a type 3 message in NtlmVerifyResponse, which
 * picks a check by the size of the NT response. The second step is judged against the server
 * challenge, granted flags and rule name stored by the first, so both must run in that order on
 * one session. After success only the NT hash of the password is kept, and IsAuthenticated
 * compares it with the hash of the current password.
 */
#include "engine/proxy/auth/ntlm_server.h"

#include <iconv.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/mtserver/http_util.h"

namespace zv {

namespace {

constexpr char Signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
// Fixed part of each message, up to (not including) the optional version and MIC fields.
constexpr std::size_t NegotiateFixedSize = 16;
// Signature 8, type 4, six security buffers of 8 and flags 4 make 64, so a message of this size
// covers the reads at fixed offsets.
constexpr std::size_t AuthenticateFixedSize = 64;
// 8 signature, 4 type, 8 target name buffer, 4 flags, 8 challenge, 8 reserved, 8 target
// information buffer. It is also the offset of the first name, so it must change together with the
// fields BuildNtlmChallenge writes.
constexpr std::size_t ChallengeFixedSize = 48;
// An NTLMv2 response is the 16-byte proof followed by a blob of at least this many bytes
// (version, reserved, time stamp, client challenge, reserved).
constexpr std::size_t NtlmV2BlobMinSize = 28;
constexpr std::size_t NtlmV1ResponseSize = 24;

// Target information pairs (attribute ids).
constexpr uint16_t AvEol = 0;
constexpr uint16_t AvNbComputerName = 1;
constexpr uint16_t AvNbDomainName = 2;
constexpr uint16_t AvDnsComputerName = 3;

// Little-endian and unchecked: the caller must know that at + 1 lies inside m. The unsigned casts
// keep bytes from 0x80 up from being sign-extended.
uint16_t Read16(std::string_view m, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(m[at]) |
                               (static_cast<unsigned char>(m[at + 1]) << 8));
}

uint32_t Read32(std::string_view m, std::size_t at) {
  return static_cast<uint32_t>(Read16(m, at)) | (static_cast<uint32_t>(Read16(m, at + 2)) << 16);
}

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xffff));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

// A security buffer (length, allocated length, offset) at `at`, checked to lie inside m.
std::optional<std::string_view> Field(std::string_view m, std::size_t at) {
  const std::size_t length = Read16(m, at);
  const std::size_t offset = Read32(m, at + 4);
  // An empty field passes whatever its offset says, since nothing is read through it.
  if (length == 0) return std::string_view();
  // Subtracting avoids a sum that could wrap. In a 100-byte message, offset 90 leaves 10 bytes:
  // length 10 passes, 11 is refused.
  if (offset > m.size() || length > m.size() - offset) return std::nullopt;
  return m.substr(offset, length);
}

// Converts with iconv; nothing for input that is not valid in the source encoding.
std::optional<std::string> Convert(const char* to, const char* from, std::string_view in) {
  if (in.empty()) return std::string();
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Twice the input is enough both ways, so one iconv call does: an ASCII byte becomes 2 bytes of
  // UTF-16LE, and a 2-byte UTF-16 unit at most 3 bytes of UTF-8.
  std::string out(in.size() * 2 + 4, '\0');
  char* inPtr = const_cast<char*>(in.data());
  std::size_t inLeft = in.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  const std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  // iconv also reports a sequence cut off at the end as an error, so half a character is refused,
  // not dropped.
  if (rc == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

std::optional<std::string> Utf16LeFromUtf8(std::string_view text) {
  return Convert("UTF-16LE", "UTF-8", text);
}

std::optional<std::string> Utf8FromUtf16Le(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  return Convert("UTF-8", "UTF-16LE", text);
}

// Bytes of multi-byte UTF-8 characters are 0x80 or above and stay as they are.
std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The OpenSSL algorithms NTLM needs, fetched once from a private library context that has the
// legacy provider (MD4, single DES) beside the default one, so the process's default context
// stays as it is.
class NtlmCrypto {
 public:
  // Built on first use; the language makes this initialization thread-safe, and afterwards the
  // object is only read.
  static NtlmCrypto& Get() {
    static NtlmCrypto crypto;
    return crypto;
  }
  ~NtlmCrypto() {
    // Algorithms are released before the providers that implement them, and the context that holds
    // both goes last.
    EVP_MD_free(FMd4);
    EVP_MD_free(FMd5);
    EVP_CIPHER_free(FDes);
    if (FLegacy != nullptr) OSSL_PROVIDER_unload(FLegacy);
    if (FDefault != nullptr) OSSL_PROVIDER_unload(FDefault);
    OSSL_LIB_CTX_free(FContext);
  }

  bool Digest(const EVP_MD* md, std::string_view data, unsigned char* out) const {
    unsigned int size = 0;
    return md != nullptr &&
           EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) == 1;
  }
  bool Md4(std::string_view data, unsigned char out[16]) const { return Digest(FMd4, data, out); }
  bool Md5(std::string_view data, unsigned char out[16]) const { return Digest(FMd5, data, out); }

  bool HmacMd5(const unsigned char* key, std::size_t keySize, std::string_view data,
               unsigned char out[16]) const {
    std::size_t size = 0;
    return EVP_Q_mac(FContext, "HMAC", nullptr, "MD5", nullptr, key, keySize,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, 16,
                     &size) != nullptr &&
           size == 16;
  }

  // One DES block under a 56-bit key given as 7 bytes (spread over 8 with parity bits).
  bool DesBlock(const unsigned char key7[7], const unsigned char in[8], unsigned char out[8]) const {
    if (FDes == nullptr) return false;
    unsigned char key[8];
    // Each output byte takes the next 7 key bits in its upper bits. With key7 starting 0x01 0x00,
    // the low bit of the first byte is masked out of key[0] and becomes the top bit of key[1], so
    // they end as 0x01 and 0x80 after the parity step.
    key[0] = key7[0];
    for (int i = 1; i < 7; ++i) {
      key[i] = static_cast<unsigned char>((key7[i - 1] << (8 - i)) | (key7[i] >> i));
    }
    key[7] = static_cast<unsigned char>(key7[6] << 1);
    for (unsigned char& k : key) {
      k &= 0xfe;
      k |= static_cast<unsigned char>((__builtin_popcount(k) & 1) == 0);  // odd parity
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int length = 0;
    const bool ok = EVP_EncryptInit_ex2(ctx, FDes, key, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, out, &length, in, 8) == 1 && length == 8;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    return ok;
  }

 private:
  // A failed step leaves its pointer null, and Digest and DesBlock then return false, so without
  // the legacy provider each password check fails. The default provider is loaded by name because
  // OpenSSL no longer adds it by itself once another provider was loaded explicitly.
  NtlmCrypto() {
    FContext = OSSL_LIB_CTX_new();
    if (FContext == nullptr) return;
    FLegacy = OSSL_PROVIDER_load(FContext, "legacy");
    FDefault = OSSL_PROVIDER_load(FContext, "default");
    FMd4 = EVP_MD_fetch(FContext, "MD4", nullptr);
    FMd5 = EVP_MD_fetch(FContext, "MD5", nullptr);
    FDes = EVP_CIPHER_fetch(FContext, "DES-ECB", nullptr);
  }
  OSSL_LIB_CTX* FContext = nullptr;
  OSSL_PROVIDER* FLegacy = nullptr;
  OSSL_PROVIDER* FDefault = nullptr;
  EVP_MD* FMd4 = nullptr;
  EVP_MD* FMd5 = nullptr;
  EVP_CIPHER* FDes = nullptr;
};

bool SameBytes(const unsigned char* a, std::string_view b, std::size_t size) {
  return b.size() == size && CRYPTO_memcmp(a, b.data(), size) == 0;
}

// Needs an NT response of at least 44 bytes, which NtlmVerifyResponse ensures; substr(16) and the
// two blob bytes read below rely on it.
bool VerifyNtlmV2(const NtlmAuthenticateMessage& message,
                  const std::array<unsigned char, 8>& serverChallenge,
                  const std::array<unsigned char, 16>& ntHash) {
  const std::string_view response = message.NtResponse;
  const std::string_view blob = response.substr(16);
  // The blob starts with its version pair (1, 1).
  if (blob[0] != 1 || blob[1] != 1) return false;
  // Only the user name is upper-cased. The domain goes in exactly as the client sent it, because
  // the client hashed that same text.
  const std::optional<std::string> identity =
      Utf16LeFromUtf8(UpperAscii(message.UserName) + message.Domain);
  if (!identity) return false;
  NtlmCrypto& crypto = NtlmCrypto::Get();
  unsigned char v2Hash[16];
  unsigned char proof[16];
  std::string data(reinterpret_cast<const char*>(serverChallenge.data()), serverChallenge.size());
  data.append(blob);
  // Two chained HMACs: the NT hash keys the one over the identity, and its result keys the one
  // over server challenge and blob. That binds the proof to this handshake's challenge.
  const bool ok = crypto.HmacMd5(ntHash.data(), ntHash.size(), *identity, v2Hash) &&
                  crypto.HmacMd5(v2Hash, sizeof v2Hash, data, proof) &&
                  SameBytes(proof, response.substr(0, 16), 16);
  OPENSSL_cleanse(v2Hash, sizeof v2Hash);
  return ok;
}

// Recomputes the 24-byte response from an MD5 over both challenges, server's first. The client
// challenge is read from the LM response, hence the size check before substr.
bool VerifyNtlm2SessionResponse(const NtlmAuthenticateMessage& message,
                                const std::array<unsigned char, 8>& serverChallenge,
                                const std::array<unsigned char, 16>& ntHash) {
  if (message.LmResponse.size() != NtlmV1ResponseSize) return false;
  NtlmCrypto& crypto = NtlmCrypto::Get();
  std::string challenges(reinterpret_cast<const char*>(serverChallenge.data()), 8);
  challenges.append(message.LmResponse.substr(0, 8));  // the client challenge
  unsigned char sessionHash[16];
  if (!crypto.Md5(challenges, sessionHash)) return false;
  // DESL: the NT hash padded to 21 bytes is three DES keys, each encrypting the 8-byte hash.
  unsigned char keys[21] = {};
  // The 16 hash bytes fill keys one and two and the first 2 bytes of key three, whose other 5 stay
  // zero.
  std::memcpy(keys, ntHash.data(), ntHash.size());
  unsigned char expected[24];
  bool ok = true;
  // DesBlock reads 8 bytes, so only the first half of the MD5 result is encrypted.
  for (int i = 0; i < 3 && ok; ++i) ok = crypto.DesBlock(keys + 7 * i, sessionHash, expected + 8 * i);
  OPENSSL_cleanse(keys, sizeof keys);
  return ok && SameBytes(expected, message.NtResponse, sizeof expected);
}

// The machine's host name: NetBIOS form (upper case, up to the first ".", at most 15
// characters) and the DNS form.
void LocalComputerNames(std::string& netbios, std::string& dns) {
  // The last byte is never offered to gethostname, so a truncated name still ends in a NUL.
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') {
    std::strcpy(buffer, "localhost");
  }
  dns = buffer;
  // "web01.example.com" gives "WEB01". Without a dot, find returns npos and the limit of 15
  // applies.
  netbios = UpperAscii(dns.substr(0, std::min<std::size_t>(dns.find('.'), 15)));
}

void PutAvPair(std::string& out, uint16_t id, std::string_view value) {
  Put16(out, id);
  Put16(out, static_cast<uint16_t>(value.size()));
  out.append(value);
}

}  // namespace

// The signature includes its final NUL, so the explicit length 8 is needed on both sides of the
// comparison.
int NtlmMessageType(std::string_view message) {
  if (message.size() < 12 || message.substr(0, 8) != std::string_view(Signature, 8)) return 0;
  const uint32_t type = Read32(message, 8);
  return type >= 1 && type <= 3 ? static_cast<int>(type) : 0;
}

std::optional<NtlmNegotiateMessage> ParseNtlmNegotiate(std::string_view message) {
  if (message.size() > NtlmMaxMessageSize || message.size() < NegotiateFixedSize ||
      NtlmMessageType(message) != 1) {
    return std::nullopt;
  }
  NtlmNegotiateMessage result;
  result.Flags = Read32(message, 12);
  return result;
}

// All five fields are checked before one is copied, and the result owns its strings, so it may
// outlive message. The flags of this message, not the granted ones, decide how names are decoded.
std::optional<NtlmAuthenticateMessage> ParseNtlmAuthenticate(std::string_view message) {
  if (message.size() > NtlmMaxMessageSize || message.size() < AuthenticateFixedSize ||
      NtlmMessageType(message) != 3) {
    return std::nullopt;
  }
  NtlmAuthenticateMessage result;
  result.Flags = Read32(message, 60);
  const bool unicode = (result.Flags & NtlmFlagUnicode) != 0;
  const auto lm = Field(message, 12);
  const auto nt = Field(message, 20);
  const auto domain = Field(message, 28);
  const auto user = Field(message, 36);
  const auto workstation = Field(message, 44);
  if (!lm || !nt || !domain || !user || !workstation) return std::nullopt;
  // Measured on the raw bytes, before conversion: in UTF-16LE the limit is 256 code units.
  if (domain->size() > NtlmMaxNameBytes || user->size() > NtlmMaxNameBytes ||
      workstation->size() > NtlmMaxNameBytes) {
    return std::nullopt;
  }
  result.LmResponse.assign(*lm);
  result.NtResponse.assign(*nt);
  const struct {
    std::string_view Raw;
    std::string* Out;
  } names[] = {{*domain, &result.Domain}, {*user, &result.UserName},
               {*workstation, &result.Workstation}};
  for (const auto& n : names) {
    if (unicode) {
      std::optional<std::string> text = Utf8FromUtf16Le(n.Raw);
      if (!text) return std::nullopt;
      *n.Out = std::move(*text);
    } else {
      n.Out->assign(n.Raw);
    }
    // An embedded NUL would let the same name read differently as a C string and as a std::string.
    if (n.Out->find('\0') != std::string::npos) return std::nullopt;
  }
  return result;
}

std::string BuildNtlmChallenge(const NtlmChallengeParams& params, uint32_t& grantedFlags) {
  const bool unicode = (params.ClientFlags & NtlmFlagUnicode) != 0;
  uint32_t flags = (unicode ? NtlmFlagUnicode : NtlmFlagOem) | NtlmFlagRequestTarget |
                   NtlmFlagNtlm | NtlmFlagTargetTypeServer | NtlmFlagTargetInfo;
  // These four are granted only if the client offered them; the flags above do not depend on such
  // an offer, except for the choice between Unicode and OEM.
  flags |= params.ClientFlags &
           (NtlmFlagExtendedSessionSecurity | NtlmFlagAlwaysSign | NtlmFlag128 | NtlmFlag56);
  grantedFlags = flags;

  auto encode = [unicode](const std::string& text) {
    if (!unicode) return text;
    // A name that is not valid UTF-8 is sent empty; the challenge is still built.
    return Utf16LeFromUtf8(text).value_or(std::string());
  };
  const std::string targetName = encode(params.ComputerName);
  // Target information is always UTF-16LE.
  const std::string nbName = Utf16LeFromUtf8(params.ComputerName).value_or(std::string());
  const std::string dnsName = Utf16LeFromUtf8(params.DnsComputerName).value_or(std::string());
  std::string targetInfo;
  PutAvPair(targetInfo, AvNbDomainName, nbName);
  PutAvPair(targetInfo, AvNbComputerName, nbName);
  PutAvPair(targetInfo, AvDnsComputerName, dnsName);
  PutAvPair(targetInfo, AvEol, {});

  std::string out(Signature, 8);
  Put32(out, 2);
  Put16(out, static_cast<uint16_t>(targetName.size()));
  Put16(out, static_cast<uint16_t>(targetName.size()));
  Put32(out, static_cast<uint32_t>(ChallengeFixedSize));
  Put32(out, flags);
  out.append(reinterpret_cast<const char*>(params.ServerChallenge.data()), 8);
  out.append(8, '\0');  // reserved
  Put16(out, static_cast<uint16_t>(targetInfo.size()));
  Put16(out, static_cast<uint16_t>(targetInfo.size()));
  // Target information follows the name directly: "HOST" in Unicode takes 8 bytes from 48 on, so
  // this offset is 56.
  Put32(out, static_cast<uint32_t>(ChallengeFixedSize + targetName.size()));
  out += targetName;
  out += targetInfo;
  return out;
}

// The wide copy of the password is wiped before either outcome is returned. An empty password is
// hashed like any other.
std::optional<std::array<unsigned char, 16>> NtlmNtHash(std::string_view password) {
  std::optional<std::string> wide = Utf16LeFromUtf8(password);
  if (!wide) return std::nullopt;
  std::array<unsigned char, 16> hash{};
  const bool ok = NtlmCrypto::Get().Md4(*wide, hash.data());
  OPENSSL_cleanse(wide->data(), wide->size());
  if (!ok) return std::nullopt;
  return hash;
}

// Size alone selects the form: 44 bytes or more is NTLMv2, exactly 24 needs granted extended
// session security, and anything else leaves ok false.
bool NtlmVerifyResponse(const NtlmAuthenticateMessage& message,
                        const std::array<unsigned char, 8>& serverChallenge, uint32_t grantedFlags,
                        std::string_view password) {
  std::optional<std::array<unsigned char, 16>> ntHash = NtlmNtHash(password);
  if (!ntHash) return false;
  bool ok = false;
  if (message.NtResponse.size() >= 16 + NtlmV2BlobMinSize) {
    ok = VerifyNtlmV2(message, serverChallenge, *ntHash);
  } else if (message.NtResponse.size() == NtlmV1ResponseSize &&
             (grantedFlags & NtlmFlagExtendedSessionSecurity) != 0) {
    ok = VerifyNtlm2SessionResponse(message, serverChallenge, *ntHash);
  }
  OPENSSL_cleanse(ntHash->data(), ntHash->size());
  return ok;
}

NtlmServerSession::NtlmServerSession() { LocalComputerNames(FComputerName, FDnsComputerName); }

NtlmServerSession::~NtlmServerSession() { Reset(); }

// Takes effect with the next challenge; one already built keeps the old names.
void NtlmServerSession::SetComputerName(std::string netbiosName, std::string dnsName) {
  FComputerName = std::move(netbiosName);
  FDnsComputerName = std::move(dnsName);
}

// The computer names survive, so a session can start a new handshake right after it.
void NtlmServerSession::Reset() {
  FState = NtlmState::Idle;
  OPENSSL_cleanse(FServerChallenge.data(), FServerChallenge.size());
  OPENSSL_cleanse(FNtHash.data(), FNtHash.size());
  FGrantedFlags = 0;
  FChallengeBase64.clear();
  FUserName.clear();
  FRuleName.clear();
}

// Reset comes first because it sets Idle. A refusal thus also drops the challenge and any earlier
// logon.
NtlmState NtlmServerSession::Fail() {
  Reset();
  FState = NtlmState::Failed;
  return FState;
}

// The text limit works out at 5472 characters, which can decode to 4104 bytes, so the parsers
// check the 4096-byte limit again. Type 2 and unrecognized messages end in the default branch and
// fail.
NtlmState NtlmServerSession::ProcessMessage(std::string_view base64, const std::string& ruleName,
                                            const NtlmPasswordLookup& lookup) {
  // Base64 of NtlmMaxMessageSize bytes; longer text is refused before decoding.
  if (base64.size() > (NtlmMaxMessageSize + 2) / 3 * 4 + 8) return Fail();
  const std::optional<std::string> message = Base64Decode(base64);
  if (!message) return Fail();
  switch (NtlmMessageType(*message)) {
    case 1: {
      const std::optional<NtlmNegotiateMessage> negotiate = ParseNtlmNegotiate(*message);
      if (!negotiate) return Fail();
      // Must precede the assignments below, as it clears the challenge, flags and rule name they
      // set.
      Reset();
      NtlmChallengeParams params;
      if (RAND_bytes(params.ServerChallenge.data(), static_cast<int>(params.ServerChallenge.size())) != 1) {
        return Fail();
      }
      params.ClientFlags = negotiate->Flags;
      params.ComputerName = FComputerName;
      params.DnsComputerName = FDnsComputerName;
      // The copy kept here must equal the one sent, since the type 3 message is verified against
      // it.
      FServerChallenge = params.ServerChallenge;
      FChallengeBase64 = Base64Encode(BuildNtlmChallenge(params, FGrantedFlags));
      FRuleName = ruleName;
      FState = NtlmState::InProgress;
      return FState;
    }
    case 3: {
      // A challenge issued under one rule cannot be answered under another, whose users may
      // differ.
      if (FState != NtlmState::InProgress || ruleName != FRuleName) return Fail();
      const std::optional<NtlmAuthenticateMessage> authenticate = ParseNtlmAuthenticate(*message);
      if (!authenticate || authenticate->UserName.empty() || !lookup) return Fail();
      std::optional<std::string> password = lookup(authenticate->UserName);
      if (!password) return Fail();
      const bool ok =
          NtlmVerifyResponse(*authenticate, FServerChallenge, FGrantedFlags, *password);
      // Computed whatever the outcome, so the password can be wiped before the first return that
      // follows.
      std::optional<std::array<unsigned char, 16>> hash = NtlmNtHash(*password);
      OPENSSL_cleanse(password->data(), password->size());
      if (!ok || !hash) return Fail();
      // The challenge is spent: a second authenticate message needs a new handshake.
      OPENSSL_cleanse(FServerChallenge.data(), FServerChallenge.size());
      FChallengeBase64.clear();
      FNtHash = *hash;
      FUserName = authenticate->UserName;
      FState = NtlmState::Done;
      return FState;
    }
    default:
      return Fail();
  }
}

// Asks lookup on every call, so a removed user or changed password counts at once. A mismatch
// returns false but leaves the state at Done; a new type 1 message starts over.
bool NtlmServerSession::IsAuthenticated(const std::string& ruleName,
                                        const NtlmPasswordLookup& lookup) const {
  if (FState != NtlmState::Done || ruleName != FRuleName || !lookup) return false;
  std::optional<std::string> password = lookup(FUserName);
  if (!password) return false;
  std::optional<std::array<unsigned char, 16>> hash = NtlmNtHash(*password);
  OPENSSL_cleanse(password->data(), password->size());
  return hash && CRYPTO_memcmp(hash->data(), FNtHash.data(), FNtHash.size()) == 0;
}

}  // namespace zv
