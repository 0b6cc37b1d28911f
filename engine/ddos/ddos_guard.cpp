/*
 * Turns per-client answer counts into allow or refuse decisions. Each recording or check hashes
 * the address once; that hash picks both the shard and the map bucket, and the shard's mutex
 * covers the exclusion test, the record lookup and the counting or reading. Checks leave the mutex
 * before Decide may call out. The excluded list is split by the same hash, so storing and looking
 * up must go on using one seed and one case folding. A check never raises a counter: limits only
 * take effect when the owner also records its answers.
 */
#include "engine/ddos/ddos_guard.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// The tail load of HashText takes the text's last bytes from the low end of a word.
static_assert(std::endian::native == std::endian::little, "HashText reads little-endian words");
static_assert((kDDoSGuardShards & (kDDoSGuardShards - 1)) == 0, "shard count: a power of two");
// The bit count equals the base-2 logarithm only for a power of two: 64 gives 6, so shifting a
// hash right by 58 leaves an index from 0 to 63.
constexpr int kShardBits = std::countr_zero(kDDoSGuardShards);

constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMul2 = 0xC2B2AE3D27D4EB4Full;

// Every step is reversible, so different inputs stay different. The mixing spreads input bits to
// both ends of the word, which matters because the shard comes from the top bits and the bucket
// from the low ones.
uint64_t Finish(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Sets the 0x20 bit of every byte of the word that is an ASCII capital letter.
uint64_t FoldCapitals(uint64_t word) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t low7 = word & ~kHigh;
  // Adding 0x3F sets a byte's top bit from 'A' up: 0x41 + 0x3F = 0x80. With the top bits masked
  // off first, the largest sum is 0xBE, so nothing carries into the next byte.
  const uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;
  // Here 0x25 is added: 'Z' gives 0x7F and stays clear, while the next character, 0x5B, gives
  // 0x80.
  const uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * kOnes;
  // ~word drops bytes of 0x80 and above; without it 0xC1 would pass for 'A' once its top bit was
  // masked.
  const uint64_t capitals = atLeastA & ~aboveZ & ~word & kHigh;
  // 0x80 shifted by two is 0x20, so 0x41 becomes 0x61.
  return word | (capitals >> 2);
}

// One step of the text hash.
uint64_t Absorb(uint64_t h, uint64_t word) {
  h ^= word * kMul2;
  return ((h << 31) | (h >> 33)) * kMul1;
}

// A seeded hash of a text, eight bytes at a time. The seed is random per guard, so addresses
// and URLs an attacker chooses cannot be aimed at one hash bucket. Long texts (URL keys) run
// through four independent lanes, 32 bytes a step, so the multiplies overlap.
uint64_t HashText(std::string_view text, uint64_t seed, bool foldCase) {
  // The length goes into the start value because the tail is padded with zeros: "a" and "a"
  // followed by a zero byte would otherwise absorb the same word.
  uint64_t h = seed ^ (text.size() * kMul1);
  const char* p = text.data();
  size_t left = text.size();
  uint64_t word = 0;
  if (left >= 32) {
    // The lanes start from different values, so swapping two words between lanes does not simply
    // give the same four results.
    uint64_t lanes[4] = {h, h ^ kMul2, h + kMul1, ~h};
    for (; left >= 32; p += 32, left -= 32) {
      for (int i = 0; i < 4; ++i) {
        std::memcpy(&word, p + 8 * i, 8);
        lanes[i] = Absorb(lanes[i], foldCase ? FoldCapitals(word) : word);
      }
    }
    h = Absorb(Absorb(Absorb(lanes[0], Finish(lanes[1])), Finish(lanes[2])), Finish(lanes[3]));
  }
  for (; left >= 8; p += 8, left -= 8) {
    std::memcpy(&word, p, 8);
    h = Absorb(h, foldCase ? FoldCapitals(word) : word);
  }
  if (left > 0) {
    // The last bytes in one load: the 8 bytes ending at the text's end, shifted down (a byte
    // copy to the stack and a word load from it would stall the store forwarding).
    if (text.size() >= 8) {
      // For 11 bytes, 8 are already absorbed and 3 are left: the load covers bytes 3 to 10 and the
      // shift by 40 bits keeps bytes 8 to 10. It never starts before the text, which has at least
      // 8 bytes here.
      std::memcpy(&word, p + left - 8, 8);
      word >>= 8 * (8 - left);
    } else {
      word = 0;
      // The cast to uint8_t keeps bytes of 0x80 and above from being sign-extended over the other
      // bytes.
      for (size_t i = 0; i < left; ++i) word |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
    }
    h = Absorb(h, foldCase ? FoldCapitals(word) : word);
  }
  return Finish(h);
}

uint64_t RandomSeed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// Stops at 4294967295. Limits are tested with "less than", so a count that has stopped there is
// refused under any limit.
void Bump(uint32_t& count) {
  if (count != std::numeric_limits<uint32_t>::max()) ++count;
}

// The one ordering of the excluded lists: building, searching and the final sort must all use it,
// or the binary searches miss entries.
bool LessIgnoringCase(std::string_view a, std::string_view b) {
  return platform::CompareText(a, b) < 0;
}

}  // namespace

// ---- proxyPerClientIPData ----

void proxyPerClientIPData::Reset() {
  allValidCount = 0;
  count4xx = 0;
  count404 = 0;
  // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
  std::vector<proxyAccessedValidURL>().swap(validURLs);
}

void proxyPerClientIPData::CountValidURL(uint64_t urlKey) {
  // The search result serves twice: as the possible match and as the insertion point that keeps
  // the list ascending.
  const auto at = std::lower_bound(
      validURLs.begin(), validURLs.end(), urlKey,
      [](const proxyAccessedValidURL& entry, uint64_t key) { return entry.key < key; });
  if (at != validURLs.end() && at->key == urlKey) {
    Bump(at->count);
  } else if (validURLs.size() < kMaxTrackedURLsPerClient) {
    validURLs.insert(at, proxyAccessedValidURL{urlKey, 1});
  }
}

// A URL that was left out because the list was full reads as 0, so its own limit does not stop it
// unless that limit is 0.
uint32_t proxyPerClientIPData::GetURLCount(uint64_t urlKey) const {
  const auto at = std::lower_bound(
      validURLs.begin(), validURLs.end(), urlKey,
      [](const proxyAccessedValidURL& entry, uint64_t key) { return entry.key < key; });
  return at != validURLs.end() && at->key == urlKey ? at->count : 0;
}

void proxyPerClientIPData::IncrementAllValidCount() {
  Bump(allValidCount);
}
void proxyPerClientIPData::Increment4xxCount() {
  Bump(count4xx);
}
void proxyPerClientIPData::Increment404Count() {
  Bump(count404);
}

// ---- proxyPerClientIPDataContainer ----

size_t proxyPerClientIPDataContainer::AddressHash::operator()(std::string_view text) const {
  // Must give the same value as Hashed() for the same text: the map hashes its stored keys with
  // this, while lookups bring the hash ready-made.
  return static_cast<size_t>(HashText(text, Seed, true));
}

proxyPerClientIPDataContainer::proxyPerClientIPDataContainer(DDoSOffenderCallback offenderCallback,
                                                             void* callbackUserData)
    : offenderCallback(offenderCallback),
      callbackUserData(callbackUserData),
      FAddressHash{RandomSeed()},
      FURLSeed(RandomSeed()) {
  // Done in the body, after the seed is set, so that every shard's map copies the same hash
  // function.
  for (auto& shard : FShards) shard = std::make_unique<Shard>(FAddressHash);
}

proxyPerClientIPDataContainer::~proxyPerClientIPDataContainer() = default;

// The result only views the caller's text and must not outlive it.
proxyPerClientIPDataContainer::HashedAddress proxyPerClientIPDataContainer::Hashed(
    std::string_view clientIP) const {
  return {clientIP, HashText(clientIP, FAddressHash.Seed, true)};
}

proxyPerClientIPDataContainer::Shard& proxyPerClientIPDataContainer::ShardOf(
    const HashedAddress& address) {
  // The top bits choose the shard; the map's buckets use the low ones.
  return *FShards[address.Hash >> (64 - kShardBits)];
}

uint64_t proxyPerClientIPDataContainer::URLKeyHash(std::string_view urlKey) const {
  return HashText(urlKey, FURLSeed, false);
}

bool proxyPerClientIPDataContainer::IsException(const Shard& shard, std::string_view clientIP) {
  if (shard.Excluded.empty()) return false;
  const auto at =
      std::lower_bound(shard.Excluded.begin(), shard.Excluded.end(), clientIP, LessIgnoringCase);
  return at != shard.Excluded.end() && platform::SameText(*at, clientIP);
}

// Looking up by the hashed view builds no string; only a new client pays for one. The reference
// may be used only while the shard's lock is held, since Clear can take the record away
// afterwards.
proxyPerClientIPData& proxyPerClientIPDataContainer::GetOrAddClientData(
    Shard& shard, const HashedAddress& address) {
  const auto found = shard.Clients.find(address);
  if (found != shard.Clients.end()) return found->second;
  return shard.Clients.try_emplace(std::string(address.Text)).first->second;
}

void proxyPerClientIPDataContainer::SetExcludedIPs(const std::vector<std::string>& addresses) {
  // Built outside the locks; the first of several texts that differ only in case is kept.
  std::array<std::vector<std::string>, kDDoSGuardShards> parts;
  for (const std::string& address : addresses) {
    // The same index as in ShardOf, so an entry lands in the shard where IsException will look for
    // it.
    const size_t index = Hashed(address).Hash >> (64 - kShardBits);
    std::vector<std::string>& part = parts[index];
    const auto at = std::lower_bound(part.begin(), part.end(), address, LessIgnoringCase);
    if (at == part.end() || !platform::SameText(*at, address)) part.insert(at, address);
  }
  for (size_t i = 0; i < kDDoSGuardShards; ++i) {
    std::lock_guard<std::mutex> hold(FShards[i]->Lock);
    // The old lists move into `parts` and are freed after the last lock is left. Shards change one
    // by one, so for a moment some still use the old list.
    FShards[i]->Excluded.swap(parts[i]);
  }
}

std::vector<std::string> proxyPerClientIPDataContainer::GetExcludedIPs() const {
  std::vector<std::string> all;
  for (const auto& shard : FShards) {
    std::lock_guard<std::mutex> hold(shard->Lock);
    all.insert(all.end(), shard->Excluded.begin(), shard->Excluded.end());
  }
  // Each part is sorted, but the hash scatters neighbours over the shards, so the joined list has
  // to be sorted again.
  std::sort(all.begin(), all.end(), LessIgnoringCase);
  return all;
}

void proxyPerClientIPDataContainer::SetOffenderCallbackEnabled(bool enabled) {
  // Relaxed order is enough because the flag publishes no other data.
  offenderReporting.store(enabled, std::memory_order_relaxed);
}

void proxyPerClientIPDataContainer::Clear() {
  for (auto& shard : FShards) {
    // The records are freed after the lock is left: a large table costs no worker a wait.
    ClientMap wiped(0, FAddressHash);
    {
      std::lock_guard<std::mutex> hold(shard->Lock);
      // Swapping exchanges the hash functions too, so `wiped` must carry the same seed or later
      // lookups would miss.
      wiped.swap(shard->Clients);
    }
  }
}

// `update` runs with the shard's mutex held, so it must be short and must not call back into the
// guard.
template <class Update>
void proxyPerClientIPDataContainer::Count(std::string_view clientIP, Update update) {
  const HashedAddress address = Hashed(clientIP);
  Shard& shard = ShardOf(address);
  std::lock_guard<std::mutex> hold(shard.Lock);
  if (IsException(shard, clientIP)) return;
  update(GetOrAddClientData(shard, address));
}

void proxyPerClientIPDataContainer::Record4xxAnswer(std::string_view clientIP) {
  Count(clientIP, [](proxyPerClientIPData& data) { data.Increment4xxCount(); });
}

void proxyPerClientIPDataContainer::Record404Answer(std::string_view clientIP) {
  Count(clientIP, [](proxyPerClientIPData& data) { data.Increment404Count(); });
}

void proxyPerClientIPDataContainer::RecordValidURLAnswer(std::string_view clientIP,
                                                         std::string_view urlKey) {
  const uint64_t key = URLKeyHash(urlKey);
  Count(clientIP, [key](proxyPerClientIPData& data) {
    // Both counts change under one lock, so a check sees the answer in both or in neither.
    data.CountValidURL(key);
    data.IncrementAllValidCount();
  });
}

void proxyPerClientIPDataContainer::RecordAnswer(std::string_view clientIP, std::string_view urlKey,
                                                 std::string_view status) {
  // Needed before status[0], which is undefined for an empty view.
  if (status.empty()) return;
  if (status[0] == '2' || status[0] == '3') {
    RecordValidURLAnswer(clientIP, urlKey);
  } else if (status == "404") {
    Record404Answer(clientIP);
  } else if (status[0] == '4') {
    Record4xxAnswer(clientIP);
  }
}

bool proxyPerClientIPDataContainer::CheckClientLimits(std::string_view clientIP,
                                                      uint32_t allValidLimit, uint32_t limit4xx,
                                                      uint32_t limit404) {
  bool allowed = true;
  {
    const HashedAddress address = Hashed(clientIP);
    Shard& shard = ShardOf(address);
    std::lock_guard<std::mutex> hold(shard.Lock);
    if (IsException(shard, clientIP)) return true;
    const proxyPerClientIPData& data = GetOrAddClientData(shard, address);
    // Strict comparison: with a 404 limit of 15, counts 0 to 14 pass and 15 is refused. A limit of
    // 0 refuses even a first contact.
    allowed = data.GetAllValidCount() < allValidLimit && data.Get4xxCount() < limit4xx &&
              data.Get404Count() < limit404;
  }
  return Decide(clientIP, allowed);
}

bool proxyPerClientIPDataContainer::CheckClientRequestLimits(std::string_view clientIP,
                                                             std::string_view urlKey,
                                                             uint32_t urlLimit,
                                                             uint32_t allValidLimit,
                                                             uint32_t limit4xx, uint32_t limit404) {
  // Hashed before the lock is taken, so a long key does not lengthen the wait of other threads.
  const uint64_t key = URLKeyHash(urlKey);
  bool allowed = true;
  {
    const HashedAddress address = Hashed(clientIP);
    Shard& shard = ShardOf(address);
    std::lock_guard<std::mutex> hold(shard.Lock);
    if (IsException(shard, clientIP)) return true;
    const proxyPerClientIPData& data = GetOrAddClientData(shard, address);
    allowed = data.GetURLCount(key) < urlLimit && data.GetAllValidCount() < allValidLimit &&
              data.Get4xxCount() < limit4xx && data.Get404Count() < limit404;
  }
  return Decide(clientIP, allowed);
}

// Call only after the shard's mutex is released: the callback may ask for ClientCount, which locks
// every shard.
bool proxyPerClientIPDataContainer::Decide(std::string_view clientIP, bool allowed) {
  if (!allowed && offenderCallback != nullptr &&
      offenderReporting.load(std::memory_order_relaxed)) {
    offenderCallback(callbackUserData, std::string(clientIP));
  }
  return allowed;
}

bool proxyPerClientIPDataContainer::WipeIfDue(int64_t engineSeconds,
                                              int32_t allResetPeriodMinutes) {
  if (allResetPeriodMinutes <= 0 || engineSeconds <= 0) return false;
  // The period is widened before the multiplication, so large values cannot overflow 32 bits. With
  // 2 minutes, second 120 is due and 121 is not.
  if (engineSeconds % (static_cast<int64_t>(allResetPeriodMinutes) * 60) != 0) return false;
  int64_t last = FLastWipeSecond.load();
  // When several threads arrive in one due second, the exchange lets a single one through to
  // Clear.
  if (last == engineSeconds || !FLastWipeSecond.compare_exchange_strong(last, engineSeconds)) {
    return false;
  }
  Clear();
  return true;
}

// Shards are locked in turn, so under concurrent traffic the sum is not a snapshot of one moment.
size_t proxyPerClientIPDataContainer::ClientCount() const {
  size_t count = 0;
  for (const auto& shard : FShards) {
    std::lock_guard<std::mutex> hold(shard->Lock);
    count += shard->Clients.size();
  }
  return count;
}

std::string_view DDoSURLKey(std::string_view cacheKey, bool ignoreQueryString) {
  // Without a "?" find returns npos and substr keeps the whole key. The result views the caller's
  // text.
  return ignoreQueryString ? cacheKey.substr(0, cacheKey.find('?')) : cacheKey;
}

}  // namespace zv
