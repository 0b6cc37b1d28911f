// Port forwarding: the redirect filters and forwarding sessions of one adapter.
//
// A packet arriving on the adapter that matches a filter opens a session: its destination
// address (and port) become the filter's redirect address and port; what the local stack sends
// back through the adapter gets the public address and port again. The NAT engine opens sessions
// of the same kind (filter id 0) for active-mode FTP data connections.
//
// Locks: FFiltersLock guards the filters, FSessionsLock the sessions; never both at once. A
// session idle for more than kForwardingIdleSeconds is never matched and is freed by the sweep.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "driver/classification.h"
#include "driver/fragment_translations.h"
#include "driver/packet_buffer.h"
#include "protocol/redirector/zvndis_api.h"

namespace zv::driver {

inline constexpr uint32_t kForwardingIdleSeconds = 180;
// Above this many sessions on one adapter a new connection is not forwarded.
inline constexpr size_t kMaxForwardingSessions = 65536;
// Public ports of FTP data sessions the NAT engine hands out (host order).
inline constexpr uint16_t kFtpDataPortFirst = 40000;
inline constexpr uint16_t kFtpDataPortLast = 41999;

// Redirect filter flags: which tests a filter makes.
inline constexpr uint32_t kFilterSourceAddress = 0x01;
inline constexpr uint32_t kFilterDestinationAddress = 0x02;
inline constexpr uint32_t kFilterSourcePorts = 0x04;
inline constexpr uint32_t kFilterDestinationPorts = 0x08;
inline constexpr uint32_t kFilterProtocol = 0x10;

// One forwarding session; addresses and ports in network order. Ports are 0 for protocols
// other than TCP and UDP.
struct ForwardingSession {
  uint32_t RemoteAddress;
  uint32_t PublicAddress;
  uint16_t RemotePort;
  uint16_t PublicPort;
  uint8_t Protocol;
  uint32_t RedirectAddress;
  uint16_t RedirectPort;
  uint32_t LastUse;
  uint32_t FilterId;  // 0 for an FTP data session
};

class PortForwardingBlock {
 public:
  explicit PortForwardingBlock(size_t maxSessions = kMaxForwardingSessions)
      : FMaxSessions(maxSessions) {}

  // --- Commands ---------------------------------------------------------------------------------
  // Appends the filter unless one with its id is there (then nothing changes). Address, port and
  // protocol fields are kept only when their flag is set.
  void AddFilter(const ndisapi::FWDRV_REDIRECT_FILTER& filter);
  // Removes the filter and every session it opened; false when there is no such filter.
  bool RemoveFilter(uint32_t filterId);
  uint32_t FilterCount() const;
  // Writes up to room filters in list order (each without its adapter-handle word) at out,
  // 181 bytes apart; returns how many were written.
  uint32_t CopyFilters(uint8_t* out, uint32_t room) const;
  // The public address and port of the first session of that remote address and protocol (and,
  // for TCP and UDP, remote port).
  struct PublicEnd {
    uint32_t Address;
    uint16_t Port;
  };
  std::optional<PublicEnd> FindPublicEnd(uint32_t remoteAddress, uint16_t remotePort,
                                         uint8_t protocol, uint32_t now) const;

  // Opens a session (the NAT engine's FTP data connections use this). false above the cap.
  bool OpenSession(const ForwardingSession& session);

  // --- Stages -----------------------------------------------------------------------------------
  // A packet from the adapter: a session's or a filter's packet gets the redirect destination.
  StageResult Inbound(PacketBuffer& packet, uint32_t now);
  // A packet the stack sends through the adapter: a session's reply gets the public source.
  StageResult Reply(PacketBuffer& packet, uint32_t now);
  // Frees every idle session; appends the public port (host order) of each freed FTP data
  // session with a port from kFtpDataPortFirst to kFtpDataPortLast to releasedFtpPorts.
  void Sweep(uint32_t now, std::vector<uint16_t>& releasedFtpPorts);

  size_t SessionCount() const;

 private:
  // Both directions look a session up by a 5-tuple: (remote address, local address, protocol,
  // remote port, local port), the local end being the public one inbound and the redirect one
  // in replies.
  struct Key {
    uint32_t Remote;
    uint32_t Local;
    uint16_t RemotePort;
    uint16_t LocalPort;
    uint8_t Protocol;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  using SessionList = std::list<ForwardingSession>;
  using Index = std::unordered_map<Key, std::vector<SessionList::iterator>, KeyHash>;

  static Key InboundKey(const ForwardingSession& s) {
    return {s.RemoteAddress, s.PublicAddress, s.RemotePort, s.PublicPort, s.Protocol};
  }
  static Key ReplyKey(const ForwardingSession& s) {
    return {s.RemoteAddress, s.RedirectAddress, s.RemotePort, s.RedirectPort, s.Protocol};
  }
  static bool Idle(const ForwardingSession& s, uint32_t now) {
    return now - s.LastUse > kForwardingIdleSeconds;
  }
  // The first live session under key; caller holds FSessionsLock.
  ForwardingSession* Find(const Index& index, const Key& key, uint32_t now) const;
  // Unlinks the session from both indexes and the list; caller holds FSessionsLock.
  SessionList::iterator Erase(SessionList::iterator session);
  bool Matches(const ndisapi::FWDRV_REDIRECT_FILTER& f, PacketBuffer& packet) const;
  // An ICMP error about a session's flow, turned for the other side (Handled), or Pass.
  StageResult TurnFlowError(PacketBuffer& packet, bool inbound, uint32_t now);
  StageResult Run(PacketBuffer& packet, bool inbound, uint32_t now);
  // The stages for a packet that carries its ports (or no piece of a datagram).
  StageResult ForwardInbound(PacketBuffer& packet, uint32_t now);
  StageResult ReplyOfSession(PacketBuffer& packet, uint32_t now);
  // Later pieces of a fragmented datagram follow the first (true: translated).
  bool FollowFirstPiece(PacketBuffer& packet, bool inbound);
  void RememberFirstPiece(PacketBuffer& packet, bool inbound, uint32_t source,
                          uint32_t destination);
  std::optional<ndisapi::FWDRV_REDIRECT_FILTER> WinningFilter(PacketBuffer& packet) const;

  const size_t FMaxSessions;

  mutable std::mutex FFiltersLock;  // guards FFilters
  std::vector<ndisapi::FWDRV_REDIRECT_FILTER> FFilters;  // in the order added
  // How many filters and sessions there are, stored under their locks and read without them, so
  // a frame takes no lock while the block is empty.
  std::atomic<size_t> FFilterCount{0};
  std::atomic<size_t> FSessionCount{0};

  FragmentTranslations FFragments;   // pieces of datagrams the sessions translated

  mutable std::mutex FSessionsLock;  // guards FSessions, FByPublic, FByRedirect
  SessionList FSessions;             // in the order opened
  Index FByPublic;
  Index FByRedirect;
};

// The redirect port of a new session: the single port of a one-port redirect range; otherwise
// the redirect start plus the packet's offset into the filter's destination port range. Without
// a destination range, or when the offset would run past port 65535, the redirect start.
uint16_t RedirectPortFor(const ndisapi::FWDRV_REDIRECT_FILTER& filter, uint16_t destinationPort);

}  // namespace zv::driver
