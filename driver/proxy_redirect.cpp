/*
 * Diverts clients' TCP connections to a proxy and gives the proxy's replies the address the client
 * originally asked for. A plain SYN that is not excluded and matches a rule makes Inbound record a
 * session; later packets and replies are rewritten from that session without consulting the rules
 * again. Sessions are grouped by client address and port, and FSessionCount counts the sessions
 * across all groups, so each change to a group must adjust it under FSessionsLock. Sweep has to be
 * called regularly to free idle sessions.
 */
#include "driver/proxy_redirect.h"

#include <algorithm>
#include <cstring>

#include "driver/packet_fields.h"

namespace zv::driver {

void ProxyRedirector::AddExclude(uint32_t address) {
  std::lock_guard lock(FExcludeLock);
  // Keeping entries unique is what lets RemoveExclude stop after erasing one.
  if (std::find(FExcluded.begin(), FExcluded.end(), address) == FExcluded.end())
    FExcluded.push_back(address);
}

void ProxyRedirector::RemoveExclude(uint32_t address) {
  std::lock_guard lock(FExcludeLock);
  auto it = std::find(FExcluded.begin(), FExcluded.end(), address);
  if (it != FExcluded.end()) FExcluded.erase(it);
}

bool ProxyRedirector::Excluded(uint32_t address) const {
  std::lock_guard lock(FExcludeLock);
  return std::find(FExcluded.begin(), FExcluded.end(), address) != FExcluded.end();
}

void ProxyRedirector::AddRule(const ndisapi::PROXY_REDIRECTION_RULE& rule) {
  std::lock_guard lock(FRulesLock);
  FRules.push_back(rule);
}

// The comparison is bytewise, so the network type, address and mask must be given exactly as they
// were added. A different address within the same network does not count as equal. When a rule was
// added twice, one copy remains.
void ProxyRedirector::RemoveRule(const ndisapi::PROXY_REDIRECTION_RULE& rule) {
  // The client network and the port: the first 14 bytes of the record.
  constexpr size_t kCompared = offsetof(ndisapi::PROXY_REDIRECTION_RULE, RedirectAddress);
  std::lock_guard lock(FRulesLock);
  auto it = std::find_if(FRules.begin(), FRules.end(), [&](const auto& r) {
    return std::memcmp(&r, &rule, kCompared) == 0;
  });
  if (it != FRules.end()) FRules.erase(it);
}

std::optional<ndisapi::PROXY_REDIRECTION_RULE> ProxyRedirector::FirstRule(uint32_t client,
                                                                           uint16_t port) const {
  std::lock_guard lock(FRulesLock);
  for (const auto& r : FRules)
    if (r.DestPort == port &&
        NetworkMatches(r.ClientNetwork.Type, r.ClientNetwork.Address, r.ClientNetwork.Mask, client))
      return r;
  return std::nullopt;
}

// The client alone is the key, so a client port with sessions to two different proxies yields the
// older live one. Asking does not refresh LastUse.
std::optional<ProxyRedirector::Destination> ProxyRedirector::FindDestination(
    uint32_t clientAddress, uint16_t clientPort, uint32_t now) const {
  std::lock_guard lock(FSessionsLock);
  auto it = FSessions.find(ClientKey(clientAddress, clientPort));
  if (it == FSessions.end()) return std::nullopt;
  for (const Session& s : it->second)
    if (!Idle(s, now)) return Destination{s.Destination, s.DestinationPort};
  return std::nullopt;
}

StageResult ProxyRedirector::Inbound(PacketBuffer& packet, uint32_t now) {
  if (!packet.HasTcp) return StageResult::Pass;
  const uint32_t client = IpSource(packet);
  const uint16_t clientPort = SourcePort(packet);
  const uint32_t destination = IpDestination(packet);
  const uint16_t destinationPort = DestinationPort(packet);
  const uint64_t key = ClientKey(client, clientPort);

  uint32_t proxyAddress = 0;
  uint16_t proxyPort = 0;
  bool found = false;
  if (FSessionCount.load(std::memory_order_relaxed) != 0) {
    std::lock_guard lock(FSessionsLock);
    if (auto it = FSessions.find(key); it != FSessions.end()) {
      for (Session& s : it->second) {
        // The destination must match as well as the client. Otherwise a packet to another server
        // from the same client port would be sent to the proxy without a SYN having opened a
        // session for it.
        if (s.Destination != destination || s.DestinationPort != destinationPort || Idle(s, now))
          continue;
        s.LastUse = now;
        proxyAddress = s.ProxyAddress;
        proxyPort = s.ProxyPort;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    // Only a plain SYN opens a session (one with ECN or other flags reaches its destination).
    if (TcpFlags(packet) != kTcpFlagSyn || Excluded(destination)) return StageResult::Pass;
    const auto rule = FirstRule(client, destinationPort);
    if (!rule) return StageResult::Pass;
    proxyAddress = rule->RedirectAddress;
    proxyPort = rule->RedirectPort;
    // Taken only after Excluded and FirstRule have released their own locks, which keeps the three
    // locks from nesting.
    std::lock_guard lock(FSessionsLock);
    // This creates an empty group for a new client, which is why the refusal below has to erase it
    // again.
    auto& sessions = FSessions[key];
    // A connection from the same client address and port replaces an idle one, and any one
    // diverted to the same proxy address and port: at the proxy the two are one connection, so
    // the proxy's replies and its destination query belong to the newest.
    const size_t before = sessions.size();
    std::erase_if(sessions, [&](const Session& s) {
      return Idle(s, now) || (s.ProxyAddress == proxyAddress && s.ProxyPort == proxyPort);
    });
    FSessionCount -= before - sessions.size();
    // Checked after the removals, so a client replacing its own session still gets through at the
    // cap: with 65536 sessions, one removed leaves 65535 and the new one fits.
    if (FSessionCount >= FMaxSessions) {
      if (sessions.empty()) FSessions.erase(key);
      return StageResult::Pass;
    }
    // Appending keeps the group oldest first, the order FindDestination relies on.
    sessions.push_back({destination, destinationPort, proxyAddress, proxyPort, now});
    ++FSessionCount;
  }
  SetIpDestination(packet, proxyAddress);
  SetDestinationPort(packet, proxyPort);
  return StageResult::Handled;
}

StageResult ProxyRedirector::Reply(PacketBuffer& packet, uint32_t now) {
  if (!packet.HasTcp) return StageResult::Pass;
  const uint32_t proxyAddress = IpSource(packet);
  const uint16_t proxyPort = SourcePort(packet);
  uint32_t destination = 0;
  uint16_t destinationPort = 0;
  if (FSessionCount.load(std::memory_order_relaxed) == 0) return StageResult::Pass;
  {
    std::lock_guard lock(FSessionsLock);
    // A reply is addressed to the client, so its destination forms the key that Inbound built from
    // the source.
    auto it = FSessions.find(ClientKey(IpDestination(packet), DestinationPort(packet)));
    if (it == FSessions.end()) return StageResult::Pass;
    Session* session = nullptr;
    for (Session& s : it->second) {
      // At most one session can fit, because Inbound removes any other with the same proxy end
      // before adding one.
      if (s.ProxyAddress == proxyAddress && s.ProxyPort == proxyPort && !Idle(s, now)) {
        session = &s;
        break;
      }
    }
    if (!session) return StageResult::Pass;
    session->LastUse = now;
    destination = session->Destination;
    destinationPort = session->DestinationPort;
  }
  SetIpSource(packet, destination);
  SetSourcePort(packet, destinationPort);
  return StageResult::Handled;
}

void ProxyRedirector::Sweep(uint32_t now) {
  std::lock_guard lock(FSessionsLock);
  for (auto it = FSessions.begin(); it != FSessions.end();) {
    const size_t before = it->second.size();
    std::erase_if(it->second, [&](const Session& s) { return Idle(s, now); });
    // Subtracts exactly what was removed; a count left too high would use up the cap, and one at 0
    // too early would make both stages ignore live sessions.
    FSessionCount -= before - it->second.size();
    it = it->second.empty() ? FSessions.erase(it) : std::next(it);
  }
}

size_t ProxyRedirector::SessionCount() const {
  std::lock_guard lock(FSessionsLock);
  // FSessions.size() would give the number of clients, not of sessions.
  return FSessionCount;
}

}  // namespace zv::driver
