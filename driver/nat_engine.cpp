/*
 * Translates IPv4 packets between private hosts and public addresses. Run is the path of each
 * packet: it redirects DNS, filters by role, blocked address and dial-up state, calls a handler by
 * protocol, and sends the packet through another adapter where load balancing or dial-up asks for
 * it. TCP, UDP and ICMP queries open a mapping on the way out when none exists; GRE relies on one
 * made from the PPTP control connection. Inbound handlers find the mapping by public port and
 * check the peer. Mappings are used under their table's lock, and OnSecondTimer ages them.
 */
#include "driver/nat_engine.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "driver/adapter_binding.h"
#include "driver/nat_ftp.h"
#include "driver/packet_fields.h"
#include "driver/packet_parser.h"
#include "driver/zvndis.h"

namespace zv::driver {

namespace api = ndisapi;

namespace {

constexpr uint8_t kIpProtocolGre = 47;
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kFtpControlPort = 21;
constexpr uint16_t kFtpDataPort = 20;
constexpr uint16_t kPptpPort = 1723;
constexpr uint8_t kTcpBareSyn = 0x02;
// The More Fragments bit (0x2000) and the 13 offset bits (0x1FFF); a datagram that is not
// fragmented has all of them at zero.
constexpr uint16_t kMoreFragmentsAndOffset = 0x3FFF;
constexpr uint16_t kMaxIpLength = 1500;  // when the adapter told no frame size
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The load and store helpers copy bytes because packet fields can lie at any alignment. They keep
// the packet's byte order; only the Be variants convert.
uint32_t Load32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, 4);
  return value;
}
void Store32(uint8_t* p, uint32_t value) { std::memcpy(p, &value, 4); }
uint16_t Load16(const uint8_t* p) {
  uint16_t value;
  std::memcpy(&value, p, 2);
  return value;
}
void Store16(uint8_t* p, uint16_t value) { std::memcpy(p, &value, 2); }
uint32_t LoadBe32(const uint8_t* p) { return ntohl(Load32(p)); }

// True when sequence number a comes after b, modulo 2^32.
bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// What FTP rewrites moved the host's sequence number seq by: a segment past the last rewritten
// one by everything so far, that segment and older (retransmitted) ones by what came before it.
int32_t OutboundDelta(const NatMapping& m, uint32_t seq) {
  // With CorrectionSequence 1000, DeltaBefore 0 and DeltaAfter 2, a segment at 1000 stays at 1000
  // and one at 1025 leaves as 1027.
  return After(seq, m.CorrectionSequence) ? m.DeltaAfter : m.DeltaBefore;
}

// The same for an acknowledgement number the server sent (its numbering, past the rewrites).
int32_t InboundDelta(const NatMapping& m, uint32_t ack) {
  // DeltaBefore is taken off first, because CorrectionSequence is in the host's numbering and ack
  // is not. With CorrectionSequence 1000, DeltaBefore 0 and DeltaAfter 2, an ack of 1027 selects 2
  // and the caller turns it back to 1025.
  return After(ack - static_cast<uint32_t>(m.DeltaBefore), m.CorrectionSequence) ? m.DeltaAfter
                                                                                   : m.DeltaBefore;
}

uint32_t SourceOf(PacketBuffer& p) { return Load32(p.Ip() + 12); }
uint32_t DestinationOf(PacketBuffer& p) { return Load32(p.Ip() + 16); }

// Not in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 (address in network order).
bool IsPublic(uint32_t address) {
  const uint32_t a = ntohl(address);
  return (a & 0xFF000000) != 0x0A000000 && (a & 0xFFF00000) != 0xAC100000 &&
         (a & 0xFFFF0000) != 0xC0A80000;
}

bool Matches(const api::IP_ADDRESS_V4& entry, uint32_t address) {
  // Type 1 compares under a mask. Both sides are masked, so host bits left set in the entry make
  // no difference.
  if (entry.Type == 1) return (entry.Address & entry.Mask) == (address & entry.Mask);
  if (entry.Type != 2) return false;
  uint8_t a[4], low[4], high[4];
  std::memcpy(a, &address, 4);
  std::memcpy(low, &entry.Address, 4);
  std::memcpy(high, &entry.Mask, 4);
  // Type 2 is a range with its upper end in Mask. Each octet has to lie within its own two bounds:
  // with last octets 5 and 20, an address ending in 30 fails whatever its other octets are.
  for (int i = 0; i < 4; ++i)
    if (a[i] < low[i] || a[i] > high[i]) return false;
  return true;
}

uint16_t FrameSizeOf(const AdapterBinding& binding) {
  uint8_t address[6];
  uint16_t frameSize;
  binding.AddressAndFrameSize(address, frameSize);
  return frameSize ? frameSize : kMaxIpLength;
}

uint32_t DefaultTick() {
  // steady_clock does not jump when the system time is set. Cut to 32 bits, the count wraps after
  // about 49.7 days, so two ticks are to be compared by their unsigned difference.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Checksums moved with every field changed (packet_fields.h); what is left is the bookkeeping.
void Finish(PacketBuffer& packet, NatMapping& mapping, std::atomic<uint64_t>& counter) {
  // The counter is atomic because handlers of different protocols add to it under different locks.
  // The countdown is not, so the caller must hold the lock of the table that owns the mapping.
  counter += packet.Record.Length;
  mapping.Countdown = kNatIdleSeconds;
}

// Adds delta to the sequence-space number at field in the TCP header, moving the checksum too.
void AddToNumber(PacketBuffer& packet, uint8_t* field, int32_t delta) {
  // Read before the change, since the checksum update needs both the old and the new number.
  const uint32_t old = Load32(field);
  AddToBe32(field, delta);
  UpdateTransportChecksum32(packet, old, Load32(field));
}

// The SACK blocks (option 5) of a TCP header carry the server's numbers as the acknowledgement
// does, and move back with it. Options whose length runs past the header end the walk.
void TurnBackSackBlocks(const NatMapping& m, PacketBuffer& packet, uint32_t segmentLength) {
  uint8_t* tcp = packet.Transport();
  // The upper four bits count 32-bit words: a value of 8 means a 32-byte header, so 12 bytes of
  // options follow the fixed 20.
  const uint32_t header = (tcp[12] >> 4) * 4u;
  if (header > segmentLength) return;
  for (uint32_t at = 20; at < header;) {
    const uint8_t kind = tcp[at];
    if (kind == 0) return;  // end of the list
    if (kind == 1) {        // no-op
      ++at;
      continue;
    }
    if (at + 1 >= header) return;
    const uint32_t length = tcp[at + 1];
    // The length includes the kind and length bytes, so anything under 2 is malformed, and 0 would
    // keep the walk at the same place for ever.
    if (length < 2 || at + length > header) return;
    // A block is two 4-byte edges, so a valid length is 2 + 8n: 10 for one block, 18 for two. Each
    // edge gets its own delta, because a block can begin before a rewritten command and end after
    // it.
    if (kind == 5 && length >= 10 && (length - 2) % 8 == 0) {
      for (uint32_t edge = at + 2; edge < at + length; edge += 4)
        if (const int32_t delta = InboundDelta(m, LoadBe32(tcp + edge)))
          AddToNumber(packet, tcp + edge, -delta);
    }
    at += length;
  }
}

}  // namespace

NatEngine::NatEngine(ZvNdis& driver, std::function<uint32_t()> tick)
    : FDriver(driver), FRoles(driver), FBalancer(FRoles, tick ? std::move(tick) : DefaultTick) {}

// --- The stage --------------------------------------------------------------------------------

StageResult NatEngine::Inbound(AdapterBinding& binding, PacketBuffer& packet) {
  return Run(binding, packet, true);
}

StageResult NatEngine::Outbound(AdapterBinding& binding, PacketBuffer& packet) {
  return Run(binding, packet, false);
}

// Taken is returned only when the packet was already sent or indicated from here, so the caller
// must not send it again. Pass does not prove the packet unchanged: RedirectDns may have replaced
// an address before one of the checks below ends the stage.
StageResult NatEngine::Run(AdapterBinding& binding, PacketBuffer& packet, bool inbound) {
  if (!packet.Ip()) return StageResult::Pass;
  // A broadcast frame is meant for the adapter's own segment, so it is not translated.
  if (!inbound && std::memcmp(packet.Frame(), kBroadcast, 6) == 0) return StageResult::Pass;
  const NatRole role = FRoles.Of(binding);
  // This comes before the NAT address check, because a private-side adapter can have a DNS server
  // configured and no NAT address, and its packets would leave the stage there.
  if (role.NatClient && role.DnsServer != 0 && packet.HasUdp &&
      RedirectDns(binding, role, packet, inbound))
    return StageResult::Taken;

  const bool balancing = FBalancer.Enabled();
  // An adapter without a NAT address takes part only under load balancing, and then only for
  // packets whose far end is public: the source on the way in, the destination on the way out.
  // Traffic between private hosts stays as it is.
  if (role.NatAddress == 0 &&
      !(balancing && IsPublic(inbound ? SourceOf(packet) : DestinationOf(packet))))
    return StageResult::Pass;
  bool dialUp;
  {
    // The flag is copied so that FDialUpLock is not held while the handlers take their table
    // locks.
    std::lock_guard lock(FDialUpLock);
    dialUp = FDialUp;
  }
  // Without dial-up only the outbound direction is checked, where the source is the sending host.
  // A match skips the translation; nothing is dropped here.
  if ((!inbound || dialUp) && IsBlocked(SourceOf(packet))) return StageResult::Pass;
  if (!balancing && !dialUp) {
    // In plain NAT the machine's own packets already carry the public address and need no mapping,
    // and an inbound packet for another address cannot belong to a mapping made with this one.
    if (!inbound && SourceOf(packet) == role.NatAddress) return StageResult::Pass;
    if (inbound && DestinationOf(packet) != role.NatAddress) return StageResult::Pass;
  }

  // A datagram in pieces: the first carries the ports and is translated below; the later ones
  // follow it by its identification.
  const Piece piece = PieceOf(packet);
  // Saved before a handler overwrites one of them: later pieces still arrive with the untranslated
  // pair and are recalled by it.
  const uint32_t source = SourceOf(packet), destination = DestinationOf(packet);
  Verdict verdict;
  if (piece == Piece::Later) {
    verdict.Result = TranslateLaterPiece(packet, inbound);
  } else switch (packet.Record.Protocol) {
    case kIpProtocolIcmp:
      if (packet.HasIcmp)
        verdict = inbound ? IcmpInbound(binding, packet, balancing)
                          : IcmpOutbound(binding, role, packet, balancing);
      break;
    case kIpProtocolTcp:
      if (packet.HasTcp)
        verdict = inbound ? PortInbound(FTcp, binding, packet, balancing)
                          : TcpOutbound(binding, role, packet, balancing);
      break;
    case kIpProtocolUdp:
      if (packet.HasUdp)
        verdict = inbound ? PortInbound(FUdp, binding, packet, balancing)
                          : UdpOutbound(binding, role, packet, balancing);
      break;
    case kIpProtocolGre:
      // No parser flag is tested for GRE here, so its two handlers check the length themselves
      // before they read the header.
      verdict = inbound ? GreInbound(packet) : GreOutbound(role, packet, balancing);
      break;
    default: break;
  }
  // Under load balancing a first piece may leave by another adapter, which its later pieces
  // cannot follow: they are not remembered there.
  if (piece == Piece::First && !balancing && verdict.Result == StageResult::Handled) {
    // The handler has already written the new address, so it is read back from the packet: the
    // destination on the way in, the source on the way out.
    FFragments.Remember(inbound, source, destination, IpIdentification(packet),
                        packet.Record.Protocol, inbound ? DestinationOf(packet) : SourceOf(packet));
  }
  // When MoveTo names this same adapter no detour is needed, and the packet goes on with the
  // handler's result.
  if (balancing && verdict.MoveTo && verdict.MoveTo.get() != &binding) {
    if (inbound)
      verdict.MoveTo->IndicateUp(packet);
    else
      verdict.MoveTo->SendDown(packet);
    return StageResult::Taken;
  }

  // A dial-up connection carries the translated packets of the private side itself.
  if (role.NatClient && dialUp && SourceOf(packet) == role.NatAddress) {
    auto provider = FRoles.FirstWithNatAddress();
    if (provider) {
      {
        // Both addresses are copied under one lock, so a SetProviderToNAT command cannot change
        // them halfway. The lock ends before SendDown.
        std::lock_guard lock(FDialUpLock);
        std::memcpy(packet.Frame(), FDialUpRemote, 6);
        std::memcpy(packet.Frame() + 6, FDialUpLocal, 6);
      }
      provider->SendDown(packet);
      return StageResult::Taken;
    }
  }
  return verdict.Result;
}

// A later piece has no ports and no transport checksum of its own, so only its address is
// replaced. It passes untouched if the first piece was not translated, has not come yet, lost its
// slot to another datagram or is older than kLifetime.
StageResult NatEngine::TranslateLaterPiece(PacketBuffer& packet, bool inbound) {
  const auto address = FFragments.Recall(inbound, SourceOf(packet), DestinationOf(packet),
                                         IpIdentification(packet), packet.Record.Protocol);
  if (!address) return StageResult::Pass;
  if (inbound) {
    SetIpDestination(packet, *address);
    FBytesToPrivate += packet.Record.Length;
  } else {
    SetIpSource(packet, *address);
    FBytesToPublic += packet.Record.Length;
  }
  return StageResult::Handled;
}

// On the private adapter a host's query arrives inbound and its reply leaves outbound. Returns
// true only when the query was sent through the dial-up provider; a packet that was merely
// readdressed returns false, so that Run carries on with it.
bool NatEngine::RedirectDns(AdapterBinding& /*binding*/, const NatRole& role,
                            PacketBuffer& packet, bool inbound) {
  uint8_t* udp = packet.Transport();
  const uint32_t udpLength = packet.IpTotalLength - packet.IpHeaderLength;
  if (udpLength < 8 + 2) return false;  // no DNS id
  const uint16_t dnsId = Load16(udp + 8);
  if (inbound && ReadBe16(udp + 2) == kDnsPort) {
    // Remember needs the server the host asked for, so it has to run before SetIpDestination
    // replaces that address.
    FDns.Remember(SourceOf(packet), Load16(udp), dnsId, DestinationOf(packet));
    SetIpDestination(packet, role.DnsServer);
    bool dialUp;
    uint8_t local[6], remote[6];
    {
      // Flag and addresses are taken in one go, so they belong to the same dial-up state, and the
      // lock is free again before SendDown. If no provider is found, the query continues on its
      // normal way with the new destination.
      std::lock_guard lock(FDialUpLock);
      dialUp = FDialUp;
      std::memcpy(local, FDialUpLocal, 6);
      std::memcpy(remote, FDialUpRemote, 6);
    }
    if (dialUp) {
      if (auto provider = FRoles.FirstWithNatAddress()) {
        std::memcpy(packet.Frame(), remote, 6);
        std::memcpy(packet.Frame() + 6, local, 6);
        provider->SendDown(packet);
        return true;
      }
    }
  } else if (!inbound && ReadBe16(udp) == kDnsPort && SourceOf(packet) == role.DnsServer) {
    // Only the configured server's answers, and only to a query we redirected.
    if (auto server = FDns.Recall(DestinationOf(packet), Load16(udp + 2), dnsId)) {
      // Resolvers expect the answer from the address they asked, so that address becomes the
      // source again. A reply without a remembered query keeps the configured server's address.
      SetIpSource(packet, *server);
    }
  }
  return false;
}

bool NatEngine::IsBlocked(uint32_t address) const {
  std::lock_guard lock(FBlockedLock);
  for (const auto& entry : FBlocked)
    if (Matches(entry, address)) return true;
  return false;
}

// --- Handler helpers --------------------------------------------------------------------------

NatMapping* NatEngine::OpenMapping(NatTable& table, uint8_t protocol, AdapterBinding& binding,
                                   const NatRole& role, const PacketBuffer& packet,
                                   uint16_t remotePort, uint16_t privatePort, Choice choice,
                                   std::shared_ptr<AdapterBinding>& chosen) {
  // The caller must hold the table's lock here and for as long as it uses the returned pointer,
  // because the mapping belongs to the table. chosen is filled only when a choice was asked for
  // and an adapter was found.
  const uint8_t* ip = packet.Frame() + packet.IpOffset;
  NatMapping m{};
  m.PrivateAddress = Load32(ip + 12);
  m.RemoteAddress = Load32(ip + 16);
  // Under load balancing this adapter may have no NAT address; the private address then stands in
  // until the chosen adapter's address replaces it below.
  m.PublicAddress = role.NatAddress ? role.NatAddress : m.PrivateAddress;
  m.RemotePort = remotePort;
  m.PrivatePort = privatePort;
  // The frame's addresses are kept for the way back: MoveInbound swaps them to return a reply to
  // the adapter the flow began on.
  std::memcpy(m.DestinationMac, packet.Frame(), 6);
  std::memcpy(m.SourceMac, packet.Frame() + 6, 6);
  m.Countdown = kNatIdleSeconds;
  if (choice != Choice::None) {
    // A destination in the role's preferred networks stays on this adapter and does not consult
    // the balancer. Otherwise a sticky choice is made from the address pair, while a balanced one
    // takes no account of it.
    if (InPreferredNetworks(role, m.RemoteAddress))
      chosen = FDriver.FindByHandle(binding.Handle());
    else if (choice == Choice::Sticky)
      chosen = FBalancer.StickyChoice(m.PrivateAddress, m.RemoteAddress);
    else
      chosen = FBalancer.BalancedChoice();
    if (chosen) {
      const uint32_t address = FRoles.Of(*chosen).NatAddress;
      if (address) m.PublicAddress = address;
    }
  }
  // PublicPort is not set above, so the log and the caller must read the stored mapping and not m.
  NatMapping* stored = table.Add(m);
  Log(protocol, *stored);
  return stored;
}

// The shared last step for outbound TCP, UDP and ICMP queries, run with the table's lock held.
// portField is the source port, or the identifier for ICMP. chosen is set only for a mapping
// opened by this packet; for a known one MoveOutbound finds the adapter.
NatEngine::Verdict NatEngine::Translate(AdapterBinding& binding, NatMapping& mapping,
                                        std::shared_ptr<AdapterBinding> chosen,
                                        PacketBuffer& packet, uint8_t* portField, bool balancing,
                                        bool countUnanswered) {
  Verdict verdict;
  // PublicPort is kept in host order, while RemotePort and PrivatePort stay in packet order.
  // Mixing the two breaks lookups and rewrites alike.
  SetTransportField(packet, portField, htons(mapping.PublicPort));
  if (balancing)
    verdict.MoveTo = MoveOutbound(binding, mapping, std::move(chosen), packet, countUnanswered);
  SetIpSource(packet, mapping.PublicAddress);
  Finish(packet, mapping, FBytesToPublic);
  verdict.Result = StageResult::Handled;
  return verdict;
}

// Readdresses the frame for the adapter that owns the mapping's public address: the destination
// becomes that adapter's gateway and the source its own MAC address. It only prepares the packet;
// Run does the sending. A null result leaves the packet on the current adapter.
std::shared_ptr<AdapterBinding> NatEngine::MoveOutbound(AdapterBinding& binding,
                                                        const NatMapping& mapping,
                                                        std::shared_ptr<AdapterBinding> chosen,
                                                        PacketBuffer& packet,
                                                        bool countUnanswered) {
  // A known mapping is tied to its line by its public address, so later packets follow the first
  // one even if the balancer would now choose differently.
  if (!chosen) chosen = FRoles.ByNatAddress(mapping.PublicAddress);
  if (chosen && chosen.get() != &binding) {
    const NatRole target = FRoles.Of(*chosen);
    uint16_t frameSize;
    std::memcpy(packet.Frame(), target.Gateway, 6);
    chosen->AddressAndFrameSize(packet.Frame() + 6, frameSize);
  }
  // TcpOutbound is the caller that asks for this count; UDP, ICMP queries and flow errors do not.
  // MoveInbound counts the traffic coming back for the same public address.
  if (countUnanswered && IsPublic(DestinationOf(packet)))
    FBalancer.CountUnanswered(mapping.PublicAddress);
  return chosen;
}

// The counterpart of MoveOutbound. The MAC address that sent the flow's first packet identifies
// the adapter it started on, and the stored pair is written the other way round so that the frame
// looks like an answer. A null owner leaves the packet where it arrived.
std::shared_ptr<AdapterBinding> NatEngine::MoveInbound(AdapterBinding& binding,
                                                       const NatMapping& mapping,
                                                       PacketBuffer& packet) {
  auto owner = FRoles.ByMac(mapping.SourceMac);
  if (owner && owner.get() != &binding) {
    std::memcpy(packet.Frame(), mapping.SourceMac, 6);
    std::memcpy(packet.Frame() + 6, mapping.DestinationMac, 6);
  }
  FBalancer.CountReceived(mapping.PublicAddress, packet.Record.Length,
                          IsPublic(SourceOf(packet)));
  return owner;
}

// Called with a table lock held, so FLogLock comes after it in the lock order. Without a NatLog
// event nothing is recorded, and at kLogCapacity the oldest record makes room.
void NatEngine::Log(uint8_t protocol, const NatMapping& mapping) {
  if (!FDriver.GlobalEventOf(GlobalEvent::NatLog)) return;
  api::PORT_NAT_DATA record{};
  record.Protocol = protocol;
  record.RemoteAddress = mapping.RemoteAddress;
  record.PrivateAddress = mapping.PrivateAddress;
  record.RemotePort = mapping.RemotePort;
  record.PrivatePort = mapping.PrivatePort;
  record.PublicPort = mapping.PublicPort;
  {
    std::lock_guard lock(FLogLock);
    if (FLog.size() >= kLogCapacity) FLog.pop_front();
    FLog.push_back(record);
  }
  // Signalled after the record is queued and the lock released, so a woken reader finds it with
  // GetLogEntry.
  FDriver.SignalGlobalEvent(GlobalEvent::NatLog);
}

// --- TCP --------------------------------------------------------------------------------------

NatEngine::Verdict NatEngine::TcpOutbound(AdapterBinding& binding, const NatRole& role,
                                          PacketBuffer& packet, bool balancing) {
  uint8_t* tcp = packet.Transport();
  const uint32_t source = SourceOf(packet), destination = DestinationOf(packet);
  const uint16_t sourcePort = Load16(tcp), destinationPort = Load16(tcp + 2);
  // Filled under the lock but handed over after it: refusing a session leads to
  // ReleaseFtpDataPort, which takes FTcp.Lock itself.
  std::vector<FtpDataSession> sessions;
  Verdict verdict;
  {
    std::lock_guard lock(FTcp.Lock);
    NatMapping* m = FTcp.Find(destination, source, destinationPort, sourcePort);
    std::shared_ptr<AdapterBinding> chosen;
    if (!m) {
      // Only a segment with SYN and no other flag opens a mapping. A segment from the middle of an
      // unknown connection is left untranslated.
      if (tcp[13] != kTcpBareSyn) return verdict;
      m = OpenMapping(FTcp, kIpProtocolTcp, binding, role, packet, destinationPort, sourcePort,
                      balancing ? Choice::Sticky : Choice::None, chosen);
    }
    if (ntohs(destinationPort) == kPptpPort) TrackPptpCall(*m, packet, balancing);
    // The rewrite must see the host's own sequence number, so it comes before the number is moved
    // below.
    if (ntohs(destinationPort) == kFtpControlPort) RewritePortCommand(binding, *m, packet, sessions);
    // The rewrite may have replaced the payload, so the header pointer is fetched again.
    tcp = packet.Transport();
    // This relies on the state the rewrite just stored: a command rewritten now sits exactly at
    // CorrectionSequence and so moves by DeltaBefore, not by its own change in length.
    if (const int32_t delta = OutboundDelta(*m, LoadBe32(tcp + 4)))
      AddToNumber(packet, tcp + 4, delta);
    verdict = Translate(binding, *m, chosen, packet, tcp, balancing, true);
  }
  // The pointer is loaded once and that value used throughout, as SetFtpDataForwarding may change
  // it meanwhile. A refused session gives its port back, which would otherwise stay taken.
  if (FtpDataForwarding* forwarding = FFtpForwarding.load()) {
    for (const auto& session : sessions)
      if (!forwarding->AddFtpDataSession(binding, session))
        ReleaseFtpDataPort(ntohs(session.PublicPort));
  }
  return verdict;
}

// Runs under FTcp.Lock and then takes FGre.Lock, so no code may take the two in the opposite
// order. The size test covers the fields read below, the last of which ends at byte 13.
void NatEngine::TrackPptpCall(const NatMapping& mapping, PacketBuffer& packet, bool balancing) {
  const std::span<uint8_t> payload = TcpPayload(packet);
  // A control message (type 1) that is an outgoing-call request (7).
  if (payload.size() <= 16 || ReadBe16(payload.data() + 2) != 1 ||
      ReadBe16(payload.data() + 8) != 7)
    return;
  // RemotePort stays 0, the same value GreOutbound searches with.
  NatMapping call{};
  call.RemoteAddress = mapping.RemoteAddress;
  call.PrivateAddress = mapping.PrivateAddress;
  call.PrivatePort = Load16(payload.data() + 12);
  // Under load balancing the call has to use the public address picked for its control connection.
  // Otherwise the address stays 0 and GreOutbound takes the role's.
  if (balancing) {
    call.PublicAddress = mapping.PublicAddress;
    std::memcpy(call.SourceMac, mapping.SourceMac, 6);
    std::memcpy(call.DestinationMac, mapping.DestinationMac, 6);
  }
  call.Countdown = kNatIdleSeconds;
  std::lock_guard lock(FGre.Lock);
  // A request sent again keeps the call's public id.
  if (NatMapping* known =
          FGre.Find(call.RemoteAddress, call.PrivateAddress, call.RemotePort, call.PrivatePort)) {
    known->Countdown = kNatIdleSeconds;
    return;
  }
  FGre.Add(call);
}

// Puts the mapping's public address and a port from FFtpPorts into an FTP PORT command and records
// how far the change in length shifts the rest of the stream. FTcp.Lock must be held: it guards
// the mapping and, as in ReleaseFtpDataPort, the ports.
void NatEngine::RewritePortCommand(AdapterBinding& binding, NatMapping& mapping,
                                   PacketBuffer& packet, std::vector<FtpDataSession>& sessions) {
  // A fragment keeps its length: the rest of its datagram follows at fixed offsets.
  if (ReadBe16(packet.Ip() + 6) & kMoreFragmentsAndOffset) return;
  const std::span<uint8_t> payload = TcpPayload(packet);
  if (payload.size() <= 5 || std::memcmp(payload.data(), "PORT ", 5) != 0) return;
  const auto command = ParsePortCommand(payload);
  if (!command) return;
  const uint32_t seq = LoadBe32(packet.Transport() + 4);
  const auto rewrite = [&](uint16_t port, size_t& length) {
    char text[kMaxPortCommandLength];
    length = FormatPortCommand(mapping.PublicAddress, port, text);
    return ReplacePayloadPrefix(packet, command->Length,
                                std::span(reinterpret_cast<const uint8_t*>(text), length),
                                FrameSizeOf(binding));
  };
  size_t length;
  // FtpCommandLength is nonzero once a command was rewritten; before that CorrectionSequence means
  // nothing. A retransmission must not take a new port, since the text could differ from bytes the
  // server already has and the shift would be counted twice.
  if (mapping.FtpCommandLength != 0 && !After(seq, mapping.CorrectionSequence)) {
    // A copy of the last rewritten segment gets the same text, port and length again; an older
    // segment was already taken by the server and leaves as it is.
    if (seq == mapping.CorrectionSequence && command->Length == mapping.FtpCommandLength)
      rewrite(mapping.FtpPort, length);
    return;
  }
  // All data ports taken: the command leaves as it is rather than with a port in use.
  const auto port = FFtpPorts.Take();
  if (!port) return;
  // If the new text cannot be put in, the port goes back and the correction fields stay as they
  // were, since the stream has not shifted.
  if (!rewrite(*port, length)) {
    FFtpPorts.Release(*port);
    return;
  }
  // The segment's own number moves by what came before it; the following ones by this too.
  mapping.CorrectionSequence = seq;
  // A first command of 25 bytes that becomes 27 gives DeltaBefore 0 and DeltaAfter 2. A second one
  // of 25 bytes that becomes 24 gives DeltaBefore 2 and DeltaAfter 1. The old DeltaAfter must be
  // saved before it is changed.
  mapping.DeltaBefore = mapping.DeltaAfter;
  mapping.DeltaAfter += static_cast<int32_t>(length) - static_cast<int32_t>(command->Length);
  mapping.FtpCommandLength = static_cast<uint16_t>(command->Length);
  mapping.FtpPort = *port;
  // With no forwarding installed nothing will use the port, so it is free again at once.
  if (!FFtpForwarding.load()) {
    FFtpPorts.Release(*port);
    return;
  }
  // SourceOf still gives the host's private address here, because Translate replaces it only after
  // this call. The session carries its ports in network order, hence the conversions.
  sessions.push_back({DestinationOf(packet), htons(kFtpDataPort), mapping.PublicAddress,
                      htons(*port), kIpProtocolTcp, SourceOf(packet),
                      htons(command->ClientPort)});
}

// TCP and UDP keep their ports at the same offsets.
NatEngine::Verdict NatEngine::PortInbound(NatTable& table, AdapterBinding& binding,
                                          PacketBuffer& packet, bool balancing) {
  uint8_t* header = packet.Transport();
  Verdict verdict;
  std::lock_guard lock(table.Lock);
  NatMapping* m = table.AtPublicPort(ReadBe16(header + 2));
  // The public port picks the mapping, but the sender must also be the peer it was opened for, by
  // address and port. A packet from anyone else is not translated.
  if (!m || m->RemoteAddress != SourceOf(packet) || m->RemotePort != Load16(header))
    return verdict;
  SetIpDestination(packet, m->PrivateAddress);
  SetDestinationPort(packet, m->PrivatePort);
  // The peer acknowledges the bytes it saw: FTP rewrites moved them by the delta.
  if (packet.HasTcp && m->FtpCommandLength != 0) {
    // The delta is subtracted because the host knows nothing of the rewrites: it must see
    // acknowledgements in its own numbering, or it would take them for bytes it has not sent.
    if (const int32_t delta = InboundDelta(*m, LoadBe32(header + 8)))
      AddToNumber(packet, header + 8, -delta);
    TurnBackSackBlocks(*m, packet, packet.IpTotalLength - packet.IpHeaderLength);
  }
  if (balancing) verdict.MoveTo = MoveInbound(binding, *m, packet);
  Finish(packet, *m, FBytesToPrivate);
  verdict.Result = StageResult::Handled;
  return verdict;
}

// --- UDP --------------------------------------------------------------------------------------

NatEngine::Verdict NatEngine::UdpOutbound(AdapterBinding& binding, const NatRole& role,
                                          PacketBuffer& packet, bool balancing) {
  uint8_t* udp = packet.Transport();
  const uint32_t source = SourceOf(packet), destination = DestinationOf(packet);
  const uint16_t sourcePort = Load16(udp), destinationPort = Load16(udp + 2);
  Verdict verdict;
  // Held until Translate returns, since m points into the table and its countdown is renewed
  // there.
  std::lock_guard lock(FUdp.Lock);
  NatMapping* m = FUdp.Find(destination, source, destinationPort, sourcePort);
  std::shared_ptr<AdapterBinding> chosen;
  // UDP has no opening handshake, so whichever outbound datagram finds no mapping opens one.
  if (!m) {
    // DNS stays with the adapter the protocol chose: its server answers on that line.
    const bool balance = balancing && ntohs(destinationPort) != kDnsPort;
    m = OpenMapping(FUdp, kIpProtocolUdp, binding, role, packet, destinationPort, sourcePort,
                    balance ? Choice::Sticky : Choice::None, chosen);
  }
  return Translate(binding, *m, chosen, packet, udp, balancing, false);
}

// --- ICMP -------------------------------------------------------------------------------------

NatEngine::Verdict NatEngine::IcmpOutbound(AdapterBinding& binding, const NatRole& role,
                                           PacketBuffer& packet, bool balancing) {
  uint8_t* icmp = packet.Transport();
  Verdict verdict;
  const uint8_t type = icmp[0];
  // Destination unreachable (3) and time exceeded (11) report on another packet and have no
  // identifier of their own, so they are handled through the packet they quote. Below, only
  // requests are translated: echo, timestamp, information and address mask.
  if (type == 3 || type == 11) return FlowErrorOutbound(binding, packet, balancing);
  if (type != 8 && type != 13 && type != 15 && type != 17) return verdict;
  const uint32_t source = SourceOf(packet), destination = DestinationOf(packet);
  const uint16_t identifier = Load16(icmp + 4);
  std::lock_guard lock(FIcmp.Lock);
  // ICMP has no ports, so the identifier fills both port places of the mapping. Translate then
  // replaces it as it would a source port.
  NatMapping* m = FIcmp.Find(destination, source, identifier, identifier);
  std::shared_ptr<AdapterBinding> chosen;
  if (!m) {
    m = OpenMapping(FIcmp, kIpProtocolIcmp, binding, role, packet, identifier, identifier,
                    balancing ? Choice::Balanced : Choice::None, chosen);
  }
  return Translate(binding, *m, chosen, packet, icmp + 4, balancing, false);
}

NatEngine::Verdict NatEngine::IcmpInbound(AdapterBinding& binding, PacketBuffer& packet,
                                          bool balancing) {
  uint8_t* icmp = packet.Transport();
  Verdict verdict;
  const uint8_t type = icmp[0];
  // The replies to the four request types of IcmpOutbound: 0 answers 8, 14 answers 13, 16 answers
  // 15 and 18 answers 17.
  if (type == 0 || type == 14 || type == 16 || type == 18) {
    std::lock_guard lock(FIcmp.Lock);
    NatMapping* m = FIcmp.AtPublicPort(ReadBe16(icmp + 4));
    // A reply carries just the one identifier, so the sender's address is all that is left to
    // check against the mapping.
    if (!m || m->RemoteAddress != SourceOf(packet)) return verdict;
    SetIpDestination(packet, m->PrivateAddress);
    SetTransportField(packet, icmp + 4, m->PrivatePort);
    if (balancing) verdict.MoveTo = MoveInbound(binding, *m, packet);
    Finish(packet, *m, FBytesToPrivate);
    verdict.Result = StageResult::Handled;
    return verdict;
  }
  uint32_t innerHeader;
  uint8_t* inner = QuotedHeader(packet, innerHeader);
  if (!inner) return verdict;
  if (QuotesFlow(inner)) return FlowErrorInbound(binding, packet, inner, innerHeader, balancing);
  // An error about one of our queries: the quoted header and query are turned back too.
  if (inner[9] != kIpProtocolIcmp) return verdict;
  uint8_t* innerIcmp = inner + innerHeader;
  if (innerIcmp[0] != 8 && innerIcmp[0] != 13 && innerIcmp[0] != 17) return verdict;
  std::lock_guard lock(FIcmp.Lock);
  NatMapping* m = FIcmp.AtPublicPort(ReadBe16(innerIcmp + 4));
  // The error may come from a router on the way, so its sender is not compared. What must match is
  // the destination of the quoted query, at offset 16 of its header.
  if (!m || m->RemoteAddress != Load32(inner + 16)) return verdict;
  // The quoted header's checksum moves with its address; the outer ICMP checksum covers the
  // quoted address, checksum and identifier, and moves with each.
  const uint32_t innerSource = Load32(inner + 12);
  const uint16_t innerChecksum = Load16(inner + 10);
  Store32(inner + 12, m->PrivateAddress);
  UpdateChecksum32(inner + 10, innerSource, m->PrivateAddress);
  UpdateTransportChecksum32(packet, innerSource, m->PrivateAddress);
  // Has to follow UpdateChecksum32, which writes the new header checksum that is read here.
  UpdateTransportChecksum16(packet, innerChecksum, Load16(inner + 10));
  SetTransportField(packet, innerIcmp + 4, m->PrivatePort);
  SetIpDestination(packet, m->PrivateAddress);
  // An error adds to the byte count but does not renew the countdown, so errors alone cannot keep
  // an idle mapping alive.
  FBytesToPrivate += packet.Record.Length;
  verdict.Result = StageResult::Handled;
  return verdict;
}

// An error about a packet that left translated (a port unreachable, a time exceeded on the way,
// a datagram too big for the path): it quotes the packet as it left, from the public address and
// port, and goes to the LAN host with the quote turned back, as the host sent it. Only the
// mapping's own peer and ports are taken, so an outsider cannot reach the host this way without
// knowing the flow.
NatEngine::Verdict NatEngine::FlowErrorInbound(AdapterBinding& binding, PacketBuffer& packet,
                                               uint8_t* inner, uint32_t innerHeader,
                                               bool balancing) {
  Verdict verdict;
  const uint8_t* quoted = inner + innerHeader;
  // QuotesFlow has already accepted the quote, so a protocol other than TCP is taken as UDP.
  NatTable& table = inner[9] == kIpProtocolTcp ? FTcp : FUdp;
  std::lock_guard lock(table.Lock);
  // The quoted packet is one that left through the NAT, so its source port is the public port and
  // its destination is the peer.
  NatMapping* m = table.AtPublicPort(ReadBe16(quoted));
  if (!m || Load32(inner + 12) != m->PublicAddress || Load32(inner + 16) != m->RemoteAddress ||
      Load16(quoted + 2) != m->RemotePort)
    return verdict;
  // true selects the quoted source, which is the host's end of a packet it sent. FlowErrorOutbound
  // passes false, as there the host is the quoted destination.
  SetQuotedEnd(packet, inner, innerHeader, true, m->PrivateAddress, m->PrivatePort);
  SetIpDestination(packet, m->PrivateAddress);
  if (balancing) verdict.MoveTo = MoveInbound(binding, *m, packet);
  FBytesToPrivate += packet.Record.Length;
  verdict.Result = StageResult::Handled;
  return verdict;
}

// An error from the LAN about a packet that came in translated (the host's port is closed, say):
// the quote names the host's address and port, which leave as the mapping's public ones, and the error
// leaves from the public address, so the peer can match it to its flow.
NatEngine::Verdict NatEngine::FlowErrorOutbound(AdapterBinding& binding, PacketBuffer& packet,
                                                bool balancing) {
  Verdict verdict;
  uint32_t innerHeader;
  uint8_t* inner = QuotedHeader(packet, innerHeader);
  if (!inner || !QuotesFlow(inner)) return verdict;
  const uint8_t* quoted = inner + innerHeader;
  NatTable& table = inner[9] == kIpProtocolTcp ? FTcp : FUdp;
  std::lock_guard lock(table.Lock);
  // The quoted packet travelled from the peer to the host, so its source is the remote end. That
  // gives the order Find expects: remote address, private address, remote port, private port.
  NatMapping* m =
      table.Find(Load32(inner + 12), Load32(inner + 16), Load16(quoted), Load16(quoted + 2));
  if (!m) return verdict;
  SetQuotedEnd(packet, inner, innerHeader, false, m->PublicAddress, htons(m->PublicPort));
  // With no chosen adapter passed, MoveOutbound finds the line by the mapping's public address, so
  // the error leaves by the same line as the flow.
  if (balancing) verdict.MoveTo = MoveOutbound(binding, *m, nullptr, packet, false);
  SetIpSource(packet, m->PublicAddress);
  FBytesToPublic += packet.Record.Length;
  verdict.Result = StageResult::Handled;
  return verdict;
}

// --- GRE (PPTP data) --------------------------------------------------------------------------

NatEngine::Verdict NatEngine::GreOutbound(const NatRole& role, PacketBuffer& packet,
                                          bool balancing) {
  Verdict verdict;
  // Eight bytes reach just past the 16-bit field at offset 6, the last one read or written here.
  if (packet.IpTotalLength < packet.IpHeaderLength + 8u) return verdict;
  uint8_t* gre = packet.Ip() + packet.IpHeaderLength;
  const uint32_t source = SourceOf(packet), destination = DestinationOf(packet);
  std::lock_guard lock(FGre.Lock);
  NatMapping* m = FGre.Find(destination, source, 0, Load16(gre + 6));
  if (!m) return verdict;
  WriteBe16(gre + 6, m->PublicPort);
  // The first address that is set wins: the call's own under load balancing, then the role's, and
  // with neither the source stays as it is.
  const uint32_t address =
      balancing && m->PublicAddress ? m->PublicAddress : (role.NatAddress ? role.NatAddress : source);
  SetIpSource(packet, address);
  FBytesToPublic += packet.Record.Length;
  m->Countdown = kNatIdleSeconds;
  verdict.Result = StageResult::Handled;
  return verdict;
}

NatEngine::Verdict NatEngine::GreInbound(PacketBuffer& packet) {
  Verdict verdict;
  if (packet.IpTotalLength < packet.IpHeaderLength + 8u) return verdict;
  uint8_t* gre = packet.Ip() + packet.IpHeaderLength;
  std::lock_guard lock(FGre.Lock);
  NatMapping* m = FGre.AtPublicPort(ReadBe16(gre + 6));
  if (!m || m->RemoteAddress != SourceOf(packet)) return verdict;
  SetIpDestination(packet, m->PrivateAddress);
  // PrivatePort was stored in packet order by TrackPptpCall, so it goes back without a swap,
  // whereas PublicPort needs WriteBe16 on the way out.
  Store16(gre + 6, m->PrivatePort);
  FBytesToPrivate += packet.Record.Length;
  m->Countdown = kNatIdleSeconds;
  verdict.Result = StageResult::Handled;
  return verdict;
}

// --- Timer ------------------------------------------------------------------------------------

void NatEngine::OnSecondTimer() {
  // Countdowns are counted in calls, so this has to run once a second; calling it more or less
  // often shortens or stretches the idle times.
  FBalancer.OnSecond();
  for (NatTable* table : {&FIcmp, &FUdp, &FTcp, &FGre}) {
    // One table is locked at a time, so packets of the other protocols are not held up and no lock
    // order arises between the tables.
    std::lock_guard lock(table->Lock);
    table->Sweep();
  }
  FDns.Sweep();
  FFragments.Sweep();
}

void NatEngine::SetFtpDataForwarding(FtpDataForwarding* forwarding) {
  // Null is allowed: RewritePortCommand then returns each port at once and TcpOutbound hands over
  // no sessions.
  FFtpForwarding = forwarding;
}

// Takes the port in host order, while FtpDataSession holds it in network order, so convert it
// first. Must not be called with FTcp.Lock held.
void NatEngine::ReleaseFtpDataPort(uint16_t port) {
  std::lock_guard lock(FTcp.Lock);
  FFtpPorts.Release(port);
}

// --- Commands ---------------------------------------------------------------------------------

bool NatEngine::OwnsCommand(uint32_t code) {
  namespace k = api::code;
  // NatStages::RunCommand asks here first, so a command added to NatEngine::RunCommand must be
  // listed here too or it is not reached that way.
  switch (code) {
    case k::SetProviderToNAT:
    case k::SetClientToNAT:
    case k::SetBlockedNATAddress:
    case k::RemoveBlockedNATAddress:
    case k::GetNATPortsTable:
    case k::GetNATPortsTableSize:
    case k::GetNATCounters:
    case k::GetLogEntry:
    case k::EnableWANLB:
    case k::AddWANLBConfiguration: return true;
    default: return false;
  }
}

// input and output must be at least as large as the command's records, which are copied whole;
// only GetNATPortsTable adapts to the output size. bytes is set by the commands that return data.
bool NatEngine::RunCommand(uint32_t code, AdapterBinding* adapter, std::span<const uint8_t> input,
                           std::span<uint8_t> output, uint32_t& bytes) {
  namespace k = api::code;
  // The shared pointer keeps the adapter alive until the command ends. An adapter whose handle is
  // no longer found fails the command, while a null adapter is allowed.
  std::shared_ptr<AdapterBinding> binding =
      adapter ? FDriver.FindByHandle(adapter->Handle()) : nullptr;
  if (adapter && !binding) return false;
  switch (code) {
    case k::SetProviderToNAT: {
      api::NAT_PROVIDER record;
      std::memcpy(&record, input.data(), sizeof(record));
      // The earlier provider address is cleared before the new one is set. Sent without an
      // adapter, the command does only this clearing.
      FRoles.ClearFirstNatAddress();
      if (!binding) return true;
      FRoles.Update(binding, [&](NatRole& role) { role.NatAddress = record.PublicAddress; });
      if (record.DialUp == 0) return true;
      auto links = std::make_unique<api::RAS_LINKS>();
      const uint32_t count = binding->CopyRasLinks(*links);
      for (uint32_t i = 0; i < count; ++i) {
        const api::RAS_LINK_INFO& link = links->RasLinks[i];
        // The address is read as four bytes at offset 584, so the buffer has to hold at least 588.
        if (link.ProtocolBufferLength < 588) continue;
        // The link's data holds the address in the opposite byte order to the record, so it is
        // swapped before the comparison.
        if (__builtin_bswap32(Load32(link.ProtocolBuffer + 584)) != record.PublicAddress) continue;
        std::lock_guard lock(FDialUpLock);
        std::memcpy(FDialUpLocal, link.LocalAddress, 6);
        std::memcpy(FDialUpRemote, link.RemoteAddress, 6);
        FDialUp = true;
        break;
      }
      return true;
    }
    case k::SetClientToNAT: {
      api::NAT_CLIENT record;
      std::memcpy(&record, input.data(), sizeof(record));
      if (!binding) return true;
      FRoles.Update(binding, [&](NatRole& role) {
        // A DnsServer of 0 leaves the adapter a client without DNS redirection, because Run tests
        // for it.
        role.DnsServer = record.DnsServer;
        role.NatClient = true;
      });
      return true;
    }
    case k::SetBlockedNATAddress:
    case k::RemoveBlockedNATAddress: {
      api::IP_ADDRESS_V4 entry;
      std::memcpy(&entry, input.data(), sizeof(entry));
      std::lock_guard lock(FBlockedLock);
      if (code == k::SetBlockedNATAddress) {
        FBlocked.push_back(entry);
        return true;
      }
      // Adding does not look for duplicates and this removes one match, so an entry set twice must
      // be removed twice. The loop ends after erase, which invalidates the iterator.
      for (auto it = FBlocked.begin(); it != FBlocked.end(); ++it) {
        if (it->Type == entry.Type && it->Address == entry.Address && it->Mask == entry.Mask) {
          FBlocked.erase(it);
          break;
        }
      }
      return true;
    }
    case k::GetNATPortsTableSize: {
      uint32_t count = 0;
      // Only TCP and UDP can be listed; another protocol reports a count of 0.
      NatTable* table = input[0] == kIpProtocolTcp ? &FTcp
                        : input[0] == kIpProtocolUdp ? &FUdp
                                                     : nullptr;
      if (table) {
        std::lock_guard lock(table->Lock);
        count = table->Count();
      }
      std::memcpy(output.data(), &count, 4);
      bytes = 4;
      return true;
    }
    case k::GetNATPortsTable: {
      const uint8_t protocol = input[0];
      NatTable* table = protocol == kIpProtocolTcp ? &FTcp
                        : protocol == kIpProtocolUdp ? &FUdp
                                                     : nullptr;
      if (!table) return true;
      const size_t capacity = output.size() / sizeof(api::PORT_NAT_DATA);
      size_t written = 0;
      std::lock_guard lock(table->Lock);
      table->ForEach([&](const NatMapping& m) {
        // The table can grow between the size command and this one. Records beyond the buffer are
        // skipped, and bytes tells how much was written.
        if (written == capacity) return;
        const api::PORT_NAT_DATA record{protocol,      m.RemoteAddress, m.PrivateAddress,
                                        m.RemotePort,  m.PrivatePort,   m.PublicPort};
        std::memcpy(output.data() + written * sizeof(record), &record, sizeof(record));
        ++written;
      });
      bytes = static_cast<uint32_t>(written * sizeof(api::PORT_NAT_DATA));
      return true;
    }
    case k::GetNATCounters: {
      const api::NAT_COUNT_DATA counters{FBytesToPublic.load(), FBytesToPrivate.load()};
      std::memcpy(output.data(), &counters, sizeof(counters));
      bytes = sizeof(counters);
      return true;
    }
    case k::GetLogEntry: {
      std::lock_guard lock(FLogLock);
      // Each call removes and returns one record, oldest first, so a reader repeats it until false
      // says that the log is empty.
      if (FLog.empty()) return false;
      std::memcpy(output.data(), &FLog.front(), sizeof(api::PORT_NAT_DATA));
      FLog.pop_front();
      bytes = sizeof(api::PORT_NAT_DATA);
      return true;
    }
    case k::EnableWANLB: {
      const bool on = input[0] != 0;
      FBalancer.Enable(on);
      // Switching balancing off also clears an address set by SetProviderToNAT, which has to be
      // sent again before plain NAT works.
      if (!on) FRoles.UpdateAll([](NatRole& role) { role.NatAddress = 0; });
      return true;
    }
    case k::AddWANLBConfiguration: {
      auto list = std::make_unique<api::LB_AdapterList>();
      std::memcpy(list.get(), input.data(), sizeof(*list));
      FBalancer.Install(*list);
      return true;
    }
    default: return false;
  }
}

// --- The hook ---------------------------------------------------------------------------------

StageResult NatStages::NatInbound(AdapterBinding& binding, PacketBuffer& packet) {
  // FNat may be null: packets then pass, the timer does nothing and commands are refused.
  return FNat ? FNat->Inbound(binding, packet) : StageResult::Pass;
}

StageResult NatStages::NatOutbound(AdapterBinding& binding, PacketBuffer& packet) {
  return FNat ? FNat->Outbound(binding, packet) : StageResult::Pass;
}

void NatStages::OnSecondTimer() {
  if (FNat) FNat->OnSecondTimer();
}

bool NatStages::RunCommand(uint32_t code, AdapterBinding* adapter, std::span<const uint8_t> input,
                           std::span<uint8_t> output, uint32_t& bytes) {
  // False can mean that the command is not a NAT command, that there is no engine, or that the
  // command failed; the caller cannot tell these apart.
  return FNat && NatEngine::OwnsCommand(code) && FNat->RunCommand(code, adapter, input, output, bytes);
}

}  // namespace zv::driver
