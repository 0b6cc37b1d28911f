// What the driver client reads of the machine's own network configuration: the interfaces with
// their hardware addresses and IPv4 addresses, the default gateway of an interface, the DNS
// servers and the neighbour (ARP) table.
//
// SystemNetworkInfo reads them from the system: getifaddrs for the addresses, /sys/class/net for
// the link type and MTU, /proc/net/route for gateways, /etc/resolv.conf for DNS servers and
// /proc/net/arp for neighbours; a neighbour missing there is asked by ARP on a packet socket
// (which needs CAP_NET_RAW; without it the neighbour counts as not answering). The file paths can
// be pointed elsewhere (tests).
//
// A point-to-point link without a link header (PPP, a TUN device) has no hardware addresses and
// no ARP. It is answered for as zvndis frames it: the link's local end has 02-00 followed by the
// link's first IPv4 address, its remote end 02-01 followed by the same address; the remote end
// (the peer) is every neighbour on the link, and a default route through the link without a
// gateway has the peer as its gateway. Tests of the
// NAT controller hand it a NetworkInfo of their own, since the in-memory driver's adapters are
// not the machine's interfaces.
//
// Threads: every call reads afresh and keeps no state, so any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zv::nat {

// Link types of /sys/class/net/<name>/type (ARPHRD_*).
inline constexpr int kLinkEthernet = 1;
inline constexpr int kLinkSlip = 256;
inline constexpr int kLinkPpp = 512;
inline constexpr int kLinkRawIp = 519;
inline constexpr int kLinkNone = 65534;  // a TUN device

// A link that carries IP packets without a link header.
inline bool IsLayer3Link(int linkType) {
  return linkType == kLinkPpp || linkType == kLinkRawIp || linkType == kLinkNone;
}

struct InterfaceInfo {
  std::string Name;
  uint32_t Index = 0;
  int LinkType = 0;         // kLink* (0 when unknown)
  uint8_t Mac[6] = {};      // all zero when the link has none
  // IPv4 address and mask pairs, network byte order, in the system's order.
  std::vector<std::pair<uint32_t, uint32_t>> Addresses;
  // The far end of a point-to-point link's first address (network order); 0 when it has none.
  uint32_t Peer = 0;
};

class NetworkInfo {
 public:
  virtual ~NetworkInfo() = default;
  virtual std::vector<InterfaceInfo> Interfaces() const = 0;
  // Default gateway of the named interface (network order); 0 when it has none.
  virtual uint32_t DefaultGateway(const std::string& interfaceName) const = 0;
  // IPv4 name servers in the configured order (network order).
  virtual std::vector<uint32_t> DnsServers() const = 0;
  // The neighbour's hardware address when the table holds a complete entry for it.
  virtual bool NeighbourMac(uint32_t address, uint8_t mac[6]) const = 0;
  // Asks the neighbour for its hardware address (an ARP request from the interface whose network
  // holds it, a bounded wait for the reply); false when nobody answers.
  virtual bool ResolveNeighbour(uint32_t address, uint8_t mac[6]) const = 0;
  // The interface's MTU; 0 when unknown.
  virtual uint32_t InterfaceMtu(const std::string& interfaceName) const = 0;
};

struct SystemNetworkPaths {
  std::string SysClassNet = "/sys/class/net";
  std::string Route = "/proc/net/route";
  std::string ResolvConf = "/etc/resolv.conf";
  std::string Arp = "/proc/net/arp";
};

class SystemNetworkInfo : public NetworkInfo {
 public:
  explicit SystemNetworkInfo(SystemNetworkPaths paths = {}) : FPaths(std::move(paths)) {}
  std::vector<InterfaceInfo> Interfaces() const override;
  uint32_t DefaultGateway(const std::string& interfaceName) const override;
  std::vector<uint32_t> DnsServers() const override;
  bool NeighbourMac(uint32_t address, uint8_t mac[6]) const override;
  bool ResolveNeighbour(uint32_t address, uint8_t mac[6]) const override;
  uint32_t InterfaceMtu(const std::string& interfaceName) const override;

 private:
  SystemNetworkPaths FPaths;
};

// How long ResolveNeighbour waits for the answer to its ARP requests (three, 300 ms apart).
inline constexpr int kArpWaitMilliseconds = 900;

// Parsers of the files above, exposed for tests.
uint32_t ParseDefaultGateway(const std::string& routeText, const std::string& interfaceName);
std::vector<uint32_t> ParseNameServers(const std::string& resolvText);
bool ParseNeighbourMac(const std::string& arpText, uint32_t address, uint8_t mac[6]);
// True when the table has a default route through the interface that is up and names no gateway
// (a link's own route, as a dial-up link's is).
bool ParseDirectDefaultRoute(const std::string& routeText, const std::string& interfaceName);

// The answers for a point-to-point link (see above), exposed for tests.
// Gives a layer-3 link with an IPv4 address its local end's hardware address.
void CompletePointToPointLink(InterfaceInfo& link);
// The default gateway of the link from the route table: the route's gateway, or, on a layer-3
// link, the peer when the route is the link's own.
uint32_t PointToPointGateway(const std::string& routeText, const InterfaceInfo& link);
// The remote end's hardware address when the address is the peer of a layer-3 link or in one of
// its networks.
bool PointToPointNeighbourMac(const std::vector<InterfaceInfo>& links, uint32_t address,
                              uint8_t mac[6]);

}  // namespace zv::nat
