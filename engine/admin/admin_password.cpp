/*
 * Turns a clear password into a salted hash text, reads such texts back and checks passwords
 * against them. LoadStored or Set decides which text is in force. A check then goes through
 * QuickCheck, which settles the cheap cases, Matches, which repeats the derivation with the
 * parameters in the text, and Remember, which lets the same password pass QuickCheck next time.
 * Matches is static and works on its arguments alone, so it can run on another thread while the
 * object stays on its own.
 */
#include "engine/admin/admin_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "engine/core/text_utils.h"

namespace zv {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
// Bounds the work that one stored text can demand of a check.
constexpr int kMaxIterations = 10000000;

std::string Base64(const unsigned char* bytes, size_t size) {
  // Every 3 bytes or part of them become 4 characters, and EVP_EncodeBlock adds a terminating
  // zero, hence the extra byte: 16 bytes need 24 + 1. The resize drops that zero again.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes,
                                      static_cast<int>(size));
  out.resize(static_cast<size_t>(written));
  return out;
}

bool Unbase64(std::string_view text, std::vector<unsigned char>& bytes) {
  if (text.empty() || text.size() % 4 != 0) return false;
  bytes.assign(text.size() / 4 * 3 + 1, 0);
  const int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return false;
  size_t size = static_cast<size_t>(written);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
  // A 16-byte salt is 24 characters ending in "==": 18 bytes are decoded and two are taken off. A
  // 32-byte key is 44 characters with one "=": 33 less one.
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  bytes.resize(size);
  return true;
}

bool Derive(std::string_view clear, const std::vector<unsigned char>& salt, int iterations,
            unsigned char* key, size_t keySize) {
  return PKCS5_PBKDF2_HMAC(clear.data(), static_cast<int>(clear.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(),
                           static_cast<int>(keySize), key) == 1;
}

// Splits a stored hash into its parts; false when it is not one of ours.
bool SplitStored(std::string_view stored, int& iterations, std::vector<unsigned char>& salt,
                 std::vector<unsigned char>& key) {
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    const size_t at = stored.find('$');
    if (at == std::string_view::npos) return false;
    parts[i] = stored.substr(0, at);
    stored.remove_prefix(at + 1);
  }
  // Whatever follows the third "$" is the key, so a further "$" ends up there and fails the base64
  // decoding.
  parts[3] = stored;
  // At most 8 digits keep the sum below within an int (99999999 at most); the range test after the
  // loop then sets the real limit.
  if (parts[0] != kScheme || parts[1].empty() || parts[1].size() > 8) return false;
  iterations = 0;
  for (char c : parts[1]) {
    if (c < '0' || c > '9') return false;
    iterations = iterations * 10 + (c - '0');
  }
  if (iterations < 1 || iterations > kMaxIterations) return false;
  return Unbase64(parts[2], salt) && Unbase64(parts[3], key) && !key.empty() &&
         key.size() <= 64;
}

}  // namespace

AdminPassword::AdminPassword() {
  if (RAND_bytes(FCacheKey.data(), static_cast<int>(FCacheKey.size())) != 1) {
    throw std::runtime_error("no random bytes for the password cache key");
  }
}

std::string AdminPassword::MakeStored(std::string_view clear, std::string_view salt,
                                      int iterations) {
  const std::vector<unsigned char> saltBytes(salt.begin(), salt.end());
  unsigned char key[kKeyBytes];
  if (!Derive(clear, saltBytes, iterations, key, sizeof key)) {
    throw std::runtime_error("password key derivation failed");
  }
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
         Base64(saltBytes.data(), saltBytes.size()) + "$" + Base64(key, sizeof key);
}

AdminPassword::StoredForm AdminPassword::LoadStored(std::string_view stored) {
  FHasVerified = false;
  FDamaged = false;
  int iterations;
  std::vector<unsigned char> salt, key;
  if (stored.empty() || SplitStored(stored, iterations, salt, key)) {
    FStored = std::string(stored);
    return stored.empty() ? StoredForm::Empty : StoredForm::Hash;
  }
  // Tested before the text is taken as the inverted form: a cut-off hash such as
  // "pbkdf2-sha256$1000" would otherwise be inverted and hashed as if it were a password.
  if (stored.substr(0, kScheme.size() + 1) == std::string(kScheme) + "$") {
    FStored = std::string(stored);
    FDamaged = true;
    return StoredForm::Damaged;
  }
  Set(InvertTextBytes(stored));
  return StoredForm::Inverted;
}

void AdminPassword::Set(std::string_view clear) {
  // Forgets the cached digest first, or the previous password would still be accepted by
  // QuickCheck.
  FHasVerified = false;
  FDamaged = false;
  if (clear.empty()) {
    FStored.clear();
    return;
  }
  // A fresh salt for each call gives a different stored text even for an unchanged password, so
  // Remember can tell by the text that the password was set again.
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random bytes for a salt");
  FStored = MakeStored(clear, std::string_view(reinterpret_cast<char*>(salt), sizeof salt),
                       kIterations);
}

AdminPassword::Digest AdminPassword::CacheDigest(std::string_view clear) const {
  Digest digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int size = 0;
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, FCacheKey.data(), FCacheKey.size()) == 1 &&
                  EVP_DigestUpdate(ctx, clear.data(), clear.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1;
  // Reached on failure too, since the chain above stops at the first failing step; freeing a null
  // context does nothing.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("password digest failed");
  return digest;
}

AdminPassword::Check AdminPassword::QuickCheck(std::string_view clear) const {
  if (IsEmpty()) return clear.empty() ? Check::Accepted : Check::Refused;
  if (clear.empty()) return Check::Refused;
  const Digest digest = CacheDigest(clear);
  // A differing digest does not refuse the password: it only means that this text is not the one
  // verified last, so the derivation has to decide.
  if (FHasVerified && CRYPTO_memcmp(digest.data(), FVerifiedDigest.data(), digest.size()) == 0) {
    return Check::Accepted;
  }
  return Check::NeedsDerivation;
}

bool AdminPassword::Matches(std::string_view stored, std::string_view clear) {
  int iterations;
  std::vector<unsigned char> salt, key;
  if (!SplitStored(stored, iterations, salt, key)) return false;
  // The derived key takes the length of the stored one, so the comparison below covers equal
  // lengths.
  std::vector<unsigned char> derived(key.size());
  if (!Derive(clear, salt, iterations, derived.data(), derived.size())) return false;
  return CRYPTO_memcmp(derived.data(), key.data(), key.size()) == 0;
}

void AdminPassword::Remember(std::string_view stored, std::string_view clear) {
  // The password may have changed while a worker was deriving; a match against the old text must
  // not be cached for the new one.
  if (IsEmpty() || stored != FStored) return;
  FVerifiedDigest = CacheDigest(clear);
  FHasVerified = true;
}

bool AdminPassword::Verify(std::string_view clear) {
  switch (QuickCheck(clear)) {
    case Check::Accepted:
      return true;
    case Check::Refused:
      return false;
    case Check::NeedsDerivation:
      break;
  }
  // Blocks the calling thread for a whole derivation, unless QuickCheck has already answered. A
  // mismatch leaves the cached digest as it was, so the last verified password still passes
  // quickly.
  if (!Matches(FStored, clear)) return false;
  Remember(FStored, clear);
  return true;
}

}  // namespace zv
