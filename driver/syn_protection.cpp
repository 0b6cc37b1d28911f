/*
 * Tracks half-open TCP connections on protected server ports and tightens the handling as their
 * number grows. OutboundAllowed records a connection when the server's SYN-ACK leaves, Inbound
 * removes it when the client acknowledges, and Tick picks each port's level, ages the entries and
 * hands out those that ran out. BuildForgedReset turns such an entry into a reset for the server.
 * FLock guards the ports and the entries, and each port's HalfOpen count has to follow the entries
 * added and removed.
 */
#include "driver/syn_protection.h"

#include <arpa/inet.h>

#include <cstring>

#include "driver/packet_fields.h"
#include "driver/packet_parser.h"

namespace zv::driver {

namespace {
constexpr uint8_t kSynAck = kTcpFlagSyn | kTcpFlagAck;
}

size_t SynProtection::KeyHash::operator()(const Key& k) const {
  uint64_t h = (uint64_t{k.Server} << 32 | k.Client) * 0x9E3779B97F4A7C15ULL;
  h ^= (uint64_t{k.ServerPort} << 16 | k.ClientPort) * 0xC2B2AE3D27D4EB4FULL;
  return static_cast<size_t>(h ^ (h >> 29));
}

// The caller must hold FLock and may use the pointer only while holding it, since RemovePort frees
// the record. If a port was added twice, the first record is the one used.
SynProtection::PortRecord* SynProtection::FindPort(uint16_t port) const {
  for (const auto& record : FPorts)
    if (record->Port == port) return record.get();
  return nullptr;
}

// Returns an index into the level arrays, not the level value; a value of 0 ends the levels in
// use. With two levels and thresholds 10 and 50, a count of 9 gives -1, 10 to 49 give 0, and 50 or
// more gives 1.
int SynProtection::LevelFor(const PortRecord& record, uint32_t count) {
  for (size_t i = 0; i < kSynLevels && record.LevelValue[i] != 0; ++i) {
    const bool last = i + 1 == kSynLevels || record.LevelValue[i + 1] == 0;
    if (record.Threshold[i] <= count && (last || count < record.Threshold[i + 1]))
      return static_cast<int>(i);
  }
  return -1;
}

// --- Commands -----------------------------------------------------------------------------------

void SynProtection::AddPort(const ndisapi::SYN_PORT& port) {
  auto record = std::make_unique<PortRecord>();
  record->Port = port.Port;
  std::memcpy(record->LevelValue, port.LevelValue, sizeof(record->LevelValue));
  std::memcpy(record->Threshold, port.LowerThreshold, sizeof(record->Threshold));
  std::memcpy(record->Lifetime, port.Lifetime, sizeof(record->Lifetime));
  std::memcpy(record->SynAckLimit, port.SynAckRetries, sizeof(record->SynAckLimit));
  std::lock_guard lock(FLock);
  FPorts.push_back(std::move(record));
  FPortCount = FPorts.size();
}

void SynProtection::RemovePort(uint16_t port) {
  std::lock_guard lock(FLock);
  for (auto it = FPorts.begin(); it != FPorts.end(); ++it) {
    if ((*it)->Port != port) continue;
    // Entries of the port are dropped without passing through Tick, so they never appear among the
    // expired ones.
    std::erase_if(FHalfOpen, [&](const auto& e) { return e.second.ServerPort == port; });
    FPorts.erase(it);
    break;
  }
  FPortCount = FPorts.size();
}

// Reports one port per call, so the caller repeats until it gets false. A level that changed twice
// between calls is reported once, with its latest value.
bool SynProtection::TakeChangedLevel(ndisapi::SYN_ATTACKER_DATA& out) {
  std::lock_guard lock(FLock);
  for (const auto& record : FPorts) {
    if (!record->Changed) continue;
    record->Changed = false;
    out.LevelValue = record->LevelValue[record->Level];
    out.Port = record->Port;
    return true;
  }
  return false;
}

// --- Stages -------------------------------------------------------------------------------------

bool SynProtection::OutboundAllowed(PacketBuffer& packet, uint32_t bindingHandle) {
  if (!packet.HasTcp || FPortCount.load(std::memory_order_relaxed) == 0) return true;
  // The server is the sender here and the receiver in Inbound; both build the key server first, so
  // the two directions meet in the same entry.
  const Key key{IpSource(packet), IpDestination(packet), SourcePort(packet),
                DestinationPort(packet)};
  const uint8_t flags = TcpFlags(packet);
  std::lock_guard lock(FLock);
  PortRecord* record = FindPort(key.ServerPort);
  if (!record) return true;
  if (auto it = FHalfOpen.find(key); it != FHalfOpen.end()) {
    HalfOpenEntry& entry = it->second;
    if (entry.State != kHalfOpenSynAckSent || flags != kSynAck) return true;
    // The first SYN-ACK was counted as 1 when the entry was made. With a limit of 3, the second
    // and third pass and the fourth is refused.
    return ++entry.SynAckCount <= record->SynAckLimit[record->Level];
  }
  // With the table full, the SYN-ACK still goes out but is not tracked, so neither the retry limit
  // nor the expiry applies to it.
  if (flags != kSynAck || FHalfOpen.size() >= FMaxHalfOpen) return true;
  HalfOpenEntry entry{};
  entry.BindingHandle = bindingHandle;
  entry.ServerPort = key.ServerPort;
  entry.ClientPort = key.ClientPort;
  entry.ServerAddress = key.Server;
  entry.ClientAddress = key.Client;
  entry.Sequence = TcpSequence(packet);
  entry.Acknowledgement = TcpAcknowledgement(packet);
  entry.State = kHalfOpenSynAckSent;
  entry.SynAckCount = 1;
  entry.Lifetime = record->Lifetime[record->Level];
  // An Ethernet frame starts with the destination address, followed by the source. Both are kept
  // because the reset has to be built later without a frame to copy from.
  std::memcpy(entry.DestinationMac, packet.Frame(), 6);
  std::memcpy(entry.SourceMac, packet.Frame() + 6, 6);
  FHalfOpen.emplace(key, entry);
  ++record->HalfOpen;
  return true;
}

void SynProtection::Inbound(PacketBuffer& packet) {
  if (!packet.HasTcp || FPortCount.load(std::memory_order_relaxed) == 0) return;
  if (!(TcpFlags(packet) & kTcpFlagAck)) return;
  const Key key{IpDestination(packet), IpSource(packet), DestinationPort(packet),
                SourcePort(packet)};
  const uint32_t acknowledgement = ntohl(TcpAcknowledgement(packet));
  std::lock_guard lock(FLock);
  PortRecord* record = FindPort(key.ServerPort);
  if (!record) return;
  auto it = FHalfOpen.find(key);
  // The client must acknowledge exactly the SYN, which takes up one sequence number. The sum wraps
  // in 32 bits, so a sequence of 0xFFFFFFFF expects an acknowledgement of 0. Other
  // acknowledgements leave the entry waiting.
  if (it == FHalfOpen.end() || it->second.State != kHalfOpenSynAckSent ||
      acknowledgement != ntohl(it->second.Sequence) + 1)
    return;
  FHalfOpen.erase(it);
  if (record->HalfOpen) --record->HalfOpen;
}

// --- The one-second tick ------------------------------------------------------------------------

uint32_t SynProtection::Tick(std::vector<HalfOpenEntry>& expired) {
  uint32_t changes = 0;
  std::lock_guard lock(FLock);
  // Levels are settled before the entries age, so a shortened lifetime already counts in this
  // tick.
  for (const auto& record : FPorts) {
    if (record->HalfOpen == 0) continue;
    const int level = LevelFor(*record, record->HalfOpen);
    // A count below the first threshold gives -1 and leaves the level as it was.
    if (level < 0 || static_cast<uint32_t>(level) == record->Level) continue;
    record->Level = static_cast<uint32_t>(level);
    record->Changed = true;
    ++changes;
    const uint32_t lifetime = record->Lifetime[level];
    for (auto& [key, entry] : FHalfOpen)
      if (entry.ServerPort == record->Port && entry.Lifetime > lifetime) entry.Lifetime = lifetime;
  }
  for (auto it = FHalfOpen.begin(); it != FHalfOpen.end();) {
    HalfOpenEntry& entry = it->second;
    // An entry with lifetime 3 drops to 2, then 1, and expires on the third tick. Testing for more
    // than 1 also makes a lifetime of 0 expire at once instead of wrapping.
    if (entry.Lifetime > 1) {
      --entry.Lifetime;
      ++it;
      continue;
    }
    if (PortRecord* record = FindPort(entry.ServerPort); record && record->HalfOpen)
      --record->HalfOpen;
    // Copied out before the erase destroys it. The vector is appended to, not cleared.
    expired.push_back(entry);
    it = FHalfOpen.erase(it);
  }
  return changes;
}

// Builds a packet that looks as if the client had sent it, marked as received, so that the server
// side gives up the connection.
void SynProtection::BuildForgedReset(const HalfOpenEntry& entry, PacketBuffer& packet) {
  std::memset(&packet.Record, 0, sizeof(packet.Record));
  packet.Record.DeviceFlags = ndisapi::PACKET_FLAG_ON_RECEIVE;
  packet.Record.Length = kForgedResetLength;
  uint8_t* f = packet.Record.Buffer;
  // The saved addresses come from a frame the server sent, so they change places here.
  std::memcpy(f, entry.SourceMac, 6);
  std::memcpy(f + 6, entry.DestinationMac, 6);
  WriteBe16(f + 12, 0x0800);
  uint8_t* ip = f + kEthernetHeaderLength;
  ip[0] = 0x45;
  // 20 bytes of IP header plus 20 of TCP header, without data.
  WriteBe16(ip + 2, 40);
  ip[5] = 0x05;  // identification
  ip[8] = 128;   // TTL
  ip[9] = kIpProtocolTcp;
  StoreU32(ip + 12, entry.ClientAddress);
  StoreU32(ip + 16, entry.ServerAddress);
  uint8_t* tcp = ip + 20;
  StoreU16(tcp, entry.ClientPort);
  StoreU16(tcp + 2, entry.ServerPort);
  // The server acknowledged this number, so it is the next one it expects from the client; a reset
  // with another sequence number could be ignored.
  StoreU32(tcp + 4, entry.Acknowledgement);
  StoreU32(tcp + 8, htonl(ntohl(entry.Sequence) + 1));
  tcp[12] = 0x50;
  tcp[13] = kTcpFlagRst | kTcpFlagAck;
  // Parsing and checksums come last because they must see the finished headers.
  ParsePacket(packet);
  RecomputeIpChecksum(packet);
  RecomputeTcpChecksum(packet);
}

size_t SynProtection::HalfOpenCount() const {
  std::lock_guard lock(FLock);
  return FHalfOpen.size();
}

int SynProtection::LevelOf(uint16_t port) const {
  std::lock_guard lock(FLock);
  const PortRecord* record = FindPort(port);
  return record ? static_cast<int>(record->Level) : -1;
}

}  // namespace zv::driver
