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

  enum class StoredForm {
    Empty,     // no password
    Hash,      // one of our hashes, kept as stored
    Inverted,  // the older byte-inverted clear form, hashed here (the next save writes the hash)
    Damaged,   // starts like our hash but does not parse (a truncated file): no password is in
               // force, and the text is kept as it was for the next save, never re-hashed
  };
  // Takes the value of the "Password" key and tells what it was.
  StoredForm LoadStored(std::string_view stored);
  // The value for the "Password" key.
  const std::string& Stored() const { return FStored; }
  // Replaces the password; the empty text clears it.
  void Set(std::string_view clear);
  // True when no password is in force (none set, or the stored one is damaged).
  bool IsEmpty() const { return FStored.empty() || FDamaged; }
  bool IsDamaged() const { return FDamaged; }

  // The answer of a check that needs no key derivation.
  enum class Check { Accepted, Refused, NeedsDerivation };
  // Decides at once when it can: no password in force (only the empty text passes), an empty
  // text, or the text verified last (one SHA-256). Else NeedsDerivation: run Matches (any
  // thread), then Remember on this object's thread when it matched.
  Check QuickCheck(std::string_view clear) const;
  // One key derivation: true when `clear` is the password `stored` holds. Thread-safe; touches
  // no object.
  static bool Matches(std::string_view stored, std::string_view clear);
  // Remembers `clear` as verified when `stored` is still the password in force.
  void Remember(std::string_view stored, std::string_view clear);
  // QuickCheck, then Matches and Remember on this thread: true when `clear` is the password.
  // Compares in constant time.
  bool Verify(std::string_view clear);

  // The stored form for `clear` with the given salt and iterations (exposed for tests).
  static std::string MakeStored(std::string_view clear, std::string_view salt, int iterations);

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest CacheDigest(std::string_view clear) const;

  std::string FStored;
  bool FDamaged = false;
  Digest FCacheKey{};        // random per process: the cached digest is useless elsewhere
  Digest FVerifiedDigest{};  // SHA-256(cache key + last verified password)
  bool FHasVerified = false;
};

}  // namespace zv
