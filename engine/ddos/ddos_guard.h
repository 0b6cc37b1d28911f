// The per-client-address DDoS guard of one proxy (a reverse-proxy site or a content proxy).
//
// It counts, per client address, the answers the proxy sent of each kind (2xx/3xx per URL and in
// all, 404, other 4xx) and refuses a client whose counts have reached the proxy's thresholds.
// It blocks nothing itself: a refused client is reported to the owner's offender callback while
// reporting is on. Counts only grow; the owner wipes them all periodically (WipeIfDue).
//
// Threads: listener threads (connect-time check), worker threads (request-time check and
// counting) and the service thread (settings, administration commands, the periodic wipe) call
// in at the same time.
// Locks: the clients are spread over kDDoSGuardShards shards by their address, each shard with
// its own mutex that guards its records and its part of the excluded list. Every operation holds
// one shard's mutex only for one lookup and update (Clear and SetExcludedIPs visit the shards one
// after another), so workers of one site never queue behind each other for long. No shard mutex
// is held while another lock is taken: the offender callback runs after the mutex is released,
// so it may take its owner's locks. Callers must not hold their own access lock when they check
// (the callback takes the owner's locks).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zv {

// The owner's reaction to a refused client: user data as given to the guard, then the client's
// address text. Runs on the thread that made the check, outside the guard's locks.
using DDoSOffenderCallback = void (*)(void* userData, const std::string& clientIP);

// Client records are spread over this many independently locked shards.
inline constexpr size_t kDDoSGuardShards = 64;
// At most this many distinct URLs are counted per client. A client reaches it only when the
// all-valid limit is higher still; further URLs then count only towards its all-valid total.
inline constexpr size_t kMaxTrackedURLsPerClient = 1024;

// The 2xx/3xx answers of one URL to one client. The URL is kept as a keyed 64-bit hash of its
// key text, so a URL costs the same few bytes however long its text is.
struct proxyAccessedValidURL {
  uint64_t key = 0;
  uint32_t count = 1;
};

// The counts of one client address. Counts stop at the largest 32-bit value instead of wrapping
// round to a count that would let the client in again.
class proxyPerClientIPData {
 public:
  // Counts to 0, no URLs.
  void Reset();
  // Adds one answer to the URL (listed with count 1 when new, unless the client already has
  // kMaxTrackedURLsPerClient URLs).
  void CountValidURL(uint64_t urlKey);
  // The URL's count; 0 when not listed.
  uint32_t GetURLCount(uint64_t urlKey) const;
  void IncrementAllValidCount();
  void Increment4xxCount();
  void Increment404Count();
  uint32_t GetAllValidCount() const { return allValidCount; }
  uint32_t Get4xxCount() const { return count4xx; }
  uint32_t Get404Count() const { return count404; }

 private:
  std::vector<proxyAccessedValidURL> validURLs;  // ascending by key, one entry per key
  uint32_t allValidCount = 0;                    // 2xx and 3xx answers over all URLs
  uint32_t count4xx = 0;                         // 4xx answers other than 404
  uint32_t count404 = 0;                         // 404 answers
};

// The DDoS guard of one proxy; created by the owner's settings object, freed with it.
class proxyPerClientIPDataContainer {
 public:
  // Reporting is off until SetOffenderCallbackEnabled(true). `offenderCallback` may be null.
  proxyPerClientIPDataContainer(DDoSOffenderCallback offenderCallback, void* callbackUserData);
  ~proxyPerClientIPDataContainer();
  proxyPerClientIPDataContainer(const proxyPerClientIPDataContainer&) = delete;
  proxyPerClientIPDataContainer& operator=(const proxyPerClientIPDataContainer&) = delete;

  // Replaces the addresses that are never counted and never refused (whole texts, letter case
  // ignored, duplicates dropped). Records of newly excluded clients stay but are no longer used.
  void SetExcludedIPs(const std::vector<std::string>& addresses);
  // The excluded addresses, sorted ignoring letter case.
  std::vector<std::string> GetExcludedIPs() const;
  // Whether refused clients are reported to the offender callback.
  void SetOffenderCallbackEnabled(bool enabled);
  // Forgets every client.
  void Clear();

  // Counting of one answer; nothing for an excluded client.
  void Record4xxAnswer(std::string_view clientIP);
  void Record404Answer(std::string_view clientIP);
  void RecordValidURLAnswer(std::string_view clientIP, std::string_view urlKey);
  // Counts one answer by its status text, as every proxy does after an answer with a status:
  // first character "2" or "3" -> a valid answer to the URL; exactly "404" -> a 404 answer;
  // other texts starting with "4" ("4032" included) -> a 4xx answer; anything else (empty,
  // 1xx, 5xx) counts nothing.
  void RecordAnswer(std::string_view clientIP, std::string_view urlKey, std::string_view status);

  // Connect-time check: true = allowed. An excluded client is allowed and gets no record; any
  // other client gets a record (zero counts on first contact) and is allowed while its
  // all-valid, 4xx and 404 counts are each below their limit. A refusal is reported to the
  // offender callback while reporting is on (again at every refusal).
  bool CheckClientLimits(std::string_view clientIP, uint32_t allValidLimit, uint32_t limit4xx,
                         uint32_t limit404);
  // Request-time check: as CheckClientLimits, with the URL's own count below `urlLimit` first.
  bool CheckClientRequestLimits(std::string_view clientIP, std::string_view urlKey,
                                uint32_t urlLimit, uint32_t allValidLimit, uint32_t limit4xx,
                                uint32_t limit404);

  // The owner's periodic wipe, called with the engine's seconds counter (from its per-second
  // work while the DDoS firewall is on). Clears every client and returns true when the counter
  // is a non-zero multiple of allResetPeriodMinutes x 60, once per such second however often it
  // is called in it; a period of 0 or less never wipes. On true the owner also lifts the
  // driver blocks of its ports.
  bool WipeIfDue(int64_t engineSeconds, int32_t allResetPeriodMinutes);

  // Client records held now (statistics and tests).
  size_t ClientCount() const;

 private:
  // An address text with its hash, computed once per call: it picks the shard and the bucket.
  struct HashedAddress {
    std::string_view Text;
    uint64_t Hash;
  };
  // Hashes address texts with ASCII letters folded, so one address in any letter case lands in
  // one shard (the excluded list ignores case). Clients themselves compare case-sensitively.
  struct AddressHash {
    using is_transparent = void;
    uint64_t Seed = 0;
    size_t operator()(std::string_view text) const;
    size_t operator()(const HashedAddress& address) const { return address.Hash; }
  };
  struct AddressEqual {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const HashedAddress& a, const std::string& b) const { return a.Text == b; }
    bool operator()(const std::string& a, const HashedAddress& b) const { return a == b.Text; }
  };
  using ClientMap =
      std::unordered_map<std::string, proxyPerClientIPData, AddressHash, AddressEqual>;

  struct alignas(64) Shard {
    explicit Shard(const AddressHash& hash) : Clients(0, hash) {}
    mutable std::mutex Lock;
    ClientMap Clients;                  // guarded by Lock
    std::vector<std::string> Excluded;  // guarded by Lock; sorted ignoring case, no duplicates
  };

  HashedAddress Hashed(std::string_view clientIP) const;
  Shard& ShardOf(const HashedAddress& address);
  // The caller holds the shard's lock.
  static bool IsException(const Shard& shard, std::string_view clientIP);
  static proxyPerClientIPData& GetOrAddClientData(Shard& shard, const HashedAddress& address);
  uint64_t URLKeyHash(std::string_view urlKey) const;
  // Runs `update` on the client's record under its shard's lock unless the client is excluded.
  template <class Update>
  void Count(std::string_view clientIP, Update update);
  // Finishes a check: reports a refusal when reporting is on, outside every lock.
  bool Decide(std::string_view clientIP, bool allowed);

  const DDoSOffenderCallback offenderCallback;
  void* const callbackUserData;
  std::atomic<bool> offenderReporting{false};
  const AddressHash FAddressHash;
  const uint64_t FURLSeed;
  std::array<std::unique_ptr<Shard>, kDDoSGuardShards> FShards;
  std::atomic<int64_t> FLastWipeSecond{0};
};

// The URL key the guard counts: the request's cache key, without its query string (from the
// first "?") when `ignoreQueryString` is set.
std::string_view DDoSURLKey(std::string_view cacheKey, bool ignoreQueryString);

}  // namespace zv
