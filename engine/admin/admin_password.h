// The administration password as the engine keeps it: a salted PBKDF2-SHA256 hash, never the
// clear text. The stored text carries its parameters:
//   "pbkdf2-sha256$<iterations>$<salt, base64>$<derived key, base64>"
// An empty stored text means no password is set.
//
// Service thread only; no lock.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zv {

class AdminPassword {
 public:
  // Iterations for new hashes; a stored hash keeps the count it was made with.
  static constexpr int kIterations = 100000;

  AdminPassword();

  // Takes the value of the "Password" key. "" stays empty; a hash of ours is kept as stored;
  // any other value is the older byte-inverted clear form, hashed here (the next save writes
  // the hash).
  void LoadStored(std::string_view stored);
  // The value for the "Password" key.
  const std::string& Stored() const { return FStored; }
  // Replaces the password; the empty text clears it.
  void Set(std::string_view clear);
  bool IsEmpty() const { return FStored.empty(); }
  // True when `clear` is the password (the empty text for an empty password). Compares in
  // constant time. Once a password has been verified, later checks of the same text cost one
  // SHA-256 instead of a key derivation.
  bool Verify(std::string_view clear);

  // The stored form for `clear` with the given salt and iterations (exposed for tests).
  static std::string MakeStored(std::string_view clear, std::string_view salt, int iterations);

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest CacheDigest(std::string_view clear) const;

  std::string FStored;
  Digest FCacheKey{};        // random per process: the cached digest is useless elsewhere
  Digest FVerifiedDigest{};  // SHA-256(cache key + last verified password)
  bool FHasVerified = false;
};

}  // namespace zv
