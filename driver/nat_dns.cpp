/*
 * Keeps redirected DNS queries in a deque ordered by age, so that a reply can take the address its
 * query was sent to. Remember appends, Recall looks up by client address, client port and DNS id,
 * and Sweep expires from the front.
 */
#include "driver/nat_dns.h"

#include <algorithm>

namespace zv::driver {

void DnsRedirections::Remember(uint32_t client, uint16_t clientPort, uint16_t dnsId,
                               uint32_t server) {
  std::lock_guard lock(FLock);
  // Erasing and appending again, instead of updating in place, keeps the countdowns rising from
  // front to back, which Sweep relies on.
  std::erase_if(FQueries, [&](const Query& q) {
    return q.Client == client && q.ClientPort == clientPort && q.DnsId == dnsId;
  });
  if (FQueries.size() >= kCapacity) FQueries.pop_front();
  FQueries.push_back({client, clientPort, dnsId, server, kLifetime});
}

std::optional<uint32_t> DnsRedirections::Recall(uint32_t client, uint16_t clientPort,
                                                uint16_t dnsId) const {
  std::lock_guard lock(FLock);
  for (auto it = FQueries.rbegin(); it != FQueries.rend(); ++it)
    if (it->Client == client && it->ClientPort == clientPort && it->DnsId == dnsId)
      return it->Server;
  return std::nullopt;
}

void DnsRedirections::Sweep() {
  std::lock_guard lock(FLock);
  for (Query& q : FQueries) --q.Countdown;
  // Countdowns fall in insertion order, so the expired ones are at the front.
  while (!FQueries.empty() && FQueries.front().Countdown == 0) FQueries.pop_front();
}

size_t DnsRedirections::Count() const {
  std::lock_guard lock(FLock);
  return FQueries.size();
}

}  // namespace zv::driver
