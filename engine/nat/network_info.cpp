/*
 * Answers questions about the machine's IPv4 setup: interfaces, default gateways, name servers,
 * neighbour MACs and MTUs. The free functions work on text or interface records passed to them,
 * while the SystemNetworkInfo methods fetch that input from getifaddrs and the files named in
 * FPaths. Nothing is cached, so each call sees the state of that moment. Addresses stay in network
 * order throughout. Links without a hardware address are given made-up MACs, so that callers can
 * treat them like Ethernet. ResolveNeighbour is the one method that sends traffic, and it blocks
 * while waiting for an answer.
 */
#include "engine/nat/network_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace zv::nat {

namespace {

// A file that cannot be opened gives an empty string, which the parsers below treat as "nothing
// found".
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One hexadecimal word of /proc/net/route: the u32 as the kernel keeps it (network order).
bool ParseHexWord(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 8) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool ParseMac(const std::string& text, uint8_t mac[6]) {
  unsigned int b[6];
  // Catches trailing text: a seventh conversion makes sscanf return 7, and the string is refused.
  char tail;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                  &b[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
  return true;
}

}  // namespace

namespace {

// The default route of the interface in /proc/net/route that is up: its gateway (0 when it names
// none). False when the interface has no such route.
bool FindDefaultRoute(const std::string& routeText, const std::string& interfaceName,
                      uint32_t& gateway) {
  std::istringstream lines(routeText);
  std::string line;
  std::getline(lines, line);  // the column titles
  // Remembers a default route without a gateway while later lines are still searched for one that
  // has a gateway.
  bool direct = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gatewayText, flags, refCnt, use, metric, mask;
    if (!(fields >> name >> destination >> gatewayText >> flags >> refCnt >> use >> metric >> mask))
      continue;
    uint32_t dest, gw, flagWord, maskWord;
    if (name != interfaceName || !ParseHexWord(destination, dest) ||
        !ParseHexWord(gatewayText, gw) || !ParseHexWord(flags, flagWord) ||
        !ParseHexWord(mask, maskWord))
      continue;
    constexpr uint32_t kRouteUp = 0x1, kRouteGateway = 0x2;
    if (dest != 0 || maskWord != 0 || (flagWord & kRouteUp) == 0) continue;
    // A route with a gateway is taken before the link's own one, wherever it stands.
    if ((flagWord & kRouteGateway) != 0) {
      gateway = gw;
      return true;
    }
    direct = true;
  }
  gateway = 0;
  return direct;
}

}  // namespace

// Returns 0 both for no default route and for one without a gateway; ParseDirectDefaultRoute tells
// the two apart.
uint32_t ParseDefaultGateway(const std::string& routeText, const std::string& interfaceName) {
  uint32_t gateway = 0;
  return FindDefaultRoute(routeText, interfaceName, gateway) ? gateway : 0;
}

bool ParseDirectDefaultRoute(const std::string& routeText, const std::string& interfaceName) {
  uint32_t gateway = 0;
  return FindDefaultRoute(routeText, interfaceName, gateway) && gateway == 0;
}

void CompletePointToPointLink(InterfaceInfo& link) {
  constexpr uint8_t kNone[6] = {};
  if (!IsLayer3Link(link.LinkType) || link.Addresses.empty() ||
      std::memcmp(link.Mac, kNone, 6) != 0)
    return;
  link.Mac[0] = 0x02;
  link.Mac[1] = 0x00;
  std::memcpy(link.Mac + 2, &link.Addresses.front().first, 4);
}

// A gateway named by the route wins. If the default route names none, a layer 3 link answers with
// its far end (0 when it has no peer), and other links answer 0.
uint32_t PointToPointGateway(const std::string& routeText, const InterfaceInfo& link) {
  uint32_t gateway = 0;
  if (!FindDefaultRoute(routeText, link.Name, gateway)) return 0;
  return gateway != 0 || !IsLayer3Link(link.LinkType) ? gateway : link.Peer;
}

// Every neighbour on one link gets the same MAC, because it is built from the link's own first
// address and not from the one asked for. The second byte is 01 where CompletePointToPointLink
// writes 00, so the far end never equals the MAC made up for the link itself. mac is untouched on
// false.
bool PointToPointNeighbourMac(const std::vector<InterfaceInfo>& links, uint32_t address,
                              uint8_t mac[6]) {
  for (const InterfaceInfo& link : links) {
    if (!IsLayer3Link(link.LinkType) || link.Addresses.empty()) continue;
    bool onLink = link.Peer != 0 && link.Peer == address;
    for (const auto& [own, mask] : link.Addresses)
      onLink = onLink || (mask != 0xFFFFFFFF && own != address && (own & mask) == (address & mask));
    if (!onLink) continue;
    mac[0] = 0x02;
    mac[1] = 0x01;
    std::memcpy(mac + 2, &link.Addresses.front().first, 4);
    return true;
  }
  return false;
}

std::vector<uint32_t> ParseNameServers(const std::string& resolvText) {
  std::vector<uint32_t> servers;
  std::istringstream lines(resolvText);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string keyword, address;
    if (!(fields >> keyword >> address) || keyword != "nameserver") continue;
    in_addr parsed{};
    // IPv6 servers fail this conversion and are skipped; the file's order is kept.
    if (inet_pton(AF_INET, address.c_str(), &parsed) == 1) servers.push_back(parsed.s_addr);
  }
  return servers;
}

bool ParseNeighbourMac(const std::string& arpText, uint32_t address, uint8_t mac[6]) {
  std::istringstream lines(arpText);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string ip, hwType, flags, hwAddress;
    if (!(fields >> ip >> hwType >> flags >> hwAddress)) continue;
    in_addr parsed{};
    if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1 || parsed.s_addr != address) continue;
    constexpr unsigned long kComplete = 0x2;
    // An entry without the complete flag is still being resolved or has failed, so its hardware
    // address means nothing.
    if ((std::strtoul(flags.c_str(), nullptr, 16) & kComplete) == 0) continue;
    // Parsed into a local first, so the caller's mac changes only when the whole lookup succeeds.
    uint8_t found[6];
    if (!ParseMac(hwAddress, found)) continue;
    std::memcpy(mac, found, 6);
    return true;
  }
  return false;
}

// getifaddrs lists one record per address and family, so records of the same name are merged into
// one InterfaceInfo. The result is empty when the list cannot be fetched.
std::vector<InterfaceInfo> SystemNetworkInfo::Interfaces() const {
  std::vector<InterfaceInfo> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  // Holds positions, not pointers, because result may move its elements as it grows. For the same
  // reason a reference returned by entry is good only until the next call of entry.
  std::map<std::string, size_t> byName;
  auto entry = [&](const char* name) -> InterfaceInfo& {
    auto [it, added] = byName.emplace(name, result.size());
    if (added) {
      InterfaceInfo info;
      info.Name = name;
      info.Index = if_nametoindex(name);
      const std::string type = ReadText(FPaths.SysClassNet + "/" + info.Name + "/type");
      info.LinkType = std::atoi(type.c_str());
      result.push_back(std::move(info));
    }
    return result[it->second];
  };
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      InterfaceInfo& info = entry(a->ifa_name);
      if (link->sll_halen == 6) std::memcpy(info.Mac, link->sll_addr, 6);
    } else if (a->ifa_addr->sa_family == AF_INET) {
      const uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
      const uint32_t mask =
          a->ifa_netmask ? reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr : 0;
      InterfaceInfo& info = entry(a->ifa_name);
      // A point-to-point address names its far end; one without a peer names itself.
      if (info.Addresses.empty() && (a->ifa_flags & IFF_POINTOPOINT) != 0 &&
          a->ifa_dstaddr != nullptr && a->ifa_dstaddr->sa_family == AF_INET) {
        const auto* peer = reinterpret_cast<const sockaddr_in*>(a->ifa_dstaddr);
        // Only the first IPv4 address can set Peer, so this has to run before the address is
        // appended below.
        if (peer->sin_addr.s_addr != address) info.Peer = peer->sin_addr.s_addr;
      }
      info.Addresses.emplace_back(address, mask);
    }
  }
  freeifaddrs(list);
  // Done after the loop because the MAC and the addresses come from separate records.
  for (InterfaceInfo& info : result) CompletePointToPointLink(info);
  return result;
}

uint32_t SystemNetworkInfo::DefaultGateway(const std::string& interfaceName) const {
  const std::string route = ReadText(FPaths.Route);
  // An interface that is not listed falls back to the route text alone, without the far-end rule.
  for (const InterfaceInfo& link : Interfaces())
    if (link.Name == interfaceName) return PointToPointGateway(route, link);
  return ParseDefaultGateway(route, interfaceName);
}

std::vector<uint32_t> SystemNetworkInfo::DnsServers() const {
  return ParseNameServers(ReadText(FPaths.ResolvConf));
}

bool SystemNetworkInfo::NeighbourMac(uint32_t address, uint8_t mac[6]) const {
  // Point-to-point links are asked first; the ARP file is read only when none of them holds the
  // address.
  return PointToPointNeighbourMac(Interfaces(), address, mac) ||
         ParseNeighbourMac(ReadText(FPaths.Arp), address, mac);
}

}  // namespace zv::nat

namespace zv::nat {

uint32_t SystemNetworkInfo::InterfaceMtu(const std::string& interfaceName) const {
  // The name becomes one path component, so one containing a slash is refused. A missing mtu file
  // also yields 0.
  if (interfaceName.empty() || interfaceName.find('/') != std::string::npos) return 0;
  const std::string text = ReadText(FPaths.SysClassNet + "/" + interfaceName + "/mtu");
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

namespace {

#pragma pack(push, 1)
// Sent and received as raw bytes. Without packing, SenderIp would move from offset 14 to 16 and
// the record would grow from 28 to 32 bytes.
struct ArpPacket {
  uint16_t HardwareType, ProtocolType;
  uint8_t HardwareLength, ProtocolLength;
  uint16_t Operation;
  uint8_t SenderMac[6];
  uint32_t SenderIp;
  uint8_t TargetMac[6];
  uint32_t TargetIp;
};
#pragma pack(pop)
static_assert(sizeof(ArpPacket) == 28);

}  // namespace

// Asks by ARP broadcast and waits up to kArpWaitMilliseconds. Returns false when no Ethernet
// interface shares a network with the address, when the packet socket cannot be opened or bound,
// or when nobody answers; mac is then untouched.
bool SystemNetworkInfo::ResolveNeighbour(uint32_t address, uint8_t mac[6]) const {
  // The interface whose own network holds the neighbour, and its address there as the sender.
  const InterfaceInfo* from = nullptr;
  uint32_t sender = 0;
  // Must stay alive until the request is built, since from points into it.
  const std::vector<InterfaceInfo> links = Interfaces();
  for (const InterfaceInfo& i : links)
    for (const auto& [own, mask] : i.Addresses)
      if (from == nullptr && mask != 0 && (own & mask) == (address & mask) && own != address &&
          i.LinkType == kLinkEthernet && i.Index != 0) {
        from = &i;
        sender = own;
      }
  if (from == nullptr) return false;
  // With SOCK_DGRAM the kernel adds and strips the Ethernet header, so only the ARP payload is
  // handled here.
  const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP));
  if (fd < 0) return false;
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ARP);
  link.sll_ifindex = static_cast<int>(from->Index);
  // Binding to the chosen interface keeps out ARP traffic from the others.
  if (bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof(link)) != 0) {
    close(fd);
    return false;
  }
  ArpPacket request{};
  request.HardwareType = htons(ARPHRD_ETHER);
  request.ProtocolType = htons(ETH_P_IP);
  request.HardwareLength = 6;
  request.ProtocolLength = 4;
  request.Operation = htons(ARPOP_REQUEST);
  std::memcpy(request.SenderMac, from->Mac, 6);
  request.SenderIp = sender;
  request.TargetIp = address;
  sockaddr_ll broadcast = link;
  broadcast.sll_halen = 6;
  std::memset(broadcast.sll_addr, 0xFF, 6);

  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(kArpWaitMilliseconds);
  // Due at once, so the first pass sends; repeats follow after each third of the waiting time.
  auto nextRequest = Clock::now();
  bool found = false;
  while (!found) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (now >= nextRequest) {
      sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&broadcast),
             sizeof(broadcast));
      nextRequest = now + std::chrono::milliseconds(kArpWaitMilliseconds / 3);
    }
    // The cast rounds down, so 0.4 ms becomes 0; the extra millisecond given to poll keeps the
    // loop from spinning on zero timeouts.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(end, nextRequest) - now);
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(wait.count()) + 1) <= 0) continue;
    ArpPacket reply{};
    // Other ARP traffic arrives here too and is ignored without disturbing the schedule. Frames
    // padded to the Ethernet minimum are cut to the 28-byte buffer, so the size test still holds
    // for them.
    if (recv(fd, &reply, sizeof(reply), MSG_DONTWAIT) == static_cast<ssize_t>(sizeof(reply)) &&
        reply.Operation == htons(ARPOP_REPLY) && reply.SenderIp == address &&
        reply.HardwareLength == 6) {
      std::memcpy(mac, reply.SenderMac, 6);
      found = true;
    }
  }
  close(fd);
  return found;
}

}  // namespace zv::nat
