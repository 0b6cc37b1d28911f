// Replay protection of Digest credentials (RFC 7616 section 3.4): every nonce a challenge hands
// out is entered here, and a response with qop must carry a nonce count above every count
// already accepted for that nonce, so a captured "Authorization" value passes once only.
//
// The table is bounded: beyond its capacity the nonce used least recently gives way. A nonce
// the table does not know (fallen out, or never handed out by this site) is answered with a
// fresh challenge marked stale=true, which clients follow without asking the user again.
//
// Threads: one table per site, shared by the workers of both listeners; every member takes
// FLock, a leaf lock held for one lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zv {

// Nonces kept per site.
inline constexpr std::size_t DigestNonceDefaultCapacity = 16384;

enum class DigestNonceUse {
  Accepted,  // the count is above every count seen for the nonce; it is now the highest
  Replayed,  // the count was seen already (or is not a count): refuse
  Unknown,   // the table does not hold the nonce: challenge again with stale=true
};

class DigestNonceTable {
 public:
  explicit DigestNonceTable(std::size_t capacity = DigestNonceDefaultCapacity);
  DigestNonceTable(const DigestNonceTable&) = delete;
  DigestNonceTable& operator=(const DigestNonceTable&) = delete;

  // Enters a nonce just handed out in a challenge, with no count used yet.
  void Issue(const std::string& nonce);
  // Judges the nonce count (RFC 7616: 8 hexadecimal digits) of a response whose nonce and
  // response have been verified.
  DigestNonceUse Use(const std::string& nonce, std::string_view nonceCount);
  std::size_t Size() const;

 private:
  struct Entry {
    std::uint32_t HighestCount = 0;
    std::list<std::string>::iterator Age;  // place in FAges, most recently used first
  };
  std::size_t FCapacity;
  mutable std::mutex FLock;  // guards FEntries and FAges
  std::unordered_map<std::string, Entry> FEntries;
  std::list<std::string> FAges;
};

// The value of a nonce count: 1 to 8 hexadecimal digits; false for anything else.
bool ParseDigestNonceCount(std::string_view text, std::uint32_t& count);

}  // namespace zv
