// DNS redirection on the private side: a LAN host's query to any server goes to the configured
// DNS server, and the reply comes back with the address the host had asked. Each query is
// remembered by (client address, client port, DNS id) for a few seconds, so concurrent queries
// to different servers each get their own answer address.
//
// Thread-safe: one leaf lock guards the table.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace zv::driver {

class DnsRedirections {
 public:
  // Seconds a query waits for its reply; queries kept at once (the oldest is forgotten).
  static constexpr uint32_t kLifetime = 10;
  static constexpr size_t kCapacity = 4096;

  // Remembers the server a query was addressed to. A repeated query (same keys) updates it.
  // Addresses and the port in network order, dnsId as read from the packet.
  void Remember(uint32_t client, uint16_t clientPort, uint16_t dnsId, uint32_t server);
  // The server the query answered by this reply had been addressed to, or nothing.
  std::optional<uint32_t> Recall(uint32_t client, uint16_t clientPort, uint16_t dnsId) const;
  // One second passed: queries older than kLifetime are forgotten.
  void Sweep();
  size_t Count() const;

 private:
  struct Query {
    uint32_t Client;
    uint16_t ClientPort;
    uint16_t DnsId;
    uint32_t Server;
    uint32_t Countdown;
  };
  mutable std::mutex FLock;  // guards FQueries
  std::deque<Query> FQueries;  // oldest first
};

}  // namespace zv::driver
