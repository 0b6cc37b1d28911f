// Transparent-proxy redirection: TCP connections that clients open to a port are diverted to the
// content proxy's address and port; the proxy's replies are given back the address and port the
// client addressed, and the proxy asks which destination a diverted client meant.
//
// Three tables, each under its own lock, never two held at once: the exclude list (the machine's
// own addresses, never diverted), the rules (in the order added; the first match wins) and the
// sessions. Sessions are indexed by client address and port; within one client the oldest comes
// first, as in a single list kept in creation order, and no two lead to the same proxy address
// and port (a client that opens a connection to another server from a port it used before
// replaces the session of the earlier one). A session idle for more than
// kProxySessionIdleSeconds is never matched and is freed by the one-second sweep.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "driver/classification.h"
#include "driver/packet_buffer.h"
#include "protocol/redirector/zvndis_api.h"

namespace zv::driver {

inline constexpr uint32_t kProxySessionIdleSeconds = 180;
// Above this many sessions a new connection is not diverted (it reaches its real destination).
inline constexpr size_t kMaxProxySessions = 65536;

class ProxyRedirector {
 public:
  explicit ProxyRedirector(size_t maxSessions = kMaxProxySessions) : FMaxSessions(maxSessions) {}

  // --- Commands (addresses and ports in network order) ----------------------------------------
  // Adds the address unless it is on the list already.
  void AddExclude(uint32_t address);
  // Removes the address when it is on the list.
  void RemoveExclude(uint32_t address);
  // Appends the rule (a rule equal to one already there is appended too).
  void AddRule(const ndisapi::PROXY_REDIRECTION_RULE& rule);
  // Removes the first rule with the same client network and port (proxy address and port are
  // not compared); nothing when there is none.
  void RemoveRule(const ndisapi::PROXY_REDIRECTION_RULE& rule);

  struct Destination {
    uint32_t Address;
    uint16_t Port;
  };
  // The destination a diverted client first addressed from that address and port.
  std::optional<Destination> FindDestination(uint32_t clientAddress, uint16_t clientPort,
                                             uint32_t now) const;

  // --- Stages ----------------------------------------------------------------------------------
  // A client's packet from an adapter: a SYN matching a rule opens a session; a packet of a
  // session gets the proxy as its destination. Handled when rewritten.
  StageResult Inbound(PacketBuffer& packet, uint32_t now);
  // A packet the local stack sends: the proxy's reply to a diverted client gets the client's
  // requested destination as its source. Handled when rewritten.
  StageResult Reply(PacketBuffer& packet, uint32_t now);
  // Frees every idle session.
  void Sweep(uint32_t now);

  size_t SessionCount() const;

 private:
  struct Session {
    uint32_t Destination;  // what the client addressed
    uint16_t DestinationPort;
    uint32_t ProxyAddress;
    uint16_t ProxyPort;
    uint32_t LastUse;
  };
  // Client address in the low half, client port above it.
  static uint64_t ClientKey(uint32_t address, uint16_t port) {
    return uint64_t{address} | uint64_t{port} << 32;
  }
  static bool Idle(const Session& s, uint32_t now) {
    return now - s.LastUse > kProxySessionIdleSeconds;
  }
  bool Excluded(uint32_t address) const;
  std::optional<ndisapi::PROXY_REDIRECTION_RULE> FirstRule(uint32_t client, uint16_t port) const;

  const size_t FMaxSessions;

  mutable std::mutex FExcludeLock;  // guards FExcluded
  std::vector<uint32_t> FExcluded;

  mutable std::mutex FRulesLock;  // guards FRules
  std::vector<ndisapi::PROXY_REDIRECTION_RULE> FRules;

  mutable std::mutex FSessionsLock;  // guards FSessions, FSessionCount
  std::unordered_map<uint64_t, std::vector<Session>> FSessions;  // by ClientKey, oldest first
  // Also read without the lock: no frame looks for a session while there is none.
  std::atomic<size_t> FSessionCount{0};
};

}  // namespace zv::driver
