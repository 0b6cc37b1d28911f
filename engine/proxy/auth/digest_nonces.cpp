/*
 * Keeps issued nonces in a map for lookup and in a list ordered by use, both changed together
 * under FLock. Issue enters a nonce, and Use then accepts only rising counts for it.
 */
#include "engine/proxy/auth/digest_nonces.h"

namespace zv {

bool ParseDigestNonceCount(std::string_view text, std::uint32_t& count) {
  // Eight hexadecimal digits just fill 32 bits, so the value cannot overflow; "0000001f" gives 31.
  if (text.empty() || text.size() > 8) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  count = value;
  return true;
}

// At least one entry is allowed, so the list is never empty when Issue drops its last element.
DigestNonceTable::DigestNonceTable(std::size_t capacity) : FCapacity(capacity > 0 ? capacity : 1) {}

void DigestNonceTable::Issue(const std::string& nonce) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FEntries.count(nonce) != 0) return;
  if (FEntries.size() >= FCapacity) {
    // The map entry goes first, as its key is read from the list element removed next.
    FEntries.erase(FAges.back());
    FAges.pop_back();
  }
  FAges.push_front(nonce);
  FEntries.emplace(nonce, Entry{0, FAges.begin()});
}

DigestNonceUse DigestNonceTable::Use(const std::string& nonce, std::string_view nonceCount) {
  std::uint32_t count = 0;
  if (!ParseDigestNonceCount(nonceCount, count) || count == 0) return DigestNonceUse::Replayed;
  std::lock_guard<std::mutex> lock(FLock);
  const auto at = FEntries.find(nonce);
  if (at == FEntries.end()) return DigestNonceUse::Unknown;
  if (count <= at->second.HighestCount) return DigestNonceUse::Replayed;
  at->second.HighestCount = count;
  // splice moves the element without invalidating its iterator, so the stored Age stays right.
  FAges.splice(FAges.begin(), FAges, at->second.Age);
  return DigestNonceUse::Accepted;
}

std::size_t DigestNonceTable::Size() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FEntries.size();
}

}  // namespace zv
