#include "engine/nat/network_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace zv::nat {

namespace {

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
  char tail;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                  &b[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
  return true;
}

}  // namespace

uint32_t ParseDefaultGateway(const std::string& routeText, const std::string& interfaceName) {
  std::istringstream lines(routeText);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refCnt, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask))
      continue;
    uint32_t dest, gw, flagWord, maskWord;
    if (name != interfaceName || !ParseHexWord(destination, dest) || !ParseHexWord(gateway, gw) ||
        !ParseHexWord(flags, flagWord) || !ParseHexWord(mask, maskWord))
      continue;
    constexpr uint32_t kRouteUp = 0x1, kRouteGateway = 0x2;
    if (dest == 0 && maskWord == 0 && (flagWord & (kRouteUp | kRouteGateway)) == (kRouteUp | kRouteGateway))
      return gw;
  }
  return 0;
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
    if ((std::strtoul(flags.c_str(), nullptr, 16) & kComplete) == 0) continue;
    uint8_t found[6];
    if (!ParseMac(hwAddress, found)) continue;
    std::memcpy(mac, found, 6);
    return true;
  }
  return false;
}

std::vector<InterfaceInfo> SystemNetworkInfo::Interfaces() const {
  std::vector<InterfaceInfo> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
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
      entry(a->ifa_name).Addresses.emplace_back(address, mask);
    }
  }
  freeifaddrs(list);
  return result;
}

uint32_t SystemNetworkInfo::DefaultGateway(const std::string& interfaceName) const {
  return ParseDefaultGateway(ReadText(FPaths.Route), interfaceName);
}

std::vector<uint32_t> SystemNetworkInfo::DnsServers() const {
  return ParseNameServers(ReadText(FPaths.ResolvConf));
}

bool SystemNetworkInfo::NeighbourMac(uint32_t address, uint8_t mac[6]) const {
  return ParseNeighbourMac(ReadText(FPaths.Arp), address, mac);
}

}  // namespace zv::nat
