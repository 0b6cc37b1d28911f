/*
 * Rewrites packets passing one adapter so that traffic for a public end reaches a redirect host
 * and the replies appear to come from the public end. Inbound and Reply share Run, which tries
 * ICMP errors and later fragments first, then a session lookup; an inbound packet without a
 * session falls back to the filters and may open one. Each session sits in one list and in two
 * indexes, by public end and by redirect end, and all three change together under FSessionsLock.
 * Sweep must run regularly, because idle sessions count against the cap until it frees them.
 */
#include "driver/port_forwarding.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "driver/packet_fields.h"

namespace zv::driver {

namespace api = ndisapi;

namespace {

// A filter with this id can be added, listed and removed like the others, but WinningFilter passes
// over it, so it opens no session.
constexpr uint32_t kNeverChosenId = 0xFFFFFFFF;

// Both bounds are inclusive and all three values arrive in network order. They are converted
// before comparing because the raw values do not sort by port number on a little-endian machine,
// where port 256 reads as 1. A range whose low end is above its high end matches nothing.
bool InRange(uint16_t port, uint16_t low, uint16_t high) {
  const uint16_t p = ntohs(port);
  return ntohs(low) <= p && p <= ntohs(high);
}

}  // namespace

uint16_t RedirectPortFor(const api::FWDRV_REDIRECT_FILTER& filter, uint16_t destinationPort) {
  const uint16_t low = filter.RedirectPortLow;
  if (low == filter.RedirectPortHigh || !(filter.Flags & kFilterDestinationPorts)) return low;
  // Worked in 32 bits so that running past the last port shows up instead of wrapping. With a
  // redirect start of 8000 and destination ports from 80, a packet to 85 gets 8000 + 85 - 80 =
  // 8005. With a start of 65530 and an offset of 10 the sum is 65540, so the start itself is used.
  const uint32_t port = uint32_t{ntohs(low)} + ntohs(destinationPort) - ntohs(filter.DestPortLow);
  return port > 0xFFFF ? low : htons(static_cast<uint16_t>(port));
}

size_t PortForwardingBlock::KeyHash::operator()(const Key& k) const {
  uint64_t h = (uint64_t{k.Remote} << 32 | k.Local) * 0x9E3779B97F4A7C15ULL;
  // The three fields occupy separate bits: protocol in 0 to 7, local port in 8 to 23, remote port
  // in 24 to 39. The last step folds high bits into the low ones. Keys that collide are still told
  // apart by operator==, so a collision costs only time.
  h ^= (uint64_t{k.RemotePort} << 24 | uint64_t{k.LocalPort} << 8 | k.Protocol) *
       0xC2B2AE3D27D4EB4FULL;
  return static_cast<size_t>(h ^ (h >> 29));
}

// --- Filters ------------------------------------------------------------------------------------

void PortForwardingBlock::AddFilter(const api::FWDRV_REDIRECT_FILTER& filter) {
  // Starts zeroed, so a field whose flag is clear reads as 0 in CopyFilters whatever the caller
  // left in it. The adapter handle is not taken over either.
  api::FWDRV_REDIRECT_FILTER kept{};
  kept.FilterId = filter.FilterId;
  kept.Flags = filter.Flags;
  if (filter.Flags & kFilterSourceAddress) {
    kept.SourceAddressType = filter.SourceAddressType;
    kept.SourceAddress = filter.SourceAddress;
    kept.SourceMask = filter.SourceMask;
  }
  if (filter.Flags & kFilterDestinationAddress) {
    kept.DestAddressType = filter.DestAddressType;
    kept.DestAddress = filter.DestAddress;
    kept.DestMask = filter.DestMask;
  }
  if (filter.Flags & kFilterSourcePorts) {
    kept.SourcePortLow = filter.SourcePortLow;
    kept.SourcePortHigh = filter.SourcePortHigh;
  }
  if (filter.Flags & kFilterDestinationPorts) {
    kept.DestPortLow = filter.DestPortLow;
    kept.DestPortHigh = filter.DestPortHigh;
  }
  if (filter.Flags & kFilterProtocol) kept.Protocol = filter.Protocol;
  kept.RedirectAddress = filter.RedirectAddress;
  kept.RedirectPortLow = filter.RedirectPortLow;
  kept.RedirectPortHigh = filter.RedirectPortHigh;
  std::memcpy(kept.Reserved, filter.Reserved, sizeof(kept.Reserved));

  std::lock_guard lock(FFiltersLock);
  // The id is what RemoveFilter and the sessions refer to, so it has to stay unique in the list.
  // The check and the append share one lock hold, or two callers could both add the same id.
  for (const auto& f : FFilters)
    if (f.FilterId == kept.FilterId) return;
  FFilters.push_back(kept);
  FFilterCount = FFilters.size();
}

// The filter goes first, in its own lock scope, and its sessions after that, so the two locks are
// never nested. Sessions carry only the filter's id, hence the walk through the whole list.
bool PortForwardingBlock::RemoveFilter(uint32_t filterId) {
  {
    std::lock_guard lock(FFiltersLock);
    auto it = std::find_if(FFilters.begin(), FFilters.end(),
                           [&](const auto& f) { return f.FilterId == filterId; });
    if (it == FFilters.end()) return false;
    FFilters.erase(it);
    FFilterCount = FFilters.size();
  }
  std::lock_guard lock(FSessionsLock);
  for (auto it = FSessions.begin(); it != FSessions.end();)
    it = it->FilterId == filterId ? Erase(it) : std::next(it);
  return true;
}

uint32_t PortForwardingBlock::FilterCount() const {
  std::lock_guard lock(FFiltersLock);
  return static_cast<uint32_t>(FFilters.size());
}

// The buffer at out must hold room records. The handle word at the start of each record is skipped
// and keeps whatever the caller put there.
uint32_t PortForwardingBlock::CopyFilters(uint8_t* out, uint32_t room) const {
  constexpr size_t kHandle = sizeof(api::FWDRV_REDIRECT_FILTER::AdapterHandle);
  std::lock_guard lock(FFiltersLock);
  uint32_t written = 0;
  for (const auto& f : FFilters) {
    if (written == room) break;
    std::memcpy(out + size_t{written} * api::kRedirectFilterSize + kHandle,
                reinterpret_cast<const uint8_t*>(&f) + kHandle, sizeof(f) - kHandle);
    ++written;
  }
  return written;
}

// Every test whose flag is set must pass, so a filter without flags matches every packet. A port
// test fails for a packet that carries no ports, whatever range the filter names.
bool PortForwardingBlock::Matches(const api::FWDRV_REDIRECT_FILTER& f, PacketBuffer& packet) const {
  if ((f.Flags & kFilterSourceAddress) &&
      !NetworkMatches(f.SourceAddressType, f.SourceAddress, f.SourceMask, IpSource(packet)))
    return false;
  if ((f.Flags & kFilterDestinationAddress) &&
      !NetworkMatches(f.DestAddressType, f.DestAddress, f.DestMask, IpDestination(packet)))
    return false;
  if ((f.Flags & kFilterProtocol) && f.Protocol != packet.Record.Protocol) return false;
  if (f.Flags & (kFilterSourcePorts | kFilterDestinationPorts)) {
    if (!HasPorts(packet)) return false;
    if ((f.Flags & kFilterSourcePorts) &&
        !InRange(SourcePort(packet), f.SourcePortLow, f.SourcePortHigh))
      return false;
    if ((f.Flags & kFilterDestinationPorts) &&
        !InRange(DestinationPort(packet), f.DestPortLow, f.DestPortHigh))
      return false;
  }
  return true;
}

// The lowest id wins, not the oldest filter: if ids 7, 3 and 5 all match, 3 is chosen. Comparing
// ids first spares the packet tests for filters that could not win anyway. The result is a copy
// because a pointer into FFilters could dangle once the lock is released.
std::optional<api::FWDRV_REDIRECT_FILTER> PortForwardingBlock::WinningFilter(
    PacketBuffer& packet) const {
  std::lock_guard lock(FFiltersLock);
  const api::FWDRV_REDIRECT_FILTER* best = nullptr;
  for (const auto& f : FFilters)
    if (f.FilterId != kNeverChosenId && (!best || f.FilterId < best->FilterId) &&
        Matches(f, packet))
      best = &f;
  if (!best) return std::nullopt;
  return *best;
}

// --- Sessions -----------------------------------------------------------------------------------

ForwardingSession* PortForwardingBlock::Find(const Index& index, const Key& key,
                                             uint32_t now) const {
  auto it = index.find(key);
  if (it == index.end()) return nullptr;
  // Several sessions can share a key, for instance an idle one awaiting the sweep and its
  // successor, or two public ports redirected to the same end for one remote port. The one opened
  // first among those still live is taken.
  for (SessionList::iterator s : it->second)
    if (!Idle(*s, now)) return &*s;
  return nullptr;
}

// Both keys are computed again from the session, so its addresses, ports and protocol must not
// change after OpenSession; only LastUse may. The index entries go before the list node, since
// their stored iterators would otherwise dangle. Returns the next session, so callers can erase
// while walking.
PortForwardingBlock::SessionList::iterator PortForwardingBlock::Erase(SessionList::iterator s) {
  for (auto [index, key] : {std::pair{&FByPublic, InboundKey(*s)}, {&FByRedirect, ReplyKey(*s)}}) {
    auto it = index->find(key);
    if (it == index->end()) continue;
    std::erase(it->second, s);
    // An emptied entry is dropped, or the index would keep growing with every remote end ever
    // seen.
    if (it->second.empty()) index->erase(it);
  }
  auto next = FSessions.erase(s);
  FSessionCount = FSessions.size();
  return next;
}

bool PortForwardingBlock::OpenSession(const ForwardingSession& session) {
  std::lock_guard lock(FSessionsLock);
  // Idle sessions not yet swept count here too. On refusal nothing has been changed.
  if (FSessions.size() >= FMaxSessions) return false;
  // The indexes hold iterators into the list, which works because std::list keeps them valid while
  // other sessions come and go.
  auto s = FSessions.insert(FSessions.end(), session);
  FByPublic[InboundKey(session)].push_back(s);
  FByRedirect[ReplyKey(session)].push_back(s);
  FSessionCount = FSessions.size();
  return true;
}

std::optional<PortForwardingBlock::PublicEnd> PortForwardingBlock::FindPublicEnd(
    uint32_t remoteAddress, uint16_t remotePort, uint8_t protocol, uint32_t now) const {
  // Protocols 6 and 17 are TCP and UDP; for others the remote port argument is ignored.
  const bool ports = protocol == 6 || protocol == 17;
  std::lock_guard lock(FSessionsLock);
  // Neither index can answer this, as both keys need a local end the caller does not have, so the
  // list is scanned in opening order.
  for (const auto& s : FSessions)
    if (s.RemoteAddress == remoteAddress && s.Protocol == protocol &&
        (!ports || s.RemotePort == remotePort) && !Idle(s, now))
      return PublicEnd{s.PublicAddress, s.PublicPort};
  return std::nullopt;
}

// An ICMP error about a flow of a session (a datagram too big for the path, a closed port):
// the quote names the session's ends as they are on this side of the adapter and is turned to
// those on the other side, so the host the error reaches can match it to its flow. Inbound, the
// error is about a reply that left from the public end and goes to the redirect host; in replies,
// it is the redirect host's, about a packet that came in, and leaves from the public end.
StageResult PortForwardingBlock::TurnFlowError(PacketBuffer& packet, bool inbound, uint32_t now) {
  uint32_t innerHeader;
  uint8_t* inner = QuotedHeader(packet, innerHeader);
  if (!inner || !QuotesFlow(inner)) return StageResult::Pass;
  const uint8_t* quoted = inner + innerHeader;
  // The quoted datagram went from the local end to the remote one inbound, the other way back.
  const Key key = inbound ? Key{LoadU32(inner + 16), LoadU32(inner + 12), LoadU16(quoted + 2),
                                LoadU16(quoted), inner[9]}
                          : Key{LoadU32(inner + 12), LoadU32(inner + 16), LoadU16(quoted),
                                LoadU16(quoted + 2), inner[9]};
  // The new end is copied out under the lock and the packet is rewritten after it is released,
  // when the session may already be gone. LastUse is left alone, so an error does not keep a
  // session alive.
  uint32_t address;
  uint16_t port;
  {
    std::lock_guard lock(FSessionsLock);
    const ForwardingSession* s = Find(inbound ? FByPublic : FByRedirect, key, now);
    if (!s) return StageResult::Pass;
    address = inbound ? s->RedirectAddress : s->PublicAddress;
    port = inbound ? s->RedirectPort : s->PublicPort;
  }
  SetQuotedEnd(packet, inner, innerHeader, inbound, address, port);
  if (inbound)
    SetIpDestination(packet, address);
  else
    SetIpSource(packet, address);
  return StageResult::Handled;
}

StageResult PortForwardingBlock::Inbound(PacketBuffer& packet, uint32_t now) {
  return Run(packet, true, now);
}

StageResult PortForwardingBlock::Reply(PacketBuffer& packet, uint32_t now) {
  return Run(packet, false, now);
}

// Either way: an ICMP error about a session's flow and a later piece of a datagram follow their
// flow; anything else goes through the stage, and a first piece it translates is remembered for
// the pieces after it. Replies need a session; inbound packets may open one.
StageResult PortForwardingBlock::Run(PacketBuffer& packet, bool inbound, uint32_t now) {
  // The relaxed reads serve only as a hint to skip work; whatever is looked up afterwards is read
  // under its lock.
  const bool sessions = FSessionCount.load(std::memory_order_relaxed) != 0;
  if (!sessions && (!inbound || FFilterCount.load(std::memory_order_relaxed) == 0))
    return StageResult::Pass;
  if (sessions) {
    // Errors are tried before the stage because a filter without port tests could match the
    // error's own addresses and open a separate session for it.
    if (packet.HasIcmp && TurnFlowError(packet, inbound, now) == StageResult::Handled)
      return StageResult::Handled;
    if (FollowFirstPiece(packet, inbound)) return StageResult::Handled;
  }
  // Saved before the stage rewrites the packet, since later pieces arrive with these original
  // addresses.
  const uint32_t source = IpSource(packet), destination = IpDestination(packet);
  const StageResult result = inbound ? ForwardInbound(packet, now) : ReplyOfSession(packet, now);
  if (result == StageResult::Handled) RememberFirstPiece(packet, inbound, source, destination);
  return result;
}

// A piece of a datagram after the first carries no ports: it takes the address its first piece
// was given (when that piece was forwarded).
bool PortForwardingBlock::FollowFirstPiece(PacketBuffer& packet, bool inbound) {
  if (PieceOf(packet) != Piece::Later) return false;
  // The lookup uses the piece's addresses as they arrived, so it has to come before either address
  // is set. When nothing is remembered, the piece goes on to the ordinary stage.
  const auto address = FFragments.Recall(inbound, IpSource(packet), IpDestination(packet),
                                         IpIdentification(packet), packet.Record.Protocol);
  if (!address) return false;
  if (inbound)
    SetIpDestination(packet, *address);
  else
    SetIpSource(packet, *address);
  return true;
}

// A translated first piece of a datagram: its later pieces, which carry the addresses it had
// before (source, destination), will follow it.
void PortForwardingBlock::RememberFirstPiece(PacketBuffer& packet, bool inbound, uint32_t source,
                                             uint32_t destination) {
  if (PieceOf(packet) != Piece::First) return;
  FFragments.Remember(inbound, source, destination, IpIdentification(packet),
                      packet.Record.Protocol, inbound ? IpDestination(packet) : IpSource(packet));
}

StageResult PortForwardingBlock::ForwardInbound(PacketBuffer& packet, uint32_t now) {
  const bool ports = HasPorts(packet);
  // Filled in before the lookup because it also supplies the lookup key; it is stored only if no
  // session is found and a filter matches.
  ForwardingSession opened{};
  opened.RemoteAddress = IpSource(packet);
  opened.PublicAddress = IpDestination(packet);
  opened.RemotePort = ports ? SourcePort(packet) : 0;
  opened.PublicPort = ports ? DestinationPort(packet) : 0;
  opened.Protocol = packet.Record.Protocol;
  opened.LastUse = now;

  uint32_t redirectAddress;
  uint16_t redirectPort;
  bool found = false;
  // Sessions come before filters, so a running connection keeps its redirect end even when a
  // filter with a lower id is added later.
  if (FSessionCount.load(std::memory_order_relaxed) != 0) {
    std::lock_guard lock(FSessionsLock);
    if (ForwardingSession* s = Find(FByPublic, InboundKey(opened), now)) {
      s->LastUse = now;
      redirectAddress = s->RedirectAddress;
      redirectPort = s->RedirectPort;
      found = true;
    }
  }
  if (!found) {
    if (FFilterCount.load(std::memory_order_relaxed) == 0) return StageResult::Pass;
    const auto filter = WinningFilter(packet);
    if (!filter) return StageResult::Pass;
    opened.RedirectAddress = redirectAddress = filter->RedirectAddress;
    opened.RedirectPort = redirectPort = ports ? RedirectPortFor(*filter, opened.PublicPort) : 0;
    opened.FilterId = filter->FilterId;
    // The session must exist before the packet is changed. At the cap the packet passes with its
    // original destination, as a redirected one would have no way back for its replies.
    if (!OpenSession(opened)) return StageResult::Pass;
  }
  SetIpDestination(packet, redirectAddress);
  if (ports) SetDestinationPort(packet, redirectPort);
  return StageResult::Handled;
}

StageResult PortForwardingBlock::ReplyOfSession(PacketBuffer& packet, uint32_t now) {
  const bool ports = HasPorts(packet);
  // Seen from a reply, the remote end is the destination and the redirect host the source, the
  // reverse of an inbound packet. The order must agree with ReplyKey.
  const Key key{IpDestination(packet), IpSource(packet),
                static_cast<uint16_t>(ports ? DestinationPort(packet) : 0),
                static_cast<uint16_t>(ports ? SourcePort(packet) : 0), packet.Record.Protocol};
  uint32_t publicAddress;
  uint16_t publicPort;
  {
    std::lock_guard lock(FSessionsLock);
    ForwardingSession* s = Find(FByRedirect, key, now);
    if (!s) return StageResult::Pass;
    s->LastUse = now;
    publicAddress = s->PublicAddress;
    publicPort = s->PublicPort;
  }
  SetIpSource(packet, publicAddress);
  if (ports) SetSourcePort(packet, publicPort);
  return StageResult::Handled;
}

void PortForwardingBlock::Sweep(uint32_t now, std::vector<uint16_t>& releasedFtpPorts) {
  FFragments.Sweep();
  std::lock_guard lock(FSessionsLock);
  for (auto it = FSessions.begin(); it != FSessions.end();) {
    if (!Idle(*it, now)) {
      ++it;
      continue;
    }
    // Read before Erase destroys the session. The range constants are in host order, hence the
    // conversion.
    const uint16_t port = ntohs(it->PublicPort);
    if (it->FilterId == 0 && port >= kFtpDataPortFirst && port <= kFtpDataPortLast)
      releasedFtpPorts.push_back(port);
    it = Erase(it);
  }
}

size_t PortForwardingBlock::SessionCount() const {
  std::lock_guard lock(FSessionsLock);
  return FSessions.size();
}

}  // namespace zv::driver
